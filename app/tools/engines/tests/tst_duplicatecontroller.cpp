// The duplicate engine against a fake daemon and fake media: the
// destination list, the copy commands, the claim, bad-block answers, the
// steps after the copy and every end.

#include "app/applicationside.h"
#include "app/tools/engines/duplicatecontroller.h"
#include "enginetestsupport.h"
#include "framework/product/standarddefaults.h"
#include "mediafixture.h"
#include "uikit/progressbar.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace kr::tools::test {
namespace {

// Keeps the BSD name of each medium handed over for remounting, in call order, so that a test can
// compare the whole list and notice a missing or repeated hand-over.
struct RemountRecorder : app::ApplicationSide
{
    std::vector<std::string> remounts;
    void queueMediaForRemount(const media::MediaPtr &medium) override
    {
        // A null medium still adds an entry instead of being dereferenced, so the call shows up in
        // the list.
        remounts.push_back(medium ? medium->bsdName() : "");
    }
};

// Each test gets a loaded engine with sdz as its source. The test chooses the destination, then
// plays the daemon: start() leads to a recorded start command, endAsyncCommand() answers it, and
// the outcome arrives in pane.finishes.
class Duplicate : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(media["sdx"]);
        ASSERT_TRUE(folder.isValid());
        side = std::make_shared<RemountRecorder>();
        // The application side is shared by the whole process, so the one that was in place is
        // kept for TearDown to put back.
        previous = app::setApplicationSide(side);
        // The settings live in this test's own temporary folder, so a value set by one test cannot
        // reach another, and a key counts as unset until the test sets it.
        settings = std::make_shared<Defaults>("com.quenmoor.Korvane", folder.path().toStdString());
        setStandardUserDefaults(settings);
        KROperationController::setConfirmationSheet({});
        pane.engine = &engine;
        pane.hasStop = true;
        engine.setMediaController(media.controller);
        // Accepts each medium, so the list does not depend on whether a fake device can really be
        // opened. A test may replace the check and load the window again.
        engine.setRawDeviceCheck([](const media::MediaPtr &) { return true; });
        engine.setDelegate(&pane);
        engine.setProgressBar(&bar);
        engine.setDevicePopup(&popup);
        // The source has to be known before windowDidLoad() fills the popup, because the choice of
        // destinations depends on it.
        engine.setDevice(media["sdz"]);
        engine.windowDidLoad();
    }
    void TearDown() override
    {
        engine.windowWillClose(nullptr);
        // The sheet is static, and tests install lambdas that refer to their own local variables.
        // Left in place, it would outlive those variables.
        KROperationController::setConfirmationSheet({});
        setStandardUserDefaults(nullptr);
        app::setApplicationSide(previous);
        EngineTest::TearDown();
    }
    // Pumps the test clock, the main run loop and the Qt events until the condition holds. It
    // gives up after ten seconds of real time without reporting a failure, so callers must assert
    // the result themselves. A condition that already holds returns at once.
    void settle(const std::function<bool()> &done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) {
            advance(0.5);
            RunLoop::main().runOnce(std::chrono::milliseconds(5));
            QCoreApplication::processEvents();
        }
    }
    // Runs until the next daemon start or finish report.
    void step(const std::function<void()> &action)
    {
        // The counts are taken before the action, because the action may start or finish something
        // before it returns. Comparing with the earlier counts also lets a test chain steps: with
        // one start recorded, the next step waits for a second start or a new finish.
        const size_t starts = port->starts.size();
        const size_t finishes = pane.finishes.size();
        action();
        settle([&] { return port->starts.size() > starts || pane.finishes.size() > finishes; });
    }
    // The daemon's reply for a step that went well, passed to endAsyncCommand().
    static Value ok() { return Value::dictionary({{"error", Value("")}}); }

    QTemporaryDir folder;
    // Drives named as the system names them: the texts name each drive so,
    // as its row does, not by its device.
    FakeMedia media{true};
    FakePane pane;
    ui::ProgressbarWithPercentage bar;
    QComboBox popup;
    std::shared_ptr<RemountRecorder> side;
    std::shared_ptr<app::ApplicationSide> previous;
    std::shared_ptr<Defaults> settings;
    // Declared last and therefore destroyed first, while the pane, bar and popup whose addresses
    // it was given still exist.
    KRDuplicateController engine;
};

