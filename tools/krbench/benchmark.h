#pragma once

// The drive benchmark: moves 32 MiB in blocks of one size, sequentially
// from a random start or at random places, reading or writing, and reports
// the summed time of the transfers in microseconds ("PROGRESS,<µs>"). A
// write test reads each block first, times only the write of a 0x55
// pattern, and writes the block's data back, so the drive keeps its data.

#include "platform/blockdevice.h"
#include "tools/common/toolenv.h"

#include <memory>

#include <sys/time.h>

namespace kr::krbench {

enum class TestType { SustainedRead = 0, SustainedWrite = 1, RandomRead = 2, RandomWrite = 3 };

struct BenchOptions
{
    uint32_t blockSize = 0;
    TestType test = TestType::SustainedRead;
    bool adjustLongTimings = false; // -s
};

// Time of one transfer in nanoseconds: the elapsed time less the user CPU
// time spent meanwhile (seconds and microseconds of both samples); with
// `adjust`, a time above four times the CPU time loses twice the CPU time
// more. `userBoundNs`, when given, caps the user time: the system's usage
// figures are sampled at the scheduler's tick and share the CPU time out
// between user and system in proportion to those samples, so across one
// transfer, which runs in the kernel, they may show milliseconds of "user"
// time that were the transfer's own system time; the caller knows a precise
// upper bound (the thread's CPU time outside the transfer call).
double transferNanoseconds(uint64_t elapsedNs,
                           const struct timeval &userBefore,
                           const struct timeval &userAfter,
                           bool adjust,
                           double userBoundNs = -1);

class Benchmark
{
public:
    Benchmark(std::shared_ptr<kr::BlockDevice> device,
              toolcommon::ToolEnvironment &env,
              BenchOptions options);

    // From the device queries to the result record; answers the exit code.
    int run();

    uint64_t operations() const { return m_operations; }
    uint64_t operationsDone() const { return m_done; }
    double totalNanoseconds() const { return m_total; }

private:
    struct Timed
    {
        Result<size_t> result = size_t(0);
        double ns = 0;
    };
    Timed timedTransfer(bool write, void *buf, uint64_t offset);
    uint64_t randomValue();

    std::shared_ptr<kr::BlockDevice> m_device;
    toolcommon::ToolEnvironment &m_env;
    BenchOptions m_options;
    uint64_t m_operations = 0;
    uint64_t m_done = 0;
    double m_total = 0;
};

// The whole tool: options "B:Lb:st:" and one device path; answers the
// process exit status.
int runKrbench(const std::vector<std::string> &args, toolcommon::ToolEnvironment &env);

} // namespace kr::krbench
