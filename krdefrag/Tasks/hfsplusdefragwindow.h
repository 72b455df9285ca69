#pragma once

// The pieces a DEFRAG or COMPACT round is made of, apart from the volume's
// metadata: the view of the current window of the extent map the rounds
// work on, the two source iterators that choose what moves next (extent
// after extent for COMPACT, whole forks in fork order for DEFRAG), the copy
// zone at the window's front (its free blocks counted, its allocated blocks
// planned out to the largest free runs after it), the planning of a round's
// copy list and the transfers that move a copy list's ranges through the
// copy buffer (all reads before any write, contiguous ranges merged).

#include "krdefrag/HFSPlus/hfsplusextentmap.h"
#include "krdefrag/HFSPlus/hfsplusformat.h"
#include "krdefrag/HFSPlus/krdefragerror.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class HFSPlusFileForkSet;
class HFSPlusVolume;

// One run of the window as the rounds see it.
struct HFSPlusWindowEntry
{
    uint32_t start = 0;
    uint32_t count = 0;
    uint32_t cnid = 0;
    uint32_t info = 0;

    uint8_t extentType() const { return uint8_t(info >> 24); }
    uint8_t forkType() const { return uint8_t(info >> 16); }
    uint32_t end() const { return start + count; }
};

// The current window of the extent map: runs that tile [startBlock,
// endBlock) in block order.
class HFSPlusDefragWindow
{
public:
    virtual ~HFSPlusDefragWindow() = default;
    virtual uint32_t startBlock() const = 0;
    virtual uint32_t endBlock() const = 0;
    uint32_t blockCount() const { return endBlock() - startBlock(); }
    // Blocks of the window of one extent type.
    virtual uint32_t blockCountForType(uint8_t extentType) const = 0;
    // Blocks of every allocated extent entered while the window was built,
    // counted whole.
    virtual uint32_t dataBlockTotal() const = 0;
    virtual std::optional<HFSPlusWindowEntry> firstEntry() const = 0;
    virtual std::optional<HFSPlusWindowEntry> nextEntry(const HFSPlusWindowEntry &after) const = 0;
    virtual std::optional<HFSPlusWindowEntry> findEntry(uint32_t block) const = 0;
    // Removes the first entry (any other is an internal error).
    virtual KRStatus removeEntry(const HFSPlusWindowEntry &first) = 0;
    // Removes the window's head up to the block.
    virtual KRStatus removeToBlock(uint32_t block) = 0;
    // Marks a range free (neighbours of the same kind merge).
    virtual KRStatus deleteRange(uint32_t start, uint32_t count) = 0;
    // Marks a free range used.
    virtual KRStatus insert(uint32_t start, uint32_t count, uint32_t cnid, uint32_t info) = 0;
};

// One source handed to a round: `count` blocks left of the extent at
// `start`, `offset` of it already taken.
struct HFSPlusSourceEntry
{
    uint32_t start = 0;
    uint32_t offset = 0;
    uint32_t count = 0;
    uint32_t cnid = 0;
    uint8_t fork = 0;
};

// One planned move: `count` blocks from `entry.start + offset` to `nustart`.
struct HFSPlusCopyEntry
{
    HFSPlusWindowEntry entry; // the source extent (its owner and info)
    uint32_t offset = 0;
    uint32_t count = 0;
    uint32_t nustart = 0;

    uint32_t source() const { return entry.start + offset; }
};

using HFSPlusCopyList = std::vector<HFSPlusCopyEntry>;

// Chooses what a round moves next.
class HFSPlusSourceIterator
{
public:
    enum Answer { Error = -1, Nothing = 0, Source = 1 };
    virtual ~HFSPlusSourceIterator() = default;
    // The current source (handed out again until it is consumed), Nothing
    // when the window holds none.
    virtual Answer getSourceEntry(HFSPlusSourceEntry &entry, std::optional<KRDefragError> &error)
        = 0;
    // Gives the source back with `entry.count` blocks of it taken.
    virtual KRStatus putSourceEntry(const HFSPlusSourceEntry &entry) = 0;
    // After a round's copy list was carried out and the forks remapped.
    virtual void updateSource() = 0;
};

// "Volume is too congested, unable to continue."
KRDefragError HFSPlusCongestedError();

