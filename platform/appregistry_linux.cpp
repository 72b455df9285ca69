/*
 * Reads the installed applications from the file system once, while the registry is being
 * constructed. Desktop entries are first collected as pairs of id and path, then parsed, and
 * Flatpak applications follow from their folder names alone. Both end in the inherited add(),
 * whose sets answer all later queries without touching the disk.
 */
#include "platform/appregistry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>

namespace kr {

namespace {

std::vector<std::string> splitColon(const std::string &text)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    // Empty and relative parts are dropped, so "/a::b:/c" gives /a and /c.
    while (std::getline(in, part, ':'))
        if (!part.empty() && part[0] == '/')
            parts.push_back(part);
    return parts;
}

// The program name of an Exec= line: the first word, without its folder.
std::string programOf(const std::string &exec)
{
    std::string word;
    size_t i = 0;
    while (i < exec.size() && exec[i] == ' ')
        ++i;
    // A quoted program may contain spaces: "/opt/My App/run" with its quotes gives run, where
    // splitting at the first space would give My.
    const bool quoted = i < exec.size() && exec[i] == '"';
    if (quoted)
        ++i;
    for (; i < exec.size(); ++i) {
        if (quoted ? exec[i] == '"' : exec[i] == ' ')
            break;
        word += exec[i];
    }
    const size_t slash = word.rfind('/');
    return slash == std::string::npos ? word : word.substr(slash + 1);
}

// The desktop entries below `folder`; ids join subfolder names with "-".
void readDesktopFolder(const std::string &folder,
                       const std::string &prefix,
                       std::vector<std::pair<std::string, std::string>> &found,
                       int depth)
{
    // stat() follows links, so a link back to a parent folder would recurse without end but for
    // this limit.
    if (depth > 8)
        return;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat st
        {};
        if (::stat(path.c_str(), &st) != 0)
            continue;
        // A file kde/foo.desktop gets the id "kde-foo". The suffix has 8 characters, and a file
        // named just ".desktop" is passed over because its id would be empty.
        if (S_ISDIR(st.st_mode))
            readDesktopFolder(path, prefix + name + "-", found, depth + 1);
        else if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0)
            found.emplace_back(prefix + name.substr(0, name.size() - 8), path);
    }
    ::closedir(dir);
}

class SystemAppRegistry : public AppRegistryFake
{
public:
    SystemAppRegistry()
    {
        std::string dataHome;
        // A relative XDG_DATA_HOME is ignored and HOME is used instead. With neither, dataHome
        // stays empty and the per-user folders are left out.
        if (const char *x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
            dataHome = x;
        else if (const char *home = std::getenv("HOME"); home && *home)
            dataHome = std::string(home) + "/.local/share";
        std::string dirs = "/usr/local/share:/usr/share";
        if (const char *x = std::getenv("XDG_DATA_DIRS"); x && *x)
            dirs = x;
        std::vector<std::string> folders;
        if (!dataHome.empty())
            folders.push_back(dataHome);
        for (const std::string &d : splitColon(dirs))
            folders.push_back(d);
        std::vector<std::pair<std::string, std::string>> entries;
        for (const std::string &f : folders)
            readDesktopFolder(f + "/applications", "", entries, 0);
        // An id found in several folders is added each time, and the sets merge the names and
        // types.
        for (const auto &[id, path] : entries)
            addDesktopEntry(id, path);
        std::vector<std::string> flatpaks = {"/var/lib/flatpak/app"};
        if (!dataHome.empty())
            flatpaks.push_back(dataHome + "/flatpak/app");
        for (const std::string &f : flatpaks) {
            DIR *dir = ::opendir(f.c_str());
            if (!dir)
                continue;
            // Only the id is known here; add() still makes names of it and of its last component.
            while (dirent *e = ::readdir(dir))
                if (e->d_name[0] != '.')
                    add({e->d_name, {}, {}, {}});
            ::closedir(dir);
        }
    }

private:
    void addDesktopEntry(const std::string &id, const std::string &path)
    {
        std::ifstream in(path);
        FakeApplication app;
        app.identifier = id;
        std::string line;
        bool mainGroup = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[') {
                // Other groups, such as desktop actions, have Name and Exec lines of their own
                // that would overwrite the application's.
                mainGroup = line.rfind("[Desktop Entry]", 0) == 0;
                continue;
            }
            if (!mainGroup)
                continue;
            // The "=" belongs to the match, so translated lines such as "Name[de]=" are skipped.
            if (line.rfind("Name=", 0) == 0)
                app.name = line.substr(5);
            else if (line.rfind("Exec=", 0) == 0)
                app.exec = programOf(line.substr(5));
            else if (line.rfind("MimeType=", 0) == 0) {
                // The list usually ends in ";", and empty parts are dropped.
                std::istringstream types(line.substr(9));
                for (std::string t; std::getline(types, t, ';');)
                    if (!t.empty())
                        app.mimeTypes.push_back(t);
            }
        }
        add(std::move(app));
    }
};

} // namespace

std::shared_ptr<AppRegistry> AppRegistry::system()
{
    return std::make_shared<SystemAppRegistry>();
}

} // namespace kr
