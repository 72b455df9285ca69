// The duplication tool's parts in-process: the chunk checksum, the range
// list, the overlap test, and copies between fake devices that fail.

#include "tests/support/testbed.h"
#include "tools/common/testing/toolfixture.h"
#include "tools/krdupe/crc64.h"
#include "tools/krdupe/duplicate.h"
#include "tools/krdupe/usedranges.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace kr::krdupe;
using namespace kr::toolcommon;
using kr::BlockDevice;
using kr::BlockFault;
using kr::FakeBlockDevice;
using kr::OpenMode;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(Crc64, MatchesTheEcma182CheckValues)
{
    // Nine ASCII digits, the standard input for which CRC catalogues list check values. The length
    // is passed as 9, so the string's closing zero byte stays out of the sum.
    const char *check = "123456789";
    // Initial value 0: the catalogued CRC-64/ECMA-182 check value.
    EXPECT_EQ(crc64(check, 9, 0), 0x6C40DF5F0B497347ull);
    // All ones and no final inversion: CRC-64/WE's check value, not inverted.
    EXPECT_EQ(crc64(check, 9), ~0x62EC59E3F1A4F00Aull);
}

TEST(Crc64, PiecesGiveTheSameSumAsTheWhole)
{
    // 10007 is 8 * 1250 + 7, so the whole buffer does not divide into eight-byte words and the sum
    // has to deal with a tail.
    std::vector<uint8_t> data(10007);
    // i * 131 alone would repeat every 256 bytes; the shifted term adds one more every 128 bytes,
    // so those stretches differ.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 131 + (i >> 7));
    const uint64_t whole = crc64(data.data(), data.size());
    // The cuts lie at nothing, one byte, either side of an eight-byte word, a page, and one byte
    // before the end. Cut 0 also checks that a sum over no bytes hands back its starting value.
    for (size_t cut : {0u, 1u, 7u, 8u, 9u, 4096u, 10006u}) {
        uint64_t c = crc64(data.data(), cut);
        // The first piece's result goes in as the starting value of the second. This works only
        // while crc64 returns its plain running state; a final inversion would have to be undone
        // here first.
        c = crc64(data.data() + cut, data.size() - cut, c);
        EXPECT_EQ(c, whole) << cut;
    }
    // A CRC detects any single flipped bit, so this comparison cannot fail by chance.
    data[5000] ^= 1;
    EXPECT_NE(crc64(data.data(), data.size()), whole);
}

TEST(UsedRanges, RunsOfAllocatedBlocksInBytes)
{
    // Blocks 0-2, 8, 13-15 used; 16 blocks in all, the bitmap has 24 bits.
    std::vector<uint8_t> bitmap = {0xE0, 0x87, 0xFF};
    // The most significant bit of a byte is its lowest block: 0xE0 is 11100000, blocks 0 to 2, and
    // 0x87 is 10000111, blocks 8 and 13 to 15. The third byte covers blocks 16 to 23, past the 16
    // of the volume, so its set bits must not lengthen the last run. The free count is 16 - 7 = 9.
    std::vector<std::string> debug;
    auto ranges
        = usedRanges(bitmap, {4096, 16, 9}, [&](std::string_view l) { debug.emplace_back(l); });
    ASSERT_TRUE(ranges.ok());
    EXPECT_THAT(*ranges,
                ElementsAre(ByteRange{0, 3 * 4096},
                            ByteRange{8 * 4096, 4096},
                            ByteRange{13 * 4096, 3 * 4096}));
    // Three ranges of 16 bytes need only 48 bytes, yet the list is expected to keep its first size
    // of 8192.
    EXPECT_THAT(
        debug, ElementsAre("DEBUG,8192 initial range bytes", "DEBUG,block ranges: 3 (8192 bytes)"));
}

