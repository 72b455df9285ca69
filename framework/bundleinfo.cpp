/*
 * Turns a bundle folder into a shared description and keeps one per standard path in a
 * process-wide cache. A look-up by path first normalizes the path, then tries the cache, and reads
 * the disk on a miss; look-ups by URL and for the main bundle reduce to the same route. Reading
 * combines Info.plist with the strings of one localization, chosen from the environment's
 * languages at that moment and kept until the cache is flushed. One reader-writer lock guards the
 * cache, the main-bundle override and the lazily listed localizations, and bundles are read
 * outside it.
 */
#include "framework/bundleinfo.h"

#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

// Information files are small; anything larger is not one.
constexpr size_t kMaxInfoFile = 8u << 20;

struct Cache
{
    std::shared_mutex lock;
    // A description, or null: no bundle at this path.
    std::map<std::string, std::shared_ptr<const QMBundleInfo>, std::less<>> entries;
    std::string mainOverride;
};

Cache &cache()
{
    static Cache *c = new Cache; // lives until exit
    return *c;
}

bool isDirectory(const std::string &path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a small regular file; none when it is missing, not a regular file or
// too large.
std::optional<std::string> readSmallFile(const std::string &path)
{
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; fstat on
    // the open descriptor then rejects it as not regular.
    auto fd = openFile(path, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return std::nullopt;
    struct stat st
    {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxInfoFile)
        return std::nullopt;
    std::string text(size_t(st.st_size), '\0');
    auto n = readFull(fd->get(), text.data(), text.size());
    if (!n)
        return std::nullopt;
    // Fewer bytes may arrive than fstat reported if the file shrank in between; the unused zero
    // bytes are cut off.
    text.resize(*n);
    return text;
}

// Missing, oversized, malformed and non-dictionary files all end as an empty dictionary, so read()
// can query and overlay the result without checks.
Value readDictionary(const std::string &path)
{
    auto text = readSmallFile(path);
    if (!text)
        return Value(Value::Dictionary{});
    auto value = decodePlist(*text);
    if (!value || !value->isDictionary())
        return Value(Value::Dictionary{});
    return std::move(*value);
}

std::vector<std::string> listLocalizations(const std::string &resourcePath)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(resourcePath.c_str());
    if (!dir)
        return names;
    while (dirent *entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // The suffix has six characters: "de.lproj" gives "de", while a bare ".lproj" is passed
        // over because it would give an empty name.
        if (name.size() > 6 && name.ends_with(".lproj")
            && isDirectory(paths::join(resourcePath, name)))
            names.emplace_back(name.substr(0, name.size() - 6));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The localization the user gets: the first preferred language the bundle
// has, else its development region, else English.
std::optional<std::string> chooseLocalization(const std::vector<std::string> &have,
                                              const Value &info)
{
    auto has = [&have](const std::string &name) {
        return std::find(have.begin(), have.end(), name) != have.end();
    };
    // Names are compared exactly; a user of "de_CH" still gets "de" because preferredLanguages()
    // lists the base language too.
    for (const std::string &lang : preferredLanguages()) {
        if (has(lang))
            return lang;
    }
    const std::string region = info["CFBundleDevelopmentRegion"].toString();
    for (const std::string &name : {region, std::string("en"), std::string("English")}) {
        if (!name.empty() && has(name))
            return name;
    }
    return std::nullopt;
}

// Walks up from the executable: "/Apps/X.app/Contents/MacOS/x" gives "/Apps/X.app". A different
// folder layout gives an empty string, which mainBundle() takes as no bundle.
std::string programBundlePath()
{
    const std::string exe = paths::executablePath();
    if (exe.empty())
        return {};
    const std::string programFolder = paths::dirName(exe);
    const std::string leaf = paths::baseName(programFolder);
    if (leaf != "MacOS" && leaf != "SharedSupport")
        return {};
    const std::string contents = paths::dirName(programFolder);
    if (paths::baseName(contents) != "Contents")
        return {};
    return paths::dirName(contents);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::vector<std::string> preferredLanguages()
{
    std::vector<std::string> out;
    auto add = [&out](std::string name) {
        // "de_CH.UTF-8" is cut to "de_CH" and then also adds "de". The cut has to come before the
        // test below, so that "C.UTF-8" becomes "C" and is dropped.
        const size_t cut = name.find_first_of(".@");
        if (cut != std::string::npos)
            name.resize(cut);
        if (name.empty() || name == "C" || name == "POSIX")
            return;
        auto push = [&out](const std::string &n) {
            if (std::find(out.begin(), out.end(), n) == out.end())
                out.push_back(n);
        };
        push(name);
        const size_t sep = name.find_first_of("_-");
        if (sep != std::string::npos)
            push(name.substr(0, sep));
    };
    if (const char *list = std::getenv("LANGUAGE")) {
        std::string_view rest = list;
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            add(std::string(rest.substr(0, colon)));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // Only the first of these that is set and not empty counts; its language goes behind those of
    // LANGUAGE.
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(var);
        if (value && *value) {
            add(value);
            break;
        }
    }
    return out;
}

std::string QMBundleInfo::standardPath(std::string_view path)
{
    if (path.empty())
        return {};
    std::string absolute;
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return {};
        absolute = paths::join(cwd, path);
    } else {
        absolute = std::string(path);
    }
    // Without ".." this is a textual clean-up: "/a//b/./" becomes "/a/b", links are not followed
    // and the path need not exist. With ".." realpath decides, so a path that does not exist gives
    // an empty result.
    std::vector<std::string_view> parts;
    std::string_view rest = absolute;
    bool dotDot = false;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            dotDot = true;
        parts.push_back(part);
    }
    if (dotDot) {
        // ".." after a symbolic link means the link target's parent: only
        // the file system can tell.
        char resolved[PATH_MAX];
        if (!::realpath(absolute.c_str(), resolved))
            return {};
        return resolved;
    }
    std::string out;
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    // No components are left for "/" itself, so the root is written out.
    return out.empty() ? "/" : out;
}

std::shared_ptr<QMBundleInfo> QMBundleInfo::read(const std::string &path)
{
    const std::string contents = paths::join(path, "Contents");
    if (!isDirectory(contents))
        return nullptr;
    std::shared_ptr<QMBundleInfo> info(new QMBundleInfo);
    info->m_path = path;
    info->m_resourcePath = paths::join(contents, "Resources");
    info->m_info = readDictionary(paths::join(contents, "Info.plist"));
    // Starts as a full copy, so keys without a translation keep their plain value, and a bundle
    // without a fitting localization shows the plain dictionary.
    info->m_localizedInfo = info->m_info;
    const auto localization
        = chooseLocalization(listLocalizations(info->m_resourcePath), info->m_info);
    if (localization) {
        const Value strings = readDictionary(paths::join(
            paths::join(info->m_resourcePath, *localization + ".lproj"), "InfoPlist.strings"));
        for (const auto &[key, value] : strings.asDictionary())
            info->m_localizedInfo.set(key, value);
    }
    return info;
}

std::shared_ptr<const QMBundleInfo> QMBundleInfo::bundleWithPath(std::string_view requested)
{
    const std::string path = standardPath(requested);
    if (path.empty())
        return nullptr;
    Cache &c = cache();
    {
        std::shared_lock lock(c.lock);
        if (auto it = c.entries.find(path); it != c.entries.end())
            return it->second;
    }
    // Filled outside the lock: concurrent first look-ups may each read the
    // bundle, and the first one stored is the answer for all.
    std::shared_ptr<const QMBundleInfo> made = read(path);
    std::unique_lock lock(c.lock);
    // try_emplace leaves an entry that another thread stored meanwhile, and the description made
    // here is then dropped; both callers share one object.
    auto [it, inserted] = c.entries.try_emplace(path, made);
    return it->second;
}

std::optional<std::string> pathFromFileURL(std::string_view url)
{
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size())
        return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    // file://localhost/path and file:///path
    if (rest.starts_with("localhost/"))
        rest.remove_prefix(9);
    if (!rest.starts_with('/'))
        return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            // Two digits must follow: "%4" at the end is refused, while "%20" as the last three
            // characters has i + 2 equal to size - 1 and passes.
            if (i + 2 >= rest.size())
                return std::nullopt;
            const int hi = hexDigit(rest[i + 1]), lo = hexDigit(rest[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            const char c = char(hi * 16 + lo);
            if (c == '\0')
                return std::nullopt;
            path += c;
            i += 2;
        } else if (rest[i] == '?' || rest[i] == '#') {
            // A plain '?' or '#' starts the query or fragment and ends the path; escaped as "%3F"
            // or "%23" it was decoded above and stays.
            break;
        } else {
            path += rest[i];
        }
    }
    return path;
}

std::shared_ptr<const QMBundleInfo> QMBundleInfo::bundleWithURL(std::string_view url)
{
    auto path = pathFromFileURL(url);
    return path ? bundleWithPath(*path) : nullptr;
}

std::shared_ptr<const QMBundleInfo> QMBundleInfo::mainBundle()
{
    static const std::string programPath = programBundlePath();
    std::string path;
    {
        // The lock is let go before bundleWithPath(), which locks the same mutex itself; one
        // thread must not take a std::shared_mutex twice.
        std::shared_lock lock(cache().lock);
        path = cache().mainOverride;
    }
    if (path.empty())
        path = programPath;
    return path.empty() ? nullptr : bundleWithPath(path);
}

void QMBundleInfo::setMainBundlePath(std::string path)
{
    std::unique_lock lock(cache().lock);
    // Stored as given and normalized at each mainBundle() call, so a relative override follows the
    // working folder of that moment.
    cache().mainOverride = std::move(path);
}

void QMBundleInfo::flushCache()
{
    std::unique_lock lock(cache().lock);
    // The main-bundle override is left in place.
    cache().entries.clear();
}

std::string QMBundleInfo::bundleIdentifier() const
{
    return infoString("CFBundleIdentifier");
}

std::string QMBundleInfo::executablePath() const
{
    return infoString("CFBundleExecutable");
}

Value QMBundleInfo::objectForInfoDictionaryKey(std::string_view key) const
{
    return m_info[key];
}

std::string QMBundleInfo::infoString(std::string_view key) const
{
    const Value *entry = m_info.find(key);
    return entry && entry->isString() ? entry->asString() : std::string();
}

std::vector<std::string> QMBundleInfo::localizations() const
{
    {
        std::shared_lock lock(cache().lock);
        if (m_localizations)
            return *m_localizations;
    }
    // The folder is read without the lock, so another thread may have stored its list first; the
    // second test keeps that one.
    std::vector<std::string> found = listLocalizations(m_resourcePath);
    std::unique_lock lock(cache().lock);
    if (!m_localizations)
        m_localizations = std::move(found);
    return *m_localizations;
}

size_t QMBundleInfo::hash() const
{
    // Equality compares the path alone, so the hash must use nothing else.
    return std::hash<std::string>()(m_path);
}

} // namespace kr
