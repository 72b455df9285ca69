// The secure-erase service: the erase task's command and progress text,
// the sorting of a selection into free-space and file erases with their
// confirmations, the task queue of the service, and the hand-over of the
// desktop entry's items over a private session bus.

#include "agent/agentchecks.h"
#include "agent/agentcontroller.h"
#include "agent/secureeraseservice.h"
#include "agent/servicecontroller.h"
#include "agent/shredtask.h"
#include "agent/tasks/tests/tasktestsupport.h"
#include "framework/product/krapplication.h"
#include "platform/fileio.h"
#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/notificationserver.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <future>
#include <map>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr::agent {
namespace {

using tasks::test::FakePort;

// Media the tests describe: facts by kernel name.
class SecureEraseTest : public tasks::test::TaskTest
{
protected:
    // Replaces the reader of medium facts with a lookup in the fixture's map. A name that isn't in
    // the map gives a default CheckMediumFacts, so a test has to enter each medium it wants to be
    // usable. The lambda holds the fixture's address, which ties it to the life of this object.
    void SetUp() override
    {
        TaskTest::SetUp();
        setMediumFactsReader([this](const media::MediaPtr &m) {
            auto it = facts.find(m->bsdName());
            return it == facts.end() ? CheckMediumFacts{} : it->second;
        });
    }
    void TearDown() override
    {
        // The installed reader points into this fixture. It is emptied while the fixture still
        // stands, so that no later test calls into a destroyed object.
        setMediumFactsReader({});
        TaskTest::TearDown();
    }
    // Describes a volume by the properties the erase tests vary. With only the first argument
    // given, the volume is mounted and not sparse, so volume(true) is the erasable case and each
    // other argument spoils one condition.
    static CheckMediumFacts volume(bool writable, bool mounted = true, bool sparse = false)
    {
        CheckMediumFacts f;
        // Both write flags move together, so this helper can't describe a writable volume on a
        // write-protected device. A test that needs that has to set the field itself.
        f.writable = f.deviceWritable = writable;
        f.mounted = mounted;
        f.drobo = sparse;
        return f;
    }
    // Looked up again on every read, not copied into a task. A test can therefore change an entry
    // after making a task and see the task react, as the mount check at the end of the first test
    // does.
    std::map<std::string, CheckMediumFacts> facts;
};

// --- The erase task ------------------------------------------------------------

TEST_F(SecureEraseTest, TaskSendsTheEraseCommand)
{
    // Has to come before the case table, because the table calls taskWithMedia while it is being
    // built, and that gives no task for a medium whose facts don't allow the erase.
    facts["sdz1"] = volume(true);
    auto disk = std::make_shared<media::ExtFSMedia>("sdz1");
    struct Case
    {
        const char *what;
        tasks::TaskPtr task;
        // Handed to setUserPattern in every case, zero included. Zero leaves the command with 3
        // passes and no "data" key, while 0xA5A5 adds the value as "data" and sends 99 as the
        // number of passes.
        uint64_t pattern;
        Value expected;
    };
    const Case cases[] = {
        {"free space",
         KRShredTask::taskWithMedia(disk),
         0,
         Value::dictionary({{"dev", Value("sdz1")},
                            {"freeSpace", Value("YES")},
                            {"numpasses", Value(int64_t(3))},
                            {"lowpri", Value(true)}})},
        {"files",
         KRShredTask::taskWithPaths({"/home/u/a", "/home/u/b c"}),
         0,
         Value::dictionary({{"fspaths", Value::array({Value("/home/u/a"), Value("/home/u/b c")})},
                            {"freeSpace", Value("NO")},
                            {"numpasses", Value(int64_t(3))},
                            {"lowpri", Value(true)}})},
        {"pattern",
         KRShredTask::taskWithPaths({"/home/u/a"}),
         0xA5A5,
         Value::dictionary({{"fspaths", Value::array({Value("/home/u/a")})},
                            {"freeSpace", Value("NO")},
                            {"numpasses", Value(int64_t(99))},
                            {"data", Value(uint64_t(0xA5A5))},
                            {"lowpri", Value(true)}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto task = std::dynamic_pointer_cast<KRShredTask>(c.task);
        ASSERT_TRUE(task);
        // Masking first means that both flags must be set, while further flags on the task don't
        // disturb the check.
        EXPECT_EQ(task->flags()
                      & (tasks::TaskFlag::HighImpact | tasks::TaskFlag::TerminateAfterFinish),
                  tasks::TaskFlag::HighImpact | tasks::TaskFlag::TerminateAfterFinish);
        EXPECT_EQ(task->strength(), 3);
        task->setUserPattern(c.pattern);
        // The port gathers starts over the whole loop. Without clearing, the second case would
        // find two entries and read the first case's command at index 0.
        port->starts.clear();
        task->run();
        ASSERT_EQ(port->starts.size(), 1u);
        EXPECT_EQ(port->starts[0].op, "startShred:");
        EXPECT_EQ(port->starts[0].command, c.expected);
        // The task itself is the delegate given to the port. The queue test relies on this when it
        // ends an erase through lastDelegate.
        EXPECT_EQ(port->lastDelegate.get(), task.get());
    }
    EXPECT_EQ(cases[0].task->name(), "Secure Erase");
    EXPECT_EQ(cases[0].task->className(), "KRShredTask");

    // Refused: the daemon's -1 is a failed start.
    port->nextSerial = -1;
    auto refused = KRShredTask::taskWithPaths({"/home/u/a"});
    EXPECT_FALSE(refused->start());

    // No task for an unwritable, sparse or unmounted medium, or no paths.
    facts["sdy1"] = volume(false);
    facts["sdx1"] = volume(true, true, true);
    facts["sdw1"] = volume(true, false);
    // Each name differs from the accepted sdz1 in a single fact, so a null result can be traced to
    // one condition: sdy1 isn't writable, sdx1 is sparse and sdw1 isn't mounted.
    for (const char *name : {"sdy1", "sdx1", "sdw1"})
        EXPECT_FALSE(KRShredTask::taskWithMedia(std::make_shared<media::ExtFSMedia>(name))) << name;
    EXPECT_FALSE(KRShredTask::taskWithMedia(nullptr));
    EXPECT_FALSE(KRShredTask::taskWithPaths({}));

    // A medium task waits while its volume is not mounted.
    auto later = KRShredTask::taskWithMedia(disk);
    // The task was made while the volume was mounted, and only then does the fact change. The
    // answer must follow the current state, so canRun can't rest on what was found when the task
    // was created.
    facts["sdz1"].mounted = false;
    EXPECT_FALSE(later->canRun());
    facts["sdz1"].mounted = true;
    EXPECT_TRUE(later->canRun());
}

TEST_F(SecureEraseTest, ProgressText)
{
    // Set before this test formats its first number, since the grouping of digits depends on the
    // locale the formatter picks up.
    setenv("LC_ALL", "en_US.UTF-8", 1);
    auto task = std::dynamic_pointer_cast<KRShredTask>(
        KRShredTask::taskWithPaths({"/home/u/dir/pattern.bin"}));
    EXPECT_EQ(task->progressDescription(), "") << "not running";
    task->run();
    ASSERT_TRUE(task->isRunning());
    EXPECT_EQ(task->progressDescription(), "Initalizing");

    tasks::test::Recorder recorder;
    // An item only names the file; the sentence stays.
    task->progressReport(Value::dictionary({{"fspath", Value("/home/u/dir/pattern.bin")}}));
    EXPECT_EQ(task->progressDescription(), "pattern.bin: Initalizing");
    drainMain();
    EXPECT_EQ(recorder.count(tasks::kTaskProgressUpdate), 0u);
    // The info word wins over the numbers sent with it: the report carries block 1 of 2, yet the
    // text speaks of preparing and shows no count. The item name from the earlier report stays in
    // front, though this one has no "fspath".
    task->progressReport(Value::dictionary({{"info", Value("alloctmp")},
                                            {"block", Value(1)},
                                            {"totalBlocks", Value(2)},
                                            {"pass", Value(1)},
                                            {"totalpasses", Value(3)}}));
    EXPECT_EQ(task->progressDescription(), "pattern.bin: Preparing free space");
    // Past the second that holds back progress notices.
    clock->advance(2);
    // The expected text is built with the same formatter the task is expected to use, so the
    // comparison holds whichever digit grouping this process ended up with.
    const std::string blocks = KRIntegerFormatter().stringFromInteger(1024) + " of "
                               + KRIntegerFormatter().stringFromInteger(4096)
                               + " blocks processed, pass 1 of 3";
    task->progressReport(Value::dictionary({{"block", Value(uint64_t(1024))},
                                            {"totalBlocks", Value(uint64_t(4096))},
                                            {"pass", Value(1)},
                                            {"totalpasses", Value(3)}}));
    // progressMsg is the sentence alone. progressDescription puts the item's name and a colon
    // before it, which is why the later check prepends "pattern.bin: " to the same string.
    EXPECT_EQ(task->progressMsg(), blocks);
    // In English (unless an earlier test of this process fixed another
    // locale for the formatters).
    if (KRIntegerFormatter().stringFromInteger(1024) != "1024") {
        // Checked against fixed text only when the formatter groups digits. If it turns 1024 into
        // plain "1024", the comma would be the only difference, and the comparison above has
        // already covered the wording.
        EXPECT_EQ(blocks, "1,024 of 4,096 blocks processed, pass 1 of 3");
    }
    // Flushing changes nothing.
    task->progressReport(Value::dictionary({{"info", Value("flushing")},
                                            {"block", Value(uint64_t(5))},
                                            {"totalBlocks", Value(uint64_t(6))},
                                            {"pass", Value(2)},
                                            {"totalpasses", Value(3)}}));
    // The flushing report carried block 5 of 6 in pass 2, and none of that may show: the sentence
    // is still the one for block 1024 in pass 1.
    EXPECT_EQ(task->progressDescription(), "pattern.bin: " + blocks);
    drainMain();
    // Four reports were sent since the recorder was made. The first, with only an item, had posted
    // nothing when counted above, so the other three account for these two notices.
    EXPECT_EQ(recorder.count(tasks::kTaskProgressUpdate), 2u);
    // The end clears both.
    task->endAsyncCommand(Value::dictionary({}));
    drainMain();
    EXPECT_EQ(task->currentItem(), "");
    EXPECT_EQ(task->progressMsg(), "");
    EXPECT_EQ(task->progressDescription(), "");
}

// --- The service -----------------------------------------------------------------

class SecureEraseServiceTest : public SecureEraseTest
{
protected:
    void SetUp() override
    {
        // The base set-up installs the facts reader that the entries below feed. A failed ASSERT
        // further down leaves this method early, and the test body is then not run.
        SecureEraseTest::SetUp();
        // home and outside are siblings, so neither path lies within the other. The system-file
        // rule is given home, which makes outside/root.txt the one prepared file that doesn't fall
        // under it.
        home = dir.path() + "/home";
        outside = dir.path() + "/outside";
        ASSERT_TRUE(makeDirectories(home + "/folder/inner").ok());
        ASSERT_TRUE(makeDirectories(outside).ok());
        for (const char *name : {"a.txt",
                                 "b.txt",
                                 "c.txt",
                                 "d.txt",
                                 "e.txt",
                                 "f.txt",
                                 "g.txt",
                                 "locked.txt",
                                 "folder/inner/x"})
            ASSERT_TRUE(writeFileAtomic(home + "/" + name, std::string("data")).ok());
        ASSERT_TRUE(writeFileAtomic(outside + "/root.txt", std::string("data")).ok());
        // The volumes: writable, read-only, sparse, and one of no known
        // medium.
        facts["sdz1"] = volume(true);
        facts["sdz2"] = volume(false);
        facts["sdz3"] = volume(true, true, true);
        facts["sdz4"] = volume(true);
        facts["sdz5"] = volume(true);
        facts["sdz6"] = volume(true);
        // Mount point to medium name. The medium names lead on to the facts above, so a path such
        // as /mnt/ro is judged in two steps: first to sdz2, then to its read-only facts.
        mounts = {{"/mnt/w", "sdz1"},
                  {"/mnt/ro", "sdz2"},
                  {"/mnt/sparse", "sdz3"},
                  {"/mnt/w4", "sdz4"},
                  {"/mnt/w5", "sdz5"},
                  {"/mnt/w6", "sdz6"},
                  {"/mnt/unknown", ""}};
        // Volumes missing here have no name, and the alert then shows the last part of the mount
        // point: /mnt/w6 appears as "w6" in the test of the alert forms.
        names = {{"/mnt/w", "Work"}, {"/mnt/w4", "Four"}, {"/mnt/w5", "Five"}};
    }
    // Builds the service's whole view of the system from the fixture's maps, and records what the
    // service shows or logs. The lambdas refer to the fixture, so a service made with them must
    // not outlive it, and changes to the maps or answers take effect at the next call.
    KRAgentServiceController::Hooks hooks()
    {
        KRAgentServiceController::Hooks h;
        h.mountedLocalVolumePaths = [this] {
            std::vector<std::string> out;
            for (const auto &[point, name] : mounts)
                out.push_back(point);
            return out;
        };
        // Null stands both for a path that is no mount point and for one whose medium is unknown.
        // Every call makes a new object, so two lookups of a path agree in the medium's name, not
        // in the pointer.
        h.mediaMountedAtPath = [this](const std::string &path) -> media::MediaPtr {
            auto it = mounts.find(path);
            if (it == mounts.end() || it->second.empty())
                return nullptr;
            return std::make_shared<media::ExtFSMedia>(it->second);
        };
        h.volumeName = [this](const std::string &path) -> std::optional<std::string> {
            auto it = names.find(path);
            return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        // The real rule, with the test's folder as home: the file outside
        // it belongs to root on the test's file system.
        h.possibleSystemFile
            = [this](const std::string &path) { return possibleSystemFile(path, home); };
        // A path containing "locked" anywhere is refused before the permissions are asked. This
        // makes the result independent of the user running the tests, since access() with W_OK
        // normally grants root a file without write bits. Keep the word out of paths that should
        // be accepted.
        h.userMayChange = [this](const std::string &path) {
            return path.find("locked") == std::string::npos && ::access(path.c_str(), W_OK) == 0;
        };
        // Records the alert and answers it from the front of the list, and says yes once the list
        // is empty. With answers {false, true} the first alert is declined, the second accepted,
        // and a third would be accepted as well.
        h.confirm = [this](const SecureEraseAlert &alert) {
            alerts.push_back(alert);
            const bool yes = answers.empty() ? true : answers.front();
            if (!answers.empty())
                answers.erase(answers.begin());
            return yes;
        };
        h.notice = [this](const std::string &title,
                          const std::string &message,
                          const std::string &button) {
            // Joined into one string so that a single comparison covers title, message and button.
            notices.push_back(title + "|" + message + "|" + button);
        };
        h.log = [this](const std::string &line) { logLines.push_back(line); };
        return h;
    }
    // The commands the queue sent and the tasks it holds.
    std::vector<Value> queuedCommands(KRAgentServiceController &service)
    {
        // Works for queues that hold nothing but erase tasks, because the result of the cast is
        // used at once. The order is the queue's present one, which can differ from the order of
        // adding.
        std::vector<Value> out;
        for (const auto &task : service.taskQueue().tasks())
            out.push_back(std::dynamic_pointer_cast<KRShredTask>(task)->command());
        return out;
    }

    kr::test::TempDir dir;
    std::string home, outside;
    std::map<std::string, std::string> mounts;
    std::map<std::string, std::string> names;
    // In the order shown. When a selection holds both kinds, the free-space alert is at index 0
    // and the file alert at index 1.
    std::vector<SecureEraseAlert> alerts;
    // Used up as alerts come, so a test that runs the service again has to fill it anew or get yes
    // for everything.
    std::vector<bool> answers;
    std::vector<std::string> notices;
    std::vector<std::string> logLines;
};

TEST_F(SecureEraseServiceTest, SelectionIsSortedConfirmedAndQueued)
{
    // Whether the test's folder counts as a system folder outside home.
    ASSERT_TRUE(possibleSystemFile(outside + "/root.txt", home))
        << "the test's folder must be root's, on the startup volume";
    KRAgentServiceController service(hooks());
    SecureEraseSelection selection;
    // Of all these items only /mnt/w and a.txt may survive. The volume is named twice, here and
    // with a trailing slash in the text, yet must come out as one name in the alert and one task
    // in the queue.
    selection.urls = {"file:///mnt/w",
                      "file:///mnt/ro/",
                      "file://" + home + "/a.txt",
                      "file:///mnt/sparse",
                      "file:///mnt/unknown"};
    // Text: one path a line.
    selection.strings
        = {home + "/missing.txt\n" + home + "/locked.txt\n" + outside + "/root.txt", "/mnt/w/"};
    service.secureEraseService(selection);

    // The alerts are there as soon as the call returns, without running the main loop: the service
    // asks and queues before it gives control back.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].message,
              "Do you want to securely erase the free space on the following volume?");
    EXPECT_EQ(alerts[0].informativeText, "Work");
    EXPECT_EQ(alerts[0].firstButton, "Erase Free Space");
    EXPECT_EQ(alerts[0].secondButton, "Cancel");
    EXPECT_EQ(alerts[1].message, "Are you sure you want to destroy the following file?");
    EXPECT_EQ(alerts[1].informativeText, "a.txt\n\nThe file cannot be recovered once destroyed.");
    EXPECT_EQ(alerts[1].firstButton, "Destroy File");
    EXPECT_TRUE(notices.empty());

    // One files task, then one per volume; the first one runs.
    const auto commands = queuedCommands(service);
    ASSERT_EQ(commands.size(), 2u);
    // The queue moved the running task to its end.
    std::vector<std::string> kinds;
    // A free-space command is known by its "dev" key, and a files command is represented by its
    // first path.
    for (const Value &c : commands)
        kinds.push_back(c.contains("dev") ? c["dev"].toString()
                                          : c["fspaths"].asArray().front().toString());
    // Sorting takes the queue's rearranging out of the comparison. The expected list is already in
    // sorted order, as the "/" that begins a path comes before the "s" of sdz1.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{home + "/a.txt", "sdz1"}));
    // Two tasks are queued but only one was sent to the port. The free-space erase waits until the
    // files are done.
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_EQ(port->starts[0].command["fspaths"], Value::array({Value(home + "/a.txt")}));
    EXPECT_TRUE(service.serviceTasksRunning());
    EXPECT_TRUE(logLines.empty());
}

TEST_F(SecureEraseServiceTest, NothingValidGivesOnlyTheNotice)
{
    KRAgentServiceController service(hooks());
    SecureEraseSelection selection;
    // Each entry fails on a ground of its own: a read-only volume, a sparse one, one with no
    // medium, a file that doesn't exist, a system file outside home, one the user may not change,
    // and a URL that names no local file.
    selection.urls = {"file:///mnt/ro",
                      "file:///mnt/sparse",
                      "file:///mnt/unknown",
                      "file://" + home + "/missing",
                      "file://" + outside + "/root.txt",
                      "file://" + home + "/locked.txt",
                      "http://example.com/x"};
    selection.strings = {""};
    service.secureEraseService(selection);
    EXPECT_TRUE(alerts.empty());
    // One notice for the whole selection, not one for each refused item, and no question is asked
    // before it.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "No Vaild Items|No valid items were found for secure erase. Items such as system "
              "and read-only files are automatically excluded.|OK");
    EXPECT_TRUE(service.taskQueue().tasks().empty());
    EXPECT_TRUE(port->starts.empty());
    EXPECT_FALSE(service.serviceTasksRunning());
}

TEST_F(SecureEraseServiceTest, AlertForms)
{
    struct Case
    {
        const char *what;
        std::vector<std::string> items;
        std::string message;
        std::string informative;
        std::string button;
    };
    // Used when the selection is a single folder. Several items get the text below, which says
    // "any folder" and appears even when, as in the last case, all of them are plain files.
    const std::string folderWarning
        = "All items contained in the folder will also be destroyed. The items cannot be "
          "recovered once destroyed.";
    const std::string itemsWarning
        = "All items contained in any folder will also be destroyed. The items cannot be "
          "recovered once destroyed.";
    // The names are sorted without regard to case: w6 comes before Work because "6" precedes "o",
    // while plain byte order would put the capital W first. Of four volumes three are named and
    // the rest is "one other item". Of seven files five are named, leaving "2 other items".
    const Case cases[] = {
        {"several volumes",
         {"/mnt/w", "/mnt/w4", "/mnt/w5", "/mnt/w6"},
         "Do you want to securely erase the free space on the following volumes?",
         "Five, Four, w6, and one other item\u2026",
         "Erase Free Space"},
        {"one folder",
         {home + "/folder"},
         "Are you sure you want to destroy the following folder?",
         "folder\n\n" + folderWarning,
         "Destroy All Items"},
        {"one file",
         {home + "/b.txt"},
         "Are you sure you want to destroy the following file?",
         "b.txt\n\nThe file cannot be recovered once destroyed.",
         "Destroy File"},
        {"several items",
         {home + "/a.txt",
          home + "/b.txt",
          home + "/c.txt",
          home + "/d.txt",
          home + "/e.txt",
          home + "/f.txt",
          home + "/g.txt"},
         "Are you sure you want to destroy the following items?",
         "a.txt, b.txt, c.txt, d.txt, e.txt, and 2 other items\u2026\n\n" + itemsWarning,
         "Destroy All Items"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is shared by all cases of the loop, so the alerts of the case before have to
        // go before this one is counted.
        alerts.clear();
        answers = {false};
        KRAgentServiceController service(hooks());
        SecureEraseSelection selection;
        for (const std::string &item : c.items)
            selection.urls.push_back("file://" + item);
        service.secureEraseService(selection);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, c.message);
        EXPECT_EQ(alerts[0].informativeText, c.informative);
        EXPECT_EQ(alerts[0].firstButton, c.button);
        EXPECT_EQ(alerts[0].secondButton, "Cancel");
        // Declined: nothing queued.
        EXPECT_TRUE(service.taskQueue().tasks().empty());
    }
}

TEST_F(SecureEraseServiceTest, CancellingTheFreeSpaceKeepsTheFiles)
{
    KRAgentServiceController service(hooks());
    // Taken in the order of the questions: no to the free space, yes to the files.
    answers = {false, true};
    SecureEraseSelection selection;
    selection.strings = {"/mnt/w\n" + home + "/a.txt\n" + home + "/b.txt"};
    service.secureEraseService(selection);
    ASSERT_EQ(alerts.size(), 2u);
    const auto commands = queuedCommands(service);
    // The two files share one task, in the order they were selected. The declined volume leaves
    // nothing behind in the queue.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["fspaths"],
              Value::array({Value(home + "/a.txt"), Value(home + "/b.txt")}));
    // Both declined: nothing.
    KRAgentServiceController other(hooks());
    // The list was emptied by the first run, so it is filled again. Otherwise both questions would
    // be answered with yes.
    answers = {false, false};
    other.secureEraseService(selection);
    EXPECT_TRUE(other.taskQueue().tasks().empty());
}

TEST_F(SecureEraseServiceTest, TheQueueRunsOneEraseAtATime)
{
    KRAgentServiceController service(hooks());
    SecureEraseSelection selection;
    // Gives three tasks, as each volume gets its own while all files go into one.
    selection.strings = {"/mnt/w\n/mnt/w4\n" + home + "/a.txt"};
    service.secureEraseService(selection);
    ASSERT_EQ(service.taskQueue().tasks().size(), 3u);
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_TRUE(service.serviceTasksRunning());
    // Each end starts the next; the last leaves the service idle.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(port->lastDelegate);
        // Ending this erase lets the queue start the next, which puts another task into
        // port->lastDelegate. The copy keeps hold of the task being ended while its own method
        // runs.
        auto delegate = port->lastDelegate;
        delegate->endAsyncCommand(Value::dictionary({}));
        drainMain();
        // A finished erase ends itself a moment later.
        clock->advance(0.2);
        // Drained a second time because the end of the task depends on the clock moved just
        // before. Only after this has the next erase been sent, ready for the next round.
        drainMain();
    }
    // The starts aren't cleared here: one before the loop, one more after each of the first two
    // ends, and none after the third, when the queue is empty.
    EXPECT_EQ(port->starts.size(), 3u);
    EXPECT_FALSE(service.serviceTasksRunning());
    EXPECT_TRUE(service.taskQueue().tasks().empty());
}

TEST_F(SecureEraseServiceTest, TheAlertFormsPressedByATimer)
{
    // Qt reads the platform when the application object is constructed, so this has to be set
    // first. The boxes then need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
    // static and not temporaries.
    static int argc = 1;
    static char name[] = "tst_agent";
    static char *argv[] = {name, nullptr};
    QApplication application(argc, argv);

    // Each box that comes up is read, then the next label is pressed.
    std::vector<std::pair<std::string, std::string>> seen;
    std::vector<QString> press;
    QTimer timer;
    timer.setInterval(10);
    // The service doesn't return while a box is up, so the test can't press a button in its own
    // sequence. The timer fires inside the box's event loop and presses it from there.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Between boxes there is nothing to press and the tick passes. A box that comes up when
        // the labels have run out is left standing, so a case must list one label for every box it
        // causes.
        if (!box || !box->isVisible() || press.empty())
            return;
        seen.emplace_back(box->text().toStdString(), box->informativeText().toStdString());
        const QString label = press.front();
        // Removed before the click, since the click closes the box and the next tick must find the
        // label for the following one.
        press.erase(press.begin());
        for (QAbstractButton *button : box->buttons())
            if (button->text() == label) {
                button->click();
                return;
            }
        ADD_FAILURE() << "no button " << label.toStdString();
        // Closes the box even though the label wasn't found. The failure is already noted, and
        // without this the box would keep the service from returning.
        box->reject();
    });
    timer.start();
    auto real = hooks();
    real.confirm = nullptr; // the agent's own box

    struct Case
    {
        const char *what;
        std::vector<std::string> items;
        std::vector<QString> press;
        std::vector<std::pair<std::string, std::string>> seen;
        // The number of tasks left after the answers: declining the volume but accepting the file
        // leaves 1, and accepting two volumes leaves 2, one for each.
        size_t queued;
    };
    const Case cases[] = {
        {"one volume declined, one file",
         {"/mnt/w", home + "/a.txt"},
         {"Cancel", "Destroy File"},
         {{"Do you want to securely erase the free space on the following volume?", "Work"},
          {"Are you sure you want to destroy the following file?",
           "a.txt\n\nThe file cannot be recovered once destroyed."}},
         1},
        {"several volumes",
         {"/mnt/w", "/mnt/w4"},
         {"Erase Free Space"},
         {{"Do you want to securely erase the free space on the following volumes?", "Four, Work"}},
         2},
        {"one folder",
         {home + "/folder"},
         {"Destroy All Items"},
         {{"Are you sure you want to destroy the following folder?",
           "folder\n\nAll items contained in the folder will also be destroyed. The items "
           "cannot be recovered once destroyed."}},
         1},
        {"several items declined",
         {home + "/a.txt", home + "/b.txt"},
         {"Cancel"},
         {{"Are you sure you want to destroy the following items?",
           "a.txt, b.txt\n\nAll items contained in any folder will also be destroyed. The "
           "items cannot be recovered once destroyed."}},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        press = c.press;
        KRAgentServiceController service(real);
        SecureEraseSelection selection;
        for (const std::string &item : c.items)
            selection.urls.push_back("file://" + item);
        service.secureEraseService(selection);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(service.taskQueue().tasks().size(), c.queued);
    }
}

