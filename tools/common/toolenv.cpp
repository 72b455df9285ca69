/*
 * Gathers what a tool's front end needs from its process and turns its messages into records.
 * process() fills in the environment, and the reporting methods look up and format the text
 * through the localizer and hand it to the sink. Both pointers must be set before a localized
 * report is made.
 */
#include "tools/common/toolenv.h"

#include <unistd.h>

namespace kr::toolcommon {

ToolEnvironment ToolEnvironment::process()
{
    // Function-local statics, so each call hands out the same two objects.
    static FdRecordSink sink(1, 2);
    static Localizer localizer;
    ToolEnvironment env;
    env.sink = &sink;
    env.localizer = &localizer;
    env.effectiveUid = ::geteuid();
    env.preferredLanguages = preferredLanguagesFromEnvironment();
    return env;
}

int ToolEnvironment::fatal(int code, std::string_view format, std::initializer_list<FormatArg> args)
{
    writeError(*sink, code, localizer->format(format, args));
    return code;
}

int ToolEnvironment::fatalUnlocalized(int code, std::string_view text)
{
    writeError(*sink, code, text);
    return code;
}

void ToolEnvironment::error(int code,
                            std::string_view format,
                            std::initializer_list<FormatArg> args)
{
    writeError(*sink, code, localizer->format(format, args));
}

void ToolEnvironment::warn(int code, std::string_view format, std::initializer_list<FormatArg> args)
{
    writeWarn(*sink, code, localizer->format(format, args));
}

void ToolEnvironment::record(std::string_view format, std::initializer_list<FormatArg> args)
{
    // Goes round the localizer: the same text in every language.
    sink->writeLine(Stream::Out, formatTrusted(format, args));
}

void ToolEnvironment::loadStrings(const std::string &bundlePath)
{
    localizer->loadBundle(bundlePath, preferredLanguages);
}

} // namespace kr::toolcommon
