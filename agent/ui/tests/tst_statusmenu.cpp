// The agent's status menu: the media part over the device and volume lists,
// the static part under its settings, the icon and the reset item over the
// scheduler's state, the commands, and the mirroring of the main
// application's settings.

#include "agent/agentcontroller.h"
#include "agent/agentsettings.h"
#include "agent/ui/agentuicontroller.h"
#include "agent/ui/tests/agentuitest.h"
#include "kittest.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWidgetAction>
#include <QWindow>

#include <algorithm>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::agent;
using namespace kr::agent::test;

namespace {

// Every hook a controller calls ends in a member of this fixture, so a test triggers an action and
// then reads the matching list or counter. The hooks capture the fixture itself. Controllers are
// locals of the test bodies and so are gone before the members their hooks write to.
class StatusMenuTest : public AgentUITest
{
protected:
    // Returned by value, so a test can replace or add a single hook (image, terminate,
    // trayAvailable) before building a controller of its own, without touching what other
    // controllers were given.
    AgentUIServices services()
    {
        AgentUIServices s;
        s.settings = settings.get();
        s.taskController = &tasks;
        s.workspaceCenter = &workspace;
        s.korvanePath = [this] { return korvanePath; };
        // Records the argument as it came, empty optional included, so a launch without a tool
        // selection can be told from one that carries it.
        s.launchKorvaneWithToolSelection = [this](const std::optional<Value::Dictionary> &d) {
            launches.push_back(d);
            return true;
        };
        s.log = [this](const std::string &line) { logLines.push_back(line); };
        // Joins the trigger and its explanation into one string, so that one comparison checks
        // both texts and the number of watches started.
        s.startKernelLogWatcher = [this](const std::string &trigger, const std::string &why) {
            triggers.push_back(trigger + " / " + why);
        };
        s.serviceTasksRunning = [this] { return serviceBusy; };
        s.showPreferences = [this] { ++preferences; };
        s.showEventViewer = [this] { ++viewers; };
        s.openApplication = [this](const std::string &path) { opened.push_back(path); };
        return s;
    }
    // Controllers made in one test share the settings, the task controller and the workspace
    // centre. Values in defaults that shape the menu are written before this call, and a test that
    // changes them makes a new controller.
    std::unique_ptr<KRAgentUIController> make()
    {
        return std::make_unique<KRAgentUIController>(services());
    }
    // The menu as titles ("-" for a separator), down to the static part.
    static std::vector<std::string> mediaPart(KRAgentUIController &ui)
    {
        std::vector<std::string> out;
        const auto actions = ui.statusMenu()->actions();
        // Relies on the static part being the tail of the menu: whatever precedes its last
        // staticItems() actions is media. With 13 actions of which 10 are static, the first 3 are
        // returned.
        const size_t media = size_t(actions.size()) - ui.staticItems();
        for (size_t i = 0; i < media; ++i)
            out.push_back(actions[int(i)]->isSeparator() ? "-"
                                                         : actions[int(i)]->text().toStdString());
        return out;
    }
    // Walks the whole menu, so it gives the static part alone only while no devices or volumes
    // have been set. It uses object names where mediaPart uses titles, which keeps the order
    // checks apart from the wording.
    static std::vector<std::string> staticPart(KRAgentUIController &ui)
    {
        std::vector<std::string> out;
        for (QAction *a : ui.statusMenu()->actions())
            out.push_back(a->isSeparator() ? "-" : a->objectName().toStdString());
        return out;
    }

