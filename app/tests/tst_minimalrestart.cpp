// The restart into the minimal environment: the built-in playlists, the
// prompt before anything is handed to the daemon, and the restart itself:
// the "Restarting" sheet, the daemon's set-up, the passes over the session's
// applications, the restart request, and the cancels and failures that
// leave the computer running with the environment taken down.

#include "app/minimalrestart.h"
#include "app/tests/apptest.h"

#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using kr::app::test::pumpUntil;

namespace {

using Calls = std::vector<std::string>;

// Records the calls in order; the set-up can be held until released (it
// runs on the restart's worker).
class FakeBackend : public MinimalSystemBackend
{
public:
    // Keeps copies of what would be handed over, so a test can look at them afterwards. With
    // `accept` false it plays a backend that could not write the files, though the call is still
    // recorded.
    bool setMinimalSystemFiles(const Value::Dictionary &p, const Value::Dictionary &s) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("setMinimalSystemFiles");
        playlist = p;
        settings = s;
        return accept;
    }
    bool setupMinimalSystemEnvironment() override
    {
        // The wait below needs a unique_lock because it gives up the mutex while it blocks. That
        // lets the test's thread read `calls` and a cancel record its teardown while the worker is
        // held inside the set-up.
        std::unique_lock lock(mutex);
        calls.push_back("setup");
        changed.notify_all();
        // The predicate is checked before blocking, so with `holdSetup` false this returns at
        // once, and a release that comes early isn't lost.
        changed.wait(lock, [this] { return !holdSetup; });
        return setupSucceeds;
    }
    void teardownMinimalSystemEnvironment() override
    {
        std::lock_guard lock(mutex);
        calls.push_back("teardown");
    }
    void restartSystem() override
    {
        std::lock_guard lock(mutex);
        calls.push_back("restart");
    }
    // Returns a copy made under the lock, since the worker may add a call while the test is still
    // comparing.
    Calls recorded()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    // A test that sets `holdSetup` has to call this before the restart object goes away:
    // destroying that object waits for the worker, and the worker would still be blocked in the
    // set-up.
    void releaseSetup()
    {
        std::lock_guard lock(mutex);
        holdSetup = false;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    Calls calls;
    // By default the files are accepted and the set-up succeeds at once; a test changes just the
    // flag it is about, before starting.
    bool accept = true;
    bool holdSetup = false;
    bool setupSucceeds = true;
    Value::Dictionary playlist, settings;
};

// The session's applications: each refuses a given number of times, then
// quits; every request is recorded.
class FakeApplications : public SessionApplications
{
public:
    // Hands out only the applications still running, without their refusal counts, so the code
    // under test learns of a refusal solely from the answer to its quit request.
    std::vector<SessionApplication> applications() override
    {
        std::lock_guard lock(mutex);
        std::vector<SessionApplication> out;
        for (const auto &[app, refusals] : running)
            out.push_back(app);
        return out;
    }
    // Looks the application up by pid and returns whether it has quit. With two refusals left the
    // answers are false, false and then true, and the last one removes the entry.
    bool
    quitApplication(const SessionApplication &app, std::chrono::milliseconds timeout, int) override
    {
        std::lock_guard lock(mutex);
        asked.push_back(app.name);
        timeouts.push_back(timeout);
        for (auto it = running.begin(); it != running.end(); ++it) {
            if (it->first.pid != app.pid)
                continue;
            if (it->second != 0) {
                // Only a positive count goes down, so -1 never reaches 0 and such an application
                // refuses however often it is asked.
                if (it->second > 0)
                    --it->second;
                return false;
            }
            // Erasing invalidates the iterator, so the function has to return here and not go on
            // with the loop.
            running.erase(it);
            return true;
        }
        // An application that is no longer in the list counts as having quit.
        return true;
    }
    Calls askedSoFar()
    {
        std::lock_guard lock(mutex);
        return asked;
    }
    std::mutex mutex;
    // Refusals left (-1: refuses for ever).
    std::vector<std::pair<SessionApplication, int>> running;
    Calls asked;
    std::vector<std::chrono::milliseconds> timeouts;
};

} // namespace

