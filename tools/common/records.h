#pragma once

// Record lines of the low-level tools. A record is one line of comma-separated
// fields ending in a line feed; "ERROR" and "WARN" records go to standard
// error, every other record to standard output. Each record reaches its
// stream in one write, so a reader on a pipe or a pseudo-terminal sees whole
// lines in the order of events.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::toolcommon {

// Error codes with a fixed meaning in the tools; any other code is the
// errno of the failing call.
namespace ToolCode {
inline constexpr int Success = 0;
inline constexpr int NotRoot = 1;
inline constexpr int MarkerMismatch = 2;
inline constexpr int IoError = 5;
inline constexpr int NoMemory = 12;
inline constexpr int Mounted = 16;
inline constexpr int NotSupported = 19;
inline constexpr int BadUsage = 22;
inline constexpr int TooLarge = 27;
inline constexpr int CheckFailed = 30;
inline constexpr int NotAddressable = 34;
inline constexpr int FormatNotSupported = 45;
inline constexpr int WrongParent = 57;
inline constexpr int TargetNotSupported = 79;
// Side bits of the duplication tool, or'ed into its codes.
inline constexpr int SourceSide = 0x2000000;
inline constexpr int TargetSide = 0x4000000;
} // namespace ToolCode

// The process status for a final code: its low eight bits.
inline int exitStatusForCode(int code)
{
    return code & 0xff;
}

enum class Stream { Out, Err };

// Where records go. The tools write to their descriptors 1 and 2; tests
// collect the lines.
class RecordSink
{
public:
    virtual ~RecordSink() = default;
    // `line` has no line feed; the sink adds it.
    virtual void writeLine(Stream stream, std::string_view line) = 0;
};

// Writes each record with one write(2) to the given descriptors.
class FdRecordSink : public RecordSink
{
public:
    explicit FdRecordSink(int outFd = 1, int errFd = 2)
        : m_out(outFd)
        , m_err(errFd)
    {}
    void writeLine(Stream stream, std::string_view line) override;

private:
    int m_out;
    int m_err;
};

// Keeps the records in memory, in order, for tests.
class MemoryRecordSink : public RecordSink
{
public:
    struct Line
    {
        Stream stream;
        std::string text;
    };
    void writeLine(Stream stream, std::string_view line) override;

    const std::vector<Line> &lines() const { return m_lines; }
    // The lines of one stream, in order.
    std::vector<std::string> stream(Stream which) const;
    // The lines (either stream) that start with `prefix`.
    std::vector<std::string> withPrefix(std::string_view prefix) const;

private:
    std::vector<Line> m_lines;
};

// Longest message text in an "ERROR" or "WARN" record; longer texts are cut.
inline constexpr size_t MaxRecordText = 4095;

// "ERROR,<code>,<text>" and "WARN,<code>,<text>" on the error stream. The
// text is not escaped: a reader takes everything after the second comma.
void writeError(RecordSink &sink, int code, std::string_view text);
void writeWarn(RecordSink &sink, int code, std::string_view text);

} // namespace kr::toolcommon
