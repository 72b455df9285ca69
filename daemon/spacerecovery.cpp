#include "daemon/spacerecovery.h"

#include "daemon/archivecopy.h"
#include "daemon/archiveimage.h"
#include "daemon/callerrights.h"
#include "daemon/progressdelivery.h"
#include "daemon/server.h"
#include "daemon/testpause.h"
#include "daemon/universalbinary.h"
#include "daemon/userfiles.h"
#include "daemon/volumelink.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/runloop.h"
#include "platform/uniquefd.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

Value posixErrorValue(int code)
{
    return Value::dictionary({{"domain", ErrorDomain::Posix},
                              {"code", static_cast<int64_t>(code)},
                              {"info", Value(Value::Dictionary{})}});
}

Error argumentError(const std::string &why)
{
    return Error::posix(EINVAL, why);
}

class Job
{
public:
    enum class Kind { Remove, Thin };

    Job(Kind kind, const ClientIdentity &who, RSProgressBlock block)
        : m_kind(kind)
        , m_who(who)
        , m_rights(who)
        , m_progress(std::make_shared<RSProgressDelivery>(std::move(block), "Lorvex"))
    {}

    Kind m_kind;
    ClientIdentity m_who;
    CallerRights m_rights;
    std::shared_ptr<RSProgressDelivery> m_progress;
    std::vector<std::string> m_paths;
    std::map<std::string, std::string> m_aliases;
    UniqueFd m_archive; // invalid: no archive
    int m_family = 0;
    int m_wordSize = 0;

    void run();

private:
    struct Failure
    {
        std::string info;
        std::string path;
        int code = 0;
    };

    void send(std::optional<Value> progress) { m_progress->send(std::move(progress)); }
    void waitForDeliveries() { m_progress->waitForDeliveries(); }
    bool stopRequested() const { return m_progress->stopRequested(); }
    void makeMarker();
    void fail(const std::string &info, const std::string &path, int code);
    // The item's folder and the rights for its work, before anything is
    // touched; 0 or an errno, with the failure's kind in `info`.
    int prepareItem(const std::string &path,
                    UniqueFd &folder,
                    std::string &leaf,
                    UniqueFd &file,
                    std::string &info);
    void removeItem(const std::string &path, int folder, const std::string &leaf);
    void thinItem(const std::string &path, int folder, const std::string &leaf, int file);

    std::optional<Failure> m_firstFailure;
};

