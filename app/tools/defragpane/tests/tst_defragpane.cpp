// The Defragment tool's pane in the main window, offscreen, with the
// engine's daemon port faked: the views and tabs, the verdicts of a load,
// the free-space and startup-volume rules, the question and its disk check,
// the unmount, the run's 512 x 512 map load, stale file reports dropped once
// the run begins, and the wait for the volume to come back.

#include "app/applicationside.h"
#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/minimalrestart.h"
#include "app/performanimationcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/confirmoperation.h"
#include "app/tools/defragpane/anidefragdelegate.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "kittest.h"
#include "media/mediaarbitration.h"
#include "platform/queue.h"
#include "uikit/beep.h"
#include "uikit/gradienttabbar.h"
#include "uikit/imagebuttons.h"
#include "uikit/kitview.h"
#include "uikit/legendview.h"
#include "uikit/tablecells.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Index of the Defragment tool in window().tools(), also what openTool is given. SetUp casts the
// delegate found there to AniDefragDelegate and stops if that fails, so a change in the order of
// the tools shows up at once.
constexpr int kDefragTool = 1;

// The daemon's side of the minimal environment, recorded.
struct MinimalSystem : MinimalSystemBackend
{
    // The playlist is recorded before the answer is given, so a refused one counts too: the
    // "playlist refused" row of the restart test still finds one entry here.
    bool setMinimalSystemFiles(const Value::Dictionary &p, const Value::Dictionary &s) override
    {
        playlists.push_back(p);
        settings = s;
        return accept;
    }
    bool setupMinimalSystemEnvironment() override { return true; }
    void teardownMinimalSystemEnvironment() override {}
    void restartSystem() override {}
    bool accept = true;
    std::vector<Value::Dictionary> playlists;
    Value::Dictionary settings;
};

// Stands in for the application around the pane. It records what the pane hands over and answers
// the restart alerts with a button chosen by the test.
struct Side : ApplicationSide
{
    void queueMediaForRemount(const media::MediaPtr &medium) override
    {
        remounts.push_back(medium);
    }
    MinimalRestartPrompt *minimalRestart() override { return &restart; }
    Value::Dictionary minimalSystemSettings() const override
    {
        // A single entry is enough to show that these settings travel with the playlist: the
        // restart test looks for this key in backend.settings.
        return {{"DisplayAnimations", Value(true)}};
    }
    std::vector<media::MediaPtr> remounts;
    MinimalSystem backend;
    // The button the user presses on each alert, and the alerts' titles
    // and messages.
    int alertAnswer = 1;
    QStringList alerts;
    // Declared after backend, which it is constructed with, because members are initialised in the
    // order they are declared. The lambda reads alertAnswer afresh at each alert, so a test can
    // change the answer between rows without building a new prompt.
    MinimalRestartPrompt restart{backend,
                                 [this](const std::string &title,
                                        const std::vector<std::string> &,
                                        const std::string &message) {
                                     // Title and message are joined as "title: message", which
                                     // lets a test check the title alone, or the title and the
                                     // opening of the message, with one startsWith.
                                     alerts << QString::fromStdString(title + ": " + message);
                                     return alertAnswer;
                                 }};
};

// Notes the map's scroll view size whenever a map load is sent.
struct Port : tools::test::FakePort
{
    // The size is noted before the command is passed on. The run enlarges or shrinks the scroll
    // view only around this call, so a look at it afterwards would find the shown size again.
    int32_t startCommand(const std::string &op,
                         Value command,
                         std::shared_ptr<HelperDelegate> delegate) override
    {
        // The pointer is null until the end of SetUp and becomes null again when the widget is
        // destroyed; loads sent at those times are passed on without a size.
        if (op == "startBitmapLoad:" && scroll)
            loadSizes.push_back(scroll->size());
        return FakePort::startCommand(op, std::move(command), std::move(delegate));
    }
    QPointer<QWidget> scroll;
    std::vector<QSize> loadSizes;
};

// Unmounts on a later turn (the mount table loses the entry).
class Arbitration : public media::MediaArbitration
{
public:
    // Only unmounting is acted out. Mounting, ejecting, claiming and releasing change nothing and
    // return 45; a test brings volumes back with remountAll instead.
    int mount(const std::string &, const std::optional<std::string> &) override { return 45; }
    int unmount(const std::string &name, bool, bool) override
    {
        requests.push_back(name);
        // Posting the work keeps the unmount in progress when the caller returns, a state that
        // tests check straight after shouldPerformAction. The name is captured as a copy because
        // the caller's reference need not live until that later turn.
        Queue::main().async([this, name] {
            std::vector<media::MountEntry> left;
            for (const auto &entry : fake->mounts()) {
                // The entry is recognised by its device numbers: an entry for the named device is
                // made up at the same mount point, and the two are the same mount when major and
                // minor both agree. If none can be made, the existing entry is kept.
                auto gone = fake->mountEntryFor(name, entry.mountPoint, "hfsplus");
                if (!gone || gone->major != entry.major || gone->minor != entry.minor)
                    left.push_back(entry);
                else
                    removed.push_back(entry);
            }
            // The table loses the entry before the completion is announced, so whoever reacts to
            // the callback already finds the volume gone from the mounts.
            fake->setMounts(left);
            controller->handleArbitrationCallback(
                "mediaOperationDidComplete:",
                Value::dictionary({{"op", "unmount"}, {"dev", name}, {"status", int64_t(0)}}));
        });
        return 0;
    }
    int eject(const std::string &) override { return 45; }
    int claim(const std::string &) override { return 45; }
    int release(const std::string &) override { return 45; }
    bool isClaimed(const std::string &) override { return false; }
    // Puts back whatever earlier unmounts took away. The removed list is emptied as part of this,
    // so a second call adds no duplicate entries.
    void remountAll()
    {
        auto entries = fake->mounts();
        entries.insert(entries.end(), removed.begin(), removed.end());
        removed.clear();
        fake->setMounts(entries);
    }

    std::vector<std::string> requests;
    std::vector<media::MountEntry> removed;
    // Both pointers are borrowed from the fixture's AppFixture and are used without a check on the
    // later turn of unmount, so they must be set before the first request.
    media::FakeDeviceSource *fake = nullptr;
    media::ExtFSMediaController *controller = nullptr;
};

void click(QWidget *button)
{
    QTest::mouseClick(
        button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() / 2));
}

