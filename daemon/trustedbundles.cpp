/*
 * Decides which folders count as trusted application bundles and finds the daemon's own and the
 * installed one. A candidate from the running program, the alias link or a client's request goes
 * through trustedBundleFolder, which gives the normalised path. Refusal is an empty string
 * throughout, so daemonBundle can fall back and acceptedClientBundle can compare plain strings.
 */
#include "daemon/trustedbundles.h"

#include "daemon/callerrights.h"
#include "platform/paths.h"
#include "platform/trustedpath.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>

namespace kr {

namespace {

constexpr const char *kAliasName = "Korvane.alias";

// `path` with every link resolved; "" when it cannot be.
std::string resolved(const std::string &path)
{
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

} // namespace

std::string trustedBundleFolder(const std::string &path)
{
    std::vector<std::string> components;
    if (!splitAbsolutePath(path, components))
        return {};
    std::string normal;
    for (const std::string &component : components) {
        normal += "/" + component;
        struct stat st
        {};
        // Each prefix is tested in turn, for /a/b first /a and then /a/b: lstat follows links in
        // all but the last component, so testing the full path alone would miss a link at /a.
        if (::lstat(normal.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            return {};
    }
    if (!isTrustedPath(normal, false) || !isOnTrustedFileSystem(normal))
        return {};
    return normal;
}

std::string ownBundle()
{
    // <bundle>/Contents/SharedSupport/korvaned
    const std::string program = paths::executablePath();
    const std::string folder = paths::dirName(program);
    const std::string contents = paths::dirName(folder);
    if (program.empty() || paths::baseName(folder) != "SharedSupport"
        || paths::baseName(contents) != "Contents")
        return {};
    return trustedBundleFolder(paths::dirName(contents));
}

std::string installedBundle()
{
    const std::string folder = paths::sharedSupportFolder();
    const std::string alias = paths::join(folder, kAliasName);
    struct stat st
    {};
    // lstat looks at the link itself, so the owner tested is the alias's and not its target's.
    if (::lstat(alias.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != 0
        || !isTrustedPath(folder))
        return {};
    // trustedBundleFolder refuses links, so the alias is resolved before its target is checked.
    const std::string target = resolved(alias);
    return target.empty() ? std::string() : trustedBundleFolder(target);
}

std::string daemonBundle()
{
    std::string bundle = ownBundle();
    return bundle.empty() ? installedBundle() : bundle;
}

std::string acceptedClientBundle(const std::string &path, uid_t uid)
{
    const std::string bundle = trustedBundleFolder(path);
    if (bundle.empty() || uid == 0)
        return bundle;
    // bundle is not empty here, so an empty answer from either lookup cannot match.
    return bundle == ownBundle() || bundle == installedBundle() ? bundle : std::string();
}

} // namespace kr
