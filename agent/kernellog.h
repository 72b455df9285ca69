#pragma once

// Where the agent reads the kernel's messages: the journal (entries of the
// kernel transport) while journald runs, else /dev/kmsg. Both start at
// their end, so only messages written from then on are seen.
//
// Threads: a source is used by one thread; interrupt it by writing to the
// descriptor handed to wait().

#include <memory>
#include <string>
#include <vector>

namespace kr::agent {

class KernelLogSource
{
public:
    enum class WaitResult {
        Lines,       // new lines (possibly none)
        Interrupted, // the wake descriptor was written
        Failed,      // the source broke; it is closed
        Rotated,     // the file went away; open again later
    };
    virtual ~KernelLogSource() = default;
    // The file or folder read, for messages.
    virtual std::string path() const = 0;
    // Opens the source positioned at its end; false when it cannot be read.
    virtual bool open() = 0;
    // Waits until new messages arrive or `wakeFd` becomes readable, and
    // appends the new lines to `lines`.
    virtual WaitResult wait(int wakeFd, std::vector<std::string> &lines) = 0;
    virtual void close() = 0;
};

// Records of the kernel's ring buffer, one per read of up to 8192 bytes;
// records overwritten before they were read are skipped.
std::unique_ptr<KernelLogSource> makeKmsgSource(std::string path = "/dev/kmsg");
// Entries with "_TRANSPORT=kernel" of the journal in `folder` (empty: the
// system's journal), read from the tail; rotation is followed.
std::unique_ptr<KernelLogSource> makeJournalSource(std::string folder = {});
// The journal while journald runs, else /dev/kmsg.
std::unique_ptr<KernelLogSource> makeKernelLogSource();
// The message text of one /dev/kmsg record ("<prefix>;<text>\n[ KEY=value]..."),
// with the escapes the kernel writes (\xNN) decoded.
std::string kmsgRecordText(const std::string &record);

} // namespace kr::agent
