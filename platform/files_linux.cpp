/*
 * Answers questions about files and volumes from the kernel's own sources: stat and statfs
 * figures, /proc/self/mountinfo, sysfs and the udev label links. Volume queries resolve the path,
 * pick the mount that holds it and derive the name or the journal state from that entry. Tree
 * sizes are summed through folder descriptors, while folder comparison lists both trees by path,
 * sorts them and compares entry by entry. Unmounting goes through one retry loop, which the
 * variant for a numbered mount reaches by way of a folder it holds open. No state is kept between
 * calls; the mount table is read anew for each lookup.
 */
#include "platform/fileio.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kr {

namespace {

// ---- Mount table ----

struct MountEntry
{
    std::string mountPoint;
    std::string fsType;
    std::string source;
    // Device numbers of the mount. Major 0 marks a file system without a block device of its own,
    // such as tmpfs.
    unsigned major = 0;
    unsigned minor = 0;
};

// mountinfo writes space, tab, newline and backslash as "\ooo".
std::string unescapeMountField(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Three octal digits must follow the backslash, the first at most 3 so that the value fits
        // a byte: "\040" gives 4 * 8 = 32, a space. Anything else is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3'
            && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Runs of spaces count as one separator and give no empty fields. The views point into `line`, so
// the text behind it must outlive them.
std::vector<std::string_view> splitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Entries keep the order of the table, which mountHolding needs to tell stacked mounts apart. An
// unreadable table gives an empty list, and malformed lines are skipped.
std::vector<MountEntry> readMounts()
{
    std::vector<MountEntry> mounts;
    auto text = readFileText("/proc/self/mountinfo");
    if (!text)
        return mounts;
    std::string_view all = *text;
    while (!all.empty()) {
        const size_t nl = all.find('\n');
        std::string_view line = all.substr(0, nl);
        all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
        // id parent major:minor root mount-point options [optional...] - type source super
        auto f = splitFields(line);
        // The number of optional fields varies from line to line, so type and source are found
        // from the lone "-" and not by a fixed index.
        auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 6 || dash == f.end() || f.end() - dash < 3)
            continue;
        MountEntry e;
        e.mountPoint = unescapeMountField(f[4]);
        e.fsType = unescapeMountField(dash[1]);
        e.source = unescapeMountField(dash[2]);
        const std::string dev(f[2]);
        std::sscanf(dev.c_str(), "%u:%u", &e.major, &e.minor);
        mounts.push_back(std::move(e));
    }
    return mounts;
}

bool isWithin(const std::string &path, const std::string &mountPoint)
{
    // The root needs its own case: its slash is already part of the mount point, so the test for a
    // slash after the prefix would fail for "/home".
    if (mountPoint == "/")
        return !path.empty() && path[0] == '/';
    // The prefix must end at a component boundary: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab".
    return path.compare(0, mountPoint.size(), mountPoint) == 0
           && (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// Resolves links and dots to an absolute path; a path that does not exist gives none. The buffer
// comes from malloc and has to be freed here.
std::optional<std::string> realPath(const std::string &path)
{
    char *r = ::realpath(path.c_str(), nullptr);
    if (!r)
        return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
}

// The mount that holds an existing path: the longest mount point above it,
// the latest one where several are stacked on the same folder.
std::optional<MountEntry> mountHolding(const std::string &path)
{
    const auto real = realPath(path);
    if (!real)
        return std::nullopt;
    std::optional<MountEntry> best;
    for (auto &m : readMounts()) {
        // With >=, a later mount on the same folder replaces the earlier one, which it hides.
        if (isWithin(*real, m.mountPoint)
            && (!best || m.mountPoint.size() >= best->mountPoint.size()))
            best = std::move(m);
    }
    return best;
}

// ---- Catalog sizes ----

uint64_t roundUp(uint64_t value, uint64_t blockSize)
{
    // With 4096-byte blocks, 5000 leaves 904 and goes up to 8192. If the sum would overflow, the
    // largest multiple that fits is returned. `blockSize` must not be 0.
    const uint64_t r = value % blockSize;
    if (r == 0)
        return value;
    const uint64_t up = value + (blockSize - r);
    return up < value ? UINT64_MAX - (UINT64_MAX % blockSize) : up;
}

bool knownMode(int mode)
{
    return mode == CatalogSizeLogical || mode == CatalogSizePhysical
           || mode == CatalogSizePhysicalOrLogical || mode == CatalogSizeAllocated;
}

CatalogForkSizes forksOf(const struct stat &st)
{
    CatalogForkSizes f;
    f.dataLogical = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // st_blocks counts units of 512 bytes whatever the volume's block size: 8 blocks are 4096
    // bytes. The resource fork fields stay 0.
    f.dataPhysical = st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
    return f;
}

uint64_t volumeBlockSize(const char *path)
{
    struct statfs sf;
    if (::statfs(path, &sf) == 0 && sf.f_bsize > 0) {
        const auto bs = static_cast<uint64_t>(sf.f_bsize);
        // A power of two shares no bit with the number below it; other sizes fall through to 4096.
        if ((bs & (bs - 1)) == 0)
            return bs;
    }
    return 4096;
}

// Sums a folder tree. Takes the folder's descriptor. The folder's entries
// are all read before descending, so one descriptor per level stays open.
uint64_t folderSize(int fd, int mode, uint64_t blockSize)
{
    // On success the stream owns `fd` and closedir closes it; on failure the descriptor still has
    // to be closed here.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    uint64_t sum = 0;
    std::vector<std::string> folders;
    bool complete = true;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent *e = ::readdir(dir);
        if (!e) {
            complete = errno == 0;
            break;
        }
        // Without this skip the recursion would enter the folder itself and its parent.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
            // An item deleted since the listing is simply no longer there.
            if (errno == ENOENT)
                continue;
            // A folder read only in part drops its files from the sum as well, so the result is 0
            // and not a partial figure.
            complete = false;
            break;
        }
        if (S_ISDIR(st.st_mode))
            folders.emplace_back(e->d_name);
        else
            sum += catalogItemSize(forksOf(st), mode, blockSize);
    }
    if (complete) {
        for (const auto &name : folders) {
            // Opened relative to the held folder and without following links, so a subfolder
            // replaced by a link since the listing is not entered. One that cannot be opened adds
            // nothing, and the parent still counts as complete.
            const int sub = ::openat(
                ::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                sum += folderSize(sub, mode, blockSize);
        }
    }
    ::closedir(dir);
    return complete ? sum : 0;
}

// ---- Folder comparison ----

enum class Kind { Folder, File, Link, Other };

struct TreeEntry
{
    std::string relPath;
    Kind kind;
    // Compared for regular files only.
    uint64_t size;
};

Kind kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return Kind::Folder;
    if (S_ISREG(mode))
        return Kind::File;
    if (S_ISLNK(mode))
        return Kind::Link;
    return Kind::Other;
}

// Every entry below `root` (not following links), as paths relative to it.
bool listTree(const std::string &root, const std::string &rel, std::vector<TreeEntry> &out)
{
    // `rel` is empty for the root itself. Children are recorded relative to the root, so the
    // entries of two trees can be sorted and matched whatever their roots are called.
    const std::string folder = rel.empty() ? root : paths::join(root, rel);
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool ok = true;
    std::vector<std::string> subfolders;
    for (;;) {
        errno = 0;
        const dirent *e = ::readdir(dir);
        if (!e) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        // Unlike the size walk, an entry that vanished is a failure here: an incomplete list must
        // not pass for an equal tree.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            break;
        }
        const std::string childRel = rel.empty() ? std::string(e->d_name) : rel + "/" + e->d_name;
        const Kind kind = kindOf(st.st_mode);
        out.push_back({childRel, kind, static_cast<uint64_t>(st.st_size)});
        if (kind == Kind::Folder)
            subfolders.push_back(childRel);
    }
    ::closedir(dir);
    // Descends after closedir, so one directory stream is open at a time however deep the tree is.
    for (size_t i = 0; ok && i < subfolders.size(); ++i)
        ok = listTree(root, subfolders[i], out);
    return ok;
}

