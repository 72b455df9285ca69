#pragma once

// The trusted installer: reads the manifest (BOM.plist) of the bundle that
// asks, and installs or removes the privileged resources it lists, as root.
//
// Trust: the requesting bundle and every source item must sit on a trusted
// path: owned by root and not writable by group or others, and so every
// folder above them up to "/" (a sticky folder such as /tmp is accepted above
// a root-owned entry). A bundle that fails gives POSIX 88; a source that
// fails fails its entry, so the manifest gives 22.
//
// Signature: a file entry marked "CSV" carries the SHA-256 digest of its
// source ("SHA256"), and any entry may. The digest is checked when the
// manifest is read, before anything is installed, so a manifest that does not
// match its bundle installs nothing (22); the bytes actually copied are
// checked again (1 when they differ, and the copy is removed).
//
// A source's identity is (device, inode, size, change time), taken without
// following links when the manifest is read and again by fstat on the
// descriptor that the copy reads: a source replaced or rewritten meanwhile
// gives POSIX 1 and is not copied.
//
// Errors carry the URL they concern under "NSURLErrorFailingURLStringErrorKey".

#include "platform/error.h"
#include "platform/trustedpath.h"
#include "platform/value.h"
#include "vedur/userdatabase.h"

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr {

inline constexpr const char *kFailingURLKey = "NSURLErrorFailingURLStringErrorKey";

// An absolute path as a file URL ("file:///a%20b").
std::string fileURLForPath(const std::string &path, bool folder = false);
// The path of a "file://" URL, percent escapes decoded; none for anything else.
std::optional<std::string> pathForFileURL(const std::string &url);

struct QMResourceIdentity
{
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec ctime{};

    bool operator==(const QMResourceIdentity &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && ctime.tv_sec == o.ctime.tv_sec
               && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct QMInstallResource
{
    std::optional<std::string> from; // absolute source path
    std::optional<std::string> to;   // absolute destination path
    std::optional<QMResourceIdentity> expectedID;
    std::optional<std::string> digest; // lower-case hexadecimal SHA-256
    uid_t uid = 0;
    gid_t gid = 0;
    int mask = 0;

    // None when the entry is malformed or its source is not trusted (logged).
    static std::optional<QMInstallResource> installResourceWithDictionary(
        const Value &entry, const std::string &resourceRoot, const QMUserDatabase &users);
};

struct QMUninstallResource
{
    std::string path;
    bool ignoreForcedClean = false;

    static std::optional<QMUninstallResource>
    uninstallResourceWithDictionary(const Value &entry, const QMUserDatabase &users);
};

struct QMInstallBOM
{
    std::vector<QMInstallResource> installResources;
    std::vector<QMUninstallResource> uninstallResources;
    std::optional<std::string> defaultLocation;
    bool forceCleanInstall = false;

    static std::optional<QMInstallBOM> BOMWithDictionary(const Value &root,
                                                         const std::string &resourceRoot,
                                                         const QMUserDatabase &users);
};

class QMTrustedInstaller
{
public:
    // The manifest "BOM.plist" of the bundle (Contents/SharedSupport); none
    // when it is missing, a link, unreadable or not a property list.
    static std::unique_ptr<QMTrustedInstaller> installerWithBundle(const std::string &bundlePath);
    static std::string manifestPathInBundle(const std::string &bundlePath);
    static std::unique_ptr<QMTrustedInstaller> initWithBOMURL(const std::string &manifestPath,
                                                              const std::string &bundlePath);

    // Both run synchronously; the caller chooses the thread.
    std::optional<Error> install();
    std::optional<Error> uninstall();
    std::optional<Error> uninstallUsingBOM(const QMInstallBOM &bom, bool forced);

    // `installRoot` put in front of `path` (absolute).
    std::string installPathForPath(const std::string &path) const;

    const std::string &resourceRoot() const { return m_resourceRoot; }
    const std::string &installRoot() const { return m_installRoot; }
    void setInstallRoot(std::string root) { m_installRoot = std::move(root); }
    void setUserDatabase(std::shared_ptr<QMUserDatabase> users) { m_users = std::move(users); }

private:
    std::optional<Error> checkAndRead(std::optional<QMInstallBOM> &bom);
    std::optional<Error> installResource(const QMInstallResource &resource,
                                         const std::string &destination);

    Value m_bom;
    std::string m_resourceRoot;
    std::string m_manifestPath;
    std::string m_installRoot;
    std::shared_ptr<QMUserDatabase> m_users;
};

} // namespace kr
