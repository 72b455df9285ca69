// The Scan tool's pane in the main window, offscreen, with the engine's
// daemon port faked: what a selected medium allows, the question before a
// scan, the unmount and the remount queue, the log lines, summaries and the
// animation's flash while it runs, the end with its warnings, and the saved
// results file.

#include "app/applicationside.h"
#include "app/mainwindowcontroller.h"
#include "app/performanimationcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/confirmoperation.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "app/tools/scanpane/aniscandelegate.h"
#include "app/tools/scanpane/scancomposition.h"
#include "kittest.h"
#include "media/mediaarbitration.h"
#include "platform/queue.h"
#include "uikit/beep.h"
#include "uikit/composition.h"
#include "uikit/imagebuttons.h"
#include "uikit/krqcview.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Index into the window's tool list. SetUp opens the tool at this place and casts its delegate to
// the pane, so a reordered list shows up as a failed assertion there.
constexpr int kScanTool = 4;

// Animations on or off; records the media queued for remounting.
struct Side : ApplicationSide
{
    // Both animation answers come from this one flag, read at the time of the call. A test that
    // wants the composition has to set it before it starts a scan.
    bool animations = false;
    bool machineSupportsAnimation() const override { return animations; }
    bool showToolAnimations() const override { return animations; }
    void queueMediaForRemount(const media::MediaPtr &medium) override
    {
        // Only noted, never remounted, so a test can check which media were queued and how many.
        remounts.push_back(medium);
    }
    std::vector<media::MediaPtr> remounts;
};

// The "scan" composition with an update point the test sets.
class TestScanComposition : public ScanComposition
{
public:
    // Static because the registry's factory creates the composition: a test can choose the value
    // before any instance exists. It outlives a test, so one that depends on it sets it first.
    static inline double s_nextUpdate = 0.5;
    void renderFrame(QPainter &, const QSizeF &, double) override
    {
        setOutputValue("NextUpdate", s_nextUpdate);
    }

protected:
    void didStart() override { setOutputValue("NextUpdate", s_nextUpdate); }
    // Every way the output could change publishes the test's value, so the pane never reads a
    // delay worked out from the frame time.
    void inputDidChange(const QString &) override { setOutputValue("NextUpdate", s_nextUpdate); }
};

