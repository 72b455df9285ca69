/*
 * Turns a filled working folder into one squashfs image, split between the daemon and a worker
 * that talk over a message channel. ImageRelay starts the worker, checks the folder it reports
 * against the shared, mutex-guarded registry, claims it by dropping its record, and passes
 * progress on to the block. ImageWork opens the folder, waits for the daemon's go, lists the tree,
 * runs the archiver, compares the image's listing with the tree and only then renames the image
 * into place and removes the folder. The order of messages is fixed: folder identity, go, ready,
 * progress, done. A job that fails after the claim puts the record back.
 */
#include "daemon/archiveimage.h"

#include "daemon/callerrights.h"
#include "daemon/callerwork.h"
#include "daemon/progressdelivery.h"
#include "daemon/spacerecovery.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "platform/uniquefd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

namespace kr {

namespace {

// A folder is known by device and inode, not by path, so a renamed folder still matches and
// another folder put at the old path does not.
struct FolderRecord
{
    uid_t uid;
    dev_t dev;
    ino_t ino;
};

// Guards the vector archiveFolderRegistry() returns; every access to that vector must hold it.
std::mutex &archiveFolderRegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The records live in this process's memory only, so a restarted daemon knows no folders until
// archive jobs record them again.
std::vector<FolderRecord> &archiveFolderRegistry()
{
    static std::vector<FolderRecord> records;
    return records;
}

// The first number after the child's three standard streams. Both tools are given the image as
// /dev/fd/3, so the descriptor mapping and the path must use the same value.
constexpr int kImageDescriptor = 3;
// Bounds the recursion of listTree. The working folder is depth 0, so folders nested 512 deep are
// still listed and the next level down ends the listing with ELOOP.
constexpr int kMaxImageDepth = 512;

Value imagePosixError(int code)
{
    return Value::dictionary({{"domain", ErrorDomain::Posix},
                              {"code", static_cast<int64_t>(code)},
                              {"info", Value(Value::Dictionary{})}});
}

// What the image must hold: each entry's path below the folder ("" the
// folder itself), its type letter as `ls` shows it and, for a file, its
// size.
struct ImageEntry
{
    char type;
    uint64_t size;
};

// Gives the same first letter as the mode column of the image's listing, since checkImage compares
// the two letters directly.
char typeLetter(mode_t mode)
{
    if (S_ISDIR(mode))
        return 'd';
    if (S_ISLNK(mode))
        return 'l';
    if (S_ISREG(mode))
        return '-';
    if (S_ISCHR(mode))
        return 'c';
    if (S_ISBLK(mode))
        return 'b';
    if (S_ISFIFO(mode))
        return 'p';
    if (S_ISSOCK(mode))
        return 's';
    return '?';
}

// Lists the tree below the open folder `folder` (on `device` only) into
// `entries`, adding file bytes to `total`. 0 or an errno (EXDEV for a
// mount point below).
int listTree(int folder,
             const std::string &prefix,
             dev_t device,
             int depth,
             std::map<std::string, ImageEntry> &entries,
             uint64_t &total)
{
    if (depth > kMaxImageDepth)
        return ELOOP;
    // The folder passed in may be an O_PATH descriptor, which cannot be read, so "." is opened
    // anew. That also leaves the read position of the caller's descriptor alone.
    const int listFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return errno;
    // On success the stream owns listFd and closedir closes it; only a failed fdopendir leaves the
    // descriptor to be closed here.
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        const int err = errno;
        ::close(listFd);
        return err;
    }
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it first makes the result 0 for a complete listing.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            result = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st
        {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = errno;
            break;
        }
        // An entry on another device is a mount point. The listing fails instead of skipping it,
        // so no image is made that silently lacks that part.
        if (st.st_dev != device) {
            result = EXDEV;
            break;
        }
        // Paths carry no leading slash: "b" inside "a" is recorded as "a/b", the form parseListing
        // produces.
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        const bool file = S_ISREG(st.st_mode);
        entries[path] = ImageEntry{typeLetter(st.st_mode), file ? uint64_t(st.st_size) : 0};
        if (file)
            total += uint64_t(st.st_size);
        if (S_ISDIR(st.st_mode)) {
            // Opened relative to the stream's descriptor and without following links, so a folder
            // swapped for a link after the fstatat gives an error and the walk stays inside the
            // tree.
            UniqueFd sub(::openat(
                ::dirfd(dir), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                result = errno;
                break;
            }
            if ((result = listTree(sub.get(), path, device, depth + 1, entries, total)) != 0)
                break;
        }
    }
    ::closedir(dir);
    return result;
}

// Reads `unsquashfs -lls` output into the same shape as listTree (sizes
// of files only). False when a line cannot be read.
bool parseListing(const std::string &text, std::map<std::string, ImageEntry> &entries)
{
    static const std::string root = "squashfs-root";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        // mode owner/group size date time path
        std::istringstream fields(line);
        std::string mode, owner, size, date, time;
        // A mode column has ten characters, such as "-rw-r--r--". Any other first field means the
        // line is not an entry, and the whole listing is refused.
        if (!(fields >> mode >> owner >> size >> date >> time) || mode.size() != 10)
            return false;
        std::string path;
        // The rest of the line is taken as it stands, because names may hold spaces: "-rw-r--r--
        // u/g 12 2024-01-02 10:00 squashfs-root/a/b c" gives the path "a/b c" with 12 bytes.
        std::getline(fields, path);
        const size_t start = path.find_first_not_of(' ');
        if (start == std::string::npos)
            return false;
        path.erase(0, start);
        const char type = mode[0];
        if (type == 'l') {
            const size_t arrow = path.find(" -> ");
            if (arrow == std::string::npos)
                return false;
            path.erase(arrow);
        }
        if (path.compare(0, root.size(), root) != 0)
            return false;
        path.erase(0, root.size());
        // "squashfs-root" alone becomes the empty path, the folder itself. "squashfs-rootx" leaves
        // "x", which does not begin with a slash, and is refused.
        if (!path.empty()) {
            if (path[0] != '/')
                return false;
            path.erase(0, 1);
        }
        uint64_t bytes = 0;
        if (type == '-') {
            char *end = nullptr;
            bytes = std::strtoull(size.c_str(), &end, 10);
            if (!end || *end)
                return false;
        }
        entries[path] = ImageEntry{type, bytes};
    }
    return true;
}

