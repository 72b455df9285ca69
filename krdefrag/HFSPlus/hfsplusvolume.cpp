/*
 * Opens an HFS Plus or HFSX volume, bare or inside an HFS wrapper, and gives the rest of the
 * program access to its header, special files and catalog. setUp() checks the header before it
 * creates the special-file objects, and read() and write() then shift offsets by the volume's
 * place on the device. scanCatalogFiles() hands file records to a scanner through a concurrent, a
 * bulk or a sparse walk. Header changes stay in memory, marked by m_dirty, until flush() has
 * written the caches and then the header copies.
 */
#include "krdefrag/HFSPlus/hfsplusvolume.h"

#include "krdefrag/HFSPlus/hfsplusallocation.h"
#include "krdefrag/HFSPlus/hfsplusattributes.h"
#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusextents.h"
#include "krdefrag/HFSPlus/hfsplusforkset.h"
#include "krdefrag/HFSPlus/hfsplusmetadatazone.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"
#include "krdefrag/QFKit/qftoolapplication.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

using namespace hfs;

static_assert(std::endian::native == std::endian::little,
              "the byte-order converters assume a little-endian host");

namespace {

// The byte range of the volume on the device; both values are device bytes, not blocks.
struct Location
{
    uint64_t start = 0;
    uint64_t size = 0;
};

// Reads the 16-bit signature of the 512-byte header at `offset`.
KRStatus readHeader(const KRDefragVolume &dev, uint64_t offset, uint8_t *buf)
{
    // The whole sector lands in `buf`, which must hold 512 bytes; the callers pick their fields
    // from it.
    return dev.read(buf, 512, offset);
}

// Where the HFS Plus volume lies: inside an HFS wrapper whose embedded
// volume is HFS Plus or HFSX, or the whole device.
bool wrapperLocation(const uint8_t *mdb, uint64_t deviceSize, Location &loc)
{
    if (be16(mdb) != kHFSSigWord)
        return false;
    const uint16_t embedded = be16(mdb + 124);
    if (embedded != kHFSPlusSigWord && embedded != kHFSXSigWord)
        return false;
    const uint32_t allocBlockSize = be32(mdb + 20);
    const uint64_t firstAllocBlock = be16(mdb + 28);
    // The first allocation block is counted in 512-byte sectors, the embedded volume's start in
    // the wrapper's allocation blocks. With first block 16, block size 4096 and embedded start 2,
    // the volume begins at 8192 + 8192 = 16384.
    const uint64_t start = firstAllocBlock * 512 + uint64_t(allocBlockSize) * be16(mdb + 126);
    const uint64_t size = uint64_t(allocBlockSize) * be16(mdb + 128);
    // A volume under 2048 bytes has no room for a header at 1024 and another 1024 before the end.
    // Testing `start` first keeps the subtraction from wrapping below zero.
    if (allocBlockSize == 0 || allocBlockSize % 512 || size < 2048 || start > deviceSize
        || size > deviceSize - start)
        return false;
    loc.start = start;
    loc.size = size;
    return true;
}

} // namespace

HFSPlusVolume::HFSPlusVolume(KRDefragVolume &&device)
    : KRDefragVolume(std::move(device))
{}

HFSPlusVolume::~HFSPlusVolume()
{
    // The special-file objects go while the volume they were created with still stands. No flush()
    // is called here, so header changes still pending are lost unless it ran before.
    m_catalog.reset();
    m_attributes.reset();
    m_allocation.reset();
    m_extents.reset();
}

KRStatus HFSPlusVolume::probe(const KRDefragVolume &dev, bool &valid)
{
    valid = false;
    const uint64_t size = dev.deviceSizeBytes();
    // A device too small for both headers is no error, just not a volume of this kind; a failed
    // read is reported as an error.
    if (size < 2048)
        return {};
    uint8_t primary[512], alternate[512];
    if (KRStatus s = readHeader(dev, 1024, primary); !s)
        return s;
    if (KRStatus s = readHeader(dev, size - 1024, alternate); !s)
        return s;
    Location loc;
    // In a wrapper the sectors read so far belong to the outer volume, so both buffers are filled
    // again from the embedded one.
    if (wrapperLocation(primary, size, loc)) {
        if (KRStatus s = readHeader(dev, loc.start + 1024, primary); !s)
            return s;
        if (KRStatus s = readHeader(dev, loc.start + loc.size - 1024, alternate); !s)
            return s;
    }
    const uint16_t sig = be16(primary), alt = be16(alternate), version = be16(primary + 2);
    // Both copies must carry the same signature, but only the primary's version is looked at. A
    // volume whose alternate header is damaged is therefore not recognised.
    valid = (sig == kHFSPlusSigWord && alt == kHFSPlusSigWord && version == kHFSPlusVersion)
            || (sig == kHFSXSigWord && alt == kHFSXSigWord && version == kHFSXVersion);
    return {};
}

