// Block moves on loop devices whose 512-byte blocks hold their own index,
// checked with cmp against an expectation built with dd; faults come from
// the FUSE faulty disk.

#include "daemon/blockmove.h"
#include "platform/fileio.h"
#include "tests/support/testbed.h"

#include <cstring>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

// Tests count in these sectors, so a range is valid only while its end stays at or below 16384.
// One that starts at kBlocks - 10 and runs for 11 blocks ends at 16385, one too far.
constexpr uint64_t kBlocks = 16384; // 8 MiB of 512-byte blocks

// Every block holds its index in its 64 words.
bool writeIndexedImage(const std::string &path, uint64_t blocks)
{
    // 64 words of 8 bytes fill one 512-byte block, so block b owns words b * 64 to b * 64 + 63. A
    // block that lands in the wrong place therefore shows up in a byte comparison.
    std::vector<uint64_t> data(blocks * 64);
    for (uint64_t b = 0; b < blocks; ++b)
        for (int w = 0; w < 64; ++w)
            data[b * 64 + w] = b;
    return writeFileAtomic(path,
                           std::string(reinterpret_cast<const char *>(data.data()),
                                       data.size() * sizeof(uint64_t)))
        .ok();
}

// The expected image: dd from an untouched copy, so an overlap reads the
// original blocks.
void buildExpectation(TempDir &dir, const BlockMoveRequest &r, const std::string &out)
{
    // An ASSERT leaves only this helper, which must return void for it; the calling test carries
    // on with the failure recorded.
    ASSERT_EQ(runCommand("cp " + shellQuote(dir.file("orig.img")) + " " + shellQuote(out)).status,
              0);
    // skip, seek and count are in units of bs, as the request's from, to and nblocks are in units
    // of its size. Without notrunc, dd would cut the output at the target, and the blocks after
    // the moved range would be missing from the expectation.
    auto dd = runCommand("dd if=" + shellQuote(dir.file("orig.img")) + " of=" + shellQuote(out)
                         + " bs=" + std::to_string(r.size) + " skip=" + std::to_string(r.from)
                         + " seek=" + std::to_string(r.to) + " count=" + std::to_string(r.nblocks)
                         + " conv=notrunc status=none");
    ASSERT_EQ(dd.status, 0) << dd.err;
}

// Each progress call adds one entry, the running total of blocks moved, so the vector's length is
// the number of chunks reported and its last entry the blocks done.
struct MoveRun
{
    BlockMoveOutcome outcome;
    std::vector<int64_t> progress;
};

// Runs one move on a freshly opened device and records its progress. A negative stopAfterChunks
// never stops the move; otherwise the stop hook answers yes once that many progress entries exist,
// which ties the stop to a chunk boundary rather than to time.
MoveRun move(const std::string &device, const BlockMoveRequest &request, int stopAfterChunks = -1)
{
    MoveRun run;
    auto fd = openFile(device, O_RDWR | O_DIRECT);
    EXPECT_TRUE(fd.ok());
    if (!fd)
        return run;
    uint64_t size = 0;
    ::ioctl(fd->get(), BLKGETSIZE64, &size);
    int sector = 512;
    ::ioctl(fd->get(), BLKSSZGET, &sector);
    BlockMoveHooks hooks;
    hooks.shouldStop
        = [&] { return stopAfterChunks >= 0 && int(run.progress.size()) >= stopAfterChunks; };
    hooks.progress = [&](int64_t current) { run.progress.push_back(current); };
    run.outcome = moveBlocks(fd->get(), size, uint32_t(sector), request, hooks);
    return run;
}

class BlockMoveTest : public ::testing::Test
{
protected:
    // orig.img stays as the pristine source for expectations, while disk.img is the copy that sits
    // behind the loop device and gets changed.
    void SetUp() override
    {
        KR_REQUIRE_LOOP();
        ASSERT_TRUE(writeIndexedImage(m_dir.file("orig.img"), kBlocks));
        ASSERT_EQ(runCommand("cp " + shellQuote(m_dir.file("orig.img")) + " "
                             + shellQuote(m_dir.file("disk.img")))
                      .status,
                  0);
    }