void Job::makeMarker()
{
    UniqueFd marker(::openat(m_archive.get(),
                             kRSMarkerName,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (!marker) {
        if (errno != EEXIST)
            server().log(1,
                         std::string("archive: failed to create the archive marker with error: ")
                             + std::to_string(errno));
        return;
    }
    ::fchmod(marker.get(), 0600);
}

void Job::fail(const std::string &info, const std::string &path, int code)
{
    if (!m_firstFailure)
        m_firstFailure = Failure{info, path, code};
}

int Job::prepareItem(
    const std::string &path, UniqueFd &folder, std::string &leaf, UniqueFd &file, std::string &info)
{
    info = m_kind == Kind::Remove ? "REMOVE" : "THIN";
    if (const int err = openParentFolder(path, &m_rights, folder, leaf))
        return err;
    struct stat folderStat
    {
    }, st{};
    if (::fstat(folder.get(), &folderStat) != 0
        || ::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (m_kind == Kind::Remove) {
        if (!m_rights.mayRemoveEntry(folderStat, st))
            return EACCES;
        if (auto alias = m_aliases.find(path); alias != m_aliases.end()) {
            std::vector<std::string> components;
            if (!splitAbsolutePath(alias->second, components)
                || !callerMayRead(m_who, alias->second)) {
                info = "ALIAS";
                return EACCES;
            }
        }
        return 0;
    }
    file = UniqueFd(
        ::openat(folder.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return errno;
    if (::fstat(file.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return kThinNotUniversal;
    return m_rights.mayWrite(st) ? 0 : EACCES;
}

void Job::removeItem(const std::string &path, int folder, const std::string &leaf)
{
    if (const int err = removeTreeAt(folder, leaf, &m_rights)) {
        server().log(
            1, "Lorvex: failed to remove item " + path + " with error: " + std::to_string(err));
        fail("REMOVE", path, err);
        return;
    }
    auto alias = m_aliases.find(path);
    if (alias == m_aliases.end())
        return;
    int err = 0;
    struct stat folderStat
    {};
    // Through the volume itself where the copy lies on it: the link still
    // leads to the copy when the volume is mounted elsewhere.
    const std::string text = volumeLinkText(folder, path, alias->second);
    if (::symlinkat(text.c_str(), folder, leaf.c_str()) != 0 || ::fstat(folder, &folderStat) != 0)
        err = errno;
    // The link belongs to the user, as if the user had made it.
    else if (::fchownat(folder,
                        leaf.c_str(),
                        m_rights.uid(),
                        m_rights.groupForNewEntry(folderStat),
                        AT_SYMLINK_NOFOLLOW)
             != 0)
        err = errno;
    if (err != 0) {
        server().log(1,
                     "Lorvex: failed to create alias from " + alias->second + " to " + path
                         + " with error " + std::to_string(err));
        fail("ALIAS", path, err);
    }
}

void Job::thinItem(const std::string &path, int folder, const std::string &leaf, int file)
{
    const int err = thinUniversalFileAt(folder, leaf, file, m_family, m_wordSize);
    if (err == 0 || err == kThinNothingToThin)
        return;
    server().log(1,
                 "Lorvex: failed to thin universal binary " + path
                     + " with error: " + std::to_string(err));
    fail("THIN", path, err);
}

void Job::run()
{
    if (m_archive)
        makeMarker();
    bool archiveFailed = false;
    const int64_t max = static_cast<int64_t>(m_paths.size());
    for (size_t i = 0; i < m_paths.size(); ++i) {
        if (stopRequested())
            break;
        const std::string &path = m_paths[i];
        send(Value::dictionary(
            {{"max", max}, {"current", static_cast<int64_t>(i + 1)}, {"fspath", path}}));
        // The tests' pause once the first item's start is reported, before
        // any work on it.
        if (i == 0)
            testPause("KORVANE_TEST_LORVEX_PAUSE", "paused " + path);
        UniqueFd folder, file;
        std::string leaf, info;
        if (const int err = prepareItem(path, folder, leaf, file, info)) {
            server().log(1,
                         "Lorvex: refused item " + path + " (" + info
                             + ") with error: " + std::to_string(err));
            fail(info, path, err);
            send(Value::dictionary({{"archived", false}, {"fspath", path}}));
            waitForDeliveries();
            continue;
        }
        bool archived = false;
        if (m_archive) {
            const int err = archiveItem(
                path,
                m_archive.get(),
                [this] {
                    if (stopRequested())
                        return true;
                    // The answer to a file start decides whether that file is
                    // copied, so a stop never loses its race with a small file.
                    send(Value(Value::Dictionary{}));
                    waitForDeliveries();
                    return stopRequested();
                },
                &m_rights);
            if (err == kArchiveStopped)
                break;
            if (err != 0) {
                send(Value::dictionary({{"error", "failed"},
                                        {"info", "ARCHIVE"},
                                        {"fspath", path},
                                        {"RSError", posixErrorValue(err)}}));
                archiveFailed = true;
                break;
            }
            archived = true;
        }
        if (m_kind == Kind::Remove)
            removeItem(path, folder.get(), leaf);
        else
            thinItem(path, folder.get(), leaf, file.get());
        send(Value::dictionary({{"archived", archived}, {"fspath", path}}));
        // The answer to the item's end decides whether the next one starts,
        // so a stop asked for during an item always takes effect before
        // the next.
        waitForDeliveries();
    }
    if (m_firstFailure && !archiveFailed)
        send(Value::dictionary({{"error", "failed"},
                                {"info", m_firstFailure->info},
                                {"fspath", m_firstFailure->path},
                                {"RSError", posixErrorValue(m_firstFailure->code)}}));
    send(std::nullopt);
    waitForDeliveries();
}

// "files" and the rest from the property list in "plist".
Result<Value> innerList(const Value &args)
{
    const Value &data = args["plist"];
    if (!data.isData())
        return argumentError("no property list of files");
    const auto &bytes = data.asData();
    auto list
        = decodePlist(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    if (!list || !list->isDictionary())
        return argumentError("the property list of files cannot be read");
    return *list;
}

Status readFiles(const Value &list, std::vector<std::string> &paths)
{
    const Value &files = list["files"];
    if (!files.isArray())
        return argumentError("no file list");
    for (const Value &f : files.asArray()) {
        if (!f.isString())
            return argumentError("a file list entry is not a path");
        paths.push_back(f.asString());
    }
    return {};
}

std::optional<std::string> archivePathOf(const Value &args)
{
    const Value &path = args["archivePath"];
    if (!path.isString() || path.asString().empty())
        return std::nullopt;
    return path.asString();
}

// The archive folder, open, when the user may change it.
Status openArchive(const std::optional<std::string> &path, const CallerRights &rights, Job &job)
{
    if (!path)
        return {};
    UniqueFd folder;
    if (const int err = openFolderNoFollow(*path, &rights, folder))
        return Error::posix(err, "the archive folder cannot be opened", *path);
    struct stat st
    {};
    if (::fstat(folder.get(), &st) != 0)
        return Error::fromErrno("the archive folder cannot be read", *path);
    if (!rights.mayChangeFolder(st))
        return Error::posix(EACCES, "the user may not write to the archive folder", *path);
    // Only a folder an archive job of this user filled becomes an image.
    recordArchiveFolder(rights.uid(), st);
    job.m_archive = std::move(folder);
    return {};
}

Status startJob(std::shared_ptr<Job> job)
{
    if (!job->m_progress->hasBlock())
        return argumentError("no progress block");
    Queue::global().async([job] { job->run(); });
    return {};
}

} // namespace

RSArchCode RSEngine::archCode(const std::string &trimArch, const std::string &trimVariant)
{
    RSArchCode code = trimArch == "ppc" ? 1 : trimArch == "i386" ? 2 : 0;
    if (trimVariant == "64")
        code |= kRSArchRemove64;
    else if (trimVariant == "32")
        code |= kRSArchRemove32;
    return code;
}

Status RSEngine::removeFiles(const Value &args, const ClientIdentity &who, RSProgressBlock block)
{
    auto list = innerList(args);
    if (!list)
        return list.error();
    std::vector<std::string> paths;
    if (auto status = readFiles(*list, paths); !status)
        return status;
    std::map<std::string, std::string> aliases;
    if (const Value &map = (*list)["duplicateAliases"]; map.isDictionary()) {
        for (const auto &[from, to] : map.asDictionary()) {
            if (!to.isString())
                return argumentError("an alias target is not a path");
            aliases[from] = to.asString();
        }
    }
    return removeFiles(paths, aliases, archivePathOf(args), who, std::move(block));
}

Status
RSEngine::trimUniversalBinaries(const Value &args, const ClientIdentity &who, RSProgressBlock block)
{
    auto list = innerList(args);
    if (!list)
        return list.error();
    std::vector<std::string> paths;
    if (auto status = readFiles(*list, paths); !status)
        return status;
    const RSArchCode code = archCode(args["trimArch"].toString(), args["trimVariant"].toString());
    return slimBinaries(paths, code, archivePathOf(args), who, std::move(block));
}

Status RSEngine::removeFiles(const std::vector<std::string> &paths,
                             const std::map<std::string, std::string> &aliases,
                             const std::optional<std::string> &archivePath,
                             const ClientIdentity &who,
                             RSProgressBlock block)
{
    auto job = std::make_shared<Job>(Job::Kind::Remove, who, std::move(block));
    job->m_paths = paths;
    job->m_aliases = aliases;
    if (auto status = openArchive(archivePath, job->m_rights, *job); !status)
        return status;
    return startJob(std::move(job));
}

Status RSEngine::slimBinaries(const std::vector<std::string> &paths,
                              RSArchCode code,
                              const std::optional<std::string> &archivePath,
                              const ClientIdentity &who,
                              RSProgressBlock block)
{
    const RSArchCode family = code & kRSArchFamilyMask;
    if (family != 1 && family != 2)
        return argumentError("the family to remove must be PowerPC or Intel");
    if ((code & kRSArchRemove32) && (code & kRSArchRemove64))
        return argumentError("both word sizes cannot be removed");
    auto job = std::make_shared<Job>(Job::Kind::Thin, who, std::move(block));
    job->m_paths = paths;
    job->m_family = static_cast<int>(family);
    job->m_wordSize = (code & kRSArchRemove32)   ? kThinWordSize32
                      : (code & kRSArchRemove64) ? kThinWordSize64
                                                 : 0;
    if (auto status = openArchive(archivePath, job->m_rights, *job); !status)
        return status;
    return startJob(std::move(job));
}

} // namespace kr