TEST_F(Duplicate, DestinationMenuEndsWithNewDiskImage)
{
    ASSERT_GE(popup.count(), 2);
    EXPECT_EQ(popup.itemText(popup.count() - 1), "New Disk Image");
    // The image row is preselected, although it comes last.
    EXPECT_EQ(popup.currentIndex(), popup.count() - 1);
    EXPECT_TRUE(popup.itemText(popup.count() - 2).isEmpty()) << "a separator before it";
    EXPECT_EQ(popup.count(), int(engine.devices().size()) + 2);
    ASSERT_FALSE(engine.devices().empty());
    // Without a raw device that opens, nothing qualifies.
    engine.setRawDeviceCheck([](const media::MediaPtr &) { return false; });
    // Loading again rebuilds the list instead of adding to it: with no device left, only the
    // separator and the image row remain, hence 2.
    engine.windowDidLoad();
    EXPECT_EQ(popup.count(), 2);
    // A medium that appears and qualifies goes before the separator.
    engine.setRawDeviceCheck([](const media::MediaPtr &) { return true; });
    engine.windowDidLoad();
    ASSERT_EQ(popup.count(), 4) << "sdx and sdy";
    EXPECT_TRUE(popup.itemText(0).startsWith("sdx ("));
    EXPECT_TRUE(popup.itemText(1).startsWith("sdy ("));
    // The four rows become sdy, separator and image row. sdx was listed at load but is not taken
    // back by mediaAdd(), which asks for more than windowDidLoad() does. sdx1 then lands at index
    // 1, behind sdy, and pushes the separator to index 2.
    engine.mediaRemove(media["sdx"]);
    EXPECT_EQ(popup.count(), 3);
    engine.mediaAdd(media["sdx"]);
    EXPECT_EQ(popup.count(), 3) << "an appearing medium must be mountable";
    engine.mediaAdd(media["sdx1"]);
    ASSERT_EQ(popup.count(), 4);
    EXPECT_TRUE(popup.itemText(1).startsWith("sdx1 (")) << "before the separator";
    EXPECT_TRUE(popup.itemText(2).isEmpty());
    EXPECT_EQ(popup.itemText(3), "New Disk Image");
    engine.mediaAdd(media["sdx1"]);
    EXPECT_EQ(popup.count(), 4) << "once only";
    engine.mediaAdd(media["sdz1"]);
    EXPECT_EQ(popup.count(), 4) << "smaller than the source";
}

TEST_F(Duplicate, ToAnImageFileCopiesTheDiskWithItsSize)
{
    const std::string image = folder.filePath("copy.dmg").toStdString();
    engine.setTargetPath(image);
    step([&] { engine.start(); });
    struct stat st
    {};
    // The image file exists by the time the start command has been sent, and only its owner can
    // read or write it. The mask removes the file type bits from the mode.
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_EQ(port->starts[0].op, "startDuplicateDisk:");
    const Value &sent = port->starts[0].command;
    EXPECT_EQ(sent["dev"].toString(), "sdz");
    EXPECT_EQ(sent["destdev"].toString(), image);
    // The fallback is true, so a missing key fails here as well: the command must carry an
    // explicit false.
    EXPECT_FALSE(sent["hfs+"].toBool(true));
    EXPECT_EQ(sent["size"].toUInt64(), media["sdz"]->size());
    EXPECT_FALSE(sent.contains("verify")) << "the setting has no value";

    step([&] { engine.endAsyncCommand(ok()); });
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Duplication Completed Successfully");
    EXPECT_EQ(pane.finishes[0].message,
              "'Source Disk' was successfully duplicated to a new disk image.");
    EXPECT_EQ(port->starts.size(), 1u) << "an image needs no further step";

    // The setting is read at each start, not once at load: the same engine sends "verify" on its
    // second run.
    settings->set("DuplicateVerification", Value(true));
    step([&] { engine.start(); });
    ASSERT_EQ(port->starts.size(), 2u);
    EXPECT_TRUE(port->starts[1].command["verify"].toBool());
}

TEST_F(Duplicate, ImageFileThatCannotBeMade)
{
    // The parent folder does not exist, so creating the file fails with the system's own error
    // text. The run ends there, before the daemon is asked for anything.
    engine.setTargetPath(folder.filePath("missing/copy.dmg").toStdString());
    step([&] { engine.start(); });
    EXPECT_TRUE(port->starts.empty());
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Duplication Failed");
    EXPECT_EQ(pane.finishes[0].message.toStdString(),
              "Could not create file '" + folder.filePath("missing/copy.dmg").toStdString()
                  + "'. No such file or directory");
}