    bool sameAs(const std::string &device, const std::string &image)
    {
        auto r = runCommand("cmp " + shellQuote(device) + " " + shellQuote(image));
        if (r.status != 0)
            ADD_FAILURE() << r.out << r.err;
        return r.status == 0;
    }

    TempDir m_dir;
};

} // namespace

TEST_F(BlockMoveTest, MovesArriveAsDdWouldCopyThem)
{
    // The chunk counts follow from the distance between the ranges: 100 to 1000 is 900 blocks
    // apart, so 5000 blocks take 6 chunks, the last one short. Where the ranges don't overlap,
    // 2048 blocks go in one chunk and 3000 need two.
    const struct
    {
        const char *what;
        BlockMoveRequest request;
        size_t chunks;
    } cases[] = {
        {"up by less than its length", {"loop", 100, 1000, 5000, 512}, 6},
        {"up by more than its length", {"loop", 100, 9000, 3000, 512}, 2},
        {"down by less than its length", {"loop", 5000, 4000, 5000, 512}, 5},
        {"down by more than its length", {"loop", 12000, 10, 3000, 512}, 2},
        {"one block lower", {"loop", 1, 0, 6145, 512}, 6145},
        {"one block higher", {"loop", 0, 1, 6145, 512}, 6145},
        {"4 KiB blocks up, overlapping", {"loop", 10, 11, 600, 4096}, 600},
        {"to the device's last block", {"loop", 0, kBlocks - 2048, 2048, 512}, 1},
    };
    auto loop = LoopDevice::attach(m_dir.file("disk.img"));
    KR_SKIP_IF_FAILED(loop);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeIndexedImage(m_dir.file("orig.img"), kBlocks));
        // The previous case left its moved blocks on the device, so each case first restores the
        // indexed pattern.
        ASSERT_EQ(runCommand("dd if=" + shellQuote(m_dir.file("orig.img")) + " of=" + loop->path()
                             + " bs=1M oflag=direct status=none")
                      .status,
                  0);
        buildExpectation(m_dir, c.request, m_dir.file("expected.img"));
        const MoveRun run = move(loop->path(), c.request);
        EXPECT_EQ(run.outcome.kind, BlockMoveOutcome::Kind::Done) << run.outcome.info;
        // Has to be an ASSERT, because back() on an empty vector is undefined.
        ASSERT_EQ(run.progress.size(), c.chunks);
        EXPECT_EQ(run.progress.back(), int64_t(c.request.nblocks));
        EXPECT_TRUE(sameAs(loop->path(), m_dir.file("expected.img")));
    }
}

TEST_F(BlockMoveTest, RangesOutsideTheDeviceChangeNothing)
{
    // The overflowing cases are chosen so that wrapped arithmetic looks harmless. UINT64_MAX / 512
    // + 2 is 2^55 + 1, which times 512 wraps to byte offset 512, well inside the device; the
    // target at UINT64_MAX / 1024 ends at exactly 2^64, which wraps to 0.
    const BlockMoveRequest cases[] = {
        {"loop", kBlocks - 10, 0, 11, 512},
        {"loop", 0, kBlocks - 10, 11, 512},
        {"loop", 0, 5, UINT64_MAX / 256, 512},     // the byte count overflows
        {"loop", UINT64_MAX / 512 + 2, 0, 1, 512}, // the source offset overflows
        {"loop", 10, UINT64_MAX / 1024, 1, 1024},  // the target's end overflows
        {"loop", 1, 2, 3, 0},                      // no block size
    };
    auto loop = LoopDevice::attach(m_dir.file("disk.img"));
    KR_SKIP_IF_FAILED(loop);
    for (const auto &request : cases) {
        SCOPED_TRACE(std::to_string(request.from) + " -> " + std::to_string(request.to));
        const MoveRun run = move(loop->path(), request);
        EXPECT_EQ(run.outcome.kind, BlockMoveOutcome::Kind::Failed);
        EXPECT_FALSE(run.outcome.info.empty());
        EXPECT_TRUE(run.progress.empty());
    }
    // The device isn't restored between cases, so this single comparison covers all the refused
    // requests.
    EXPECT_TRUE(sameAs(loop->path(), m_dir.file("orig.img")));
}