// Once the confirmation sheet is up: notes its button titles and clicks the
// button tagged `tag`.
class SheetAnswerer
{
public:
    // Has to exist before the call that opens the sheet, because that call does not return until
    // the sheet is answered. The zero-interval timer then fires inside the sheet's own event loop.
    // If no sheet appears, shown stays 0.
    explicit SheetAnswerer(int tag)
    {
        m_poll.setInterval(0);
        QObject::connect(&m_poll, &QTimer::timeout, [this, tag] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            const auto buttons = modal->findChildren<ui::CellButton *>();
            // A modal window with fewer than three of these buttons is not taken for the finished
            // sheet, and the next tick looks again. Hidden buttons count here, while titles
            // collects just the visible ones.
            if (buttons.size() < 3)
                return;
            // Polling ends before the click, since a further tick during the click could answer
            // twice. An answerer therefore serves one sheet, and tests that loop over rows make a
            // new one for each row.
            m_poll.stop();
            ++shown;
            for (ui::CellButton *button : buttons)
                if (button->isVisible())
                    titles << button->title();
            for (QWidget *w : modal->findChildren<QWidget *>())
                if (auto *field = dynamic_cast<ui::TextField *>(w))
                    texts << field->stringValue();
            // The tag is a dynamic property, and a button without it reads as 0.
            for (ui::CellButton *button : buttons)
                if (button->property("tag").toInt() == tag) {
                    click(button);
                    // Leaves the loop at once, as the click may have closed the sheet and the
                    // remaining button pointers may no longer be valid.
                    return;
                }
        });
        m_poll.start();
    }
    int shown = 0;
    QStringList titles;
    // The sheet's texts: its title, warning and description.
    QStringList texts;

private:
    QTimer m_poll;
};

// Gives each test a main window with the Defragment tool open, where daemon commands, unmounts,
// restart alerts and delayed calls are all under the test's control. Tests play the daemon by
// calling progressReport and endAsyncCommand on the pane's engine.
class DefragPane : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        // The pane's interface must be registered, and the fake side and port installed, before
        // the window is built and the tool opened, so nothing the window or pane does meanwhile
        // reaches the real ones.
        registerDefragPane();
        side = std::make_shared<Side>();
        previous = setApplicationSide(side);
        port = std::make_shared<Port>();
        tools::EngineCommandPort::install(port);
        // The defaults are shared by the whole process, so the question is switched on explicitly
        // in case an earlier test left it off.
        ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
        f = std::make_unique<AppFixture>(true);
        arbitration = std::make_shared<Arbitration>();
        arbitration->fake = f->fake;
        arbitration->controller = f->controller.get();
        f->controller->setArbitration(arbitration);
        window().window()->resize(1200, 800);
        openTool(window(), kDefragTool);
        tool = window().tools()[kDefragTool];
        pane = dynamic_cast<AniDefragDelegate *>(tool->delegate());
        // A failure here ends SetUp and skips the test body, but TearDown still runs, which is why
        // it checks pane for null.
        ASSERT_TRUE(pane);
        pane->setMediaController(f->controller);
        // Fixes the installed memory at 4 GiB, because the free space a run needs depends on it
        // and would otherwise vary with the machine running the tests.
        pane->physicalMemory = [] { return uint64_t(4) << 30; };
        port->scroll = pane->scrollView.data();
        pumpQueued();
    }
    void TearDown() override
    {
        // The pane leaves the tool while its window and media controller still exist. The fixture
        // goes next, and the fake port and side are removed last, so that they still answer
        // anything sent while the window is torn down.
        if (pane)
            pane->leavingTool();
        f.reset();
        tools::EngineCommandPort::install(nullptr);
        setApplicationSide(previous);
    }
    MainWindowController &window() { return f->window(); }
    // An empty name clears the selection. Queued calls are run before returning, so the caller
    // sees the pane after it has reacted.
    void select(const std::string &name)
    {
        window().setSelectedMedia(name.empty() ? nullptr : (*f)[name]);
        pumpQueued();
    }
    QString help() const { return pane->helpDescription->stringValue(); }
    // Moves the clock of the delayed calls instead of sleeping. With 0 it runs just the calls
    // already due, such as the start of the run that follows an unmount.
    void advance(double seconds)
    {
        DelayedCalls::main().advance(std::chrono::duration_cast<DelayedCalls::Clock::duration>(
            std::chrono::duration<double>(seconds)));
        pumpQueued();
    }
    // Start without the question: the pane unmounts the volume first, then
    // begins the run.
    void startAfterUnmount()
    {
        // Confirmations are off only for this one call. It answers false although the run will go
        // ahead, because the pane starts it by itself once the unmount is done.
        ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", true);
        EXPECT_FALSE(pane->shouldPerformAction(tool)); // it unmounts first
        ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
        // A failed ASSERT returns from this helper alone and the test carries on, so the tests
        // using it check isRunning() themselves.
        ASSERT_TRUE(pumpUntil([&] { return !pane->unmountInProgress(); }));
        advance(0); // performActionWithAC after the unmount
    }
    // The load's figures and end, as the daemon sends them.
    void loadEnds(double fragPercent, double fragBlocks)
    {
        // The figures go first and the end second, since the verdict is drawn from them when the
        // load ends. Both are cut to whole numbers. An empty dictionary ends the load as a
        // success; one with an "error" entry ends it as a failure.
        pane->engine()->progressReport(
            Value::dictionary({{"fragPercent", Value(int64_t(fragPercent))},
                               {"fragBlocks", Value(uint64_t(fragBlocks))}}));
        pane->engine()->endAsyncCommand(Value::dictionary({}));
        pumpQueued();
    }
    std::vector<std::string> ops() const { return port->startOps(); }

    std::shared_ptr<Side> side;
    // The side that was in place before the test, put back by TearDown.
    std::shared_ptr<ApplicationSide> previous;
    std::shared_ptr<Port> port;
    std::unique_ptr<AppFixture> f;
    std::shared_ptr<Arbitration> arbitration;
    ToolController *tool = nullptr;
    // Like tool, this points at an object that belongs to the window inside f and must not be used
    // after f.reset().
    AniDefragDelegate *pane = nullptr;
};

