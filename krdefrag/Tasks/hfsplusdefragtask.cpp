/*
 * Runs the DEFRAG and COMPACT commands on an unmounted, writable volume. defrag() checks the
 * options and the volume, and execute() prepares profiles, immutable forks and the copy buffer,
 * then starts the engine's run(). Moves are carried out in performCopyList(): data is copied and
 * synchronized first, then the forks' records are changed through the editor, then the metadata is
 * flushed. Two flags span the run: m_markedInUse records that the volume's clean mark was taken
 * away, and m_mayBeInconsistent that a metadata change or flush failed; execute() looks at both
 * when the run is over.
 */
#include "krdefrag/Tasks/hfsplusdefragtask.h"

#include "krdefrag/HFSPlus/hfsplusforkset.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"
#include "krdefrag/Tasks/hfsplusprofile.h"
#include "krdefrag/Tasks/kroutput.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

std::string trimmed(const std::string &s)
{
    const char *space = " \t\r\n\v\f";
    const size_t a = s.find_first_not_of(space);
    if (a == std::string::npos)
        return {};
    return s.substr(a, s.find_last_not_of(space) - a + 1);
}

} // namespace

std::optional<KRDefragError> HFSPlusParseDefragOptions(const std::vector<std::string> &words,
                                                       bool compact,
                                                       HFSPlusDefragOptions &options)
{
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w == "-q" || w == "--quiet") {
            options.verbose = false;
        } else if (!compact && (w == "-p" || w == "--profile")) {
            if (i + 1 >= words.size())
                return KRDefragError::withFormat("Option %1$@ requires an argument.", {w});
            const std::string &list = words[++i];
            size_t from = 0;
            for (;;) {
                const size_t comma = list.find(',', from);
                // "app, boot" is cut at the comma into "app" and " boot", and trimming makes the
                // second match. A trailing comma leaves an empty item and so an error.
                const std::string item = trimmed(list.substr(
                    from, comma == std::string::npos ? std::string::npos : comma - from));
                if (item == "app")
                    options.useAppProfile = true;
                else if (item == "boot")
                    options.useBootProfile = true;
                else
                    return KRDefragError::withFormat("Unknown profile: %1$@", {item});
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
        } else {
            return KRDefragError::withFormat("Unknown option: %1$@", {w});
        }
    }
    return std::nullopt;
}

uint64_t HFSPlusDefragCopyBufferSize(uint64_t memoryBytes)
{
    constexpr uint64_t MiB = 1 << 20;
    if (memoryBytes == 0)
        memoryBytes = 256 * MiB;
    // One sixteenth of the memory, up to 64 MiB: 512 MiB gives 32 MiB, and an unknown size (0)
    // counts as 256 MiB and gives 16 MiB. Both branches meet at 1024 MiB, so there is no jump.
    if (memoryBytes < 1024 * MiB)
        return memoryBytes / 16;
    return 64 * MiB;
}

uint64_t HFSPlusPhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf() returns -1 on failure; 0 tells HFSPlusDefragCopyBufferSize() that the size is
    // unknown.
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return uint64_t(pages) * uint64_t(pageSize);
}

// ---- the task ----

HFSPlusDefragTask::HFSPlusDefragTask(HFSPlusVolume &volume,
                                     const QFToolEventRef &event,
                                     bool compact,
                                     std::unique_ptr<HFSPlusDefragEditor> editor)
    : KRDefragTask(volume)
    , HFSPlusDefragEngine(compact)
    , m_editor(std::move(editor))
{
    const char *name = compact ? "COMPACT" : "DEFRAG";
    setUpWithEvent(event, name, [this] { defrag(); });
    m_progressPrefix = QFFormat("%s,PROGRESS", name);
    const auto &h = volume.hostVolumeHeader();
    // The subtraction can't wrap if the header claims more free blocks than blocks; the result is
    // then 0. The count is taken once, so the move records repeat the figure from the start.
    m_allocatedBlocks = h.totalBlocks - std::min(h.freeBlocks, h.totalBlocks);
    m_blockSize = h.blockSize;
}

HFSPlusDefragTask::~HFSPlusDefragTask() = default;

uint32_t HFSPlusDefragTask::volumeTotalBlocks() const
{
    return m_volume.totalBlocks();
}