// Answers each unmount on a later turn (the mount table loses the entry),
// or refuses to start it.
class Arbitration : public media::MediaArbitration
{
public:
    int mount(const std::string &, const std::optional<std::string> &) override { return 45; }
    // The name is recorded before the refusal is considered, so a refused request still counts.
    // Tests use this to tell "asked to unmount and refused" from "never got as far as unmounting".
    int unmount(const std::string &name, bool, bool) override
    {
        requests.push_back(name);
        if (refuse)
            return 16;
        // Completion comes on a later turn of the main queue, so the caller returns while the
        // unmount is still pending and a test can look at the pane in that state.
        Queue::main().async([this, name] {
            std::vector<media::MountEntry> left;
            for (const auto &entry : fake->mounts()) {
                // An entry is dropped when looking up the name at that entry's mount point gives
                // the same major and minor numbers; entries of other devices are kept.
                auto gone = fake->mountEntryFor(name, entry.mountPoint, "hfsplus");
                if (!gone || gone->major != entry.major || gone->minor != entry.minor)
                    left.push_back(entry);
            }
            // The table changes before the completion is reported, so whatever handles the
            // callback already reads the volume as unmounted.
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

    bool refuse = false;
    std::vector<std::string> requests;
    // Plain pointers into the application fixture. SetUp fills both in before a medium is
    // selected, and an unmount that isn't refused dereferences them.
    media::FakeDeviceSource *fake = nullptr;
    media::ExtFSMediaController *controller = nullptr;
};

// Sends a real mouse click to the widget's centre, so the button's own event handling is exercised
// instead of a direct call to its action.
void click(QWidget *button)
{
    QTest::mouseClick(
        button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() / 2));
}

// Once the confirmation sheet is up: notes its texts, runs `whileShown`,
// and clicks the button tagged `tag`.
class SheetAnswerer
{
public:
    // Must be built before the call that opens the sheet: that call blocks in the sheet's own
    // event loop, and the timer is what gets control while it waits.
    SheetAnswerer(int tag, std::function<void()> whileShown = {})
    {
        // A zero interval fires on each pass of the event loop, so the sheet is found without a
        // guessed delay.
        m_poll.setInterval(0);
        QObject::connect(&m_poll, &QTimer::timeout, [this, tag, whileShown] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            const auto buttons = modal->findChildren<ui::CellButton *>();
            // Fewer than three buttons means the modal window isn't the complete confirmation
            // sheet yet, so polling goes on.
            if (buttons.size() < 3)
                return;
            // Stopped before anything else, because the callback or the click may run events, and
            // another tick would then answer the same sheet twice.
            m_poll.stop();
            ++shown;
            for (QWidget *w : modal->findChildren<QWidget *>())
                if (auto *field = dynamic_cast<ui::TextField *>(w))
                    texts << field->stringValue();
            for (ui::CellButton *button : buttons)
                if (button->isVisible())
                    titles << button->title();
            // Runs while the question is still open, which is how a test changes the selection
            // between the question and its answer.
            if (whileShown)
                whileShown();
            for (ui::CellButton *button : buttons)
                if (button->property("tag").toInt() == tag) {
                    // Returns straight after the click: it can close the sheet, so no button in
                    // the list is touched afterwards.
                    click(button);
                    return;
                }
        });
        m_poll.start();
    }
    int shown = 0;
    QStringList texts;
    QStringList titles;

private:
    QTimer m_poll;
};

// Builds a progress report in the form the engine receives. Without `info` both "info" and "addr"
// are left out, so an address passed alone is dropped; that is the plain report of blocks scanned.
Value report(uint64_t current, uint64_t max, const char *info = nullptr, uint64_t addr = 0)
{
    Value r = Value::dictionary({{"current", Value(current)}, {"max", Value(max)}});
    if (info) {
        r.set("info", Value(info));
        r.set("addr", Value(addr));
    }
    return r;
}

// Each test gets a new window with the Scan tool open and the pane's clock, alerts, port and
// unmounts replaced. Time runs on two separate clocks: `clock` paces the summary, while advance()
// moves the delayed calls.
class ScanPane : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Grouped English numbers in the texts.
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        registerScanPane();
        // Comes after registerScanPane(), which registers the real animation under the same name;
        // the flash test needs its own composition to be the one created.
        ui::CompositionRegistry::registerComposition(
            kScanCompositionName, [] { return std::make_unique<TestScanComposition>(); });
        side = std::make_shared<Side>();
        previous = setApplicationSide(side);
        port = std::make_shared<tools::test::FakePort>();
        tools::EngineCommandPort::install(port);
        // The defaults are shared by the whole process, so both settings are put into a known
        // state here. An unset threshold lets the pane fall back to its default, which the tests
        // expect to be 50.
        ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
        ui::UserDefaultsController::shared().setValue("BadBlockThreshold", QVariant());
        // Built once the side, the port and the defaults are in place, so the window and its tools
        // meet the fakes from the beginning.
        f = std::make_unique<AppFixture>(true);
        arbitration = std::make_shared<Arbitration>();
        arbitration->fake = f->fake;
        arbitration->controller = f->controller.get();
        f->controller->setArbitration(arbitration);
        window().window()->resize(1200, 800);
        openTool(window(), kScanTool);
        tool = window().tools()[kScanTool];
        pane = dynamic_cast<AniScanDelegate *>(tool->delegate());
        ASSERT_TRUE(pane);
        pane->mediaController = f->controller;
        // Reads the member at each call, so a test moves the summary's time simply by adding to
        // `clock`.
        pane->now = [this] { return clock; };
        // Collecting the warnings keeps a modal alert from blocking the run, and lets tests check
        // kind, title and text.
        pane->alert = [this](bool critical, const QString &title, const QString &message) {
            alerts.push_back({critical, title, message});
        };
        pumpQueued();
    }
    void TearDown() override
    {
        // The window and pane go first, while the fake port and side are still installed, so
        // anything they do while being destroyed reaches the fakes.
        f.reset();
        tools::EngineCommandPort::install(nullptr);
        setApplicationSide(previous);
        ui::UserDefaultsController::shared().setValue("BadBlockThreshold", QVariant());
    }
    MainWindowController &window() { return f->window(); }
    // An empty name clears the selection. Pumping afterwards lets queued reactions to the new
    // medium finish before a test looks at the pane.
    void select(const std::string &name)
    {
        window().setSelectedMedia(name.empty() ? nullptr : (*f)[name]);
        pumpQueued();
    }
    QString help() const { return pane->helpDescription->stringValue(); }
    QString log() const { return pane->logText->toPlainText(); }
    // Moves the delayed calls' clock and not `clock`. advance(0) is useful too: it runs the calls
    // that are already due.
    void advance(double seconds)
    {
        DelayedCalls::main().advance(std::chrono::duration_cast<DelayedCalls::Clock::duration>(
            std::chrono::duration<double>(seconds)));
        pumpQueued();
    }
    // Start through the tool's button; answers whether the scan was sent.
    bool start()
    {
        // Success is judged by a new command at the port, so a start that waits for an unmount or
        // is refused answers false.
        const size_t before = port->starts.size();
        click(tool->outlets().startPerform);
        pumpQueued();
        return port->starts.size() > before;
    }
    // The engine's end as the daemon sends it.
    void end(bool failed = false)
    {
        // An empty dictionary is a successful end. The failing one carries "read error" as its
        // info text, which the run test later finds at the end of the log.
        pane->engine()->endAsyncCommand(
            failed ? Value::dictionary({{"error", "EIO"}, {"info", "read error"}})
                   : Value::dictionary({}));
        pumpQueued();
    }

    struct Alert
    {
        bool critical;
        QString title;
        QString message;
    };
    std::shared_ptr<Side> side;
    std::shared_ptr<ApplicationSide> previous;
    std::shared_ptr<tools::test::FakePort> port;
    std::unique_ptr<AppFixture> f;
    std::shared_ptr<Arbitration> arbitration;
    // Both pointers come from the window inside `f` and must not be used once TearDown has reset
    // it.
    ToolController *tool = nullptr;
    AniScanDelegate *pane = nullptr;
    double clock = 1000;
    std::vector<Alert> alerts;
};