TEST_F(DefragPane, ViewsTabsLegendAndTheScrubStrip)
{
    EXPECT_EQ(tool->nibName(), "AniDefrag");
    EXPECT_EQ(window().currentTool(), tool);
    EXPECT_TRUE(help().startsWith("Welcome to the Defragment tool."));
    EXPECT_EQ(pane->verdict(), "No volume selected.");
    EXPECT_EQ(pane->colorFree->color(), KRDefragView::colorForBlockType(0));
    EXPECT_EQ(pane->colorUsed->color(), KRDefragView::colorForBlockType(1));
    EXPECT_EQ(pane->colorHeader->color(), KRDefragView::colorForBlockType(2));
    EXPECT_EQ(pane->colorFragmented->color(), KRDefragView::colorForBlockType(3));
    EXPECT_EQ(pane->tabView->currentIndex(), 0);
    ASSERT_EQ(pane->tabBar->tabBarItems().size(), 2);
    EXPECT_EQ(pane->tabBar->tabBarItems()[0]->title(), "Volume Fragmentation");
    EXPECT_EQ(pane->tabBar->tabBarItems()[1]->title(), "File Fragmentation");
    // A click on a tab (the bar's delegate) turns the page.
    ui::GradientTabBar *bar = pane->tabBar;
    // The test calls the bar's two callbacks directly rather than clicking, so it first makes sure
    // that both are set.
    ASSERT_TRUE(bar->delegate().shouldSelectItem && bar->delegate().didSelectItem);
    EXPECT_TRUE(bar->delegate().shouldSelectItem(bar, bar->tabBarItems()[1].get()));
    bar->delegate().didSelectItem(bar, bar->tabBarItems()[1].get());
    EXPECT_EQ(pane->tabView->currentIndex(), 1);
    // A stacked widget hides the pages that are not current, so being visible relative to tabView
    // shows that the table lies on the page just turned to.
    EXPECT_TRUE(pane->fileFragmentsTableView->isVisibleTo(pane->tabView));
    bar->delegate().didSelectItem(bar, bar->tabBarItems()[0].get());
    EXPECT_EQ(pane->tabView->currentIndex(), 0);

    // The strip comes with a volume; the map moves right by its width plus
    // the spacing and narrows by as much.
    EXPECT_FALSE(pane->scrubView->isVisibleTo(pane->volumeFragView));
    // The frame before any volume is chosen serves twice: as the base for the shifted frame, and
    // as the frame that must return when the selection is cleared.
    const QRectF without = ui::frameOf(pane->scrollView);
    select("sdb2");
    EXPECT_TRUE(pane->scrubView->isVisibleTo(pane->volumeFragView));
    const double shift = ui::frameOf(pane->scrubView).width() + pane->scrubDefragViewSpacing();
    EXPECT_GT(pane->scrubDefragViewSpacing(), 0);
    // Only the left edge moves and the right one stays. With a strip 20 wide and a spacing of 5,
    // the map would start 25 further right and be 25 narrower.
    EXPECT_EQ(ui::frameOf(pane->scrollView), without.adjusted(shift, 0, 0, 0));
    select("");
    EXPECT_EQ(ui::frameOf(pane->scrollView), without);
    EXPECT_FALSE(pane->supportsVolume((*f)["sdb3"]));
    EXPECT_TRUE(pane->supportsVolume((*f)["sdb2"]));
    // The refused volume's row says why.
    MediaTableModel *volumes = window().volumeModel();
    // Stays -1 if the model has no row for sdb3, and the assertion below then stops the test
    // before the tooltip is asked for.
    int row = -1;
    for (int r = 0; r < volumes->rowCount(); ++r)
        if (volumes->mediumAt(r) == (*f)["sdb3"])
            row = r;
    ASSERT_GE(row, 0);
    EXPECT_EQ(window().toolTipForRow(false, row),
              "The current operation cannot be performed on this drive. Only HFS+ volumes can "
              "be defragmented.");
}

TEST_F(DefragPane, VerdictsOfALoad)
{
    select("sdb2");
    // Selecting the volume is enough to send one load, with the fragmentation figures requested,
    // before the user does anything.
    ASSERT_EQ(ops(), std::vector<std::string>{"startBitmapLoad:"});
    EXPECT_EQ(port->starts[0].command["fragInfo"], Value(true));
    EXPECT_EQ(pane->verdict(), QString("Loading fragmentation info") + QChar(0x2026));
    EXPECT_EQ(help(),
              "Korvane is now ready to defragment your volume; please click the Start button to "
              "begin.");
    const uint64_t blocks = pane->engine()->totalBlocks();
    // The block count must be known before the load has delivered anything, because the test
    // derives its figures from it: 0.15 times this count becomes the "15% of total space" in the
    // verdict, while the 30 is passed on as it is.
    ASSERT_GT(blocks, 0u);

    // 30 % of a well-used hard-disk volume: recommended.
    loadEnds(30, double(blocks) * 0.15);
    EXPECT_EQ(pane->verdict(),
              "The used space is 30% fragmented (15% of total space). A defrag is recommended.");
    // Below the setting: the figures alone.
    ui::UserDefaultsController::shared().setValue("fragWarningThreshold", 40.0);
    // The threshold is now 40, so the same 30 % no longer earns a recommendation. The volume is
    // selected again to get a new load whose verdict is formed under the new setting.
    select("sdb2");
    loadEnds(30, double(blocks) * 0.15);
    EXPECT_EQ(pane->verdict(), "The used space is 30% fragmented (15% of total space).");
    ui::UserDefaultsController::shared().setValue("fragWarningThreshold", QVariant());
    select("sdb2");
    loadEnds(0, 0);
    EXPECT_EQ(pane->verdict(), "The used space is not significantly fragmented.");
    select("sdb2");
    // This load ends with an error and no figures, and the verdict has to say so instead of
    // keeping the sentence of the previous load.
    pane->engine()->endAsyncCommand(Value::dictionary({{"error", "EIO"}}));
    pumpQueued();
    EXPECT_EQ(pane->verdict(), "Could not load fragmentation info");
    select("");
    EXPECT_EQ(pane->verdict(), "No volume selected.");
}

