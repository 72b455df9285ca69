// Archive and remove with a recording image tool and a fake daemon: the
// image size and band in the create request, the removal and thinning
// requests (masters left out, aliases, variants), the progress texts and
// bar, the conversion's stages, the failure texts, a cancel that still
// converts what was archived, the stop button's steps, and an existing
// folder at the archive path left alone.

#include "app/spacerecovery/archiveandremove.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

namespace kr::test {
namespace {

using namespace std::chrono_literals;
using NodePtr = RSSearchController::NodePtr;

// KRDuplicateOf is set only for a non-empty duplicateOf, so an ordinary file's node has no such
// key rather than an empty one.
NodePtr node(const std::string &path, uint64_t size, const std::string &duplicateOf = {})
{
    Value::Dictionary d{{"path", Value(path)}, {"NSFileSize", Value(size)}};
    if (!duplicateOf.empty())
        d["KRDuplicateOf"] = Value(duplicateOf);
    return std::make_shared<RSSearchResultNode>(Value(std::move(d)));
}

// Keeps each call in arrival order, so a test can ask for the latest text, value or stop state
// with back() after driving one step. Assigning View() to the fixture's object clears the record
// between runs without replacing the object the machine was given.
struct View : RSArchiveView
{
    void setProgressText(const std::string &t) override { texts.push_back(t); }
    void setProgressValue(std::optional<double> v) override { values.push_back(v); }
    void setStopEnabled(bool e) override { stop.push_back(e); }
    void archiveDidFinish(const std::optional<std::string> &e) override
    {
        finished = true;
        error = e;
    }
    std::vector<std::string> texts;
    std::vector<std::optional<double>> values;
    std::vector<bool> stop;
    bool finished = false;
    std::optional<std::string> error;
};

// One captured call of the image tool. Nothing is executed: the test plays the tool by calling
// output with chunks of its output and done with an exit status and text, zero meaning success.
struct Task
{
    std::vector<std::string> arguments;
    std::function<void(const std::string &)> output;
    std::function<void(int, const std::string &)> done;
};

// Drives the machine step by step, with the daemon and the image tool replaced by lambdas that
// only record. Requests land in starts, aborts or tasks, and the run waits there until the test
// answers, so the states in between can be checked.
class ArchiveAndRemove : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both variants are kept by default, so a trim request carries an empty trimVariant until
        // a test turns one off.
        settings.set("RSDuplicateCreateAliases", Value(true));
        settings.set("RSKeep64Bit", Value(true));
        settings.set("RSKeep32Bit", Value(true));
        RSDaemonPort port;
        port.start = [this](const std::string &op, const Value &command) {
            starts.push_back({op, command});
            // Each start gets the same serial, 7 unless a test changes it, and that is the number
            // an abort must then name.
            return nextSerial;
        };
        port.abort = [this](int32_t serial) { aborts.push_back(serial); };
        machine = std::make_unique<RSArchiveAndRemove>(
            settings, view, port, [this](const std::vector<std::string> &a, auto out, auto done) {
                tasks.push_back({a, out, done});
            });
        // A fixed identifier makes the working image's path predictable: .UUID-1.sparseimage
        // beside the archive.
        machine->setUUIDMaker([] { return std::string("UUID-1"); });
    }
    // Some steps are queued on the main run loop rather than taken inside the call that leads to
    // them. Several short turns are made because one queued step may queue the next.
    void pump()
    {
        for (int i = 0; i < 5; ++i)
            RunLoop::main().runOnce(1ms);
    }
    // The daemon's file list travels as an encoded property list in the command's "plist" bytes,
    // so it is decoded before a test looks into it. Bytes that do not decode give an empty Value.
    Value plistOf(const Value &command)
    {
        const Value::Data &bytes = command["plist"].asData();
        auto decoded = decodePlist(std::string(bytes.begin(), bytes.end()));
        return decoded ? *decoded : Value();
    }

    TempDir dir;
    Defaults settings{"com.quenmoor.rsarchive", dir.path()};
    View view;
    // Declared after settings and view, so it is destroyed before the two objects it was built on.
    std::unique_ptr<RSArchiveAndRemove> machine;
    std::vector<std::pair<std::string, Value>> starts;
    std::vector<int32_t> aborts;
    std::vector<Task> tasks;
    int32_t nextSerial = 7;
};