KRResult<std::unique_ptr<HFSPlusVolume>> HFSPlusVolume::initWithVolume(KRDefragVolume &&device)
{
    // The object is owned from the start, so a failure anywhere in setUp() also releases what was
    // created up to then.
    std::unique_ptr<HFSPlusVolume> v(new HFSPlusVolume(std::move(device)));
    KRStatus s = v->setUp();
    if (!s)
        return s.error();
    return v;
}

KRStatus HFSPlusVolume::setUp()
{
    m_volumeSizeBytes = deviceSizeBytes();
    uint8_t raw[512];
    // The base class read takes device offsets. The volume's own read() cannot serve until the
    // start offset and size are settled.
    if (KRStatus s = KRDefragVolume::read(raw, 512, 1024); !s)
        return s;
    Location loc;
    if (wrapperLocation(raw, deviceSizeBytes(), loc)) {
        m_volumeStartOffset = loc.start;
        m_volumeSizeBytes = loc.size;
        // Now offset 1024 is relative to the embedded volume, because read() adds the start offset
        // set just above.
        if (KRStatus s = read(raw, 512, 1024); !s)
            return s;
    }
    // The header is kept in host byte order from here on; flush() swaps a copy back for the disk.
    memcpy(&m_header, raw, sizeof m_header);
    swapVolumeHeader(m_header);

    if (m_header.signature == kHFSXSigWord) {
        m_HFSX = true;
        m_name = "HFSX";
        if (m_header.version != kHFSXVersion)
            return KRDefragError::withFormat("%1$@ version %2$u is not supported.",
                                             {m_name, unsigned(m_header.version)});
    } else if (m_header.signature == kHFSPlusSigWord) {
        m_HFSPlus = true;
        m_name = "HFS Plus";
        if (m_header.version != kHFSPlusVersion)
            return KRDefragError::withFormat("%1$@ version %2$u is not supported.",
                                             {m_name, unsigned(m_header.version)});
    } else {
        return KRDefragError::withFormat("Unsupported volume format.");
    }
    m_version = m_header.version;

    // The geometry must describe the space the volume occupies; everything
    // later trusts it.
    const uint32_t bs = m_header.blockSize;
    // The block size must be a power of two of at least 512. The product is formed in 64 bits,
    // since 4096-byte blocks pass 32 bits at 1048576 blocks.
    if (bs < 512 || (bs & (bs - 1)) != 0 || m_header.totalBlocks == 0
        || uint64_t(bs) * m_header.totalBlocks > m_volumeSizeBytes)
        return KRDefragError::withFormat("Volume is inconsistent.");

    const uint32_t attr = m_header.attributes;
    // A locked volume still opens, but only for reading.
    if (isWritable()
        && (attr & ((1u << kHFSVolumeSoftwareLockBit) | (1u << kHFSVolumeHardwareLockBit))))
        setWritable(false);
    // Of bits 0, 1, 3 and 8 only bit 8 may be set: 0x100 and 0x2100 pass, 0x101 and 0 do not. A
    // mounted volume is exempt from this test.
    if (!isMounted() && (attr & 0x10B) != 0x100)
        return KRDefragError::withFormat("Volume is inconsistent.");

    QFLog(QFLogInfo,
          "Volume info         = %s (Version = %u), %s, %s%s\n",
          m_name.c_str(),
          m_version,
          isMounted() ? "mounted" : "unmounted",
          isWritable() ? "read/write" : "read-only",
          isJournaled() ? ", journaled" : "");
    QFLog(QFLogInfo,
          "Volume size         = %s (block size = %s, total blocks = %lu, free blocks = %lu)\n",
          QFPrettySize(uint64_t(bs) * m_header.totalBlocks).c_str(),
          QFPrettySize(bs).c_str(),
          (unsigned long) m_header.totalBlocks,
          (unsigned long) m_header.freeBlocks);

    // The extents file comes first because translateOffset() turns to it for forks with more than
    // eight extents. Until it exists, such a fork resolves only as far as its first eight.
    auto extents = HFSPlusExtents::create(*this);
    if (!extents)
        return extents.error();
    m_extents = std::move(extents.value());
    auto allocation = HFSPlusAllocation::create(*this);
    if (!allocation)
        return allocation.error();
    m_allocation = std::move(allocation.value());
    auto catalog = HFSPlusCatalog::create(*this);
    if (!catalog)
        return catalog.error();
    m_catalog = std::move(catalog.value());
    // The attributes file is optional. Without a first extent m_attributes stays null, and its
    // users have to test for that.
    if (m_header.attributesFile.extents[0].startBlock
        && m_header.attributesFile.extents[0].blockCount) {
        auto attributes = HFSPlusAttributes::create(*this);
        if (!attributes)
            return attributes.error();
        m_attributes = std::move(attributes.value());
    }

    const uint32_t m = hfsMetadataZoneBlocks(bs, m_header.totalBlocks, isJournaled());
    // The zone leaves out block 0, so its count is m - 1 and firstDataBlock() comes to 1 + (m - 1)
    // = m. A size that reaches the end of the volume is treated as no zone at all.
    if (m > 1 && m < m_header.totalBlocks) {
        m_metadataStart = 1;
        m_metadataCount = m - 1;
        QFLog(QFLogInfo,
              "Metadata zone       = %s (start block = %u, total blocks = %u)\n",
              QFPrettySize(uint64_t(m) * bs).c_str(),
              1u,
              m);
    }
    return {};
}