TEST_F(BlockMoveTest, ASourceBlockThatFailsOnceStillMoves)
{
    KR_REQUIRE_FUSE();
    // Sector 2000 lies inside the source range, 100 to 3099, so the move has to read it.
    auto disk = FaultyDisk::start(m_dir.file("disk.img"), FaultMap().readFailTimes(2000, 1, 1));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    const BlockMoveRequest request{"loop", 100, 50, 3000, 512};
    buildExpectation(m_dir, request, m_dir.file("expected.img"));
    const MoveRun run = move((*loop)->path(), request);
    EXPECT_EQ(run.outcome.kind, BlockMoveOutcome::Kind::Done) << run.outcome.info;
    EXPECT_EQ(run.progress.back(), 3000);
    EXPECT_TRUE(sameAs((*loop)->path(), m_dir.file("expected.img")));
}

TEST_F(BlockMoveTest, ASourceBlockThatAlwaysFailsEndsTheMove)
{
    KR_REQUIRE_FUSE();
    // Overlapping ranges 50 blocks apart move in chunks of 50 blocks: the
    // chunk that starts at sector 3000 holds the bad sector.
    auto disk = FaultyDisk::start(m_dir.file("disk.img"), FaultMap().readFail(3000));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    const MoveRun run = move((*loop)->path(), {"loop", 100, 50, 5000, 512});
    EXPECT_EQ(run.outcome.kind, BlockMoveOutcome::Kind::Failed);
    EXPECT_EQ(run.outcome.info, "Error reading from offset " + std::to_string(3000 * 512) + " (5)");
    // Chunk k, counted from 0, reads from sector 100 + 50k, which reaches 3000 at k = 58. The 58
    // chunks before it moved 58 * 50 = 2900 blocks.
    ASSERT_EQ(run.progress.size(), 58u);
    EXPECT_EQ(run.progress.back(), 2900);
    EXPECT_EQ(run.outcome.moved, 2900);
    auto flushed = disk->flushedAfterLastWrite();
    ASSERT_TRUE(flushed.ok());
    EXPECT_TRUE(*flushed) << "what was moved is flushed";
}

TEST_F(BlockMoveTest, AStoppedMoveLeavesTheCountedBlocksInPlaceAndFlushed)
{
    KR_REQUIRE_FUSE();
    auto disk = FaultyDisk::start(m_dir.file("disk.img"));
    KR_SKIP_IF_FAILED(disk);
    auto loop = disk->attachLoop();
    KR_SKIP_IF_FAILED(loop);
    // Backwards and overlapping, 500 blocks apart: the last two chunks of
    // 500 blocks are at their target.
    const BlockMoveRequest request{"loop", 1000, 1500, 6000, 512};
    const MoveRun run = move((*loop)->path(), request, 2);
    EXPECT_EQ(run.outcome.kind, BlockMoveOutcome::Kind::Cancelled);
    ASSERT_EQ(run.progress.size(), 2u);
    const uint64_t moved = uint64_t(run.progress.back());
    EXPECT_EQ(moved, 1000u);
    // A backwards move fills the target from its end, so the finished part is the tail of the
    // request: with 1000 blocks moved, sectors 6000 to 6999 now also stand at 6500 to 7499, and
    // everything else is unchanged.
    BlockMoveRequest done = request;
    done.from = request.from + request.nblocks - moved;
    done.to = request.to + request.nblocks - moved;
    done.nblocks = moved;
    buildExpectation(m_dir, done, m_dir.file("expected.img"));
    EXPECT_TRUE(sameAs((*loop)->path(), m_dir.file("expected.img")));
    // Makes sure there were writes at all, since the flush check below says little without one.
    auto writes = disk->writes();
    ASSERT_TRUE(writes.ok());
    EXPECT_FALSE(writes->empty());
    auto flushed = disk->flushedAfterLastWrite();
    ASSERT_TRUE(flushed.ok());
    EXPECT_TRUE(*flushed);
}
