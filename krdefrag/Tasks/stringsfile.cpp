#include "krdefrag/Tasks/stringsfile.h"

#include "platform/fileio.h"
#include "tools/common/localizer.h"

// The tools share one strings-table reader; the defragmenter keeps its own
// names for it.

std::optional<std::map<std::string, std::string>> KRParseStringsData(std::string_view data)
{
    return kr::toolcommon::parseStringsFile(data);
}

std::optional<std::map<std::string, std::string>> KRLoadStringsFile(const std::string &path)
{
    auto data = kr::readFileText(path);
    if (!data)
        return std::nullopt;
    return KRParseStringsData(*data);
}
