// The Shred pane through its widgets over simulated media: the strength
// menu, the free-space box by volume, when Start is offered, what Start
// asks and unmounts, the end, and the animation texts; the daemon is a
// recording port and the questions and unmounts are answered by the test.

#include "app/applicationside.h"
#include "app/mainwindowcontroller.h"
#include "app/performanimationcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "app/tools/shred/shredpane.h"
#include "kittest.h"
#include "uikit/beep.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Checks the pane's decisions around a run by clicking its controls and reading back its engine,
// labels and drawing. Each test builds a ShredFixture, which installs process-wide hooks for the
// command port, the question, the unmount and the clock, and takes them out again when it is
// destroyed. Control goes from a selection to Start, then to the question hook, then to an unmount
// held open until finishUnmount answers it, and then to the engine's run. Tests feed progress
// records and the end of a run to the pane and engine by direct calls. As the hooks are shared,
// only one fixture may be alive at a time.
constexpr int kShredTool = 10;

// The press lands in the middle of the widget in its own coordinates, so a 120 by 30 button gets
// it at (60, 15). Qt drops mouse input to a disabled widget, so a caller that expects an effect
// needs the control enabled.
void click(QWidget *button)
{
    QTest::mouseClick(
        button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() / 2));
}

// Volumes the simulated machine lacks: mounted FAT, exFAT and NTFS volumes
// and a volume of a sparse-backed (Drobo) drive.
std::shared_ptr<media::ExtFSMediaController> extraMedia()
{
    using media::test::fakeDevice;
    using media::test::fakeDisk;
    using media::test::fakePart;
    // The 64-bit type matters: 64 * GiB is already 68,719,476,736, which a 32-bit product could
    // not hold.
    constexpr uint64_t GiB = 1ull << 30;
    // A partition is tied to its drive by name alone, so the string given here must match the
    // drive's entry.
    auto withParent = [](const char *parent) {
        return Value::Dictionary{{"parent", Value(parent)}};
    };
    // Mounts refer to devices by name. sdu2 and sdu3 carry the same partition type, so the mount's
    // file system, exfat or ntfs3, is what tells them apart.
    const Value fixture = Value::dictionary({
        {"devices",
         Value::array({
             fakeDevice("sdu", 200, 64 * GiB, fakeDisk("FDisk_partition_scheme")),
             fakeDevice("sdu1", 201, 16 * GiB, fakePart("DOS_FAT_32"), withParent("sdu")),
             fakeDevice("sdu2", 202, 16 * GiB, fakePart("Windows_NTFS"), withParent("sdu")),
             fakeDevice("sdu3", 203, 16 * GiB, fakePart("Windows_NTFS"), withParent("sdu")),
             fakeDevice("sdv",
                        210,
                        2000 * GiB,
                        fakeDisk("GUID_partition_scheme"),
                        {{"vendor", Value("Drobo")}, {"product", Value("5D")}}),
             fakeDevice("sdv1",
                        211,
                        1000 * GiB,
                        fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                        withParent("sdv")),
         })},
        {"mounts",
         Value::array({
             fakeMount("sdu1", "/media/fat", "vfat"),
             fakeMount("sdu2", "/media/exfat", "exfat"),
             fakeMount("sdu3", "/media/ntfs", "ntfs3"),
             fakeMount("sdv1", "/media/drobo", "hfsplus"),
         })},
    });
    auto source = media::FakeDeviceSource::fromValue(fixture);
    // A failure is recorded with EXPECT because gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns one. Callers get null and must assert on it
    // themselves.
    EXPECT_TRUE(source);
    if (!source)
        return nullptr;
    auto controller = media::ExtFSMediaController::create(std::move(*source));
    // The listing completes while events are pumped, and callers look volumes up by name as soon
    // as they have the controller.
    EXPECT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }));
    return controller;
}