TEST(ArchiveSizes, ImageMegabytesAndBandFollowTheTotal)
{
    // The image sizes fit the total in MiB times 1.2, rounded down, plus 1: 104857600 is 100 MiB
    // and gives 120 + 1 = 121, 106 MiB gives 127 + 1 = 128, 107 MiB gives 128 + 1 = 129, and a
    // total of 0 still gives 1. The band changes between 128 and 129 megabytes, so the two middle
    // rows pin that boundary from both sides.
    const struct
    {
        uint64_t total, megabytes;
        uint32_t band;
    } cases[]
        = {{104857600, 121, 2048}, {111149056, 128, 2048}, {112197632, 129, 32768}, {0, 1, 2048}};
    for (const auto &c : cases) {
        EXPECT_EQ(RSArchiveAndRemove::imageMegabytes(c.total), c.megabytes) << c.total;
        EXPECT_EQ(RSArchiveAndRemove::bandSize(c.megabytes), c.band) << c.total;
    }
    EXPECT_EQ(RSArchiveAndRemove::trimVariant(false, true, true), "64");
    EXPECT_EQ(RSArchiveAndRemove::trimVariant(true, false, true), "32");
    // With the last argument false the result is empty although one variant is not kept, and
    // keeping both leaves nothing to strip.
    EXPECT_EQ(RSArchiveAndRemove::trimVariant(true, false, false), "");
    EXPECT_EQ(RSArchiveAndRemove::trimVariant(true, true, true), "");
    // The item being worked on counts as not yet done: item 3 of 8 gives (3 - 1) / 8 = 25 percent.
    // Item 0 must not go below zero, and a count of 0 must not be divided by.
    EXPECT_DOUBLE_EQ(RSArchiveAndRemove::progressValue(3, 8), 25.0);
    EXPECT_DOUBLE_EQ(RSArchiveAndRemove::progressValue(0, 8), 0.0);
    EXPECT_DOUBLE_EQ(RSArchiveAndRemove::progressValue(1, 0), 0.0);
}

// Follows one successful run from end to end, answering each task and request in turn. The stop
// button is checked along the way: off while the image is made, on during the removal, off again
// for the conversion and on at the end.
TEST_F(ArchiveAndRemove, ArchivingRunsCreateAttachRemoveAndConvert)
{
    const std::string archive = dir.file("Korvane Archive.sqfs");
    ASSERT_TRUE(writeFileAtomic(archive, std::string("old archive")));
    RSArchiveAndRemove::Request r;
    // The two sizes add up to exactly 104857600, the row of the size test that gives 121 megabytes
    // and a band of 2048.
    r.files = {node("/d/a", 104857600 - 1000), node("/d/b", 1000)};
    r.archivePath = archive;
    machine->start(r);
    // The old file at the archive path was replaced.
    EXPECT_FALSE(std::filesystem::exists(archive));
    ASSERT_EQ(tasks.size(), 1u);
    // The work is done on a hidden image in the archive's own folder, and the archive path is
    // first named as the conversion's output. The volume name is the archive's file name without
    // its extension.
    const std::string image = dir.path() + "/.UUID-1.sparseimage";
    EXPECT_EQ(tasks[0].arguments,
              (std::vector<std::string>{"create",
                                        "-puppetstrings",
                                        "-fs",
                                        "HFS+",
                                        "-volName",
                                        "Korvane Archive",
                                        "-megabytes",
                                        "121",
                                        "-type",
                                        "SPARSE",
                                        "-imageKey",
                                        "sparse-band-size=2048",
                                        image}));
    EXPECT_EQ(view.stop.back(), false);
    tasks[0].done(0, "");
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1].arguments[0], "attach");
    EXPECT_EQ(tasks[1].arguments.back(), image);
    tasks[1].done(0, "");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(view.stop.back(), true);
    EXPECT_EQ(starts[0].first, "startRemoveFiles:");
    // The daemon is given the working image, not the path the request asked for.
    EXPECT_EQ(starts[0].second["archivePath"].toString(), image);
    EXPECT_EQ(view.texts.back(), "Removing files\u2026");
    // Item 2 of 2 shows as (2 - 1) / 2 = 50 percent, and the text takes just the last component of
    // the path.
    machine->progressReport(Value::dictionary({{"fspath", "/d/b"}, {"max", 2}, {"current", 2}}));
    EXPECT_EQ(view.texts.back(), "Archiving and removing b, this may take a while");
    EXPECT_EQ(view.values.back(), 50.0);
    // A reply without an "error" key counts as success. The steps after it are partly queued, so
    // the run loop has to turn before the conversion shows up in tasks.
    machine->endAsyncCommand(Value::dictionary({}));
    pump();
    // Trim has nothing; unmount passes; the conversion runs.
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[2].arguments,
              (std::vector<std::string>{
                  "convert", image, "-puppetstrings", "-format", "UDRO", "-ov", "-o", archive}));
    EXPECT_EQ(view.stop.back(), false);
    EXPECT_EQ(view.texts.back(), "Compressing archive (stage 1)");
    // One chunk carries two reports, and the text has moved on to stage 2 once both are handled.
    tasks[2].output("PERCENT:12.5\nPERCENT:-1\n");
    EXPECT_EQ(view.texts.back(), "Compressing archive (stage 2)");
    tasks[2].done(0, "");
    EXPECT_TRUE(view.finished);
    EXPECT_FALSE(view.error);
    EXPECT_EQ(machine->archiveState(), -1);
    EXPECT_EQ(view.stop.back(), true);
}

