// The shred engine against a fake daemon and fake media: strengths, the
// three kinds of target, the claim, the new volume after a device erase,
// progress texts, stop and every end.

#include "app/applicationside.h"
#include "app/tools/engines/shredcontroller.h"
#include "enginetestsupport.h"
#include "mediafixture.h"
#include "uikit/progressbar.h"

#include <QCoreApplication>

namespace kr::tools::test {
namespace {

// Keeps the names of the media queued for remounting. A null medium is noted as an empty name, so
// such a call would still show in the list.
struct RemountRecorder : app::ApplicationSide
{
    std::vector<std::string> remounts;
    void queueMediaForRemount(const media::MediaPtr &medium) override
    {
        remounts.push_back(medium ? medium->bsdName() : "");
    }
};

class Shred : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Makes sure the fake media are there before a test relies on them.
        ASSERT_TRUE(media["sdz"]);
        side = std::make_shared<RemountRecorder>();
        // The side in place before is kept, so TearDown can put it back and not just clear it.
        previous = app::setApplicationSide(side);
        // Begins without a sheet; the tests that expect a question set their own.
        KROperationController::setConfirmationSheet({});
        pane.engine = &engine;
        pane.hasStop = true;
        engine.setMediaController(media.controller);
        // The engine reads its time from now, so a test sets the pace for the time estimate by
        // changing that field.
        engine.setClock([this] { return now; });
        engine.setDelegate(&pane);
        engine.setProgressBar(&bar);
        // Stores the paths from the notice that files are gone. If the object is of another type
        // the cast gives null and removed stays as it was.
        finished = NotificationCenter::defaultCenter().addObserver(
            kDidRemoveFilesPermanently, [this](const Notification &n) {
                if (auto *paths = std::any_cast<std::vector<std::string>>(&n.object))
                    removed = *paths;
            });
    }
    void TearDown() override
    {
        // Closing comes first, while the port, the side and the media are still in place for
        // whatever the engine has to give back.
        engine.windowWillClose(nullptr);
        KROperationController::setConfirmationSheet({});
        app::setApplicationSide(previous);
        EngineTest::TearDown();
    }
    // Runs the delayed calls and the main loop until `done` (at most 10 s).
    void settle(const std::function<bool()> &done = {})
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // At least three turns, even with no condition or one that already holds, so that work
        // which queues further work gets a chance to run. After that it goes on until the
        // condition is met.
        for (int i = 0; i < 3 || (done && !done()); ++i) {
            if (std::chrono::steady_clock::now() > end)
                break;
            // Three sources are served in each turn: delayed calls that are due now, the main run
            // loop and Qt's own events. A claim and its answer may need more than one of them.
            advance(0);
            RunLoop::main().runOnce(std::chrono::milliseconds(5));
            QCoreApplication::processEvents();
        }
    }
    void startOn(const std::string &name)
    {
        // An empty name means no device, as for shredding files by path.
        engine.setDevice(name.empty() ? nullptr : media[name]);
        engine.windowDidLoad();
        // The counts are taken before start(), so the wait looks for something new and also works
        // when the lists already have entries.
        const size_t starts = port->starts.size();
        const size_t finishes = pane.finishes.size();
        engine.start();
        // Until the erase was sent (after the claim, for a device) or the
        // run ended.
        settle([&] { return port->starts.size() > starts || pane.finishes.size() > finishes; });
    }
    void end(Value result)
    {
        const size_t finishes = pane.finishes.size();
        const size_t starts = port->starts.size();
        engine.endAsyncCommand(result);
        // The erase can be followed by a finish or by a second command for the new disk layout, so
        // either one ends the wait.
        settle([&] { return pane.finishes.size() > finishes || port->starts.size() > starts; });
    }
    static Value ok() { return Value::dictionary({{"error", Value("")}}); }

    double now = 100;
    FakeMedia media;
    FakePane pane;
    ui::ProgressbarWithPercentage bar;
    std::shared_ptr<RemountRecorder> side;
    std::shared_ptr<app::ApplicationSide> previous;
    NotificationCenter::Observer finished;
    std::vector<std::string> removed;
    // Declared last, so it is destroyed first, while the pane, bar and media it points to still
    // exist.
    KRShredController engine;
};

