/*
 * Carries out the defragmenter's window, fork and free-space operations on a real volume. The
 * window forwards to an extent map and gives out entries as plain values, so callers step through
 * it by start block and hold no pointer into the map. The editor loads a fork's extents anew for
 * each operation, changes them and then calls update(), and passes any failure back as a status or
 * result. Write-back and the volume's flags go straight to the volume.
 */
#include "krdefrag/Tasks/hfsplusvolumedefrageditor.h"

#include "krdefrag/HFSPlus/hfsplusallocation.h"
#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusextentmap.h"
#include "krdefrag/HFSPlus/hfsplusforkextents.h"
#include "krdefrag/HFSPlus/hfsplusfreemap.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/Tasks/hfsplusdefragmap.h"
#include "krdefrag/Tasks/hfsplusprofile.h"

namespace {

// The map returns an entry's block count beside the entry, so both are passed in. The copy stays
// usable after the map's own entry is gone.
HFSPlusWindowEntry windowEntry(const HFSPlusExtentMapEntry *e, uint32_t count)
{
    return {e->start, count, e->cnid, e->info.word};
}

} // namespace

// ---- the window ----

HFSPlusExtentMapWindow::HFSPlusExtentMapWindow(std::unique_ptr<HFSPlusExtentMap> map)
    : m_map(std::move(map))
{}

// Defined here because the header only forward-declares the extent map that the window owns.
HFSPlusExtentMapWindow::~HFSPlusExtentMapWindow() = default;

uint32_t HFSPlusExtentMapWindow::startBlock() const
{
    return m_map->startBlock();
}

uint32_t HFSPlusExtentMapWindow::endBlock() const
{
    return m_map->endBlock();
}

uint32_t HFSPlusExtentMapWindow::blockCountForType(uint8_t extentType) const
{
    return m_map->blockCountForType(extentType);
}

uint32_t HFSPlusExtentMapWindow::dataBlockTotal() const
{
    return m_map->dataBlockTotal();
}

std::optional<HFSPlusWindowEntry> HFSPlusExtentMapWindow::firstEntry() const
{
    uint32_t count = 0;
    const HFSPlusExtentMapEntry *e = m_map->firstEntry(&count);
    if (!e)
        return std::nullopt;
    return windowEntry(e, count);
}

std::optional<HFSPlusWindowEntry>
HFSPlusExtentMapWindow::nextEntry(const HFSPlusWindowEntry &after) const
{
    // The value holds no pointer into the map, so the entry is looked up again by its start block.
    // If that block is no longer in the map, the result is the same as at the end: nothing.
    const HFSPlusExtentMapEntry *at = m_map->findEntry(after.start);
    if (!at)
        return std::nullopt;
    uint32_t count = 0;
    const HFSPlusExtentMapEntry *e = m_map->nextEntry(&count, at);
    if (!e)
        return std::nullopt;
    return windowEntry(e, count);
}

std::optional<HFSPlusWindowEntry> HFSPlusExtentMapWindow::findEntry(uint32_t block) const
{
    uint32_t count = 0;
    const HFSPlusExtentMapEntry *e = m_map->findEntry(block, &count);
    if (!e)
        return std::nullopt;
    return windowEntry(e, count);
}

KRStatus HFSPlusExtentMapWindow::removeEntry(const HFSPlusWindowEntry &first)
{
    HFSPlusExtentMapEntry *e = m_map->firstEntry();
    // Entries leave through this call at the front only. Comparing the start block catches a copy
    // that no longer matches the first entry, and an empty map is refused the same way.
    if (!e || e->start != first.start)
        return KR_INTERNAL_ERROR();
    return m_map->removeEntry(e);
}

KRStatus HFSPlusExtentMapWindow::removeToBlock(uint32_t block)
{
    return m_map->removeToBlock(block);
}

KRStatus HFSPlusExtentMapWindow::deleteRange(uint32_t start, uint32_t count)
{
    return m_map->deleteRange(start, count);
}

KRStatus
HFSPlusExtentMapWindow::insert(uint32_t start, uint32_t count, uint32_t cnid, uint32_t info)
{
    return m_map->insert(start, count, cnid, info);
}

// ---- the editor ----

KRStatus HFSPlusVolumeDefragEditor::buildWindow(uint32_t block,
                                                const HFSPlusFileForkSet &immutableForks,
                                                std::unique_ptr<HFSPlusDefragWindow> &window)
{
    auto map = HFSPlusExtentMap::initWithVolume(m_volume, block);
    if (!map)
        return map.error();
    auto w = std::make_unique<HFSPlusExtentMapWindow>(std::move(map.value()));
    // The builder fills the window and calls the function below with block ranges to be set in the
    // allocation bitmap. Only the error of that call matters, so its result is reduced to a
    // status.
    HFSPlusWindowBuilder builder(
        m_volume, *w, immutableForks, [this](uint32_t start, uint32_t count) -> KRStatus {
            auto set = m_volume.allocation()->set(start, count);
            if (!set)
                return set.error();
            return {};
        });
    KRStatus s = builder.build();
    // The cap holds while the window is built; consuming it only shrinks it.
    w->map().limitMemoryUsageTo(0);
    // The window is handed over even when the build failed, so the caller must check the status
    // before relying on its contents. If the map could not be created, the caller's pointer is
    // left alone.
    window = std::move(w);
    return s;
}