TEST(UsedRanges, TheListGrowsByHalfAndShrinksWhenMostlyEmpty)
{
    // Every other block used: 600 runs of 16 bytes do not fit in 8192 bytes.
    std::vector<uint8_t> bitmap(150, 0xAA);
    // 0xAA is 10101010, so the even blocks are used: 150 * 8 = 1200 blocks give 600 runs, the last
    // at block 1198. They need 600 * 16 = 9600 bytes; 8192 is too small, and one growth by half to
    // 12288 is enough.
    std::vector<std::string> debug;
    auto ranges
        = usedRanges(bitmap, {512, 1200, 600}, [&](std::string_view l) { debug.emplace_back(l); });
    ASSERT_TRUE(ranges.ok());
    EXPECT_EQ(ranges->size(), 600u);
    EXPECT_EQ(ranges->back(), (ByteRange{1198 * 512, 512}));
    EXPECT_THAT(debug,
                ElementsAre("DEBUG,8192 initial range bytes",
                            "DEBUG,12288 new range bytes",
                            "DEBUG,block ranges: 600 (12288 bytes)"));

    // A large free count guesses a large list; an almost empty volume
    // shrinks it to its used size in whole pages.
    debug.clear();
    std::vector<uint8_t> sparse(16, 0);
    // Only block 0 of 128 is used. The free count is far above the block total, and usedRanges
    // must still succeed: the count only guides the size of the list here, and planVolumeRanges
    // makes its own check of it against the total.
    sparse[0] = 0x80;
    ranges = usedRanges(
        sparse, {4096, 128, 0xFFFFFFFF}, [&](std::string_view l) { debug.emplace_back(l); });
    ASSERT_TRUE(ranges.ok());
    EXPECT_THAT(
        debug,
        ElementsAre("DEBUG,16777216 initial range bytes", "DEBUG,block ranges: 1 (4096 bytes)"));
}

TEST(Overlap, ADiskAndItsOwnPartitionsOverlap)
{
    kr::test::TempDir dir;
    const std::string sys = dir.path();
    // Builds one device as sysfs shows it: a directory holding its attributes, and a link
    // dev/block/major:minor that leads there. A partition's directory lies inside that of its
    // disk.
    auto node = [&](const std::string &link, const std::string &target) {
        fs::create_directories(sys + "/" + target);
        fs::create_directories(sys + "/dev/block");
        fs::create_directory_symlink(sys + "/" + target, sys + "/dev/block/" + link);
    };
    // Must come after node() for the same device, because opening the stream does not make
    // directories and a failed open would go unnoticed here.
    auto attr = [&](const std::string &path, const std::string &value) {
        std::ofstream(sys + "/" + path) << value << "\n";
    };
    node("8:0", "block/sda");
    attr("block/sda/size", "2048");
    attr("block/sda/dev", "8:0");
    // Starts and sizes in sysfs count 512-byte sectors, whatever the device's own block size. sda1
    // covers sectors 34 to 1033 and sda2 begins at 1034, so the two touch without sharing a byte,
    // which tests that the end of a range is exclusive.
    node("8:1", "block/sda/sda1");
    attr("block/sda/sda1/partition", "1");
    attr("block/sda/sda1/start", "34");
    attr("block/sda/sda1/size", "1000");
    node("8:2", "block/sda/sda2");
    attr("block/sda/sda2/partition", "2");
    attr("block/sda/sda2/start", "1034");
    attr("block/sda/sda2/size", "1000");
    node("8:16", "block/sdb");
    attr("block/sdb/size", "2048");

    const dev_t sda = makedev(8, 0), sda1 = makedev(8, 1), sda2 = makedev(8, 2),
                sdb = makedev(8, 16);
    EXPECT_TRUE(devicesOverlap(sda, sda, sys));
    // The disk stands first here and second in the next check, since the answer must not depend on
    // the order of the arguments.
    EXPECT_TRUE(devicesOverlap(sda, sda1, sys));
    EXPECT_TRUE(devicesOverlap(sda2, sda, sys));
    EXPECT_FALSE(devicesOverlap(sda1, sda2, sys));
    // sda1's sector numbers also exist on sdb, so comparing offsets alone would report an overlap;
    // the disks have to be compared too.
    EXPECT_FALSE(devicesOverlap(sda1, sdb, sys));
    auto e = diskExtent(sda2, sys);
    ASSERT_TRUE(e);
    // A partition's extent names the whole disk rather than the partition, and its range is in
    // bytes: 1034 * 512 = 529408.
    EXPECT_EQ(e->disk, sda);
    EXPECT_EQ(e->start, 1034u * 512);
    EXPECT_EQ(e->size, 1000u * 512);
}