// Passes left unset become 3, and -1 becomes 99 passes with a data value beside them. The other
// choices are sent as they are, without a data key.
TEST_F(Shred, StrengthsAsSent)
{
    struct Case
    {
        std::optional<int> passes;
        int64_t numpasses;
        std::optional<int64_t> data;
    };
    const Case cases[] = {{std::nullopt, 3, std::nullopt},
                          {-1, 99, 63},
                          {0, 0, std::nullopt},
                          {1, 1, std::nullopt},
                          {3, 3, std::nullopt},
                          {7, 7, std::nullopt},
                          {35, 35, std::nullopt}};
    for (const Case &c : cases) {
        port->starts.clear();
        engine.setPaths({"/tmp/a file", "/tmp/folder"});
        engine.setPasses(c.passes);
        // With no device the target is the list of paths, set anew for each case.
        startOn("");
        ASSERT_EQ(port->starts.size(), 1u);
        const Value &sent = port->starts[0].command;
        EXPECT_EQ(port->starts[0].op, "startShred:");
        EXPECT_EQ(sent["numpasses"].toInt64(), c.numpasses);
        EXPECT_EQ(sent.contains("data"), c.data.has_value());
        if (c.data) {
            EXPECT_EQ(sent["data"].toInt64(), *c.data);
        }
        ASSERT_EQ(sent["fspaths"].size(), 2u);
        EXPECT_EQ(sent["fspaths"].at(0).toString(), "/tmp/a file");
        EXPECT_FALSE(sent.contains("dev"));
        // The engine keeps the value it sent, not the choice it was given: after -1 it reads 99,
        // after no choice 3.
        EXPECT_EQ(engine.passes(), std::optional<int>(c.numpasses));
        // Files have no partition table, and -1 stands for that.
        EXPECT_EQ(engine.tabletype(), -1);
        end(ok());
    }
}

TEST_F(Shred, FilesAreAnnouncedAsRemoved)
{
    engine.setPaths({"/tmp/x", "/tmp/y"});
    startOn("");
    end(ok());
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Shred Completed Successfully");
    // The notice has both paths, in the order given, and the engine's own list is empty
    // afterwards, so a new run cannot take the same files again.
    EXPECT_EQ(removed, (std::vector<std::string>{"/tmp/x", "/tmp/y"}));
    EXPECT_TRUE(engine.paths().empty());
}

// Erasing free space leaves the files and the volume in use. It therefore takes no claim, and
// after the end nothing is formatted and nothing is queued for remounting.
TEST_F(Shred, FreeSpaceStaysMountedWithoutClaimOrNewVolume)
{
    engine.setFreeSpaceOnly(true);
    startOn("sdz1");
    ASSERT_EQ(port->starts.size(), 1u);
    const Value &sent = port->starts[0].command;
    EXPECT_EQ(sent["dev"].toString(), "sdz1");
    EXPECT_EQ(sent["freeSpace"].toString(), "YES");
    EXPECT_EQ(sent["numpasses"].toInt64(), 3);
    EXPECT_FALSE(media["sdz1"]->claimedExclusive());

    // Stopping a free-space erase asks nothing.
    int asked = 0;
    // The answer 1 would mean "continue", so the abort below also shows that the sheet was not
    // consulted.
    KROperationController::setConfirmationSheet([&](const ConfirmQuestion &) {
        ++asked;
        return std::optional<int>(1);
    });
    engine.performClose();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    EXPECT_TRUE(engine.abort());

    // The stop sent the abort but did not end the run; the helper's end does that.
    end(ok());
    EXPECT_EQ(port->starts.size(), 1u) << "no new volume";
    EXPECT_EQ(port->callCount("volumeInit:"), 0u);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(side->remounts.empty());
}

// Two commands make one run: the erase, then the new partition table. The claim is taken before
// the first and held until the run is over, and the pane hears of the end once.
TEST_F(Shred, WholeDiskErasedUnderClaimThenInitializedInItsScheme)
{
    for (const auto &[disk, table] : {std::pair{"sdy", 1}, std::pair{"sdz", 2}}) {
        SCOPED_TRACE(disk);
        port->starts.clear();
        pane.finishes.clear();
        side->remounts.clear();
        startOn(disk);
        EXPECT_TRUE(engine.exclusive()) << "the claim was granted first";
        ASSERT_EQ(port->starts.size(), 1u);
        EXPECT_EQ(port->starts[0].command["dev"].toString(), disk);
        EXPECT_FALSE(port->starts[0].command.contains("freeSpace"));
        // The table's kind is read from the disk before the erase destroys it, then sent with the
        // second command.
        EXPECT_EQ(engine.tabletype(), table);

        // Ends the erase. The wait returns when the second command shows up in the list.
        end(ok());
        ASSERT_EQ(port->starts.size(), 2u);
        EXPECT_EQ(port->starts[1].op, "startInitializeDisk:");
        EXPECT_EQ(port->starts[1].command["table_type"].toInt64(), table);
        EXPECT_EQ(engine.completedText(), QString("Creating new volume\u2026"));
        // A break at this point would leave a disk without a usable table, so Stop comes back only
        // when the command has ended.
        EXPECT_FALSE(pane.stopEnabled) << "no stop while the disk is initialized";
        EXPECT_TRUE(pane.finishes.empty());

        end(ok());
        EXPECT_TRUE(pane.stopEnabled);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_TRUE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].title, "Shred Completed Successfully");
        // The erased disk is queued for remounting after a good end, so its new volume can come
        // up.
        EXPECT_EQ(side->remounts, std::vector<std::string>{disk});
        EXPECT_FALSE(media[disk]->claimedExclusive()) << "the claim was released";
        EXPECT_DOUBLE_EQ(bar.doubleValue(), 100);
        // Clears the run away before the next disk is set on the same engine.
        engine.windowWillClose(nullptr);
    }
}