TEST_F(DefragPane, NotEnoughFreeSpaceKeepsStartDisabled)
{
    // sdb2 with 100 free blocks of 4 KiB: far below the 64 MiB a run needs.
    std::vector<media::MountEntry> mounts;
    // The mount table is replaced as a whole, so the other entries are copied unchanged. The one
    // whose device numbers match sdb2 is swapped for an entry with the same mount point and hardly
    // any free space.
    for (const auto &entry : f->fake->mounts()) {
        auto tight = f->fake->mountEntryFor(
            "sdb2", entry.mountPoint, "hfsplus", media::FsStats{4096, 100000, 100, 100, 10, 5});
        mounts.push_back(
            tight && tight->major == entry.major && tight->minor == entry.minor ? *tight : entry);
    }
    f->fake->setMounts(mounts);
    // 100 free blocks of 4096 bytes are 409600 bytes, well below the 1 MiB used as the limit here.
    // Waiting for it makes sure the controller has taken in the new table before the volume is
    // selected.
    ASSERT_TRUE(pumpUntil([&] { return (*f)["sdb2"]->availableSize() < (1 << 20); }));
    // The volume's own geometry, as the probe reads it.
    media::MediaPtr volume = (*f)["sdb2"];
    // The existing probe result is copied and only its three block figures are changed, so that
    // everything else known about the volume survives applyProbeResult.
    Value::Dictionary probed = volume->probedAttributes();
    probed["fsBlockCount"] = Value(uint64_t(100000));
    probed["fsBlockSize"] = Value(uint64_t(4096));
    probed["fsFreeBlockCount"] = Value(uint64_t(100));
    volume->applyProbeResult(probed);
    pumpQueued();
    ASSERT_EQ(volume->fsBlockCount(), 100000u);
    select("sdb2");
    // The shortage is worked out on selection and blocks Start by itself, with no load having to
    // finish first.
    EXPECT_TRUE(pane->noFreeSpace());
    EXPECT_FALSE(pane->allowsPerforming());
    EXPECT_EQ(help(),
              QString("There is not enough free space to defragment this volume. You can use "
                      "Lorvex")
                  + QChar(0x2122) + " to identify and remove unused files.");
    // With memory of 512 MiB a run needs 32 MiB: still too little.
    pane->physicalMemory = [] { return uint64_t(512) << 20; };
    // Selected again so that the rule is worked out with the smaller memory; changing the function
    // alone would leave the earlier result standing.
    select("sdb2");
    EXPECT_TRUE(pane->noFreeSpace());
}

TEST_F(DefragPane, TheStartupVolumeShowsItsMapButNeverStarts)
{
    select("sda2");
    ASSERT_TRUE((*f)["sda2"]->isRoot());
    EXPECT_EQ(ops(), std::vector<std::string>{"startBitmapLoad:"}) << "the map still loads";
    EXPECT_TRUE(help().contains("cannot defragment the volume with the current OS X version"));
    EXPECT_FALSE(pane->allowsPerforming());
    // On the startup volume the default button is the one that restarts. The alert which follows
    // is answered with the side's preset 1, "Cancel", so this test goes no further than the
    // question.
    SheetAnswerer answer(KRConfirmOperationController::kDefaultTag);
    EXPECT_FALSE(pane->shouldPerformAction(tool));
    EXPECT_EQ(answer.shown, 1);
    EXPECT_TRUE(answer.titles.contains("Restart and Defrag Startup Disk"));
    EXPECT_FALSE(answer.titles.contains("Defrag Without Disk Check"));
    EXPECT_FALSE(pane->engine()->fsck());
    // Still the single load sent by the selection: neither a second load nor a run was started.
    EXPECT_EQ(ops(), std::vector<std::string>{"startBitmapLoad:"});
    EXPECT_TRUE(arbitration->requests.empty()) << "nothing is unmounted";
}