// One simulated machine with the pane open in its window. The hooks installed here capture this
// object, so they must be cleared before it goes away.
struct ShredFixture
{
    explicit ShredFixture(bool drc = false)
        : app(true)
    {
        // Set before the pane is registered and fetched, because tests read the strength menu
        // right after construction and expect it to follow this setting.
        ui::UserDefaultsController::shared().setValue("SEDRC", drc);
        registerShredPane();
        port = std::make_shared<tools::test::FakePort>();
        // The fixture keeps its own reference to the port, so a test can look at the recorded
        // starts after the pane has used it.
        tools::EngineCommandPort::install(port);
        // The question is recorded first, then duringQuestion runs, and the answer is read last. A
        // test can therefore change the selection, or the answer itself, while the question counts
        // as open.
        setPaneQuestionHook([this](const PaneQuestion &q) {
            questions.push_back(q);
            if (duringQuestion)
                duringQuestion();
            return answer;
        });
        // The completion is stored and not called, which leaves the pane waiting with an unmount
        // in progress until the test calls finishUnmount.
        AniShredDelegate::setUnmountAll(
            [this](const media::MediaPtr &medium, tools::UnmountAllDelegate delegate) {
                unmounts.push_back(medium);
                pendingUnmount = std::move(delegate);
            });
        // The clock reads the field at each call, so adding to now moves the pane's time without
        // any real waiting.
        AniShredDelegate::setClock([this] { return now; });
        MainWindowController &w = app.window();
        if (w.runEntry(kShredTool))
            w.newEntry(kShredTool);
        // Tool and pane are looked up after a possible newEntry, so that the pointers belong to
        // the entry now in the window.
        tool = w.tools()[kShredTool];
        pane = dynamic_cast<AniShredDelegate *>(tool->delegate());
    }
    // The body runs before any member is destroyed, so the hooks are gone while the window still
    // exists. It also clears the exFAT and confirmation hooks that only some tests set, so nothing
    // leaks into the next test.
    ~ShredFixture()
    {
        ui::UserDefaultsController::shared().setValue("SEDRC", false);
        setPaneQuestionHook({});
        AniShredDelegate::setUnmountAll({});
        AniShredDelegate::setClock({});
        AniShredDelegate::setExFATSupport({});
        tools::KROperationController::setConfirmationSheet({});
        tools::EngineCommandPort::install(nullptr);
        ToolInterfaceRegistry::unregisterInterface("AniShred");
    }
    // Selects in the window; a medium the window's list leaves out (an
    // unprobed partition of the simulated machine) goes to the pane as the
    // window would hand it.
    void select(const std::string &name) { select(app[name]); }
    void select(const media::MediaPtr &medium)
    {
        app.window().selectMedia(medium);
        if (app.window().selectedMedia() != medium)
            app.window().setSelectedMedia(medium);
    }
    void start() { click(tool->outlets().startPerform); }
    // Answers the pending unmount; true means it failed. The stored delegate is moved out and the
    // field emptied before the call, so that a new unmount requested from inside the callback
    // would be kept and not wiped. Without a pending unmount the assertion ends this method only,
    // not the calling test.
    void finishUnmount(bool failure)
    {
        ASSERT_TRUE(pendingUnmount.didComplete);
        auto delegate = std::move(pendingUnmount);
        pendingUnmount = {};
        delegate.didComplete(unmounts.back(), failure);
        pumpQueued();
    }
    // Joins the two labels in which an end may be reported, so a test need not know which one
    // holds the text. A label that does not exist counts as empty.
    QString endText() const
    {
        const QString help = pane->helpDescription ? pane->helpDescription->stringValue() : "";
        const QString end = pane->abortDoneMessage ? pane->abortDoneMessage->stringValue() : "";
        return help + "|" + end;
    }
    // Builds a progress record in blocks of size bytes. The counts run over the passes together:
    // two passes over 2,000,000 blocks give a max of 4,000,000. The pass number stays 1 whatever
    // current says.
    Value passRecord(uint64_t current, uint64_t max, uint64_t passes = 1, uint64_t size = 512)
    {
        return Value::dictionary({{"current", Value(current)},
                                  {"max", Value(max)},
                                  {"totalpasses", Value(passes)},
                                  {"pass", Value(uint64_t(1))},
                                  {"size", Value(size)},
                                  {"block", Value(current)},
                                  {"totalBlocks", Value(max)}});
    }

