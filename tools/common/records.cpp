/*
 * Formats coded records and delivers lines to descriptors or to memory. writeError and writeWarn
 * share writeCoded, which builds a single bounded line and passes it to whichever sink the caller
 * supplied. The sink alone decides about the line feed: the descriptor sink appends one, while the
 * memory sink stores the text without it.
 */
#include "tools/common/records.h"

#include "platform/fileio.h"

namespace kr::toolcommon {

void FdRecordSink::writeLine(Stream stream, std::string_view line)
{
    // Text and line feed are joined in one buffer first, so that they go out together.
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    // A record that cannot be written has nowhere else to go.
    (void) writeFull(stream == Stream::Out ? m_out : m_err, buf.data(), buf.size());
}

void MemoryRecordSink::writeLine(Stream stream, std::string_view line)
{
    m_lines.push_back({stream, std::string(line)});
}

std::vector<std::string> MemoryRecordSink::stream(Stream which) const
{
    std::vector<std::string> out;
    for (const Line &l : m_lines) {
        if (l.stream == which)
            out.push_back(l.text);
    }
    return out;
}

std::vector<std::string> MemoryRecordSink::withPrefix(std::string_view prefix) const
{
    std::vector<std::string> out;
    for (const Line &l : m_lines) {
        if (l.text.starts_with(prefix))
            out.push_back(l.text);
    }
    return out;
}

// Only the message text is bounded; tag, code and commas come on top of MaxRecordText.
static void writeCoded(RecordSink &sink, const char *tag, int code, std::string_view text)
{
    std::string line = tag;
    line += ',';
    line += std::to_string(code);
    line += ',';
    if (text.size() > MaxRecordText) {
        // Cut at a character boundary so the record stays valid UTF-8.
        size_t cut = MaxRecordText;
        // A byte of the form 10xxxxxx continues a character, so the cut moves back to that
        // character's first byte and drops it whole. If a two-byte character occupies bytes 4094
        // and 4095, the cut goes from 4095 to 4094.
        while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut);
    }
    for (char c : text)
        line.push_back(c == '\n' || c == '\r' ? ' ' : c); // one record, one line
    sink.writeLine(Stream::Err, line);
}

void writeError(RecordSink &sink, int code, std::string_view text)
{
    writeCoded(sink, "ERROR", code, text);
}

void writeWarn(RecordSink &sink, int code, std::string_view text)
{
    writeCoded(sink, "WARN", code, text);
}

} // namespace kr::toolcommon
