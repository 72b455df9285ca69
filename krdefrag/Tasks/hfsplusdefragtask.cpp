#include "krdefrag/Tasks/hfsplusdefragtask.h"

#include <unistd.h>

namespace {

std::string trimmed(const std::string &s)
{
    const char *space = " \t\r\n\v\f";
    const size_t a = s.find_first_not_of(space);
    if (a == std::string::npos)
        return {};
    return s.substr(a, s.find_last_not_of(space) - a + 1);
}

} // namespace

std::optional<KRDefragError> HFSPlusParseDefragOptions(const std::vector<std::string> &words,
                                                       bool compact,
                                                       HFSPlusDefragOptions &options)
{
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w == "-q" || w == "--quiet") {
            options.verbose = false;
        } else if (!compact && (w == "-p" || w == "--profile")) {
            if (i + 1 >= words.size())
                return KRDefragError::withFormat("Option %1$@ requires an argument.", {w});
            const std::string &list = words[++i];
            size_t from = 0;
            for (;;) {
                const size_t comma = list.find(',', from);
                const std::string item = trimmed(list.substr(
                    from, comma == std::string::npos ? std::string::npos : comma - from));
                if (item == "app")
                    options.useAppProfile = true;
                else if (item == "boot")
                    options.useBootProfile = true;
                else
                    return KRDefragError::withFormat("Unknown profile: %1$@", {item});
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
        } else {
            return KRDefragError::withFormat("Unknown option: %1$@", {w});
        }
    }
    return std::nullopt;
}

uint64_t HFSPlusDefragCopyBufferSize(uint64_t memoryBytes)
{
    constexpr uint64_t MiB = 1 << 20;
    if (memoryBytes == 0)
        memoryBytes = 256 * MiB;
    if (memoryBytes < 1024 * MiB)
        return memoryBytes / 16;
    return 64 * MiB;
}

uint64_t HFSPlusPhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return uint64_t(pages) * uint64_t(pageSize);
}