    tasks::KRTaskController tasks;
    // Separate from the default centre: notices about other applications ending are posted here,
    // while media, task and settings notices go through NotificationCenter::defaultCenter().
    NotificationCenter workspace;
    // An empty optional means that the main application was not found. The menu then has no
    // openKorvane item.
    std::optional<std::string> korvanePath = std::string("/Applications/Korvane.app");
    std::vector<std::optional<Value::Dictionary>> launches;
    std::vector<std::string> logLines;
    std::vector<std::string> triggers;
    std::vector<std::string> opened;
    // Changing it notifies nobody, so a controller sees the new value only by calling the hook
    // again.
    bool serviceBusy = false;
    int preferences = 0;
    int viewers = 0;
};

TEST_F(StatusMenuTest, MediaPartListsDevicesThenASeparatorThenVolumesNotListedYet)
{
    auto a = makeMedium("sda", "Alpha", false);
    auto b = makeMedium("sdb", "Bravo");
    auto c = makeMedium("sdc1", "Charlie");
    struct Case
    {
        std::vector<media::MediaPtr> devices;
        std::vector<media::MediaPtr> volumes;
        std::vector<std::string> expected;
    };
    // In the first row Bravo is both a device and a volume and is listed once, among the devices,
    // leaving Charlie alone after the separator. Without devices the separator still leads the
    // volumes; without volumes there is none. The last row gives one device twice: it gets one
    // entry, and Charlie follows it directly.
    const std::vector<Case> cases = {
        {{a, b}, {b, c}, {"Alpha", "Bravo", "-", "Charlie"}},
        {{}, {b, c}, {"-", "Bravo", "Charlie"}},
        {{a, b}, {}, {"Alpha", "Bravo"}},
        {{}, {}, {}},
        {{a, a}, {c}, {"Alpha", "Charlie"}},
    };
    // From here c is the case and hides the medium of the same name.
    for (const auto &c : cases) {
        auto ui = make();
        // Read before any media are set, so the comparison below also shows that adding media
        // leaves the static count alone. In the first row the menu must have grown by exactly four
        // actions.
        const size_t staticItems = ui->staticItems();
        ui->setDevices(c.devices);
        ui->setVolumes(c.volumes);
        EXPECT_EQ(mediaPart(*ui), c.expected);
        EXPECT_EQ(size_t(ui->statusMenu()->actions().size()) - c.expected.size(), staticItems);
        // The static part begins with its separator.
        EXPECT_TRUE(ui->statusMenu()->actions()[int(c.expected.size())]->isSeparator());
    }
}

TEST_F(StatusMenuTest, RebuildsReuseEachMediumsItemAndDropGoneMedia)
{
    auto ui = make();
    auto a = makeMedium("sda", "Alpha", false);
    auto b = makeMedium("sdb1", "Bravo");
    ui->setDevices({a});
    ui->setVolumes({b});
    QAction *itemA = ui->itemForMedia(a);
    QAction *itemB = ui->itemForMedia(b);
    ASSERT_TRUE(itemA && itemB);
    EXPECT_EQ(itemA->menu(), ui->menuForMedia(a));
    // Both kinds of information change and a repeated volume list go through an update. The
    // pointers compared afterwards are the ones fetched before, so an item that was deleted and
    // made again under the same title would not pass.
    ui->volumeInfoDidChange(b);
    ui->deviceInfoDidChange(a);
    ui->setVolumes({b});
    EXPECT_EQ(ui->itemForMedia(a), itemA);
    EXPECT_EQ(ui->itemForMedia(b), itemB);
    EXPECT_EQ(mediaPart(*ui), (std::vector<std::string>{"Alpha", "-", "Bravo"}));
    // With no volumes left the separator goes as well as Bravo. Bravo's submenu is only out of the
    // list at this point, not deleted, which is why it can still be fetched below.
    ui->setVolumes({});
    EXPECT_EQ(mediaPart(*ui), (std::vector<std::string>{"Alpha"}));
    // A medium that has disappeared takes its submenu with it at the next
    // rebuild; while it is listed its item stays.
    QPointer<QMenu> submenu = ui->menuForMedia(b);
    ui->setDevices({a});
    EXPECT_FALSE(submenu.isNull());
    // The notice alone is not expected to delete anything; the setDevices call after it is the
    // rebuild that does.
    NotificationCenter::defaultCenter().post(media::kMediaDisappeared, b);
    ui->setDevices({a});
    EXPECT_TRUE(submenu.isNull());
    EXPECT_EQ(ui->menuForMedia(b), nullptr);
    // The test gives up its own reference next. If the controller still held a shared pointer to
    // the medium, in a menu or a list, the weak pointer would not expire.
    std::weak_ptr<media::ExtFSMedia> gone = b;
    b.reset();
    EXPECT_TRUE(gone.expired()) << "nothing keeps the medium";
}

// Rebuilding the media part again and again keeps one separator; while the
// menu is open, changes wait until it closes, so that nothing moves under
// the pointer.
TEST_F(StatusMenuTest, RebuildsLeaveNothingBehindAndWaitWhileTheMenuIsOpen)
{
    auto ui = make();
    auto a = makeMedium("sda", "Alpha", false);
    auto b = makeMedium("sdb", "Bravo", false);
    auto c = makeMedium("sdc1", "Charlie");
    ui->setDevices({a, b});
    ui->setVolumes({c});
    // Counts the menu's child objects rather than its listed actions. An action taken out of the
    // menu but never deleted would be missing from actions() yet still be a child, and only this
    // count would show it.
    auto actions = [&] {
        return ui->statusMenu()->findChildren<QAction *>(Qt::FindDirectChildrenOnly).size();
    };
    const auto before = actions();
    for (int i = 0; i < 20; ++i)
        ui->setVolumes({c});
    EXPECT_EQ(actions(), before) << "a rebuild left an action behind";

    // The signal is emitted by hand, so the controller takes the menu as open without a popup on
    // screen.
    emit ui->statusMenu()->aboutToShow();
    ui->setDevices({b});
    ui->setVolumes({});
    // Both changes above are held back, so the old four entries are still there. After the
    // closing, one rebuild must show the result of both: Alpha, Charlie and the separator gone.
    EXPECT_EQ(mediaPart(*ui), (std::vector<std::string>{"Alpha", "Bravo", "-", "Charlie"}));
    emit ui->statusMenu()->aboutToHide();
    // The held rebuild runs once the closing has been handled.
    pump();
    EXPECT_EQ(mediaPart(*ui), (std::vector<std::string>{"Bravo"}));
}

TEST_F(StatusMenuTest, WithoutATrayIconTheItemsAndSubmenusStillExist)
{
    defaults->set(kMonitorShowMenuKey, Value(false));
    auto ui = make();
    auto a = makeMedium("sda", "Alpha", false);
    // Made before the device is listed, so the task already exists when the submenu is first built
    // and must appear there as its one task view.
    auto task = makeTask(a, tasks);
    ui->setDevices({a});
    // Called although the setting is off: showing the agent must not bring up a status item
    // against the setting.
    ui->showWindow();
    EXPECT_EQ(ui->statusItem(), nullptr);
    ASSERT_NE(ui->menuForMedia(a), nullptr);
    EXPECT_EQ(ui->menuForMedia(a)->taskItemViews().size(), 1u);
    // With the setting on, one status item carries the menu.
    defaults->set(kMonitorShowMenuKey, Value(true));
    auto shown = make();
    shown->showWindow();
    QSystemTrayIcon *item = shown->statusItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->contextMenu(), shown->statusMenu());
    // Showing again must keep the same item; a second one would put two icons in the tray.
    shown->showWindow();
    EXPECT_EQ(shown->statusItem(), item);
}

