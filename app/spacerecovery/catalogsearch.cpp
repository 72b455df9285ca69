/*
 * Walks a folder tree depth first and hands each file or folder that may be offered to the filter
 * of the chosen plan; matches go to the controller as results. A plan method fills a state and
 * passes it to startPlan(), which leads to searchCatalogInBackground(), off the main thread. There
 * the search that creates the shared cache of a root walks the disk and records nodes, while
 * another search of that root replays the nodes without reading folders. A private walk shares
 * nothing. Cancelled and failed searches also end with a queued completion, so that whoever counts
 * searches can finish.
 */
#include "app/spacerecovery/catalogsearch.h"

#include "app/spacerecovery/filters.h"
#include "framework/bundleinfo.h"
#include "framework/product/productlogger.h"
#include "platform/executableheader.h"
#include "platform/fileio.h"
#include "platform/files.h"
#include "platform/packages.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kr {

namespace {

// Counts the folders read by all walks of the process. A replay adds nothing, so two readings tell
// whether a search in between read folders from disk.
std::atomic<uint64_t> g_foldersRead{0};
std::mutex g_hookMutex;
std::function<void(const std::string &)> g_beforeFolder;

// glibc's struct statx keeps the mount id in its first spare word.
static_assert(offsetof(struct statx, stx_dev_minor) == 0x8c);
// The spare word follows stx_dev_minor, a 4-byte field at 0x8c, and so starts at 0x90. The
// assertion above stops the build if that layout differs.
constexpr size_t kMountIdOffset = 0x90;

uint64_t mountIdOf(const struct statx &stx)
{
    uint64_t id;
    std::memcpy(&id, reinterpret_cast<const char *>(&stx) + kMountIdOffset, sizeof id);
    return id;
}

// Creation date and mount id may be missing from an answer, so stx_mask has to be checked for
// these two before their values are used.
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_SIZE | STATX_BLOCKS
                                | STATX_ATIME | STATX_MTIME | STATX_BTIME | STATX_MNT_ID;

UTCDateTime dateOf(const struct statx_timestamp &t)
{
    return UTCDateTime::fromUnix(t.tv_sec, t.tv_nsec);
}

// The catalog information of `name` in `folder` ("" with AT_EMPTY_PATH for
// the folder itself). Answers the errno on failure.
int readCatalogInfo(int folder, const char *name, KRCatalogInfo &info, uint32_t &nlink)
{
    struct statx stx
    {};
    // The entry itself is examined, not the target of a link, and no automount is triggered.
    // AT_STATX_DONT_SYNC accepts cached attributes, so a network file system need not be asked
    // about each entry.
    int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
    if (!*name)
        flags |= AT_EMPTY_PATH;
    if (::statx(folder, name, flags, kStatxMask, &stx) != 0)
        return errno;
    // A failed statx has returned above and left the caller's old values in place; they must not
    // be used after an error.
    info = {};
    info.mode = stx.stx_mode;
    if (S_ISDIR(stx.stx_mode))
        info.nodeFlags |= KRNodeIsDirectory;
    nlink = stx.stx_nlink;
    // Folders usually have a link count above 1 too, so the flag is kept to regular files.
    if (S_ISREG(stx.stx_mode) && stx.stx_nlink > 1)
        info.nodeFlags |= KRNodeHardLink;
    // Without a mount id the device number serves instead, major in the upper 32 bits and minor in
    // the lower: 8 and 1 give 0x800000001.
    info.volume = (stx.stx_mask & STATX_MNT_ID)
                      ? mountIdOf(stx)
                      : (uint64_t(stx.stx_dev_major) << 32 | stx.stx_dev_minor);
    if (stx.stx_mask & STATX_BTIME)
        info.createDate = dateOf(stx.stx_btime);
    info.contentModDate = dateOf(stx.stx_mtime);
    info.accessDate = dateOf(stx.stx_atime);
    info.dataLogicalSize = stx.stx_size;
    // statx counts in units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes. A sparse file can occupy less than its logical size.
    info.dataPhysicalSize = stx.stx_blocks * 512;
    // Combined with makedev() so that it compares equal to the st_dev values openFilesSnapshot()
    // collects.
    info.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    info.inode = stx.stx_ino;
    return 0;
}

// Whether the folder `name` in `folder` is a package: a package name, or a
// folder holding "Contents/Info.plist".
bool isPackageFolderContents(int folder, const std::string &name)
{
    if (isPackageName(name))
        return true;
    struct stat st
    {};
    const std::string info = name + "/Contents/Info.plist";
    return ::fstatat(folder, info.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Opens a folder for reading its entries: never through a link, without
// updating its access date where allowed.
int openFolder(int parent, const char *name, bool followLink)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME | (followLink ? 0 : O_NOFOLLOW);
    for (;;) {
        int fd = ::openat(parent, name, flags);
        if (fd >= 0)
            return fd;
        if (errno == EINTR)
            continue;
        // Linux refuses O_NOATIME with EPERM to a caller who neither owns the folder nor has the
        // privilege. The flag is dropped and the open repeated; a second EPERM finds the flag gone
        // and is returned, so this retry happens once.
        if (errno == EPERM && (flags & O_NOATIME)) {
            flags &= ~O_NOATIME;
            continue;
        }
        return -1;
    }
}

// All entries of a folder in one growing buffer. Answers the errno.
int readAllEntries(int fd, std::vector<char> &buffer, size_t &used)
{
    used = 0;
    // The buffer is reused from folder to folder and only grows. Bytes from `used` on may be left
    // over from an earlier folder.
    if (buffer.size() < 32768)
        buffer.resize(32768);
    for (;;) {
        // Doubles early so that room for further entries remains: with 32768 bytes and 30000 used,
        // only 2768 are free and the buffer becomes 65536.
        if (buffer.size() - used < 4096)
            buffer.resize(buffer.size() * 2);
        const long n = ::syscall(SYS_getdents64, fd, buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EINVAL) { // no room for the next entry
                buffer.resize(buffer.size() * 2);
                continue;
            }
            return errno;
        }
        if (n == 0)
            return 0;
        used += size_t(n);
    }
}

// `name` points into the buffer filled by readAllEntries(), so an entry is valid only until that
// buffer is filled again or resized. readFolder() is done with its entries before the next folder
// is read, and Subfolder keeps a copy of the name.
struct RawEntry
{
    const char *name;
    unsigned char type;
};

std::vector<RawEntry> entriesOf(const std::vector<char> &buffer, size_t used)
{
    // Mirrors the record layout of getdents64. d_name is declared with one byte but runs on to its
    // terminating zero; d_reclen, not the size of this type, leads to the next record.
    struct LinuxDirent64
    {
        uint64_t d_ino;
        int64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
    };
    std::vector<RawEntry> out;
    for (size_t pos = 0; pos < used;) {
        const auto *d = reinterpret_cast<const LinuxDirent64 *>(buffer.data() + pos);
        pos += d->d_reclen;
        const char *name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        out.push_back({name, d->d_type});
    }
    return out;
}

bool endsWithNoCase(const std::string &text, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && ::strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

bool containsNoCase(const std::string &text, const char *needle)
{
    return ::strcasestr(text.c_str(), needle) != nullptr;
}

std::string lastComponent(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string &folder, const std::string &name)
{
    // The root "/" already ends in a separator: "run" below it gives "/run", not "//run".
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string dataHome()
{
    // A relative XDG_DATA_HOME is passed over, as is an empty HOME. With neither usable the answer
    // is empty, and searchCatalog() then sets no trash path.
    if (const char *x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
        return x;
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share";
    return {};
}

// (device, inode) of every regular file some process keeps open, as far as
// this process may look into /proc/<pid>/fd.
std::set<std::pair<uint64_t, uint64_t>> openFilesSnapshot()
{
    // Taken once at the start of a walk, so a file opened later is not in the set. Without /proc
    // the set is empty and no file counts as open.
    std::set<std::pair<uint64_t, uint64_t>> open;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return open;
    while (dirent *p = ::readdir(proc)) {
        if (p->d_name[0] < '1' || p->d_name[0] > '9')
            continue;
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = ::opendir(fdDir.c_str());
        if (!fds)
            continue;
        while (dirent *f = ::readdir(fds)) {
            if (f->d_name[0] == '.')
                continue;
            struct stat st
            {};
            // Flags of 0 follow the descriptor's link, so the numbers are those of the open file
            // and not of the link in /proc.
            if (::fstatat(::dirfd(fds), f->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
                open.emplace(uint64_t(st.st_dev), uint64_t(st.st_ino));
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return open;
}

// A name of /proc/swaps with its blanks written as "\\040".
std::string unescapeOctal(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit((unsigned char) text[i + 1])) {
            // The digits 040 read in base 8 give 32, a blank. Adding 3 here and 1 in the loop
            // steps over all four characters of the escape.
            out += char(std::stoi(text.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The active swap files: never offered.
std::set<std::string> swapFiles()
{
    std::set<std::string> files;
    std::ifstream in("/proc/swaps");
    std::string line;
    std::getline(in, line); // heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, type;
        // Swap partitions have another type and are left out, since the walk compares file paths
        // only.
        if (fields >> name >> type && type == "file")
            files.insert(unescapeOctal(name));
    }
    return files;
}

// What the walk knows for one search, beside the state.
struct WalkContext
{
    std::set<std::pair<uint64_t, uint64_t>> openFiles;
    std::set<std::string> swaps;
    // System folders at the top of the root's volume.
    std::set<std::string> systemFolders;
    // Stays empty when no data home is known; an entry's path is never empty, so nothing matches
    // it then.
    std::string userTrash;
    std::string userDataHome;
};

// A folder to enter once its parent has been read completely. `info` comes from the parent's
// reading and later fills the folder's node; `package` marks everything below as lying inside a
// package.
struct Subfolder
{
    std::string name;
    KRCatalogInfo info;
    bool package = false;
};

// An entry's catalog information read ahead of its turn, with its file
// opened and the first block's read already under way where the walk reads
// the header.
struct PreparedEntry
{
    int err = 0;
    uint32_t nlink = 0;
    KRCatalogInfo info;
    UniqueFd file;
};

// How many entries of a folder are prepared ahead of the one at hand: the
// header reads of that many files are in flight at once on a cold cache.
constexpr size_t kPrepareAhead = 64;

// One folder on the walk's stack. Its descriptor stays open while subfolders remain, because they
// are opened relative to it, and `next` is the index of the one to enter next. The stack takes the
// place of recursion, so a deep tree costs open descriptors but no call depth.
struct Frame
{
    UniqueFd fd;
    std::string path;
    KRItemCacheNode *node = nullptr;
    bool inPackage = false;
    int64_t depth = 0;
    std::vector<Subfolder> subfolders;
    size_t next = 0;
};

Error folderError(int err, const std::string &path)
{
    Error e = Error::posix(err, {}, path);
    e.info["path"] = path;
    return e;
}

} // namespace

uint64_t KRItemSearchByCatalog::foldersReadFromDisk()
{
    return g_foldersRead.load();
}

// The lock covers only the exchange of the hook. beforeFolder() copies the hook under it and calls
// the copy unlocked, so a slow hook, or one that sets another hook, does not hold the lock.
void KRItemSearchByCatalog::setBeforeFolderHook(std::function<void(const std::string &)> hook)
{
    std::lock_guard lock(g_hookMutex);
    g_beforeFolder = std::move(hook);
}

static void beforeFolder(const std::string &path)
{
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_beforeFolder;
    }
    if (hook)
        hook(path);
}

KRItemSearchByCatalog::KRItemSearchByCatalog(std::string source, bool ignoringSystemFiles)
    : KRItemSearchController(std::move(source), ignoringSystemFiles)
{}

// Splits at each "/" and drops the components "Users" and "Applications" wherever they stand. The
// leading slash yields an empty first part: "/Users/me/Library" gives "", "me", "Library".
// Positions in the result therefore do not match positions in the path.
std::vector<std::string> KRItemSearchByCatalog::componentsOfPath(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        std::string part
            = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part != "Users" && part != "Applications")
            parts.push_back(std::move(part));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Tests only the criteria whose bit is set. Lower bounds are inclusive and upper bounds exclusive:
// with a lower size of 1000, a file of 1000 bytes passes and one of 999 does not. A bound of zero
// sets no limit, and folders are not tested for size.
bool matchCatalogCriteria(const KRCatalogInfo &info, const KRCatalogSearchState &state)
{
    if ((state.searchBits & KRSearchLogicalSize) && !info.isFolder()) {
        const uint64_t size = info.logicalSize();
        if (size < state.lowerBounds.dataLogicalSize)
            return false;
        if (state.upperBounds.dataLogicalSize != 0 && size >= state.upperBounds.dataLogicalSize)
            return false;
    }
    if (state.searchBits & KRSearchAccessDate) {
        // A last-used date known for the node takes precedence over the file system's access date.
        // NaN means it is unknown; otherwise kUnixOffset shifts it to Unix seconds before the
        // conversion.
        UTCDateTime date = info.accessDate;
        if (state.currentNode && !std::isnan(state.currentNode->lastUsedDate))
            date = UTCDateTime::fromUnixTime(state.currentNode->lastUsedDate
                                             + Value::Date::kUnixOffset);
        // A zero access date means unknown and passes both bounds: it is exempt here, and in the
        // next test it compares as earlier than any bound that is set.
        if (!date.isZero() && !state.lowerBounds.accessDate.isZero()
            && compareDates(date, state.lowerBounds.accessDate) < 0)
            return false;
        if (!state.upperBounds.accessDate.isZero()
            && compareDates(date, state.upperBounds.accessDate) >= 0)
            return false;
    }
    if (state.searchBits & KRSearchContentModDate) {
        const UTCDateTime &date = info.contentModDate;
        if (!state.lowerBounds.contentModDate.isZero()
            && compareDates(date, state.lowerBounds.contentModDate) < 0)
            return false;
        if (!state.upperBounds.contentModDate.isZero()
            && compareDates(date, state.upperBounds.contentModDate) >= 0)
            return false;
    }
    return true;
}

Value makeResultDictionary(const KRCatalogInfo &info, std::string path, Value::Dictionary extra)
{
    // Keys in their order, each placed at the end.
    Value::Dictionary d;
    // The hint only saves looking for the place, and does so as long as the puts below stay in
    // ascending byte order, in which capitals come before "path".
    auto put
        = [&d](const char *key, Value value) { d.emplace_hint(d.end(), key, std::move(value)); };
    auto putDate = [&put](const char *key, const UTCDateTime &date) {
        if (!date.isZero())
            put(key, Value::Date::fromUnixTime(date.unixTime()));
    };
    putDate("KRFileAccessDate", info.accessDate);
    putDate("NSFileCreationDate", info.createDate);
    putDate("NSFileModificationDate", info.contentModDate);
    // The size reported is the space occupied, whereas matchCatalogCriteria() compares the logical
    // size.
    put("NSFileSize", info.physicalSize());
    put("NSFileType", info.isFolder() ? "NSFileTypeDirectory" : "NSFileTypeRegular");
    put("path", std::move(path));
    // Merged last, so an extra value replaces a standard one under the same key.
    for (auto &[key, value] : extra)
        d[key] = std::move(value);
    return Value(std::move(d));
}

Value makeResultDictionary(const KRCatalogInfo &info,
                           const std::string &path,
                           KRCatalogSearchState &state)
{
    // The additions move out of the state, and the clear leaves it empty for certain, so those of
    // one match cannot show up in the next.
    Value result = makeResultDictionary(info, path, std::move(state.extra));
    state.extra.clear();
    return result;
}

// Answers null, with an error queued, when the source cannot be resolved or is not a folder. The
// state gets the resolved path, so a link to a folder and the folder itself lead to the same
// cache.
std::unique_ptr<KRCatalogSearchState> KRItemSearchByCatalog::createCatalogState()
{
    auto state = std::make_unique<KRCatalogSearchState>();
    const std::string source = this->source();
    struct stat st
    {};
    char *real = ::realpath(source.c_str(), nullptr);
    const int err = real ? (::stat(real, &st) == 0 ? 0 : errno) : errno;
    if (err != 0 || !S_ISDIR(st.st_mode)) {
        std::free(real);
        // `err` is 0 here when the path exists but is not a folder. Missing and denied paths get
        // codes of their own; other errors keep their errno.
        Error e = err == 0                            ? osStatusError(-50)
                  : (err == ENOENT || err == ENOTDIR) ? osStatusError(-43)
                  : (err == EACCES || err == EPERM)   ? osStatusError(-5000)
                                                      : Error::posix(err);
        queueError(std::move(e));
        return nullptr;
    }
    state->rootPath = real;
    std::free(real);
    // The state shares ownership of the controller, so `search` stays valid for as long as the
    // state exists.
    state->search = std::static_pointer_cast<KRItemSearchController>(shared_from_this());
    state->apps = m_apps;
    return state;
}

// The plan methods below all end here, with null when createCatalogState() has already queued its
// error.
void KRItemSearchByCatalog::startPlan(std::unique_ptr<KRCatalogSearchState> state)
{
    if (!state) {
        // Nothing is walked; the delegate still learns that this search is
        // over, so that whoever counts searches can finish.
        queueError(Error::posix(ENOENT));
        markStarted();
        queueCompletion();
        return;
    }
    startSearch(std::move(state));
}

void KRItemSearchByCatalog::startSearch(std::unique_ptr<KRCatalogSearchState> state)
{
    markStarted();
    auto self = std::static_pointer_cast<KRItemSearchByCatalog>(shared_from_this());
    if (RunLoop::isMainThread()) {
        // The shared_ptr around the unique_ptr keeps the lambda copyable. The captured `self`
        // keeps the controller alive until the walk has ended.
        auto shared = std::make_shared<std::unique_ptr<KRCatalogSearchState>>(std::move(state));
        Queue::global().async(
            [self, shared] { self->searchCatalogInBackground(std::move(*shared)); });
    } else {
        // Away from the main thread the search runs in place, so the plan method returns only when
        // the search is over.
        searchCatalogInBackground(std::move(state));
    }
}

// Decides between walking and replaying. cacheForPath() reports through `created` whether this
// call made the cache: its maker walks the disk and freezes the cache at the end, any other search
// replays it. A private walk fills a cache of its own that is not registered for the root.
void KRItemSearchByCatalog::searchCatalogInBackground(std::unique_ptr<KRCatalogSearchState> state)
{
    const std::string root = state->rootPath;
    bool created = false;
    if (state->privateWalk) {
        state->cache = std::make_shared<KRItemCache>();
        state->building = true;
    } else {
        state->cache = cacheForPath(root, &created);
        state->building = created;
    }
    // The walk keeps its own hold on the list it fills: a flush (leaving the
    // tool, the next run) detaches the list at once, but the nodes the walk
    // still points at stay until it lets go.
    struct WriterHold
    {
        std::unique_ptr<KRItemCacheContext> context;
        ~WriterHold() { KRItemCache::releaseCacheContext(std::move(context)); }
    } hold;
    if (state->building)
        hold.context = state->cache->cacheContext();
    // A walk that ends early takes its own cache away, never one a later
    // run of the same root has made since.
    auto dropCache = [&] {
        // The registration goes first, so that a new search no longer finds the cache; then the
        // cache is invalidated for those that already hold it.
        if (!state->privateWalk)
            removeCacheForPath(root, state->cache);
        state->cache->invalidate();
    };
    queueStart();
    if (!cancelled()) {
        if (auto main = QMBundleInfo::mainBundle()) {
            state->mainBundlePath = main->bundlePath();
            state->mainBundleIdentifier = main->bundleIdentifier();
        }
        try {
            if (state->building) {
                searchCatalog(*state);
                // A cancelled walk leaves the list incomplete, and a later search would replay it
                // as if it were whole. It is therefore dropped and not frozen.
                if (cancelled())
                    dropCache();
                else
                    state->cache->freeze();
            } else {
                auto context = state->cache->cacheContext();
                // The state only borrows the context; `context` owns it, and the pointer is
                // cleared before the release.
                state->cacheContext = context.get();
                searchCatalogCache(*state);
                state->cacheContext = nullptr;
                KRItemCache::releaseCacheContext(std::move(context));
            }
            // Other searches of the root no longer wait for this one.
            if (state->finish && !cancelled())
                state->finish(*state);
        } catch (const std::exception &e) {
            // Standard exceptions end here, std::bad_alloc from the walk included, so that the
            // completion below is still queued.
            KRLog("space-recovery search of %s failed: %s", root.c_str(), e.what());
            if (state->building)
                dropCache();
        }
    } else if (created) {
        // Cancelled before the walk began: the cache was registered by this call but holds
        // nothing, and the next search would otherwise replay it.
        dropCache();
    }
    queueCompletion();
}

// Walks the disk. readFolder() reads one whole folder, offers its entries and collects its
// subfolders; the loop at the end takes those from a stack one at a time. A folder's entries are
// therefore offered before anything deeper.
void KRItemSearchByCatalog::searchCatalog(KRCatalogSearchState &state)
{
    WalkContext walk;
    walk.openFiles = openFilesSnapshot();
    walk.swaps = swapFiles();
    // The system folders are looked for below the mount point of the root: on a volume mounted at
    // /mnt/old, "/etc" becomes "/mnt/old/etc".
    const std::string top = mountPointForPath(state.rootPath);
    for (const char *sys :
         {"/run", "/var/run", "/etc", "/var/lib", "/var/spool/cron", "/var/spool/at"})
        walk.systemFolders.insert(top == "/" ? std::string(sys) : top + sys);
    walk.userDataHome = dataHome();
    if (!walk.userDataHome.empty())
        walk.userTrash = walk.userDataHome + "/Trash";

    // These are reused for each folder to save allocations. readFolder() must not be entered again
    // while it runs, as the inner call would overwrite them.
    std::vector<char> buffer;
    std::vector<PreparedEntry> prepared;
    std::vector<Frame> stack;
    std::string entryPath, entryName;
    // The node of the file at hand in a private walk.
    constexpr size_t kScratchName = 255;
    // The name of 255 blanks makes room for names up to that length when fillEntry() rewrites the
    // node. A file with a longer name gets a node of its own through addEntry().
    KRItemCacheNodePtr scratch
        = KRItemCache::entryWithName(std::string(kScratchName, ' '), KRCatalogInfo{});
    if (!scratch)
        throw std::bad_alloc();
    // The state never keeps the scratch node past the walk.
    struct ForgetCurrentNode
    {
        KRCatalogSearchState &state;
        // Declared after `scratch`, so this runs first on the way out, while the node still
        // exists.
        ~ForgetCurrentNode() { state.currentNode = nullptr; }
    } forgetCurrentNode{state};

    // Reads one opened folder: its node, its entries, its results; fills
    // its subfolders. Answers false when the walk must stop.
    auto readFolder = [&](Frame &frame, KRCatalogInfo folderInfo) {
        g_foldersRead.fetch_add(1, std::memory_order_relaxed);
        ++state.foldersRead;
        if (frame.inPackage)
            folderInfo.nodeFlags |= KRNodeInPackage;
        // Only the root's node carries a full path; deeper nodes carry one component and hang
        // below their parent. The node is made before the entries are read, so a folder that
        // cannot be listed is recorded all the same.
        frame.node
            = state.cache->addEntry(frame.depth == 0 ? frame.path : lastComponent(frame.path),
                                    folderInfo,
                                    state.parentNode);
        state.parentNode = frame.node;

        size_t used = 0;
        if (const int err = readAllEntries(frame.fd.get(), buffer, used)) {
            // Denied and vanished folders are reported and passed over. Any other error, EIO for
            // example, also cancels the search, and a cache being built is then dropped.
            state.search->queueError(folderError(err == EPERM ? EACCES : err, frame.path));
            if (err != EACCES && err != EPERM && err != ENOENT && err != ENOTDIR && err != ESTALE)
                state.search->cancel();
            return;
        }
        const std::vector<RawEntry> entries = entriesOf(buffer, used);
        if (entries.empty())
            return;
        // Entries of the root have depth 1, the only depth at which skippedByName() applies the
        // ignored names.
        state.depth = frame.depth + 1;
        state.pathComponents = componentsOfPath(frame.path);
        const bool swapFolder = containsNoCase(frame.path, "/private/var/vm");
        const std::string folderName = lastComponent(frame.path);
        const bool supportFolder = ::strcasecmp(folderName.c_str(), "Application Support") == 0
                                   || frame.path == walk.userDataHome;
        state.folderResults.clear();
        bool denied = false;
        // The folder's path with its separator, then each entry's name.
        std::string &path = entryPath;
        path.assign(frame.path);
        if (path.empty() || path.back() != '/')
            path += '/';
        // `path` is cut back to this length before each name is appended, so the folder part is
        // written once per folder.
        const size_t prefix = path.size();

        // Entries left out by their name or type alone, never examined.
        auto skippedByName = [&](const RawEntry &raw) {
            // DT_UNKNOWN, which some file systems return, is not skipped here; the mode from statx
            // decides later.
            if (raw.type == DT_LNK || raw.type == DT_FIFO || raw.type == DT_SOCK
                || raw.type == DT_CHR || raw.type == DT_BLK)
                return true;
            if (state.depth == 1 && state.search->ignored().count(raw.name))
                return true;
            if (endsWithNoCase(raw.name, ".lproj"))
                return true;
            return swapFolder && ::strcasecmp(raw.name, "sleepimage") != 0;
        };
        // A ring of the entries from the one at hand on.
        prepared.resize(kPrepareAhead + 1);
        // With 65 slots the entry at hand and the 64 after it never share one. Entry 65 reuses
        // slot 0, and it is prepared only when the turn of entry 0 is over.
        auto slot
            = [&](size_t index) -> PreparedEntry & { return prepared[index % prepared.size()]; };
        size_t preparedUpTo = 0;
        // Reads each entry's catalog information ahead of its turn; where
        // the walk reads the headers of files, opens the file and starts
        // reading its first block (the header, and the block a duplicate
        // comparison reads first) without waiting for it.
        auto prepareUpTo = [&](size_t end) {
            for (end = std::min(end, entries.size()); preparedUpTo < end; ++preparedUpTo) {
                PreparedEntry &p = slot(preparedUpTo);
                const RawEntry &raw = entries[preparedUpTo];
                p.file.reset();
                if (skippedByName(raw)) {
                    // The slot may still hold the information of an earlier entry; the error keeps
                    // it from being used.
                    p.err = ENOENT;
                    continue;
                }
                p.err = readCatalogInfo(frame.fd.get(), raw.name, p.info, p.nlink);
                // A header is wanted only from a regular file with a single link and at least 8192
                // bytes, in a walk that is not private. The size limit has to agree with the one
                // tested before the header is read below.
                if (p.err != 0 || state.privateWalk || !S_ISREG(p.info.mode)
                    || (p.info.nodeFlags & KRNodeHardLink) || p.info.dataLogicalSize < 8192)
                    continue;
                if (auto fd = openFileUntouched(raw.name, frame.fd.get())) {
                    // Only the header is read: no read-ahead of the rest of
                    // the file.
                    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_RANDOM);
                    ::posix_fadvise(fd->get(), 0, kDuplicateBlock, POSIX_FADV_WILLNEED);
                    p.file = std::move(*fd);
                }
            }
        };

        for (size_t index = 0; index < entries.size(); ++index) {
            const RawEntry &raw = entries[index];
            std::string &name = entryName;
            name.assign(raw.name);
            bool skip = skippedByName(raw);
            KRCatalogInfo info;
            UniqueFd headerFile;
            if (!skip && !denied) {
                // The first call prepares up to 65 entries; each later call adds the next one, so
                // the preparation stays 64 entries ahead.
                prepareUpTo(index + 1 + kPrepareAhead);
                PreparedEntry &p = slot(index);
                info = p.info;
                // Takes the descriptor out of the ring, so it is closed when this entry's turn
                // ends.
                headerFile = std::move(p.file);
                if (const int err = p.err) {
                    if (err == EACCES || err == EPERM) {
                        // The folder can be listed but not searched.
                        state.search->queueError(folderError(EACCES, frame.path));
                        // The error is reported once: the remaining entries are passed over
                        // without another, and subfolders already collected are still walked.
                        denied = true;
                    }
                    // An entry that disappeared between the listing and statx is dropped without
                    // an error.
                    skip = true;
                }
            }
            if (!skip && !denied) {
                const bool isDir = info.isFolder();
                const bool isFile = S_ISREG(info.mode);
                // A file with several links is neither offered nor recorded; deleting one of its
                // names would free no space while another remains.
                if ((!isDir && !isFile) || (info.nodeFlags & KRNodeHardLink))
                    skip = true;
                path.resize(prefix);
                path += name;
                // With the descriptor and the name a filter can reach the entry without resolving
                // the full path. The descriptor is lent for the filter call only and set back to
                // -1 below.
                state.folderFd = frame.fd.get();
                state.entryName = name;
                bool offer = !skip;
                if (!skip && isDir) {
                    // The subfolder has no node yet. With the pointer left at the previous file,
                    // matchCatalogCriteria() would judge the folder by that file's last-used date.
                    state.currentNode = nullptr;
                    bool descend = true;
                    // `descend` decides whether the folder is entered, `offer` whether it may be a
                    // result itself. A folder on another mount gets neither, which keeps the walk
                    // on the root's mount.
                    if (info.volume != state.volume)
                        descend = offer = false;
                    else if (::strcasecmp(name.c_str(), ".Trash") == 0
                             || ::strcasecmp(name.c_str(), ".indelible-info") == 0
                             || name.rfind(".Trash-", 0) == 0 || path == walk.userTrash)
                        descend = offer = false;
                    else if (walk.systemFolders.count(path))
                        descend = offer = false;
                    else {
                        // Matched anywhere in the path and without regard to case, unlike the
                        // exact paths in systemFolders.
                        for (const char *p : {"/private/var/run",
                                              "/private/etc",
                                              "/private/var/db",
                                              "/private/var/launchd",
                                              "/private/var/cron",
                                              "/private/var/at",
                                              "/Library/Receipts/db"})
                            if (containsNoCase(path, p))
                                descend = offer = false;
                    }
                    std::shared_ptr<const QMBundleInfo> bundle;
                    if (descend && isPackageFolderContents(frame.fd.get(), name))
                        bundle = QMBundleInfo::bundleWithPath(path);
                    if (descend && bundle) {
                        const std::string id = bundle->bundleIdentifier();
                        // An empty identifier must not match: when the main bundle has none
                        // either, each bundle without an identifier would be left out.
                        if (id.rfind("com.quenmoor", 0) == 0
                            || (!id.empty() && id == state.mainBundleIdentifier))
                            descend = offer = false;
                    }
                    // Tested only directly below "Application Support" or the user's data home; a
                    // folder of this name elsewhere is walked.
                    if (descend && supportFolder && ::strcasecmp(name.c_str(), "Korvane") == 0)
                        descend = offer = false;
                    if (descend) {
                        // Frameworks and dictionaries count as packages by their suffix, even
                        // without a bundle. The mark passes through Frame::inPackage to everything
                        // below.
                        const bool package = bundle || endsWithNoCase(name, ".framework")
                                             || endsWithNoCase(name, ".dictionary");
                        if (frame.inPackage || package)
                            info.nodeFlags |= KRNodeInPackage;
                        bool isSigned = false;
                        if (bundle && !state.privateWalk && !bundle->executablePath().empty()) {
                            // The main executable answers for the package: if its header can be
                            // read and shows a signature, the whole package counts as signed. A
                            // private walk omits this and so enters signed packages like any
                            // other.
                            const std::string exe = bundle->bundlePath() + "/Contents/MacOS/"
                                                    + bundle->executablePath();
                            bool sig = false;
                            isSigned = readExecutableHeader(exe, &sig) && sig;
                        }
                        if (isSigned) {
                            // A signed package is recorded as one node and not entered, so its
                            // contents appear neither in this walk nor in a replay. Other folders
                            // get their node when readFolder() reaches them.
                            info.nodeFlags |= KRNodeSigned | KRNodeInPackage;
                            state.currentNode = state.cache->addEntry(name, info, frame.node);
                        } else {
                            frame.subfolders.push_back({name, info, package});
                        }
                    }
                    // Withholds only the folder itself as a result; if it was collected above, it
                    // is still entered.
                    if (state.filesOnly)
                        offer = false;
                } else if (!skip && isFile) {
                    // No node is made for these, nor for the files found open, so a replay leaves
                    // them out as well.
                    if (name == ".DS_Store" || walk.swaps.count(path)) {
                        offer = false;
                    } else if (walk.openFiles.count({info.device, info.inode})) {
                        info.nodeFlags |= KRNodeForkOpen;
                        offer = false;
                    } else {
                        if (frame.inPackage)
                            info.nodeFlags |= KRNodeInPackage;
                        if (!state.privateWalk) {
                            // `headerFile` is empty when the file could not be opened ahead; the
                            // file then counts as unsigned.
                            if (info.dataLogicalSize >= 8192 && headerFile) {
                                bool sig = false;
                                if (readExecutableHeaderOfFile(headerFile.get(), &sig) && sig)
                                    info.nodeFlags |= KRNodeSigned;
                            }
                        } else {
                            info.nodeFlags |= KRNodePrivateWalk;
                        }
                        if (state.privateWalk && name.size() <= kScratchName) {
                            // Nothing replays a private walk and no entry
                            // lies below a file: one node, below the
                            // folder's, serves each file in turn.
                            KRItemCache::fillEntry(scratch.get(), name, info);
                            scratch->parent = frame.node;
                            state.currentNode = scratch.get();
                        } else {
                            try {
                                state.currentNode = state.cache->addEntry(name, info, frame.node);
                            } catch (const std::bad_alloc &) {
                                // Lack of memory for one node does not end the walk. The file is
                                // still offered, without a node, but a replay will not know it.
                                KRLog("failed to create cache entry for %s", path.c_str());
                                state.currentNode = nullptr;
                            }
                        }
                    }
                }
                if (offer && (!(info.nodeFlags & KRNodeSigned) || state.includeSigned)) {
                    // The exchange hands the filter's additions to the result; the clear below
                    // discards what a refusing filter left behind.
                    if (state.filter && state.filter(path, info, state))
                        state.folderResults.add(info, path, std::exchange(state.extra, {}));
                    state.extra.clear();
                }
                state.folderFd = -1;
            }
            if (state.search->cancelled())
                break;
        }
        // Files opened ahead of a cancel or a denial are closed.
        for (PreparedEntry &p : prepared)
            p.file.reset();
        // Results go out folder by folder. A folder without any still gives earlier results that
        // are due a chance to be delivered.
        if (!state.folderResults.empty())
            state.search->addResults(std::exchange(state.folderResults, {}));
        else
            state.search->deliverResultsIfDue();
    };

    // The root.
    Frame root;
    root.path = state.rootPath;
    beforeFolder(root.path);
    root.fd = UniqueFd(openFolder(AT_FDCWD, root.path.c_str(), true));
    KRCatalogInfo rootInfo;
    uint32_t nlink = 0;
    // The empty name makes readCatalogInfo() examine the opened descriptor, so the information
    // belongs to the very folder that will be read, even if the path has come to lead elsewhere.
    int err = root.fd ? readCatalogInfo(root.fd.get(), "", rootInfo, nlink) : errno;
    if (err != 0) {
        state.search->queueError(err == EACCES || err == EPERM ? folderError(EACCES, root.path)
                                                               : osStatusError(-43, root.path));
        // The cancel makes searchCatalogInBackground() drop the cache instead of freezing an empty
        // one.
        state.search->cancel();
        return;
    }
    state.volume = rootInfo.volume;
    state.parentNode = nullptr;
    readFolder(root, rootInfo);
    stack.push_back(std::move(root));

    while (!stack.empty() && !state.search->cancelled()) {
        // `top` refers into the vector. The push_back that ends a round may move the frames, so
        // `top` must not be used after it.
        Frame &top = stack.back();
        if (top.next >= top.subfolders.size()) {
            stack.pop_back();
            continue;
        }
        Subfolder &sub = top.subfolders[top.next++];
        Frame child;
        child.path = joinPath(top.path, sub.name);
        child.depth = top.depth + 1;
        child.inPackage = top.inPackage || sub.package;
        beforeFolder(child.path);
        // Opened relative to the parent's descriptor and without following links, so a folder
        // replaced by a link since the listing is not entered.
        child.fd = UniqueFd(openFolder(top.fd.get(), sub.name.c_str(), false));
        if (!child.fd) {
            const int e = errno;
            // Denied, or gone (or replaced) since the parent was read: the
            // folder is skipped and the walk goes on.
            const bool goOn = e == EACCES || e == EPERM || e == ENOENT || e == ENOTDIR
                              || e == ESTALE || e == ELOOP;
            state.search->queueError(folderError(e == EPERM ? EACCES : e, child.path));
            if (!goOn)
                state.search->cancel();
            continue;
        }
        // readFolder() hangs the child's node below parentNode and then points parentNode at the
        // child; hence it is set before the call and again after it.
        state.parentNode = top.node;
        readFolder(child, sub.info);
        state.parentNode = top.node;
        // Release the names of the subfolders already walked.
        if (!child.subfolders.empty())
            stack.push_back(std::move(child));
    }
}

// Runs the filter over recorded nodes. Sizes and dates are those of the walk that recorded them
// and are not read again.
void KRItemSearchByCatalog::searchCatalogCache(KRCatalogSearchState &state)
{
    Value::Array pending;
    std::string path;
    while (KRItemCacheNode *node = state.cache->nextEntry(*state.cacheContext, &path)) {
        if ((node->nodeFlags & KRNodeSigned) && !state.includeSigned)
            continue;
        if ((node->nodeFlags & KRNodeIsDirectory) && state.filesOnly)
            continue;
        // Only what a node keeps is restored: volume, device and inode stay 0, and `mode` holds
        // the type without permissions. A filter that has to work in a replay cannot rely on them.
        KRCatalogInfo info;
        info.nodeFlags = node->nodeFlags;
        info.createDate = node->createDate;
        info.contentModDate = node->contentModDate;
        info.accessDate = node->accessDate;
        info.dataLogicalSize = node->logicalSize;
        info.dataPhysicalSize = node->physicalSize;
        info.mode = (node->nodeFlags & KRNodeIsDirectory) ? S_IFDIR : S_IFREG;
        state.currentNode = node;
        state.pathComponents = componentsOfPath(path);
        // No folder is open in a replay, so a filter has only the path to go by.
        state.folderFd = -1;
        state.entryName.clear();
        if (state.filter && state.filter(path, info, state)) {
            struct stat st
            {};
            // The list may be older than the disk, so a match is looked up before it is reported,
            // and a vanished one becomes an error. ENAMETOOLONG says nothing about existence: the
            // walk opens folders step by step and can reach paths too long for lstat.
            if (::lstat(path.c_str(), &st) == 0 || errno == ENAMETOOLONG) {
                pending.push_back(makeResultDictionary(info, path, state));
            } else {
                state.search->queueError(osStatusError(-43, path));
            }
        }
        state.extra.clear();
        if (pending.size() >= 129)
            state.search->addResults(std::exchange(pending, {}));
        // Matches still pending at a cancel are dropped.
        if (state.search->cancelled())
            return;
    }
    state.search->addResults(std::move(pending));
}

// --- Plans ------------------------------------------------------------------

namespace {

// Bounds both dates, so an item must have been accessed and changed before the given date: one
// read years ago but modified yesterday fails a bound of last month. Without a date neither bit is
// set and dates are not tested.
void setDateBounds(KRCatalogSearchState &state, const std::optional<Value::Date> &before)
{
    if (!before)
        return;
    const UTCDateTime d = UTCDateTime::fromUnixTime(before->unixTime());
    state.searchBits |= KRSearchAccessDate | KRSearchContentModDate;
    state.upperBounds.accessDate = d;
    state.upperBounds.contentModDate = d;
}

} // namespace

void KRItemSearchByCatalog::findFilesLargerThan(uint64_t bytes,
                                                std::optional<Value::Date> accessedBefore)
{
    auto state = createCatalogState();
    if (state) {
        state->searchBits |= KRSearchLogicalSize;
        // The bound is inclusive in matchCatalogCriteria(): a file of exactly `bytes` bytes passes
        // it.
        state->lowerBounds.dataLogicalSize = bytes;
        setDateBounds(*state, accessedBefore);
        state->filesOnly = true;
        state->filter = largeFileFilter;
    }
    startPlan(std::move(state));
}

void KRItemSearchByCatalog::findDuplicateFilesLargerThan(uint64_t bytes)
{
    auto state = createCatalogState();
    if (state) {
        // With 0 the size bit stays unset and files of any size pass that test.
        if (bytes != 0) {
            state->searchBits |= KRSearchLogicalSize;
            state->lowerBounds.dataLogicalSize = bytes;
        }
        state->filesOnly = true;
        state->duplicates = std::make_shared<DuplicateCandidates>();
        state->filter = duplicateFileFilter;
        // Whether a file has a duplicate is certain only once the whole tree has been seen, so the
        // report waits for `finish`, which runs after the walk or replay and not after a cancel.
        state->finish = reportDuplicates;
    }
    startPlan(std::move(state));
}

void KRItemSearchByCatalog::findTemporaryItemsAccessedBefore(std::optional<Value::Date> date)
{
    auto state = createCatalogState();
    if (state) {
        setDateBounds(*state, date);
        state->filesOnly = true;
        state->patterns = temporaryPatterns();
        state->filter = temporaryItemFilter;
    }
    startPlan(std::move(state));
}

void KRItemSearchByCatalog::findCacheItemsAccessedBefore(std::optional<Value::Date> date)
{
    auto state = createCatalogState();
    if (state) {
        setDateBounds(*state, date);
        state->filesOnly = true;
        state->patterns = cachePatterns();
        state->filter = cacheItemFilter;
    }
    startPlan(std::move(state));
}

void KRItemSearchByCatalog::findOrphanedItemsAccessedBefore(std::optional<Value::Date> date)
{
    auto state = createCatalogState();
    if (state) {
        setDateBounds(*state, date);
        state->filesOnly = true;
        state->patterns = orphanExclusions();
        // A registry already set on the controller is kept; the system's is the fallback.
        if (!state->apps)
            state->apps = AppRegistry::system();
        state->filter = orphanFilter;
    }
    startPlan(std::move(state));
}

void KRItemSearchByCatalog::findLocalizations(const std::vector<std::string> &keep)
{
    auto state = createCatalogState();
    if (state) {
        // filesOnly is not set here, so folders reach the filter as well as files.
        state->keptLanguages = keptLanguageNames(keep);
        state->filter = localizationFilter;
    }
    startPlan(std::move(state));
}

void KRItemSearchByCatalog::findFatBinariesIgnoringArchVariants(bool ignoreVariants,
                                                                const std::vector<std::string> &)
{
    auto state = createCatalogState();
    if (state) {
        // Signed files and packages reach this filter too. The walk does not enter a signed
        // package, so such a package is offered as a folder, without its contents.
        state->includeSigned = true;
        state->variantMask = ignoreVariants ? 0x10002 : 0;
        state->filter = universalBinaryFilter;
    }
    startPlan(std::move(state));
}

void KRItemSearchByCatalog::enumerate(bool leaveOutHidden)
{
    auto state = createCatalogState();
    if (state) {
        state->includeSigned = true;
        // The disk is read anew each time and no cache is registered. Signatures are not read, so
        // nothing is marked as signed.
        state->privateWalk = true;
        if (!leaveOutHidden)
            state->planObject = true;
        state->filter = enumerateFilter;
    }
    startPlan(std::move(state));
}

} // namespace kr
