// The archive copy (data, extended attributes, owner, bits, times) of a
// 1 GiB tree against `cp -a` on the same freshly made ext4 volume of a loop
// device, printed as times and as a ratio (archive / cp; below 1 is faster).
// The tree: 8 files of 64 MiB, 2048 of 128 KiB and 16384 of 16 KiB in 64
// folders, every 16th file with an extended attribute. Each figure is the
// best of three runs, the two copies taking turns, with the copy removed and
// the volume synced between runs; the time includes a final sync.
//   bench_archive_copy [size of the tree in MiB]

#include "daemon/archivecopy.h"
#include "platform/uniquefd.h"
#include "tests/support/testbed.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

constexpr int kRounds = 3;

// Runs `run` and answers its duration, or -1 when it reports failure. A steady clock never gives a
// negative duration, so callers can test for below zero.
double seconds(const std::function<bool()> &run)
{
    const auto t0 = std::chrono::steady_clock::now();
    if (!run())
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Creates one file whose content and owner follow from `seed`. `O_EXCL` makes an existing file an
// error, and giving files to other users needs the matching privilege.
bool writeFile(const std::string &path, size_t size, unsigned seed, bool attribute)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    // At most 1 MiB is held in memory. Larger files repeat this block, so 64 MiB takes 64 writes,
    // and size 0 leaves an empty file.
    std::vector<char> buffer(std::min<size_t>(size, 1 << 20));
    // With seed 1 the first bytes are 7 >> 3 = 0, 138 >> 3 = 17 and 269 >> 3 = 33.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(buffer.size(), size - done);
        if (::write(fd.get(), buffer.data(), n) != static_cast<ssize_t>(n))
            return false;
        done += n;
    }
    if (attribute && ::fsetxattr(fd.get(), "user.bench", "tagged", 6, 0) != 0)
        return false;
    // Owners cycle through 1000, 1001 and 1002 by seed, so the copies have differing owners to
    // carry over.
    return ::fchown(fd.get(), 1000 + seed % 3, 1000) == 0;
}

bool makeTree(const std::string &root, long mib)
{
    // Scales the file sizes and leaves their number alone: 512 MiB gives 0.5, hence files of 32
    // MiB, 64 KiB and 8 KiB.
    const double scale = double(mib) / 1024.0;
    if (::mkdir(root.c_str(), 0755) != 0)
        return false;
    // Counts on across all folders, serving as seed and as the choice of attribute. In d0 the big
    // file takes 0 and m0 takes 1, so m15, with 16, is the first medium file tagged.
    unsigned n = 0;
    for (int d = 0; d < 64; ++d) {
        const std::string folder = root + "/d" + std::to_string(d);
        if (::mkdir(folder.c_str(), 0750) != 0)
            return false;
        // Only the first eight folders get a big file, which always has the attribute. At full
        // scale the three kinds add up to 512 + 256 + 256 MiB.
        const int big = d < 8 ? 1 : 0;
        for (int i = 0; i < big; ++i, ++n)
            if (!writeFile(
                    folder + "/big" + std::to_string(i), size_t((64 << 20) * scale), n, true))
                return false;
        for (int i = 0; i < 32; ++i, ++n)
            if (!writeFile(
                    folder + "/m" + std::to_string(i), size_t((128 << 10) * scale), n, n % 16 == 0))
                return false;
        for (int i = 0; i < 256; ++i, ++n)
            if (!writeFile(
                    folder + "/s" + std::to_string(i), size_t((16 << 10) * scale), n, n % 16 == 0))
                return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (auto why = whyNoLoopDevices()) {
        std::printf("skipped: %s\n", why->c_str());
        return 0;
    }
    const long mib = argc > 1 ? std::stol(argv[1]) : 1024;
    TempDir dir;
    const std::string image = dir.file("vol.img");
    const std::string vol = dir.file("vol");
    // The tree and both copies exist at once, hence three times the size plus 512 MiB of room:
    // 3584 MiB for the default. The file count does not shrink with `mib`, so the fixed part also
    // keeps enough inodes, one per 8 KiB, for small trees.
    if (!makeSparseImage(image, (uint64_t(mib) * 3 + 512) << 20)
        || !runCommand("mkfs.ext4 -q -F -i 8192 " + shellQuote(image)).ok() || ::mkdir(vol.c_str(), 0755))
        return 1;
    auto loop = LoopDevice::attach(image);
    if (!loop) {
        std::printf("skipped: %s\n", loop.error().describe().c_str());
        return 0;
    }
    if (!runCommand("mount -t ext4 " + loop->path() + " " + shellQuote(vol)).ok())
        return 1;
    const std::string tree = vol + "/tree";
    // From here on the volume is mounted, so failures are recorded in `status` instead of
    // returning, and control still reaches the umount.
    int status = 0;
    if (!makeTree(tree, mib)) {
        std::printf("could not make the tree\n");
        status = 1;
    } else {
        // Writes the new tree out first, or the first timed copy would pay for it.
        runCommand("sync");
        // Scoped to this block so that the descriptor is closed before the umount, which an open
        // folder would make fail as busy.
        UniqueFd volFd(::open(vol.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        double archive = 1e9, cp = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            const double a = seconds([&] {
                // Source and destination are names relative to the same open folder. Zero means
                // success.
                const int err = copyItemWithMetadata(volFd.get(), "tree", volFd.get(), "a", {});
                if (err != 0)
                    std::printf("archive copy: error %d\n", err);
                return err == 0 && runCommand("sync").ok();
            });
            const double c = seconds([&] {
                const std::string command
                    = "cp -a " + shellQuote(tree) + " " + shellQuote(vol + "/c");
                auto r = runCommand(command);
                if (!r.ok())
                    std::printf("%s\n", r.describe(command).substr(0, 400).c_str());
                return r.ok() && runCommand("sync").ok();
            });
            // Tested before the minimum is taken, since a -1 would otherwise become the best time.
            if (a < 0 || c < 0) {
                std::printf("a copy failed\n");
                status = 1;
                break;
            }
            archive = std::min(archive, a);
            cp = std::min(cp, c);
            // Untimed check of names and contents. It does not compare owners, times or extended
            // attributes, and looks only at the archive copy.
            if (!runCommand("diff -r --no-dereference " + shellQuote(tree) + " "
                            + shellQuote(vol + "/a"))
                     .ok()) {
                std::printf("the archive copy differs\n");
                status = 1;
                break;
            }
            // Both copies must go before the next round: `cp -a` into an existing `c` would create
            // `c/tree` instead. The sync keeps the cost of the removal out of the next timing.
            runCommand("rm -rf " + shellQuote(vol + "/a") + " " + shellQuote(vol + "/c")
                       + " && sync");
        }
        if (status == 0)
            std::printf("archive copy of a %ld MiB tree: %.2f s, cp -a: %.2f s, ratio %.2f\n",
                        mib,
                        archive,
                        cp,
                        archive / cp);
    }
    // Has to come before the return, where `loop` and then `dir`, which holds the image and the
    // mount point, are destroyed.
    runCommand("umount " + shellQuote(vol));
    return status;
}