TEST_F(StatusMenuTest, StaticPartFollowsBadgeQuitAndTheMainApplicationsPath)
{
    struct Case
    {
        bool badge;
        bool quit;
        bool korvane;
        std::vector<std::string> expected;
    };
    // Each optional item brings its own separator. The first row has 11 entries and the last 7,
    // the difference being openKorvane and badge with one separator each. Quit takes the place of
    // disable at the end, so exactly one of the two is present in each row.
    const std::vector<Case> cases = {
        {true,
         false,
         true,
         {"-",
          "eventViewer",
          "resetErrors",
          "-",
          "openKorvane",
          "-",
          "preferences",
          "-",
          "badge",
          "-",
          "disable"}},
        {false,
         true,
         true,
         {"-", "eventViewer", "resetErrors", "-", "openKorvane", "-", "preferences", "-", "quit"}},
        {true,
         true,
         false,
         {"-", "eventViewer", "resetErrors", "-", "preferences", "-", "badge", "-", "quit"}},
        {false,
         false,
         false,
         {"-", "eventViewer", "resetErrors", "-", "preferences", "-", "disable"}},
    };
    for (const auto &c : cases) {
        defaults->set(kMonitorHasBadgeItemKey, Value(c.badge));
        defaults->set(kMonitorHasQuitItemKey, Value(c.quit));
        korvanePath = c.korvane ? std::optional<std::string>("/opt/Korvane.app") : std::nullopt;
        auto ui = make();
        EXPECT_EQ(staticPart(*ui), c.expected) << c.badge << c.quit << c.korvane;
        EXPECT_EQ(ui->staticItems(), c.expected.size());
        // No task has reported a problem, so there is nothing to reset, whichever items the row
        // shows.
        EXPECT_FALSE(ui->staticItem("resetErrors")->isEnabled());
        EXPECT_TRUE(ui->staticItem("eventViewer")->isEnabled());
    }
    // Removing the keys brings back the default values, under which the menu ends with the disable
    // item rather than quit. The text checks below depend on that, since they fetch disable by
    // name.
    defaults->remove(kMonitorHasBadgeItemKey);
    defaults->remove(kMonitorHasQuitItemKey);
    korvanePath = "/opt/Korvane.app";
    auto ui = make();
    EXPECT_EQ(ui->staticItem("preferences")->text(), QString("Preferences") + QChar(0x2026));
    EXPECT_EQ(ui->staticItem("disable")->text(), QString("Disable Vigilor™"));
    EXPECT_EQ(ui->staticItem("eventViewer")->text(), "Event Viewer");
    EXPECT_EQ(ui->staticItem("resetErrors")->text(), "Reset Errors and Warnings");
}

