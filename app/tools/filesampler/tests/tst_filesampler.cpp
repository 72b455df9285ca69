// The volume file sampler on trees made here: what it collects and skips,
// its bounds in count and time (on a test clock), the cache, the media it
// refuses, and the unique names.

#include "app/tools/filesampler/filesampler.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/tests/mediatestsupport.h"
#include "platform/runloop.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::tools;
namespace fs = std::filesystem;

namespace {

// Runs the main run loop in slices of at most 5 ms, because deliveries arrive on the main queue
// and would not come while the test just slept. The condition is checked first, so one already met
// returns true without running the loop.
bool pumpUntil(const std::function<bool()> &done,
               std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        RunLoop::main().runOnce(std::chrono::milliseconds(5));
    }
    return true;
}

// Writes 5 bytes, far below kSampleMinFileSize, so the walk visits the file without collecting it.
// Missing parent folders are made.
void smallFile(const fs::path &path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "small";
}

// The default size is the smallest one that is collected, as the walk compares with >=.
void largeFile(const fs::path &path, uint64_t bytes = kSampleMinFileSize)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path).close();
    fs::resize_file(path, bytes); // sparse
}

// One sampling: the questions asked and the delivery.
struct Sampling
{
    // Atomic because the worker counts questions while the test thread reads them.
    std::atomic<int> questions{0};
    std::atomic<int> deliveries{0};
    // Plain members suffice here: they are written by the delivery, which runs on the main queue
    // that the test itself pumps.
    std::vector<std::string> paths;
    std::string deliveredFor;
    // Answer to the questions: go on while this many were asked (-1: always).
    int goOnFor = -1;
    // Advances the test clock per question.
    std::function<void()> onQuestion;

    // The callback holds a bare pointer to this object, so a test must wait for the delivery
    // before its Sampling goes out of scope.
    SampleCallback callback()
    {
        return [this](const std::string &path, const std::vector<std::string> *delivered) {
            if (!delivered) {
                // Counting starts at 1, so goOnFor 0 refuses the first question and goOnFor 3
                // would allow three and refuse the fourth.
                const int asked = ++questions;
                if (onQuestion)
                    onQuestion();
                return goOnFor < 0 || asked <= goOnFor;
            }
            deliveredFor = path;
            paths = *delivered;
            // Raised last, so whoever waits for it finds the path and the array already filled in.
            ++deliveries;
            return true;
        };
    }
    bool waitForDelivery()
    {
        return pumpUntil([&] { return deliveries.load() > 0; });
    }
};

class FileSampler : public ::testing::Test
{
protected:
    // The cache is shared by the whole process, so entries left by another test could answer
    // without a walk.
    void SetUp() override { clearSampleCache(); }
    void TearDown() override
    {
        // Returns to the steady clock. The test clocks refer to local variables of a test body and
        // must not be called by a later test.
        setSampleClock({});
        clearSampleCache();
    }
    kr::test::TempDir m_dir;
    fs::path root() const { return fs::path(m_dir.path()); }
};

} // namespace

TEST_F(FileSampler, SmallFilesOnlyGiveTheirFolders)
{
    for (int i = 0; i < 20; ++i)
        smallFile(root() / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)));
    // One byte under the limit, 102399: visited but not collected.
    largeFile(root() / "d0" / "just-below", kSampleMinFileSize - 1);
    Sampling s;
    SampleFilesAtPath(root(), s.callback());
    ASSERT_TRUE(s.waitForDelivery());
    EXPECT_EQ(s.deliveredFor, root().string());
    std::set<std::string> got(s.paths.begin(), s.paths.end());
    std::set<std::string> folders;
    for (int i = 0; i < 4; ++i)
        folders.insert((root() / ("d" + std::to_string(i))).string());
    // The root itself is not part of the sample, only what lies below it.
    EXPECT_EQ(got, folders);
    // Four folders, twenty small files and the one just below the limit make 25 questions.
    EXPECT_EQ(s.questions.load(), 4 + 20 + 1) << "one question per visited item";
}

TEST_F(FileSampler, AtMost128PathsNoneHiddenOrInsideAPackage)
{
    // Gives big0, big1 and big2 a hundred files each. With those three folders, the two packages
    // and Plain, 306 paths can be offered, well over the 128 that are kept.
    for (int i = 0; i < 300; ++i)
        largeFile(root() / ("big" + std::to_string(i / 100)) / ("f" + std::to_string(i)));
    largeFile(root() / ".hidden" / "big");
    largeFile(root() / "big0" / ".hiddenfile");
    largeFile(root() / "Tool.app" / "Contents" / "MacOS" / "tool");
    largeFile(root() / "Doc.bundle" / "data");
    // Plain has no telling suffix; its Contents/Info.plist is what should make it count as a
    // package.
    largeFile(root() / "Plain" / "Contents" / "Info.plist");
    largeFile(root() / "Plain" / "Contents" / "payload");
    Sampling s;
    SampleFilesAtPath(root(), s.callback());
    ASSERT_TRUE(s.waitForDelivery());
    EXPECT_EQ(s.paths.size(), kMaxSamplePaths);
    std::set<std::string> unique(s.paths.begin(), s.paths.end());
    // Each path is offered once, so a replaced slot must not bring in a duplicate.
    EXPECT_EQ(unique.size(), s.paths.size());
    for (const std::string &path : s.paths) {
        // The root is cut off first, so a dot folder in the temporary directory's own path cannot
        // fail the check.
        const std::string inside = path.substr(root().string().size());
        EXPECT_EQ(inside.find("/."), std::string::npos) << path;
        // Searching backwards from position 0 tests for a prefix only. The trailing slash lets the
        // package folder itself pass and catches just what is inside it.
        for (const char *package : {"/Tool.app/", "/Doc.bundle/", "/Plain/"})
            EXPECT_NE(inside.rfind(package, 0), 0u) << path << " is inside a package";
    }
}