// No archive path is given, so start() sends the removal request in the same call, without image
// tasks. The four files split three ways: the marked binary waits for the trim, the master stays
// because a marked duplicate names it, and the duplicate and the unrelated file are removed, in
// their original order.
TEST_F(ArchiveAndRemove, RemovalLeavesMastersOutAndAliasesDuplicates)
{
    RSArchiveAndRemove::Request r;
    auto dup = node("/d/copy", 10, "/d/master");
    auto master = node("/d/master", 10);
    auto binary = node("/apps/Tool", 10);
    r.files = {dup, master, binary, node("/d/big", 99)};
    r.markedDuplicates = {dup};
    r.markedBinaries = {binary};
    machine->start(r);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_FALSE(starts[0].second.contains("archivePath"));
    const Value plist = plistOf(starts[0].second);
    ASSERT_EQ(plist["files"].size(), 2u);
    EXPECT_EQ(plist["files"].asArray()[0].toString(), "/d/copy");
    EXPECT_EQ(plist["files"].asArray()[1].toString(), "/d/big");
    // The removed duplicate is mapped to its master, which is why the master must stay out of the
    // list: the alias would otherwise point at nothing.
    EXPECT_EQ(plist["duplicateAliases"]["/d/copy"].toString(), "/d/master");
    // The trim follows inside this call, without a turn of the run loop.
    machine->endAsyncCommand(Value::dictionary({}));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].first, "startTrimUniversalBinaries:");
    EXPECT_EQ(starts[1].second["trimArch"].toString(), "ppc");
    EXPECT_EQ(starts[1].second["trimVariant"].toString(), "");
    EXPECT_EQ(plistOf(starts[1].second)["files"].asArray()[0].toString(), "/apps/Tool");
    machine->progressReport(
        Value::dictionary({{"fspath", "/apps/Tool"}, {"max", 1}, {"current", 1}}));
    EXPECT_EQ(view.texts.back(), "Vesking the Tool application");
    machine->endAsyncCommand(Value::dictionary({}));
    // Without an archive the run ends after the trim.
    EXPECT_TRUE(view.finished);
    EXPECT_TRUE(tasks.empty());

    // Without aliases the list has no "duplicateAliases".
    settings.set("RSDuplicateCreateAliases", Value(false));
    // The same machine and request are used again, so a finished run must leave the machine ready
    // for another start. Clearing the record makes index 0 the new removal and index 1 the new
    // trim.
    starts.clear();
    view.finished = false;
    machine->start(r);
    EXPECT_FALSE(plistOf(starts[0].second).contains("duplicateAliases"));
    // Changed after start() and still seen in the trim request: the setting is read when that
    // request is built, not when the run begins.
    settings.set("RSKeep64Bit", Value(false));
    machine->endAsyncCommand(Value::dictionary({}));
    EXPECT_EQ(starts[1].second["trimVariant"].toString(), "64");
}

// With nothing left to remove, no empty removal request is sent. The trim is queued on the main
// run loop here, unlike after a real removal, so starts is still empty when start() returns.
TEST_F(ArchiveAndRemove, OnlyBinariesMarkedSkipsTheRemoval)
{
    RSArchiveAndRemove::Request r;
    auto binary = node("/apps/Tool", 10);
    r.files = {binary};
    r.markedBinaries = {binary};
    machine->start(r);
    EXPECT_TRUE(starts.empty());
    pump();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].first, "startTrimUniversalBinaries:");
}