TEST_F(StatusMenuTest, BadgeShowsTheProductAndItsIcon)
{
    QImage vigilor(48, 48, QImage::Format_ARGB32);
    vigilor.fill(Qt::green);
    std::vector<QString> asked;
    auto s = services();
    // Answers for the badge's picture only and returns a null image for the rest, which makes the
    // controller fall back to the drawn status images. The names asked for are kept to show that
    // the bundle was tried first.
    s.image = [&](const QString &name) {
        asked.push_back(name);
        return name == "vigilor.png" ? vigilor : QImage();
    };
    KRAgentUIController ui(s);
    auto *badge = qobject_cast<QWidgetAction *>(ui.staticItem("badge"));
    ASSERT_NE(badge, nullptr);
    auto *view = static_cast<KRMediaMenuItemView *>(badge->defaultWidget());
    EXPECT_EQ(view->text(), "\nKorvane 3 Vigilor™");
    EXPECT_EQ(view->icon(), vigilor);
    EXPECT_EQ(view->revealButton(), nullptr);
    // The status images come from the bundle, else drawn ones.
    ui.showWindow();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "vigilor_menu.png"), asked.end());
    for (const char *name : {kMenuImage, kMenuHighlightImage, kMenuWarningImage, kMenuErrorImage})
        EXPECT_FALSE(agentStatusImage(name).isNull()) << name;
    // Warning and error must be distinguishable in the tray, where the picture is all the user
    // sees.
    EXPECT_NE(agentStatusImage(kMenuErrorImage), agentStatusImage(kMenuWarningImage));
}

