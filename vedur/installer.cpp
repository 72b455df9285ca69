/*
 * Turns an application's install manifest into files on disk and takes them away again.
 * initWithBOMURL reads and decodes the manifest; install and uninstall first go through
 * checkAndRead, which tests where the application lies and parses the entries into a QMInstallBOM.
 * Parsing records each source's identity and checks its digest if it has one, and installResource
 * compares that identity with the item it opens, so a source swapped in between is refused.
 * Parsing failures are thrown, logged and turned into empty optionals, while failures on disk come
 * back as an Error carrying the path as a URL.
 */
#include "vedur/installer.h"

#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/uniquefd.h"
#include "vedur/manifest.h"
#include "vedur/vedurlog.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace fs = std::filesystem;

namespace {

// A manifest reading failure: "nil @ <n>!".
struct ManifestFailure : std::invalid_argument
{
    explicit ManifestFailure(int n)
        : std::invalid_argument("nil @ " + std::to_string(n) + "!")
    {}
};

// The location tells which parser caught the failure: 1 for an install entry, 2 for an uninstall
// entry, 3 for the whole manifest. A bad install entry therefore logs twice, first its real cause
// at 1 and then "nil @ 424!" at 3.
void logFailure(unsigned location, const std::exception &e)
{
    vedurLogf(1, "Exception @ %u: %s Backtrace: ()", location, e.what());
}

Error errorFor(int code, const std::string &path, bool folder = false, std::string message = {})
{
    Error e = Error::posix(code, std::move(message), path);
    e.info[kFailingURLKey] = fileURLForPath(path, folder);
    return e;
}

// Works on the text alone, without looking at the disk or following links: "/a/./b/../c/" becomes
// "/a/c". The loop keeps a lone "/" so that the root does not turn into an empty path.
std::string standardized(const std::string &path)
{
    std::string out = fs::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// Size and ctime are kept beside device and inode because a file rewritten in place keeps its
// inode, and may keep its size, but its ctime moves.
std::optional<QMResourceIdentity> identityOf(const struct stat &st)
{
    QMResourceIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.ctime = st.st_ctim;
    return id;
}

// Owned by root and closed to writing by group and others: root's 0755 passes, root's 0775 does
// not.
bool trustedStat(const struct stat &st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Octal digits from the start; the first other character ends the number.
int parseMask(const std::string &text)
{
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            break;
        // "755" runs through 7 and 61 to 493, which is octal 0755. Text without a leading octal
        // digit, the empty string included, gives 0. The cut to 16 bits below keeps a long row of
        // digits from overflowing.
        value = value * 8 + (c - '0');
        if (value > 0xffff)
            value &= 0xffff;
    }
    return int(value);
}

// Checks presence and not type, so callers still have to test or convert the value. The failure
// number ends up in the exception's text and so in the log.
const Value &required(const Value &dict, const char *key, int failure)
{
    const Value *v = dict.find(key);
    if (!v)
        throw ManifestFailure(failure);
    return *v;
}

// Copies the rest of `from` to `to`; with `digest`, the bytes copied are
// added to it.
Status copyFileData(int from, int to, Sha256 *digest)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        Result<size_t> got = readFull(from, buffer.data(), buffer.size());
        if (!got)
            return got.error();
        if (*got == 0)
            return {};
        if (digest)
            digest->update(buffer.data(), *got);
        if (Status w = writeFull(to, buffer.data(), *got); !w)
            return w;
        // A short read is taken as the end of the file, which saves one more read. 150000 bytes go
        // as 65536, 65536 and 18928; a file of exactly 65536 bytes ends on the following read of
        // 0.
        if (*got < buffer.size())
            return {};
    }
}

std::string lowerCase(std::string text)
{
    for (char &c : text)
        c = char(std::tolower((unsigned char) c));
    return text;
}

