/*
 * Walks a sysfs tree and turns each display controller into an entry, with small file readers
 * underneath and the device loop on top. The loop filters on the class code, then looks up a name
 * in the PCI ID list and a memory size from the driver's count or, failing that, from the address
 * ranges. A value that cannot be read becomes an empty optional, which the loop replaces by a
 * default, so a partly filled device folder still gives an entry. Nothing is cached: a new call
 * reads the files again.
 */
#include "app/diagnostics/gpuinfo.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace kr::app {

namespace {

constexpr uint64_t kMinimumApertureBytes = 0x4000000; // 64 MiB
constexpr unsigned kIoResourceMem = 0x200;            // IORESOURCE_MEM
constexpr int kStandardBars = 6;                      // then the ROM

QString rooted(const std::string &root, const char *absolute)
{
    return QString::fromStdString(root + absolute);
}

std::optional<QByteArray> readSmall(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The trim drops the line feed that ends a sysfs value; the comparison of boot_vga with "1"
    // depends on it.
    return file.read(4096).trimmed();
}

std::optional<uint64_t> readNumber(const QString &path)
{
    const auto text = readSmall(path);
    if (!text)
        return std::nullopt;
    bool ok = false;
    // Base 0 takes the base from the prefix: "0x10de" is read as hexadecimal, "268435456" as
    // decimal. Empty text fails and gives none.
    const uint64_t value = text->toULongLong(&ok, 0);
    return ok ? std::optional(value) : std::nullopt;
}

// The last memory range of at least 64 MiB among the standard BARs.
uint64_t largeMemoryRange(const QString &resourcePath)
{
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    uint64_t vram = 0;
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The row number is the BAR number, so a skipped row still counts towards the six.
    for (int i = 0; i < std::min<int>(kStandardBars, lines.size()); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 3)
            continue;
        bool ok1 = false, ok2 = false, ok3 = false;
        const uint64_t start = fields[0].toULongLong(&ok1, 16);
        const uint64_t end = fields[1].toULongLong(&ok2, 16);
        const uint64_t flags = fields[2].toULongLong(&ok3, 16);
        // An unused row is all zeros and drops out here, as do I/O ports, which lack the memory
        // flag.
        if (!ok1 || !ok2 || !ok3 || !(flags & kIoResourceMem) || end <= start)
            continue;
        // The end address is inclusive: 0xd0000000 to 0xdfffffff gives 0x10000000 bytes, which is
        // 256 MiB.
        const uint64_t length = end - start + 1;
        if (length >= kMinimumApertureBytes)
            vram = length;
    }
    return vram;
}

// The driver's count of dedicated video memory, in any of its DRM cards'
// folders or the device's own.
std::optional<uint64_t> driverVideoMemory(const QString &device)
{
    if (auto total = readNumber(device + "/mem_info_vram_total"))
        return total;
    const QDir drm(device + "/drm");
    for (const QString &card :
         drm.entryList({"card*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (auto total = readNumber(drm.filePath(card) + "/device/mem_info_vram_total"))
            return total;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> pciDeviceName(const std::string &root, uint16_t vendor, uint16_t device)
{
    for (const char *list : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        QFile file(rooted(root, list));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // "vvvv  Vendor name", then "\tdddd  Device name" lines below it.
        const QByteArray vendorKey = QByteArray::number(vendor, 16).rightJustified(4, '0');
        // The leading tab and the two spaces make the match exact. A subsystem line starts with
        // two tabs, so it cannot be taken for a device.
        const QByteArray deviceKey
            = '\t' + QByteArray::number(device, 16).rightJustified(4, '0') + "  ";
        QString vendorName;
        bool inVendor = false;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            if (line.isEmpty() || line[0] == '#')
                continue;
            if (line[0] != '\t') {
                if (inVendor || line.startsWith('C'))
                    break; // past the vendor, or into the class list
                if (line.startsWith(vendorKey + "  ")) {
                    inVendor = true;
                    vendorName = QString::fromUtf8(line.mid(6).trimmed());
                }
                continue;
            }
            if (inVendor && line.startsWith(deviceKey))
                return vendorName + ' ' + QString::fromUtf8(line.mid(deviceKey.size()).trimmed());
        }
        // The first list that opens decides; the second is not searched for a device the first
        // leaves out.
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<QMGPUEntry> QMGPUCopyInfo(const std::string &root)
{
    std::vector<QMGPUEntry> entries;
    const QDir devices(rooted(root, "/sys/bus/pci/devices"));
    for (const QString &name :
         devices.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString device = devices.filePath(name);
        const auto cls = readNumber(device + "/class");
        // The base class is the top byte of the 24-bit code: 0x030000 and 0x030200 both give 0x03,
        // 0x060100 gives 0x06.
        if (!cls || ((*cls >> 16) & 0xff) != 0x03)
            continue;
        QMGPUEntry entry;
        entry.model = QStringLiteral("UNKNOWN");
        const auto vendor = readNumber(device + "/vendor");
        const auto product = readNumber(device + "/device");
        if (vendor && product) {
            if (auto model = pciDeviceName(root, uint16_t(*vendor), uint16_t(*product)))
                entry.model = *model;
        }
        if (auto total = driverVideoMemory(device)) {
            entry.vram = *total;
            entry.discrete = true;
        } else {
            entry.vram = largeMemoryRange(device + "/resource");
        }
        // A device without a boot_vga file reads as empty text and so as not active.
        entry.active = readSmall(device + "/boot_vga").value_or(QByteArray()) == "1";
        entry.path = device;
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace kr::app