// Asked to defragment the startup volume anyway, the pane hands the
// defragment tool's playlist to the application's restart into the minimal
// environment; only a restart under way lets go of the volume and clears the
// selection a moment later.
TEST_F(DefragPane, TheStartupVolumeGoesThroughTheRestartIntoTheMinimalEnvironment)
{
    // Each row is one way through the restart alert: accepted, cancelled by the user, or accepted
    // by the user but refused when the playlist is handed over. Only the first leaves a restart
    // under way.
    const struct
    {
        const char *what;
        int answer; // 0 "Restart", 1 "Cancel"
        bool accepted;
        bool underWay;
        const char *lastAlert;
    } rows[] = {
        {"restart", 0, true, true, "Restart Required"},
        {"cancel", 1, true, false, "Restart Required"},
        {"playlist refused", 0, false, false, "Restart Canceled"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The side outlives the rows, so its records are cleared and its answers set anew before
        // each one.
        side->backend.playlists.clear();
        side->backend.accept = row.accepted;
        side->alertAnswer = row.answer;
        side->alerts.clear();
        select("sda2");
        // The load is deliberately left unfinished. Whether it is still running after the question
        // tells if the engine has let go of the volume.
        ASSERT_TRUE(pane->engine()->loadingBitmap());
        LogRecorder logged;
        SheetAnswerer answer(KRConfirmOperationController::kDefaultTag);
        EXPECT_FALSE(pane->shouldPerformAction(tool));
        EXPECT_EQ(answer.shown, 1);
        EXPECT_TRUE(logged.has("** Defrag prompting for restart **"));
        ASSERT_FALSE(side->alerts.isEmpty());
        EXPECT_TRUE(side->alerts.first().startsWith(
            "Restart Required: In order to defragment the startup volume, the system must be "
            "restarted into a minimal environment"));
        // A refused playlist brings a second alert, so the first one is the request and the last
        // one the cancellation. In the other rows the last alert still bears the title of the
        // request.
        EXPECT_TRUE(side->alerts.last().startsWith(row.lastAlert))
            << side->alerts.join("\n").toStdString();
        EXPECT_EQ(side->restart.restartInProgress(), row.underWay);
        if (row.answer == 0) {
            // Handed over without the text shown to the user.
            ASSERT_EQ(side->backend.playlists.size(), 1u);
            const Value::Dictionary &playlist = side->backend.playlists[0];
            EXPECT_EQ(playlist.count("description"), 0u);
            EXPECT_EQ(Value(playlist.at("pid")), Value("F3123E33-FD3C-4232-8E22-D67A9E507E05"));
            EXPECT_EQ(Value(playlist.at("actions")),
                      Value::array({Value("F3123E33-FD3C-4232-8E22-D67A9E507E05"),
                                    Value("941F318E-6045-418C-835D-8D17040C12DC")}));
            EXPECT_EQ(side->backend.settings.count("DisplayAnimations"), 1u);
        } else {
            EXPECT_TRUE(side->backend.playlists.empty());
        }
        // Under way: the engine lets go of the volume, and the selection
        // goes 0.1 s later. Otherwise the volume stays as it was.
        EXPECT_EQ(pane->engine()->loadingBitmap(), !row.underWay);
        // Half of the 0.1 s delay: the selection must still be there. The further 0.1 s below
        // brings the clock to 0.15 s, past the moment when it is cleared.
        advance(0.05);
        EXPECT_EQ(window().selectedMedia(), (*f)["sda2"]);
        advance(0.1);
        EXPECT_EQ(window().selectedMedia() == nullptr, row.underWay);
        EXPECT_TRUE(arbitration->requests.empty());
        EXPECT_EQ(ops(), std::vector<std::string>{"startBitmapLoad:"});
        // Ends the pretended restart so that the next row starts without one under way. Forgetting
        // the recorded commands lets that row again expect exactly one load.
        side->restart.cancel();
        port->starts.clear();
    }
}

// Files inside a package are one row named after it, on the "File
// Fragmentation" tab, until "DefragShowPackageContents" is turned on; each
// change of the setting swaps the rows.
TEST_F(DefragPane, PackageContentsFollowTheSetting)
{
    // The package's folders really exist in a temporary directory, but the files reported inside
    // them are never created.
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.filePath("X.app/Contents/MacOS")));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("X.app/Contents/Resources")));
    ui::UserDefaultsController::shared().setValue("DefragShowPackageContents", false);
    select("sdb2");
    // The map has to come before the file reports. 64 bytes with one bit per map block make 512
    // blocks, all in use.
    pane->engine()->progressReport(Value::dictionary(
        {{"data", Value(Value::Data(64, 0xFF))}, {"metadataZone_endBlock", Value(uint64_t(0))}}));
    ASSERT_GT(pane->diskMapView->totalBlocks(), 0);
    // Extents are a flat list of start and length pairs: {10, 1, 20, 1, 30, 1} is three pieces of
    // one block each. All reports carry the CNID 40 and still count as three files, so the rows
    // are not told apart by it.
    auto report = [&](const QString &path, std::vector<uint64_t> extents) {
        Value::Array list;
        for (uint64_t e : extents)
            list.push_back(Value(e));
        pane->engine()->progressReport(
            Value::dictionary({{"CNID", Value(uint64_t(40))},
                               {"fspath", Value(path.toStdString())},
                               {"display_name", Value(QFileInfo(path).fileName().toStdString())},
                               {"extents", Value(std::move(list))},
                               {"size", Value(uint64_t(8192))}}));
    };
    // Within this test the name hides the fixture's tool controller.
    const QString tool = dir.filePath("X.app/Contents/MacOS/X");
    const QString strings = dir.filePath("X.app/Contents/Resources/strings.bin");
    report(tool, {10, 1, 20, 1, 30, 1});
    report(strings, {40, 1, 50, 1});
    report(dir.filePath("loose.bin"), {60, 1, 70, 1, 80, 1, 90, 1});
    // Reports are converted on another queue, so rows and counts mean nothing until no conversion
    // is pending.
    ASSERT_TRUE(pumpUntil([&] { return pane->fileList()->pendingConversions() == 0; }));
    EXPECT_EQ(pane->numberOfFragmentedFiles(), 3u);

    // The list's page, turned by its tab.
    ui::GradientTabBar *bar = pane->tabBar;
    bar->delegate().didSelectItem(bar, bar->tabBarItems()[1].get());
    QTableView *table = pane->fileFragmentsTableView;
    ASSERT_TRUE(table->isVisible());
    // Reads the table as a user would see it, leaving out hidden rows. Each line holds the title
    // and subtitle of the first column and the fragment count from the third.
    auto rows = [table] {
        QStringList names;
        QAbstractItemModel *model = table->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (table->isRowHidden(row))
                continue;
            names << QString("%1 %2 %3")
                         .arg(model->index(row, 0).data(ui::TitleRole).toString(),
                              model->index(row, 0).data(ui::SubtitleRole).toString(),
                              model->index(row, 2).data().toString());
        }
        return names;
    };
    const QString package = dir.filePath("X.app");
    // The package row adds up its files, 3 and 2 fragments, and so comes before loose.bin with 4.
    // With the contents shown the order is 4, 3, 2.
    const QStringList grouped{"X.app " + package + " 5",
                              "loose.bin " + dir.filePath("loose.bin") + " 4"};
    const QStringList contents{"loose.bin " + dir.filePath("loose.bin") + " 4",
                               "X " + tool + " 3",
                               "strings.bin " + strings + " 2"};
    EXPECT_EQ(rows(), grouped);
    ui::UserDefaultsController::shared().setValue("DefragShowPackageContents", true);
    pumpQueued();
    EXPECT_EQ(rows(), contents);
    ui::UserDefaultsController::shared().setValue("DefragShowPackageContents", false);
    pumpQueued();
    EXPECT_EQ(rows(), grouped);
    // This counts files and not rows, so it stays at 3 although grouping leaves two rows.
    EXPECT_EQ(pane->numberOfFragmentedFiles(), 3u);
    // The rows are drawn: the first row's cell lies at the table's top.
    EXPECT_EQ(table->rowAt(table->rowViewportPosition(0)), 0);
    // The model itself holds just the two rows; the package's files are not merely hidden in the
    // view.
    EXPECT_EQ(table->model()->rowCount(), 2);

    // Reports arriving with the setting on list the files themselves.
    select("sdb2");
    pane->engine()->progressReport(Value::dictionary(
        {{"data", Value(Value::Data(64, 0xFF))}, {"metadataZone_endBlock", Value(uint64_t(0))}}));
    ui::UserDefaultsController::shared().setValue("DefragShowPackageContents", true);
    // The same reports as before, but now they arrive while the setting is already on, so the rows
    // must come out right without a later change of the setting.
    report(tool, {10, 1, 20, 1, 30, 1});
    report(strings, {40, 1, 50, 1});
    report(dir.filePath("loose.bin"), {60, 1, 70, 1, 80, 1, 90, 1});
    ASSERT_TRUE(pumpUntil([&] { return pane->fileList()->pendingConversions() == 0; }));
    EXPECT_EQ(rows(), contents);
    ui::UserDefaultsController::shared().setValue("DefragShowPackageContents", false);
    pumpQueued();
    EXPECT_EQ(rows(), grouped);
}