    // Declared first and therefore destroyed last, after the stored delegate and the media
    // references.
    AppFixture app;
    std::shared_ptr<tools::test::FakePort> port;
    std::vector<PaneQuestion> questions;
    // The answer to the pane's question: 1 goes ahead with the shred, 0 declines it.
    std::optional<int> answer = 1;
    std::function<void()> duringQuestion;
    std::vector<media::MediaPtr> unmounts;
    tools::UnmountAllDelegate pendingUnmount;
    // Seconds on the pane's clock; only differences matter to the tests.
    double now = 1000;
    // Both pointers are borrowed from the window and are valid only as long as app is.
    ToolController *tool = nullptr;
    AniShredDelegate *pane = nullptr;
};

QStringList titles(QComboBox *menu)
{
    QStringList out;
    for (int i = 0; i < menu->count(); ++i)
        out << menu->itemText(i);
    return out;
}

} // namespace

// The two settings are tried in separate scopes, so the first fixture has restored the setting and
// the hooks before the second one is built.
TEST(ShredPane, StrengthMenuFollowsTheDrcSettingAndItsCodeReachesTheEngine)
{
    {
        ShredFixture f(false);
        ASSERT_TRUE(f.pane);
        QComboBox *menu = f.pane->strengthMenu();
        EXPECT_EQ(titles(menu),
                  QStringList({"1 Pass (Zeros)",
                               "1 Pass (Random)",
                               "3 Pass (Random)",
                               "7 Pass (DoD)",
                               "35 Pass (Gutmann)"}));
        EXPECT_EQ(menu->currentText(), "3 Pass (Random)");
        // Pairs a menu position with the code the engine must receive. The two differ from the
        // third entry on: position 2 gives 3, and position 4 gives 35.
        struct Case
        {
            int index;
            int code;
        };
        for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 3}, Case{3, 7}, Case{4, 35}}) {
            menu->setCurrentIndex(c.index);
            f.select("sdb3"); // mounted: free space, no question
            f.start();
            ASSERT_TRUE(f.pane->isRunning());
            EXPECT_EQ(f.pane->engine()->passes(), std::optional<int>(c.code));
            // The run is ended by hand and the queued work delivered, because the next strength is
            // started on the same pane and needs it idle.
            f.pane->engine()->operationDidFinishSuccessfully(true, {}, {});
            pumpQueued();
        }
    }
    {
        ShredFixture f(true);
        QComboBox *menu = f.pane->strengthMenu();
        EXPECT_EQ(menu->count(), 6);
        EXPECT_EQ(menu->currentText(), "1 Pass (DRC)");
        f.select("sdb3");
        f.start();
        // Here -1 is a real code for the DRC entry; an engine without a strength would hold no
        // value at all.
        EXPECT_EQ(f.pane->engine()->passes(), std::optional<int>(-1));
    }
}

