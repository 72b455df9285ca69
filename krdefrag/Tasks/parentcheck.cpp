#include "krdefrag/Tasks/parentcheck.h"

#include <string>

#include <strings.h>
#include <unistd.h>

bool KRParentProcessIsDaemon()
{
    const std::string link = "/proc/" + std::to_string(::getppid()) + "/exe";
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    std::string exe(buf, size_t(n));
    if (exe.ends_with(" (deleted)"))
        return false;
    const auto slash = exe.rfind('/');
    const std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    return strcasecmp(name.c_str(), "korvaned") == 0;
}