TEST(MinimalRestart, TheDefragmentAndRepairToolsHavePlaylists)
{
    const std::string defrag = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
    const std::string repair = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
    auto d = actionPlaylistForTool(defrag);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["pid"], Value(defrag));
    // Defragmenting brings a repair along as its second action, in this order, while the repair
    // tool's own playlist holds a single action.
    EXPECT_EQ((*d)["actions"], Value::array({Value(defrag), Value(kStartupRepairActionID)}));
    EXPECT_EQ((*d)["description"].toString(),
              "In order to defragment the startup volume, the system must be restarted into a "
              "minimal environment where Korvane has exclusive access to the volume.\n\nDuring "
              "this time you will not be able to use your computer for other purposes.");
    auto r = actionPlaylistForTool(repair);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["actions"], Value::array({Value(repair)}));
    // rfind with position 0 can only match at the very start, so this is a prefix test: 0 means
    // the text begins that way.
    EXPECT_EQ((*r)["description"].toString().rfind("In order to repair the startup volume", 0), 0u);
    // A well-formed identifier of another kind, an empty string and plain nonsense alike give no
    // playlist, so callers have to test the result before using it.
    for (const char *other : {"C72F1147-F31C-438E-95A9-772B89DE9550", "", "nonsense"})
        EXPECT_FALSE(actionPlaylistForTool(other)) << other;
}