uint32_t HFSPlusDefragTask::volumeFirstDataBlock() const
{
    return m_volume.firstDataBlock();
}

KRStatus HFSPlusDefragTask::buildWindow(uint32_t block,
                                        std::unique_ptr<HFSPlusDefragWindow> &window)
{
    // m_immutableFileForks is dereferenced here, so no window can be built before execute() has
    // filled it.
    return m_editor->buildWindow(block, *m_immutableFileForks, window);
}

KRResult<HFSPlusAllocateRun> HFSPlusDefragTask::freeSpaceAfter(uint32_t zoneEnd, uint32_t n)
{
    return m_editor->freeSpaceAfter(zoneEnd, n);
}

KRResult<std::vector<hfs::HFSPlusExtentDescriptor>>
HFSPlusDefragTask::forkDescriptors(uint32_t fileID, uint8_t forkType, uint32_t block)
{
    return m_editor->forkDescriptors(fileID, forkType, block);
}

void HFSPlusDefragTask::reportMove(const HFSPlusCopyEntry &entry, int percentage, bool changed)
{
    if (m_options.verbose) {
        // Written together once the copy list's forks are remapped: a write
        // per move cost more than the remapping itself.
        m_pendingMoveRecords += QFFormat("%s,%d,%u,%u,%u,%u",
                                         m_progressPrefix.c_str(),
                                         percentage,
                                         entry.source(),
                                         entry.nustart,
                                         entry.count,
                                         m_allocatedBlocks);
        m_pendingMoveRecords += '\n';
    } else if (changed) {
        updateTaskProgress(percentage);
    }
}

void HFSPlusDefragTask::reportFinished()
{
    // The percentage counts the blocks moved, so a volume whose files were
    // partly in place already ends below 100; a finished run says 100 so
    // that a reader sees the work complete. In the detailed form this is a
    // move of no blocks. A run that moved nothing reports nothing.
    const int percentage = progressBlocksPercentage();
    if (percentage < 0 || percentage >= 100)
        return;
    if (m_options.verbose)
        KROutput::writeLocked(
            QFFormat("%s,100,0,0,0,%u\n", m_progressPrefix.c_str(), m_allocatedBlocks));
    else
        updateTaskProgress(100);
}

KRStatus HFSPlusDefragTask::flushVolume()
{
    ++m_flushCount;
    KRStatus s = m_editor->flush();
    // A failed flush may have written part of the metadata. If this happens during the run,
    // execute() leaves the volume marked as in use.
    if (!s)
        m_mayBeInconsistent = true;
    return s;
}

KRStatus HFSPlusDefragTask::markInUse()
{
    if (m_markedInUse)
        return {};
    // From the first change until the last flush the volume does not claim
    // to be clean, so an interrupted run is noticed.
    m_editor->setCleanlyUnmounted(false);
    // Set even if the flush fails, so the mark is taken away once; the failure itself goes to the
    // caller and into m_mayBeInconsistent.
    m_markedInUse = true;
    return flushVolume();
}

KRResult<std::optional<uint32_t>> HFSPlusDefragTask::emptyPlaylist()
{
    // Set before the attempt, so neither profileForksPlaced() nor execute() tries again after a
    // failure.
    m_playlistTried = true;
    if (KRStatus s = markInUse(); !s)
        return s.error();
    auto had = m_editor->emptyPlaylist();
    if (!had) {
        // Part of the playlist's fork records may have been rewritten.
        m_mayBeInconsistent = true;
        QFLog(QFLogWarn,
              "The boot-cache playlist could not be emptied: %s\n",
              had.error().description().c_str());
        return had.error();
    }
    // The lowest start block among the returned extents, leaving out empty ones: (500, 8), (200,
    // 4) and (0, 0) give 200. No extents give no value.
    std::optional<uint32_t> first;
    for (const auto &d : had.value())
        if (d.blockCount && (!first || d.startBlock < *first))
            first = d.startBlock;
    return first;
}

