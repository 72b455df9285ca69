/*
 * Removes the listed items or cuts processor slices out of them, copying each into an archive
 * folder first where one is given. The RSEngine entry points check a request, flatten it into one
 * Value and give it to a Relay on its own thread; the relay starts a worker, which enters at
 * spaceRecoveryWork and runs a WorkerJob. The two sides share one channel with a fixed order: a
 * ready message, then progress and asks, then done. The worker blocks on each ask until the relay
 * sends a stop answer. Files are touched in the worker alone, while the start and progress blocks
 * are reached from the relay's side.
 */
#include "daemon/spacerecovery.h"

#include "daemon/archivecopy.h"
#include "daemon/archiveimage.h"
#include "daemon/callerrights.h"
#include "daemon/callerwork.h"
#include "daemon/progressdelivery.h"
#include "daemon/server.h"
#include "daemon/testpause.h"
#include "daemon/universalbinary.h"
#include "daemon/volumelink.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "platform/uniquefd.h"

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

// Gives an errno the dictionary form that progress messages carry under "RSError"; "info" is
// present but empty.
Value posixErrorValue(int code)
{
    return Value::dictionary({{"domain", ErrorDomain::Posix},
                              {"code", static_cast<int64_t>(code)},
                              {"info", Value(Value::Dictionary{})}});
}

// Serves refusals made before a relay thread exists, so they reach the caller as the return value
// and not through the start block.
Error argumentError(const std::string &why)
{
    return Error::posix(EINVAL, why);
}

// --- The worker: the job itself, with the client's rights --------------------

// Messages to the daemon: {"ready": YES, "archiveDevice", "archiveInode"} or
// {"ready": NO, "code"} first; then {"progress": dictionary} for the block,
// {"ask": YES} (with "pause": the item's path after the first item's start)
// when the worker waits for the block's answers so far, answered {"stop":
// BOOL}; {"done": YES} at the end of the job.
class WorkerJob
{
public:
    enum class Kind { Remove, Thin };

    // The channel is held by reference and must outlive the job.
    explicit WorkerJob(CallerChannel &channel)
        : m_channel(channel)
    {}

    // Reads the request; false for one the daemon should not have sent.
    bool load(const Value &arguments);
    // The archive folder, opened and judged; 0 or an errno.
    int openArchive();
    // Needs a load that returned true and an openArchive that returned 0 before it.
    void run();

    // All zero when no archive was asked for, so it names a folder only after openArchive has
    // opened one.
    const struct stat &archive() const { return m_archiveStat; }

private:
    struct Failure
    {
        std::string info;
        std::string path;
        int code = 0;
    };

    // The send result is dropped because the next askStop notices a broken channel when its answer
    // does not come.
    void send(Value progress)
    {
        (void) m_channel.send(Value::dictionary({{"progress", progress}}));
    }
    // Waits until the block has had everything sent so far; whether it
    // asked to stop. A daemon that no longer answers stops the job.
    bool askStop(const std::string &pause = {});
    void makeMarker();
    void fail(const std::string &info, const std::string &path, int code);
    int prepareItem(const std::string &path,
                    UniqueFd &folder,
                    std::string &leaf,
                    UniqueFd &file,
                    std::string &info);
    void removeItem(const std::string &path, int folder, const std::string &leaf);
    void thinItem(const std::string &path, int folder, const std::string &leaf, int file);

    CallerChannel &m_channel;
    Kind m_kind = Kind::Remove;
    std::vector<std::string> m_paths;
    // Keyed by the item's path, spelled exactly as in m_paths; the value is the kept copy the link
    // will lead to.
    std::map<std::string, std::string> m_aliases;
    std::string m_archivePath;
    UniqueFd m_archive; // invalid: no archive
    struct stat m_archiveStat
    {};
    // The family and word size are used for thinning alone and are 0 in a removal.
    int m_family = 0;
    int m_wordSize = 0;
    // Tested before each item and at each file start of an archive copy.
    bool m_stopped = false;
    bool m_lost = false; // the daemon no longer answers
    std::optional<Failure> m_firstFailure;
};

