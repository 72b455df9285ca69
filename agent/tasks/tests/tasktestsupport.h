#pragma once

// Shared pieces of the task tests: a fake daemon port, a manual clock, a
// memory store and a recorder of notifications.

#include "agent/tasks/task.h"
#include "agent/tasks/taskclock.h"
#include "agent/tasks/taskport.h"
#include "platform/runloop.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kr::tasks::test {

struct FakePort : TaskCommandPort
{
    struct Sent
    {
        std::string op;
        Value command;
    };
    int32_t startCommand(const std::string &op,
                         Value command,
                         std::shared_ptr<HelperDelegate> delegate) override
    {
        starts.push_back({op, command});
        lastDelegate = delegate;
        return nextSerial < 0 ? -1 : nextSerial++;
    }
    Value call(const std::string &op, Value::Array args) override
    {
        calls.push_back({op, args.empty() ? Value() : args.front()});
        return Value();
    }
    size_t callCount(const std::string &op) const
    {
        size_t n = 0;
        for (const auto &c : calls)
            n += c.op == op;
        return n;
    }
    int32_t nextSerial = 1;
    std::vector<Sent> starts;
    std::vector<Sent> calls;
    std::shared_ptr<HelperDelegate> lastDelegate;
};

// Records the names (and user information) of every notification posted
// while it lives.
struct Recorder
{
    Recorder()
    {
        observer
            = NotificationCenter::defaultCenter().addObserver("", [this](const Notification &n) {
                  if (n.name.rfind("KRTask", 0) == 0)
                      seen.push_back(n);
              });
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &n : seen)
            out.push_back(n.name);
        return out;
    }
    size_t count(const std::string &name) const
    {
        size_t c = 0;
        for (const auto &n : seen)
            c += n.name == name;
        return c;
    }
    std::vector<Notification> seen;
    NotificationCenter::Observer observer;
};

// Installs the fakes for one test and puts the real ones back after it.
class TaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        port = std::make_shared<FakePort>();
        clock = std::make_shared<ManualClock>();
        TaskCommandPort::install(port);
        TaskClock::install(clock);
        TaskPersistenceStore::install(TaskPersistenceStore::memory());
    }
    void TearDown() override
    {
        drainMain();
        TaskCommandPort::install(nullptr);
        TaskClock::install(nullptr);
        TaskPersistenceStore::install(nullptr);
    }
    // Runs what the main queue holds now.
    static void drainMain()
    {
        while (RunLoop::main().runOnce(std::chrono::milliseconds(0)) > 0) {
        }
    }
    std::shared_ptr<FakePort> port;
    std::shared_ptr<ManualClock> clock;
};

// A task with a plain command, for the framework's own behaviour.
class PlainTask : public KRTask
{
public:
    std::string className() const override { return "PlainTask"; }
    std::string name() const override { return "Plain Check"; }
    bool start() override
    {
        ++starts;
        if (refuseStart)
            return false;
        return startCommand("startPlain:", Value::dictionary({}));
    }
    bool canRun() const override { return allowRun && KRTask::canRun(); }
    bool refuseStart = false;
    bool allowRun = true;
    int starts = 0;

protected:
    friend class KRTask;
    using KRTask::KRTask;
};

} // namespace kr::tasks::test
