/*
 * Fills a fork set from two sources. The boot profile reads a playlist of byte ranges, turns them
 * into block ranges sorted by start, and scans the catalog's files to find which fork has an
 * extent starting in each range; the forks then join the set batch by batch. The sorted list and
 * its table of reaches must be complete before the scan, because the scan's callbacks search them.
 * The application profile walks a folder tree from one root and adds the non-empty forks of the
 * files it meets.
 */
#include "krdefrag/Tasks/hfsplusprofile.h"

#include "krdefrag/HFSPlus/hfsplusextents.h"
#include "krdefrag/HFSPlus/hfsplusforkset.h"
#include "krdefrag/Tasks/forkextentwalk.h"

#include <algorithm>
#include <cstring>
#include <set>

using namespace hfs;

namespace {

constexpr uint32_t kPlaylistMagic = 0xA1B2C3D6;
// Also the header's length: the entries begin at this offset.
constexpr uint64_t kPlaylistMinSize = 12;
constexpr uint64_t kPlaylistMaxSize = 1048576;
// Two 64-bit fields, the offset and length in bytes, then the 32-bit batch.
constexpr size_t kPlaylistEntrySize = 20;

// Copied with memcpy because the entries start at 12 + 20 * i, which does not align their 64-bit
// fields.
uint32_t load32(const uint8_t *p, bool swap)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
}

uint64_t load64(const uint8_t *p, bool swap)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return swap ? __builtin_bswap64(v) : v;
}

} // namespace

// ---- boot profile ----

HFSPlusBootCacheProfile::HFSPlusBootCacheProfile(HFSPlusVolume &volume,
                                                 uint32_t fileID,
                                                 HFSPlusFileForkSet &fileForks)
    : HFSPlusFile(volume, fileID)
    , m_fileForkSet(fileForks)
{}

// Undoes the caching that create() did under the same file ID.
HFSPlusBootCacheProfile::~HFSPlusBootCacheProfile()
{
    m_volume.uncacheHostForkData(m_fileID);
}

// Answers a null profile without an error when the path holds no file, the size is out of bounds
// or the content is not recognised. Errors are kept for lookups, reads, memory and the scan.
KRResult<std::unique_ptr<HFSPlusBootCacheProfile>>
HFSPlusBootCacheProfile::create(HFSPlusVolume &volume, HFSPlusFileForkSet &fileForks)
{
    HFSPlusCatalogRecord record;
    if (KRStatus s = volume.catalog()->copyRecordForPath(record, kBootCachePlaylistPath); !s)
        return s.error();
    if (record.type != kHFSPlusFileRecord)
        return std::unique_ptr<HFSPlusBootCacheProfile>();
    const HFSPlusForkData &fork = record.u.file.dataFork;
    if (fork.logicalSize < kPlaylistMinSize || fork.logicalSize > kPlaylistMaxSize)
        return std::unique_ptr<HFSPlusBootCacheProfile>();
    // The fork record must be cached before the file opens on its ID.
    volume.cacheHostForkData(fork, record.u.file.fileID);
    std::unique_ptr<HFSPlusBootCacheProfile> profile(
        new HFSPlusBootCacheProfile(volume, record.u.file.fileID, fileForks));
    // The block below ends the buffer's life before the catalog scan begins.
    bool known = false;
    {
        std::vector<uint8_t> bytes;
        try {
            bytes.resize(size_t(fork.logicalSize));
        } catch (const std::bad_alloc &) {
            return KRDefragError::withFormat("Out of memory.");
        }
        if (KRStatus s = profile->read(bytes.data(), bytes.size(), 0); !s)
            return s.error();
        auto elements = parsePlaylist(
            bytes.data(), bytes.size(), volume.blockSize(), volume.firstDataBlock(), known);
        if (!elements)
            return elements.error();
        profile->m_bootCacheExtents = std::move(elements.value());
    }
    if (!known)
        return std::unique_ptr<HFSPlusBootCacheProfile>();
    KRStatus s = profile->build();
    // The list is only needed while the profile is built.
    profile->m_bootCacheExtents.clear();
    profile->m_bootCacheExtents.shrink_to_fit();
    profile->m_reachBefore.clear();
    if (!s)
        return s.error();
    return profile;
}