// The question names what it changes: the volume, by the name its row
// shows, and the drive it lies on.
TEST_F(DefragPane, TheQuestionNamesTheVolumeAndItsDrive)
{
    select("sdb2");
    loadEnds(30, 1000);
    const media::MediaPtr volume = (*f)["sdb2"];
    const std::string name = volume->volumeName().value_or("");
    // Without a name of its own a mounted volume goes by its mount folder.
    const QString expected
        = QString("Continuing will defragment the volume '%1' on the drive 'sdb'.")
              .arg(QString::fromStdString(name.empty() ? "stick" : name));
    // Cancelling leaves the volume mounted; the test needs only the texts collected while the
    // sheet was up.
    SheetAnswerer answer(KRConfirmOperationController::kCancelTag);
    EXPECT_FALSE(pane->shouldPerformAction(tool));
    ASSERT_EQ(answer.shown, 1);
    // The answerer collects all text fields of the sheet, title and warning included, so one match
    // is enough. The added space shows that the description goes on after this sentence.
    bool named = false;
    for (const QString &text : answer.texts)
        named = named || text.startsWith(expected + " ");
    EXPECT_TRUE(named) << answer.texts.join(" | ").toStdString();
}

TEST_F(DefragPane, TheQuestionDecidesTheDiskCheck)
{
    // Each row pairs a button with what it must lead to. With confirmations off no sheet appears,
    // the tag goes unused, and the run starts without a disk check.
    const struct
    {
        bool confirmationsOff;
        int tag;
        bool starts;
        bool fsck;
    } rows[] = {
        {false, KRConfirmOperationController::kDefaultTag, true, true},
        {false, KRConfirmOperationController::kAlternateTag, true, false},
        {false, KRConfirmOperationController::kCancelTag, false, false},
        {true, KRConfirmOperationController::kDefaultTag, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.tag) + (row.confirmationsOff ? " off" : " on"));
        ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations",
                                                      row.confirmationsOff);
        select("sdb2");
        loadEnds(30, 1000);
        // Drops the requests of earlier rows, so that the list compared below holds this row's
        // unmount alone.
        arbitration->requests.clear();
        SheetAnswerer answer(row.tag);
        EXPECT_FALSE(pane->shouldPerformAction(tool)) << "mounted: the unmount comes first";
        EXPECT_EQ(answer.shown, row.confirmationsOff ? 0 : 1);
        if (!row.confirmationsOff) {
            EXPECT_TRUE(answer.titles.contains("Check Disk and Defrag"));
            EXPECT_TRUE(answer.titles.contains("Defrag Without Disk Check"));
        }
        EXPECT_EQ(pane->engine()->fsck(), row.fsck);
        // Read straight after the call. The fake arbitration finishes on a later turn, so a
        // started unmount must still be in progress here, while a cancelled question must not have
        // begun one.
        EXPECT_EQ(pane->unmountInProgress(), row.starts);
        if (row.starts) {
            ASSERT_TRUE(pumpUntil([&] { return !pane->unmountInProgress(); }));
            EXPECT_EQ(arbitration->requests, std::vector<std::string>{"sdb2"});
            // The medium is queued for remounting as part of the start, which is how the volume
            // gets back once the run is over.
            ASSERT_FALSE(side->remounts.empty());
            EXPECT_EQ(side->remounts.back()->bsdName(), "sdb2");
            // End the run at once and bring the volume back for the next row.
            advance(0);
            pane->engine()->commandDidCancel(Value::dictionary({}));
            pumpQueued();
            arbitration->remountAll();
            // The next row again needs a mounted volume, for it expects the unmount to come first.
            ASSERT_TRUE(pumpUntil([&] { return (*f)["sdb2"]->isMounted(); }));
            pumpQueued();
            tool->cancelDone();
            pumpQueued();
        }
    }
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
}

TEST_F(DefragPane, TheRunLoadsAt512PointsDropsStaleReportsAndWaitsForTheVolume)
{
    select("sdb2");
    // A bitmap of 64 map blocks, half used.
    pane->engine()->progressReport(Value::dictionary(
        {{"data", Value(Value::Data(8, 0xF0))}, {"metadataZone_endBlock", Value(uint64_t(0))}}));
    loadEnds(30, 1000);
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", true);
    EXPECT_FALSE(pane->shouldPerformAction(tool));
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
    // Remembered before the volume goes away, because at the end of the run this decides whether
    // the pane waits for it to come back.
    EXPECT_TRUE(pane->wasMounted());
    ASSERT_TRUE(pumpUntil([&] { return !pane->unmountInProgress(); }));
    // Forgets the load made by the selection, so that the one size recorded next belongs to the
    // run.
    port->loadSizes.clear();
    const QSize shown = pane->scrollView->size();
    // If the view happened to be 512 x 512 already, neither the resizing nor the return to the old
    // size could be seen below.
    ASSERT_NE(shown, QSize(512, 512));
    advance(0); // performActionWithAC after the unmount
    EXPECT_TRUE(pane->isRunning());
    ASSERT_EQ(port->loadSizes.size(), 1u);
    EXPECT_EQ(port->loadSizes[0], QSize(512, 512));
    EXPECT_EQ(pane->scrollView->size(), shown) << "restored after the load";
    // The map load of a run does not ask for the fragmentation figures, unlike the load that
    // follows a selection.
    EXPECT_EQ(port->starts.back().command["fragInfo"], Value(false));

    // A file report of the loading still queued when the run begins is
    // dropped.
    pane->engine()->progressReport(Value::dictionary({{"data", Value(Value::Data(8, 0xF0))}}));
    pane->engine()->progressReport(
        Value::dictionary({{"CNID", Value(uint64_t(40))},
                           {"fspath", Value("/a")},
                           {"extents", Value::array({Value(uint64_t(10)), Value(uint64_t(2))})},
                           {"size", Value(uint64_t(8192))}}));
    // The report above was handed in under this id. Starting the run must change it.
    const std::string before = pane->delegateID();
    pane->defragWillStart();
    EXPECT_NE(pane->delegateID(), before);
    // During the run the pane itself receives the map and block moves in place of the map view.
    // The cast picks the right base class part of the pane, since it has several and the engine
    // holds a pointer to this one.
    EXPECT_EQ(pane->engine()->diskMapView(), static_cast<tools::DefragMapReceiver *>(pane));
    EXPECT_EQ(pane->engine()->scrollView(), nullptr);
    // Without waiting, a count of 0 could just mean that the report has not been converted yet.
    // Here it shows that the result was thrown away.
    ASSERT_TRUE(pumpUntil([&] { return pane->fileList()->pendingConversions() == 0; }));
    EXPECT_EQ(pane->numberOfFragmentedFiles(), 0u);

    // The load ends; the run starts a moment later, then ends.
    pane->engine()->endAsyncCommand(Value::dictionary({}));
    pumpQueued();
    // The start hangs on a delayed call, so the clock is moved on by 0.1 s per round until the
    // command appears, without fixing the exact delay.
    ASSERT_TRUE(pumpUntil([&] {
        advance(0.1);
        return port->startOps().back() == "startDefragment:";
    }));
    // A run started by the user does not ask for compaction.
    EXPECT_EQ(port->starts.back().command["compact"], Value(false));
    // The end: the volume was mounted, so the pane waits for it, then loads
    // it afresh.
    pane->engine()->endAsyncCommand(Value::dictionary({}));
    pumpQueued();
    EXPECT_FALSE(pane->isRunning());
    EXPECT_EQ(help(), "Please select another volume to defragment.");
    EXPECT_EQ(pane->verdict(), QString("Waiting for volume to mount") + QChar(0x2026));
    EXPECT_TRUE(pane->waitingForMount());
    // Counted before the volume returns, so that any command beyond this number must have been
    // caused by the mount.
    const size_t loads = port->starts.size();
    arbitration->remountAll();
    ASSERT_TRUE(pumpUntil([&] { return (*f)["sdb2"]->isMounted(); }));
    ASSERT_TRUE(pumpUntil([&] {
        advance(0);
        return port->starts.size() > loads;
    }));
    EXPECT_EQ(port->starts.back().op, "startBitmapLoad:");
    EXPECT_EQ(port->starts.back().command["fragInfo"], Value(true));
    EXPECT_EQ(pane->verdict(), QString("Loading fragmentation info") + QChar(0x2026));
    // After the run the map view receives the map directly again, as it did before
    // defragWillStart.
    EXPECT_EQ(pane->engine()->diskMapView(),
              static_cast<tools::DefragMapReceiver *>(pane->diskMapView.data()));
}