TEST(MinimalRestart, ThePromptWritesOnlyWithConsentAndWithoutTheDescription)
{
    const Value::Dictionary playlist
        = *actionPlaylistForTool("E1DF596A-21AC-4692-B800-E3CDC9BDE195");
    const Value::Dictionary settings = {{"log_level", Value(int64_t(0))}};
    // `answer` is the index of the button pressed, 0 for the first. `written` says whether the
    // backend was called and `underWay` whether the restart went ahead; they differ when the
    // backend refuses the files.
    struct Case
    {
        const char *name;
        Value::Dictionary playlist;
        int answer;
        bool accept;
        Calls alerts;
        bool written;
        bool underWay;
    };
    // The description is the text of the prompt. Without it the user can't be asked, so an alert
    // replaces the prompt and nothing is handed over, even though the answer is 0.
    Value::Dictionary noDescription = playlist;
    noDescription.erase("description");
    const std::vector<Case> cases = {
        {"no description",
         noDescription,
         0,
         true,
         {"Internal Failure [OK] A resource specification is missing, please contact support."},
         false,
         false},
        {"cancel",
         playlist,
         1,
         true,
         {"Restart Required [Restart|Cancel] " + playlist.at("description").toString()},
         false,
         false},
        {"restart",
         playlist,
         0,
         true,
         {"Restart Required [Restart|Cancel] " + playlist.at("description").toString()},
         true,
         true},
        {"refused playlist",
         playlist,
         0,
         false,
         {"Restart Required [Restart|Cancel] " + playlist.at("description").toString(),
          "Restart Canceled [OK] The auto-configuration file could not be written. Please "
          "verify your startup volume is not full."},
         true,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        backend.accept = c.accept;
        Calls alerts;
        MinimalRestartPrompt prompt(backend,
                                    [&](const std::string &title,
                                        const std::vector<std::string> &buttons,
                                        const std::string &message) {
                                        // Puts one alert on one line, such as "Restart Required
                                        // [Restart|Cancel] ...", so that title, buttons, message
                                        // and the order of alerts are compared in one go.
                                        std::string line = title + " [";
                                        for (size_t i = 0; i < buttons.size(); ++i)
                                            line += (i ? "|" : "") + buttons[i];
                                        alerts.push_back(line + "] " + message);
                                        return c.answer;
                                    });
        EXPECT_EQ(prompt.promptUserAndRebootToMinimalSystem(c.playlist, settings), c.underWay);
        EXPECT_EQ(prompt.restartInProgress(), c.underWay);
        EXPECT_EQ(alerts, c.alerts);
        // The prompt on its own makes at most one backend call, handing over the files; set-up and
        // restart are not its work. No worker runs here, so `calls` is read without the lock.
        EXPECT_EQ(backend.calls.size(), c.written ? 1u : 0u);
        if (c.written) {
            // The description is only for the user and is removed from the playlist before it is
            // handed over; the other entries and the settings go through unchanged.
            EXPECT_FALSE(backend.playlist.count("description"));
            EXPECT_EQ(backend.playlist.at("pid"), playlist.at("pid"));
            EXPECT_EQ(backend.settings, settings);
        }
    }
}

namespace {

class RestartTest : public ::testing::Test
{
protected:
    RestartTest()
    {
        window.resize(600, 400);
        window.show();
    }
    // Destroying the restart waits for its worker, and that has to happen while the window, the
    // fakes, `alerts` and `requestedAt` still exist, because the hooks and the worker use them.
    ~RestartTest() override { restart.reset(); }
    // Builds the restart but doesn't start it, so a test can prepare the fakes first and connect
    // to signals before calling start().
    void make()
    {
        MinimalRestart::Hooks hooks;
        hooks.alert = [this](const std::string &title,
                             const std::vector<std::string> &,
                             const std::string &message) {
            alerts.push_back(title + ": " + message);
            return 0; // "Restart", or "OK"
        };
        hooks.window = [this] { return &window; };
        restart = std::make_unique<MinimalRestart>(backend, applications, hooks);
        // The quit timeout is only recorded by the fake and never waited for, so it can keep a
        // realistic 45 s. The pauses are cut to 10 ms for speed, while the restart delay stays at
        // 200 ms so that it can be measured.
        restart->quitTimeout = std::chrono::milliseconds(45000);
        restart->passPause = std::chrono::milliseconds(10);
        restart->setupDelay = std::chrono::milliseconds(10);
        restart->restartDelay = std::chrono::milliseconds(200);
        // Connected here so that no request can be missed; the time is compared with the moment
        // the sheet closed.
        QObject::connect(restart.get(), &MinimalRestart::restartRequested, [this] {
            requestedAt = std::chrono::steady_clock::now();
        });
    }
    bool start()
    {
        return restart->promptUserAndRebootToMinimalSystem(
            *actionPlaylistForTool("E1DF596A-21AC-4692-B800-E3CDC9BDE195"), {});
    }
    // An ASSERT that fails in here leaves only this helper and not the calling test, which then
    // goes on and fails at its next wait.
    void clickCancel()
    {
        ASSERT_TRUE(restart->sheet());
        auto *cancel = restart->sheet()->findChild<QPushButton *>("cancelRestart");
        ASSERT_TRUE(cancel);
        QTest::mouseClick(cancel, Qt::LeftButton);
    }

    QWidget window;
    FakeBackend backend;
    FakeApplications applications;
    std::unique_ptr<MinimalRestart> restart;
    Calls alerts;
    // Empty until the restart is requested, so it serves both as the time and as the sign that a
    // request was made.
    std::optional<std::chrono::steady_clock::time_point> requestedAt;
};

} // namespace

TEST_F(RestartTest, TheSheetWaitsUntilEveryApplicationQuitThenOneRestart)
{
    // The numbers are refusals. Pass one asks both and only Viewer quits; passes two and three ask
    // Editor alone, which gives in the third time.
    applications.running = {{{101, "Editor"}, 2}, {{102, "Viewer"}, 0}};
    make();
    ASSERT_TRUE(start());
    EXPECT_TRUE(restart->restartInProgress());
    // The sheet over the main window.
    QDialog *sheet = restart->sheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), &window);
    EXPECT_EQ(sheet->windowTitle(), "Restarting");
    EXPECT_EQ(sheet->findChild<QLabel *>("message")->text(),
              QString::fromUtf8("Waiting for other applications to quit\u2026"));
    EXPECT_EQ(sheet->findChild<QPushButton *>("cancelRestart")->text(), "Cancel Restart");

    std::chrono::steady_clock::time_point closedAt;
    QObject::connect(
        sheet, &QDialog::finished, [&] { closedAt = std::chrono::steady_clock::now(); });
    // The restart moves on through timers, signals and a worker, so the event loop has to run
    // until the condition holds; a plain sleep would block it.
    ASSERT_TRUE(pumpUntil([&] { return requestedAt.has_value(); }));
    // The editor refused twice: asked in each of three passes, 45 s each.
    EXPECT_EQ(applications.askedSoFar(), (Calls{"Editor", "Viewer", "Editor", "Editor"}));
    for (auto timeout : applications.timeouts)
        EXPECT_EQ(timeout, std::chrono::milliseconds(45000));
    EXPECT_FALSE(restart->sheet());
    // The request has to come about 200 ms after the sheet has closed. The limit of 190 leaves
    // room for a timer that fires slightly early.
    EXPECT_GE(*requestedAt - closedAt, std::chrono::milliseconds(190));
    // A restart that succeeds has no teardown in its record: the environment must still be in
    // place when the computer goes down.
    EXPECT_EQ(backend.recorded(), (Calls{"setMinimalSystemFiles", "setup", "restart"}));
    EXPECT_TRUE(restart->restartInProgress());
    EXPECT_TRUE(alerts.size() == 1 && alerts[0].rfind("Restart Required", 0) == 0);
}