namespace {

// Copies between fake devices. The paths on the command line are real
// files (the tool asks the file system what they are); the opener hands
// out the fakes.
class FakeCopy : public ::testing::Test
{
protected:
    static constexpr uint32_t Block = 512;
    static constexpr uint64_t Blocks = 4096; // 2 MiB

    // Sets up two fakes of equal size and the hooks for a run that passes the start checks. The
    // source also gets a real file, because the tool takes its size from there, while the bytes it
    // copies come from the fake.
    void SetUp() override
    {
        m_source = std::make_shared<FakeBlockDevice>(Block, Blocks, source());
        m_target = std::make_shared<FakeBlockDevice>(Block, Blocks, target());
        std::vector<uint8_t> bytes(Block * Blocks);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7 + i / 4096);
        m_source->fill(bytes);
        ASSERT_TRUE(kr::test::makeSparseImage(source(), Block * Blocks).ok());
        // The members are read when the tool opens a path, not when this is set, so a test may put
        // another device into m_source or m_target at any time before run(). Any path other than
        // the source's yields the target.
        m_fixture.env().openDevice = [this](const std::string &path,
                                            OpenMode) -> kr::Result<std::shared_ptr<BlockDevice>> {
            if (path == source())
                return std::shared_ptr<BlockDevice>(m_source);
            return std::shared_ptr<BlockDevice>(m_target);
        };
        m_hooks.parentIsDaemon = [] { return true; };
    }
    std::string source() const { return m_dir.file("source.img"); }
    std::string target() const { return m_dir.file("target.img"); }
    // Puts the operands behind the options, source first, so a test passes only options and their
    // values.
    int run(std::vector<std::string> args)
    {
        args.push_back(source());
        args.push_back(target());
        return runKrdupe(args, m_fixture.env(), m_hooks);
    }

    kr::test::TempDir m_dir;
    ToolFixture m_fixture;
    DupeHooks m_hooks;
    std::shared_ptr<FakeBlockDevice> m_source;
    std::shared_ptr<FakeBlockDevice> m_target;
};

} // namespace

TEST_F(FakeCopy, ACopyIsVerifiedChunkByChunkAndAsAWhole)
{
    EXPECT_EQ(run({"-I", "-v", "-v"}), 0);
    EXPECT_EQ(m_target->contents(), m_source->contents());
    // The prefix has to match from the start of a record, so the PROGRESS query below does not
    // pick up these VPROGRESS records.
    auto v = m_fixture.records().withPrefix("VPROGRESS,");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v.back(), "VPROGRESS,1048576,2097152,2097152");
    EXPECT_THAT(
        m_fixture.records().withPrefix("PROGRESS,"),
        ElementsAre("PROGRESS,1048576,1048576,2097152", "PROGRESS,1048576,2097152,2097152"));
}

