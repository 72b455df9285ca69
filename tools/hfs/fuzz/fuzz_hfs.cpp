// Fuzz target of the volume library's parsers: the input is a device image
// (volume header, HFS wrapper, allocation file, catalog header node and
// root node) served from a memory file; the same bytes also go to the
// catalog node parser directly.
#include "tools/hfs/hfsvolume.h"

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kr::hfs;
    (void) hfs_node_root_name(std::span<const uint8_t>(data, size));

    int fd = ::memfd_create("hfs-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size > 0 && ::pwrite(fd, data, size, 0) == ssize_t(size)) {
        uint8_t wrapper[kWrapperBlockSize];
        std::unique_ptr<hfs_volume> volume;
        if (hfs_open_volume(fd, volume, wrapper) == 0 && volume) {
            std::string message;
            (void) hfs_check_volume(volume.get(), &message);
            hfs_volume_information info;
            (void) hfs_volume_info(*volume, &info);
            std::unique_ptr<hfs_catalog> catalog;
            if (hfs_open_catalog(*volume, catalog) == 0) {
                (void) hfs_check_catalog_header(*catalog, nullptr);
                (void) hfs_volume_name(*catalog);
            }
            std::string why;
            (void) hfs_check_clean(*volume, &why);
        }
    }
    ::close(fd);
    return 0;
}
