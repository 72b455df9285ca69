// A file system that holds nothing, mounted as "fuseblk" on a block device
// so that the kernel claims the device and the mount table names it: how
// tests make an HFS Plus volume "mounted" where the kernel cannot mount HFS
// Plus. Runs in the foreground until unmounted.
//
//   kr-fuseblk MOUNTPOINT DEVICE ro|rw

#define FUSE_USE_VERSION 31
#include <cerrno>
#include <cstring>
#include <string>

#include <fuse.h>
#include <sys/stat.h>

static int getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    std::string options = std::string("blkdev,fsname=") + argv[2] + "," + argv[3];
    const char *args[] = {argv[0], argv[1], "-f", "-o", options.c_str(), nullptr};
    struct fuse_operations ops
    {};
    ops.getattr = getattr;
    return fuse_main(5, const_cast<char **>(args), &ops, nullptr);
}