// Checks the wiring before any medium is selected: the outlets are filled, the engine drives the
// pane's own progress bar, and the choices are disabled because there is nothing to scan.
TEST_F(ScanPane, RegisteredAndReachedFromTheToolMenuWithItsViews)
{
    EXPECT_EQ(tool->nibName(), "AniScan");
    EXPECT_TRUE(ToolInterfaceRegistry::contains("AniScan"));
    ASSERT_TRUE(pane->logText && pane->spareBlocksButton && pane->extScanButton);
    EXPECT_TRUE(pane->logText->isVisibleTo(tool->toolView()));
    EXPECT_TRUE(pane->logText->isReadOnly());
    EXPECT_EQ(window().currentTool(), tool);
    EXPECT_TRUE(help().startsWith("Welcome to the Scan tool."));
    ASSERT_TRUE(pane->engine());
    EXPECT_EQ(pane->engine()->progressBar(), pane->progressIndicator.data());
    EXPECT_FALSE(pane->spareBlocksButton->isEnabled());
    EXPECT_FALSE(pane->extScanButton->isEnabled());
    EXPECT_TRUE(pane->supportsVolume(nullptr));
    EXPECT_TRUE(ui::CompositionRegistry::contains("scan"));
}

// The two flags are separate: `sda` and `sdc1` are read-only and low priority, while `sdf` and
// `sr0` are read-only at normal priority and keep the usual help text.
TEST_F(ScanPane, WhatEachSelectedMediumAllows)
{
    const QString ready = "Korvane is now ready to scan your drive or volume; please click the "
                          "Start button to begin.";
    const struct
    {
        const char *name;
        bool readOnly, lowpri;
        QString helpStart;
    } rows[] = {
        {"sdb", false, false, ready},
        {"sdb2", false, false, ready},
        {"sda", true, true, "The selected drive contains the startup volume"},
        {"sdc1", true, true, "The selected drive is part of a software RAID set."},
        {"sdf", true, false, ready},
        {"sr0", true, false, ready},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Choices left on from before are forced off on a read-only medium.
        select("sdb");
        // Both choices are turned on for a writable disk first. An off state after the next
        // selection was then forced by the medium, and on the writable rows the choices are seen
        // to survive the change.
        pane->spareBlocksButton->setChecked(true);
        pane->extScanButton->setChecked(true);
        // Shows that the check box reached the engine; without this, a read-only row could pass
        // merely because the choice had never been on.
        ASSERT_TRUE(pane->engine()->spareBlocks());
        select(row.name);
        EXPECT_EQ(pane->readOnlyScan(), row.readOnly);
        EXPECT_EQ(pane->engine()->lowpri(), row.lowpri);
        EXPECT_EQ(pane->spareBlocksButton->isEnabled(), !row.readOnly);
        EXPECT_EQ(pane->extScanButton->isEnabled(), !row.readOnly);
        EXPECT_EQ(pane->engine()->spareBlocks(), !row.readOnly);
        EXPECT_EQ(pane->spareBlocksButton->isChecked(), !row.readOnly);
        EXPECT_EQ(pane->engine()->extendedScan(), !row.readOnly);
        EXPECT_TRUE(help().startsWith(row.helpStart)) << help().toStdString();
        EXPECT_TRUE(pane->uiStrings().value("scanning").startsWith("Scanning "));
    }
    select("");
    EXPECT_FALSE(pane->spareBlocksButton->isEnabled());
    EXPECT_TRUE(help().startsWith("Welcome to the Scan tool."));
}