TEST_F(DefragPane, WithAnimationsOffThePerformViewShowsTheVolumeAsAStill)
{
    // The test machine shows no tool animations: the perform view's area
    // pictures the volume being worked on instead of staying empty.
    ASSERT_FALSE(applicationSide().showToolAnimations());
    select("sdb2");
    pane->engine()->progressReport(Value::dictionary(
        {{"data", Value(Value::Data(8, 0xF0))}, {"metadataZone_endBlock", Value(uint64_t(0))}}));
    loadEnds(30, 1000);
    startAfterUnmount();
    ASSERT_TRUE(pane->isRunning());
    PerformAnimationController *ac = pane->animationController();
    ASSERT_TRUE(ac && ac->placeholder());
    // One picture of the platter and four of a move: its source and its destination, each before
    // and after.
    EXPECT_EQ(ac->imageArray().size(), 5) << "the volume's pictures are made";
    const QImage shown = kr::ui::test::renderView(ac->placeholder());
    // The platter: many colours, not the placeholder's plain gradient.
    QSet<QRgb> colours;
    // Every second pixel in both directions is looked at, a quarter of the picture, which is
    // plenty for counting colours.
    for (int y = 0; y < shown.height(); y += 2)
        for (int x = 0; x < shown.width(); x += 2)
            colours.insert(shown.pixel(x, y));
    EXPECT_GT(colours.size(), 64);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(shown.save(folder + "/defrag-still.png"));
}

// Start pressed while the volume's map still loads: no beep, and the
// perform view pictures the volume once the run's own map has come.
TEST_F(DefragPane, StartedWhileTheMapLoadsThePicturesFollowTheRunsMap)
{
    select("sdb2");
    // No map data has been reported, so Start is pressed while the pane has nothing to draw
    // pictures from.
    ASSERT_TRUE(pane->engine()->loadingBitmap());
    // The count runs on across tests, so it is compared with its value from before the start
    // rather than with zero.
    const uint64_t beeps = ui::beepCount();
    startAfterUnmount();
    ASSERT_TRUE(pane->isRunning());
    EXPECT_EQ(ui::beepCount(), beeps);
    PerformAnimationController *ac = pane->animationController();
    ASSERT_TRUE(ac);
    EXPECT_TRUE(ac->imageArray().isEmpty()) << "no picture without a map";

    // The run's map load ends with the map.
    pane->engine()->progressReport(Value::dictionary(
        {{"data", Value(Value::Data(8, 0xF0))}, {"metadataZone_endBlock", Value(uint64_t(0))}}));
    // Once the map has been reported and its load has ended, the pictures left out at the start
    // must be made up for.
    pane->engine()->endAsyncCommand(Value::dictionary({}));
    pumpQueued();
    EXPECT_EQ(ac->imageArray().size(), 5) << "the volume's pictures are made";
    EXPECT_EQ(ui::beepCount(), beeps);
}

TEST_F(DefragPane, ASelectionChangedWhileAskingAnswersNo)
{
    LogRecorder logged;
    select("sdb2");
    SheetAnswerer answer(KRConfirmOperationController::kDefaultTag);
    // The answer comes after the selection moved on to another volume.
    QTimer::singleShot(0, [this] { window().setSelectedMedia((*f)["sdg1"]); });
    // The selection moves while this call is waiting for the sheet. Although the button pressed
    // says yes, the volume that was asked about is no longer the selected one, and the call must
    // refuse without unmounting anything.
    EXPECT_FALSE(pane->shouldPerformAction(tool));
    EXPECT_EQ(answer.shown, 1);
    EXPECT_TRUE(logged.has("defrag: invalid device"));
    EXPECT_TRUE(arbitration->requests.empty());
    EXPECT_FALSE(pane->unmountInProgress());
}