TEST_F(RestartTest, ACancelDuringASlowSetUpTearsDownTwiceAndNeverRestarts)
{
    backend.holdSetup = true;
    make();
    ASSERT_TRUE(start());
    // Two calls mean that the files are handed over and the worker is now held inside the set-up,
    // which is the moment this cancel is meant to hit.
    ASSERT_TRUE(pumpUntil([&] { return backend.recorded().size() == 2; }));
    bool canceled = false;
    QObject::connect(restart.get(), &MinimalRestart::restartCanceled, [&] { canceled = true; });
    clickCancel();
    ASSERT_TRUE(pumpUntil([&] { return canceled; }));
    EXPECT_FALSE(restart->restartInProgress());
    EXPECT_FALSE(restart->sheet());
    // The cancel took the environment down (the daemon removes the files).
    EXPECT_EQ(backend.recorded(), (Calls{"setMinimalSystemFiles", "setup", "teardown"}));
    // The set-up ends: the worker sees the cancel and takes it down too.
    backend.releaseSetup();
    ASSERT_TRUE(pumpUntil([&] { return backend.recorded().size() == 4; }));
    // Waits for the worker to finish, so the comparison below would also catch a restart request
    // made after the second teardown.
    restart.reset();
    EXPECT_EQ(backend.recorded(),
              (Calls{"setMinimalSystemFiles", "setup", "teardown", "teardown"}));
    EXPECT_TRUE(applications.askedSoFar().empty());
}

TEST_F(RestartTest, AFailedSetUpCancelsWithItsAlert)
{
    backend.setupSucceeds = false;
    // This application would quit at the first request, so an empty list of requests at the end
    // shows that the passes never began.
    applications.running = {{{101, "Editor"}, 0}};
    make();
    ASSERT_TRUE(start());
    // The first alert is the prompt, answered with "Restart", and the second reports the failure.
    ASSERT_TRUE(pumpUntil([&] { return alerts.size() == 2; }));
    EXPECT_EQ(alerts[1], "Restart Canceled: The minimal environment could not be created.");
    EXPECT_FALSE(restart->restartInProgress());
    EXPECT_FALSE(restart->sheet());
    EXPECT_EQ(backend.recorded(), (Calls{"setMinimalSystemFiles", "setup", "teardown"}));
    EXPECT_TRUE(applications.askedSoFar().empty());
}

TEST_F(RestartTest, ACancelStopsThePassesOverARefusingApplication)
{
    applications.running = {{{101, "Stubborn"}, -1}};
    make();
    ASSERT_TRUE(start());
    // Three requests to the only application mean that the passes are repeating, so the cancel
    // comes in the middle of them.
    ASSERT_TRUE(pumpUntil([&] { return applications.askedSoFar().size() >= 3; }));
    clickCancel();
    ASSERT_TRUE(pumpUntil([&] { return !restart->restartInProgress(); }));
    restart.reset(); // waits for the worker
    const Calls asked = applications.askedSoFar();
    // Just one teardown here, unlike the cancel during the set-up, because the set-up had already
    // ended when the user cancelled.
    EXPECT_EQ(backend.recorded(), (Calls{"setMinimalSystemFiles", "setup", "teardown"}));
    EXPECT_FALSE(requestedAt);
    // Nothing more after the worker ended.
    EXPECT_EQ(applications.askedSoFar(), asked);
}

TEST_F(RestartTest, CancelAtThePromptWritesNothingAndShowsNoSheet)
{
    make();
    MinimalRestart::Hooks hooks;
    hooks.alert = [](const std::string &, const std::vector<std::string> &, const std::string &) {
        return 1; // "Cancel"
    };
    // A second object with its own hooks, since those of the fixture always answer "Restart". It
    // shares the fixture's backend, so any call it made would show up there.
    MinimalRestart declined(backend, applications, hooks);
    EXPECT_FALSE(declined.promptUserAndRebootToMinimalSystem(
        *actionPlaylistForTool("E1DF596A-21AC-4692-B800-E3CDC9BDE195"), {}));
    EXPECT_FALSE(declined.sheet());
    EXPECT_FALSE(declined.restartInProgress());
    EXPECT_TRUE(backend.recorded().empty());
}

// A window whose left half is black and right half white: a blur over it
// greys the border.
void paintHalves(QWidget &window)
{
    // In a window 600 wide the halves start at 0 and 300 and are 300 wide each. The window owns
    // them as children.
    for (int half = 0; half < 2; ++half) {
        auto *side = new QWidget(&window);
        side->setGeometry(half * window.width() / 2, 0, window.width() / 2, window.height());
        QPalette p = side->palette();
        p.setColor(QPalette::Window, half ? Qt::white : Qt::black);
        side->setPalette(p);
        // Without this the plain child widget would not paint its palette colour, and the window's
        // own background would show through.
        side->setAutoFillBackground(true);
        // The fixture has already shown the window, so children added now have to be shown one by
        // one.
        side->show();
    }
}

