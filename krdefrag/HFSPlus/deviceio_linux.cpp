#include "krdefrag/HFSPlus/deviceio.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace deviceio {

namespace {

bool exists(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Undoes the escaping of mountinfo fields ("\040" for a blank).
std::string unescapeField(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && isdigit((unsigned char) s[i + 1])) {
            out += char(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Device numbers of a whole disk's partitions, from sysfs.
void addPartitions(dev_t disk, std::set<dev_t> &devs)
{
    std::string base
        = "/sys/dev/block/" + std::to_string(major(disk)) + ":" + std::to_string(minor(disk));
    DIR *d = ::opendir(base.c_str());
    if (!d)
        return;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::ifstream part(base + "/" + name + "/partition");
        if (!part)
            continue;
        std::ifstream devf(base + "/" + name + "/dev");
        unsigned ma = 0, mi = 0;
        char colon = 0;
        if (devf >> ma >> colon >> mi)
            devs.insert(makedev(ma, mi));
    }
    ::closedir(d);
}

} // namespace

std::string resolveRawPath(const std::string &path)
{
    if (path.rfind("/dev/r", 0) == 0 && path.size() > 6 && !exists(path)) {
        std::string plain = "/dev/" + path.substr(6);
        if (exists(plain))
            return plain;
    }
    return path;
}

MountState mountState(const std::string &path)
{
    MountState state;
    char resolved[PATH_MAX];
    if (!::realpath(resolveRawPath(path).c_str(), resolved))
        return state;
    std::string dev = resolved;
    if (dev.rfind("/dev/r", 0) == 0 && dev.size() > 6 && !exists(dev))
        dev = "/dev/" + dev.substr(6);

    std::set<dev_t> devs;
    struct stat st;
    if (::stat(dev.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        devs.insert(st.st_rdev);
        addPartitions(st.st_rdev, devs);
    }

    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream in(line);
        std::string id, parent, majmin, root, mountPoint, options;
        in >> id >> parent >> majmin >> root >> mountPoint >> options;
        std::string word;
        while (in >> word && word != "-") {
        }
        std::string fstype, source, superOptions;
        in >> fstype >> source >> superOptions;
        source = unescapeField(source);
        bool match = source == dev;
        unsigned ma = 0, mi = 0;
        if (!match && sscanf(majmin.c_str(), "%u:%u", &ma, &mi) == 2 && !devs.empty())
            match = devs.count(makedev(ma, mi)) != 0;
        if (!match)
            continue;
        auto hasRo = [](const std::string &opts) {
            std::istringstream o(opts);
            std::string f;
            while (std::getline(o, f, ','))
                if (f == "ro")
                    return true;
            return false;
        };
        // Read-only only when every mount of it is.
        const bool ro = hasRo(options) || hasRo(superOptions);
        state.readOnly = (state.mounted ? state.readOnly : true) && ro;
        state.mounted = true;
    }
    return state;
}

Opened open(const std::string &path, bool readWrite, bool exclusive)
{
    Opened o;
    const std::string p = resolveRawPath(path);
    int flags = (readWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    struct stat st;
    const bool block = ::stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    if (exclusive && block)
        flags |= O_EXCL;
    int fd;
    do {
        fd = ::open(p.c_str(), flags | O_DIRECT);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EINVAL) {
        // The file system does not support uncached I/O (tmpfs).
        do {
            fd = ::open(p.c_str(), flags);
        } while (fd < 0 && errno == EINTR);
    } else if (fd >= 0) {
        o.direct = true;
    }
    if (fd < 0) {
        o.error = errno;
        return o;
    }
    if (exclusive && !block && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        o.error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return o;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    o.fd = fd;
    return o;
}

int isWritable(int fd, bool &writable)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    if (S_ISBLK(st.st_mode)) {
        int ro = 0;
        if (::ioctl(fd, BLKROGET, &ro) != 0)
            return errno;
        writable = ro == 0;
        return 0;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0)
        return errno;
    writable = (fl & O_ACCMODE) == O_RDWR;
    return 0;
}

int geometry(int fd, uint32_t &blockSize, uint64_t &blockCount)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    if (S_ISBLK(st.st_mode)) {
        int ss = 0;
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKSSZGET, &ss) != 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return errno;
        if (ss <= 0)
            return EINVAL;
        blockSize = uint32_t(ss);
        blockCount = bytes / uint32_t(ss);
        return 0;
    }
    if (!S_ISREG(st.st_mode))
        return ENOTBLK;
    blockSize = 512;
    blockCount = uint64_t(st.st_size) / 512;
    return 0;
}

int synchronize(int fd)
{
    return ::fsync(fd) == 0 ? 0 : errno;
}

} // namespace deviceio
