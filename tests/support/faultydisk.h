#pragma once

// A disk with bad, write-failing and slow sectors for tests.
//
// start() runs the kr-faultydisk program of this build, which serves the
// image as the single file "disk" in a FUSE mount on a temporary folder, with
// direct I/O (no page cache: every read and write reaches the program and the
// fault map). attachLoop() puts a loop device with direct I/O on top, so a
// tool sees a block device whose listed sectors give real EIO.
//
// The fault map can change while the disk runs (setMap(): the next request
// sees it, and reads the old map held go on at once). The program logs every
// write request it gets; writes() answers them, and it notes every flush and
// every read it starts to hold (heldReads()). The destructor detaches the
// loop device, unmounts lazily (fusermount3 -u -z) and ends the program,
// killing it if it does not stop.
// The program also ends when the thread that started it ends.
// Needs root (for the loop device; allow_other is set), /dev/fuse and
// fusermount3: check with KR_REQUIRE_FUSE(). Movable, not copyable.

#include "platform/error.h"
#include "tests/support/faultmap.h"
#include "tests/support/loopdevice.h"
#include "tests/support/tempdir.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr::test {

// One write request as the faulty disk received it, in bytes.
struct WriteRecord
{
    uint64_t offset = 0;
    uint64_t length = 0;
    bool failed = false; // refused with EIO by the fault map

    bool operator==(const WriteRecord &) const = default;
};

class FaultyDisk
{
public:
    // Serves `image` (read and written in place) with `map`. Fails when the
    // program cannot start or the mount does not come up within a few seconds;
    // the error carries what the program printed.
    static Result<FaultyDisk> start(const std::string &image, const FaultMap &map = {});

    FaultyDisk(FaultyDisk &&other) noexcept;
    FaultyDisk &operator=(FaultyDisk &&other) noexcept;
    ~FaultyDisk();

    // The served file: <mount point>/disk.
    std::string filePath() const;
    const std::string &mountPoint() const;
    pid_t pid() const;

    // Replaces the fault map; requests after the return see the new one,
    // and reads held by the old one go on (or wait on) under the new one.
    Status setMap(const FaultMap &map);
    // How many reads have started to wait on a hold-read entry so far (an
    // event tests wait for: the tool has reached the held place).
    Result<size_t> heldReads() const;

    // The write requests received so far, oldest first.
    Result<std::vector<WriteRecord>> writes() const;
    Status clearWrites();
    // Whether a flush (fsync of the served file) came after the last write
    // request; writes() leaves flushes out.
    Result<bool> flushedAfterLastWrite() const;

    // A loop device (with direct I/O) over the served file, owned by this
    // object and detached before the unmount. One per disk.
    Result<LoopDevice *> attachLoop(LoopOptions options = {});
    LoopDevice *loop();

    // Detaches, unmounts and ends the program now. Idempotent.
    Status stop();

private:
    struct State;
    explicit FaultyDisk(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

// The kr-faultydisk program of this build ($KR_FAULTYDISK overrides it).
std::string faultyDiskProgram();

} // namespace kr::test