// Returns 16 hexadecimal digits from 8 random bytes. The name need not be unique by itself:
// makeImage creates the file with O_EXCL and tries another suffix when the name is taken.
std::string imageNameSuffix()
{
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        const uint64_t fallback = uint64_t(::getpid()) ^ uint64_t(::time(nullptr)) << 20;
        std::memcpy(bytes, &fallback, sizeof bytes);
    }
    std::string out;
    // Two digits and the terminating zero; "%02x" keeps the leading zero, so byte 10 becomes "0a".
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

// Asked before anything is removed by name, to make sure the name still leads to the file or
// folder this job opened.
bool sameImageFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The worker's side: the image made with the user's rights. Messages to the
// daemon: {"folderDevice", "folderInode"} of the opened working folder,
// answered {"go": BOOL}; then {"ready": YES} or {"ready": NO, "code"};
// {"progress": dictionary} for the block; {"done": YES, "made": BOOL} at
// the end. The daemon may send {"stop": YES} while mksquashfs runs.
class ImageWork
{
public:
    explicit ImageWork(CallerChannel &channel)
        : m_channel(channel)
    {}

    // Opens what the request names and asks the daemon about the folder;
    // 0 or an errno (EPERM: not a folder an archive job of the user filled).
    int open(const std::string &folder, const std::string &archive);
    // Makes the image; true when it was made.
    bool run();

private:
    void send(Value progress)
    {
        (void) m_channel.send(Value::dictionary({{"progress", progress}}));
    }
    int makeImage();
    int runArchiver(uint64_t total);
    int checkImage(const std::map<std::string, ImageEntry> &expected);
    void discardImage();
    // Whether the daemon asked to stop (read without waiting).
    bool stopAsked();

    CallerChannel &m_channel;
    // The paths serve messages only; the file work goes through the descriptors and leaf names
    // below, so a folder renamed meanwhile does not redirect it.
    std::string m_folderPath, m_archivePath;
    UniqueFd m_folderParent, m_folder, m_archiveParent, m_image;
    // m_imageName is set only while the unfinished image exists under its temporary name. Empty
    // means discardImage has nothing to remove.
    std::string m_folderLeaf, m_archiveLeaf, m_imageName;
    struct stat m_folderStat
    {};
    struct stat m_imageStat
    {};
    // Once set it stays set, so stopAsked does not read the channel again.
    bool m_stop = false;
};