// Each row sets the two check boxes and compares the sheet's text. Sparing has its own wording,
// with the extended-scan sentence appended when both are on; the extended scan alone falls back to
// the sheet's default text.
TEST_F(ScanPane, TheQuestionBeforeAScanByTheChoices)
{
    const QString sparing = "To spare a bad block, Korvane must write data to the drive. This "
                            "will most likely result in volume or data corruption if a bad block "
                            "is found and spared.";
    const QString extended = "In addition, an extended scan may cause corruption if the computer "
                             "is turned off or a disk error is encountered during the scan.";
    const QString sheetDefault = "If the computer is turned off or a volume error occurs";
    const struct
    {
        bool spare, ext;
        bool asked;
        QString message; // the description after its target, or its start
    } rows[] = {
        {true, false, true, sparing},
        {true, true, true, sparing + " " + extended},
        {false, true, true, sheetDefault},
        {false, false, false, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.spare) + std::to_string(row.ext));
        select("sdb"); // nothing mounted on sdb itself: no unmount of the disk's
        pane->spareBlocksButton->setChecked(row.spare);
        pane->extScanButton->setChecked(row.ext);
        // The disk holds mounted volumes: a question, then the unmount.
        arbitration->refuse = true;
        SheetAnswerer answer(KRConfirmOperationController::kCancelTag);
        EXPECT_FALSE(pane->shouldPerformAction(tool)) << "cancelled or refused";
        EXPECT_EQ(answer.shown, row.asked ? 1 : 0);
        if (row.asked) {
            EXPECT_TRUE(answer.titles.contains("Scan")) << answer.titles.join("|").toStdString();
            EXPECT_TRUE(answer.texts.contains("Warning"));
            // It names the drive it writes to first.
            const QString target = "Continuing will scan the drive 'sdb'. ";
            bool found = false;
            for (const QString &t : answer.texts)
                found = found || t.startsWith(target + row.message);
            EXPECT_TRUE(found) << answer.texts.join("|").toStdString();
            EXPECT_TRUE(arbitration->requests.empty()) << "cancel answers NO at once";
        } else {
            // Nothing is asked in this row, so the answerer never fires and the call goes on to
            // the unmount; the wait lets that finish before the requests are read.
            ASSERT_TRUE(pumpUntil([&] { return !pane->unmountInProgress(); }));
            EXPECT_FALSE(arbitration->requests.empty()) << "no question: straight to unmount";
        }
        // Cleared so that the next row sees its own requests alone.
        arbitration->requests.clear();
    }
}

// The question is about `sdb3`, but `sdb2` is selected by the time the default button is clicked.
// The yes no longer fits the selection, so the pane logs it and neither unmounts nor scans.
TEST_F(ScanPane, ASelectionChangedWhileAskingAnswersNo)
{
    LogRecorder logged;
    select("sdb3");
    pane->spareBlocksButton->setChecked(true);
    SheetAnswerer answer(KRConfirmOperationController::kDefaultTag,
                         [this] { window().setSelectedMedia((*f)["sdb2"]); });
    EXPECT_FALSE(pane->shouldPerformAction(tool));
    EXPECT_EQ(answer.shown, 1);
    EXPECT_TRUE(logged.has("scan: invalid device"));
    EXPECT_TRUE(port->starts.empty());
    EXPECT_TRUE(arbitration->requests.empty());
}