TEST(ShredPane, FreeSpaceBoxByVolume)
{
    ShredFixture f;
    auto extra = extraMedia();
    // Its probes log through the application object: they end first.
    media::test::MediaModelEnd extraEnd(extra);
    ASSERT_TRUE(extra);
    struct Case
    {
        const char *name;
        bool fromMachine;
        // Without a value the pane's own exFAT check stays in place; true or false replaces it for
        // that row.
        std::optional<bool> exfat; // the system's exFAT support, injected
        bool checked;
        bool enabled;
        bool accepted; // supportsVolume
        const char *shredding;
    };
    // A box that is checked but disabled means the volume may have its free space erased but
    // cannot be erased whole. sdu2 appears twice to show that the system's exFAT support alone
    // decides whether its box can be unticked.
    const Case cases[] = {
        {"sda2", true, {}, true, false, true, "'s free space ("},   // the startup volume
        {"sde1", true, {}, true, false, true, "'s free space ("},   // the application's volume
        {"sdb2", true, {}, true, true, true, "'s free space ("},    // mounted HFS+
        {"sdu1", false, {}, true, true, true, "'s free space ("},   // mounted FAT
        {"sdu2", false, true, true, true, true, "'s free space ("}, // exFAT, supported
        {"sdu2", false, false, true, false, true, "'s free space ("},
        {"sdu3", false, {}, true, false, true, "'s free space ("}, // NTFS
        {"sdv1", false, {}, true, false, true, "'s free space ("}, // sparse-backed
        {"sdd1", true, {}, false, false, false, "Shredding "},     // unmounted FAT
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.exfat ? (*c.exfat ? " exfat" : " no exfat") : ""));
        // The value is copied into the lambda, since the hook stays installed after this
        // iteration. The other branch clears what an earlier row may have injected.
        if (c.exfat)
            AniShredDelegate::setExFATSupport([v = *c.exfat] { return v; });
        else
            AniShredDelegate::setExFATSupport({});
        media::MediaPtr medium = c.fromMachine ? f.app[c.name] : extra->mediaWithBSDName(c.name);
        ASSERT_TRUE(medium);
        // Handed straight to the pane, because the extra volumes come from a second controller and
        // not from the machine behind the window.
        f.pane->selectedMediaDidChange(medium);
        QCheckBox *box = f.pane->freeSpaceOnlyBox();
        EXPECT_EQ(box->isChecked(), c.checked);
        EXPECT_EQ(box->isEnabled(), c.enabled);
        EXPECT_EQ(f.pane->supportsVolume(medium), c.accepted || medium->isMounted());
        // A tip appears exactly when the volume is not mounted.
        EXPECT_EQ(box->toolTip().isEmpty(), medium->isMounted());
        const QString shredding = f.pane->uiStrings().value("shredding").toString();
        EXPECT_TRUE(shredding.startsWith("Shredding ")) << shredding.toStdString();
        EXPECT_TRUE(shredding.contains(c.shredding)) << shredding.toStdString();
        // The second click puts free-space mode back, which proves that the box works in both
        // directions.
        if (c.enabled) {
            click(box);
            EXPECT_FALSE(f.pane->engine()->freeSpaceOnly()) << "the box turns it off";
            click(box);
            EXPECT_TRUE(f.pane->engine()->freeSpaceOnly());
        }
    }
    // With no medium the box is disabled and the welcome text returns, whatever the last row left
    // behind.
    f.pane->selectedMediaDidChange(nullptr);
    EXPECT_FALSE(f.pane->freeSpaceOnlyBox()->isEnabled());
    EXPECT_EQ(f.pane->helpDescription->stringValue(), AniShredDelegate::welcomeText());
}

TEST(ShredPane, StartIsOfferedWithAMediumOrPathsAndNoPendingUnmount)
{
    ShredFixture f;
    EXPECT_FALSE(f.pane->allowsPerforming()) << "nothing chosen";
    // This test creates no such file: a chosen path is enough for Start to be offered.
    f.pane->setFiles({f.app.appFolder.path() + "/a"});
    EXPECT_TRUE(f.pane->allowsPerforming()) << "paths";
    f.select("sdb2");
    EXPECT_TRUE(f.pane->allowsPerforming());
    // Unticking the box turns the job into erasing a mounted volume, which is what makes Start
    // request an unmount.
    click(f.pane->freeSpaceOnlyBox()); // the whole volume
    f.start();
    ASSERT_EQ(f.unmounts.size(), 1u);
    EXPECT_TRUE(f.pane->unmountInProgress());
    EXPECT_FALSE(f.pane->allowsPerforming()) << "an unmount is pending";
    f.finishUnmount(false);
    EXPECT_FALSE(f.pane->unmountInProgress());
    EXPECT_TRUE(f.pane->isRunning());
    EXPECT_FALSE(f.pane->allowsPerforming()) << "running";
}