// A desktop where no tray host answers (the offscreen platform here, a
// stock GNOME session for users): the agent opens its window, which carries
// the whole status menu, the event viewer and the preferences. Closing it
// keeps it within reach.
TEST_F(StatusMenuTest, WithoutATrayHostTheAgentsWindowCarriesTheMenu)
{
    // The hooks from services() leave trayAvailable unset, so what happens here depends on the
    // display the test runs on.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "a tray host answers on this display";
    auto ui = make();
    auto a = makeMedium("sda", "Internal Drive", false);
    auto b = makeMedium("sdb1", "Projects");
    ui->setDevices({a});
    ui->setVolumes({b});
    ui->showWindow();
    KRAgentWindow *window = ui->agentWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "Vigilor™");
    // Its menu is the status menu, media and commands alike.
    EXPECT_EQ(window->menuButton()->menu(), ui->statusMenu());
    // The media entry and the command are looked up in the same action list, which shows that the
    // window offers the full menu and not a reduced copy.
    EXPECT_NE(ui->statusMenu()->actions().indexOf(ui->itemForMedia(b)), -1);
    EXPECT_NE(ui->statusMenu()->actions().indexOf(ui->staticItem("disable")), -1);
    window->eventViewerButton()->click();
    window->preferencesButton()->click();
    EXPECT_EQ(viewers, 1);
    EXPECT_EQ(preferences, 1);
    // Closed by the user (the window manager's close), it stays within
    // reach; a second showing makes no second window.
    QCloseEvent closing;
    // Sent to the native window, the way a window manager's close arrives, rather than by calling
    // close(). The event must come back unaccepted, with the window minimized instead of hidden.
    QCoreApplication::sendEvent(window->windowHandle(), &closing);
    pump();
    EXPECT_FALSE(closing.isAccepted());
    EXPECT_TRUE(window->isMinimized());
    ui->showWindow();
    EXPECT_EQ(ui->agentWindow(), window);
    // Where a tray host answers, the tray icon is enough.
    auto s = services();
    // Overrides the real desktop, so this part gives the same result where no tray host is
    // running.
    s.trayAvailable = [] { return true; };
    KRAgentUIController withTray(s);
    withTray.showWindow();
    EXPECT_EQ(withTray.agentWindow(), nullptr);
    EXPECT_NE(withTray.statusItem(), nullptr);
}

TEST_F(StatusMenuTest, CommandsReachTheirServices)
{
    auto ui = make();
    ui->staticItem("disable")->trigger();
    ASSERT_EQ(launches.size(), 1u);
    ASSERT_TRUE(launches[0].has_value());
    // Disabling goes through the main application: it is launched with the monitor's tool ID as
    // the only entry of its selection.
    EXPECT_EQ(*launches[0], (Value::Dictionary{{"ID", Value(kMonitorToolID)}}));
    ui->staticItem("openKorvane")->trigger();
    EXPECT_EQ(opened, std::vector<std::string>{"/Applications/Korvane.app"});
    ui->staticItem("preferences")->trigger();
    ui->staticItem("eventViewer")->trigger();
    // Exactly one each: neither command runs twice, and neither sets off the other.
    EXPECT_EQ(preferences, 1);
    EXPECT_EQ(viewers, 1);
    // The kernel-log watch starts with the corruption trigger.
    EXPECT_EQ(triggers,
              std::vector<std::string>{
                  "hfs: Runtime corruption / The volume should be repaired as soon as possible."});
    // What the menu starts, in order: the mirroring, the notifiers, the
    // kernel-log watch, the secure-erase service.
    std::vector<std::string> steps;
    auto ordered = services();
    // Notes how often the settings had been mirrored at the moment the notifiers start, which puts
    // the mirroring into the recorded order although it has no hook of its own.
    ordered.startNotifiers = [&] {
        steps.push_back("notifiers after " + std::to_string(settings->mirrorCount())
                        + " mirroring");
    };
    ordered.startKernelLogWatcher
        = [&](const std::string &, const std::string &) { steps.push_back("kernel log"); };
    ordered.startServices = [&] { steps.push_back("services"); };
    ordered.makeEventViewer = [&] { steps.push_back("viewer"); };
    // The settings are shared with the controller made above, so the count does not start at zero
    // here. If it stands at 1, the first step must read "notifiers after 2 mirroring".
    const unsigned mirrored = settings->mirrorCount();
    // Construction alone runs these steps; neither showWindow nor a menu action is needed.
    KRAgentUIController started(ordered);
    EXPECT_EQ(
        steps,
        (std::vector<std::string>{"notifiers after " + std::to_string(mirrored + 1) + " mirroring",
                                  "kernel log",
                                  "viewer",
                                  "services"}));
    // Quit in its place.
    defaults->set(kMonitorHasQuitItemKey, Value(true));
    int ended = 0;
    auto s = services();
    // Counts the request in place of really ending the process, which would take the test run with
    // it.
    s.terminate = [&ended] { ++ended; };
    KRAgentUIController quitting(s);
    quitting.staticItem("quit")->trigger();
    EXPECT_EQ(ended, 1);
}

