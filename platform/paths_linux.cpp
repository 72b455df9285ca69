/*
 * Computes the locations the suite uses and keeps one alias link up to date. Each call reads the
 * environment again and nothing is cached, so a changed HOME or KORVANE_ROOT counts from the next
 * call. System folders get the prefix through systemPath(), while the per-user ones take an XDG
 * variable through xdg() and fall back to a place below homeFolder(). Joining, splitting and the
 * /dev test work on the text alone and never look at the disk. Only writeProductAlias() changes
 * the file system.
 */
#include "platform/fileio.h"
#include "platform/paths.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::paths {

namespace {

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string xdg(const char *name, std::string_view fallbackBelowHome)
{
    std::string v = env(name);
    // The XDG rules ignore relative values.
    if (!v.empty() && v.front() == '/')
        return v;
    return join(homeFolder(), fallbackBelowHome);
}

} // namespace

std::string rootPrefix()
{
    std::string p = env("KORVANE_ROOT");
    // "/tmp/r//" becomes "/tmp/r". A value of "/" or "//" ends as "/", which is returned as empty
    // so that systemPath("/etc") does not give "//etc".
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p == "/" ? std::string() : p;
}

std::string systemPath(std::string_view absolute)
{
    return rootPrefix() + std::string(absolute);
}

std::string sharedSupportFolder()
{
    return systemPath("/var/lib/korvane");
}
std::string daemonLogFolder()
{
    return systemPath("/var/log/korvane");
}
std::string systemSettingsFolder()
{
    return systemPath("/etc/korvane");
}
std::string runtimeFolder()
{
    return systemPath("/run/korvaned");
}

std::string homeFolder()
{
    std::string home = env("HOME");
    if (!home.empty())
        return home;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string configHome()
{
    return xdg("XDG_CONFIG_HOME", ".config");
}
std::string dataHome()
{
    return xdg("XDG_DATA_HOME", ".local/share");
}
std::string stateHome()
{
    return xdg("XDG_STATE_HOME", ".local/state");
}
std::string preferencesFolder()
{
    return join(configHome(), "quenmoor");
}
std::string userSupportFolder()
{
    return join(dataHome(), "Korvane");
}
std::string userLogFolder()
{
    return join(stateHome(), "korvane");
}

std::string executablePath()
{
    char buf[PATH_MAX];
    // readlink() writes no terminating NUL, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, size_t(n));
}

std::string join(std::string_view a, std::string_view b)
{
    if (a.empty())
        return std::string(b);
    if (b.empty())
        return std::string(a);
    std::string out(a);
    // Stops at one character so that a root "/" survives; "/a//" with "/b" gives "/a/b", and "/"
    // with "b" gives "/b".
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    while (!b.empty() && b.front() == '/')
        b.remove_prefix(1);
    if (out != "/")
        out += '/';
    out += b;
    return out;
}

std::string baseName(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

bool inDeviceFolder(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return false;
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    auto part = normal.begin(); // the root
    if (part == normal.end() || ++part == normal.end() || *part != "dev")
        return false;
    // A trailing slash leaves an empty last component, so "/dev/" names the folder itself and
    // answers false.
    ++part;
    return part != normal.end() && !part->empty();
}

void writeProductAlias(const std::string &bundlePath, const std::string &folder)
{
    struct stat st
    {};
    if (::stat(bundlePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    if (!makeDirectories(folder, 0755))
        return;
    const std::string alias = join(folder, "Korvane.alias");
    // The process id keeps two running programs from sharing a temporary name. A leftover of that
    // name is unlinked first, because symlink() fails when the name exists.
    const std::string temporary = alias + ".new" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(bundlePath.c_str(), temporary.c_str()) != 0)
        return;
    // rename() swaps the link in one step, so a reader finds either the old alias or the new one.
    if (::rename(temporary.c_str(), alias.c_str()) != 0)
        ::unlink(temporary.c_str());
}

} // namespace kr::paths
