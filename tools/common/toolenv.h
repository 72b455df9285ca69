#pragma once

// What a tool's front end needs from its process, gathered in one place so
// that tests can run a front end in-process with their own records, mount
// table, user id and devices. process() gives the real ones.

#include "platform/blockdevice.h"
#include "tools/common/localizer.h"
#include "tools/common/mounts.h"
#include "tools/common/records.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr::toolcommon {

struct ToolEnvironment
{
    RecordSink *sink = nullptr;
    Localizer *localizer = nullptr;
    uid_t effectiveUid = 0;
    MountSources mounts;
    std::vector<std::string> preferredLanguages;
    std::function<Result<std::shared_ptr<BlockDevice>>(const std::string &, OpenMode)> openDevice
        = openBlockDevice;
    std::function<bool(const std::string &)> mediumWritable
        = [](const std::string &path) { return mediumIsWritable(path); };
    // Process-wide effects a test run leaves out.
    bool installSignalHandlers = true;
    bool changePriority = true;

    // Records to descriptors 1 and 2, the real user id, mount table and
    // languages. The sink and localizer live as long as the program.
    static ToolEnvironment process();

    // Writes an "ERROR" record with the localized, formatted text and
    // answers the code (the caller ends with exitStatusForCode).
    int fatal(int code, std::string_view format, std::initializer_list<FormatArg> args = {});
    // The same record for a text that is never localized.
    int fatalUnlocalized(int code, std::string_view text);
    void error(int code, std::string_view format, std::initializer_list<FormatArg> args = {});
    void warn(int code, std::string_view format, std::initializer_list<FormatArg> args = {});
    // A record on standard output, formatted with built-in (trusted) text.
    void record(std::string_view format, std::initializer_list<FormatArg> args = {});
    void loadStrings(const std::string &bundlePath);
};

} // namespace kr::toolcommon