bool sameBytes(const std::string &a, const std::string &b)
{
    // A regular file replaced by a link since the listing fails to open and makes the files
    // unequal.
    auto fa = openFile(a, O_RDONLY | O_NOFOLLOW);
    auto fb = openFile(b, O_RDONLY | O_NOFOLLOW);
    if (!fa || !fb)
        return false;
    char ba[4096], bb[4096];
    for (;;) {
        // readFull stops short only at the end of the file, so different counts mean different
        // lengths, and two counts of 0 mean that both files ended together.
        auto na = readFull(fa->get(), ba, sizeof ba);
        auto nb = readFull(fb->get(), bb, sizeof bb);
        if (!na || !nb || *na != *nb)
            return false;
        if (*na == 0)
            return true;
        if (std::memcmp(ba, bb, *na) != 0)
            return false;
    }
}

std::optional<std::string> linkTarget(const std::string &path)
{
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0)
        return std::nullopt;
    // readlink writes no terminator; its return value is the only length there is.
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// ---- Volume formats ----

struct FormatTraits
{
    // Matched against f_type from statfs.
    unsigned long magic;
    // Without the large-file bit, which is added from `largeFiles` when the word is put together.
    uint32_t caps;
    bool largeFiles;
};

constexpr uint32_t kPosixNames = VolumeFormatCaseSensitive | VolumeFormatCasePreserving;