TEST_F(Duplicate, DeviceCopiedUnderClaimThenFinished)
{
    // The answer must be in place before the run, since the engine requests the new volume
    // identifier on its own along the way.
    port->answers["initUUID:"] = Value::dictionary({{"error", Value("")}});
    engine.setTargetDevice(media["sdy"]);
    step([&] { engine.start(); });
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_TRUE(media["sdy"]->claimedExclusive()) << "written only under the claim";
    EXPECT_EQ(port->starts[0].command["destdev"].toString(), "sdy");

    step([&] { engine.endAsyncCommand(ok()); });
    // The rebuild runs only for a supported partition table. Otherwise the reply to the copy
    // already leads to the finish, and both routes meet in the checks below.
    if (media["sdy"]->isKRSupportedPartitionTable()) {
        ASSERT_EQ(port->starts.size(), 2u);
        EXPECT_EQ(port->starts[1].op, "startRebuildPartitionTable:");
        // Stop is disabled while the partition table is rewritten and is available again after the
        // finish.
        EXPECT_FALSE(pane.stopEnabled);
        EXPECT_EQ(engine.completedText(), "Updating Spare Disk partitions");
        step([&] { engine.endAsyncCommand(ok()); });
    }
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].message,
              "'Source Disk' was successfully duplicated to 'Spare Disk'.");
    EXPECT_TRUE(pane.stopEnabled);
    EXPECT_EQ(side->remounts, std::vector<std::string>{"sdy"});
    EXPECT_FALSE(media["sdy"]->claimedExclusive()) << "released at the end";
    // The engine drops its target when the run ends, so a further run needs setTargetDevice()
    // again.
    EXPECT_FALSE(engine.targetDevice());
}

TEST_F(Duplicate, LargerDestinationIsResizedWithoutRebuildAndAFailedIdentifierIsReported)
{
    // The identifier request fails with the info text "no volume", which must come back in
    // brackets in the final message. The failure does not end the run: the resize still starts,
    // and the result is downgraded only at the end.
    port->answers["initUUID:"]
        = Value::dictionary({{"error", Value("x")}, {"info", Value("no volume")}});
    engine.setResize(true);
    engine.setTargetDevice(media["sdx"]);
    step([&] { engine.start(); });
    step([&] { engine.endAsyncCommand(ok()); });
    ASSERT_EQ(port->starts.size(), 2u);
    EXPECT_EQ(port->starts[1].op, "startResizeVolume:");
    EXPECT_EQ(port->starts[1].command["dev"].toString(), "sdx");
    EXPECT_EQ(engine.completedText(), "Resizing Large Disk");
    step([&] { engine.endAsyncCommand(ok()); });
    EXPECT_EQ(port->starts.size(), 2u) << "no partition-table rebuild";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success) << "a failed identifier was reported a success";
    EXPECT_EQ(pane.finishes[0].title, "Duplication Partially Completed");
    EXPECT_NE(pane.finishes[0].message.indexOf("could not be given a new volume identifier (no "
                                               "volume)"),
              -1)
        << pane.finishes[0].message.toStdString();
    EXPECT_TRUE(pane.finishes[0].message.startsWith("'Source Disk' was duplicated to 'Large Disk'"))
        << pane.finishes[0].message.toStdString();
}

TEST_F(Duplicate, RefusedDestinationClaimWritesNothing)
{
    engine.setTargetDevice(media["sdy"]);
    // Called without step(), because running the loop here could let the claim be granted, as it
    // is in the tests above. The refusal is posted by hand instead, with the medium as its object
    // so that the engine can match it to its request.
    engine.start();
    Notification refused;
    refused.name = media::kMediaClaimRequestDidComplete;
    refused.object = media["sdy"];
    refused.userInfo[media::kOpFailureError] = int32_t(0x2C);
    NotificationCenter::defaultCenter().post(refused);
    settle([&] { return !pane.finishes.empty(); });
    // Gives a copy command that comes late a chance to appear before the test asserts that there
    // was none.
    advance(1);
    EXPECT_TRUE(port->starts.empty());
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_EQ(pane.finishes[0].title, "Duplication Failed");
    EXPECT_EQ(pane.finishes[0].message, "Exclusive use denied (0x2C).");
}