TEST_F(DefragPane, SolidStateDrivesAndWrappedVolumes)
{
    using media::test::fakeDevice;
    using media::test::fakeDisk;
    using media::test::fakePart;
    // Two solid-state drives that differ in their service name; the rules checked below treat them
    // differently.
    const struct
    {
        const char *disk;
        const char *service;
    } drives[]
        = {{"sdh", "OWC Mercury Extreme Pro 6G SSD Media"}, {"sdi", "Samsung SSD 860 EVO Media"}};
    // Counts up once per device, giving sdh 200, sdh1 201, sdi 202 and sdi1 203, so that no two of
    // the added devices share a number.
    uint32_t minor = 200;
    // Starts from the present mounts because setMounts replaces the whole table, and the fixture's
    // own volumes should stay mounted.
    std::vector<media::MountEntry> mounts = f->fake->mounts();
    for (const auto &drive : drives) {
        const std::string part = std::string(drive.disk) + "1";
        Value disk = fakeDevice(drive.disk,
                                minor++,
                                uint64_t(64) << 30,
                                fakeDisk("GUID_partition_scheme"),
                                {{"mediumType", Value("Solid State")},
                                 {"serviceName", Value(drive.service)},
                                 {"interconnect", Value("SATA")},
                                 {"location", Value("Internal")}});
        Value volume
            = fakeDevice(part,
                         minor++,
                         uint64_t(60) << 30,
                         fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                         {{"parent", Value(drive.disk)}, {"mediumType", Value("Solid State")}});
        f->fake->addDevice(media::FakeDeviceSource::recordFromValue(disk));
        f->fake->addDevice(media::FakeDeviceSource::recordFromValue(volume));
        // The volume must be known to the controller before the loop goes on to mount it.
        ASSERT_TRUE(pumpUntil([&] { return f->controller->mediaWithBSDName(part) != nullptr; }));
        auto entry = f->fake->mountEntryFor(part,
                                            "/media/" + part,
                                            "hfsplus",
                                            media::FsStats{4096, 1000000, 500000, 500000, 10, 5});
        ASSERT_TRUE(entry);
        mounts.push_back(*entry);
    }
    f->fake->setMounts(mounts);
    ASSERT_TRUE(pumpUntil([&] {
        auto a = f->controller->mediaWithBSDName("sdh1");
        auto b = f->controller->mediaWithBSDName("sdi1");
        return a && b && a->isMounted() && b->isMounted();
    }));
    // The advice about solid-state drives is checked for a run by the user, so this has to hold
    // before the flag is changed further down.
    ASSERT_TRUE(pane->isRunByUser());
    ASSERT_TRUE((*f)["sdh1"]->isSolidState());

    // The named drive: never started by the user.
    select("sdh1");
    EXPECT_EQ(help(),
              "There is no need to defragment the selected volume as Solid State Drives do not "
              "benefit from defragmentation.");
    EXPECT_FALSE(pane->allowsPerforming());
    // 31 seconds would be enough to enable Start on the other drive; here it must stay disabled
    // for good.
    advance(31);
    EXPECT_FALSE(pane->allowsPerforming());

    // Another solid-state drive: the invitation, Start after 30 seconds.
    select("sdi1");
    EXPECT_TRUE(help().startsWith("There is no need to defragment the selected volume as Solid "
                                  "State Drives do not benefit from defragmentation. However, if "
                                  "you would like to proceed"));
    EXPECT_FALSE(pane->allowsPerforming());
    // 29 seconds fall just short of the 30 second wait, and the 2 after them bring the total to
    // 31, so the two checks lie on either side of the limit.
    advance(29);
    EXPECT_FALSE(pane->allowsPerforming());
    advance(2);
    EXPECT_TRUE(pane->allowsPerforming());

    // A run the user did not start (the repartition tool's) never touches
    // a volume inside an HFS wrapper, and asks nothing.
    media::MediaPtr wrapped = (*f)["sdi1"];
    // Only two attributes are changed on a copy of the probe result. Together they make
    // isEmbeddedHFSPlus() true, which is confirmed before the rule is tried.
    Value::Dictionary probed = wrapped->probedAttributes();
    probed["embedded"] = Value(true);
    probed["fstype"] = Value(int64_t(media::FSType::HFSPlus));
    wrapped->applyProbeResult(probed);
    pumpQueued();
    ASSERT_TRUE(wrapped->isEmbeddedHFSPlus());
    pane->setIsRunByUser(false);
    SheetAnswerer answer(KRConfirmOperationController::kDefaultTag);
    EXPECT_FALSE(pane->shouldPerformAction(tool));
    // The refusal comes before any question, so the answerer finds no sheet to click.
    EXPECT_EQ(answer.shown, 0);
    EXPECT_TRUE(arbitration->requests.empty());
    pane->setIsRunByUser(true);
}

TEST_F(DefragPane, Gallery)
{
    select("sdb2");
    // 4096 bytes at one bit per map block give 32768 blocks. Every seventh byte is half used; of
    // the rest, multiples of three are free and the others full. The last byte, 4095, is 7 times
    // 585 and so half used, which leaves something other than free space at the end of the map for
    // the checks below.
    QByteArray bits(4096, char(0));
    for (int i = 0; i < bits.size(); ++i)
        bits[i] = char(i % 7 == 0 ? 0x0F : (i % 3 ? 0xFF : 0x00));
    pane->engine()->progressReport(
        Value::dictionary({{"data", Value(Value::Data(bits.begin(), bits.end()))},
                           {"metadataZone_endBlock", Value(uint64_t(400))}}));
    loadEnds(30, 1000);
    QWidget *view = tool->toolView();
    const QImage picture = view->grab().toImage();
    EXPECT_FALSE(picture.isNull());
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(picture.save(folder + "/defrag-pane.png"));
    // The map fills its area: the last painted row and column lie within a
    // square (at most 10 points) of the scroll view's bottom and right edges.
    const QImage map = pane->scrollView->viewport()->grab().toImage();
    const QColor free = KRDefragView::colorForBlockType(KRDefragView::Free);
    // Both stay -1 if the map is painted entirely in the free colour, and the checks at the end
    // then fail.
    int bottom = -1, right = -1;
    for (int y = 0; y < map.height(); ++y)
        for (int x = 0; x < map.width(); ++x)
            if (map.pixelColor(x, y) != free) {
                bottom = std::max(bottom, y);
                right = std::max(right, x);
            }
    // The last pixel row is height - 1, and a square of up to 10 points may be left over, hence
    // height - 11. A map 300 pixels high must be painted down to row 289 at least.
    EXPECT_GE(bottom, map.height() - 11) << "of " << map.height();
    EXPECT_GE(right, map.width() - 11) << "of " << map.width();
}

} // namespace