// What Linux's statfs type tells about a format. Journals of ext volumes are
// looked up separately; unknown formats report nothing.
constexpr FormatTraits kFormats[] = {
    {0xEF53, VolumeFormatSparseFiles | kPosixNames, true}, // ext2/3/4
    {0x58465342,
     VolumeFormatJournal | VolumeFormatJournalActive | // xfs
         VolumeFormatSparseFiles | kPosixNames,
     true},
    {0x9123683E, VolumeFormatSparseFiles | kPosixNames, true},                // btrfs
    {0xF2F52010, VolumeFormatSparseFiles | kPosixNames, true},                // f2fs
    {0x2FC12FC1, VolumeFormatSparseFiles | kPosixNames, true},                // zfs
    {0x01021994, VolumeFormatSparseFiles | kPosixNames, true},                // tmpfs
    {0x794C7630, VolumeFormatSparseFiles | kPosixNames, true},                // overlay
    {0x73717368, VolumeFormatSparseFiles | kPosixNames, true},                // squashfs
    {0x6969, kPosixNames, true},                                              // nfs
    {0x482B, VolumeFormatCasePreserving, true},                               // hfsplus
    {0x5346544E, VolumeFormatSparseFiles | VolumeFormatCasePreserving, true}, // ntfs
    {0x7366746E, VolumeFormatSparseFiles | VolumeFormatCasePreserving, true}, // ntfs3
    {0x2011BAB0, VolumeFormatCasePreserving, true},                           // exfat
    {0x4D44, VolumeFormatCasePreserving, false},                              // vfat
    {0x9660, 0, false},                                                       // iso9660
};

// Returns a pointer into the constant table, or null for a format not listed there.
const FormatTraits *formatTraits(unsigned long magic)
{
    for (const auto &f : kFormats)
        if (f.magic == magic)
            return &f;
    return nullptr;
}