TEST_F(SecureEraseServiceTest, TheProgramsOwnItemsWaitForTheLaunch)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    kr::test::PrivateSessionBus session;
    ASSERT_FALSE(session.address().empty());
    // The program's service speaks on the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
    KRAgentServiceController service(hooks());
    // Hands over the program's own items right away, but they are held until the launch notice is
    // posted. The drain after it shows that nothing was merely waiting in the main loop.
    serveSecureEraseRequests(service, std::vector<std::string>{"file://" + home + "/a.txt"});
    drainMain();
    EXPECT_TRUE(alerts.empty()) << "served before the launch completed";
    NotificationCenter::defaultCenter().post(kLaunchDidCompleteNotification);
    ASSERT_TRUE(kr::test::runMainLoopUntil([&] { return alerts.size() == 1; }));
    EXPECT_EQ(alerts[0].informativeText, "a.txt\n\nThe file cannot be recovered once destroyed.");
    // Once only; later starts hand their items over the bus.
    NotificationCenter::defaultCenter().post(kLaunchDidCompleteNotification);
    // Another start, on a thread of its own: this thread's loop answers.
    auto handedOver = std::async(std::launch::async, [&] {
        SecureEraseRequests later(session.address());
        return later.handOver({home + "/b.txt"});
    });
    // Polls with a zero wait so that the loop keeps running. Calling get() straight away would
    // block the thread that has to answer the hand-over, and neither side would move on.
    ASSERT_TRUE(kr::test::runMainLoopUntil(
        [&] { return handedOver.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(handedOver.get(), SecureEraseRequests::HandOver::Taken);
    ASSERT_TRUE(kr::test::runMainLoopUntil([&] { return alerts.size() == 2; }));
    EXPECT_EQ(alerts[1].informativeText, "b.txt\n\nThe file cannot be recovered once destroyed.");
    drainMain();
    // Still two after another drain, so the second launch notice did not serve a.txt again. Both
    // alerts were accepted by default, which explains the two tasks below.
    EXPECT_EQ(alerts.size(), 2u);
    EXPECT_EQ(service.taskQueue().tasks().size(), 2u);
    // The private bus ends with this test, so its address must not stay behind for code that runs
    // later in the process.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// --- The hand-over ---------------------------------------------------------------

TEST(SecureEraseArguments, WordsAfterTheOption)
{
    using Args = std::vector<std::string>;
    EXPECT_FALSE(secureEraseArguments({"KRAgent"}));
    EXPECT_FALSE(secureEraseArguments({"KRAgent", "-x", "y"}));
    // The option with nothing after it gives an empty list, which is different from having no list
    // at all when the option is missing.
    EXPECT_EQ(*secureEraseArguments({"KRAgent", "--secure-erase"}), Args{});
    EXPECT_EQ(*secureEraseArguments({"KRAgent", "--secure-erase", "file:///a%20b", "/c"}),
              (Args{"file:///a%20b", "/c"}));
    const auto selection = secureEraseSelectionFromArguments({"file:///a%20b", "/c\n/d", "x"});
    EXPECT_EQ(selection.urls, Args{"file:///a%20b"});
    EXPECT_EQ(selection.strings, (Args{"/c\n/d", "x"}));
}

TEST(SecureEraseRequests, TheProgramHandsItsItemsToTheRunningAgent)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    kr::test::PrivateSessionBus session;
    ASSERT_FALSE(session.address().empty());
    // Nobody there yet.
    SecureEraseRequests early(session.address());
    // With no owner on the bus the hand-over reports this instead of waiting, so the caller can
    // tell that it has to deal with the items itself.
    EXPECT_EQ(early.handOver({"file:///x"}), SecureEraseRequests::HandOver::NoAgent);

    // Declared before the agent that fills it through a reference, so it is destroyed after the
    // agent.
    std::vector<std::vector<std::string>> received;
    SecureEraseRequests agent(session.address());
    ASSERT_EQ(agent.claim([&](std::vector<std::string> items) { received.push_back(items); }),
              SecureEraseRequests::Claim::Owner);
    // Two results share the name Taken. From claim it means that another owner already has the
    // place, from handOver that the running agent accepted the items.
    SecureEraseRequests second(session.address());
    EXPECT_EQ(second.claim([](std::vector<std::string>) {}), SecureEraseRequests::Claim::Taken);

    // The agent's program as the desktop entry starts it.
    SpawnOptions options;
    options.argv = {KR_AGENT, "--secure-erase", "file:///tmp/a%20b.bin", "/tmp/c"};
    // This test doesn't put the private bus into its own environment, so the child has to be given
    // the address here to find the agent claimed above.
    options.environment = std::vector<std::string>{
        "DBUS_SESSION_BUS_ADDRESS=" + session.address(), "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    options.stdinMode = ChildIo::Null;
    auto child = spawnProcess(options);
    ASSERT_TRUE(child.ok());
    int status = -1;
    // The child needs an answer from this thread's loop before it can finish, so waitpid must not
    // block. WNOHANG returns 0 while the child runs, and status is set only once its process id
    // comes back.
    ASSERT_TRUE(kr::test::runMainLoopUntil([&] {
        int s = 0;
        if (::waitpid(child->pid, &s, WNOHANG) != child->pid)
            return false;
        status = s;
        return true;
    }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Awaited separately from the child's exit, as the callback is run from this loop. The words
    // must arrive unchanged, with %20 still escaped.
    ASSERT_TRUE(kr::test::runMainLoopUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received[0], (std::vector<std::string>{"file:///tmp/a%20b.bin", "/tmp/c"}));
}

TEST(SecureEraseEntry, TheDesktopEntryIsValid)
{
    const std::string entry
        = KR_SOURCE_DIR "/agent/resources/com.quenmoor.KRAgent.SecureErase.desktop";
    // A file that can't be read becomes an empty text, and then each of the searches below fails
    // and names its line.
    const std::string text = readFileText(entry).valueOr("");
    // The line breaks on both sides make each search match a whole line, so a longer value or a
    // commented-out line doesn't pass. %U lets the desktop pass several URLs at once, which arrive
    // as the words after the option.
    for (const char *line :
         {"\nNoDisplay=true\n",
          "\nMimeType=application/octet-stream;inode/directory;\n",
          "\nExec=/var/lib/korvane/Korvane.alias/Contents/Library/LoginItems/KRAgent.app/Contents/"
          "MacOS/KRAgent --secure-erase %U\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Placed after the text checks, which therefore run before the validator is asked for.
    KR_REQUIRE_PROGRAM("desktop-file-validate");
    auto valid = kr::test::runCommand("desktop-file-validate " + kr::test::shellQuote(entry));
    EXPECT_TRUE(valid.ok()) << valid.out << valid.err;
}

} // namespace
} // namespace kr::agent