// Sparing is on, which would normally raise the question, so the missing sheet is due to the
// preference. The second half shows the other way to skip both steps: a low-priority scan of the
// startup drive.
TEST_F(ScanPane, ConfirmationsOffAndTheStartupDriveAskNothingAndUnmountNothing)
{
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", true);
    select("sdb3");
    pane->spareBlocksButton->setChecked(true);
    SheetAnswerer answer(KRConfirmOperationController::kCancelTag);
    EXPECT_FALSE(pane->shouldPerformAction(tool)) << "mounted: the unmount comes first";
    EXPECT_EQ(answer.shown, 0);
    pumpUntil([&] { return !pane->unmountInProgress(); });
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);

    // The startup drive: read-only, low priority, its volumes stay mounted.
    arbitration->requests.clear();
    select("sda");
    EXPECT_TRUE(start());
    EXPECT_TRUE(arbitration->requests.empty());
    // Reads the command as sent to the daemon: the low-priority flag is on, and sparing is off
    // although its box was checked for the previous medium.
    EXPECT_EQ(port->starts.back().command["lowpri"], Value(true));
    EXPECT_EQ(port->starts.back().command["spareBlks"], Value(false));
    end();
}

// Follows the whole chain: the first call answers false and begins the unmount, its completion
// queues the volume for remounting and shows the perform view, and a delayed call then sends the
// scan.
TEST_F(ScanPane, AMountedVolumeIsUnmountedThenScannedAndQueuedForRemount)
{
    select("sdb2");
    ASSERT_TRUE((*f)["sdb2"]->isMounted());
    bool sawDisabled = false;
    QObject::connect(pane, &ToolDelegate::allowsPerformingChanged, [&] {
        // Both conditions are read inside the signal, so the pane has to change its state before
        // it notifies; a listener that re-reads the property then gets the new value.
        if (pane->unmountInProgress() && !pane->allowsPerforming()) {
            sawDisabled = true;
        }
    });
    EXPECT_FALSE(pane->shouldPerformAction(tool)) << "the scan waits for the unmount";
    EXPECT_TRUE(pane->unmountInProgress());
    EXPECT_FALSE(pane->allowsPerforming());
    EXPECT_TRUE(sawDisabled);
    EXPECT_EQ(help(),
              "Korvane is attempting to unmount the volume in preparation for the scan. Please "
              "wait.");
    ASSERT_TRUE(pumpUntil([&] { return !pane->unmountInProgress(); }));
    EXPECT_EQ(arbitration->requests, std::vector<std::string>{"sdb2"});
    ASSERT_EQ(side->remounts.size(), 1u);
    EXPECT_EQ(side->remounts[0]->bsdName(), "sdb2");
    EXPECT_TRUE(tool->isPerformViewVisible());
    // The perform view is already up, but the command is sent by a delayed call, so the calls now
    // due have to run before the port is checked.
    advance(0);
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_EQ(port->starts[0].op, "startScan:");
    EXPECT_EQ(port->starts[0].command["dev"].toString(), "sdb2");
    EXPECT_TRUE(pane->isRunning());
    end();
    EXPECT_FALSE(pane->isRunning());
}

TEST_F(ScanPane, AFailedUnmountEndsTheOperationCancelled)
{
    select("sdb2");
    arbitration->refuse = true;
    // The beep counter covers the whole process, so the test compares it with its value from
    // before the start instead of expecting a fixed number.
    const uint64_t beeps = ui::beepCount();
    EXPECT_FALSE(start());
    ASSERT_TRUE(pumpUntil([&] { return !pane->unmountInProgress(); }));
    EXPECT_GT(ui::beepCount(), beeps);
    EXPECT_TRUE(pane->cancelled);
    EXPECT_TRUE(port->starts.empty());
    // The volume never left the mount table, so nothing may be queued for remounting.
    EXPECT_TRUE(side->remounts.empty());
    EXPECT_EQ(help(),
              "Korvane could not unmount the volume. It may be in use by another application.");
}

TEST_F(ScanPane, TheLogStaysForTheSameMediumAndEmptiesForAnother)
{
    select("sda");
    ASSERT_TRUE(start());
    // The log's block number comes from the report's "current" and its offset from "addr": 1234
    // and 631808 here, printed with grouped digits.
    pane->engine()->progressReport(report(1234, 100000, "BAD", 631808));
    end();
    EXPECT_TRUE(log().contains("Error: Block 1,234 at offset 631,808 is bad."));
    select("sda");
    EXPECT_TRUE(log().contains("Error: Block 1,234")) << "the same medium keeps the log";
    select("sdb");
    EXPECT_TRUE(log().isEmpty());
}