// ext3 and ext4 volumes with a journal have a jbd2 entry named after the
// device while mounted.
bool hasActiveJbd2Journal(const std::string &path)
{
    auto mount = mountHolding(path);
    if (!mount || mount->major == 0)
        return false;
    char sysLink[64];
    // The sysfs link named by the device numbers resolves to the device's folder, whose last
    // component is the kernel's name for it: 8:1 may lead to "sda1", and the entry looked for is
    // then "/proc/fs/jbd2/sda1-8".
    std::snprintf(sysLink, sizeof sysLink, "/sys/dev/block/%u:%u", mount->major, mount->minor);
    auto target = realPath(sysLink);
    if (!target)
        return false;
    const std::string entry = "/proc/fs/jbd2/" + paths::baseName(*target) + "-8";
    return ::access(entry.c_str(), F_OK) == 0;
}

// FILESIZEBITS above 32 is a definite answer; glibc reports 32 for formats
// it does not know, so 32 and below mean "not known".
bool fileSizeBitsAbove32(const char *path)
{
    // pathconf answers -1 on failure, which also falls below the limit and reads as "not known".
    const long bits = ::pathconf(path, _PC_FILESIZEBITS);
    return bits > 32;
}

std::string unescapeUdevName(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // udev writes awkward bytes in link names as "\x" and two hex digits: "My\x20Disk" becomes
        // "My Disk". Both digits are checked first because std::stoi throws on text that is no
        // number.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x'
            && std::isxdigit(static_cast<unsigned char>(s[i + 2]))
            && std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::optional<std::string> labelOfDevice(const std::string &device)
{
    // Both sides are resolved before they are compared, since the source may itself be a link, as
    // names under /dev/mapper often are, and the by-label entries are links too.
    const auto dev = realPath(device);
    if (!dev)
        return std::nullopt;
    DIR *dir = ::opendir("/dev/disk/by-label");
    if (!dir)
        return std::nullopt;
    std::optional<std::string> label;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        auto target = realPath(std::string("/dev/disk/by-label/") + e->d_name);
        if (target && *target == *dev) {
            label = unescapeUdevName(e->d_name);
            break;
        }
    }
    ::closedir(dir);
    return label;
}

} // namespace

uint64_t catalogItemSize(const CatalogForkSizes &f, int mode, uint64_t blockSize)
{
    switch (mode) {
    case CatalogSizeLogical:
        return f.dataLogical + f.resourceLogical;
    case CatalogSizePhysical:
        return f.dataPhysical + f.resourcePhysical;
    case CatalogSizePhysicalOrLogical:
        // A file whose data takes no blocks still counts: 60 logical bytes with 0 physical give
        // 60.
        return (f.dataPhysical ? f.dataPhysical : f.dataLogical)
               + (f.resourcePhysical ? f.resourcePhysical : f.resourceLogical);
    case CatalogSizeAllocated:
        // When the blocks cover the contents they are the answer as they are: 5000 bytes in 8192
        // allocated give 8192.
        if (f.dataPhysical >= f.dataLogical && f.resourcePhysical >= f.resourceLogical)
            return f.dataPhysical + f.resourcePhysical;
        if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0)
            blockSize = 4096;
        // The inner rounding completes the data fork's last block and the outer one the resource
        // fork's. With 4096-byte blocks, 10000 data bytes give 12288, and 100 resource bytes on
        // top bring the total to 16384.
        return roundUp(roundUp(std::max(f.dataPhysical, f.dataLogical), blockSize)
                           + std::max(f.resourcePhysical, f.resourceLogical),
                       blockSize);
    default:
        return 0;
    }
}

unsigned long long QMCatalogSizeAtPath(const char *path, int mode)
{
    if (!path || !knownMode(mode)) {
        errno = EINVAL;
        return 0;
    }
    struct stat st;
    // stat follows a link at `path` itself, and its errno is left in place for the caller.
    if (::stat(path, &st) != 0)
        return 0;
    // Taken once from the starting path and used for the whole tree.
    const uint64_t blockSize = volumeBlockSize(path);
    uint64_t size;
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        size = fd >= 0 ? folderSize(fd, mode, blockSize) : 0;
    } else {
        size = catalogItemSize(forksOf(st), mode, blockSize);
    }
    // The calls above may leave errno set even when the walk went well. Clearing it lets a caller
    // tell an empty file, 0 with errno 0, from a path that could not be resolved.
    errno = 0;
    return size;
}