// Fills the members as it goes, so after false some may already be set and the job must be
// dropped.
bool WorkerJob::load(const Value &arguments)
{
    const std::string kind = arguments["kind"].toString();
    // Other words have to be turned away here, since the choice below takes whatever is not
    // "remove" as a thinning.
    if (kind != "remove" && kind != "thin")
        return false;
    m_kind = kind == "remove" ? Kind::Remove : Kind::Thin;
    if (!arguments["paths"].isArray())
        return false;
    for (const Value &p : arguments["paths"].asArray()) {
        if (!p.isString())
            return false;
        m_paths.push_back(p.asString());
    }
    // Aliases are optional; a thinning request carries none.
    if (const Value &aliases = arguments["aliases"]; aliases.isDictionary())
        for (const auto &[from, to] : aliases.asDictionary())
            m_aliases[from] = to.toString();
    m_archivePath = arguments["archive"].toString();
    m_family = int(arguments["family"].toInt64(0));
    m_wordSize = int(arguments["wordSize"].toInt64(0));
    return true;
}

// An empty path returns 0 and leaves m_archive invalid, which run takes as a job without copies.
// Otherwise m_archive is set only after every check has passed, so a valid descriptor there means
// a folder that was judged usable.
int WorkerJob::openArchive()
{
    if (m_archivePath.empty())
        return 0;
    UniqueFd folder;
    if (const int err = openFolderNoFollow(m_archivePath, nullptr, folder))
        return err;
    // Asked of the descriptor and not of the path, so the device and inode reported to the daemon
    // are those of the folder really opened.
    if (::fstat(folder.get(), &m_archiveStat) != 0)
        return errno;
    if (!S_ISDIR(m_archiveStat.st_mode))
        return ENOTDIR;
    // The kernel's own judgement, access lists included.
    if (::faccessat(folder.get(), ".", W_OK | X_OK, 0) != 0)
        return errno;
    m_archive = std::move(folder);
    return 0;
}

// Sends one ask and blocks for its one answer. It returns the job's state and not just the latest
// answer: once m_stopped is set, a later "stop": NO still returns true.
bool WorkerJob::askStop(const std::string &pause)
{
    Value ask = Value::dictionary({{"ask", true}});
    if (!pause.empty())
        ask.set("pause", pause);
    // The answer stays empty if the send fails, if receive fails or if it delivers nothing; all
    // three count as a lost daemon.
    std::optional<Value> answer;
    if (m_channel.send(ask))
        if (auto got = m_channel.receive(); got && *got)
            answer = std::move(**got);
    if (!answer)
        m_lost = true;
    // m_lost must be tested first, because without an answer there is nothing to dereference. An
    // answer that lacks "stop" counts as a stop.
    if (m_lost || (*answer)["stop"].toBool(true))
        m_stopped = true;
    return m_stopped;
}