// Follows one run from first report to failed end, with `clock` moved by hand to decide which
// reports may rebuild the summary and which come too soon.
TEST_F(ScanPane, LogLinesSummariesAndTheEndOfARun)
{
    select("sda");
    ASSERT_TRUE(start());
    pane->engine()->progressReport(report(10, 1000000));
    // Compares the first five words alone, since the time remaining that follows them isn't fixed
    // by the test.
    EXPECT_EQ(pane->progressDescription->stringValue().section(' ', 0, 4),
              "Scanned 10 of 1,000,000 blocks.");
    EXPECT_FLOAT_EQ(tool->performAC()->percentage(), 10.0f / 1000000);

    // Three reports of blocks in question within a second: three lines, one
    // summary.
    clock += 5;
    const uint64_t rebuilds = pane->scanLog().summaryRebuilds();
    // With `clock` at 1005 this report is due a summary; the next two, at 1005.3 and 1005.6, add
    // their log lines but rebuild nothing.
    pane->engine()->progressReport(report(1000, 1000000, "BAD", 512000));
    clock += 0.3;
    pane->engine()->progressReport(report(2000, 1000000, "SPARED", 1024000));
    clock += 0.3;
    pane->engine()->progressReport(report(3000, 1000000, "WARN", 1536000));
    EXPECT_EQ(pane->scanLog().summaryRebuilds(), rebuilds + 1);
    EXPECT_EQ(log(),
              "Error: Block 1,000 at offset 512,000 is bad.\n"
              "Notice: Block 2,000 at offset 1,024,000 has been spared.\n"
              "Warning: Block 3,000 at offset 1,536,000 can be accessed, but has failed an "
              "extended scan.\n");
    // Another info value adds no line; a plain report rebuilds.
    pane->engine()->progressReport(report(3500, 1000000, "OTHER", 1));
    EXPECT_EQ(log().count('\n'), 3);
    clock += 2;
    pane->engine()->progressReport(report(4000, 1000000));
    // The bad block and the one that failed the extended scan count together as 2, and the spared
    // one is counted apart. 2 of 1,000,000 is 0.0002%, which is shown as 0%.
    const QString summary = "Scanned 4,000 of 1,000,000 blocks. 0% (2) are bad or suspect. 0% "
                            "(1) have been spared.";
    EXPECT_TRUE(pane->progressDescription->stringValue().startsWith(summary + " "))
        << pane->progressDescription->stringValue().toStdString();

    // A failed end still puts the summary and a blank line on top of the log; the failure text,
    // closing with the daemon's info, goes to the bottom.
    end(true);
    EXPECT_TRUE(log().startsWith(summary + "\n\nError: Block 1,000")) << log().toStdString();
    EXPECT_TRUE(log().endsWith("A hardware failure may have occurred. read error"));
    EXPECT_TRUE(pane->abortDoneMessage->stringValue().endsWith(" " + summary))
        << pane->abortDoneMessage->stringValue().toStdString();
    // Scrolled back to the top, so the summary is what the user sees first.
    EXPECT_EQ(pane->logText->verticalScrollBar()->value(), 0);
}

// The rows run one after another on the same medium, so they also show that the counts restart
// with each scan: the third row mentions no spared block although the second had one.
TEST_F(ScanPane, TheFourSummaries)
{
    select("sda");
    const struct
    {
        std::vector<const char *> infos;
        QString summary;
    } rows[] = {
        {{}, "Scanned 500 of 1,000 blocks."},
        {{"SPARED"}, "Scanned 500 of 1,000 blocks. 0.1% (1) have been spared."},
        {{"BAD", "WARN"}, "Scanned 500 of 1,000 blocks. 0.2% (2) are bad or suspect."},
        {{"BAD", "SPARED", "SPARED"},
         "Scanned 500 of 1,000 blocks. 0.1% (1) are bad or suspect. 0.2% (2) have been spared."},
    };
    for (const auto &row : rows) {
        ASSERT_TRUE(start());
        for (const char *info : row.infos) {
            clock += 10;
            // The same block is reported each time and two "SPARED" reports still give 2, so the
            // counts are of reports and not of distinct blocks.
            pane->engine()->progressReport(report(7, 1000, info, 3584));
        }
        clock += 10;
        // Supplies the 500 scanned blocks. Percentages are taken of the total and not of the
        // blocks scanned so far: 1 of 1,000 gives 0.1%.
        pane->engine()->progressReport(report(500, 1000));
        EXPECT_EQ(pane->scanLog().summary(), row.summary);
        end();
    }
}