KRResult<std::optional<uint32_t>> HFSPlusDefragTask::profileForksPlaced()
{
    // The playlist names the old places of the boot forks: once they are
    // placed it goes, and the rest of the run fills its blocks.
    if (!m_bootProfileBuilt || m_playlistTried)
        return std::optional<uint32_t>();
    auto first = emptyPlaylist();
    if (!first)
        return first;
    // The playlist's changed records must be on disk before its old blocks are filled with other
    // data, or an interrupted run could leave both claiming them.
    if (KRStatus s = flushVolume(); !s)
        return s.error();
    return first;
}

KRStatus HFSPlusDefragTask::performCopyList(HFSPlusCopyList &list, bool progress)
{
    auto yield = [this] { m_volume.yieldGate(); };
    // Yields for an empty list as well, so waiting users of the volume get a turn between lists.
    yield();
    if (list.empty())
        return {};
    if (KRStatus s = markInUse(); !s)
        return s;
    // The special files' dirty metadata must not land at their old places
    // once their blocks were copied: write it out first and keep whatever
    // the remapping dirties cached until this list's flush.
    bool special = false;
    for (const auto &c : list)
        special = special || HFSPlusVolume::isSpecialFile(c.entry.cnid);
    // A KRStatus tests true on success. The steps below are chained on it, so a failure skips the
    // later ones but still reaches the flush at the end.
    KRStatus status;
    if (special) {
        status = flushVolume();
        m_editor->setPinsDirtyCaches(true);
    }
    if (status)
        status = HFSPlusTransferCopyList(m_volume,
                                         list,
                                         m_copyBufferData.get(),
                                         uint64_t(copyBufferBlocks()) * m_blockSize,
                                         yield);
    // The data is durable before any metadata that points at it is written.
    if (status) {
        const auto syncStart = std::chrono::steady_clock::now();
        status = m_editor->synchronize();
        m_dataSyncSeconds
            += std::chrono::duration<double>(std::chrono::steady_clock::now() - syncStart).count();
    }
    // Neighbouring entries of the same fork are remapped in one call: with data, data and resource
    // entries of one file, the first pass takes two and the second takes one. For that, a fork's
    // entries have to stand together in the list.
    for (size_t i = 0; status && i < list.size();) {
        size_t j = i + 1;
        while (j < list.size() && list[j].entry.cnid == list[i].entry.cnid
               && list[j].entry.forkType() == list[i].entry.forkType())
            ++j;
        std::vector<hfs::HFSPlusExtentDescriptor> before, after;
        status = m_editor->remapFork(&list[i], j - i, before, after);
        if (!status) {
            // Part of the fork's records may have been rewritten.
            m_mayBeInconsistent = true;
            break;
        }
        for (size_t k = i; k < j; ++k) {
            m_blocksMoved += list[k].count;
            noteMove(list[k], progress);
        }
        // Old ranges go before new ones are entered; the other way round, a range present in both
        // lists would be deleted again.
        for (const auto &d : before)
            if (status)
                status = m_extentMap->deleteRange(d.startBlock, d.blockCount);
        for (const auto &d : after)
            if (status)
                status = m_extentMap->insert(
                    d.startBlock, d.blockCount, list[i].entry.cnid, list[i].entry.info);
        yield();
        i = j;
    }
    if (!m_pendingMoveRecords.empty()) {
        KROutput::writeLocked(m_pendingMoveRecords);
        m_pendingMoveRecords.clear();
    }
    // Flushed even after an error, because forks remapped earlier in the list have changed
    // metadata. The caches are released after the flush, and an earlier error is returned in
    // preference to the flush's.
    KRStatus flushed = flushVolume();
    if (special)
        m_editor->setPinsDirtyCaches(false);
    if (!status)
        return status;
    return flushed;
}

KRStatus HFSPlusDefragTask::prepareProfiles()
{
    m_profileFileForkStore = std::make_unique<HFSPlusFileForkSet>(&m_volume);
    if (m_options.useBootProfile) {
        auto boot = HFSPlusBootCacheProfile::create(m_volume, *m_profileFileForkStore);
        if (!boot)
            return boot.error();
        // create() can succeed without a profile; a null value means that there is no boot profile
        // and profileForksPlaced() has nothing to do.
        m_bootProfileBuilt = boot.value() != nullptr;
    }
    if (m_options.useAppProfile)
        if (KRStatus s = HFSPlusApplicationProfile::create(m_volume, *m_profileFileForkStore); !s)
            return s;
    // Boot and application forks share this store. An empty one is dropped, so m_profileFileForks,
    // a plain pointer to the store, is null when no profile applies.
    if (m_profileFileForkStore->count() == 0)
        m_profileFileForkStore.reset();
    m_profileFileForks = m_profileFileForkStore.get();
    return {};
}