// `known` tells a recognised playlist with no usable entries from data that is no playlist; both
// give an empty list.
KRResult<std::vector<HFSPlusBootCacheProfile::Element>> HFSPlusBootCacheProfile::parsePlaylist(
    const uint8_t *bytes, size_t size, uint32_t blockSize, uint32_t firstDataBlock, bool &known)
{
    known = false;
    std::vector<Element> list;
    if (size < kPlaylistMinSize || blockSize == 0)
        return list;
    // The magic decides the byte order for every later field: it matches either as loaded or with
    // its bytes swapped.
    bool swap;
    if (load32(bytes, false) == kPlaylistMagic)
        swap = false;
    else if (load32(bytes, true) == kPlaylistMagic)
        swap = true;
    else
        return list;
    const uint32_t count = load32(bytes + 4, swap);
    // Dividing the size avoids a product that could overflow, and keeps each entry read below
    // inside the buffer. With 52 bytes, (52 - 12) / 20 allows 2 entries.
    if (count > (size - kPlaylistMinSize) / kPlaylistEntrySize)
        return list;
    known = true;
    try {
        list.reserve(count);
    } catch (const std::bad_alloc &) {
        return KRDefragError::withFormat("Out of memory.");
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = bytes + kPlaylistMinSize + size_t(i) * kPlaylistEntrySize;
        const uint64_t offset = load64(e, swap);
        const uint64_t length = load64(e + 8, swap);
        const uint32_t batch = load32(e + 16, swap);
        const uint64_t start = offset / blockSize;
        // Ranges that lie beyond any volume cannot name a block of it.
        if (start < firstDataBlock || start > UINT32_MAX)
            continue;
        // The range grows to whole blocks at both ends. With 4096-byte blocks, offset 5000 and
        // length 4000 give start 1, head 904 and (4000 + 904 + 4095) / 4096 = 2, so blocks 1 and
        // 2. A length that would overflow this sum counts as UINT32_MAX blocks.
        const uint64_t head = offset % blockSize;
        const uint64_t blocks = length > UINT64_MAX - head - blockSize
                                    ? UINT32_MAX
                                    : (length + head + blockSize - 1) / blockSize;
        if (blocks == 0)
            continue;
        // Clipped so that start plus count still fits in 32 bits; a start of UINT32_MAX leaves
        // nothing.
        const uint32_t clipped = uint32_t(std::min<uint64_t>(blocks, UINT32_MAX - start));
        if (clipped == 0)
            continue;
        // The zeros mean that no owner is known yet; build() passes over elements that keep a file
        // ID of 0.
        list.push_back({uint32_t(start), clipped, 0, 0, batch});
    }
    // In start-block order; entries with the same start keep the later one
    // first, as an ordered insertion before equals does.
    std::reverse(list.begin(), list.end());
    // elementContaining() relies on this order for its binary search.
    std::stable_sort(list.begin(), list.end(), [](const Element &a, const Element &b) {
        return a.startBlock < b.startBlock;
    });
    return list;
}

KRStatus HFSPlusBootCacheProfile::build()
{
    // Each slot holds the furthest end among the elements up to and including its own. Ranges
    // 10+50, 20+5 and 70+5 give 60, 60 and 75.
    m_reachBefore.resize(m_bootCacheExtents.size());
    uint64_t reach = 0;
    for (size_t i = 0; i < m_bootCacheExtents.size(); ++i) {
        const Element &e = m_bootCacheExtents[i];
        reach = std::max<uint64_t>(reach, uint64_t(e.startBlock) + e.blockCount);
        m_reachBefore[i] = reach;
    }
    if (KRStatus s = m_volume.scanCatalogFiles(*this); !s)
        return s;

    // The set yields each batch number once, in ascending order. Within a batch the forks are
    // added in start-block order, and one fork may be added more than once.
    std::set<uint32_t> batches;
    for (const Element &e : m_bootCacheExtents)
        batches.insert(e.batch);
    for (uint32_t batch : batches)
        for (const Element &e : m_bootCacheExtents)
            if (e.batch == batch && e.fileID != 0)
                m_fileForkSet.add(e.fileID, e.forkType);
    return {};
}