TEST_F(FileSampler, PackagesThemselvesAreCollected)
{
    largeFile(root() / "Tool.app" / "Contents" / "MacOS" / "tool");
    Sampling s;
    SampleFilesAtPath(root(), s.callback());
    ASSERT_TRUE(s.waitForDelivery());
    // The whole sample is the package folder: its large file is not reached because the folder is
    // not queued for walking.
    EXPECT_EQ(s.paths, std::vector<std::string>{(root() / "Tool.app").string()});
}

TEST_F(FileSampler, NoAtTheFirstQuestionDeliversAnEmptyArrayThatIsCached)
{
    largeFile(root() / "a" / "big");
    Sampling first;
    // The very first question is answered with no, before anything could be collected.
    first.goOnFor = 0;
    SampleFilesAtPath(root(), first.callback());
    ASSERT_TRUE(first.waitForDelivery());
    EXPECT_EQ(first.questions.load(), 1);
    EXPECT_TRUE(first.paths.empty());

    // The repeat comes from the cache: no question, no walk.
    Sampling again;
    // Filled beforehand so that an empty array afterwards proves the delivery replaced it.
    again.paths = {"not delivered"};
    SampleFilesAtPath(root(), again.callback());
    ASSERT_TRUE(again.waitForDelivery());
    EXPECT_EQ(again.questions.load(), 0);
    EXPECT_TRUE(again.paths.empty());
}

TEST_F(FileSampler, ARepeatIsServedFromTheCacheUnasked)
{
    largeFile(root() / "a" / "big");
    Sampling first;
    SampleFilesAtPath(root(), first.callback());
    ASSERT_TRUE(first.waitForDelivery());
    // The folder "a" and the file in it.
    ASSERT_EQ(first.paths.size(), 2u);
    fs::remove_all(root() / "a"); // a walk would now find nothing
    Sampling again;
    SampleFilesAtPath(root(), again.callback());
    ASSERT_TRUE(again.waitForDelivery());
    EXPECT_EQ(again.questions.load(), 0);
    EXPECT_EQ(std::set<std::string>(again.paths.begin(), again.paths.end()),
              std::set<std::string>(first.paths.begin(), first.paths.end()));
}

TEST_F(FileSampler, TheCacheKeepsSixteenPaths)
{
    std::vector<fs::path> folders;
    // One more path than the cache holds, each delivered before the next is asked for, so v0 is
    // the oldest and leaves when v16 is stored.
    for (int i = 0; i < 17; ++i) {
        folders.push_back(root() / ("v" + std::to_string(i)));
        largeFile(folders.back() / "big");
        Sampling s;
        SampleFilesAtPath(folders.back(), s.callback());
        ASSERT_TRUE(s.waitForDelivery());
    }
    // The newest sixteen are answered unasked; the first was let go.
    Sampling newest;
    SampleFilesAtPath(folders.back(), newest.callback());
    ASSERT_TRUE(newest.waitForDelivery());
    EXPECT_EQ(newest.questions.load(), 0);
    // Asked last on purpose: this walk stores v0 again and pushes out another entry, whereas the
    // hit before it changed nothing.
    Sampling oldest;
    SampleFilesAtPath(folders.front(), oldest.callback());
    ASSERT_TRUE(oldest.waitForDelivery());
    EXPECT_GT(oldest.questions.load(), 0);
}

TEST_F(FileSampler, ASmallFileTreeStopsAfterFiveSecondsOfItsClock)
{
    for (int i = 0; i < 200; ++i)
        smallFile(root() / "d" / ("f" + std::to_string(i)));
    // The clock advances one second per question; the small files are never
    // collected, so only a limit tested after every item stops the walk.
    std::atomic<int> ticks{1};
    // The walk starts at 1, and after question n the clock reads 1 + n, so n seconds have passed.
    // Question 5 gives exactly 5, which is not over the limit; question 6 stops the walk. The
    // bounds below leave one question of slack on either side.
    setSampleClock([&] { return double(ticks.load()); });
    Sampling s;
    s.onQuestion = [&] { ++ticks; };
    SampleFilesAtPath(root(), s.callback());
    ASSERT_TRUE(s.waitForDelivery());
    EXPECT_LE(s.questions.load(), 7) << "the walk went past its five seconds";
    EXPECT_GE(s.questions.load(), 5);
    // The folder took the first question and was collected before any limit applied.
    EXPECT_EQ(s.paths, std::vector<std::string>{(root() / "d").string()});
}