TEST_F(Duplicate, BadBlockAnswers)
{
    struct Case
    {
        std::optional<int> button;
        bool skip;
        bool always;
    };
    // Button 1 skips this block, -1 skips this and all later ones, and 0 skips nothing. The case
    // without a button expects the same answer as 0.
    const Case cases[]
        = {{1, true, false}, {-1, true, true}, {0, false, false}, {{}, false, false}};
    std::vector<ConfirmQuestion> asked;
    for (const Case &c : cases) {
        KROperationController::setConfirmationSheet([&](const ConfirmQuestion &q) {
            asked.push_back(q);
            return c.button;
        });
        // The last case has no sheet at all, so nobody is asked, yet the daemon still gets its
        // answer. That is why four cases leave only three questions in the list.
        if (!c.button)
            KROperationController::setConfirmationSheet({});
        // Cleared for each case, so that the count of one and the last call belong to this case
        // alone.
        port->calls.clear();
        engine.progressReport(
            Value::dictionary({{"name", Value("BADBLK")}, {"addr", Value(int64_t(4096))}}));
        ASSERT_EQ(port->callCount("respondToPrompt:"), 1u);
        const Value &answer = port->calls.back().command;
        EXPECT_EQ(answer["name"].toString(), "BADBLK");
        EXPECT_EQ(answer["SKIPBLK"].toBool(), c.skip);
        EXPECT_EQ(answer["ASKIPBLK"].toBool(), c.always);
    }
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].title, "Skip Bad Block?");
    EXPECT_EQ(asked[0].warningTitle, "Duplication Error");
    EXPECT_TRUE(asked[0].message.startsWith("A possible bad block was found at offset 4096."));
    EXPECT_EQ(asked[0].okTitle, "Skip Bad Block");
    EXPECT_EQ(asked[0].alternateTitle, "Always Skip Bad Blocks");
}

TEST_F(Duplicate, ProgressTextsAndFailureTexts)
{
    // The text depends on how the reported maximum compares with the source's full size: half of
    // it reads as used space only, the full size as a plain copy.
    const uint64_t sourceBytes = media["sdz"]->devBlockCount() * media["sdz"]->blockSize();
    engine.progressReport(Value::dictionary(
        {{"current", Value(uint64_t(1000000))}, {"max", Value(double(sourceBytes / 2))}}));
    EXPECT_TRUE(engine.completedText().contains("used space copied."))
        << engine.completedText().toStdString();
    engine.progressReport(Value::dictionary(
        {{"current", Value(uint64_t(1000000))}, {"max", Value(double(sourceBytes))}}));
    EXPECT_FALSE(engine.completedText().contains("used space"));
    EXPECT_TRUE(engine.completedText().contains(" copied."));

    struct Case
    {
        bool image;
        const char *type;
        std::string message;
    };
    const std::string scanAdvice = "may have a hardware defect. A Scan is recommended.";
    // For an image, the advice names the file and replaces the daemon's text. For a device, the
    // advice follows that text, and the type decides which drive it names: the destination or the
    // source. The last case expects the daemon's text alone.
    const Case cases[] = {
        {true,
         "target",
         "The disk containing the file 'copy.img' may have a hardware defect. A Scan is "
         "recommended."},
        {false, "target", "Write error. \n\n 'Spare Disk' " + scanAdvice},
        {false, "source", "Write error. \n\n 'Source Disk' " + scanAdvice},
        {false, "", "Write error."},
    };
    for (const Case &c : cases) {
        pane.finishes.clear();
        // The target is set anew in each round. The first round leaves an image path behind, and
        // the device set in the second takes its place.
        if (c.image)
            engine.setTargetPath(folder.filePath("copy.img").toStdString());
        else
            engine.setTargetDevice(media["sdy"]);
        step([&] { engine.start(); });
        step([&] {
            engine.endAsyncCommand(Value::dictionary({{"error", Value("exit")},
                                                      {"type", Value(c.type)},
                                                      {"info", Value("Write error.")}}));
        });
        ASSERT_EQ(pane.finishes.size(), 1u) << c.type;
        EXPECT_EQ(pane.finishes[0].title, "Duplication Failed");
        EXPECT_EQ(pane.finishes[0].message.toStdString(), c.message);
        // A failed run must give up its claim as well, or the next round could not claim the same
        // device.
        EXPECT_FALSE(media["sdy"]->claimedExclusive());
    }
}

TEST_F(Duplicate, StopAsksFirst)
{
    std::vector<ConfirmQuestion> asked;
    int button = 1;
    // The button is captured by reference, so the later change to 0 alters the answer without
    // installing another sheet.
    KROperationController::setConfirmationSheet([&](const ConfirmQuestion &q) {
        asked.push_back(q);
        return std::optional<int>(button);
    });
    engine.setTargetPath(folder.filePath("copy.img").toStdString());
    step([&] { engine.start(); });
    // Button 1 is "Continue Duplication", so closing sends no abort. Only the second close,
    // answered with 0, reaches the daemon.
    engine.performClose();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].warningTitle, "Cancel Duplication?");
    EXPECT_EQ(asked[0].message, "Canceling will leave the destination in an unusable state.");
    EXPECT_EQ(asked[0].okTitle, "Continue Duplication");
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 0u);
    button = 0;
    engine.performClose();
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    EXPECT_TRUE(engine.abort());
}

} // namespace
} // namespace kr::tools::test