// Tasks are numbered as they are started: 0 creates, 1 attaches, 2 converts. A row with -1 lets
// the tasks succeed and puts the error into the daemon's reply, where info decides between the
// archiving text and the removal text.
TEST_F(ArchiveAndRemove, EachFailureEndsWithItsText)
{
    const struct
    {
        int failAt; // task index failing, or -1: the daemon reports
        const char *info;
        const char *text;
        // Items may have been archived: the working folder stays, at the
        // archive's path. Else nothing is left there.
        bool kept;
    } cases[] = {
        {0, "", "Failed to create the archive.", false},
        {1, "", "Failed to attach the archive.", false},
        {-1, "ARCHIVE", "Failed to archive /d/a.", true},
        {-1, "REMOVE", "An unknown error occurred while attempting to remove /d/a.", true},
        {2, "", "Failed to create the archive.", true},
    };
    for (const auto &c : cases) {
        tasks.clear();
        starts.clear();
        view = View();
        // Each row gets a fresh folder, so that anything found there at the end belongs to this
        // row.
        std::filesystem::remove_all(dir.file("out"));
        std::filesystem::create_directories(dir.file("out"));
        RSArchiveAndRemove::Request r;
        r.files = {node("/d/a", 10)};
        r.archivePath = dir.file("out/A.sqfs");
        machine->start(r);
        // The index of the next unanswered task. The loop answers whichever side is waiting, tool
        // or daemon, until the run ends or the failing task has been answered.
        size_t t = 0;
        bool failed = false;
        while (!view.finished && !failed) {
            pump();
            if (t < tasks.size()) {
                const bool fail = int(t) == c.failAt;
                // Stands in for the tool's own output on disk, so the machine has a real item to
                // keep or take away. It is made even when the create task is about to fail, so
                // that row also covers an image left half made.
                if (tasks[t].arguments[0] == "create")
                    std::filesystem::create_directory(tasks[t].arguments.back());
                // A conversion that works leaves the image at the archive
                // path and takes the working folder away.
                if (tasks[t].arguments[0] == "convert" && !fail) {
                    ASSERT_TRUE(writeFileAtomic(tasks[t].arguments.back(), std::string("img")));
                    std::filesystem::remove(tasks[t].arguments[1]);
                }
                // The text is passed on success too; none of the expected failure texts contains
                // it.
                tasks[t].done(fail ? 1 : 0, "tool said no");
                failed = fail;
                ++t;
            } else if (!starts.empty() && machine->helperCommand() >= 0) {
                // starts keeps requests that were already answered, so a non-empty list is not
                // enough: helperCommand() must also show one under way, or the same request would
                // be ended twice.
                machine->endAsyncCommand(c.failAt == -1
                                             ? Value::dictionary({{"error", Value("failed")},
                                                                  {"info", Value(c.info)},
                                                                  {"fspath", Value("/d/a")}})
                                             : Value::dictionary({}));
            }
        }
        pump();
        // A task started in answer to the failure gets a plain success, so that the run can reach
        // its end.
        if (!view.finished && t < tasks.size())
            tasks[t].done(0, "");
        ASSERT_TRUE(view.finished) << c.text;
        ASSERT_TRUE(view.error) << c.text;
        EXPECT_EQ(*view.error, c.text);
        // The archive, or the working folder kept at its path; or nothing.
        EXPECT_EQ(std::filesystem::exists(dir.file("out/A.sqfs")), c.kept) << c.text;
        // The working image has a hidden name of its own, which the check on the archive path
        // would miss, so the whole folder must be empty.
        if (!c.kept) {
            EXPECT_TRUE(std::filesystem::is_empty(dir.file("out"))) << c.text;
        }
    }
}

// A plain file at the archive path is replaced, but a folder ends the run inside start(), with the
// creation text and before any task or daemon request.
TEST_F(ArchiveAndRemove, AFolderAtTheArchivePathIsNeverDeleted)
{
    const std::string archive = dir.file("Keep");
    std::filesystem::create_directories(archive + "/inside");
    RSArchiveAndRemove::Request r;
    r.files = {node("/d/a", 10)};
    r.archivePath = archive;
    machine->start(r);
    EXPECT_TRUE(view.finished);
    EXPECT_EQ(view.error, "Failed to create the archive.");
    EXPECT_TRUE(std::filesystem::exists(archive + "/inside"));
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(tasks.empty());
}