TEST_F(StatusMenuTest, IconFollowsTheWorstStateAndTheResetItemAcknowledges)
{
    auto ui = make();
    ui->showWindow();
    auto medium = makeMedium("sda", "Alpha", false);
    auto warned = makeTask(medium, tasks);
    auto failed = makeTask(medium, tasks);
    EXPECT_EQ(ui->currentImageName(), kMenuImage);
    QAction *reset = ui->staticItem("resetErrors");

    // The warning comes first and the error second, so the icon has to climb from one to the
    // other. The warned task keeps its flag, and the error must outrank it.
    warned->setFlags(tasks::TaskFlag::Warning);
    tasks.handleTaskError(warned);
    EXPECT_EQ(ui->currentImageName(), kMenuWarningImage);
    EXPECT_TRUE(reset->isEnabled());
    failed->setFlags(tasks::TaskFlag::Error);
    tasks.handleTaskError(failed);
    EXPECT_EQ(ui->currentImageName(), kMenuErrorImage);

    // Another controller's state changes nothing.
    tasks::KRTaskController other;
    auto elsewhere = makeTask(medium, other);
    // A warning is used on purpose: if the menu took this for its own controller's latest state,
    // the icon would drop from error to warning.
    elsewhere->setFlags(tasks::TaskFlag::Warning);
    other.handleTaskError(elsewhere);
    EXPECT_EQ(ui->currentImageName(), kMenuErrorImage);

    // Created only now, so that the notices from the set-up above are not among those counted.
    tasks::test::Recorder recorder;
    reset->trigger();
    EXPECT_EQ(logLines, std::vector<std::string>{"Reset errors and warnings."});
    ASSERT_EQ(recorder.count(tasks::kTaskErrorAck), 1u);
    // The acknowledgement carries no details, so it names no single task and stands for all of
    // them.
    for (const auto &n : recorder.seen) {
        if (n.name == tasks::kTaskErrorAck) {
            EXPECT_TRUE(n.userInfo.empty());
        }
    }
    EXPECT_FALSE(reset->isEnabled());
    // The acknowledgement brings the no-error state: the normal icon, the
    // item stays disabled.
    EXPECT_EQ(ui->currentImageName(), kMenuImage);
    EXPECT_FALSE(reset->isEnabled());

    // A no-error state leaves an enabled item as it is.
    failed->setAcked(false);
    failed->setFlags(tasks::TaskFlag::Error);
    tasks.handleTaskError(failed);
    EXPECT_TRUE(reset->isEnabled());
    // Posted by hand while the task still has an unacknowledged error. The icon must follow what
    // the controller reports when asked, not the name of the notice.
    NotificationCenter::defaultCenter().post(tasks::kTaskControllerHasNoError,
                                             static_cast<tasks::KRTaskController *>(&tasks));
    EXPECT_EQ(ui->currentImageName(), kMenuErrorImage) << "the controller still reports its error";
    failed->setAcked(true);
    // No task is passed, so the controller only works out its state again. With the error
    // acknowledged the icon returns to normal, but the item stays enabled: triggering it is what
    // disables it.
    tasks.handleTaskError(nullptr);
    EXPECT_EQ(ui->currentImageName(), kMenuImage);
    EXPECT_TRUE(reset->isEnabled());
}