// The bad count reaches the animation at once, but its red state waits for the update point and is
// taken back one update later. Moving `clock` doesn't disturb this, since the flash runs on the
// delayed calls.
TEST_F(ScanPane, TheBadBlockFlashWaitsForTheCompositionsUpdatePoint)
{
    side->animations = true;
    TestScanComposition::s_nextUpdate = 0.5;
    select("sda");
    ASSERT_TRUE(start());
    ui::KRQCView *view = tool->performAC()->compositionView();
    ASSERT_TRUE(view && view->composition());
    ui::Composition *c = view->composition();
    // The gauge's full mark is the bad-block threshold, at its default because SetUp left the
    // preference unset.
    EXPECT_EQ(c->valueForInputKey("MaxBadSectors").toInt(), 50);
    EXPECT_EQ(c->valueForInputKey("BadSectors").toInt(), 0);
    EXPECT_EQ(c->valueForInputKey("BadBlocksString").toString(), "bad blocks");
    EXPECT_TRUE(c->valueForInputKey("IsOk").toBool());
    EXPECT_TRUE(pane->cycleIsOk());

    clock += 5;
    pane->engine()->progressReport(report(100, 1000, "BAD", 51200));
    EXPECT_EQ(c->valueForInputKey("BadSectors").toInt(), 1);
    EXPECT_EQ(c->valueForInputKey("BadBlocksString").toString(), "bad block");
    // False from the moment a flash is scheduled until it shows; in that time further bad blocks
    // raise the count but schedule no second flash.
    EXPECT_FALSE(pane->cycleIsOk());
    EXPECT_TRUE(c->valueForInputKey("IsOk").toBool()) << "waits for the update point";
    clock += 5;
    pane->engine()->progressReport(report(200, 1000, "BAD", 102400));
    EXPECT_EQ(DelayedCalls::main().pending(pane, "setAnimationHasBadBlock:"), 1u)
        << "reports during a flash schedule nothing";
    advance(0.49);
    EXPECT_TRUE(c->valueForInputKey("IsOk").toBool());
    // 0.49 and 0.02 make 0.51 seconds, just past the update point at 0.5.
    advance(0.02);
    EXPECT_FALSE(c->valueForInputKey("IsOk").toBool()) << "the bad state";
    EXPECT_TRUE(pane->cycleIsOk());
    advance(0.51);
    EXPECT_TRUE(c->valueForInputKey("IsOk").toBool()) << "back after one update";
    // Plural once more because two bad blocks have been counted by now.
    EXPECT_EQ(c->valueForInputKey("BadBlocksString").toString(), "bad blocks");
    end();
}

// The threshold has to be exceeded: 51 bad blocks warn and 50 don't. With sparing on, a single
// block left bad is enough, many spared blocks give the milder alert, and 80 on `sr0` give none.
TEST_F(ScanPane, DriveIntegrityWarningsByCountsAndChoices)
{
    const struct
    {
        const char *medium;
        bool spare;
        int bad, spared;
        int alerts;
        bool critical;
        QString message;
    } rows[] = {
        {"sdb", false, 51, 0, 1, true, "contains a significant number of bad blocks."},
        {"sdb", false, 50, 0, 0, false, {}},
        {"sdb", true, 1, 0, 1, true, "Failed to spare 1 bad blocks on "},
        {"sdb", false, 0, 51, 1, false, "An extensive number of bad blocks were spared on "},
        {"sr0", false, 80, 0, 0, false, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.medium) + " " + std::to_string(row.bad));
        alerts.clear();
        select(row.medium);
        pane->engine()->setSpareBlocks(row.spare);
        // Set after the selection, which puts its own priority into the engine. Sparing is
        // likewise set on the engine directly, not through the check box.
        pane->engine()->setLowpri(true); // no unmount in this table
        if (std::string(row.medium) == "sdb") {
            ASSERT_TRUE(pane->engine()->device()->isMediaWritable());
        }
        // Turned on just for the start, so that the row with sparing isn't held up by the
        // confirmation sheet.
        ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", true);
        ASSERT_TRUE(start());
        ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
        // `clock` stands still during these loops, so the warning has to come from the counts
        // themselves and not from how often the summary was rebuilt.
        for (int i = 0; i < row.bad; ++i)
            pane->engine()->progressReport(report(i, 100000, "BAD", i * 512));
        for (int i = 0; i < row.spared; ++i)
            pane->engine()->progressReport(report(i, 100000, "SPARED", i * 512));
        end();
        ASSERT_EQ(int(alerts.size()), row.alerts);
        if (row.alerts) {
            EXPECT_EQ(alerts[0].critical, row.critical);
            EXPECT_EQ(alerts[0].title, "Drive Integrity Warning");
            EXPECT_TRUE(alerts[0].message.contains(row.message)) << alerts[0].message.toStdString();
        }
    }
}