std::optional<uint64_t> itemCountForDirectory(const std::string &path)
{
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return std::nullopt;
    uint64_t count = 0;
    bool ok;
    for (;;) {
        errno = 0;
        const dirent *e = ::readdir(dir);
        if (!e) {
            ok = errno == 0;
            break;
        }
        // Hidden files count like any others; only the two entries every folder has are left out.
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ++count;
    }
    ::closedir(dir);
    return ok ? std::optional<uint64_t>(count) : std::nullopt;
}

uint64_t logicalSizeOfDirectory(const std::string &path)
{
    return QMCatalogSizeAtPath(path.c_str(), CatalogSizeLogical);
}

uint64_t physicalSizeOfDirectory(const std::string &path)
{
    // Uses the allocated mode, not the plain physical one, so a sparse file counts with at least
    // its logical size.
    return QMCatalogSizeAtPath(path.c_str(), CatalogSizeAllocated);
}

std::string mountPointForPath(const std::string &path)
{
    auto mount = mountHolding(path);
    return mount ? mount->mountPoint : path;
}

char *QMMountPointForPath(const char *path, char *buffer, size_t size)
{
    if (!path || !buffer || size == 0)
        return nullptr;
    const std::string mp = mountPointForPath(path);
    // The terminator needs room too: "/mnt" fits in 5 bytes but not in 4. A path that is cut off
    // is never handed out.
    if (mp.size() >= size) {
        buffer[0] = '\0';
        return nullptr;
    }
    std::memcpy(buffer, mp.c_str(), mp.size() + 1);
    return buffer;
}

uint32_t QMVolumeFormatCapabilities(const char *path)
{
    struct statfs sf;
    if (!path || ::statfs(path, &sf) != 0)
        return 0;
    uint32_t caps = 0;
    const FormatTraits *traits = formatTraits(static_cast<unsigned long>(sf.f_type));
    if (traits) {
        caps = traits->caps;
        if (traits->largeFiles)
            caps |= VolumeFormat2TBFileSize;
    }
    // Can only add the bit, so a format missing from the table may still be reported as taking
    // large files.
    if (fileSizeBitsAbove32(path))
        caps |= VolumeFormat2TBFileSize;
    // ext2, ext3 and ext4 share this type number, so the journal bits cannot come from the table
    // and are looked up per device.
    if (sf.f_type == 0xEF53 && hasActiveJbd2Journal(path))
        caps |= VolumeFormatJournal | VolumeFormatJournalActive;
    return caps;
}

std::optional<std::string> volumeNameAtPath(const std::string &path)
{
    auto mount = mountHolding(path);
    if (!mount)
        return std::nullopt;
    // Only sources that start with "/dev/" can have a label link; one like "tmpfs" goes straight
    // to the mount point's name, where "/media/Disk" gives "Disk".
    if (mount->source.rfind("/dev/", 0) == 0) {
        if (auto label = labelOfDevice(mount->source); label && !label->empty())
            return label;
    }
    return mount->mountPoint == "/" ? std::string("/") : paths::baseName(mount->mountPoint);
}

bool volumeSupportsLargeFiles(const std::string &path)
{
    // The cheap question comes first; a yes here saves the lookup of the volume's format.
    if (fileSizeBitsAbove32(path.c_str()))
        return true;
    return (QMVolumeFormatCapabilities(path.c_str()) & VolumeFormat2TBFileSize) != 0;
}

std::string makePathUnique(const std::string &path)
{
    struct stat st;
    // lstat sees the link itself, so a dangling link counts as taken.
    if (::lstat(path.c_str(), &st) != 0)
        return path;
    std::string base = path;
    // Trailing slashes go first, so "/a/Doc/" leads to "/a/Doc 1" and not to an item named " 1"
    // inside the folder. Nothing is created here: the name was free at the moment of the check.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    for (unsigned long n = 1;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (::lstat(candidate.c_str(), &st) != 0)
            return candidate;
    }
}