TEST_F(FileSampler, ManyCollectedItemsEndTheWalkAfterTheFirstSecond)
{
    for (int i = 0; i < 600; ++i)
        largeFile(root() / ("f" + std::to_string(i)));
    // A millisecond per item: the whole tree is walked within the first
    // second, so the item limit never applies.
    std::atomic<int> ticks{0};
    setSampleClock([&] { return 1.0 + ticks.load() / 1000.0; });
    Sampling s;
    s.onQuestion = [&] { ++ticks; };
    SampleFilesAtPath(root(), s.callback());
    ASSERT_TRUE(s.waitForDelivery());
    // After the last item only 0.6 s have passed, so all 600 are visited although more than 255
    // were collected long before.
    EXPECT_EQ(s.questions.load(), 600);
    EXPECT_EQ(s.paths.size(), kMaxSamplePaths);

    // Without this the second sampling would be answered from the cache and ask nothing.
    clearSampleCache();
    ticks = 0;
    // The first second is exceeded at question 101, with only 101 items collected. The walk
    // therefore goes on until the 256th item makes the count greater than 255.
    setSampleClock([&] { return 1.0 + ticks.load() / 100.0; }); // 10 ms per item
    Sampling fast;
    fast.onQuestion = [&] { ++ticks; };
    SampleFilesAtPath(root(), fast.callback());
    ASSERT_TRUE(fast.waitForDelivery());
    EXPECT_EQ(fast.questions.load(), 256) << "ends once more than 255 are collected after 1 s";
}

TEST_F(FileSampler, UnmountedOrPrivateMediaNeverCallBack)
{
    largeFile(root() / "big");
    using media::test::fakeDevice;
    // One disk with two partitions, of which only sdx2 has a mount, at the test's folder. That
    // gives an unmounted and a mounted medium to compare.
    const Value fixture = Value::dictionary({
        {"devices",
         Value::array({
             fakeDevice("sdx", 250, 1ull << 30, media::test::fakeDisk("GUID_partition_scheme")),
             fakeDevice("sdx1",
                        251,
                        1ull << 29,
                        media::test::fakePart("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                        {{"parent", Value("sdx")}}),
             fakeDevice("sdx2",
                        252,
                        1ull << 29,
                        media::test::fakePart("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                        {{"parent", Value("sdx")}}),
         })},
        {"mounts",
         Value::array({Value::dictionary({{"device", Value("sdx2")},
                                          {"mountPoint", Value(root().string())},
                                          {"fsType", Value("ext4")},
                                          {"readOnly", Value(false)},
                                          {"blockSize", Value(4096u)},
                                          {"blocks", Value(100000u)},
                                          {"availableBlocks", Value(40000u)}})})},
    });
    auto source = media::FakeDeviceSource::fromValue(fixture);
    ASSERT_TRUE(source);
    auto controller = media::ExtFSMediaController::create(std::move(*source));
    // The media can be looked up by name only after the first listing, which needs the run loop to
    // turn.
    ASSERT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }));
    auto unmounted = controller->mediaWithBSDName("sdx1");
    auto mounted = controller->mediaWithBSDName("sdx2");
    ASSERT_TRUE(unmounted && mounted);
    ASSERT_TRUE(mounted->isMounted());

    // Serves all the refused calls, so a single question or delivery from any of them shows up in
    // its counters.
    Sampling none;
    SampleFilesOnMedia(unmounted, none.callback());
    SampleFilesOnMedia(nullptr, none.callback());
    mounted->setSuppressedUI(true); // a private file system
    SampleFilesOnMedia(mounted, none.callback());
    // The medium is judged during the call, so clearing the flag now does not revive the refused
    // request.
    mounted->setSuppressedUI(false);
    // A mounted, public volume is walked; once it is delivered, the calls
    // above would have been too.
    Sampling walked;
    SampleFilesOnMedia(mounted, walked.callback());
    ASSERT_TRUE(walked.waitForDelivery());
    // The path begins with the mount point from the fixture, which shows that it was used as the
    // root of the walk.
    EXPECT_EQ(walked.paths, std::vector<std::string>{(root() / "big").string()});
    EXPECT_EQ(none.questions.load(), 0);
    EXPECT_EQ(none.deliveries.load(), 0);
}

TEST(UniqueFileNames, DistinctLastComponents)
{
    struct Case
    {
        std::vector<std::string> paths;
        std::set<std::string> names;
    };
    // Covers a name repeated in different folders, a trailing slash, an empty list and a path
    // without a slash.
    const Case cases[] = {
        {{"/a/x", "/b/x", "/c/y"}, {"x", "y"}},
        {{"/v/Folder/", "/w/Folder"}, {"Folder"}},
        {{}, {}},
        {{"name"}, {"name"}},
    };
    for (const Case &c : cases) {
        const std::vector<std::string> names = UniqueFileNamesForPaths(c.paths);
        // The sizes are compared as well, because turning the result into a set would hide a
        // repeated name.
        EXPECT_EQ(names.size(), c.names.size());
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.names);
    }
}