// Saves the same log twice through the panel, once into an existing folder and once into a missing
// one, where the write fails and the beep is the sign of it.
TEST_F(ScanPane, SavedResultsNameTheMediumAndAFailedWriteBeeps)
{
    QTemporaryDir dir;
    select("sda");
    ASSERT_TRUE(start());
    pane->engine()->progressReport(report(9, 100, "BAD", 4608));
    end();
    ASSERT_TRUE(pane->canSave());
    const QString registry = QString::fromStdString((*f)["sda"]->ioRegistryName());

    const struct
    {
        QString path;
        bool written;
    } rows[] = {
        {dir.filePath("results.txt"), true},
        {dir.filePath("missing/folder/results.txt"), false},
    };
    for (const auto &row : rows) {
        const uint64_t beeps = ui::beepCount();
        pane->saveDocument();
        QFileDialog *panel = pane->savePanel();
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->defaultSuffix(), "txt");
        EXPECT_EQ(panel->nameFilters(), QStringList{"Text (*.txt)"});
        const QStringList suggested = panel->selectedFiles();
        ASSERT_FALSE(suggested.isEmpty());
        EXPECT_EQ(QFileInfo(suggested.front()).fileName(), registry + " Korvane Scan Results.txt");
        // The path replaces the suggested name, which is built from the medium's registry name and
        // was checked just above.
        panel->selectFile(row.path);
        // accept() is protected in QFileDialog but public in QDialog; being virtual, the call
        // through the base class still runs the file dialog's own version.
        static_cast<QDialog *>(panel)->accept();
        pumpQueued();
        QFile file(row.path);
        EXPECT_EQ(file.exists(), row.written);
        EXPECT_EQ(ui::beepCount() > beeps, !row.written);
        if (row.written) {
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
            ASSERT_GE(lines.size(), 3);
            // The medium's name is the second line of the file; the log text follows further down.
            EXPECT_EQ(lines[1], registry);
            EXPECT_TRUE(lines.join('\n').contains("Error: Block 9 at offset 4,608 is bad."));
        }
    }
}

TEST_F(ScanPane, CancelStopsTheScanAndLeavingReleasesTheEngine)
{
    select("sda");
    ASSERT_TRUE(start());
    click(tool->outlets().stopPerform);
    pumpQueued();
    EXPECT_TRUE(pane->cancelled);
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    // The fake port only records the abort, so the daemon's confirmation is delivered by hand
    // before the pane is expected to have stopped.
    pane->engine()->commandDidCancel(Value::dictionary({}));
    pumpQueued();
    EXPECT_FALSE(pane->isRunning());
    // Leaving destroys the engine, so engine() answers null from here on and must not be
    // dereferenced. The log goes with it, which leaves nothing to save.
    pane->leavingTool();
    EXPECT_FALSE(pane->engine());
    EXPECT_TRUE(log().isEmpty());
    EXPECT_FALSE(pane->canSave());
}

} // namespace

namespace {

// Writes a picture of the pane after a run with three bad blocks. Low priority avoids the unmount,
// and the preference avoids the question, so the scan starts at once.
TEST_F(ScanPane, Gallery)
{
    select("sdb");
    pane->spareBlocksButton->setChecked(true);
    pane->engine()->setLowpri(true);
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", true);
    ASSERT_TRUE(start());
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", false);
    for (uint64_t block : {1200u, 5400u, 98000u}) {
        clock += 2;
        pane->engine()->progressReport(report(block, 250000, "BAD", block * 4096));
    }
    end();
    QWidget *view = tool->toolView();
    // A fixed size keeps the picture's dimensions independent of the window's layout.
    view->resize(700, 360);
    const QImage picture = view->grab().toImage();
    EXPECT_FALSE(picture.isNull());
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    // QPixmap and QImage don't create folders when saving, so the path has to exist first.
    QDir().mkpath(folder);
    EXPECT_TRUE(picture.save(folder + "/scan-pane.png"));
}

} // namespace
