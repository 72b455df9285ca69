// hfsjournal: turns the journal of an unmounted HFS Plus volume on or off.
//
//   hfsjournal [--claim-held] enable|disable device-or-image
//
// On success it prints "Journaling has been enabled on <device>." (or
// "disabled") and exits 0; a volume that already is in that state counts
// as success. Otherwise it prints the reason and exits 1 (2 for a usage
// error). A block device is opened exclusively, so a mounted volume is
// refused; with --claim-held korvaned holds the disk's exclusive open for
// this run, the device is opened without O_EXCL and a mounted volume is
// refused by looking. A "/dev/r" name that does not exist is taken as
// "/dev/" + name.

#include "platform/blockdevice.h"
#include "platform/uniquefd.h"
#include "tools/common/mounts.h"
#include "tools/fsck_hfs/fsckhfs.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    const bool claimHeld = argc > 1 && std::strcmp(argv[1], "--claim-held") == 0;
    if (claimHeld) {
        --argc;
        ++argv;
    }
    if (argc != 3
        || (std::strcmp(argv[1], "enable") != 0 && std::strcmp(argv[1], "disable") != 0)) {
        std::cerr << "usage: hfsjournal [--claim-held] enable|disable device\n"
                     "  --claim-held  korvaned holds the disk's exclusive open for this run:\n"
                     "                the device is opened without O_EXCL (a mounted\n"
                     "                volume is still refused)\n";
        return 2;
    }
    const bool enable = std::strcmp(argv[1], "enable") == 0;
    std::string path = argv[2];
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0 && path.rfind("/dev/r", 0) == 0)
        path = "/dev/" + path.substr(6);
    int flags = O_RDWR | O_CLOEXEC;
    const bool block = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    if (block && !claimHeld)
        flags |= O_EXCL;
    if (block && claimHeld && kr::toolcommon::isDeviceMounted(path)) {
        std::cout << "The volume " << argv[2] << " is in use.\n";
        return 1;
    }
    auto opened = kr::openDeviceDescriptor(path, flags);
    kr::UniqueFd fd = opened ? std::move(*opened) : kr::UniqueFd();
    if (!fd) {
        const int err = opened.error().code;
        std::cout << (err == EBUSY
                          ? "The volume " + std::string(argv[2]) + " is in use."
                          : "Cannot open " + std::string(argv[2]) + ": " + std::strerror(err))
                  << '\n';
        return 1;
    }
    std::string why;
    if (kr::fsckhfs::switchJournal(fd.get(), enable, &why) != 0) {
        std::cout << why << '\n';
        return 1;
    }
    std::cout << "Journaling has been " << (enable ? "enabled" : "disabled") << " on " << argv[2]
              << ".\n";
    return 0;
}
