#pragma once

// File-manager helpers: sizes of folder trees, item counts, the volume that
// holds a path (mount point, name, format capabilities), unique names and
// folder comparison.
//
// Linux files have one fork: a file's logical size is st_size, its physical
// size the allocated st_blocks * 512, and its resource fork counts 0. The
// block size of a volume is statfs's f_bsize (4096 when unknown).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kr {

// How QMCatalogSizeAtPath counts one file.
enum CatalogSizeMode : int {
    // Data plus resource fork logical sizes.
    CatalogSizeLogical = 0,
    // Sum of the physical sizes.
    CatalogSizePhysical = 1,
    // Each fork's physical size, or its logical size when the physical is 0.
    CatalogSizePhysicalOrLogical = 2,
    // Allocated bytes: the physical sizes when they cover the logical ones;
    // otherwise (a sparse or compressed file) each fork's larger size,
    // rounded up to the block size.
    CatalogSizeAllocated = 4,
};

struct CatalogForkSizes
{
    uint64_t dataLogical = 0;
    uint64_t dataPhysical = 0;
    uint64_t resourceLogical = 0;
    uint64_t resourcePhysical = 0;
};

// The size of one file under `mode`; `blockSize` is a power of two.
uint64_t catalogItemSize(const CatalogForkSizes &forks, int mode, uint64_t blockSize);

// The size in bytes of a file, or of every file in a folder tree, under
// `mode` (symbolic links count as the small files they are and are not
// followed, except `path` itself). A folder that cannot be read completely
// counts 0 and the sum goes on. When `path` cannot be resolved, or the mode
// is unknown, answers 0 with errno set; errno is 0 after success.
unsigned long long QMCatalogSizeAtPath(const char *path, int mode);

// The number of items directly inside a folder; none when it cannot be read.
std::optional<uint64_t> itemCountForDirectory(const std::string &path);
// QMCatalogSizeAtPath in modes 0 and 4.
uint64_t logicalSizeOfDirectory(const std::string &path);
uint64_t physicalSizeOfDirectory(const std::string &path);

// The mount point of the volume holding `path`, or `path` itself when it
// cannot be found (from /proc/self/mountinfo).
std::string mountPointForPath(const std::string &path);
// The same into a caller's buffer. Answers `buffer`, or nullptr (with an
// empty buffer when it has room for one byte) when the answer does not fit.
char *QMMountPointForPath(const char *path, char *buffer, size_t size);

// Unmounts the file system at `mountPoint` (umount2 with `flags`). A
// program passing through the volume at that moment (reading its figures,
// looking a path up on it) holds the mount and the kernel answers "busy";
// such holds last milliseconds (longer on a FUSE volume, whose program
// answers each of them), so a busy answer is tried again for two seconds
// before it stands. `busy` runs once, at the first busy answer. Returns 0
// or the errno of the last try.
int unmountAt(const std::string &mountPoint,
              int flags,
              const std::function<void()> &busy = nullptr);

// The same for the mount numbered `mountId` (the first field of its line in
// /proc/self/mountinfo) at `mountPoint`, a place others may be able to
// change: a user's own folder. The place is looked up once, through the
// folder that holds it; every try goes to that same folder, so renaming a
// folder on the way or putting a link in its place meanwhile cannot turn an
// unmount to another mount. When the mount found there is not `mountId`,
// nothing is unmounted and the answer is EAGAIN (read the mounts again).
int unmountMount(const std::string &mountPoint,
                 uint64_t mountId,
                 int flags,
                 const std::function<void()> &busy = nullptr);

// Bits of the volume format capability word (as the volume query reports
// them; only those Linux can tell).
enum VolumeFormatCapability : uint32_t {
    VolumeFormatJournal = 0x8,
    VolumeFormatJournalActive = 0x10,
    VolumeFormatSparseFiles = 0x40,
    VolumeFormatCaseSensitive = 0x100,
    VolumeFormatCasePreserving = 0x200,
    VolumeFormat2TBFileSize = 0x800, // files larger than 4 GiB
};
// The format capability word of the volume holding `path`; 0 on failure.
uint32_t QMVolumeFormatCapabilities(const char *path);

// The name of the volume holding the item: its label where the system
// publishes one (/dev/disk/by-label), otherwise the mount point's last
// component ("/" for the root). None when the path does not exist.
std::optional<std::string> volumeNameAtPath(const std::string &path);
// Whether the volume takes files of 4 GiB and more.
bool volumeSupportsLargeFiles(const std::string &path);

// `path` itself when nothing exists there (not even a dangling link);
// otherwise the first free "<path> <n>", n counting from 1.
std::string makePathUnique(const std::string &path);

// Whether two folders hold the same tree: both are folders, their full
// sub-path lists have the same length, and walking both sorted, each pair of
// entries has the same kind; files have the same size and bytes, links the
// same target. Names are not compared. Special files are never opened.
bool isDirectoryEqualToDirectory(const std::string &a, const std::string &b);

} // namespace kr
