#pragma once

// The machine's graphics processors: the PCI display controllers (class
// 0x03) the kernel lists under /sys/bus/pci/devices.
//
// For each one:
//   model     the device's name in the PCI ID list (/usr/share/misc/pci.ids,
//             else /usr/share/hwdata/pci.ids), "UNKNOWN" when not listed
//   vram      bytes of video memory: the driver's own count
//             (mem_info_vram_total, dedicated memory, so discrete), else the
//             last memory range (BAR) of at least 64 MiB (not discrete), else 0
//   active    the firmware used the device at boot (boot_vga is 1)
//   path      the device's sysfs folder
// Whether a copy protection is on is not known here.
//
// Every file is read below a root folder ("" is the machine itself), so a
// test hands in a tree of its own. Any thread.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr::app {

struct QMGPUEntry
{
    QString model;
    uint64_t vram = 0;
    bool discrete = false;
    bool active = false;
    std::optional<bool> hdcp; // never known on Linux
    QString path;
};

// The entries in the order of the devices' PCI addresses.
std::vector<QMGPUEntry> QMGPUCopyInfo(const std::string &root = {});
inline std::vector<QMGPUEntry> QMGPUInfo(const std::string &root = {})
{
    return QMGPUCopyInfo(root);
}

// The name of a PCI device in the ID list ("Vendor Device"), none when the
// list does not name it.
std::optional<QString> pciDeviceName(const std::string &root, uint16_t vendor, uint16_t device);

} // namespace kr::app