// These are the same IDs that hostForkData() answers from the header, which updateForkExtents()
// relies on.
bool HFSPlusVolume::isSpecialFile(uint32_t id)
{
    return id == kHFSExtentsFileID || id == kHFSCatalogFileID || id == kHFSAllocationFileID
           || id == kHFSStartupFileID || id == kHFSAttributesFileID;
}

// For the special files the pointer leads into m_header, so it sees later changes there. For other
// IDs it leads to the cached copy, or is null if none was cached, and it lasts only until that ID
// is cached again or removed.
const HFSPlusForkData *HFSPlusVolume::hostForkData(uint32_t id) const
{
    switch (id) {
    case kHFSExtentsFileID:
        return &m_header.extentsFile;
    case kHFSCatalogFileID:
        return &m_header.catalogFile;
    case kHFSAllocationFileID:
        return &m_header.allocationFile;
    case kHFSStartupFileID:
        return &m_header.startupFile;
    case kHFSAttributesFileID:
        return &m_header.attributesFile;
    default: {
        auto it = m_hostForkDataCache.find(id);
        return it == m_hostForkDataCache.end() ? nullptr : it->second.get();
    }
    }
}

void HFSPlusVolume::cacheHostForkData(const HFSPlusForkData &fork, uint32_t id)
{
    m_hostForkDataCache[id] = std::make_unique<HFSPlusForkData>(fork);
}

void HFSPlusVolume::uncacheHostForkData(uint32_t id)
{
    m_hostForkDataCache.erase(id);
}

KRStatus HFSPlusVolume::read(void *buf, size_t nbyte, uint64_t offset) const
{
    // The first comparison catches a sum that wraps past 64 bits. The limit is the volume's size,
    // not the device's, so a wrapped volume cannot reach into the wrapper around it.
    if (offset + nbyte < offset || offset + nbyte > m_volumeSizeBytes)
        return KRDefragError::withFormat("Out of range read failed at offset %llu and size %lu.",
                                         {(unsigned long long) offset, (unsigned long) nbyte});
    return KRDefragVolume::read(buf, nbyte, offset + m_volumeStartOffset);
}

KRStatus HFSPlusVolume::readGathered(const KRReadPiece *pieces, size_t count, uint64_t offset) const
{
    uint64_t nbyte = 0;
    // The pieces are checked as one range from `offset`, so their sizes are added up first.
    for (size_t i = 0; i < count; ++i)
        nbyte += pieces[i].size;
    if (offset + nbyte < offset || offset + nbyte > m_volumeSizeBytes)
        return KRDefragError::withFormat("Out of range read failed at offset %llu and size %lu.",
                                         {(unsigned long long) offset, (unsigned long) nbyte});
    return KRDefragVolume::readGathered(pieces, count, offset + m_volumeStartOffset);
}

KRStatus HFSPlusVolume::write(const void *buf, size_t nbyte, uint64_t offset)
{
    if (offset + nbyte < offset || offset + nbyte > m_volumeSizeBytes)
        return KRDefragError::withFormat("Out of range write failed at offset %llu and size %lu.",
                                         {(unsigned long long) offset, (unsigned long) nbyte});
    // Noted before the write takes place, so even a failed write makes the next flush() raise the
    // write count.
    if (isWritable())
        m_willBumpWriteCount = true;
    return KRDefragVolume::write(buf, nbyte, offset + m_volumeStartOffset);
}

