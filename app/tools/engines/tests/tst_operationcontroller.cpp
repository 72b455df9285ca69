/*
 * Exercises the base engine without a real helper: its delegate identifier, its tear-down, the
 * order of its reports to a pane, and the forwarder that carries helper callbacks to it. Commands
 * go to the fixture's fake port, media come from an application fixture, and posted notifications
 * are collected as they arrive. An engine's identifier ties a command to the engine that started
 * it; a tear-down replaces it, which cuts off callbacks still under way. A finish is reported
 * first, then the pane is reinitialized, and the abort flag is clear afterwards.
 */
#include "app/tests/apptest.h"
#include "app/tooldelegate.h"
#include "enginetestsupport.h"

#include <QWidget>

#include <cstdlib>

namespace kr::tools::test {
namespace {

using app::test::AppFixture;

// The counter part of a "%p_%llu" identifier.
unsigned long long counterOf(const std::string &id)
{
    // A pointer printed with %p contains no underscore, so the last one separates the counter. If
    // there were none, npos + 1 would wrap to 0 and the whole text would be parsed.
    return std::strtoull(id.substr(id.rfind('_') + 1).c_str(), nullptr, 10);
}

// Collects the notifications of one name from its construction on, so it has to be made before the
// action under test. Its callback holds `this`, so an object must stay where it was made. The
// observer is declared last and is thus destroyed before the vector that its callback fills.
struct Posted
{
    explicit Posted(const char *name)
    {
        observer = NotificationCenter::defaultCenter().addObserver(
            name, [this](const Notification &n) { seen.push_back(n); });
    }
    std::vector<Notification> seen;
    NotificationCenter::Observer observer;
};

using OperationController = EngineTest;

TEST_F(OperationController, DelegateIdentifierStableUntilTearDownThenNextCounter)
{
    KROperationController engine;
    // Asking must not use up a counter value: repeated calls return the same text until a
    // tear-down.
    const std::string first = engine.delegateID();
    EXPECT_EQ(engine.delegateID(), first);
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "%p_", static_cast<const void *>(&engine));
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;