KRStatus HFSPlusDefragTask::execute()
{
    if (!m_editor)
        return KR_INTERNAL_ERROR();
    if (!isCompact())
        if (KRStatus s = prepareProfiles(); !s)
            return s;
    auto immutable = m_volume.immutableForkIDs(false);
    if (!immutable)
        return immutable.error();
    m_immutableFileForks = std::move(immutable.value());

    uint64_t size = m_copyBufferSize ? m_copyBufferSize
                                     : HFSPlusDefragCopyBufferSize(HFSPlusPhysicalMemory());
    const uint32_t blocks = uint32_t(std::min<uint64_t>(size / m_blockSize, UINT32_MAX));
    // Cut down to whole blocks; the allocation below then rounds up to a multiple of 4096, as
    // aligned_alloc() requires. Five blocks of 2048 bytes are 10240 bytes and allocate 12288.
    size = uint64_t(blocks) * m_blockSize;
    if (blocks == 0)
        return KRDefragError::withFormat("Out of memory.");
    // Aligned for transfers that bypass the system's cache.
    m_copyBufferData = {
        static_cast<uint8_t *>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)), std::free};
    if (!m_copyBufferData)
        return KRDefragError::withFormat("Out of memory.");
    setUpEngine(blocks);

    // An error, a false value and an empty extent map all skip the run, but of these just the
    // error makes the task fail.
    auto ready = prepareForRun();
    KRStatus result;
    bool ran = false;
    if (!ready)
        result = ready.error();
    else if (ready.value() && m_extentMap && m_extentMap->firstEntry()) {
        QFLog(QFLogDebug,
              "%s,DEBUG,Starting at block %08X\n",
              name().c_str(),
              m_extentMap->firstEntry()->start);
        QFLog(QFLogDebug,
              "%s,DEBUG,%08X blocks remaining to process\n",
              name().c_str(),
              progressBlocksTotal());
        ran = true;
        result = run();
    }
    // Entered after a failed run too, as long as no metadata change or flush went wrong. Otherwise
    // the volume keeps the state set by markInUse(). If nothing was marked, there is nothing to
    // restore.
    if (m_markedInUse && !m_mayBeInconsistent) {
        // A run that ended before the boot forks were all placed still
        // moved what the playlist names.
        if (m_bootProfileBuilt && !m_playlistTried && m_blocksMoved) {
            auto emptied = emptyPlaylist();
            if (result && !emptied)
                result = emptied.error();
        }
        m_editor->setCleanlyUnmounted(true);
        KRStatus flushed = flushVolume();
        if (result && !flushed)
            result = flushed;
    }
    // Abort is tested separately from the result, so a cancelled run does not claim 100 percent.
    if (ran && result && !aborted())
        reportFinished();
    QFLog(QFLogInfo,
          "%s,DEBUG,%llu rounds, %llu copy lists, %llu flushes, %llu blocks moved, %.2f s "
          "waiting for the device to keep the copied data\n",
          name().c_str(),
          (unsigned long long) roundCount(),
          (unsigned long long) copyListCount(),
          (unsigned long long) m_flushCount,
          (unsigned long long) m_blocksMoved,
          m_dataSyncSeconds);
    return result;
}

void HFSPlusDefragTask::defrag()
{
    reportTaskStart();
    std::optional<KRDefragError> error
        = HFSPlusParseDefragOptions(arguments(), isCompact(), m_options);
    if (!error) {
        // Tested before the gate is closed, so a refused command doesn't hold up the volume.
        if (m_volume.isMounted())
            error = KRDefragError::withFormat("Volume is mounted.");
        else if (!m_volume.isWritable())
            error = KRDefragError::withFormat("Volume is read-only.");
    }
    if (!error) {
        m_volume.closeGate();
        KRStatus s = execute();
        m_volume.openGate();
        if (!s)
            error = s.error();
    }
    reportTaskError(error);
    reportTaskDone();
}