uint32_t HFSPlusVolume::firstDataBlock() const
{
    if (m_metadataCount)
        return m_metadataStart + m_metadataCount;
    // Without a zone, data begins after the first 1536 bytes, rounded up to whole blocks: block 3
    // at 512 bytes, 2 at 1024 and 1 at 4096.
    return (m_header.blockSize + 1535) / m_header.blockSize;
}

KRResult<std::unique_ptr<HFSPlusFileForkSet>> HFSPlusVolume::immutableForkIDs(bool includeHotFiles)
{
    auto set = std::make_unique<HFSPlusFileForkSet>(this);
    for (const char *path : {"/.journal_info_block", "/.journal"}) {
        HFSPlusCatalogRecord rec;
        KRStatus s = m_catalog->copyRecordForPath(rec, path);
        if (!s)
            return s.error();
        // A record of another type adds nothing to the set and is no error.
        if (rec.type == kHFSPlusFileRecord)
            set->add(rec.u.file.fileID, kHFSDataForkType);
    }
    if (includeHotFiles) {
        auto hot = HFSPlusHotFiles::create(*this);
        if (!hot)
            return hot.error();
        // An empty result means there are no hot files to add, which is not a failure.
        if (hot.value()) {
            KRStatus s = hot.value()->mergeFileIDs(*set);
            if (!s)
                return s.error();
        }
    }
    return set;
}

bool HFSPlusVolume::catalogScanUsesBulkWalk() const
{
    const uint32_t total = m_catalog->nodeCount();
    const uint32_t used = total - m_catalog->freeNodes();
    // With 1000 nodes, 200 in use give a ratio of 5.0 and still the bulk walk, while 199 give the
    // sparse one. An empty catalog also goes to the sparse walk, and the test for 0 avoids the
    // division.
    return used != 0 && double(total) / double(used) <= 5.0;
}

namespace {

// Calls `take(fileRecord, record, size)` for each file record of a leaf
// node until it answers false; a record whose key or size is not sound
// ends it with the catalog's inconsistency error.
template<class Take>
KRStatus forEachFileRecord(const HFSPlusBTreeNodeView &node, Take &&take)
{
    for (uint32_t i = 0; i < node.recordCount(); ++i) {
        const uint8_t *rec = node.recordDataAtIndex(i);
        const uint32_t size = node.recordSizeAtIndex(i);
        uint32_t parent, off;
        const uint8_t *units;
        uint16_t len;
        // `off` is where the data after the key begins. Two bytes must fit there before the type
        // can be read; the full file record is checked only once the type is known.
        if (!hfsParseCatalogKey(rec, size, parent, units, len, off) || off + 2 > size)
            return KRDefragError::withFormat("Catalog file is inconsistent.");
        if (int16_t(be16(rec + off)) != kHFSPlusFileRecord)
            continue;
        if (off + sizeof(HFSPlusCatalogFile) > size)
            return KRDefragError::withFormat("Catalog file is inconsistent.");
        if (!take(rec + off, rec, size))
            break;
    }
    return {};
}

} // namespace

KRStatus HFSPlusVolume::scanNode(const HFSPlusBTreeNodeView &node,
                                 HFSPlusCatalogFileScanner &scanner,
                                 bool &stop)
{
    std::optional<KRDefragError> error;
    // The scanner's false ends the whole walk, not just this node, so it is passed on through
    // `stop`. With no error set, the walk then ends as a success.
    KRStatus s = forEachFileRecord(node, [&](const uint8_t *file, const uint8_t *key, uint32_t) {
        if (scanner.scanCatalogFile(file, key, error))
            return true;
        stop = true;
        return false;
    });
    if (!s)
        return s;
    if (error)
        return *error;
    return {};
}

static bool currentTaskAborted()
{
    // Outside a tool task there is nothing to abort, so the answer is false.
    QFToolTask *task = QFToolTask::currentToolTask();
    return task && task->aborted();
}