TEST_F(Shred, PartitionGetsAVolumeOfItsFormerKindAndName)
{
    struct Case
    {
        int fstype;
        const char *volname;
        const char *type;
        const char *name;
    };
    // The columns are the former file system's number and name, then the type and name expected in
    // the request. A volume that had no name gets "Untitled".
    const Case cases[] = {{5, "Data", "Apple_HFSX", "Data"},
                          {10, "", "MSDOS", "Untitled"},
                          {13, "Stick", "ExFAT", "Stick"},
                          {6, "U", "Apple_UFS", "U"},
                          {1, "Mac", "Apple_HFS", "Mac"}};
    // The port answers this call from its table, so a partition needs just one end(ok()), where a
    // whole disk needs two.
    port->answers["volumeInit:"] = Value::dictionary({{"error", Value("")}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        port->calls.clear();
        pane.finishes.clear();
        engine.setFstype(c.fstype);
        engine.setVolname(c.volname);
        startOn("sdz1");
        end(ok());
        ASSERT_EQ(port->callCount("volumeInit:"), 1u);
        Value sent;
        // Other calls are in the list too, so the request is found by its operation. The count of
        // 1 above makes it the sole match.
        for (const auto &call : port->calls)
            if (call.op == "volumeInit:")
                sent = call.command;
        EXPECT_EQ(sent["dev"].toString(), "sdz1");
        EXPECT_EQ(sent["type"].toString(), c.type);
        EXPECT_EQ(sent["name"].toString(), c.name);
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_TRUE(pane.finishes[0].success);
        engine.windowWillClose(nullptr);
    }
}

// The data is gone but the device has no usable volume, so the end is neither a plain success nor
// "Shred Failed". The claim has to be released all the same.
TEST_F(Shred, NewVolumeFailureIsAPartialCompletion)
{
    port->answers["volumeInit:"]
        = Value::dictionary({{"error", Value("mkfs")}, {"info", Value("mkfs.fat failed")}});
    startOn("sdz1");
    end(ok());
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Shred Partially Completed");
    EXPECT_EQ(pane.finishes[0].message,
              "The device was shredded, but a new HFS volume could not be created.");
    EXPECT_FALSE(media["sdz1"]->claimedExclusive());
    // There is no new volume to mount, so nothing is queued.
    EXPECT_TRUE(side->remounts.empty());

    // A whole disk whose initialization fails (or never starts).
    pane.finishes.clear();
    engine.windowWillClose(nullptr);
    startOn("sdz");
    end(ok());
    // The first end closed the erase; this one closes the second command with an error, and Stop
    // must be enabled again after it.
    end(Value::dictionary({{"error", Value("not_started")}}));
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_EQ(pane.finishes[0].title, "Shred Partially Completed");
    EXPECT_TRUE(pane.stopEnabled);
    EXPECT_FALSE(media["sdz"]->claimedExclusive());
}

TEST_F(Shred, RefusedClaimWritesNothing)
{
    // Held by another, or beyond the user's own rights: each said so.
    const std::pair<int32_t, QString> cases[] = {
        {0x2C, "Exclusive use denied (0x2C)."},
        {media::kStatusNotPermitted,
         "You do not have permission to change this disk (0xF8DA0008)."},
    };
    for (const auto &[status, message] : cases) {
        SCOPED_TRACE(message.toStdString());
        pane.finishes.clear();
        engine.setDevice(media["sdz"]);
        engine.windowDidLoad();
        // Called directly, because startOn would turn the loops until the claim was granted and
        // the erase was sent.
        engine.start();
        advance(0); // the claim is asked; its answer is still on its way
        Notification refused;
        refused.name = media::kMediaClaimRequestDidComplete;
        refused.object = media["sdz"];
        refused.userInfo[media::kOpFailureError] = status;
        // The refusal is posted ahead of the real answer. When settle() then lets the grant
        // arrive, the run is already over and the engine has to release the disk.
        NotificationCenter::defaultCenter().post(refused);
        settle();
        EXPECT_TRUE(port->starts.empty()) << "nothing was written";
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_FALSE(pane.finishes[0].success);
        EXPECT_EQ(pane.finishes[0].title, "Shred Failed");
        EXPECT_EQ(pane.finishes[0].message, message);
        EXPECT_FALSE(media["sdz"]->claimedExclusive()) << "the late grant was given back";
    }
}

// No second step follows a failed erase. The helper's info is shown unchanged, and the disk must
// not stay claimed.
TEST_F(Shred, EraseFailureReleasesTheClaim)
{
    startOn("sdz");
    ASSERT_TRUE(media["sdz"]->claimedExclusive());
    end(Value::dictionary({{"error", Value("exit")}, {"info", Value("Write error at block 7.")}}));
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Shred Failed");
    EXPECT_EQ(pane.finishes[0].message, "Write error at block 7.");
    EXPECT_FALSE(media["sdz"]->claimedExclusive());
    EXPECT_EQ(port->starts.size(), 1u) << "no new volume";
    // A failure sets the bar back to 0, where a good end leaves it at 100.
    EXPECT_DOUBLE_EQ(bar.doubleValue(), 0);
}

TEST_F(Shred, ProgressTexts)
{
    engine.setTotalText("2048 blocks");
    startOn("sdz1");
    // A stage named in info has a text of its own, even though the report also holds current and
    // max.
    engine.progressReport(Value::dictionary({{"info", Value("alloctmp")},
                                             {"current", Value(int64_t(0))},
                                             {"max", Value(int64_t(100))}}));
    EXPECT_EQ(engine.completedText(), "Preparing free space");
    // Splits a running total into a block and a pass of 512 blocks each: 612 is block 100 of pass
    // 2, since 612 % 512 = 100 and 612 / 512 + 1 = 2.
    auto pass = [&](int64_t current) {
        engine.progressReport(Value::dictionary({{"block", Value(current % 512)},
                                                 {"totalBlocks", Value(int64_t(512))},
                                                 {"pass", Value(current / 512 + 1)},
                                                 {"totalpasses", Value(int64_t(3))},
                                                 {"current", Value(current)},
                                                 {"max", Value(int64_t(1536))}}));
    };
    // The clock has not moved since the start, so there is no rate yet and the text says that it
    // is estimating.
    pass(100);
    EXPECT_EQ(engine.completedText(),
              QString("100 of 512 blocks processed, pass 1 of 3. Estimating\u2026."));
    now += 1;
    pass(612); // 512 a second, 924 left: 1 s
    EXPECT_EQ(engine.completedText(),
              "100 of 512 blocks processed, pass 2 of 3. Less than one minute remaining.");
    // The bar goes by the total over the three passes: 612 of 1536 is 39.8, whereas the text
    // counts blocks within one pass.
    EXPECT_NEAR(bar.doubleValue(), 100.0 * 612 / 1536, 1e-9);
    engine.progressReport(Value::dictionary({{"info", Value("flushing")}}));
    EXPECT_EQ(engine.completedText(), "Flushing data to disk");
    // Called without settle(), so the text is read right after the end, when the total set before
    // the run has taken the place of the progress text.
    engine.endAsyncCommand(ok());
    EXPECT_EQ(engine.completedText(), "2048 blocks");
}

TEST_F(Shred, StopAsksWithTheTargetsText)
{
    std::vector<ConfirmQuestion> asked;
    int answer = 1;
    // The sheet reads answer when it is asked, so the test can change the user's choice between
    // two stops. Here 1 continues the shred and 0 cancels it.
    KROperationController::setConfirmationSheet([&](const ConfirmQuestion &q) {
        asked.push_back(q);
        return std::optional<int>(answer);
    });
    startOn("sdz");
    engine.performClose();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].warningTitle, "Cancel Shred?");
    EXPECT_EQ(asked[0].message, "Canceling will leave the device in an unusable state.");
    EXPECT_EQ(asked[0].okTitle, "Continue Shred");
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 0u) << "the user continued";
    EXPECT_FALSE(engine.abort());

    answer = 0;
    engine.performClose();
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 1u);
    EXPECT_TRUE(engine.abort());
    // The serial is dropped with the abort, so the engine no longer points to a command it has
    // given up.
    EXPECT_EQ(engine.helperCommand(), 0);
    // Closes the device run before the file run is set up on the same engine.
    engine.windowWillClose(nullptr);

    asked.clear();
    engine.setPaths({"/tmp/f"});
    startOn("");
    engine.performClose();
    ASSERT_EQ(asked.size(), 1u);
    // The warning names what would be damaged, a file here and the device above.
    EXPECT_EQ(asked[0].message, "Canceling will leave the file in an unusable state.");

    // Without a sheet (confirmations off) the stop goes ahead.
    KROperationController::setConfirmationSheet({});
    engine.performClose();
    // The calls are not cleared in this test, so 2 is one abort for the device and one for the
    // file.
    EXPECT_EQ(port->callCount("abortAsyncCommand:"), 2u);
}

} // namespace
} // namespace kr::tools::test
