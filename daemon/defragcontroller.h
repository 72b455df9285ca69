#pragma once

// DefragController: the daemon's side of krdefrag. For a block-map load, a
// fragmentation measurement (with the list of fragmented files), a
// defragmentation or a free-space compaction it starts the tool on the
// volume's device under a pseudo-terminal, waits for "READY", sends the
// command, turns the tool's record lines into result dictionaries for a
// progress callback and stops the tool (SIGINT) when the operation ends or
// is cancelled.
//
// A run that does not end with its last record ("BITMAP,DONE"; the
// fragmentation result, or "SCAN,DONE" when files are listed;
// "DEFRAG,DONE"; "COMPACT,DONE") is a failure: the callback gets
// {"error": "failed", "info": ...} before the end. That covers a tool that
// cannot start, fails to open the volume, exits non-zero or is killed by
// another signal than the driver's own interrupt.
//
// Threads: the tool is started and read on a global-queue thread, which
// also watches its exit through a pidfd; lines are assembled and the output
// handler runs on the serial queue "qm.cmd.client"; writes and the exit go
// through "qm.cmd.io"; the progress callback always runs on the main queue.
// A controller lives while its tool runs and while its operation holds it.

#include "platform/queue.h"
#include "platform/value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kr {

// The record parsing of the driver, apart for tests and benchmarks.
namespace defragrecords {

// Appends the bytes of hexadecimal text: two digits a byte, the first one
// high; "0"-"9", "A"-"F" and "a"-"f", any other character counts as 0; a
// lone last digit gives a byte of its own with a low digit of 0.
void decodeHexMap(std::string_view hex, std::vector<uint8_t> &out);
// The position of the first "\r" or "\n" at or after `from`; npos when none.
size_t nextLineEnd(std::string_view text, size_t from);
// An unsigned number: decimal, hexadecimal after "0x", octal after "0".
uint64_t parseUnsigned(std::string_view text);
// Fields split at every comma not preceded by an odd number of backslashes.
std::vector<std::string_view> splitUnescaped(std::string_view text);
// Undoes the tool's escaping: "\xC0\x80" (as text) a NUL, "\," a comma,
// "\\" a backslash.
std::string unescapeName(std::string_view text);

struct ScanState
{
    uint32_t blockSize = 0; // 4096 when 0
    std::string mountPoint; // when the volume is mounted
};

// One "SCAN," line: -1 ignore it, 1 `results` holds a file record (or
// nothing, for a record of fewer than 8 fields), 0 the scan is done.
int handleFileScanLine(const std::string &line,
                       const ScanState &state,
                       Value &results,
                       const std::function<void(unsigned, const std::string &)> &log);

// Joins contiguous moves of DEFRAG/COMPACT progress records (up to 2047
// blocks) before they go to the client.
class MoveMerger
{
public:
    static constexpr int64_t kMaxMerged = 2047;
    // A new move; answers the move to send now, if any.
    std::optional<Value> add(Value move);
    // The pending move, if any (at the end).
    std::optional<Value> flush();

private:
    std::optional<Value> m_pending;
};

// A move-progress result from the fields of a PROGRESS record.
Value moveFromFields(const std::vector<std::string_view> &fields);

} // namespace defragrecords

class DefragController : public std::enable_shared_from_this<DefragController>
{
public:
    using Line = std::optional<std::string>;
    using OutputHandler = std::function<void(const Line &)>;
    // A result, or none for the end; answers 1 to stop the tool, else 0.
    using Callback = std::function<int(const std::optional<Value> &)>;
    using Logger = std::function<void(unsigned level, const std::string &)>;

    struct VolumeFacts
    {
        uint32_t blockSize = 0;
        uint64_t zoneStart = 0;
        uint64_t zoneCount = 0;
        std::string mountPoint;
    };

    struct Environment
    {
        std::string toolPath;  // krdefrag
        bool safeBoot = false; // the daemon runs in the minimal system
        // The daemon holds the disk's claim for this client: the tool is
        // told so and opens the device without O_EXCL.
        bool claimHeld = false;
        Logger log;
        // The preflight's facts of a device; the default reads its HFS+
        // header and the mount table.
        std::function<VolumeFacts(const std::string &devicePath)> volumeFacts;
    };

    static std::shared_ptr<DefragController> controllerWithDevice(const std::string &bsdName,
                                                                  Environment environment);
    ~DefragController();

    // The operations; each answers the stop block.
    static std::function<void()>
    startDefragment(const Value &request, Callback progress, Environment environment);
    static std::function<void()>
    startBitmapload(const Value &request, Callback progress, Environment environment);

    const std::string &toolPath() const { return m_env.toolPath; }
    const std::string &devicePath() const { return m_devicePath; }
    const std::string &stringsFile() const { return m_stringsFile; }
    void setStringsFile(const std::string &path) { m_stringsFile = path; }
    bool lowPriority() const { return m_lowPriority; }
    void setLowPriority(bool on) { m_lowPriority = on; }

    std::vector<std::string> argumentsWithParameters(const std::vector<Value> &parameters) const;
    void runWithArguments(std::vector<std::string> arguments);
    void write(const std::string &text);
    void terminate();
    bool terminating() const { return m_aborted.load() > 0; }
    bool terminated() const;
    int exitStatus() const { return m_exitStatus.load(); }

    int64_t addOutputHandler(OutputHandler handler);
    void removeOutputHandler(int64_t id);
    std::vector<OutputHandler> outputHandlers() const;

    void fragInfoPreflight();
    void getBitmapUsingScale(int64_t scale, Callback callback);
    void getFragInfo(bool listFiles, Callback callback);
    void defrag(Callback callback) { defragCompactOnly(std::move(callback), false); }
    void freeSpaceCompaction(Callback callback) { defragCompactOnly(std::move(callback), true); }
    void defragCompactOnly(Callback callback, bool compact);

private:
    DefragController(std::string bsdName, Environment environment);
    void launch(std::vector<std::string> arguments);
    void readUntilExit(int channel, int pidfd);
    void toolExited(pid_t pid);
    void deliverLines(const char *bytes, size_t size);
    void handToHandlers(const Line &line);
    void deliver(const Callback &callback, std::optional<Value> result);
    // The failure of a run that ended before its last record.
    Value earlyEndFailure(const std::string &errorLine) const;
    // The tool's output ended before the command's last record: drops the
    // command's handler and ends the command, with that failure unless a
    // stop was asked for.
    void endedEarly(int64_t handlerID, const Callback &callback, const std::string &errorLine);
    void log(unsigned level, const std::string &text) const;

    Environment m_env;
    std::string m_dev;
    std::string m_devicePath;
    std::string m_stringsFile;
    bool m_lowPriority = false;
    VolumeFacts m_facts;
    Queue m_ioq;
    Queue m_clientq;

    mutable std::mutex m_handlerLock;
    OutputHandler m_outputHandler;
    int64_t m_handlerID = 0;

    std::string m_lineBuffer; // client queue only

    mutable std::mutex m_procLock;
    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_commChannel = -1;
    int m_launchError = 0;
    std::atomic<int64_t> m_aborted{0};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<int> m_exitStatus{0};
};

} // namespace kr