TEST_F(StatusMenuTest, HighlightImageShowsWhileTheMenuIsOpen)
{
    auto ui = make();
    ui->showWindow();
    EXPECT_FALSE(ui->highlighted());
    emit ui->statusMenu()->aboutToShow();
    EXPECT_TRUE(ui->highlighted());
    emit ui->statusMenu()->aboutToHide();
    EXPECT_FALSE(ui->highlighted());
    EXPECT_EQ(ui->currentImageName(), kMenuImage);
}

TEST_F(StatusMenuTest, ToolRunsWhileASchedulerOrEraseTaskRuns)
{
    auto ui = make();
    EXPECT_FALSE(ui->isToolRunning());
    // The medium is a temporary, so the task is built without the test keeping any reference to
    // it.
    auto task = makeTask(makeMedium("sda", "Alpha", false), tasks);
    task->setFlags(tasks::TaskFlag::Running);
    EXPECT_TRUE(ui->isToolRunning());
    task->clearFlags(tasks::TaskFlag::Running);
    EXPECT_FALSE(ui->isToolRunning());
    serviceBusy = true;
    EXPECT_TRUE(ui->isToolRunning());
}

TEST_F(StatusMenuTest, MirrorsOnOthersSettingsNoticesAndTheMainApplicationsEnd)
{
    auto ui = make();
    // Later checks are relative to this count, which leaves open how many mirrorings construction
    // takes beyond the first.
    const unsigned atStart = settings->mirrorCount();
    EXPECT_GE(atStart, 1u) << "mirrored once when made";
    // The sender's bundle ID travels in the user info under the notification's own name. It is
    // stored as a std::string, and std::any gives a value back only as the exact type put in,
    // hence the explicit conversions in the notices below.
    auto notice = [](const std::string &sender) {
        NotificationCenter::defaultCenter().post(
            kSharedSettingsDidChangeNotification,
            {},
            {{kSharedSettingsDidChangeNotification, std::any(sender)}});
    };
    // The agent's own notice must not count, or each change it announces would lead it to mirror
    // again.
    notice(kAgentBundleID);
    EXPECT_EQ(settings->mirrorCount(), atStart);
    notice(kMainBundleID);
    EXPECT_EQ(settings->mirrorCount(), atStart + 1);
    workspace.post("NSWorkspaceDidTerminateApplicationNotification",
                   {},
                   {{"NSApplicationBundleIdentifier", std::any(std::string("org.example.Other"))}});
    EXPECT_EQ(settings->mirrorCount(), atStart + 1);
    workspace.post("NSWorkspaceDidTerminateApplicationNotification",
                   {},
                   {{"NSApplicationBundleIdentifier", std::any(std::string(kMainBundleID))}});
    EXPECT_EQ(settings->mirrorCount(), atStart + 2);
    // The mirrored key arrives from the main application's domain.
    Defaults main(kMainBundleID, dir.path());
    // A second Defaults object over the same directory plays the main application. It has to be
    // written out with synchronize() before the notice, since the agent reads that domain when the
    // notice arrives.
    main.set("EmailTo", Value(Value::Array{Value("ops@example.org")}));
    ASSERT_TRUE(main.synchronize().ok());
    notice(kMainBundleID);
    EXPECT_EQ(defaults->array("EmailTo").size(), 1u);
    // The notice just above brought the count to 3 over the start, after one for the settings
    // notice and one for the application's end. Once the controller is destroyed a further notice
    // must add nothing, so its observers have to go with it.
    ui.reset();
    notice(kMainBundleID);
    EXPECT_EQ(settings->mirrorCount(), atStart + 3);
}