TEST_F(ArchiveAndRemove, ACancelDuringRemovalStillConvertsWhatWasArchived)
{
    RSArchiveAndRemove::Request r;
    r.files = {node("/d/a", 10), node("/d/b", 10)};
    r.archivePath = dir.file("A.sqfs");
    machine->start(r);
    tasks[0].done(0, "");
    tasks[1].done(0, "");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(machine->cancel());
    // The abort names the serial that the daemon port returned for the removal.
    EXPECT_EQ(aborts, (std::vector<int32_t>{7}));
    // The cancel report comes twice, yet the count of three tasks allows just one conversion after
    // the create and the attach.
    machine->commandDidCancel(Value::dictionary({}));
    machine->commandDidCancel(Value::dictionary({}));
    pump();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[2].arguments[0], "convert");
    tasks[2].done(0, "");
    EXPECT_TRUE(view.finished);
    EXPECT_FALSE(view.error);
}

// The lines a run writes for its readers: a failed image task's output
// always, a working task's output and every conversion report only at a
// log level above 0.
TEST_F(ArchiveAndRemove, ImageTasksWriteTheirOutputToTheLog)
{
    // Guards lines: the writer and the checks both take it, so a line may come from another thread
    // while the test reads.
    std::mutex m;
    std::vector<std::string> lines;
    KRLogger::shared().setLocalWriter([&](const std::string &line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    auto logged = [&](const std::string &text) {
        std::lock_guard lock(m);
        for (const auto &l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    };
    // Crosses both log levels with a working and a failing attach. At level 0 a working run logs
    // none of the texts below and a failing attach just its own; at level 1 each text that was
    // sent is logged.
    const struct
    {
        int level;
        bool attachFails;
    } cases[] = {{0, false}, {1, false}, {0, true}, {1, true}};
    for (const auto &c : cases) {
        // The level lives in the standard defaults, not in the fixture's settings, so it outlasts
        // the fixture unless it is removed after the loop.
        standardUserDefaults()->set("log_level", Value(c.level));
        {
            std::lock_guard lock(m);
            lines.clear();
        }
        tasks.clear();
        starts.clear();
        view = View();
        std::filesystem::remove_all(dir.file("out"));
        std::filesystem::create_directories(dir.file("out"));
        RSArchiveAndRemove::Request r;
        r.files = {node("/d/a", 10)};
        r.archivePath = dir.file("out/A.sqfs");
        machine->start(r);
        ASSERT_EQ(tasks.size(), 1u);
        std::filesystem::create_directory(tasks[0].arguments.back());
        tasks[0].done(0, "created: working folder");
        ASSERT_EQ(tasks.size(), 2u);
        if (c.attachFails) {
            tasks[1].done(1, "hdiutil: attach failed - not empty");
        } else {
            tasks[1].done(0, "attached");
            ASSERT_EQ(starts.size(), 1u);
            machine->endAsyncCommand(Value::dictionary({}));
            pump();
            ASSERT_EQ(tasks.size(), 3u);
            tasks[2].output("PERCENT:12.5\n");
            ASSERT_TRUE(writeFileAtomic(tasks[2].arguments.back(), std::string("img")));
            tasks[2].done(0, "created: archive");
        }
        pump();
        ASSERT_TRUE(view.finished);
        // Lines may still be queued when the run ends; without the flush the checks could miss
        // them.
        ASSERT_TRUE(KRLogFlush());
        const bool debug = c.level > 0;
        EXPECT_EQ(logged("archive task: created: working folder"), debug) << c.level;
        EXPECT_EQ(logged("archive task: hdiutil: attach failed - not empty"), c.attachFails)
            << c.level;
        EXPECT_EQ(logged("archive task: attached"), debug && !c.attachFails) << c.level;
        EXPECT_EQ(logged("archive task: PERCENT:12.5"), debug && !c.attachFails) << c.level;
        EXPECT_EQ(logged("archive task: created: archive"), debug && !c.attachFails) << c.level;
    }
    standardUserDefaults()->remove("log_level");
    // The writer refers to lines and m, which go out of scope here.
    KRLogger::shared().setLocalWriter(nullptr);
}

} // namespace
} // namespace kr::test