TEST(ShredPane, WhatStartAsksAndUnmountsByWhatIsShredded)
{
    struct Case
    {
        const char *what;
        const char *medium; // none: files
        // Set only for a mounted volume, whose box starts out ticked; without the click the row
        // would test free space again.
        bool wholeVolume;   // untick free space only
        bool asks;
        bool unmounts;
    };
    const Case cases[] = {
        {"free space", "sdb3", false, false, false},
        {"files", nullptr, false, true, false},
        {"an unmounted partition", "sdd1", false, true, false},
        {"a mounted volume", "sdb2", true, true, true},
        {"a whole disk with mounted volumes", "sdb", false, true, true},
        {"an unmounted whole disk", "sdd", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ShredFixture f;
        const QStringList files{f.app.appFolder.path() + "/one", f.app.appFolder.path() + "/two"};
        if (c.medium)
            f.select(c.medium);
        else
            f.pane->setFiles(files);
        if (c.wholeVolume)
            click(f.pane->freeSpaceOnlyBox());
        if (c.medium) {
            ASSERT_EQ(f.pane->engine()->device(), f.app[c.medium]);
        }
        f.start();
        ASSERT_EQ(f.questions.size(), c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_EQ(f.questions[0].title, "Continue With Shred?");
            EXPECT_EQ(f.questions[0].okTitle, "Shred");
            if (c.medium) {
                EXPECT_EQ(f.questions[0].medium, f.app[c.medium]);
            } else {
                EXPECT_EQ(f.questions[0].paths, files);
            }
        }
        // A disk with several volumes still yields one request, and it names the disk itself. The
        // run must not begin until that request is answered.
        EXPECT_EQ(f.unmounts.size(), c.unmounts ? 1u : 0u);
        if (c.unmounts) {
            EXPECT_EQ(f.unmounts[0], f.app[c.medium]);
            EXPECT_FALSE(f.pane->isRunning());
            f.finishUnmount(false);
        }
        EXPECT_TRUE(f.pane->isRunning());
    }
}

TEST(ShredPane, RefusalsAndFailuresBeforeTheRun)
{
    {
        // The unmount fails: the run ends with the reason, nothing is sent.
        ShredFixture f;
        f.select("sdb2");
        click(f.pane->freeSpaceOnlyBox());
        f.start();
        f.finishUnmount(true);
        EXPECT_FALSE(f.pane->isRunning());
        EXPECT_TRUE(f.endText().contains(
            "Korvane could not unmount the volume. It may be in use by another application."))
            << f.endText().toStdString();
        EXPECT_TRUE(f.port->starts.empty());
        EXPECT_TRUE(f.pane->allowsPerforming());
    }
    {
        // The medium changed under the question.
        ShredFixture f;
        // Must exist before Start, as it has to catch the message logged during the click.
        LogRecorder log;
        f.select("sdd1");
        // Swaps sdd1 for sdb3 while the question is open. The hook still answers 1, so the refusal
        // can come only from the changed medium and not from the answer.
        f.duringQuestion = [&] { f.select("sdb3"); };
        f.start();
        EXPECT_TRUE(log.has("shred: invalid device"));
        EXPECT_FALSE(f.pane->isRunning());
    }
    {
        // Cancelled: nothing happens.
        ShredFixture f;
        f.answer = 0;
        f.select("sdd1");
        f.start();
        EXPECT_FALSE(f.pane->isRunning());
        EXPECT_TRUE(f.unmounts.empty());
    }
    {
        // A drive that holds the system is refused even if it reaches the
        // pane, before any question.
        ShredFixture f;
        // Sets the selection directly, so that the refusal tested is the one made at Start.
        f.app.window().setSelectedMedia(f.app["sda"]);
        // The counter runs on for the whole process, so the difference is compared and not the
        // value.
        const uint64_t beeps = ui::beepCount();
        f.start();
        EXPECT_EQ(ui::beepCount(), beeps + 1);
        EXPECT_TRUE(f.questions.empty());
        EXPECT_TRUE(f.unmounts.empty());
        EXPECT_FALSE(f.pane->isRunning());
    }
}

TEST(ShredPane, AVolumeWithoutANameIsRecreatedAsUntitled)
{
    ShredFixture f;
    auto extra = extraMedia();
    // Its probes log through the application object: they end first.
    media::test::MediaModelEnd extraEnd(extra);
    ASSERT_TRUE(extra);
    media::MediaPtr fat = extra->mediaWithBSDName("sdu1");
    ASSERT_TRUE(fat && fat->hasFileSystem());
    f.select(fat);
    click(f.pane->freeSpaceOnlyBox()); // the whole volume
    f.start();
    f.finishUnmount(false);
    EXPECT_EQ(f.pane->engine()->fstype(), fat->fsType());
    const auto name = fat->volumeName();
    // A missing name and an empty one are treated alike; any other name must reach the engine
    // unchanged.
    EXPECT_EQ(f.pane->engine()->volname(),
              name && !name->empty() ? QString::fromStdString(*name) : QString("Untitled"));
}

TEST(ShredPane, FilesAreOfferedAgainAfterTheEnd)
{
    ShredFixture f;
    const QStringList files{f.app.appFolder.path() + "/one"};
    f.pane->setFiles(files);
    f.start();
    ASSERT_TRUE(f.pane->isRunning());
    f.pane->engine()->operationDidFinishSuccessfully(true, {}, "Shred Completed Successfully");
    pumpQueued();
    EXPECT_FALSE(f.pane->isRunning());
    // The path list survives a successful run, which is why Start is offered again without a new
    // choice.
    EXPECT_EQ(f.pane->engine()->paths(), std::vector<std::string>{files[0].toStdString()});
    EXPECT_TRUE(f.pane->allowsPerforming());
    EXPECT_EQ(f.pane->helpDescription->stringValue(), AniShredDelegate::longHelpText());
}

TEST(ShredPane, AnimationTextsFromTheSecondReportThenEveryThirtySeconds)
{
    struct Case
    {
        const char *what;
        const char *medium;
        bool freeSpace;
    };
    for (const Case c : {Case{"a partition", "sdd1", false}, Case{"free space", "sdb3", true}}) {
        SCOPED_TRACE(c.what);
        ShredFixture f;
        f.select(c.medium);
        f.start();
        ASSERT_TRUE(f.pane->isRunning());
        PerformAnimationController *ac = f.pane->animationController();
        ASSERT_TRUE(ac);
        // Emptied so that any text found later must come from the reports below.
        ac->setStringArray({});
        // Names of files on the volume, as the sampler delivers them.
        const_cast<QMap<QString, QVariant> &>(f.pane->uiStrings())["fileNames"]
            = QStringList({"Report.pdf"});
        // Two passes over 2,000,000 blocks of 512 bytes.
        f.pane->progressReport(f.passRecord(200000, 4000000, 2));
        EXPECT_TRUE(ac->stringArray().isEmpty()) << "nothing on the first report";
        // The first report only gives the rate its starting point. The next one is 200,000 counts
        // further on, which over two passes is 100,000 blocks or 51.2 MB, and 2 s of clock make
        // that 25.6 MB/second.
        f.now += 2;
        f.pane->progressReport(f.passRecord(400000, 4000000, 2));
        QStringList shown;
        for (const QVariant &v : ac->stringArray())
            shown << v.toString();
        // Stops here when texts are lacking, since the lines below index the first three.
        ASSERT_GE(shown.size(), 3);
        EXPECT_TRUE(shown[0].startsWith("Shredding ")) << shown[0].toStdString();
        // 200,000 blocks a pass of 512 bytes: 102.4 MB of 1.02 GB.
        EXPECT_EQ(shown[1], "Shredded 102.4 MB of 1.02 GB");
        // 51.2 MB more in 2 s.
        EXPECT_EQ(shown[2], "Shred rate = 25.6 MB/second");
        // File names are shown when the partition itself is erased, and not for free space, where
        // the files stay.
        EXPECT_EQ(shown.contains("Report.pdf"), !c.freeSpace);

        ac->setStringArray({});
        f.now += 10;
        f.pane->progressReport(f.passRecord(600000, 4000000, 2));
        EXPECT_TRUE(ac->stringArray().isEmpty()) << "within 30 s of the last texts";
        // The clock now stands at 1037, 35 s after the texts of 1002 but just 25 s after the
        // report of 1012. New texts therefore prove that the interval counts from the last texts
        // and not from the last report.
        f.now += 25;
        f.pane->progressReport(f.passRecord(800000, 4000000, 2));
        EXPECT_FALSE(ac->stringArray().isEmpty());
    }
}

TEST(ShredPane, WithAnimationsOffThePerformViewShowsTheRunAsAStill)
{
    // The test machine shows no tool animations: the perform view's area
    // is the placeholder, which must picture the run, not stay empty.
    for (const bool freeSpace : {false, true}) {
        SCOPED_TRACE(freeSpace ? "free space" : "a partition");
        ShredFixture f;
        ASSERT_FALSE(applicationSide().showToolAnimations());
        f.select(freeSpace ? "sdb3" : "sdd1");
        f.start();
        ASSERT_TRUE(f.pane->isRunning());
        PerformAnimationController *ac = f.pane->animationController();
        ASSERT_TRUE(ac && ac->placeholder());
        QWidget *area = ac->placeholder();
        const_cast<QMap<QString, QVariant> &>(f.pane->uiStrings())["fileNames"]
            = QStringList({"Report.pdf", "Photos", "Movie.mov"});
        // Taken after the start but before any report, so a difference from the later picture is
        // due to progress.
        const QImage before = kr::ui::test::renderView(area);
        f.pane->progressReport(f.passRecord(1000000, 4000000, 1));
        // Time must pass between the two reports, because the first one brings no texts.
        f.now += 2;
        f.pane->progressReport(f.passRecord(2000000, 4000000, 1));
        pumpQueued();
        const QImage half = kr::ui::test::renderView(area);
        EXPECT_NE(before, half) << "the area does not follow the run";
        // Its status lines are drawn: light text pixels over the dark area.
        int light = 0;
        // Only the upper third is scanned, where the status lines are. A pixel counts as light
        // when its HSV value is above 200 of 255.
        for (int y = 0; y < half.height() / 3; ++y)
            for (int x = 0; x < half.width(); ++x)
                light += QColor(half.pixel(x, y)).value() > 200;
        EXPECT_GT(light, 50);
        const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
        QDir().mkpath(folder);
        EXPECT_TRUE(
            half.save(folder + (freeSpace ? "/shred-still-free-space.png" : "/shred-still.png")));
        if (freeSpace) {
            // The free space is drawn as far as the erase has come.
            const auto erased = [](const QImage &image) {
                int cells = 0;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x) {
                        const QColor p(image.pixel(x, y));
                        cells
                            += p.red() > 200 && p.green() > 90 && p.green() < 130 && p.blue() < 100;
                    }
                return cells;
            };
            f.now += 40;
            f.pane->progressReport(f.passRecord(3000000, 4000000, 1));
            pumpQueued();
            const int atHalf = erased(half);
            const int atThreeQuarters = erased(kr::ui::test::renderView(area));
            EXPECT_GT(atHalf, 0);
            // Going from 2,000,000 to 3,000,000 of 4,000,000 blocks should grow the area by 0.75 /
            // 0.5 = 1.5, and 1.3 to 1.7 passes. The max avoids a division by zero, since the
            // failed check above does not end the test.
            EXPECT_NEAR(double(atThreeQuarters) / std::max(atHalf, 1), 1.5, 0.2);
        }
    }
}

TEST(ShredPane, CancelFollowsTheEnginesAnswer)
{
    for (const std::optional<int> answer : {std::optional<int>(1), std::optional<int>(0)}) {
        ShredFixture f;
        // The sheet refers to the loop's answer, which is sound because the fixture's destructor
        // removes the sheet within the same iteration.
        tools::KROperationController::setConfirmationSheet(
            [&](const tools::ConfirmQuestion &) { return answer; });
        f.select("sdd1");
        f.start();
        ASSERT_TRUE(f.pane->isRunning());
        const bool cancelled = f.pane->cancel();
        // In this sheet 0 confirms the cancel and 1 lets the run go on; both the return value and
        // the pane's flag must agree with it.
        EXPECT_EQ(cancelled, answer == 0);
        EXPECT_EQ(f.pane->cancelled, answer == 0);
    }
}

TEST(ShredPane, Gallery)
{
    ShredFixture f;
    f.select("sdb2");
    QWidget *view = f.tool->toolView();
    ASSERT_TRUE(view);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    // Writes a picture of the idle pane for viewing. Just the saving is checked; no pixels are
    // compared.
    EXPECT_TRUE(kr::ui::test::renderView(view).save(folder + "/shred-pane.png"));
}
