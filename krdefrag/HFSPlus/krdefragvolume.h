#pragma once

// KRDefragVolume: the raw device under the volume that krdefrag works on.
// It decides the open mode (read-write with an exclusive claim when nothing
// on the device is mounted, read-only otherwise), carries the device's
// geometry, does every device transfer of the tool with range checks and
// block alignment (in pieces of at most 1 MiB) and holds the gate through
// which the tool's threads take turns at the device. Offsets and sizes are
// in bytes from the start of the device.
//
// Threads: transfers use positioned calls and may come from any thread;
// callers hold the gate around their device work.

#include "krdefrag/HFSPlus/krdefragerror.h"
#include "krdefrag/QFKit/qfthreadgate.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class HFSPlusVolume;

// One part of a gathered read: `size` bytes into `into`, or, with a null
// `into`, bytes that are read over and not wanted.
struct KRReadPiece
{
    uint8_t *into = nullptr;
    size_t size = 0;
};

class KRDefragVolume
{
public:
    virtual ~KRDefragVolume();
    KRDefragVolume(const KRDefragVolume &) = delete;
    KRDefragVolume &operator=(const KRDefragVolume &) = delete;

    // Opens the device and the HFS Plus volume on it.
    static KRResult<std::unique_ptr<HFSPlusVolume>> initWithDevice(const std::string &path);

    // The process-wide "--safe-boot" flag.
    static void setSafeBoot(bool on);
    static bool safeBoot();
    // The process-wide "--claim-held" flag: the daemon holds the disk's
    // exclusive open for this run, so the device is opened without O_EXCL.
    static void setClaimHeld(bool on);
    static bool claimHeld();

    // Whether the device is mounted now, and read-only.
    bool mounted(bool *readOnly) const;
    // Mounted (read-only with "--safe-boot" included: such a volume is
    // never written beneath its file system).
    bool isMounted() const { return m_mounted; }
    bool isMountedSafe() const { return m_mountedSafe; }
    bool isWritable() const { return m_writable; }
    uint32_t deviceBlockSize() const { return m_deviceBlockSize; }
    uint64_t deviceBlockCount() const { return m_deviceBlockCount; }
    uint64_t deviceSizeBytes() const { return m_deviceSizeBytes; }
    const std::string &path() const { return m_path; }

    void closeGate() { m_gate->close(); }
    void openGate() { m_gate->open(); }
    void yieldGate() { m_gate->yield(); }

    virtual KRStatus read(void *buf, size_t nbyte, uint64_t offset) const;
    // Reads the pieces, which follow each other on the device from
    // `offset`, in one request: several nearby ranges for the price of one.
    // Pieces (and offset) that do not meet the device's alignment, or a
    // request that fails, are read one by one instead, unwanted pieces
    // skipped: an error is then that of a wanted piece.
    virtual KRStatus readGathered(const KRReadPiece *pieces, size_t count, uint64_t offset) const;
    virtual KRStatus write(const void *buf, size_t nbyte, uint64_t offset);
    // Makes every write so far durable on the device (a cache flush).
    KRStatus synchronize();

    // Faulty block I/O for tests: called before every device write (device
    // offset and size) and every synchronize() (size 0), one call at a time;
    // a non-zero answer is the errno the operation fails with, and nothing
    // is written.
    using WriteFault = std::function<int(uint64_t offset, size_t nbyte)>;
    void setWriteFault(WriteFault fault) { m_writeFault = std::move(fault); }
    // Device writes issued so far.
    uint64_t deviceWriteCount() const { return m_writeCount; }

    // Counters for tests and benchmarks: device reads issued.
    uint64_t deviceReadCount() const { return m_readCount; }

protected:
    KRDefragVolume() = default;
    void setWritable(bool w) { m_writable = w; }
    int descriptor() const { return m_voldes; }
    // Takes over the other object's device (it is left closed).
    explicit KRDefragVolume(KRDefragVolume &&other);

private:
    KRStatus readPiece(uint8_t *buf, size_t nbyte, uint64_t offset) const;
    KRStatus writePiece(const uint8_t *buf, size_t nbyte, uint64_t offset);

    std::unique_ptr<QFThreadGate> m_gate = std::make_unique<QFThreadGate>();
    std::string m_path;
    int m_voldes = -1;
    bool m_direct = false;
    bool m_mounted = false;
    bool m_mountedSafe = false;
    bool m_writable = false;
    uint32_t m_deviceBlockSize = 512;
    uint64_t m_deviceBlockCount = 0;
    uint64_t m_deviceSizeBytes = 0;
    mutable std::atomic<uint64_t> m_readCount{0};
    std::atomic<uint64_t> m_writeCount{0};
    WriteFault m_writeFault;
    std::mutex m_writeFaultLock;
};