// Copies the open item `src` (with its stat) as `name` in the folder `dstDir`.
// Items inside a copied folder must be trusted like the source; they get
// their source's permission bits and the owner uid:gid (failures ignored).
// With `digest` (a file only) the bytes copied must have that digest; when
// they do not, the copy is removed and the answer is EPERM.
Status copyTree(int src,
                const struct stat &st,
                int dstDir,
                const std::string &name,
                uid_t uid,
                gid_t gid,
                bool top,
                const std::optional<std::string> &digest = std::nullopt)
{
    // The top item skips this test, and its final owner and mode are left to installResource,
    // which takes them from the manifest entry and not from the source.
    if (!top && !trustedStat(st))
        return Error::posix(EPERM, "An item in the source is not trusted.", name);
    // O_EXCL makes an existing name an error instead of writing into whatever is there. Mode 0600
    // keeps other users out until the final owner and mode are set.
    if (S_ISREG(st.st_mode)) {
        UniqueFd out(::openat(
            dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out)
            return Error::fromErrno({}, name);
        Sha256 copied;
        if (Status c = copyFileData(src, out.get(), digest ? &copied : nullptr); !c)
            return c;
        // The digest is taken from the bytes as they were copied, so it vouches for what was
        // written even if the source changed after it was checked during parsing.
        if (digest && copied.hex() != *digest) {
            ::unlinkat(dstDir, name.c_str(), 0);
            return Error::posix(EPERM, "The copied file does not match its digest.", name);
        }
        // The owner goes first because a change of owner can clear the set-user-ID and
        // set-group-ID bits, which the mode set afterwards puts back.
        if (!top) {
            (void) ::fchown(out.get(), uid, gid);
            (void) ::fchmod(out.get(), st.st_mode & 07777);
        }
        return {};
    }
    // Devices, sockets and pipes are refused here, and so is a folder that comes with a digest,
    // since a digest covers the bytes of one file.
    if (!S_ISDIR(st.st_mode) || digest)
        return Error::posix(EINVAL, "The source is not a file or folder.", name);
    if (::mkdirat(dstDir, name.c_str(), 0700) != 0)
        return Error::fromErrno({}, name);
    // The new folder is opened without following links, and its children are created relative to
    // this descriptor. Renaming a parent folder meanwhile cannot send them elsewhere.
    UniqueFd out(::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out)
        return Error::fromErrno({}, name);
    // closedir closes the descriptor it was given, while src belongs to the caller and is still
    // needed to look up the children, so the listing runs on a duplicate. The two share one read
    // position, which is why the listing is rewound before it starts.
    const int listFd = ::dup(src);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return Error::fromErrno({}, name);
    }
    ::rewinddir(dir);
    Status result;
    // The first failure leaves the loop by break, not by return, so that closedir still runs.
    while (dirent *e = ::readdir(dir)) {
        const std::string child = e->d_name;
        if (child == "." || child == "..")
            continue;
        struct stat cst;
        if (::fstatat(src, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
            result = Error::fromErrno({}, child);
            break;
        }
        // A link is recreated with the same target text and is never followed. Its owner is
        // checked but not its mode, because Linux reports link modes as open to everyone.
        if (S_ISLNK(cst.st_mode)) {
            if (cst.st_uid != 0) {
                result = Error::posix(EPERM, "An item in the source is not trusted.", child);
                break;
            }
            // The spare byte shows a target that grew since the stat. For a size of 7 the buffer
            // holds 8: an answer of 7 fits, while 8 means the text may be cut and is refused.
            // readlinkat adds no terminator, so the resize sets the true length.
            std::string target(size_t(cst.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(src, child.c_str(), target.data(), target.size());
            if (n < 0 || size_t(n) >= target.size()) {
                result = Error::fromErrno({}, child);
                break;
            }
            target.resize(size_t(n));
            if (::symlinkat(target.c_str(), out.get(), child.c_str()) != 0) {
                result = Error::fromErrno({}, child);
                break;
            }
            (void) ::fchownat(out.get(), child.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
            continue;
        }
        UniqueFd in(::openat(src, child.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat ost;
        if (!in || ::fstat(in.get(), &ost) != 0) {
            result = Error::fromErrno({}, child);
            break;
        }
        // The name was looked up twice, by fstatat and by openat. Differing device or inode
        // numbers mean another item took the name in between.
        if (ost.st_dev != cst.st_dev || ost.st_ino != cst.st_ino) {
            result = Error::posix(EPERM, "An item in the source changed.", child);
            break;
        }
        // The recursion gets the stat of the opened descriptor, so the checks and the copy concern
        // the same item.
        result = copyTree(in.get(), ost, out.get(), child, uid, gid, false);
        if (!result)
            break;
    }
    ::closedir(dir);
    if (!result)
        return result;
    // Done after the children are in, because the source's mode may deny writing to the folder.
    if (!top) {
        (void) ::fchown(out.get(), uid, gid);
        (void) ::fchmod(out.get(), st.st_mode & 07777);
    }
    return {};
}

} // namespace

// --- URLs and trust -----------------------------------------------------------

std::string fileURLForPath(const std::string &path, bool folder)
{
    static const char *hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("/-._~").find(char(c)) != std::string_view::npos) {
            url += char(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    if (folder && url.back() != '/')
        url += '/';
    return url;
}

// Accepts an empty host or "localhost" and answers nothing for any other URL. Both cuts keep the
// slash that starts the path, so the result is absolute.
std::optional<std::string> pathForFileURL(const std::string &url)
{
    std::string rest;
    if (url.starts_with("file://localhost/"))
        rest = url.substr(16);
    else if (url.starts_with("file:///"))
        rest = url.substr(7);
    else
        return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        // A query or fragment is dropped. An escaped "%3F" or "%23" is decoded further down and
        // stays part of the path.
        if (c == '?' || c == '#')
            break;
        if (c == '%') {
            if (i + 2 >= rest.size() || !std::isxdigit((unsigned char) rest[i + 1])
                || !std::isxdigit((unsigned char) rest[i + 2]))
                return std::nullopt;
            const char byte = char(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            // A zero byte would end the path early in system calls that take C strings, so the
            // whole URL is refused.
            if (byte == '\0')
                return std::nullopt;
            path += byte;
            i += 2;
        } else {
            path += c;
        }
    }
    // Tidied after decoding, so that dots written as "%2E%2E" are resolved like plain ones.
    return standardized(path);
}

// --- Manifest entries -----------------------------------------------------------

std::optional<QMInstallResource> QMInstallResource::installResourceWithDictionary(
    const Value &entry, const std::string &resourceRoot, const QMUserDatabase &users)
{
    try {
        if (!entry.isDictionary())
            throw ManifestFailure(556);
        QMInstallResource r;
        const bool csv = required(entry, "CSV", 556).toBool();
        if (const Value *digest = entry.find(kDigestKey)) {
            if (!digest->isString() || !isDigestText(digest->asString()))
                throw std::invalid_argument("malformed digest");
            // Digests are compared as text, so the manifest's spelling is brought to one case.
            r.digest = lowerCase(digest->asString());
        }
        if (const Value &from = entry["From"]; from.isString() && !from.asString().empty()) {
            r.from = standardized(resourceRoot + "/" + from.asString());
            struct stat st;
            // A missing source leaves expectedID empty, and installResource refuses an entry that
            // has a source but no identity.
            if (::lstat(r.from->c_str(), &st) == 0)
                r.expectedID = identityOf(st);
            // Every source must be trusted, whatever "CSV" says.
            if (!isTrustedPath(*r.from, false) || !isOnTrustedFileSystem(*r.from))
                throw std::invalid_argument("untrusted source " + *r.from);
            if (csv && !r.digest && S_ISREG(st.st_mode))
                throw std::invalid_argument("no digest for " + *r.from);
            if (r.digest) {
                // Read through a descriptor of the very item whose identity
                // was taken.
                UniqueFd fd(::open(r.from->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                struct stat opened;
                if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)
                    || !r.expectedID || !(*identityOf(opened) == *r.expectedID))
                    throw std::invalid_argument("cannot read " + *r.from);
                // This check comes before anything on disk is changed; copyTree checks the digest
                // again on the bytes it writes.
                if (sha256OfDescriptor(fd.get()) != r.digest)
                    throw std::invalid_argument(*r.from + " does not match its digest");
            }
        } else if (r.digest) {
            throw std::invalid_argument("a digest without a source");
        }
        // The key must be there, but it may be empty: then "to" stays unset and install builds the
        // destination from "DefaultLocation".
        const Value &to = required(entry, "To", 575);
        if (!to.isString())
            throw ManifestFailure(582);
        if (!to.asString().empty()) {
            if (to.asString()[0] != '/')
                throw std::invalid_argument("\"To\" is not absolute: " + to.asString());
            r.to = standardized(to.asString());
        }
        const std::string user = required(entry, "User", 588).toString();
        if (user.empty()) {
            // An empty user means the one the process runs as, and an empty group is treated the
            // same way below. A name the database does not know fails the entry instead of falling
            // back to that.
            r.uid = ::geteuid();
        } else if (std::optional<QMUserRecord> u = users.userNamed(user)) {
            r.uid = u->uid;
        } else {
            throw std::invalid_argument("unknown user " + user);
        }
        const std::string group = required(entry, "Group", 592).toString();
        if (group.empty()) {
            r.gid = ::getegid();
        } else if (std::optional<gid_t> g = users.groupNamed(group)) {
            r.gid = *g;
        } else {
            throw std::invalid_argument("unknown group " + group);
        }
        r.mask = parseMask(required(entry, "Mask", 596).toString());
        return r;
    } catch (const std::exception &e) {
        logFailure(1, e);
        return std::nullopt;
    }
}

// Takes an absolute path or one below "~/". A bare "~" or "~name/x" matches neither form and fails
// the entry.
std::optional<QMUninstallResource>
QMUninstallResource::uninstallResourceWithDictionary(const Value &entry,
                                                     const QMUserDatabase &users)
{
    try {
        if (!entry.isDictionary())
            throw ManifestFailure(613);
        const std::string path = required(entry, "Path", 613).toString();
        QMUninstallResource r;
        if (path.starts_with("~/")) {
            // The home of the user the helper runs as, never the caller's.
            std::optional<QMUserRecord> me = users.userWithID(::geteuid());
            if (!me || me->home.empty() || me->home[0] != '/')
                throw ManifestFailure(620);
            // substr(1) drops the tilde and keeps the slash: with the home "/root", "~/Library/x"
            // becomes "/root/Library/x".
            r.path = standardized(me->home + path.substr(1));
        } else if (path.starts_with("/")) {
            r.path = standardized(path);
        } else {
            throw std::invalid_argument("\"Path\" is not absolute: " + path);
        }
        r.ignoreForcedClean = entry["IgnoreForced"].toBool();
        return r;
    } catch (const std::exception &e) {
        logFailure(2, e);
        return std::nullopt;
    }
}

// All or nothing: one bad entry in either list fails the whole manifest. Since both lists are
// parsed before anything is touched, a faulty uninstall entry also stops an install.
std::optional<QMInstallBOM> QMInstallBOM::BOMWithDictionary(const Value &root,
                                                            const std::string &resourceRoot,
                                                            const QMUserDatabase &users)
{
    try {
        const Value &install = root["Install"];
        if (!install.isDictionary())
            throw ManifestFailure(406);
        QMInstallBOM bom;
        bom.forceCleanInstall = install["ForceClean"].toBool();
        if (const Value &d = install["DefaultLocation"]; d.isString() && !d.asString().empty()) {
            if (d.asString()[0] != '/')
                throw std::invalid_argument("\"DefaultLocation\" is not absolute");
            // Entries without "To" land here, so the path must be absolute; a relative one would
            // depend on the working directory.
            bom.defaultLocation = standardized(d.asString());
        }
        const Value &resources = install["Resources"];
        if (!resources.isArray())
            throw ManifestFailure(419);
        for (const Value &entry : resources.asArray()) {
            std::optional<QMInstallResource> r
                = QMInstallResource::installResourceWithDictionary(entry, resourceRoot, users);
            if (!r)
                throw ManifestFailure(424);
            // Without "To" and "DefaultLocation" an entry has nowhere to go.
            if (!r->to && !bom.defaultLocation)
                throw ManifestFailure(582);
            bom.installResources.push_back(std::move(*r));
        }
        const Value &uninstall = root["Uninstall"];
        if (!uninstall.isDictionary())
            throw ManifestFailure(430);
        const Value &removals = uninstall["Resources"];
        if (!removals.isArray())
            throw ManifestFailure(433);
        for (const Value &entry : removals.asArray()) {
            std::optional<QMUninstallResource> r
                = QMUninstallResource::uninstallResourceWithDictionary(entry, users);
            if (!r)
                throw ManifestFailure(438);
            bom.uninstallResources.push_back(std::move(*r));
        }
        return bom;
    } catch (const std::exception &e) {
        logFailure(3, e);
        return std::nullopt;
    }
}

// --- The installer ----------------------------------------------------------------

std::unique_ptr<QMTrustedInstaller>
QMTrustedInstaller::installerWithBundle(const std::string &bundlePath)
{
    return initWithBOMURL(manifestPathInBundle(bundlePath), bundlePath);
}

std::string QMTrustedInstaller::manifestPathInBundle(const std::string &bundlePath)
{
    return bundlePath + "/Contents/SharedSupport/" + kManifestName;
}

// Answers null when the manifest cannot be opened, is a link, is not a regular file, exceeds 16
// MiB or does not decode. Its entries are not interpreted yet; that waits for checkAndRead.
std::unique_ptr<QMTrustedInstaller>
QMTrustedInstaller::initWithBOMURL(const std::string &manifestPath, const std::string &bundlePath)
{
    UniqueFd fd(::open(manifestPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (16 << 20))
        return nullptr;
    // The size limit above bounds this allocation. If the file shrank after the stat, the resize
    // to the count actually read drops the unused zero bytes.
    std::string bytes(size_t(st.st_size), '\0');
    Result<size_t> got = readFull(fd.get(), bytes.data(), bytes.size());
    if (!got)
        return nullptr;
    bytes.resize(*got);
    Result<Value> root = decodePlist(bytes);
    if (!root)
        return nullptr;
    auto installer = std::unique_ptr<QMTrustedInstaller>(new QMTrustedInstaller);
    installer->m_bom = std::move(root).value();
    installer->m_resourceRoot = standardized(bundlePath);
    installer->m_manifestPath = manifestPath;
    installer->m_users = QMUserDatabase::system();
    return installer;
}

// With an install root set, absolute paths are moved below it: "/usr/bin/x" under "/tmp/root"
// becomes "/tmp/root/usr/bin/x". Install and uninstall both pass their paths through here, so they
// agree on the place.
std::string QMTrustedInstaller::installPathForPath(const std::string &path) const
{
    if (m_installRoot.empty())
        return path;
    return standardized(m_installRoot + "/" + path);
}

// Has to succeed before install or uninstall changes the disk. An empty answer means success, and
// then bom is filled, so callers may dereference it.
std::optional<Error> QMTrustedInstaller::checkAndRead(std::optional<QMInstallBOM> &bom)
{
    if (!isTrustedPath(m_resourceRoot, false) || !isTrustedPath(m_manifestPath, false))
        return errorFor(88,
                        m_resourceRoot,
                        true,
                        "The application does not lie where only the administrator can change it.");
    // A removable medium, or a user's volume the daemon mounted, may carry
    // files made to look like root's.
    if (!isOnTrustedFileSystem(m_resourceRoot) || !isOnTrustedFileSystem(m_manifestPath))
        return errorFor(88,
                        m_resourceRoot,
                        true,
                        "The application lies on a volume mounted without set-user-ID and "
                        "device rights (nosuid, nodev), as removable media are; copy it to the "
                        "computer's own disk first.");
    // Parsed anew at every call, so the recorded identities belong to this run and not to the time
    // the installer was made.
    bom = QMInstallBOM::BOMWithDictionary(m_bom, m_resourceRoot, *m_users);
    if (!bom)
        return errorFor(
            22, m_resourceRoot, true, "The application's install manifest does not match it.");
    return std::nullopt;
}

std::optional<Error> QMTrustedInstaller::installResource(const QMInstallResource &r,
                                                         const std::string &destination)
{
    // An entry without a source asks for a folder: it is created with any missing parents, and an
    // existing item at the destination is left as it is.
    if (!r.from) {
        struct stat st;
        if (::stat(destination.c_str(), &st) != 0) {
            std::error_code ec;
            fs::create_directories(destination, ec);
            if (ec)
                return errorFor(ec.value(), destination, true);
        }
        return std::nullopt;
    }
    // The copy reads the very item whose identity is checked here.
    UniqueFd src(::open(r.from->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!src || ::fstat(src.get(), &st) != 0 || !r.expectedID
        || !(*identityOf(st) == *r.expectedID))
        return errorFor(
            EPERM, *r.from, false, "An item of the application changed while it was installed.");

    std::error_code ec;
    // The old item goes once the new source is open and its identity has matched, so a changed
    // source leaves the previous installation in place. If something could not be removed,
    // copyTree fails on the existing name.
    fs::remove_all(destination, ec);
    const std::string parent = paths::dirName(destination);
    // The parent must exist by now, since an entry with a source does not create it. A manifest
    // can list a folder entry without a source first to provide it.
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd)
        return errorFor(errno, destination);
    const std::string name = paths::baseName(destination);
    if (Status copied = copyTree(src.get(), st, parentFd.get(), name, r.uid, r.gid, true, r.digest);
        !copied) {
        // Bytes that changed on the way are the source's fault.
        if (r.digest && copied.error().isPosix(EPERM))
            return errorFor(EPERM,
                            *r.from,
                            false,
                            "An item of the application changed while it was installed.");
        Error e = copied.error();
        e.info[kFailingURLKey] = fileURLForPath(destination);
        return e;
    }
    // The owner is set before the mode here too, because a change of owner can clear the set-ID
    // bits.
    if (::fchownat(parentFd.get(), name.c_str(), r.uid, r.gid, AT_SYMLINK_NOFOLLOW) != 0)
        return errorFor(errno, destination);
    // The mask may hold more than permission bits: "100755" is cut to 0755.
    if (::fchmodat(parentFd.get(), name.c_str(), mode_t(r.mask & 07777), 0) != 0)
        return errorFor(errno, destination);
    return std::nullopt;
}

std::optional<Error> QMTrustedInstaller::install()
{
    std::optional<QMInstallBOM> bom;
    if (std::optional<Error> e = checkAndRead(bom))
        return e;
    // The forced clean has to come before the copying, or it could remove what was just installed.
    if (bom->forceCleanInstall)
        if (std::optional<Error> e = uninstallUsingBOM(*bom, true))
            return e;
    // Entries are handled in manifest order, and the first failure ends the run with the earlier
    // entries still in place.
    for (const QMInstallResource &r : bom->installResources) {
        std::string destination;
        // "To" is the full destination, new name included. Without it the source keeps its name:
        // "tool" with the default location "/opt/x" goes to "/opt/x/tool". An entry with neither
        // stands for the default location itself. defaultLocation can be dereferenced because
        // parsing refuses a manifest where an entry lacks both it and "To".
        if (r.to)
            destination = *r.to;
        else if (r.from)
            destination = paths::join(*bom->defaultLocation, paths::baseName(*r.from));
        else
            destination = *bom->defaultLocation;
        if (std::optional<Error> e = installResource(r, installPathForPath(destination)))
            return e;
    }
    return std::nullopt;
}

std::optional<Error> QMTrustedInstaller::uninstall()
{
    std::optional<QMInstallBOM> bom;
    if (std::optional<Error> e = checkAndRead(bom))
        return e;
    return uninstallUsingBOM(*bom, false);
}

// Used for a plain uninstall and for the clean before an install. Entries marked "IgnoreForced"
// survive the clean, but a plain uninstall takes them away too.
std::optional<Error> QMTrustedInstaller::uninstallUsingBOM(const QMInstallBOM &bom, bool forced)
{
    for (const QMUninstallResource &r : bom.uninstallResources) {
        if (forced && r.ignoreForcedClean)
            continue;
        const std::string target = installPathForPath(r.path);
        // remove_all takes a link away as a link; what it points to stays.
        std::error_code ec;
        fs::remove_all(target, ec);
        // An item that is already gone counts as removed, so an uninstall can be repeated after it
        // stopped halfway. Any other error ends the loop and leaves the remaining entries
        // untouched.
        if (ec && ec.value() != ENOENT)
            return errorFor(ec.value(), target);
    }
    return std::nullopt;
}

} // namespace kr