// COMPACT: the allocated extents from the first free block on, in block order.
class HFSPlusCompactSource : public HFSPlusSourceIterator
{
public:
    // The window the engine holds (replaced as the run goes on).
    explicit HFSPlusCompactSource(const std::unique_ptr<HFSPlusDefragWindow> &window)
        : m_window(window)
    {}
    Answer getSourceEntry(HFSPlusSourceEntry &entry, std::optional<KRDefragError> &error) override;
    KRStatus putSourceEntry(const HFSPlusSourceEntry &entry) override;
    void updateSource() override;

private:
    const std::unique_ptr<HFSPlusDefragWindow> &m_window;
    uint32_t m_startBlock = 0; // next block to look at; 0 before the first call
    uint32_t m_blockCount = 0; // length of the current extent
    uint32_t m_retries = 0;
    HFSPlusSourceEntry m_entry;
};

// The descriptors of a fork from a block on, in fork order (the one holding
// the block cut to begin there).
using HFSPlusForkDescriptors = std::function<KRResult<std::vector<hfs::HFSPlusExtentDescriptor>>(
    uint32_t fileID, uint8_t forkType, uint32_t block)>;

// DEFRAG: whole forks, the pending profile forks first, then the owner of
// the first allocated run of the window, each fork's descriptors in fork
// order from the window's start.
class HFSPlusDefragSource : public HFSPlusSourceIterator
{
public:
    // `profiles` (or null) are the forks still to be placed first; they leave
    // it as they are placed and the pointer is cleared when it empties.
    HFSPlusDefragSource(const std::unique_ptr<HFSPlusDefragWindow> &window,
                        HFSPlusForkDescriptors descriptors,
                        HFSPlusFileForkSet *&profiles)
        : m_window(window)
        , m_descriptors(std::move(descriptors))
        , m_profiles(profiles)
    {}
    Answer getSourceEntry(HFSPlusSourceEntry &entry, std::optional<KRDefragError> &error) override;
    KRStatus putSourceEntry(const HFSPlusSourceEntry &entry) override;
    void updateSource() override;

    uint32_t fileID() const { return m_fileID; }
    uint8_t forkType() const { return m_forkType; }

private:
    void dropFirstProfile();

    const std::unique_ptr<HFSPlusDefragWindow> &m_window;
    HFSPlusForkDescriptors m_descriptors;
    HFSPlusFileForkSet *&m_profiles;
    uint32_t m_fileID = 0;
    uint8_t m_forkType = 0;
    uint32_t m_retries = 0;
    bool m_haveList = false;
    std::vector<hfs::HFSPlusExtentDescriptor> m_extents; // still to move, first = current
    uint32_t m_startBlock = 0;
    uint32_t m_blockCount = 0;
    HFSPlusSourceEntry m_entry;
};

// Free blocks at the window's front: immutable runs are passed, free runs
// counted, up to the first allocated run or once `n` are counted.
uint32_t HFSPlusCountCopyZoneFreeBlocks(const HFSPlusDefragWindow &window, uint32_t n);

// Where the copy zone of `n` movable blocks at the window's front ends.
KRResult<uint32_t> HFSPlusCopyZoneEnd(const HFSPlusDefragWindow &window, uint32_t n);

// Plans the moves that clear a copy zone of `n` blocks: every allocated
// block in it goes to space from `allocate` (a start block for up to the
// asked count; the count is lowered to what the run holds).
using HFSPlusAllocateRun = std::function<KRResult<uint32_t>(uint32_t &count)>;
KRStatus HFSPlusPlanEviction(const HFSPlusDefragWindow &window,
                             uint32_t n,
                             const HFSPlusAllocateRun &allocate,
                             HFSPlusCopyList &list);

// Plans one round: sources up to `roundSize` blocks go to the window's
// front, which is consumed, and their old places become free in the window.
// `exhausted` tells that the source iterator had nothing more.
KRStatus HFSPlusPlanRound(HFSPlusDefragWindow &window,
                          HFSPlusSourceIterator &source,
                          uint32_t roundSize,
                          HFSPlusCopyList &list,
                          bool &exhausted);

// Counters of the transfers a copy list took.
struct HFSPlusTransferCounts
{
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t blocks = 0;
};

// Reads every source range of the list into the buffer (filled in list
// order; ranges that continue each other, or lie close together, read in one
// request), then writes the buffer to the destinations (ranges that continue
// each other written at once, in pieces of at most 1 MiB). Several requests
// are in the device at a time; `yield` runs after each batch of them. The
// buffer must hold the list.
KRStatus HFSPlusTransferCopyList(HFSPlusVolume &volume,
                                 const HFSPlusCopyList &list,
                                 uint8_t *buffer,
                                 uint64_t bufferSize,
                                 const std::function<void()> &yield,
                                 HFSPlusTransferCounts *counts = nullptr);