KRStatus HFSPlusVolume::bulkWalk(HFSPlusCatalogFileScanner &scanner)
{
    auto it = HFSPlusBTreeBulkIterator::create(*m_catalog);
    if (!it)
        return it.error();
    // Read only, the walk leaves the node cache to the lookups; unless the
    // lookups follow at once and the whole catalog fits in the cache: then
    // every node it reads stays cached, and they read nothing more.
    const uint64_t usedNodes = m_catalog->nodeCount() - m_catalog->freeNodes();
    const bool fill = scanner.scanCatalogFilesFillsNodeCache()
                      && usedNodes * m_catalog->nodeSize() <= m_catalog->nodeCacheSize();
    for (;;) {
        if (currentTaskAborted())
            return KRDefragError::userCancelled();
        // The reference is held for the whole pass because `node` is only a view into the cached
        // node.
        std::optional<HFSPlusNodeRef> cached;
        HFSPlusBTreeNodeView node;
        if (fill) {
            auto next = it.value()->nextCachedNode();
            if (!next)
                return next.error();
            cached.emplace(std::move(next.value()));
            if (cached->get())
                node = cached->get()->view();
        } else {
            auto next = it.value()->nextNode();
            if (!next)
                return next.error();
            node = next.value();
        }
        // An empty view marks the end of the catalog.
        if (!node)
            return {};
        if (node.kind() != kBTLeafNode)
            continue;
        bool stop = false;
        KRStatus s = scanNode(node, scanner, stop);
        if (!s || stop)
            return s;
    }
}

namespace {

// What a worker made of one piece: the file records its worker declined
// (each record whole, key first, one after another), in catalog order, and
// the error that ended the piece.
struct PieceResult
{
    std::vector<uint8_t> bytes;
    struct Declined
    {
        size_t record; // where the record begins in `bytes`
        size_t file;   // where its file record begins, from the record's start
    };
    std::vector<Declined> declined;
    std::optional<KRDefragError> error;
    bool done = false;
};

constexpr size_t kMostWalkWorkers = 4;

} // namespace

