/*
 * Finds the application bundle around the running executable and serves its path and texts from
 * its Info.plist. The accessors share one record, filled on first use and kept for the life of the
 * process, so later changes to the plist are not seen.
 */
#include "framework/mainbundle.h"

#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"

#include <mutex>

namespace kr {

namespace {

struct BundleInfo
{
    std::string path;
    Value info;
};

const BundleInfo &bundleInfo()
{
    static std::once_flag once;
    static BundleInfo bundle;
    std::call_once(once, [] {
        const std::string exe = paths::executablePath();
        if (exe.empty())
            return;
        const std::string programFolder = paths::dirName(exe);
        const std::string leaf = paths::baseName(programFolder);
        // Outside this layout the record stays empty. With /opt/A.app/Contents/MacOS/a the path
        // becomes /opt/A.app.
        if (leaf != "MacOS" && leaf != "SharedSupport")
            return;
        const std::string contents = paths::dirName(programFolder);
        if (paths::baseName(contents) != "Contents")
            return;
        // Set before the plist is read, so the path is known even when the plist is missing or
        // malformed.
        bundle.path = paths::dirName(contents);
        auto text = readFileText(paths::join(contents, "Info.plist"));
        if (!text)
            return;
        auto value = decodePlist(*text);
        if (value && value->isDictionary())
            bundle.info = std::move(*value);
    });
    return bundle;
}

} // namespace

std::string mainBundlePath()
{
    return bundleInfo().path;
}

std::string mainBundleInfoString(const std::string &key)
{
    const Value &info = bundleInfo().info;
    if (!info.isDictionary())
        return {};
    const Value *entry = info.find(key);
    // An absent key and a value of another type both give an empty text.
    return entry && entry->isString() ? entry->asString() : std::string();
}

std::string mainBundleVersionText()
{
    const std::string shortVersion = mainBundleInfoString("CFBundleShortVersionString");
    const std::string version = mainBundleInfoString("CFBundleVersion");
    // "2.1" and "345" give "2.1/345".
    if (!shortVersion.empty() && !version.empty())
        return shortVersion + "/" + version;
    return shortVersion.empty() ? version : shortVersion;
}

} // namespace kr