// The pointer goes into m_bootCacheExtents, so the list must not change while it is in use. With
// ranges 10+50 and 20+5, block 22 lies in both and the first is answered; block 65 stops at once,
// as no range up to there reaches past 60.
HFSPlusBootCacheProfile::Element *HFSPlusBootCacheProfile::elementContaining(uint32_t block)
{
    // The last element starting at or before the block, then back while an
    // earlier one may still reach over it; the first in order that holds the
    // block answers.
    auto it = std::upper_bound(m_bootCacheExtents.begin(),
                               m_bootCacheExtents.end(),
                               block,
                               [](uint32_t b, const Element &e) { return b < e.startBlock; });
    Element *found = nullptr;
    for (size_t i = size_t(it - m_bootCacheExtents.begin()); i-- > 0;) {
        if (m_reachBefore[i] <= block)
            break;
        Element &e = m_bootCacheExtents[i];
        if (uint64_t(e.startBlock) + e.blockCount > block)
            found = &e;
    }
    return found;
}

// Called by the catalog scan that build() starts. It works on a swapped copy, so the scan's own
// record stays as it was.
bool HFSPlusBootCacheProfile::scanCatalogFile(const uint8_t *fileRecord,
                                              const uint8_t *,
                                              std::optional<KRDefragError> &error)
{
    HFSPlusCatalogFile file;
    memcpy(&file, fileRecord, sizeof file);
    swapCatalogFile(file);
    for (uint8_t forkType : {kHFSDataForkType, kHFSResourceForkType}) {
        const HFSPlusForkData &fork
            = forkType == kHFSDataForkType ? file.dataFork : file.resourceFork;
        // Only an extent's first block is looked up. A range 100+8 is claimed by an extent
        // starting at 104, not by one that starts at 90 and runs into it. If several extents start
        // in one range, the last one visited becomes its owner.
        KRStatus s = KRWalkForkExtents(
            *m_volume.extents(), file.fileID, forkType, fork, [&](uint32_t start, uint32_t) {
                if (Element *e = elementContaining(start)) {
                    e->fileID = file.fileID;
                    e->forkType = forkType;
                }
            });
        if (!s) {
            error = s.error();
            return false;
        }
    }
    return true;
}

// ---- application profile ----

KRStatus HFSPlusApplicationProfile::create(HFSPlusVolume &volume, HFSPlusFileForkSet &fileForks)
{
    HFSPlusCatalog &catalog = *volume.catalog();
    HFSPlusCatalogRecord record;
    if (KRStatus s = catalog.copyRecordForPath(record, kApplicationsPath); !s)
        return s;
    if (record.type != kHFSPlusFolderRecord)
        return {};
    HFSPlusApplicationProfile profile(fileForks);
    profile.m_folderIDs.push_back(record.u.folder.folderID);
    profile.m_visited.insert(record.u.folder.folderID);
    while (!profile.m_folderIDs.empty()) {
        const uint32_t folderID = profile.m_folderIDs.front();
        profile.m_folderIDs.pop_front();
        // The callbacks of the next call fill this list, so it must hold nothing from the folder
        // before. If the queue is B, C and B holds B1 and B2, it becomes B1, B2, C.
        profile.m_subfolders.clear();
        if (KRStatus s = catalog.iterateFolderID(folderID, profile); !s)
            return s;
        // Depth first: this folder's subfolders before the folders still queued.
        profile.m_folderIDs.insert(
            profile.m_folderIDs.begin(), profile.m_subfolders.begin(), profile.m_subfolders.end());
    }
    return {};
}

bool HFSPlusApplicationProfile::iterateFolderFile(const uint8_t *record,
                                                  const uint8_t *,
                                                  std::optional<KRDefragError> &)
{
    HFSPlusCatalogFile file;
    memcpy(&file, record, sizeof file);
    swapCatalogFile(file);
    // Empty forks are left out, so a file can add two forks, one or none.
    if (file.dataFork.logicalSize != 0)
        m_fileForkSet.add(file.fileID, kHFSDataForkType);
    if (file.resourceFork.logicalSize != 0)
        m_fileForkSet.add(file.fileID, kHFSResourceForkType);
    return true;
}

bool HFSPlusApplicationProfile::iterateFolderFolder(const uint8_t *record,
                                                    const uint8_t *,
                                                    std::optional<KRDefragError> &)
{
    HFSPlusCatalogFolder folder;
    memcpy(&folder, record, sizeof folder);
    swapCatalogFolder(folder);
    // A folder is queued only the first time its ID is seen. The root was entered beforehand, so
    // the walk ends even if a folder turns up again.
    if (m_visited.insert(folder.folderID).second)
        m_subfolders.push_back(folder.folderID);
    return true;
}