// The preparation and the round loop of DEFRAG and COMPACT over a window
// and its sources. What touches the volume (building a window, free space
// for an eviction, carrying out and remapping a copy list, a fork's
// descriptors) comes from the derived class.
class HFSPlusDefragEngine
{
public:
    virtual ~HFSPlusDefragEngine();

    bool isCompact() const { return m_compact; }
    uint32_t copyBufferBlocks() const { return m_copyBufferBlocks; }
    uint32_t progressBlocksTotal() const { return m_progressBlocksTotal; }
    uint32_t progressBlocksProcessed() const { return m_progressBlocksProcessed; }
    int progressBlocksPercentage() const { return m_progressBlocksPercentage; }
    // Rounds run and copy lists carried out (rounds and evictions).
    uint64_t roundCount() const { return m_roundCount; }
    uint64_t copyListCount() const { return m_copyListCount; }

    // The percentage of `processed` in `total`, truncated; 0 of 0 is 100 %
    // once anything was processed and 0 % before, and never above 100.
    static int progressPercentage(uint64_t processed, uint64_t total);

protected:
    explicit HFSPlusDefragEngine(bool compact);

    // A new window from the block to the volume's end (or less when its
    // entries would take too much memory); `window` is set also when the
    // build fails part way.
    virtual KRStatus buildWindow(uint32_t block, std::unique_ptr<HFSPlusDefragWindow> &window) = 0;
    virtual uint32_t volumeTotalBlocks() const = 0;
    virtual uint32_t volumeFirstDataBlock() const = 0;
    virtual bool taskAborted() const = 0;
    // Free runs from `zoneEnd` on, largest first, holding at least `n`
    // blocks ("The amount of free space is insufficient." otherwise).
    virtual KRResult<HFSPlusAllocateRun> freeSpaceAfter(uint32_t zoneEnd, uint32_t n) = 0;
    // Moves the list's data and remaps its forks; `progress` counts the
    // moves towards the progress (noteMove()).
    virtual KRStatus performCopyList(HFSPlusCopyList &list, bool progress) = 0;
    virtual KRResult<std::vector<hfs::HFSPlusExtentDescriptor>>
    forkDescriptors(uint32_t fileID, uint8_t forkType, uint32_t block) = 0;
    // A planned move was recorded on its fork; the percentage after it.
    virtual void reportMove(const HFSPlusCopyEntry &, int percentage, bool percentageChanged) = 0;
    // DEFRAG: called once, before the first round that finds no profile fork
    // pending. Answers the first block of any space the call freed, which
    // the rest of the run then fills.
    virtual KRResult<std::optional<uint32_t>> profileForksPlaced()
    {
        return std::optional<uint32_t>();
    }

    // Sets the copy buffer's size in blocks and binds the mode's sources.
    void setUpEngine(uint32_t copyBufferBlocks);
    // Builds the first window and drops what lies before the start point;
    // false (without an error) when there is nothing to do.
    KRResult<bool> prepareForRun();
    KRStatus run();
    // Frees a copy zone of `n` blocks at the window's front.
    KRStatus evictCopyZone(uint32_t n);
    // The same, but when the free space after a zone of `n` blocks is too
    // small to take what the zone holds, `n` is lowered to the largest zone
    // that can be freed (at least one block) first. The free space is
    // insufficient only when not even that one fits.
    KRStatus evictFittingCopyZone(uint32_t &n);
    // Progress of one move that was recorded.
    void noteMove(const HFSPlusCopyEntry &entry, bool progress);

    // DEFRAG forks still to be placed first, or null.
    std::unique_ptr<HFSPlusFileForkSet> m_profileFileForkStore;
    HFSPlusFileForkSet *m_profileFileForks = nullptr;
    std::unique_ptr<HFSPlusDefragWindow> m_extentMap;
    uint32_t m_extentBlockCount = 0;
    uint32_t m_extentNextStartBlock = 0;

private:
    KRStatus rebuild(uint32_t block);
    KRStatus dropHead(const HFSPlusWindowEntry &e, uint64_t &skipped);

    bool m_compact;
    uint32_t m_copyBufferBlocks = 0;
    uint32_t m_progressBlocksTotal = 0;
    uint32_t m_progressBlocksProcessed = 0;
    int m_progressBlocksPercentage = -1;
    uint64_t m_roundCount = 0;
    uint64_t m_copyListCount = 0;
    bool m_profilesPlacedNoted = false;
    std::unique_ptr<HFSPlusSourceIterator> m_source;
};
