// The scan on a real block device with real input/output errors: a loop
// device (4096-byte blocks) over the FUSE faulty disk, one fault map per case.
// The scan runs in this process as the tool runs it, with short time-outs;
// afterwards the image is compared byte for byte with what it must hold.

#include "tests/support/testbed.h"
#include "tools/common/testing/toolfixture.h"
#include "tools/common/testing/toolrun.h"
#include "tools/krscan/surfacescan.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kr::toolcommon;
using namespace kr::krscan;
using namespace std::chrono_literals;
using kr::test::FaultMap;
using ::testing::ElementsAreArray;

namespace {

constexpr uint64_t BS = 4096;
constexpr uint64_t Blocks = 512; // 2 MiB: two chunks of 1 MiB
constexpr uint64_t Bad = 300;    // in the second chunk
constexpr uint64_t SectorsPerBlock = BS / FaultMap::SectorSize;

std::string at(uint64_t block)
{
    return std::to_string(block) + "," + std::to_string(block * BS);
}

struct DiskCase
{
    const char *name;
    FaultMap map; // faults of block Bad
    std::vector<std::string> options;
    std::vector<std::string> marks; // BAD, WARN, SPARED and DEBUG records, in order
    std::string fin;
    std::vector<std::string> errors;
    bool badBlockZeroed = false; // else every byte stays as it was
    ScanTimings timings = {};
    // The first mark is a time-out of whichever read covered block Bad (its
    // size depends on how far the read-ahead had got); marks[0] names the
    // usual one.
    bool firstTimeoutAnyCoveringRead = false;
};

// Whether `mark` is "DEBUG,READ TIMEOUT:<length>,<offset>" of a read that
// covers block Bad.
bool timeoutCoversBad(const std::string &mark)
{
    const std::string prefix = "DEBUG,READ TIMEOUT:";
    if (mark.rfind(prefix, 0) != 0)
        return false;
    const size_t comma = mark.find(',', prefix.size());
    if (comma == std::string::npos)
        return false;
    const uint64_t length = std::stoull(mark.substr(prefix.size(), comma - prefix.size()));
    const uint64_t offset = std::stoull(mark.substr(comma + 1));
    return offset <= Bad * BS && Bad * BS < offset + length;
}

void PrintTo(const DiskCase &c, std::ostream *os)
{
    *os << c.name;
}

FaultMap onBadBlock(FaultMap &(FaultMap::*add)(uint64_t, uint64_t))
{
    FaultMap map;
    (map.*add)(Bad * SectorsPerBlock, SectorsPerBlock);
    return map;
}

ScanTimings shortTimings()
{
    ScanTimings t;
    t.readTimeout = 3s;
    t.rereadTimeout = 3s;
    t.rereadPause = 1ms;
    t.retryPause = 1ms;
    return t;
}

// For a block whose reads are held until the scan is over: the time-outs
// only have to be long enough for every other read on a loaded machine.
ScanTimings timeoutTimings()
{
    ScanTimings t = shortTimings();
    t.readTimeout = 2s;
    t.rereadTimeout = 2s;
    return t;
}

// Reads abandoned after a time-out end when the disk answers them.
void waitForAbandonedReads()
{
    for (int i = 0; i < 500 && TimedReader::stuckReads() > 0; ++i)
        std::this_thread::sleep_for(10ms);
}

class FaultyDiskScan : public ::testing::TestWithParam<DiskCase>
{
protected:
    void TearDown() override { waitForAbandonedReads(); }
};

} // namespace