// The archive path is looked at only after the daemon has accepted the folder. On success both
// parents and the folder are open, which makeImage and run rely on.
int ImageWork::open(const std::string &folder, const std::string &archive)
{
    m_folderPath = folder;
    m_archivePath = archive;
    if (const int err = openParentFolder(folder, nullptr, m_folderParent, m_folderLeaf))
        return err;
    m_folder = UniqueFd(::openat(m_folderParent.get(),
                                 m_folderLeaf.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link at the last step may be reported as ELOOP; the caller gets ENOTDIR, as for anything
    // else that is not a folder.
    if (!m_folder)
        return errno == ELOOP ? ENOTDIR : errno;
    // Taken from the open descriptor, so the identity the daemon judges is that of the very folder
    // that will be archived, whatever happens to the path later.
    if (::fstat(m_folder.get(), &m_folderStat) != 0)
        return errno;
    if (!m_channel.send(Value::dictionary({{"folderDevice", uint64_t(m_folderStat.st_dev)},
                                           {"folderInode", uint64_t(m_folderStat.st_ino)}})))
        return EIO;
    // A receive error, a closed channel and a refusal all count as no.
    auto answer = m_channel.receive();
    if (!answer || !*answer || !(**answer)["go"].toBool())
        return EPERM;
    if (const int err = openParentFolder(archive, nullptr, m_archiveParent, m_archiveLeaf))
        return err;
    if (::faccessat(m_archiveParent.get(), ".", W_OK | X_OK, 0) != 0)
        return errno;
    struct stat existing
    {};
    // Links are not followed, so even a link that leads nowhere counts as existing. Only ENOENT
    // means the path is free. This check answers early; the rename in makeImage enforces the rule
    // again.
    if (::fstatat(m_archiveParent.get(), m_archiveLeaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW)
        == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return 0;
}

// Reads every waiting message until the channel is empty. Messages without "stop" are dropped, and
// a closed or broken channel counts as a request to stop, since nobody is left to take the result.
bool ImageWork::stopAsked()
{
    while (!m_stop) {
        auto message = m_channel.receive(std::chrono::milliseconds(0));
        if (!message) {
            if (message.error().code == ETIMEDOUT)
                break;
            m_stop = true; // the daemon is gone
        } else if (!*message || (**message)["stop"].toBool()) {
            m_stop = true;
        }
    }
    return m_stop;
}

int ImageWork::runArchiver(uint64_t total)
{
    SpawnOptions options;
    // The four -no options store inodes, data, fragments and attributes uncompressed, which keeps
    // the image's size close to the total that progress is measured against. With -noappend the
    // target is written as a new file system and not searched for an existing one to add to.
    options.argv = {"mksquashfs",
                    ".",
                    "/dev/fd/" + std::to_string(kImageDescriptor),
                    "-noappend",
                    "-noI",
                    "-noD",
                    "-noF",
                    "-noX",
                    "-quiet"};
    options.workingDirectoryFd = m_folder.get();
    options.descriptors = {{m_image.get(), kImageDescriptor}};
    options.stdinMode = ChildIo::Null;
    options.stdoutMode = ChildIo::Null;
    options.stderrMode = ChildIo::Pipe;
    auto child = spawnProcess(options);
    if (!child) {
        fileWorkLog(1, "archive image: mksquashfs: " + child.error().describe());
        return child.error().code > 0 ? child.error().code : ENOENT;
    }
    auto handle = openProcessHandle(child->pid);
    std::string messages;
    double reported = 0;
    bool stopped = false;
    int errorFd = child->stderrFd.get();
    for (;;) {
        // poll ignores negative descriptors. A finished error pipe and, after a stop, the channel
        // are switched off this way, since a closed end would otherwise wake the loop at once each
        // time.
        pollfd fds[3] = {{handle ? handle->get() : -1, POLLIN, 0},
                         {errorFd, POLLIN, 0},
                         {stopped ? -1 : m_channel.fd(), POLLIN, 0}};
        // The 250 ms limit lets the loop come round to measure the image even when no descriptor
        // has anything to say.
        const int ready = ::poll(fds, 3, 250);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            const ssize_t n = ::read(errorFd, buf, sizeof buf);
            // Beyond about 16 KB the text is still read but dropped; if it were left in the pipe,
            // the archiver could block on a full pipe and never end.
            if (n > 0 && messages.size() < 16384)
                messages.append(buf, size_t(n));
            else if (n <= 0)
                errorFd = -1;
        }
        if (!handle || (fds[0].revents & POLLIN))
            break;
        if (!stopped && (fds[2].revents & (POLLIN | POLLHUP)) && stopAsked()) {
            stopped = true;
            (void) signalProcessHandle(handle->get(), SIGTERM);
        }
        struct stat written
        {};
        // With 1000 bytes in total, 10 written give 1.0 percent and are reported; the next report
        // comes at 1.5. The image also holds tables, so 1030 written would give 103 and is capped
        // at 99. A folder without file bytes reports no percentage, which avoids dividing by zero.
        if (total > 0 && ::fstat(m_image.get(), &written) == 0) {
            const double percent = std::min(99.0, double(written.st_size) * 100.0 / double(total));
            if (percent >= reported + 0.5) {
                reported = percent;
                send(Value::dictionary({{"percent", percent}}));
            }
        }
    }
    // Reached on each way out of the loop, so the child is reaped and its writing is over before
    // the image is checked or discarded.
    auto status = waitForExit(child->pid);
    if (!messages.empty())
        fileWorkLog(stopped || !status || !status->success() ? 1 : 10,
                    "archive image: mksquashfs: " + messages);
    // Comes before the exit status, because a child ended by SIGTERM also looks like a failure.
    // ECANCELED tells run to send no error.
    if (stopped)
        return ECANCELED;
    if (!status || !status->success())
        return EIO;
    return 0;
}

// Compares names, types and file sizes, not contents. It must succeed before the working folder
// may go, as that folder holds the data the image replaces.
int ImageWork::checkImage(const std::map<std::string, ImageEntry> &expected)
{
    SpawnOptions options;
    options.argv = {"unsquashfs", "-lls", "/dev/fd/" + std::to_string(kImageDescriptor)};
    options.descriptors = {{m_image.get(), kImageDescriptor}};
    auto listed = captureOutput(options);
    if (!listed || !listed->status.success()) {
        fileWorkLog(1,
                    "archive image: unsquashfs cannot list the image: "
                        + (listed ? listed->err : listed.error().describe()));
        return EIO;
    }
    std::map<std::string, ImageEntry> found;
    if (!parseListing(listed->out, found)) {
        fileWorkLog(1, "archive image: the image's listing cannot be read");
        return EIO;
    }
    for (const auto &[path, entry] : expected) {
        auto it = found.find(path);
        if (it == found.end() || it->second.type != entry.type
            || (entry.type == '-' && it->second.size != entry.size)) {
            fileWorkLog(1, "archive image: the image lacks or differs at " + path);
            return EIO;
        }
    }
    // The listing also names the folder itself, which listTree leaves out. For "a" and "a/b" two
    // entries are expected and three found. As every expected entry was found above, an equal
    // count proves there are no others.
    if (found.size() != expected.size() + 1 || !found.count("")) {
        fileWorkLog(1, "archive image: the image holds other entries than the folder");
        return EIO;
    }
    return 0;
}

void ImageWork::discardImage()
{
    if (m_imageName.empty())
        return;
    struct stat st
    {};
    if (::fstatat(m_archiveParent.get(), m_imageName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && sameImageFile(st, m_imageStat))
        (void) ::unlinkat(m_archiveParent.get(), m_imageName.c_str(), 0);
    m_imageName.clear();
}

// The listing is taken before the archiver starts, so an entry that vanishes or a file whose size
// changes before it is archived shows up in checkImage. An error may leave the temporary file
// behind; run then calls discardImage.
int ImageWork::makeImage()
{
    std::map<std::string, ImageEntry> expected;
    uint64_t total = 0;
    if (const int err = listTree(m_folder.get(), "", m_folderStat.st_dev, 0, expected, total)) {
        fileWorkLog(1, "archive image: the working folder cannot be read: " + std::to_string(err));
        return err;
    }
    // Only a taken name leads to another try; any other error ends the job. The temporary file
    // lies in the archive's own folder so that the later rename stays within one file system.
    for (int attempt = 0; attempt < 8 && !m_image; ++attempt) {
        const std::string name = "." + m_archiveLeaf + "." + imageNameSuffix();
        m_image = UniqueFd(::openat(m_archiveParent.get(),
                                    name.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    0600));
        if (m_image)
            m_imageName = name;
        else if (errno != EEXIST)
            return errno;
    }
    if (!m_image)
        return EEXIST;
    if (::fstat(m_image.get(), &m_imageStat) != 0)
        return errno;
    if (const int err = runArchiver(total))
        return err;
    send(Value::dictionary({{"verifying", true}}));
    if (const int err = checkImage(expected))
        return err;
    // The image's data must have reached the disk before the rename, because run removes the only
    // other copy afterwards.
    if (::fchmod(m_image.get(), 0600) != 0 || ::fsync(m_image.get()) != 0)
        return errno;
    // Never over anything that appeared at the archive path meanwhile.
    if (::renameat2(m_archiveParent.get(),
                    m_imageName.c_str(),
                    m_archiveParent.get(),
                    m_archiveLeaf.c_str(),
                    RENAME_NOREPLACE)
        != 0)
        return errno;
    // The file now bears its final name, so discardImage must no longer touch it.
    m_imageName.clear();
    return 0;
}

bool ImageWork::run()
{
    const int err = makeImage();
    if (err == 0) {
        struct stat st
        {};
        // The folder is removed only if its name still leads to the folder that was archived. A
        // failed removal is logged, yet the job counts as made because the image is complete and
        // in place.
        if (::fstatat(m_folderParent.get(), m_folderLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && sameImageFile(st, m_folderStat)) {
            if (const int removed = removeTreeOnDeviceAt(m_folderParent.get(), m_folderLeaf))
                fileWorkLog(1,
                            "archive image: the working folder " + m_folderPath
                                + " could not be removed: " + std::to_string(removed));
        }
        fileWorkLog(10, "archive image: made " + m_archivePath);
        return true;
    }
    discardImage();
    fileWorkLog(1,
                "archive image: failed to make " + m_archivePath
                    + " with error: " + std::to_string(err));
    if (err != ECANCELED)
        send(Value::dictionary({{"error", "failed"},
                                {"info", "IMAGE"},
                                {"fspath", m_archivePath},
                                {"RSError", imagePosixError(err)}}));
    return false;
}

// The daemon's side: the request, the folder's record, and the relay
// between the worker and the block.
class ImageRelay
{
public:
    ImageRelay(const ClientIdentity &who,
               Value arguments,
               RSProgressBlock block,
               RSStartBlock started)
        : m_who(who)
        , m_arguments(std::move(arguments))
        , m_progress(std::make_shared<RSProgressDelivery>(std::move(block), "archive image"))
        , m_started(std::move(started))
    {}

    void run();

private:
    // The callback and status are copied into the task, so it does not depend on this relay still
    // existing when the main loop runs it.
    void answerStart(const Status &status)
    {
        RunLoop::main().perform([started = m_started, status] {
            if (started)
                started(status);
        });
    }
    // The working folder is the user's to make into an image again.
    void giveBack()
    {
        if (m_claimed)
            recordArchiveFolder(m_who.uid, m_folder);
        m_claimed = false;
    }

    ClientIdentity m_who;
    Value m_arguments;
    std::shared_ptr<RSProgressDelivery> m_progress;
    RSStartBlock m_started;
    struct stat m_folder
    {};
    // True from the moment this job dropped the folder's record; giveBack then restores it once at
    // most.
    bool m_claimed = false;
};

void ImageRelay::run()
{
    const std::string where
        = m_arguments["folder"].toString() + " -> " + m_arguments["archivePath"].toString();
    auto work = CallerWork::start(m_who, kArchiveImageJob, m_arguments);
    if (!work) {
        server().log(1, "archive image: the worker did not start: " + work.error().describe());
        answerStart(work.error());
        return;
    }
    std::optional<Value> message;
    // A worker that cannot even open the folder skips the identity and sends "ready" NO at once;
    // that message is taken by the else branch below.
    if (auto first = (*work)->receive(); first && *first && (**first).contains("folderDevice")) {
        m_folder.st_dev = dev_t((**first)["folderDevice"].toUInt64());
        m_folder.st_ino = ino_t((**first)["folderInode"].toUInt64());
        // One image job per folder at a time; a failed one hands it back.
        const bool ours = isArchiveFolderOf(m_who.uid, m_folder);
        if (ours) {
            // The record goes before the go is sent, so a second request for the same folder is
            // refused while this one runs.
            forgetArchiveFolder(m_folder);
            m_claimed = true;
        }
        if ((*work)->send(Value::dictionary({{"go", ours}})) && ours)
            if (auto second = (*work)->receive(); second && *second)
                message = **second;
        if (!ours) {
            (*work)->finish();
            answerStart(
                Error::posix(EPERM, "no archive job of this user filled the folder", where));
            return;
        }
    } else if (first && *first) {
        message = **first;
    }
    if (!message || !(*message)["ready"].toBool()) {
        const int code = message ? int((*message)["code"].toInt64(EIO)) : EIO;
        (*work)->finish();
        giveBack();
        answerStart(Error::posix(
            code > 0 ? code : EIO, "the working folder or archive path is refused", where));
        return;
    }
    answerStart({});

    bool done = false, made = false, failed = false, stopSent = false;
    for (;;) {
        auto next = (*work)->receive(std::chrono::milliseconds(250));
        // The stop request is looked at when 250 ms pass without a message. stopSent is set only
        // if the send worked, so a failed send is tried again.
        if (!next && next.error().code == ETIMEDOUT) {
            if (!stopSent && m_progress->stopRequested())
                stopSent = bool((*work)->send(Value::dictionary({{"stop", true}})));
            continue;
        }
        // An error or a closed channel ends the relay; "done" alone does not, so the loop reads
        // until the worker has closed its side.
        if (!next || !*next)
            break;
        const Value &m = **next;
        if (const Value *progress = m.find("progress"); progress && progress->isDictionary()) {
            failed = failed || progress->contains("error");
            m_progress->send(*progress);
        } else if (m["done"].toBool()) {
            done = true;
            made = m["made"].toBool();
        }
    }
    const bool ended = (*work)->finish();
    // After a made image the record stays dropped: the folder is gone, and its inode number could
    // later belong to another folder.
    if (!done || !ended || !made)
        giveBack();
    // Covers a worker that died without reporting. An error already passed on is not sent twice,
    // and a stopped job, which ends with done but not made, gets only the end.
    if ((!done || !ended) && !failed)
        m_progress->send(Value::dictionary({{"error", "failed"},
                                            {"info", "IMAGE"},
                                            {"fspath", m_arguments["archivePath"].toString()},
                                            {"RSError", imagePosixError(EIO)}}));
    m_progress->send(std::nullopt);
    m_progress->waitForDeliveries();
}

} // namespace

// Recording the same folder for the same user twice leaves one record; another user's record of it
// is kept separately.
void recordArchiveFolder(uid_t uid, const struct stat &folder)
{
    std::lock_guard lock(archiveFolderRegistryMutex());
    for (const FolderRecord &r : archiveFolderRegistry())
        if (r.uid == uid && r.dev == folder.st_dev && r.ino == folder.st_ino)
            return;
    archiveFolderRegistry().push_back(FolderRecord{uid, folder.st_dev, folder.st_ino});
}

bool isArchiveFolderOf(uid_t uid, const struct stat &folder)
{
    std::lock_guard lock(archiveFolderRegistryMutex());
    for (const FolderRecord &r : archiveFolderRegistry())
        if (r.uid == uid && r.dev == folder.st_dev && r.ino == folder.st_ino)
            return true;
    return false;
}

// Drops the folder's records for all users, as only device and inode are compared.
void forgetArchiveFolder(const struct stat &folder)
{
    std::lock_guard lock(archiveFolderRegistryMutex());
    std::erase_if(archiveFolderRegistry(), [&](const FolderRecord &r) {
        return r.dev == folder.st_dev && r.ino == folder.st_ino;
    });
}

// The return value tells whether the conversation worked, not whether an image was made: a refused
// or failed job returns 0 after reporting it, and 1 means the ready message could not be sent.
int archiveImageWork(CallerChannel &channel, const Value &arguments)
{
    ImageWork work(channel);
    if (const int err
        = work.open(arguments["folder"].toString(), arguments["archivePath"].toString())) {
        (void) channel.send(Value::dictionary({{"ready", false}, {"code", int64_t(err)}}));
        return 0;
    }
    if (!channel.send(Value::dictionary({{"ready", true}})))
        return 1;
    const bool made = work.run();
    (void) channel.send(Value::dictionary({{"done", true}, {"made", made}}));
    return 0;
}

Status RSEngine::makeArchiveImage(const Value &args,
                                  const ClientIdentity &who,
                                  RSProgressBlock block,
                                  RSStartBlock started)
{
    const Value &folder = args["folder"];
    const Value &archive = args["archivePath"];
    if (!folder.isString() || !archive.isString())
        return Error::posix(EINVAL, "no working folder or archive path");
    if (!block)
        return Error::posix(EINVAL, "no progress block");
    // Only the two checked strings are handed to the worker. The thread's function holds the
    // shared pointer, which keeps the relay alive until run returns.
    auto relay = std::make_shared<ImageRelay>(
        who,
        Value::dictionary({{"folder", folder.asString()}, {"archivePath", archive.asString()}}),
        std::move(block),
        std::move(started));
    return startRelayThread([relay] { relay->run(); });
}

} // namespace kr
