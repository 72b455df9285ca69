#pragma once

// "DEFRAG [-q|--quiet] [-p|--profile app,boot]" and "COMPACT [-q|--quiet]":
// the commands that rewrite an unmounted, writable volume. DEFRAG rewrites
// every fork from the first out-of-order place on as one contiguous run, the
// forks of the chosen profiles first; COMPACT slides every extent from the
// first free block on towards the start, so the free space gathers at the
// end. Both work in rounds through one copy buffer.

#include "krdefrag/HFSPlus/krdefragerror.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct HFSPlusDefragOptions
{
    bool verbose = true;
    bool useAppProfile = false;
    bool useBootProfile = false;
};

// Reads the options after the command word; the first error ends the
// reading.
std::optional<KRDefragError> HFSPlusParseDefragOptions(const std::vector<std::string> &words,
                                                       bool compact,
                                                       HFSPlusDefragOptions &options);

// The copy buffer for a machine with that much memory (0: unknown, taken
// as 256 MiB): a sixteenth below 1 GiB, 64 MiB from there on.
uint64_t HFSPlusDefragCopyBufferSize(uint64_t memoryBytes);
// The machine's memory, 0 when it cannot be read.
uint64_t HFSPlusPhysicalMemory();

#include "krdefrag/Tasks/hfsplusdefragwindow.h"
#include "krdefrag/Tasks/krdefragtask.h"

#include <memory>

class HFSPlusFileForkSet;
class HFSPlusVolume;

// What DEFRAG and COMPACT change on the volume besides moving data: the
// window of the extent map, the forks' extent records, the allocation
// bitmap and the header. Changes stay in the volume's caches until flush().
class HFSPlusDefragEditor
{
public:
    virtual ~HFSPlusDefragEditor() = default;
    // A window from the block to the volume's end; `window` is set also when
    // the build fails part way.
    virtual KRStatus buildWindow(uint32_t block,
                                 const HFSPlusFileForkSet &immutableForks,
                                 std::unique_ptr<HFSPlusDefragWindow> &window)
        = 0;
    // The fork's descriptors in fork order from the block on.
    virtual KRResult<std::vector<hfs::HFSPlusExtentDescriptor>>
    forkDescriptors(uint32_t fileID, uint8_t forkType, uint32_t block) = 0;
    // Free runs from the block on, largest first, at least `n` blocks.
    virtual KRResult<HFSPlusAllocateRun> freeSpaceAfter(uint32_t zoneEnd, uint32_t n) = 0;
    // Records the moves (all of one fork) and writes the fork's extents back;
    // answers its descriptors before (`before`) and after (`after`).
    virtual KRStatus remapFork(const HFSPlusCopyEntry *moves,
                               size_t count,
                               std::vector<hfs::HFSPlusExtentDescriptor> &before,
                               std::vector<hfs::HFSPlusExtentDescriptor> &after)
        = 0;
    // Makes the data written so far durable.
    virtual KRStatus synchronize() = 0;
    // Writes every change back, the header last, durably.
    virtual KRStatus flush() = 0;
    virtual void setCleanlyUnmounted(bool clean) = 0;
    // Dirty metadata stays cached (not written at its old place) until the
    // next flush.
    virtual void setPinsDirtyCaches(bool pin) = 0;
    // Empties the boot-cache playlist (length 0, its blocks freed); answers
    // the extents it had.
    virtual KRResult<std::vector<hfs::HFSPlusExtentDescriptor>> emptyPlaylist() = 0;
};

class HFSPlusDefragTask : public KRDefragTask, public HFSPlusDefragEngine
{
public:
    // `editor` null: the volume's own editing layer.
    HFSPlusDefragTask(HFSPlusVolume &volume,
                      const QFToolEventRef &event,
                      bool compact,
                      std::unique_ptr<HFSPlusDefragEditor> editor = nullptr);
    ~HFSPlusDefragTask() override;

    // The copy buffer in bytes; 0 (the default) sizes it from the machine's
    // memory. For tests and benchmarks.
    void setCopyBufferSize(uint64_t bytes) { m_copyBufferSize = bytes; }
    uint32_t allocatedBlocks() const { return m_allocatedBlocks; }
    uint64_t flushCount() const { return m_flushCount; }
    uint64_t blocksMoved() const { return m_blocksMoved; }

    // The task's work, on its thread (or the caller's in tests).
    void defrag();

protected:
    KRStatus buildWindow(uint32_t block, std::unique_ptr<HFSPlusDefragWindow> &window) override;
    uint32_t volumeTotalBlocks() const override;
    uint32_t volumeFirstDataBlock() const override;
    bool taskAborted() const override { return aborted(); }
    KRResult<HFSPlusAllocateRun> freeSpaceAfter(uint32_t zoneEnd, uint32_t n) override;
    KRStatus performCopyList(HFSPlusCopyList &list, bool progress) override;
    KRResult<std::vector<hfs::HFSPlusExtentDescriptor>>
    forkDescriptors(uint32_t fileID, uint8_t forkType, uint32_t block) override;
    void reportMove(const HFSPlusCopyEntry &entry, int percentage, bool changed) override;
    void reportFinished();
    KRResult<std::optional<uint32_t>> profileForksPlaced() override;

private:
    KRStatus execute();
    KRStatus prepareProfiles();
    KRStatus flushVolume();
    KRStatus markInUse();
    KRResult<std::optional<uint32_t>> emptyPlaylist();

    std::unique_ptr<HFSPlusDefragEditor> m_editor;
    HFSPlusDefragOptions m_options;
    std::string m_progressPrefix;
    uint32_t m_allocatedBlocks = 0;
    uint32_t m_blockSize = 0;
    uint64_t m_copyBufferSize = 0;
    std::unique_ptr<uint8_t, void (*)(void *)> m_copyBufferData{nullptr, nullptr};
    std::unique_ptr<HFSPlusFileForkSet> m_immutableFileForks;
    bool m_bootProfileBuilt = false;
    bool m_playlistTried = false;
    std::string m_pendingMoveRecords; // the current copy list's move records
    bool m_markedInUse = false;
    // A failed flush or remapping may have left the metadata half written:
    // the volume then keeps claiming not to be clean.
    bool m_mayBeInconsistent = false;
    uint64_t m_flushCount = 0;
    uint64_t m_blocksMoved = 0;
    double m_dataSyncSeconds = 0; // waiting for copied data to be durable
};