TEST_F(StatusMenuTest, AgentWindowsMainMenuHasFileAndEdit)
{
    QWidget window;
    QMenuBar *bar = KRAgentUIController::createMainMenu(&window);
    const auto menus = bar->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), "File");
    EXPECT_EQ(menus[1]->text(), "Edit");
    std::vector<std::pair<QString, QString>> edit;
    for (QAction *a : menus[1]->menu()->actions())
        edit.emplace_back(a->text(), a->shortcut().toString());
    EXPECT_EQ(
        edit,
        (std::vector<std::pair<QString, QString>>{
            {"Copy", "Ctrl+C"}, {"Cut", "Ctrl+X"}, {"Paste", "Ctrl+V"}, {"Select All", "Ctrl+A"}}));
    // value(0) yields null for an empty menu instead of indexing past the end, so the assertion
    // after it can report the failure.
    QAction *close = menus[0]->menu()->actions().value(0);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), "Close Window");
    EXPECT_EQ(close->shortcut().toString(), "Ctrl+W");
    window.show();
    close->trigger();
    EXPECT_FALSE(window.isVisible());
}

TEST_F(StatusMenuTest, Gallery)
{
    auto ui = make();
    auto a = makeMedium("sda", "Internal Drive", false);
    auto b = makeMedium("sdb1", "Projects");
    auto c = makeMedium("sdc1", "Backup");
    ui->setDevices({a});
    ui->setVolumes({b, c});
    auto task = makeTask(b, tasks);
    task->setFlags(tasks::TaskFlag::Warning);
    task->postNotification(tasks::kTaskCreated);
    auto failing = makeTask(c, tasks);
    failing->setFlags(tasks::TaskFlag::Error);
    failing->postNotification(tasks::kTaskCreated);
    // Updated directly, so that the pictures below show the tasks' states without waiting for a
    // refresh.
    ui->menuForMedia(c)->update();
    ui->menuForMedia(b)->update();
    QMenu *menu = ui->statusMenu();
    // The menu has to be shown for its rows to be laid out; both the grab and actionGeometry
    // depend on that.
    menu->popup(QPoint(0, 0));
    pump();
    const QImage picture = menu->grab().toImage();
    EXPECT_TRUE(saveToGallery(picture, "status-menu.png"));
    // The failing volume's title is painted red.
    const QRect row = menu->actionGeometry(ui->itemForMedia(c));
    // Stops at the first pixel near the red. The tolerance of 40 is there because smoothed text
    // edges blend with the background and seldom hit the exact colour.
    bool red = false;
    for (int x = row.left(); x < row.right() && !red; ++x)
        for (int y = row.top(); y < row.bottom() && !red; ++y)
            red = static_cast<bool>(
                ui::test::colorNear(picture.pixelColor(x, y), QColor(220, 0, 0), 40));
    EXPECT_TRUE(red);
    menu->hide();
    // The window that carries the menu where the desktop has no tray host.
    auto s = services();
    // Forces the window even where a tray host is running, so the picture can be taken on any
    // display.
    s.trayAvailable = [] { return false; };
    KRAgentUIController windowed(s);
    windowed.showWindow();
    ASSERT_NE(windowed.agentWindow(), nullptr);
    windowed.agentWindow()->resize(windowed.agentWindow()->sizeHint());
    pump();
    EXPECT_TRUE(saveToGallery(windowed.agentWindow()->grab().toImage(), "agent-window.png"));
}

} // namespace