TEST_F(FakeCopy, AHandedImageIsWrittenWithoutLookingUpAName)
{
    const std::string handed = m_dir.file("handed.img");
    kr::UniqueFd image(::open(handed.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(image);
    // Three times the source's 2 MiB, so the copy has to cut the old end off. Writing it also
    // leaves the descriptor's file position at 6 MiB, and the copy must nevertheless begin at byte
    // 0.
    const std::string old(3 * Block * Blocks, 'o');
    ASSERT_EQ(::write(image.get(), old.data(), old.size()), ssize_t(old.size()));
    // The target operand only names the image: nothing is made there.
    EXPECT_EQ(run({"-v", "-T", std::to_string(image.get())}), 0);
    EXPECT_FALSE(fs::exists(target()));
    // The result is read from the real file through a second open, as the bytes went to the handed
    // descriptor and not to the fake target.
    std::ifstream in(handed, std::ios::binary);
    const std::string copied((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(copied.size(), Block * Blocks);
    const std::vector<uint8_t> source = m_source->contents();
    EXPECT_TRUE(copied == std::string(source.begin(), source.end()));

    // Anything but a regular file is refused.
    int fds[2];
    // A pipe end is a valid open descriptor but has neither a size nor offsets. Only a non-zero
    // status is required of the refusal.
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_NE(run({"-T", std::to_string(fds[0])}), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(FakeCopy, ATargetThatLosesWritesFailsVerification)
{
    // The writes to this block report success but leave no data, so nothing but reading back can
    // reveal the loss. Block 2500 lies at byte 1280000 in the second chunk, and the error names
    // that chunk's start, 1048576, not the block.
    BlockFault drops;
    drops.dropsWrites = true;
    m_target->setFault(2500, drops);
    // The exit status holds only the low part of the code, 0x16; the record carries the same code
    // with the target side bit, 0x4000016.
    EXPECT_EQ(run({"-I", "-v"}), 0x16);
    EXPECT_THAT(m_fixture.records().withPrefix("ERROR,"),
                ElementsAre("ERROR," + std::to_string(0x4000016)
                            + ",Target verification failed at offset 1048576."));
}

TEST_F(FakeCopy, ASecondVerificationThatDiffersIsAFailure)
{
    // A target whose first block reads back right for the chunk check and
    // wrong later, in the read of the whole target.
    class Changing : public FakeBlockDevice
    {
    public:
        using FakeBlockDevice::FakeBlockDevice;
        kr::Result<size_t> readAt(void *buf, size_t size, uint64_t offset) override
        {
            auto r = FakeBlockDevice::readAt(buf, size, offset);
            // Counts successful reads. The two chunk checks account for the first two, so the byte
            // at offset 0 changes only when the whole target is read afterwards. Only the caller's
            // buffer is altered; the stored contents stay right.
            if (r && ++m_reads > 2 && offset == 0 && *r > 0)
                static_cast<uint8_t *>(buf)[0] ^= 0xFF;
            return r;
        }
        int m_reads = 0;
    };
    m_target = std::make_shared<Changing>(Block, Blocks, target());
    EXPECT_EQ(run({"-I", "-v", "-v"}), 0x16);
    EXPECT_THAT(m_fixture.records().withPrefix("ERROR,"),
                ElementsAre("ERROR," + std::to_string(0x4000016)
                            + ",Target secondary verification failed."));
}

TEST_F(FakeCopy, ASourceThatEndsEarlyIsAFailure)
{
    // The file says 4 MiB, the device behind it ends at 2 MiB.
    ASSERT_TRUE(kr::test::makeSparseImage(source(), 2 * Block * Blocks).ok());
    // The target has to hold the 4 MiB the file claims, so that the run gets as far as copying.
    // After 2 MiB the source is at its end, which leaves 4194304 - 2097152 = 2097152 bytes to
    // report.
    m_target = std::make_shared<FakeBlockDevice>(Block, 2 * Blocks, target());
    EXPECT_EQ(run({"-I"}), 5);
    EXPECT_THAT(m_fixture.records().withPrefix("ERROR,"),
                ElementsAre("ERROR," + std::to_string(0x2000005)
                            + ",The source end was encountered with 2097152 bytes remaining to "
                              "copy."));
}

TEST_F(FakeCopy, PromptAnswersComeOneALine)
{
    BlockFault bad;
    // -1 makes every read of the block fail, so reading it again does not help and the question
    // has to be asked.
    bad.failingReads = -1;
    m_source->setFault(100, bad);
    m_source->setFault(3000, bad);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Two questions meet three lines: one ending in a carriage return, one empty, and one with
    // more text after the yes. The copy must go on at both bad blocks.
    const std::string answers = "y\r\n\nYes please\n";
    // All answers are in the pipe and its write end is closed before the run, so the tool finds
    // either a line or the end of input and cannot block.
    ASSERT_EQ(::write(fds[1], answers.data(), answers.size()), ssize_t(answers.size()));
    ::close(fds[1]);
    m_hooks.inputFd = fds[0];
    EXPECT_EQ(run({"-I", "-i"}), 0);
    ::close(fds[0]);
    EXPECT_THAT(m_fixture.records().withPrefix("PROMPT,"),
                ElementsAre("PROMPT,BADBLK,51200", "PROMPT,BADBLK,1536000"));
    // The fault affects reads through the device, not what contents() returns, so the two blocks
    // are zeroed by hand. Just 512 bytes each may differ; the rest of their chunks must arrive
    // intact.
    auto expected = m_source->contents();
    std::fill_n(expected.begin() + 100 * Block, Block, 0);
    std::fill_n(expected.begin() + 3000 * Block, Block, 0);
    EXPECT_EQ(m_target->contents(), expected);
}

TEST_F(FakeCopy, NoAnswerEndsTheCopy)
{
    BlockFault bad;
    bad.failingReads = -1;
    m_source->setFault(100, bad);
    // /dev/null is at its end at once. No answer must count as a refusal, so the copy fails with
    // the read error at 100 * 512 = 51200.
    m_hooks.inputFd = ::open("/dev/null", O_RDONLY);
    EXPECT_EQ(run({"-I", "-i"}), 5);
    ::close(m_hooks.inputFd);
    EXPECT_THAT(m_fixture.records().withPrefix("ERROR,"),
                ElementsAre("ERROR," + std::to_string(0x2000005)
                            + ",A source read error occurred at offset 51200."));
}

// Longer copies, where the source is read several chunks ahead of the
// writes: faults in chunks read ahead are met by the copy as they are in the
// first chunk, in order, and every chunk arrives once and in its place.
class FakeLongCopy : public FakeCopy
{
protected:
    static constexpr uint64_t LongBlocks = 12 * 2048; // 12 MiB: more chunks than are read ahead

    void SetUp() override
    {
        // The base has to run first, as it installs the opener and the parent check; the devices
        // and the source file it made are then replaced by larger ones.
        FakeCopy::SetUp();
        m_source = std::make_shared<FakeBlockDevice>(Block, LongBlocks, source());
        m_target = std::make_shared<FakeBlockDevice>(Block, LongBlocks, target());
        std::vector<uint8_t> bytes(Block * LongBlocks);
        // The first two terms repeat after 128 KiB and so look alike in every chunk. The last adds
        // the chunk's number, so a chunk written in another one's place shows up in the
        // comparison.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 13 + i / 512 + i / 1048576);
        m_source->fill(bytes);
        ASSERT_TRUE(kr::test::makeSparseImage(source(), Block * LongBlocks).ok());
    }

    // Bad blocks in chunks 5 and 11 (answered yes), and one in chunk 9 that
    // fails its first read only: the read ahead fails, the copy's own read
    // of the chunk works and nothing is asked.
    void copyAcrossFaults(std::vector<std::string> options)
    {
        BlockFault bad;
        bad.failingReads = -1;
        BlockFault once;
        once.failingReads = 1;
        m_source->setFault(5 * 2048 + 7, bad);
        m_source->setFault(9 * 2048 + 100, once);
        // This is block 24575, the last one of the device, so the zero filling is also tried at
        // the very end of the source.
        m_source->setFault(11 * 2048 + 2047, bad);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Exactly two answers: a third question, for the block that fails once, would meet the end
        // of input and end the copy with an error.
        ASSERT_EQ(::write(fds[1], "y\ny\n", 4), 4);
        ::close(fds[1]);
        m_hooks.inputFd = fds[0];
        EXPECT_EQ(run(options), 0);
        ::close(fds[0]);
        EXPECT_THAT(m_fixture.records().withPrefix("PROMPT,"),
                    ElementsAre("PROMPT,BADBLK," + std::to_string((5 * 2048 + 7) * Block),
                                "PROMPT,BADBLK," + std::to_string((11 * 2048 + 2047) * Block)));
        auto progress = m_fixture.records().withPrefix("PROGRESS,");
        ASSERT_EQ(progress.size(), 12u);
        for (size_t i = 0; i < progress.size(); ++i)
            EXPECT_EQ(progress[i],
                      "PROGRESS,1048576," + std::to_string((i + 1) * 1048576) + ","
                          + std::to_string(12 * 1048576));
        auto expected = m_source->contents();
        std::fill_n(expected.begin() + (5 * 2048 + 7) * Block, Block, 0);
        std::fill_n(expected.begin() + (11 * 2048 + 2047) * Block, Block, 0);
        EXPECT_EQ(m_target->contents(), expected);
        // One write per block shows that a chunk with a read fault is not written first and then
        // patched. The last block is itself one of the bad ones.
        EXPECT_EQ(m_target->writesTo(0), 1u);
        EXPECT_EQ(m_target->writesTo(LongBlocks - 1), 1u);
    }
};

TEST_F(FakeLongCopy, FaultsInChunksReadAheadAreAskedAboutInOrder)
{
    copyAcrossFaults({"-I", "-i"});
}

TEST_F(FakeLongCopy, FaultsInChunksReadAheadAreAskedAboutInOrderAlsoWhenVerifying)
{
    copyAcrossFaults({"-I", "-i", "-v", "-v"});
    // One verification record for each of the 12 chunks, including the two with zeroed blocks.
    EXPECT_EQ(m_fixture.records().withPrefix("VPROGRESS,").size(), 12u);
}

TEST_F(FakeLongCopy, TheSourceIsReadAheadWhileAChunkIsWritten)
{
    // The first chunk's write waits until the source has been asked for a
    // chunk three further on: a copy that reads only when it has written
    // would never get there.
    struct Meeting
    {
        // Guards furthestRead, which the source's reads update while the target's write waits on
        // it. Both devices hold the same Meeting.
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t furthestRead = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    class Source : public FakeBlockDevice
    {
    public:
        Source(std::shared_ptr<Meeting> m, uint32_t bs, uint64_t count, std::string path)
            : FakeBlockDevice(bs, count, std::move(path))
            , m_meeting(std::move(m))
        {}
        kr::Result<size_t> readAt(void *buf, size_t size, uint64_t offset) override
        {
            {
                std::lock_guard lock(m_meeting->mutex);
                // The maximum keeps the mark from falling when an earlier offset is read later, so
                // a condition once met stays met.
                m_meeting->furthestRead = std::max(m_meeting->furthestRead, offset);
            }
            m_meeting->changed.notify_all();
            return FakeBlockDevice::readAt(buf, size, offset);
        }
        std::shared_ptr<Meeting> m_meeting;
    };
    class Target : public FakeBlockDevice
    {
    public:
        Target(std::shared_ptr<Meeting> m, uint32_t bs, uint64_t count, std::string path)
            : FakeBlockDevice(bs, count, std::move(path))
            , m_meeting(std::move(m))
        {}
        kr::Result<size_t> writeAt(const void *buf, size_t size, uint64_t offset) override
        {
            if (offset == 0) {
                std::unique_lock lock(m_meeting->mutex);
                // wait_for releases the mutex while it waits, so the source can record its reads,
                // and returns the condition's final value. The time limit turns a copy that does
                // not read ahead into a failed check instead of a hang.
                m_sawReadAhead
                    = m_meeting->changed.wait_for(lock, std::chrono::seconds(60), [this] {
                          // True once a read has been asked for at byte 4194304, the start of
                          // chunk 4 counting from 0, or beyond.
                          return m_meeting->furthestRead >= 4 * 1048576;
                      });
            }
            return FakeBlockDevice::writeAt(buf, size, offset);
        }
        std::shared_ptr<Meeting> m_meeting;
        bool m_sawReadAhead = false;
    };
    // Taken before m_source is replaced, because the new device needs the same contents.
    auto bytes = m_source->contents();
    m_source = std::make_shared<Source>(meeting, Block, LongBlocks, source());
    m_source->fill(bytes);
    // The local variable hides the member function target(), hence this->. It also keeps the
    // derived type, which m_target does not, so m_sawReadAhead can be read after the run.
    auto target = std::make_shared<Target>(meeting, Block, LongBlocks, this->target());
    m_target = target;
    EXPECT_EQ(run({"-I", "-v"}), 0);
    EXPECT_TRUE(target->m_sawReadAhead);
    EXPECT_EQ(m_target->contents(), bytes);
}

namespace {

// A copy whose first write is held until the source has been asked for the
// chunk at 5 MiB, so the chunks before it are all read ahead when the copy
// goes on; the target keeps the size of every write.
class HeldLongCopy : public FakeLongCopy
{
protected:
    struct Meeting
    {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t furthestRead = 0;
    };
    class Source : public FakeBlockDevice
    {
    public:
        Source(std::shared_ptr<Meeting> m, uint32_t bs, uint64_t count, std::string path)
            : FakeBlockDevice(bs, count, std::move(path))
            , m_meeting(std::move(m))
        {}
        kr::Result<size_t> readAt(void *buf, size_t size, uint64_t offset) override
        {
            {
                std::lock_guard lock(m_meeting->mutex);
                m_meeting->furthestRead = std::max(m_meeting->furthestRead, offset);
            }
            m_meeting->changed.notify_all();
            return FakeBlockDevice::readAt(buf, size, offset);
        }
        std::shared_ptr<Meeting> m_meeting;
    };
    class Target : public FakeBlockDevice
    {
    public:
        Target(std::shared_ptr<Meeting> m, uint32_t bs, uint64_t count, std::string path)
            : FakeBlockDevice(bs, count, std::move(path))
            , m_meeting(std::move(m))
        {}
        // The first write waits without a time limit for a read at 5 MiB, so the copy has to read
        // at least five chunks ahead of its first write or the test never ends. Every write takes
        // the lock, as it also guards m_sizes.
        kr::Result<size_t> writeAt(const void *buf, size_t size, uint64_t offset) override
        {
            std::unique_lock lock(m_meeting->mutex);
            if (offset == 0)
                m_meeting->changed.wait(lock,
                                        [this] { return m_meeting->furthestRead >= 5 * 1048576; });
            // Noted before the write is tried, so writes that fail are in the list as well; the
            // test of a failing joined write relies on that.
            m_sizes.push_back(size);
            // The lock is released before the data moves, so reads ahead are not held up for the
            // length of a write.
            lock.unlock();
            return FakeBlockDevice::writeAt(buf, size, offset);
        }
        std::vector<size_t> sizes()
        {
            std::lock_guard lock(m_meeting->mutex);
            return m_sizes;
        }
        std::shared_ptr<Meeting> m_meeting;
        std::vector<size_t> m_sizes;
    };

    void SetUp() override
    {
        FakeLongCopy::SetUp();
        auto meeting = std::make_shared<Meeting>();
        const auto bytes = m_source->contents();
        m_source = std::make_shared<Source>(meeting, Block, LongBlocks, source());
        m_source->fill(bytes);
        m_held = std::make_shared<Target>(meeting, Block, LongBlocks, target());
        m_target = m_held;
    }

    // The same object as m_target, kept under its own type so that tests can ask for sizes().
    std::shared_ptr<Target> m_held;
};

} // namespace

TEST_F(HeldLongCopy, ChunksReadAheadTogetherAreWrittenTogetherAndCountedOneByOne)
{
    EXPECT_EQ(run({"-I", "-i", "-v", "-v"}), 0);
    EXPECT_EQ(m_target->contents(), m_source->contents());
    // Chunks 1 to 4 at least were waiting behind the first one; eight go
    // down together at most.
    const auto sizes = m_held->sizes();
    ASSERT_GE(sizes.size(), 2u);
    // The first chunk goes down alone; joining begins with the chunks that gathered while it was
    // held.
    EXPECT_EQ(sizes[0], 1048576u);
    EXPECT_GE(sizes[1], 4u * 1048576);
    EXPECT_LE(sizes[1], 8u * 1048576);
    // A step of 511 blocks touches each 2048-block chunk at least four times and at shifting
    // places, which finds a chunk written twice without checking all 24576 blocks.
    for (uint64_t block = 0; block < LongBlocks; block += 511)
        EXPECT_EQ(m_target->writesTo(block), 1u) << block;
    // Progress stays at one record per chunk even where several chunks went down in a single
    // write.
    auto progress = m_fixture.records().withPrefix("PROGRESS,");
    ASSERT_EQ(progress.size(), 12u);
    for (size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i],
                  "PROGRESS,1048576," + std::to_string((i + 1) * 1048576) + ","
                      + std::to_string(12 * 1048576));
    EXPECT_EQ(m_fixture.records().withPrefix("VPROGRESS,").size(), 12u);
}

TEST_F(HeldLongCopy, AJoinedWriteThatFailsIsWrittenAgainChunkByChunk)
{
    // A block in chunk 3 that takes no write: the joined write of chunks 1
    // to 4 (or more) fails, chunks 1 and 2 land on their own, and the error names
    // chunk 3 after its one retry, as in a copy of single chunks.
    BlockFault broken;
    // No write to this block succeeds, so neither the joined write nor the single ones after it
    // can get past block 6149, in the chunk at 3 * 1048576 = 3145728.
    broken.goodWrites = 0;
    m_target->setFault(3 * 2048 + 5, broken);
    EXPECT_EQ(run({"-I", "-v"}), 5);
    EXPECT_THAT(m_fixture.records().withPrefix("ERROR,"),
                ElementsAre("ERROR," + std::to_string(0x4000005)
                            + ",A target write error occurred at offset 3145728."));
    EXPECT_THAT(m_fixture.records().withPrefix("PROGRESS,"),
                ElementsAre("PROGRESS,1048576,1048576,12582912",
                            "PROGRESS,1048576,2097152,12582912",
                            "PROGRESS,1048576,3145728,12582912"));
    // Shows that the failure really met a joined write; had chunk 3 been written alone, the
    // falling back to single chunks would not have been tested.
    EXPECT_GE(m_held->sizes().at(1), 4u * 1048576);
    const auto source = m_source->contents(), copied = m_target->contents();
    // Only the three chunks reported as done are compared. Nothing is promised about the target
    // from the failing chunk on.
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + 3 * 1048576, copied.begin()));
}

TEST(KrdupeStart, ChecksComeBeforeAnyOpen)
{
    ToolFixture f;
    DupeHooks hooks;
    hooks.parentIsDaemon = [] { return true; };
    EXPECT_EQ(runKrdupe({"-i", "/dev/null"}, f.env(), hooks), 22);
    EXPECT_THAT(f.records().withPrefix("ERROR,"),
                ElementsAre("ERROR,22,Source and/or target path not supplied."));

    ToolFixture notRoot;
    // Operands and parent check are in order here, so the user id alone causes the refusal. It is
    // told by the exit status only, without a record.
    notRoot.env().effectiveUid = 1000;
    EXPECT_EQ(runKrdupe({"/dev/null", "/dev/zero"}, notRoot.env(), hooks), 1);
    EXPECT_TRUE(notRoot.records().lines().empty());

    ToolFixture orphan;
    DupeHooks noDaemon;
    noDaemon.parentIsDaemon = [] { return false; };
    EXPECT_EQ(runKrdupe({"/dev/null", "/dev/zero"}, orphan.env(), noDaemon), 57);
    EXPECT_TRUE(orphan.records().lines().empty());

    ToolFixture same;
    // The target is a regular file and -I is not given, which by itself would end in status 79, as
    // the next test shows. Status 1 means that the comparison of the two paths comes before that
    // check.
    EXPECT_EQ(runKrdupe({same.imagePath(), same.imagePath()}, same.env(), hooks), 1);
    EXPECT_THAT(same.records().withPrefix("ERROR,"),
                ElementsAre("ERROR,1,The source and the target are the same device."));
    EXPECT_FALSE(same.openedWith());
}

TEST(KrdupeStart, AFileTargetIsWrittenOnlyWhenItIsAnImage)
{
    kr::test::TempDir dir;
    ToolFixture f;
    DupeHooks hooks;
    hooks.parentIsDaemon = [] { return true; };
    const std::string target = dir.file("victim");
    std::ofstream(target) << "precious data";
    EXPECT_EQ(runKrdupe({f.imagePath(), target}, f.env(), hooks), 79);
    // The 13 bytes of text are still there: the refusal comes before anything truncates the file.
    EXPECT_EQ(fs::file_size(target), 13u);

    const std::string missing = dir.file("missing");
    // Without -I a missing name is an error, not a request to make the file.
    EXPECT_EQ(runKrdupe({f.imagePath(), missing}, f.env(), hooks), ENOENT);
    EXPECT_FALSE(fs::exists(missing));

    // Even as an image, a missing node in /dev is a device that went away.
    const std::string gone = "/dev/kr-missing-" + std::to_string(::getpid()) + "p1";
    // Guards the clean-up below, which may delete the name only if this run made it.
    ASSERT_FALSE(fs::exists(gone));
    ToolFixture image;
    EXPECT_EQ(runKrdupe({"-I", image.imagePath(), gone}, image.env(), hooks), ENOENT);
    // Kept in a variable so that the check can report a stray file and the file is still removed
    // from /dev afterwards.
    const bool created = fs::exists(gone);
    EXPECT_FALSE(created) << gone;
    if (created)
        fs::remove(gone);
}