// A marker that already exists is left as it is and is no error. Other failures are only logged,
// and the job goes on without a marker.
void WorkerJob::makeMarker()
{
    // O_EXCL refuses any existing name, links included, so nothing already there is opened or
    // changed. The umask may take bits from the mode given here, which is why it is set again on
    // the open file.
    UniqueFd marker(::openat(m_archive.get(),
                             kRSMarkerName,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (!marker) {
        if (errno != EEXIST)
            fileWorkLog(1,
                        std::string("archive: failed to create the archive marker with error: ")
                            + std::to_string(errno));
        return;
    }
    ::fchmod(marker.get(), 0600);
}

// Keeps the first failure alone, for the single error message at the end of the job. Later ones
// survive only in the log, so callers log before they call this.
void WorkerJob::fail(const std::string &info, const std::string &path, int code)
{
    if (!m_firstFailure)
        m_firstFailure = Failure{info, path, code};
}

// The item's folder and what the kernel would refuse midway, before
// anything is touched; 0 or an errno, with the failure's kind in `info`.
int WorkerJob::prepareItem(
    const std::string &path, UniqueFd &folder, std::string &leaf, UniqueFd &file, std::string &info)
{
    // Set ahead of the first check so that every early return already names its kind; only the
    // alias check replaces it.
    info = m_kind == Kind::Remove ? "REMOVE" : "THIN";
    // Splits the path into an open parent folder and the last name. The removal, the link and the
    // thinning then work on that pair, so renaming a folder higher up does not lead them
    // elsewhere.
    if (const int err = openParentFolder(path, nullptr, folder, leaf))
        return err;
    struct stat folderStat
    {
    }, st{};
    // The item itself is looked at and not what it may link to, so for a link the sticky test
    // below uses the link's own owner.
    if (::fstat(folder.get(), &folderStat) != 0
        || ::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (m_kind == Kind::Remove) {
        // Taking a name out of a folder needs both write and search permission on it. With flags 0
        // the kernel judges by the real user id, whereas the sticky test below uses the effective
        // one, so both must be the client's.
        if (::faccessat(folder.get(), ".", W_OK | X_OK, 0) != 0)
            return errno;
        // In a sticky folder only the owner of the item or of the folder.
        const uid_t me = ::geteuid();
        // For example, in a folder of mode 1777 owned by root, user 1000 may remove an item of
        // their own, but one owned by user 1001 gives EACCES here.
        if ((folderStat.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && folderStat.st_uid != me)
            return EACCES;
        // The target is tested before the removal, because afterwards the item would be gone with
        // no usable copy to link to.
        if (auto alias = m_aliases.find(path); alias != m_aliases.end()) {
            std::vector<std::string> components;
            if (!splitAbsolutePath(alias->second, components)
                || ::access(alias->second.c_str(), R_OK) != 0) {
                info = "ALIAS";
                return EACCES;
            }
        }
        return 0;
    }
    // Looked at before it is opened: a pipe or device is never opened.
    UniqueFd looked(::openat(folder.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!looked)
        return errno;
    if (::fstat(looked.get(), &st) != 0)
        return errno;
    // Opened with O_PATH and O_NOFOLLOW, a symbolic link yields a descriptor for the link itself,
    // so links are turned away here along with folders, pipes and devices.
    if (!S_ISREG(st.st_mode))
        return kThinNotUniversal;
    // Opening through the descriptor's entry in /proc reaches the very file just examined, even if
    // the name in the folder has been given to another file since.
    const std::string again = "/proc/self/fd/" + std::to_string(looked.get());
    file = UniqueFd(::open(again.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!file)
        return errno;
    // The file is open for reading only, so the right to write is asked separately, again through
    // the descriptor and not the name.
    return ::access(again.c_str(), W_OK) == 0 ? 0 : errno;
}

void WorkerJob::removeItem(const std::string &path, int folder, const std::string &leaf)
{
    // The whole tree must be gone before the link is made, as symlinkat needs the name to be free.
    // If the removal fails, no link is tried.
    if (const int err = removeTreeAt(folder, leaf, nullptr)) {
        fileWorkLog(
            1, "Lorvex: failed to remove item " + path + " with error: " + std::to_string(err));
        fail("REMOVE", path, err);
        return;
    }
    auto alias = m_aliases.find(path);
    if (alias == m_aliases.end())
        return;
    // Through the volume itself where the copy lies on it: the link still
    // leads to the copy when the volume is mounted elsewhere. Made by the
    // user's process, the link is the user's.
    const std::string text = volumeLinkText(folder, path, alias->second);
    // At this point the item is already removed; a failure here leaves neither item nor link and
    // is reported as "ALIAS", not "REMOVE".
    if (::symlinkat(text.c_str(), folder, leaf.c_str()) != 0) {
        const int err = errno;
        fileWorkLog(1,
                    "Lorvex: failed to create alias from " + alias->second + " to " + path
                        + " with error " + std::to_string(err));
        fail("ALIAS", path, err);
    }
}

void WorkerJob::thinItem(const std::string &path, int folder, const std::string &leaf, int file)
{
    // The open descriptor comes from prepareItem, so the file handed over is the one that was
    // checked.
    const int err = thinUniversalFileAt(folder, leaf, file, m_family, m_wordSize);
    // A file with nothing to cut out counts as done, not as a failure.
    if (err == 0 || err == kThinNothingToThin)
        return;
    fileWorkLog(1,
                "Lorvex: failed to thin universal binary " + path
                    + " with error: " + std::to_string(err));
    fail("THIN", path, err);
}

// Each item goes through a start message, prepareItem, the optional copy, the change itself, an
// end message and an ask. The loop ends early on a stop, a lost daemon or a failed copy; a refused
// or failed item does not end it. Every way out still sends "done", since the relay takes its
// absence for a worker that died. An empty list sends no progress at all.
void WorkerJob::run()
{
    if (m_archive)
        makeMarker();
    bool archiveFailed = false;
    // With three paths the start messages carry max 3 and current 1, 2 and 3.
    const int64_t max = static_cast<int64_t>(m_paths.size());
    for (size_t i = 0; i < m_paths.size(); ++i) {
        if (m_stopped)
            break;
        const std::string &path = m_paths[i];
        send(Value::dictionary(
            {{"max", max}, {"current", static_cast<int64_t>(i + 1)}, {"fspath", path}}));
        // The tests' pause once the first item's start is reported, before
        // any work on it (taken by the daemon, whose environment has it).
        if (i == 0) {
            // Kept so that a yes to the first start message does not cancel the first item; later
            // asks can still stop the job.
            const bool stopped = m_stopped;
            askStop(path);
            // Must come before m_stopped is put back, or the job would go on without a daemon.
            if (m_lost)
                break;
            // The item under way when a stop comes is still done.
            m_stopped = stopped;
        }
        UniqueFd folder, file;
        std::string leaf, info;
        if (const int err = prepareItem(path, folder, leaf, file, info)) {
            fileWorkLog(1,
                        "Lorvex: refused item " + path + " (" + info
                            + ") with error: " + std::to_string(err));
            // A refused item still gets its end message, with "archived" NO, and an ask, so the
            // block sees a start and an end for it as for others.
            fail(info, path, err);
            send(Value::dictionary({{"archived", false}, {"fspath", path}}));
            askStop();
            continue;
        }
        bool archived = false;
        // The copy comes before the item is changed, so an item is removed or rewritten only once
        // its copy has succeeded.
        if (m_archive) {
            const int err = archiveItem(path, m_archive.get(), [this] {
                // A stop already known is returned without asking the daemon again.
                if (m_stopped)
                    return true;
                // The answer to a file start decides whether that file is
                // copied, so a stop never loses its race with a small file.
                send(Value(Value::Dictionary{}));
                return askStop();
            });
            // A stop during the copy leaves this item unchanged and sends neither an error nor an
            // end message for it.
            if (err == kArchiveStopped)
                break;
            if (err != 0) {
                send(Value::dictionary({{"error", "failed"},
                                        {"info", "ARCHIVE"},
                                        {"fspath", path},
                                        {"RSError", posixErrorValue(err)}}));
                // Keeps the closing step from sending a second error for an earlier item; the
                // archive error is then the only one.
                archiveFailed = true;
                break;
            }
            archived = true;
        }
        if (m_kind == Kind::Remove)
            removeItem(path, folder.get(), leaf);
        else
            thinItem(path, folder.get(), leaf, file.get());
        // "archived" speaks of the copy alone: if the copy succeeded but the removal failed, it is
        // still YES and the failure comes in the closing error.
        send(Value::dictionary({{"archived", archived}, {"fspath", path}}));
        // The answer to the item's end decides whether the next one starts,
        // so a stop asked for during an item always takes effect before
        // the next.
        askStop();
    }
    // Sent after the loop, so item failures never interrupt the item messages. If items 2 and 4
    // failed, item 2 alone is named.
    if (m_firstFailure && !archiveFailed)
        send(Value::dictionary({{"error", "failed"},
                                {"info", m_firstFailure->info},
                                {"fspath", m_firstFailure->path},
                                {"RSError", posixErrorValue(m_firstFailure->code)}}));
    (void) m_channel.send(Value::dictionary({{"done", true}}));
}

// --- The daemon: the request, and the relay between worker and block ---------

class Relay
{
public:
    Relay(const ClientIdentity &who,
          Value arguments,
          std::string failureInfo,
          RSProgressBlock block,
          RSStartBlock started)
        : m_who(who)
        , m_arguments(std::move(arguments))
        , m_failureInfo(std::move(failureInfo))
        , m_progress(std::make_shared<RSProgressDelivery>(std::move(block), "Lorvex"))
        , m_started(std::move(started))
    {}

    // Asked by startRelay before the thread starts, so a request without a block is refused at
    // once.
    bool hasBlock() const { return m_progress->hasBlock(); }
    void run();

private:
    // The block and the status are copied into the closure because it runs later on the main
    // thread, when the relay may be gone. An empty start block is allowed.
    void answerStart(const Status &status)
    {
        RunLoop::main().perform([started = m_started, status] {
            if (started)
                started(status);
        });
    }

    ClientIdentity m_who;
    Value m_arguments;
    // The kind of failure to report when the worker ends without naming one itself.
    std::string m_failureInfo;
    std::shared_ptr<RSProgressDelivery> m_progress;
    RSStartBlock m_started;
};

// Runs on the relay's own thread. The start block is answered once on each path: with an error on
// the two early returns, where no progress is sent, or with success before the loop.
void Relay::run()
{
    auto work = CallerWork::start(m_who, kSpaceRecoveryJob, m_arguments);
    if (!work) {
        server().log(1, "Lorvex: the worker did not start: " + work.error().describe());
        answerStart(work.error());
        return;
    }
    auto first = (*work)->receive();
    // Covers a failed receive, an empty one and a worker that answers "ready": NO. A worker that
    // rejects its arguments quits without a message, so its refusal shows up here as EIO.
    if (!first || !*first || !(**first)["ready"].toBool()) {
        const int code = first && *first ? int((**first)["code"].toInt64(EIO)) : EIO;
        (*work)->finish();
        // A code of zero or below is replaced by EIO, so a refusal never carries an error number
        // that reads as success.
        answerStart(Error::posix(code > 0 ? code : EIO,
                                 code == EACCES ? "the user may not write to the archive folder"
                                                : "the archive folder cannot be used",
                                 m_arguments["archive"].toString()));
        return;
    }
    if (const Value &archive = **first; archive.contains("archiveDevice")) {
        // Only a folder an archive job of this user filled becomes an image.
        struct stat st
        {};
        // Only the device and inode cross the channel; the other fields of st stay zero.
        st.st_dev = dev_t(archive["archiveDevice"].toUInt64());
        st.st_ino = ino_t(archive["archiveInode"].toUInt64());
        recordArchiveFolder(m_who.uid, st);
    }
    // Has to stay ahead of the loop, so that the start answer is queued before the first progress.
    answerStart({});

    bool done = false, failed = false;
    std::string current;
    // Runs until the channel yields nothing more or an answer cannot be sent. "done" only sets a
    // flag and does not leave the loop.
    for (;;) {
        auto message = (*work)->receive();
        if (!message || !*message)
            break;
        const Value &m = **message;
        if (const Value *progress = m.find("progress"); progress && progress->isDictionary()) {
            // Remembered so that a worker which reported its own error does not get a second one
            // below.
            if (progress->contains("error"))
                failed = true;
            // Only start messages carry "current", so the path changes when an item begins and
            // stays through its other messages.
            if (const Value *path = progress->find("fspath"); path && progress->contains("current"))
                current = path->toString();
            m_progress->send(*progress);
        } else if (m["ask"].toBool()) {
            // The block must have seen everything sent so far before the stop state is read;
            // otherwise the answer could miss a stop given for the latest message.
            m_progress->waitForDeliveries();
            if (const Value *pause = m.find("pause"))
                testPause("KORVANE_TEST_LORVEX_PAUSE", "paused " + pause->toString());
            if (!(*work)->send(Value::dictionary({{"stop", m_progress->stopRequested()}})))
                break;
        } else if (m["done"].toBool()) {
            done = true;
        }
    }
    const bool ended = (*work)->finish();
    // Both the "done" message and a good finish are needed to count as complete. If a removal
    // worker dies in item 2 of 5, the block gets "REMOVE" with the path of item 2 and EIO.
    if ((!done || !ended) && !failed)
        // The worker died on the way: the item it was at is not done.
        m_progress->send(Value::dictionary({{"error", "failed"},
                                            {"info", m_failureInfo},
                                            {"fspath", current},
                                            {"RSError", posixErrorValue(EIO)}}));
    // The empty value marks the end and must be the last thing sent; the wait then keeps the
    // thread until the block has had it.
    m_progress->send(std::nullopt);
    m_progress->waitForDeliveries();
}

// "files" and the rest from the property list in "plist".
Result<Value> innerList(const Value &args)
{
    const Value &data = args["plist"];
    if (!data.isData())
        return argumentError("no property list of files");
    const auto &bytes = data.asData();
    // The view only points into the bytes held by args, which outlive the call.
    auto list
        = decodePlist(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    if (!list || !list->isDictionary())
        return argumentError("the property list of files cannot be read");
    return *list;
}

// One entry that is not a string refuses the whole request, before any file is touched. An empty
// list is accepted.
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

// An absent, non-string or empty path all mean a job without an archive, not an error.
std::optional<std::string> archivePathOf(const Value &args)
{
    const Value &path = args["archivePath"];
    if (!path.isString() || path.asString().empty())
        return std::nullopt;
    return path.asString();
}

// Success means only that the thread was started; whether the worker started and the archive is
// usable comes through the start block.
Status startRelay(const ClientIdentity &who,
                  Value arguments,
                  const char *failureInfo,
                  RSProgressBlock block,
                  RSStartBlock started)
{
    auto relay = std::make_shared<Relay>(
        who, std::move(arguments), failureInfo, std::move(block), std::move(started));
    if (!relay->hasBlock())
        return argumentError("no progress block");
    // The closure holds a shared pointer, so the relay lives as long as its thread needs it.
    return startRelayThread([relay] { relay->run(); });
}

// Keeps the order, which is the order in which the worker takes the items.
Value pathList(const std::vector<std::string> &paths)
{
    Value::Array list;
    for (const auto &p : paths)
        list.emplace_back(p);
    return Value(std::move(list));
}

} // namespace

// Returns 64 for arguments it cannot read, 0 once the job has run or a refused archive has been
// reported in the ready message, and 1 if the ready message could not be sent. No item is touched
// before that message has gone out.
int spaceRecoveryWork(CallerChannel &channel, const Value &arguments)
{
    WorkerJob job(channel);
    if (!job.load(arguments))
        return 64;
    if (const int err = job.openArchive()) {
        (void) channel.send(Value::dictionary({{"ready", false}, {"code", int64_t(err)}}));
        return 0;
    }
    Value ready = Value::dictionary({{"ready", true}});
    // The same test as in openArchive, so the numbers are sent only when a folder was really
    // opened; the daemon goes by their presence.
    if (!arguments["archive"].toString().empty()) {
        ready.set("archiveDevice", uint64_t(job.archive().st_dev));
        ready.set("archiveInode", uint64_t(job.archive().st_ino));
    }
    if (!channel.send(ready))
        return 1;
    job.run();
    return 0;
}

// "ppc" with "64" gives 0x20000001. Another variant word adds no bit, which asks for the whole
// family; an unknown processor gives family 0, which slimBinaries refuses.
RSArchCode RSEngine::archCode(const std::string &trimArch, const std::string &trimVariant)
{
    RSArchCode code = trimArch == "ppc" ? 1 : trimArch == "i386" ? 2 : 0;
    if (trimVariant == "64")
        code |= kRSArchRemove64;
    else if (trimVariant == "32")
        code |= kRSArchRemove32;
    return code;
}

Status RSEngine::removeFiles(const Value &args,
                             const ClientIdentity &who,
                             RSProgressBlock block,
                             RSStartBlock started)
{
    auto list = innerList(args);
    if (!list)
        return list.error();
    std::vector<std::string> paths;
    if (auto status = readFiles(*list, paths); !status)
        return status;
    std::map<std::string, std::string> aliases;
    // Aliases take effect only where the key equals a path in "files"; other entries are carried
    // along without use.
    if (const Value &map = (*list)["duplicateAliases"]; map.isDictionary()) {
        for (const auto &[from, to] : map.asDictionary()) {
            // Checked here because the worker turns targets into text without looking at their
            // type.
            if (!to.isString())
                return argumentError("an alias target is not a path");
            aliases[from] = to.asString();
        }
    }
    return removeFiles(
        paths, aliases, archivePathOf(args), who, std::move(block), std::move(started));
}

Status RSEngine::trimUniversalBinaries(const Value &args,
                                       const ClientIdentity &who,
                                       RSProgressBlock block,
                                       RSStartBlock started)
{
    auto list = innerList(args);
    if (!list)
        return list.error();
    std::vector<std::string> paths;
    if (auto status = readFiles(*list, paths); !status)
        return status;
    // The processor and variant are read from the outer arguments, not from the property list that
    // holds the files.
    const RSArchCode code = archCode(args["trimArch"].toString(), args["trimVariant"].toString());
    return slimBinaries(
        paths, code, archivePathOf(args), who, std::move(block), std::move(started));
}

Status RSEngine::removeFiles(const std::vector<std::string> &paths,
                             const std::map<std::string, std::string> &aliases,
                             const std::optional<std::string> &archivePath,
                             const ClientIdentity &who,
                             RSProgressBlock block,
                             RSStartBlock started)
{
    Value::Dictionary map;
    for (const auto &[from, to] : aliases)
        map.insert_or_assign(from, Value(to));
    Value arguments = Value::dictionary(
        {{"kind", "remove"}, {"paths", pathList(paths)}, {"aliases", Value(std::move(map))}});
    // The key is left out when there is no archive; an empty string would mean the same to the
    // worker.
    if (archivePath)
        arguments.set("archive", *archivePath);
    return startRelay(who, std::move(arguments), "REMOVE", std::move(block), std::move(started));
}

Status RSEngine::slimBinaries(const std::vector<std::string> &paths,
                              RSArchCode code,
                              const std::optional<std::string> &archivePath,
                              const ClientIdentity &who,
                              RSProgressBlock block,
                              RSStartBlock started)
{
    const RSArchCode family = code & kRSArchFamilyMask;
    // The mask lets through 0 to 3, so both no family (0) and both families at once (3) are
    // refused.
    if (family != 1 && family != 2)
        return argumentError("the family to remove must be PowerPC or Intel");
    // For example 0x30000002, which asks for both sizes of Intel slices, is refused; leaving both
    // bits clear is the way to name the whole family.
    if ((code & kRSArchRemove32) && (code & kRSArchRemove64))
        return argumentError("both word sizes cannot be removed");
    // A word size of 0 tells the worker that none was singled out.
    const int wordSize = (code & kRSArchRemove32)   ? kThinWordSize32
                         : (code & kRSArchRemove64) ? kThinWordSize64
                                                    : 0;
    Value arguments = Value::dictionary({{"kind", "thin"},
                                         {"paths", pathList(paths)},
                                         {"family", int64_t(family)},
                                         {"wordSize", int64_t(wordSize)}});
    if (archivePath)
        arguments.set("archive", *archivePath);
    return startRelay(who, std::move(arguments), "THIN", std::move(block), std::move(started));
}

} // namespace kr
