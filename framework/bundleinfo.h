#pragma once

// QMBundleInfo: a read-once description of a bundle on disk (its path, the
// information dictionary of <bundle>/Contents/Info.plist, the localized form
// of that dictionary and the localizations under Contents/Resources),
// cached by path for the whole process.
//
// A folder is a bundle when it holds a "Contents" folder. Info.plist may be
// XML or binary; a missing or malformed one gives an empty dictionary. The
// localized dictionary is the information dictionary with the entries of
// Contents/Resources/<lang>.lproj/InfoPlist.strings laid over it, for the
// first of the user's languages the bundle has (else its development
// region, else English); string tables are read in their property-list
// forms (XML or binary).
//
// Paths are taken in a standard spelling: absolute (relative paths are taken
// from the working folder), without "." components, repeated or trailing
// slashes; a path with ".." components is resolved through the file system.
// Every spelling of one bundle's path finds the same description. A path
// without a bundle is remembered as such until flushCache().
//
// Threads: every function may be called from any thread; descriptions are
// immutable once made (the localizations are filled once, under the cache's
// lock) and stay valid after flushCache().

#include "platform/value.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class QMBundleInfo
{
public:
    // The cached description of the bundle at `path`; none for an empty
    // path or a path without a bundle.
    static std::shared_ptr<const QMBundleInfo> bundleWithPath(std::string_view path);
    // bundleWithPath of a "file://" URL's path (percent escapes decoded);
    // none for other URLs.
    static std::shared_ptr<const QMBundleInfo> bundleWithURL(std::string_view url);
    // The bundle the running program belongs to: a program runs from
    // <bundle>/Contents/MacOS or <bundle>/Contents/SharedSupport. None when
    // it runs outside a bundle.
    static std::shared_ptr<const QMBundleInfo> mainBundle();
    // Makes another folder stand as the main bundle (programs and tests
    // that run outside the bundle tree); an empty path restores the one the
    // program was started from.
    static void setMainBundlePath(std::string path);
    // Empties the cache; descriptions held by callers stay valid.
    static void flushCache();

    // The standard spelling of `path` (see above); "" when it has none.
    static std::string standardPath(std::string_view path);

    const std::string &bundlePath() const { return m_path; }
    // <bundle>/Contents/Resources
    const std::string &resourcePath() const { return m_resourcePath; }
    const Value &infoDictionary() const { return m_info; }
    const Value &localizedInfoDictionary() const { return m_localizedInfo; }

    // "CFBundleIdentifier" of the information dictionary; "" when missing.
    std::string bundleIdentifier() const;
    // "CFBundleExecutable": the executable's file name; "" when missing.
    std::string executablePath() const;
    // An entry of the (not localized) information dictionary; Null when
    // missing.
    Value objectForInfoDictionaryKey(std::string_view key) const;
    // A string entry, "" when missing or not a string.
    std::string infoString(std::string_view key) const;

    // The names of the <lang>.lproj folders of the resources, sorted; read on
    // first use.
    std::vector<std::string> localizations() const;

    // Two descriptions are equal when their paths are.
    bool operator==(const QMBundleInfo &other) const { return m_path == other.m_path; }
    size_t hash() const;

    // Reads a bundle from disk without the cache; none when `path` (taken as
    // given) holds no bundle.
    static std::shared_ptr<QMBundleInfo> read(const std::string &path);

private:
    QMBundleInfo() = default;

    Value m_info;
    Value m_localizedInfo;
    std::string m_path;
    std::string m_resourcePath;
    // Filled on first use, under the cache's lock.
    mutable std::optional<std::vector<std::string>> m_localizations;
};

// The user's languages from the environment (LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG), most wanted first, each followed by its base language ("de_CH",
// "de"); the C and POSIX locales name none.
std::vector<std::string> preferredLanguages();

// The path of a "file:" URL ("file:///a%20b" and "file://localhost/a%20b"
// give "/a b"); none for other URLs, malformed escapes or an escaped NUL.
std::optional<std::string> pathFromFileURL(std::string_view url);

} // namespace kr

template<>
struct std::hash<kr::QMBundleInfo>
{
    size_t operator()(const kr::QMBundleInfo &info) const { return info.hash(); }
};