TEST_P(FaultyDiskScan, RecordsCountsAndTheBytesLeftOnTheDevice)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_FUSE();
    const DiskCase &c = GetParam();
    kr::test::TempDir dir;
    const std::string image = dir.file("disk.img"), expected = dir.file("expected.img");
    ASSERT_TRUE(makeImage(image, Blocks * BS, 7));
    ASSERT_TRUE(kr::test::runCommand("cp " + image + " " + expected).ok());
    if (c.badBlockZeroed) {
        ASSERT_TRUE(kr::test::runCommand("dd if=/dev/zero of=" + expected
                                         + " bs=4096 count=1 conv=notrunc status=none seek="
                                         + std::to_string(Bad))
                        .ok());
    }

    ToolFixture fx;
    {
        auto disk = kr::test::FaultyDisk::start(image, c.map);
        KR_SKIP_IF_FAILED(disk);
        auto loop = disk->attachLoop({.sectorSize = BS});
        KR_SKIP_IF_FAILED(loop);
        std::vector<std::string> args = c.options;
        args.push_back((*loop)->path());
        EXPECT_EQ(runKrscan(args, fx.env(), c.timings), 0);
        ASSERT_TRUE(disk->setMap({}).ok()); // lets held reads go
        waitForAbandonedReads();            // before the disk goes
    }

    const std::vector<std::string> out = fx.records().stream(Stream::Out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "PROGRESS,INFO,4096," + std::to_string(Blocks));
    std::vector<std::string> marks;
    for (const std::string &l : out) {
        if (l.starts_with("PROGRESS,BAD") || l.starts_with("PROGRESS,WARN")
            || l.starts_with("PROGRESS,SPARED") || l.starts_with("DEBUG,"))
            marks.push_back(l);
    }
    if (c.firstTimeoutAnyCoveringRead && !marks.empty() && !c.marks.empty()) {
        EXPECT_TRUE(timeoutCoversBad(marks.front())) << marks.front();
        marks.front() = c.marks.front();
    }
    EXPECT_THAT(marks, ElementsAreArray(c.marks));
    EXPECT_EQ(out.back(), c.fin);
    EXPECT_THAT(fx.records().stream(Stream::Err), ElementsAreArray(c.errors));
    auto same = kr::test::runCommand("cmp " + image + " " + expected);
    EXPECT_TRUE(same.ok()) << (c.badBlockZeroed ? "only the bad block may change: "
                                                : "the scan changed the device: ")
                           << same.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults,
    FaultyDiskScan,
    ::testing::Values(DiskCase{"unreadable",
                               onBadBlock(&FaultMap::readFail),
                               {},
                               {"PROGRESS,BAD," + at(Bad)},
                               "PROGRESS,FIN,512,1,0",
                               {},
                               false,
                               shortTimings()},
                      // The chunk read and the first one-block read fail; the re-read works.
                      DiskCase{"secondTry",
                               FaultMap().readFailTimes(Bad *SectorsPerBlock, SectorsPerBlock, 2),
                               {},
                               {"PROGRESS,WARN," + at(Bad)},
                               "PROGRESS,FIN,512,0,0",
                               {},
                               false,
                               shortTimings()},
                      DiskCase{"untilRewrittenSpared",
                               onBadBlock(&FaultMap::readFailUntilWrite),
                               {"-s"},
                               {"PROGRESS,SPARED," + at(Bad)},
                               "PROGRESS,FIN,512,0,1",
                               {},
                               true,
                               shortTimings()},
                      // Sparing writes the block, but it still cannot be read: the scan ends.
                      DiskCase{"unreadableSpareFails",
                               onBadBlock(&FaultMap::readFail),
                               {"-s"},
                               {"PROGRESS,BAD," + at(Bad)},
                               "PROGRESS,FIN,301,1,0",
                               {"ERROR,5,Attempt to spare block 300 (4096 bytes) failed."},
                               true,
                               shortTimings()},
                      // Reads of the block do not end until the scan is over.
                      DiskCase{"slowerThanTheTimeOut",
                               FaultMap().holdRead(Bad *SectorsPerBlock, SectorsPerBlock),
                               {},
                               {"DEBUG,READ TIMEOUT:1048576,1048576",
                                "DEBUG,READ TIMEOUT:4096," + std::to_string(Bad *BS),
                                "DEBUG,READ TIMEOUT:4096," + std::to_string(Bad *BS),
                                "PROGRESS,BAD," + at(Bad)},
                               "PROGRESS,FIN,512,1,0",
                               {},
                               false,
                               timeoutTimings(),
                               true},
                      DiskCase{
                          "writeFailingSpare",
                          onBadBlock(&FaultMap::readFail).merge(onBadBlock(&FaultMap::writeFail)),
                          {"-s"},
                          {"PROGRESS,BAD," + at(Bad)},
                          "PROGRESS,FIN,301,1,0",
                          {"ERROR,5,Attempt to spare block 300 (4096 bytes) failed."},
                          false,
                          shortTimings()},
                      // Verification of the blocks from 296 on (each costs a flush).
                      DiskCase{"writeFailingVerify",
                               onBadBlock(&FaultMap::writeFail),
                               {"-e", "-b", "296"},
                               {"PROGRESS,WARN," + at(Bad) + ",5"},
                               "PROGRESS,FIN,216,0,0",
                               {},
                               false,
                               shortTimings()}),
    [](const auto &info) { return std::string(info.param.name); });
