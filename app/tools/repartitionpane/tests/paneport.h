#pragma once

// The daemon as the repartition pane and window tests see it: answers per
// operation, every call and start recorded; safe from the manager's queue.
// And the partition table entries those answers are made of.

#include "enginetestsupport.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kr::tools::test {

struct PanePort : EngineCommandPort
{
    int32_t
    startCommand(const std::string &op, Value command, std::shared_ptr<HelperDelegate>) override
    {
        std::lock_guard lock(mutex);
        starts.push_back({op, command});
        return 1;
    }
    Value call(const std::string &op, Value::Array args) override
    {
        std::lock_guard lock(mutex);
        calls.push_back({op, args.empty() ? Value() : args.front()});
        auto it = answers.find(op);
        return it == answers.end() ? Value() : it->second;
    }
    // How often `op` was called, and started.
    size_t count(const std::string &op) { return countIn(calls, op); }
    size_t startCount(const std::string &op) { return countIn(starts, op); }

    std::mutex mutex;
    std::vector<FakePort::Sent> calls, starts;
    std::map<std::string, Value> answers;

private:
    size_t countIn(const std::vector<FakePort::Sent> &sent, const std::string &op)
    {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto &c : sent)
            n += c.op == op;
        return n;
    }
};

// One row of a `getPartitionTable:` answer on the fake drive "sdz".
inline Value paneEntry(int64_t index, const std::string &type, int64_t start, int64_t size)
{
    return Value::dictionary({{"index", index},
                              {"type", type},
                              {"name", ""},
                              {"start", start},
                              {"size", size},
                              {"bsdname", index > 0 ? "sdz" + std::to_string(index) : ""},
                              {"flags", int64_t(0)}});
}

} // namespace kr::tools::test