KRResult<std::vector<hfs::HFSPlusExtentDescriptor>>
HFSPlusVolumeDefragEditor::forkDescriptors(uint32_t fileID, uint8_t forkType, uint32_t block)
{
    auto fork = HFSPlusForkExtents::initWithVolume(m_volume, fileID, forkType);
    if (!fork)
        return fork.error();
    return fork.value()->copyExtentDescriptors(block);
}

// Gives back a function that takes space from a free map built for this request. It reports an
// error when the map holds fewer than n blocks; exactly n is enough.
KRResult<HFSPlusAllocateRun> HFSPlusVolumeDefragEditor::freeSpaceAfter(uint32_t zoneEnd, uint32_t n)
{
    auto map = HFSPlusFreeMap::initWithVolume(m_volume, zoneEnd, n, n);
    if (!map)
        return map.error();
    if (map.value()->blockCount() < n)
        return KRDefragError::withFormat("The amount of free space is insufficient.");
    // The returned function keeps the map alive after this method ends, and copies of it share the
    // one map, so they draw on the same space instead of each starting over.
    std::shared_ptr<HFSPlusFreeMap> shared(std::move(map.value()));
    return HFSPlusAllocateRun([shared](uint32_t &count) { return shared->allocate(count); });
}

// All moves must belong to one fork: its ID and type are taken from the first move, and the others
// are not compared with it. An empty list is refused because there would be no first move to read.
KRStatus HFSPlusVolumeDefragEditor::remapFork(const HFSPlusCopyEntry *moves,
                                              size_t count,
                                              std::vector<hfs::HFSPlusExtentDescriptor> &before,
                                              std::vector<hfs::HFSPlusExtentDescriptor> &after)
{
    if (count == 0)
        return KR_INTERNAL_ERROR();
    auto fork = HFSPlusForkExtents::initWithVolume(
        m_volume, moves[0].entry.cnid, moves[0].entry.forkType());
    if (!fork)
        return fork.error();
    HFSPlusForkExtents &f = *fork.value();
    // Taken before the first move, as the moves change the fork's extents.
    before = f.copyExtentDescriptors(0);
    // The moves are applied in the order given. A failure returns before update(), with `before`
    // filled in and `after` untouched.
    for (size_t i = 0; i < count; ++i)
        if (KRStatus s = f.move(moves[i].source(), moves[i].nustart, moves[i].count); !s)
            return s;
    if (KRStatus s = f.update(); !s)
        return s;
    // Copied only after update() has succeeded, so `after` is filled in just when the whole remap
    // went through.
    after = f.copyExtentDescriptors(0);
    return {};
}

KRStatus HFSPlusVolumeDefragEditor::synchronize()
{
    return m_volume.synchronize();
}

KRStatus HFSPlusVolumeDefragEditor::flush()
{
    return m_volume.flush();
}

void HFSPlusVolumeDefragEditor::setCleanlyUnmounted(bool clean)
{
    m_volume.setCleanlyUnmounted(clean);
}

void HFSPlusVolumeDefragEditor::setPinsDirtyCaches(bool pin)
{
    m_volume.setPinsDirtyCaches(pin);
}

KRResult<std::vector<hfs::HFSPlusExtentDescriptor>> HFSPlusVolumeDefragEditor::emptyPlaylist()
{
    hfs::HFSPlusCatalogRecord record;
    if (KRStatus s = m_volume.catalog()->copyRecordForPath(record, kBootCachePlaylistPath); !s)
        return s.error();
    // A folder at that path or a playlist without data has nothing to empty, which yields an empty
    // list and no error. A failed lookup is an error.
    if (record.type != hfs::kHFSPlusFileRecord || record.u.file.dataFork.logicalSize == 0)
        return std::vector<hfs::HFSPlusExtentDescriptor>();
    auto fork
        = HFSPlusForkExtents::initWithVolume(m_volume, record.u.file.fileID, hfs::kHFSDataForkType);
    if (!fork)
        return fork.error();
    // The list must be copied before the extents are deleted, since it is what tells the caller
    // which blocks the data fork had.
    std::vector<hfs::HFSPlusExtentDescriptor> had = fork.value()->copyExtentDescriptors(0);
    fork.value()->deleteAllExtents();
    if (KRStatus s = fork.value()->update(); !s)
        return s.error();
    return had;
}