    engine.windowWillClose(nullptr);
    const std::string second = engine.delegateID();
    EXPECT_NE(second, first);
    EXPECT_EQ(second.rfind(prefix, 0), 0u) << second;
    // The address part stays the same, so the counter alone tells the old identifier from the new
    // one.
    EXPECT_EQ(counterOf(second), counterOf(first) + 1);
    EXPECT_EQ(engine.delegateID(), second);
}

TEST_F(OperationController, TearDownForAnotherWindowKeepsDeviceButClearsAbortAndIdentifier)
{
    AppFixture f(true);
    QWidget own, other;
    KROperationController engine(&own, f["sdb2"]);
    engine.setAbort(true);
    const std::string id = engine.delegateID();
    Posted finished(app::kOperationDidFinishNotification);

    // Closing a window that is not the engine's own resets only the passing state, which is the
    // abort flag and the identifier. The medium stays and no finish is posted.
    engine.windowWillClose(&other);
    EXPECT_EQ(engine.device(), f["sdb2"]);
    EXPECT_FALSE(engine.abort());
    EXPECT_NE(engine.delegateID(), id);
    EXPECT_TRUE(finished.seen.empty());

    // The medium's observers are still there: its disappearance clears it.
    NotificationCenter::defaultCenter().post(media::kMediaDisappeared, f["sdb2"]);
    EXPECT_EQ(engine.device(), nullptr);
}

TEST_F(OperationController, TearDownWithMediumAllowsMountingAndPostsCancelled)
{
    AppFixture f(true);
    const struct
    {
        bool abort;
    } rows[] = {{true}, {false}};
    for (const auto &row : rows) {
        KROperationController engine(nullptr, f["sdb2"]);
        // Mounting is denied first, so that the tear-down's release of it can be seen.
        f["sdb2"]->setMountAllowed(false);
        ASSERT_TRUE(f.controller->isMountDenied("sdb2"));
        engine.setAbort(row.abort);
        int ran = 0;
        // Due after 1 second. The clock is moved by 2 seconds after the tear-down, so the count
        // stays 0 only if the pending call was dropped.
        DelayedCalls::main().perform(&engine, "later", 1.0, [&] { ++ran; });
        Posted finished(app::kOperationDidFinishNotification);

        engine.windowWillClose(nullptr);
        EXPECT_FALSE(f.controller->isMountDenied("sdb2"));
        ASSERT_EQ(finished.seen.size(), 1u);
        auto medium = std::any_cast<media::MediaPtr>(finished.seen[0].object);
        EXPECT_EQ(medium, f["sdb2"]);
        // The notification has to carry the abort flag as it was before the tear-down cleared it.
        EXPECT_EQ(std::any_cast<bool>(finished.seen[0].userInfo.at("cancelled")), row.abort);
        EXPECT_EQ(engine.device(), nullptr);
        EXPECT_FALSE(engine.abort());
        advance(2.0);
        EXPECT_EQ(ran, 0);
        // No longer observing: a medium appearing or going changes nothing.
        engine.setDevice(f["sdb2"]);
        NotificationCenter::defaultCenter().post(media::kMediaDisappeared, f["sdb2"]);
        EXPECT_EQ(engine.device(), f["sdb2"]);
        engine.setDevice(nullptr);
    }
}

TEST_F(OperationController, TearDownWithoutMediumPostsNothing)
{
    KROperationController engine;
    Posted finished(app::kOperationDidFinishNotification);
    engine.windowWillClose(nullptr);
    EXPECT_TRUE(finished.seen.empty());
}

TEST_F(OperationController, FinishReportReachesTheImplementedCallThenReinitializes)
{
    // The call with message and title wins when a pane has both, the plain one is used only when
    // it stands alone, and a pane with neither still gets its reinitialization.
    const struct
    {
        bool withMessage, withFinish;
        std::vector<std::string> log;
    } rows[] = {
        {true, true, {"finish", "reinitialize"}},
        {true, false, {"finish", "reinitialize"}},
        {false, true, {"operationDidFinish", "reinitialize"}},
        {false, false, {"reinitialize"}},
    };
    for (const auto &row : rows) {
        KROperationController engine;
        FakePane pane;
        pane.engine = &engine;
        pane.withMessage = row.withMessage;
        pane.withFinish = row.withFinish;
        engine.setDelegate(&pane);
        engine.setAbort(true);
        engine.operationDidFinishSuccessfully(false, "message", "title");
        EXPECT_EQ(pane.log, row.log);
        if (row.withMessage) {
            ASSERT_EQ(pane.finishes.size(), 1u);
            EXPECT_FALSE(pane.finishes[0].success);
            EXPECT_EQ(pane.finishes[0].message, "message");
            EXPECT_EQ(pane.finishes[0].title, "title");
            // The pane still sees the flag during the report, and the check after it shows that it
            // is cleared only then.
            EXPECT_TRUE(pane.finishes[0].abortSeen);
        }
        EXPECT_FALSE(engine.abort());
    }
}

TEST_F(OperationController, FinishReportWithoutDelegateOnlyClearsAbort)
{
    KROperationController engine;
    engine.setAbort(true);
    engine.operationDidFinishSuccessfully(true, {}, {});
    EXPECT_FALSE(engine.abort());
}

TEST_F(OperationController, IdleStopReportsSuccessWithoutTexts)
{
    KROperationController engine;
    FakePane pane;
    engine.setDelegate(&pane);
    // No command is running, so there is nothing to abort and no callback to wait for; the report
    // comes within the call.
    engine.performClose();
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_TRUE(pane.finishes[0].message.isEmpty());
    EXPECT_TRUE(pane.finishes[0].title.isEmpty());
    EXPECT_EQ(pane.reinitializations, 1);
}

TEST_F(OperationController, RemovalOfAnotherMediumKeepsDevice)
{
    AppFixture f(true);
    KROperationController engine(nullptr, f["sdb2"]);
    NotificationCenter::defaultCenter().post(media::kMediaDisappeared, f["sdb3"]);
    EXPECT_EQ(engine.device(), f["sdb2"]);
    // The direct call has to compare media just as the notification does, or the removal of a
    // neighbour would clear the device.
    engine.mediaRemove(f["sdb3"]);
    EXPECT_EQ(engine.device(), f["sdb2"]);
    engine.mediaRemove(f["sdb2"]);
    EXPECT_EQ(engine.device(), nullptr);
}

TEST_F(OperationController, KeysReadAndWrittenByName)
{
    KROperationController engine;
    // Qt's setProperty returns false for a name that is not a declared property and only stores a
    // dynamic value. The getter decides in that case whether the write reached the engine.
    EXPECT_TRUE(engine.setProperty("abort", true) || engine.abort());
    EXPECT_TRUE(engine.property("abort").toBool());
    engine.setProperty("helperCommand", 7);
    EXPECT_EQ(engine.helperCommand(), 7);
    engine.setProperty("inProgress", true);
    EXPECT_TRUE(engine.property("inProgress").toBool());
}

TEST_F(OperationController, CallbacksAfterTheEngineWentAreDropped)
{
    // Declared outside the inner block, so that it outlives the engine and can be called after the
    // engine is destroyed.
    std::shared_ptr<HelperDelegate> forwarder;
    {
        // Makes startCommand callable from the test and counts the ends that get through.
        struct Probe : KROperationController
        {
            using KROperationController::startCommand;
            void endAsyncCommand(const Value &) override { ++ends; }
            int ends = 0;
        } engine;
        engine.startCommand("startScan:", {{"dev", Value("sdb")}});
        forwarder = port->lastDelegate;
        ASSERT_TRUE(forwarder);
        EXPECT_EQ(forwarder->delegateID(), engine.delegateID());
        forwarder->endAsyncCommand(Value::dictionary({}));
        EXPECT_EQ(engine.ends, 1);
        EXPECT_EQ(engine.helperCommand(), 1);

        // After a new identifier the old command's callbacks are dropped;
        // a command started now is heard.
        engine.windowWillClose(nullptr);
        forwarder->endAsyncCommand(Value::dictionary({}));
        EXPECT_EQ(engine.ends, 1);
        engine.startCommand("startScan:", {{"dev", Value("sdb")}});
        port->lastDelegate->endAsyncCommand(Value::dictionary({}));
        EXPECT_EQ(engine.ends, 2);
        // Each forwarder belongs to the command it was made for, so the old one does not come back
        // to life when the engine starts another.
        EXPECT_NE(port->lastDelegate->delegateID(), forwarder->delegateID());
    }
    // The engine is destroyed by now. None of these calls may touch it, and the forwarder has to
    // answer for its identifier by itself.
    forwarder->endAsyncCommand(Value::dictionary({}));
    forwarder->progressReport(Value::dictionary({}));
    forwarder->commandDidCancel(Value::dictionary({}));
    EXPECT_EQ(forwarder->delegateID(), "");
}

} // namespace
} // namespace kr::tools::test