// The grey of the pixels on both sides of the border (0 black, 255 white).
std::pair<int, int> borderGreys(QWidget &window)
{
    // Grabbing the window renders its child widgets too, so a blur laid over the content is part
    // of the picture.
    const QImage image = window.grab().toImage();
    // The border lies between columns x - 1 and x: in an image 600 wide, 299 is the last black
    // column and 300 the first white one.
    const int x = image.width() / 2, y = image.height() / 2;
    return {qGray(image.pixel(x - 1, y)), qGray(image.pixel(x, y))};
}

TEST_F(RestartTest, TheWindowIsBlurredFromThePromptUntilTheSheetEnds)
{
    paintHalves(window);
    // The unblurred border has to read exactly 0 and 255 first, otherwise the grey values further
    // down would prove nothing.
    ASSERT_EQ(borderGreys(window), std::make_pair(0, 255));
    backend.holdSetup = true;
    // Under the prompt: the blurred picture covers the window's content.
    std::optional<std::pair<int, int>> underPrompt;
    MinimalRestart::Hooks hooks;
    hooks.window = [this] { return &window; };
    int answer = 1;
    // The greys are sampled inside the alert because that is the only time the prompt is up.
    // `answer` is captured by reference, so the same hooks serve the cancelled run and the
    // accepted one.
    hooks.alert = [&](const std::string &, const std::vector<std::string> &, const std::string &) {
        underPrompt = borderGreys(window);
        return answer;
    };
    {
        // "Cancel": the blur goes with the prompt.
        MinimalRestart declined(backend, applications, hooks);
        EXPECT_FALSE(declined.promptUserAndRebootToMinimalSystem(
            *actionPlaylistForTool("E1DF596A-21AC-4692-B800-E3CDC9BDE195"), {}));
        ASSERT_TRUE(underPrompt);
        // The limits 20 and 235 lie the same distance inside 0 and 255, so a sharp border fails
        // both checks and a clear blur passes them.
        EXPECT_GT(underPrompt->first, 20);
        EXPECT_LT(underPrompt->second, 235);
        EXPECT_FALSE(declined.blur());
        EXPECT_EQ(borderGreys(window), std::make_pair(0, 255));
        EXPECT_TRUE(backend.recorded().empty());
    }
    // "Restart": it stays under the sheet until the sheet ends.
    underPrompt.reset();
    answer = 0;
    restart = std::make_unique<MinimalRestart>(backend, applications, hooks);
    // Only the set-up delay is shortened, as this run is cancelled during the set-up and never
    // reaches the passes or the restart.
    restart->setupDelay = std::chrono::milliseconds(10);
    ASSERT_TRUE(start());
    ASSERT_TRUE(underPrompt);
    EXPECT_GT(underPrompt->first, 20);
    ASSERT_TRUE(restart->blur());
    EXPECT_EQ(restart->blur()->geometry(), window.rect());
    ASSERT_TRUE(pumpUntil([&] { return restart->sheet() && restart->sheet()->isVisible(); }));
    const auto underSheet = borderGreys(window);
    EXPECT_GT(underSheet.first, 20);
    EXPECT_LT(underSheet.second, 235);
    ASSERT_TRUE(pumpUntil([&] { return backend.recorded().size() == 2; }));
    clickCancel();
    backend.releaseSetup();
    // The four calls are the files, the set-up and two teardowns. Waiting for the last one makes
    // sure that the worker got past the held set-up before the blur is checked.
    ASSERT_TRUE(pumpUntil([&] { return backend.recorded().size() == 4; }));
    EXPECT_FALSE(restart->blur());
    EXPECT_EQ(borderGreys(window), std::make_pair(0, 255));
}

TEST_F(RestartTest, Gallery)
{
    backend.holdSetup = true;
    make();
    ASSERT_TRUE(start());
    QDialog *sheet = restart->sheet();
    ASSERT_TRUE(sheet);
    // The sheet has to be on the screen before it is grabbed, so the picture shows it laid out as
    // the user would see it.
    ASSERT_TRUE(pumpUntil([&] { return sheet->isVisible(); }));
    const QImage image = sheet->grab().toImage();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(image.save(folder + "/restartingsheet.png"));
    // Counts the distinct colours as a rough sign that the sheet was drawn: a blank or nearly
    // blank picture would have three or fewer.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 3u);
    // Cancelled once the set-up is under way, as the slow set-up case.
    ASSERT_TRUE(pumpUntil([&] { return backend.recorded().size() == 2; }));
    clickCancel();
    backend.releaseSetup();
    ASSERT_TRUE(pumpUntil([&] { return backend.recorded().size() == 4; }));
}
