#pragma once

// Shared pieces of the engine tests: a fake daemon port that records what
// the engines send, a pane that records what they report, and a manual
// clock for the delayed calls.

#include "app/tools/engines/operationcontroller.h"
#include "platform/delayedcalls.h"

#include <QString>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kr::tools::test {

struct FakePort : EngineCommandPort
{
    struct Sent
    {
        std::string op;
        Value command;
    };
    ~FakePort() override { DelayedCalls::main().cancelAll(this); }
    int32_t startCommand(const std::string &op,
                         Value command,
                         std::shared_ptr<HelperDelegate> delegate) override
    {
        starts.push_back({op, command});
        lastDelegate = delegate;
        if (nextSerial >= 0)
            return nextSerial++;
        // As the helper proxy does: a start the daemon refused ends with a
        // made-up "not_started" end 0.1 s later.
        if (endsRefusedStarts && delegate)
            DelayedCalls::main().perform(this, "notStarted", 0.1, [delegate] {
                delegate->endAsyncCommand(
                    Value::dictionary({{"error", "not_started"},
                                       {"info", "Asynchronous command could not be started."}}));
            });
        return -1;
    }
    Value call(const std::string &op, Value::Array args) override
    {
        calls.push_back({op, args.empty() ? Value() : args.front()});
        auto it = answers.find(op);
        return it == answers.end() ? Value() : it->second;
    }
    size_t callCount(const std::string &op) const
    {
        size_t n = 0;
        for (const auto &c : calls)
            n += c.op == op;
        return n;
    }
    std::vector<std::string> startOps() const
    {
        std::vector<std::string> ops;
        for (const auto &s : starts)
            ops.push_back(s.op);
        return ops;
    }
    int32_t nextSerial = 1;
    // Whether a refused start (nextSerial below 0) gets the proxy's end.
    bool endsRefusedStarts = false;
    std::vector<Sent> starts;
    std::vector<Sent> calls;
    std::map<std::string, Value> answers;
    std::shared_ptr<HelperDelegate> lastDelegate;
};

// A pane: records the finish reports in order.
struct FakePane : OperationDelegate
{
    struct Finish
    {
        bool success;
        QString message;
        QString title;
        bool abortSeen;
    };
    bool withMessage = true;
    bool withFinish = false;
    std::vector<Finish> finishes;
    int plainFinishes = 0;
    int reinitializations = 0;
    std::vector<std::string> log;
    const KROperationController *engine = nullptr;
    bool stopEnabled = true;
    bool hasStop = false;

    bool implementsFinishWithMessage() const override { return withMessage; }
    bool implementsOperationDidFinish() const override { return withFinish; }
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &title) override
    {
        finishes.push_back({success, message, title, engine && engine->abort()});
        log.push_back("finish");
    }
    void operationDidFinish() override
    {
        ++plainFinishes;
        log.push_back("operationDidFinish");
    }
    void reinitializeOperation() override
    {
        ++reinitializations;
        log.push_back("reinitialize");
    }
    bool hasStopPerform() const override { return hasStop; }
    bool stopPerformEnabled() const override { return stopEnabled; }
    void setStopPerformEnabled(bool enabled) override { stopEnabled = enabled; }
};

// Installs a fake port and a manual clock for one test.
class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        port = std::make_shared<FakePort>();
        EngineCommandPort::install(port);
        DelayedCalls::main().useManualClock();
    }
    void TearDown() override
    {
        DelayedCalls::main().useRealClock();
        EngineCommandPort::install(nullptr);
    }
    void advance(double seconds)
    {
        DelayedCalls::main().advance(std::chrono::duration_cast<DelayedCalls::Clock::duration>(
            std::chrono::duration<double>(seconds)));
    }
    std::shared_ptr<FakePort> port;
};

} // namespace kr::tools::test