namespace kr::tools::test {
namespace {

// Writes each call as a line of text in one list, so that a single comparison checks both the
// arguments and the order.
struct RecordingToolPane : app::ToolDelegate
{
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &title) override
    {
        // The flag comes out as 0 or 1. Message and title are filled in by one call, so a percent
        // sign with a digit in the message is not taken for a placeholder.
        log.push_back(QString("finish %1 %2 %3").arg(success).arg(message, title).toStdString());
    }
    void reinitializeOperation() override { log.push_back("reinitialize"); }
    void unmountAllDidCompleteFor(const media::MediaPtr &, bool failed) override
    {
        log.push_back(failed ? "unmount failed" : "unmounted");
    }
    std::vector<std::string> log;
};

TEST_F(OperationController, TheBridgeForwardsToTheToolPane)
{
    // Held by pointer so that it can be destroyed below while the bridge and the engine live on.
    auto pane = std::make_unique<RecordingToolPane>();
    ToolPaneBridge bridge(pane.get());
    KROperationController engine;
    engine.setDelegate(&bridge);
    engine.operationDidFinishSuccessfully(false, "m", "t");
    bridge.unmountAllDidCompleteFor(nullptr, true);
    EXPECT_EQ(pane->log,
              (std::vector<std::string>{"finish 0 m t", "reinitialize", "unmount failed"}));
    // A pane without a tool controller has no Stop button to switch.
    EXPECT_FALSE(bridge.hasStopPerform());
    EXPECT_TRUE(bridge.stopPerformEnabled());
    bridge.setStopPerformEnabled(false);
    // A pane that went is not called.
    pane.reset();
    // The engine still reports to the bridge, which has to notice that its pane is gone and drop
    // the call.
    engine.operationDidFinishSuccessfully(true, {}, {});
    engine.setDelegate(nullptr);
}

} // namespace
} // namespace kr::tools::test