bool isDirectoryEqualToDirectory(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    if (!S_ISDIR(sa.st_mode) || !S_ISDIR(sb.st_mode))
        return false;
    std::vector<TreeEntry> la, lb;
    if (!listTree(a, {}, la) || !listTree(b, {}, lb) || la.size() != lb.size())
        return false;
    auto byPath = [](const TreeEntry &x, const TreeEntry &y) { return x.relPath < y.relPath; };
    // readdir returns entries in no particular order, so both lists are sorted before they are
    // paired by index.
    std::sort(la.begin(), la.end(), byPath);
    std::sort(lb.begin(), lb.end(), byPath);
    for (size_t i = 0; i < la.size(); ++i) {
        const TreeEntry &x = la[i], &y = lb[i];
        if (x.kind != y.kind)
            return false;
        const std::string px = paths::join(a, x.relPath), py = paths::join(b, y.relPath);
        // The sizes come from the listing and settle most differences before a file is opened.
        // Folders need no check beyond their kind, since their contents are entries of their own.
        if (x.kind == Kind::File && (x.size != y.size || !sameBytes(px, py)))
            return false;
        if (x.kind == Kind::Link && linkTarget(px) != linkTarget(py))
            return false;
    }
    return true;
}

int unmountAt(const std::string &mountPoint, int flags, const std::function<void()> &busy)
{
    using namespace std::chrono_literals;
    // The steady clock keeps the two seconds right when the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + 2s;
    for (bool first = true;; first = false) {
        if (::umount2(mountPoint.c_str(), flags) == 0)
            return 0;
        // Saved at once, because the calls that follow may overwrite errno.
        const int error = errno;
        // The deadline is tested after a failed try, so at least one try is made. With pauses of
        // 25 ms, about 80 fit into the two seconds.
        if (error != EBUSY || std::chrono::steady_clock::now() >= end)
            return error;
        if (first && busy)
            busy();
        std::this_thread::sleep_for(25ms);
    }
}

int unmountMount(const std::string &mountPoint,
                 uint64_t mountId,
                 int flags,
                 const std::function<void()> &busy)
{
    const std::string name = paths::baseName(mountPoint);
    // The last component must name a direct child of the held folder; "." or ".." would lead to
    // another place.
    if (mountPoint.empty() || mountPoint[0] != '/' || name.empty() || name == "." || name == ".."
        || name.find('/') != std::string::npos)
        return EINVAL;
    // The folder holding the mount point, held (O_PATH holds no mount busy,
    // and it lies on the mount below the one to go).
    UniqueFd folder(::open(paths::dirName(mountPoint).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return errno;
    // Only the mount is asked for, nothing of the file system's own: a
    // FUSE volume whose program hangs or died answers too.
    struct statx found
    {};
    const int lookup = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
    // Looks the name up in the held folder without following a link there, so the mount number
    // belongs to the very place the unmount below will use.
    if (::statx(folder.get(), name.c_str(), lookup, STATX_MNT_ID, &found) != 0)
        return errno;
    // Kernels before 5.8 do not tell the mount: the held folder alone
    // keeps the tries in place there.
    if ((found.stx_mask & STATX_MNT_ID) && found.stx_mnt_id != mountId)
        return EAGAIN;
    // umount2 takes a path and no descriptor, so the path goes through the held one: with
    // descriptor 5 and "/home/u/vol" it is "/proc/self/fd/5/vol". `folder` must stay open until
    // the tries are over. UMOUNT_NOFOLLOW refuses a link put in place of the last component.
    return unmountAt("/proc/self/fd/" + std::to_string(folder.get()) + "/" + name,
                     flags | UMOUNT_NOFOLLOW,
                     busy);
}

} // namespace kr
