#pragma once

// The surface scan: reads every block of a range of a device in chunks,
// falls back to block-by-block reads around an input/output error, re-reads
// a failing block once after a pause, optionally spares (rewrites)
// unreadable blocks and verifies blocks by writing a test pattern and
// restoring the data. It reports in "PROGRESS" records; see runKrscan for
// the command line. Blocks are the device's logical blocks; offsets are
// bytes from the start of the device.

#include "platform/blockdevice.h"
#include "tools/common/timedreader.h"
#include "tools/common/toolenv.h"

#include <chrono>
#include <climits>
#include <memory>

namespace kr::krscan {

using namespace std::chrono_literals;

struct ScanOptions
{
    bool quick = false;          // -z
    bool randomWindow = false;   // -r
    bool spare = false;          // -s
    bool verifyByWrite = false;  // -e
    long long startBlock = 0;    // -b
    int badBlockLimit = INT_MAX; // -t
};

// How long the scan waits; tests shorten them.
struct ScanTimings
{
    std::chrono::milliseconds readTimeout = 10s;
    std::chrono::milliseconds rereadTimeout = 5s;
    std::chrono::milliseconds rereadPause = 300ms;
    std::chrono::milliseconds retryPause = 200ms;
};

struct ScanCounts
{
    uint64_t scanned = 0;
    uint64_t bad = 0;
    uint64_t spared = 0;
};

class SurfaceScan
{
public:
    SurfaceScan(std::shared_ptr<kr::BlockDevice> device,
                toolcommon::ToolEnvironment &env,
                ScanOptions options,
                ScanTimings timings = {});

    // Runs from the device queries to the final record; answers the exit
    // status (0 after "PROGRESS,FIN" unless the user's data could not be
    // put back after a write verification).
    int run();

    const ScanCounts &counts() const { return m_counts; }
    uint64_t firstBlock() const { return m_first; }
    uint64_t plannedBlocks() const { return m_planned; }
    uint32_t chunkBytes() const { return m_fullChunk; }

private:
    enum class Next { Continue, End };

    toolcommon::TimedReader::Outcome timedRead(toolcommon::TimedReader &reader,
                                               size_t size,
                                               uint64_t offset,
                                               std::chrono::milliseconds timeout,
                                               size_t ahead = 0);
    Next handleOneBlockFailure(uint64_t offset);
    Next spareBlock(const uint8_t *data, uint64_t block, uint64_t offset);
    Next verifyBlocksByWrite(const uint8_t *data, size_t size, uint64_t offset);
    bool blockHolds(const uint8_t *data, uint64_t offset);
    void chooseRange();
    void finishBlock();
    void pause(std::chrono::milliseconds d);

    std::shared_ptr<kr::BlockDevice> m_device;
    toolcommon::ToolEnvironment &m_env;
    ScanOptions m_options;
    ScanTimings m_timings;

    uint32_t m_blockSize = 0;
    uint64_t m_blockCount = 0;
    uint32_t m_fullChunk = 0;
    uint32_t m_chunk = 0;
    uint64_t m_first = 0;
    uint64_t m_current = 0;
    uint64_t m_planned = 0;
    uint64_t m_remaining = 0;
    int64_t m_budget = 0; // bytes left in block-by-block mode
    int m_retries = 0;    // non-I/O read failures in a row
    int m_failedCode = 0; // a restore that failed: the exit code
    ScanCounts m_counts;

    std::unique_ptr<toolcommon::TimedReader> m_reader;
    std::unique_ptr<toolcommon::TimedReader> m_verifyReader;
    kr::AlignedBuffer m_zeros;
    kr::AlignedBuffer m_pattern;
    kr::AlignedBuffer m_restore;
};

// The whole tool: options "B:Lb:erst:z" and one device path. Answers the
// process exit status.
int runKrscan(const std::vector<std::string> &args,
              toolcommon::ToolEnvironment &env,
              ScanTimings timings = {});

} // namespace kr::krscan