// Shares the catalog's pieces among worker threads while the calling thread gathers the results in
// order. While `ran` is false and the status is good, nothing was scanned and the caller may use
// bulkWalk() instead. Workers see files of different pieces in no fixed order, perhaps also files
// beyond the point where the walk ends early, so only the scanner itself sees catalog order.
KRStatus HFSPlusVolume::concurrentWalk(HFSPlusCatalogFileScanner &scanner, bool &ran)
{
    ran = false;
    // The workers read every node from the disk: no change may wait in the
    // cache, and nothing may change the catalog until the walk ends.
    if (m_catalog->dirtyNodeCount() != 0)
        return {};
    const unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency() may answer 0 when it does not know; that counts as one processor and
    // leaves the work to the plain walk.
    const size_t most = std::min<size_t>(kMostWalkWorkers, processors ? processors : 1);
    if (most < 2)
        return {};
    auto plan = HFSPlusBTreeBulkIterator::create(*m_catalog, false);
    if (!plan)
        return plan.error();
    const HFSPlusBTreeBulkIterator &pieces = *plan.value();
    const size_t count = pieces.pieceCount();
    if (count < 2)
        return {};
    std::vector<HFSPlusCatalogFileWorker *> workers;
    for (size_t i = 0; i < std::min(most, count); ++i) {
        HFSPlusCatalogFileWorker *w = scanner.newCatalogFileWorker();
        // A scanner may supply fewer workers than asked for, even none. The pointers are only
        // borrowed here and are not freed.
        if (!w)
            break;
        workers.push_back(w);
    }
    if (workers.empty())
        return {};
    ran = true;

    // There is one slot for each piece, and the vector never grows, so a worker can fill its slot
    // while others are still at work.
    std::vector<PieceResult> results(count);
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    const uint32_t ns = m_catalog->nodeSize();
    auto work = [&](HFSPlusCatalogFileWorker &worker) {
        std::unique_ptr<uint8_t, void (*)(void *)> buffer(nullptr, free);
        void *mem = nullptr;
        // Each worker reuses one buffer for its pieces. If it cannot be allocated, the worker
        // still takes pieces and reports the failure in each, since the gathering loop waits for
        // an answer to every piece.
        if (posix_memalign(&mem, 4096, pieces.pieceBufferSize()) == 0)
            buffer.reset(static_cast<uint8_t *>(mem));
        // The shared counter hands each piece to exactly one worker. `stop` is looked at between
        // pieces, so a piece already begun is finished.
        for (size_t p = next++; p < count && !stop; p = next++) {
            PieceResult r;
            if (!buffer) {
                r.error = KRDefragError::withFormat("Out of memory.");
            } else if (KRStatus s = pieces.readPieceInto(p, buffer.get()); !s) {
                r.error = s.error();
            } else {
                const uint32_t first = pieces.pieceFirstNode(p);
                for (uint32_t i = 0; i < pieces.pieceNodes(p) && !r.error; ++i) {
                    if (!pieces.isNodeUsed(first + i))
                        continue;
                    HFSPlusBTreeNodeView node(buffer.get() + size_t(i) * ns, ns);
                    if (node.kind() != kBTLeafNode)
                        continue;
                    try {
                        KRStatus s = forEachFileRecord(
                            node, [&](const uint8_t *file, const uint8_t *key, uint32_t size) {
                                if (!worker.scanCatalogFileConcurrently(file, key)) {
                                    // Offsets are stored rather than pointers, because `bytes` may
                                    // move as it grows. The record itself is copied, since the
                                    // next piece overwrites the buffer.
                                    r.declined.push_back({r.bytes.size(), size_t(file - key)});
                                    r.bytes.insert(r.bytes.end(), key, key + size);
                                }
                                return true;
                            });
                        if (!s)
                            r.error = s.error();
                    } catch (const std::bad_alloc &) {
                        r.error = KRDefragError::withFormat("Out of memory.");
                    }
                }
            }
            {
                // The slot is filled and marked done under the lock that the waiting side holds
                // when it tests `done`, so no wake-up is missed.
                std::lock_guard guard(lock);
                results[p] = std::move(r);
                results[p].done = true;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    try {
        for (HFSPlusCatalogFileWorker *w : workers)
            threads.emplace_back(work, std::ref(*w));
    } catch (const std::system_error &) {
        // With no thread at all, this one takes every piece first.
        if (threads.empty())
            work(*workers.front());
    }

    // The pieces in catalog order: the files the workers declined go to
    // the scanner here, then the piece's error ends the walk.
    KRStatus result;
    for (size_t p = 0; p < count; ++p) {
        if (currentTaskAborted()) {
            result = KRDefragError::userCancelled();
            break;
        }
        PieceResult r;
        {
            std::unique_lock guard(lock);
            // Waiting for piece p alone keeps catalog order: if piece 1 is done before piece 0, it
            // waits in its slot.
            changed.wait(guard, [&] { return results[p].done; });
            // Moving the result out lets its memory go at the end of this pass instead of at the
            // end of the walk.
            r = std::move(results[p]);
        }
        bool stopped = false;
        // Records declined before a piece's error still reach the scanner, as they would in a walk
        // on one thread.
        for (const auto &d : r.declined) {
            std::optional<KRDefragError> error;
            const uint8_t *rec = r.bytes.data() + d.record;
            if (!scanner.scanCatalogFile(rec + d.file, rec, error)) {
                stopped = true;
                if (error)
                    result = *error;
                break;
            }
        }
        if (stopped)
            break;
        if (r.error) {
            result = *r.error;
            break;
        }
    }
    // This may be set only after the loop above: a piece skipped because of it is never marked
    // done, and the loop would wait for it forever.
    stop = true;
    // The threads use this function's local variables by reference, so they must all end before it
    // returns.
    for (auto &t : threads)
        t.join();
    return result;
}

KRStatus HFSPlusVolume::sparseWalk(HFSPlusCatalogFileScanner &scanner)
{
    uint32_t next = m_catalog->firstLeafNode();
    for (uint32_t hops = 0; next != 0; ++hops) {
        if (currentTaskAborted())
            return KRDefragError::userCancelled();
        // The chain cannot hold more leaves than the catalog has nodes, so a higher count means
        // the links run in a circle.
        if (hops > m_catalog->nodeCount())
            return KRDefragError::withFormat("Catalog file is inconsistent.");
        auto node = m_catalog->cachedNodeWithIndex(next);
        if (!node)
            return node.error();
        if (node->get()->kind() != kBTLeafNode)
            return KRDefragError::withFormat("Catalog file is inconsistent.");
        bool stop = false;
        KRStatus s = scanNode(node->get()->view(), scanner, stop);
        if (!s || stop)
            return s;
        // The link is read while the node is still held, since the reference ends with this pass.
        next = node->get()->fLink();
    }
    return {};
}

KRStatus HFSPlusVolume::scanCatalogFiles(HFSPlusCatalogFileScanner &scanner)
{
    const bool bulk = catalogScanUsesBulkWalk();
    // The figures are logged once per thread, not once per scan.
    static thread_local bool logged = false;
    if (!logged) {
        logged = true;
        QFToolTask *task = QFToolTask::currentToolTask();
        const char *name = task ? task->name().c_str() : "";
        const uint32_t total = m_catalog->nodeCount();
        const uint32_t used = total - m_catalog->freeNodes();
        QFLog(QFLogDebug,
              "%s,DEBUG,Catalog total vs used node ratio is %.1f\n",
              name,
              used ? double(total) / double(used) : 0.0);
        QFLog(QFLogDebug,
              "%s,DEBUG,Catalog cache size is %s\n",
              name,
              QFPrettySize(m_catalog->nodeCacheSize()).c_str());
        QFLog(QFLogDebug,
              "%s,DEBUG,Catalog file size is %s\n",
              name,
              QFPrettySize(m_catalog->logicalSize()).c_str());
        QFLog(
            QFLogDebug, "%s,DEBUG,Catalog scan using %s method\n", name, bulk ? "bulk" : "sparse");
    }
    scanner.scanCatalogFilesWillStart();
    bool ran = false;
    // An error from the concurrent walk is final, even when it comes before any scanning. Only a
    // good status with `ran` still false leads on to the bulk walk.
    KRStatus s = bulk ? concurrentWalk(scanner, ran) : KRStatus();
    if (s && !ran)
        s = bulk ? bulkWalk(scanner) : sparseWalk(scanner);
    // The scanner gets this call after a failed or cancelled walk too, so it can rely on the pair.
    scanner.scanCatalogFilesDidFinish();
    return s;
}

// Turns a byte offset in a fork into one on the volume, changing `offset` in place, and returns
// how many bytes follow there without a break. A caller reading further has to come back with the
// next fork offset. On failure `offset` is unchanged.
KRResult<uint64_t> HFSPlusVolume::translateOffset(uint64_t &offset,
                                                  uint32_t fileID,
                                                  uint8_t forkType,
                                                  const HFSPlusForkData &fork)
{
    const uint64_t B = m_header.blockSize;
    auto outOfRange = [&]() {
        return KRDefragError::withFormat("Offset %1$llu is out of range for file ID %2$lu.",
                                         {(unsigned long long) offset, (unsigned long) fileID});
    };
    if (offset >= fork.logicalSize || offset / B >= fork.totalBlocks)
        return outOfRange();
    const uint64_t block = offset / B;
    auto walk
        = [&](const HFSPlusExtentDescriptor *ext, uint64_t forkBlocks, uint64_t &result) -> bool {
        for (int i = 0; i < 8; ++i) {
            if (!ext[i].startBlock || !ext[i].blockCount)
                continue;
            // With 4096-byte blocks, extents {100, 2} and {200, 3}, a logical size of 18000 and
            // offset 10000, block 2 falls in the second extent, 1808 bytes in. The new offset is
            // 200 * 4096 + 1808 = 821008. The extent has 10480 bytes left but the fork only 8000,
            // so 8000 is returned.
            if (block < forkBlocks + ext[i].blockCount) {
                const uint64_t inExtent = offset - forkBlocks * B;
                const uint64_t extentBytes = uint64_t(ext[i].blockCount) * B;
                const uint64_t toForkEnd = fork.logicalSize - offset;
                result = std::min(extentBytes - inExtent, toForkEnd);
                offset = uint64_t(ext[i].startBlock) * B + inExtent;
                return true;
            }
            forkBlocks += ext[i].blockCount;
        }
        return false;
    };
    uint64_t result = 0;
    if (walk(fork.extents, 0, result))
        return result;
    // The extents file cannot be looked up in itself, so all its extents must be among the eight
    // in its fork data.
    if (!m_extents || fileID == kHFSExtentsFileID)
        return outOfRange();
    HFSPlusExtentDescriptor record[8];
    uint32_t start = uint32_t(block);
    // `start` goes in as the wanted block and comes back as the fork block at which the record
    // begins, which is where the second walk starts counting.
    KRStatus s = m_extents->copyExtentRecord(record, start, fileID, forkType);
    if (!s)
        return s.error();
    swapExtentRecord(record);
    // An empty record, or one that begins past the wanted block, does not cover the offset.
    if (!record[0].startBlock || start > block)
        return outOfRange();
    if (walk(record, start, result))
        return result;
    return outOfRange();
}

KRStatus HFSPlusVolume::updateForkExtents(const HFSPlusExtentDescriptor *extents, uint32_t fileID)
{
    if (!isWritable() || !isSpecialFile(fileID))
        return KR_INTERNAL_ERROR();
    // The ID check above ensures a pointer into m_header, never null. Only the extents are
    // replaced; the fork's logical size and total blocks stay as they are, and the disk sees the
    // change at the next flush().
    auto *fork = const_cast<HFSPlusForkData *>(hostForkData(fileID));
    memcpy(fork->extents, extents, sizeof fork->extents);
    m_dirty = true;
    return {};
}

void HFSPlusVolume::updateFreeBlocks(int64_t delta)
{
    if (delta == 0)
        return;
    // The sum is formed in signed 64 bits and kept between 0 and the volume's total: 10 free
    // blocks and a delta of -15 give 0, not a huge unsigned number.
    const int64_t value
        = std::clamp<int64_t>(int64_t(m_header.freeBlocks) + delta, 0, m_header.totalBlocks);
    m_header.freeBlocks = uint32_t(value);
    m_dirty = true;
}

void HFSPlusVolume::setCleanlyUnmounted(bool clean)
{
    const uint32_t bit = 1u << kHFSVolumeUnmountedBit;
    const uint32_t attributes = clean ? (m_header.attributes | bit) : (m_header.attributes & ~bit);
    // An unchanged bit leaves m_dirty alone, so repeated calls cause no header writes. The new
    // mark reaches the disk only through flush().
    if (attributes != m_header.attributes) {
        m_header.attributes = attributes;
        m_dirty = true;
    }
}

// Caches created after this call do not get the setting, so it belongs after setUp().
void HFSPlusVolume::setPinsDirtyCaches(bool pin)
{
    if (m_allocation)
        m_allocation->setPinsDirtyChunks(pin);
    if (m_catalog)
        m_catalog->setPinsDirtyNodes(pin);
    if (m_extents)
        m_extents->setPinsDirtyNodes(pin);
    if (m_attributes)
        m_attributes->setPinsDirtyNodes(pin);
}

// Writes the caches, synchronises, and only then writes the header. If a step fails, m_dirty is
// left set, so the next flush() tries the header again.
KRStatus HFSPlusVolume::flush()
{
    bool cachesOK = true;
    if (m_allocation)
        cachesOK = m_allocation->flush() && cachesOK;
    if (m_attributes)
        cachesOK = m_attributes->flush() && cachesOK;
    if (m_catalog)
        cachesOK = m_catalog->flush() && cachesOK;
    if (m_extents)
        cachesOK = m_extents->flush() && cachesOK;
    // The metadata the header describes is durable before the header.
    KRStatus synced = synchronize();
    if (m_dirty) {
        m_willBumpWriteCount = true;
        m_writeAlternate = true;
        m_dirty = false;
    }
    bool writeHeader = m_writeAlternate;
    // write() sets the first flag, so a volume that had only file data or cache nodes written also
    // gets its header updated. The second flag keeps later flushes from raising the count again.
    if (m_willBumpWriteCount && !m_didBumpWriteCount && isWritable()) {
        ++m_header.writeCount;
        m_didBumpWriteCount = true;
        writeHeader = true;
        // The alternate copy follows, so both copies stay identical.
        m_writeAlternate = true;
    }
    KRStatus headerStatus;
    // The header is held back if any cache or the synchronisation failed, since it would describe
    // metadata that may not be on the disk.
    if (writeHeader && cachesOK && synced) {
        // Only this copy is swapped to disk order, so m_header stays usable in host order.
        HFSPlusVolumeHeader disk = m_header;
        swapVolumeHeader(disk);
        // A header that marks the volume clean goes to the alternate copy
        // first, one that marks it in use to the primary first: interrupted
        // between the two, the primary never claims a clean volume whose
        // alternate copy is not the same. Once both copies mark it in use,
        // a further in-use header claims nothing either way, so both copies
        // are written before one synchronisation.
        const bool clean = m_header.attributes & (1u << kHFSVolumeUnmountedBit);
        const bool stillInUse = !clean && m_headersInUseOnDisk && m_writeAlternate;
        const uint64_t alternate = m_volumeSizeBytes - 1024;
        std::vector<uint64_t> order;
        if (m_writeAlternate && clean)
            order.push_back(alternate);
        order.push_back(1024);
        if (m_writeAlternate && !clean)
            order.push_back(alternate);
        // A clean header goes out as alternate, then 1024; one in use as 1024, then alternate.
        // Outside the shortcut each copy is synchronised before the next is written, and a failure
        // stops before the second copy.
        for (uint64_t at : order) {
            headerStatus = write(&disk, sizeof disk, at);
            if (headerStatus && !stillInUse)
                headerStatus = synchronize();
            if (!headerStatus)
                break;
        }
        if (headerStatus && stillInUse)
            headerStatus = synchronize();
        if (headerStatus) {
            // Writing the primary alone says nothing about the alternate, so the record of what
            // both copies hold changes only when both were written.
            if (m_writeAlternate)
                m_headersInUseOnDisk = !clean;
            m_writeAlternate = false;
        } else if (clean) {
            // Either copy may now mark the volume clean.
            m_headersInUseOnDisk = false;
        }
    } else if (writeHeader) {
        // The header waits until what it points at is on the disk.
        m_dirty = true;
    }
    // A cache failure is reported before a synchronisation or header error, and its details are
    // replaced by this general message.
    if (!cachesOK)
        return KRDefragError::withFormat("Write failure.");
    if (!synced)
        return synced;
    if (!headerStatus)
        m_dirty = true;
    return headerStatus;
}
