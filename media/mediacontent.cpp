/*
 * Reads a disk's partition table and reduces it to a scheme name and a list of partitions, and
 * converts that result to and from a Value for transport. Reading first detects the kind of table,
 * then takes one of two ways: an MBR is read directly from its sector, while Apple and GUID tables
 * go through the partition library's open, read and close calls. Errors of any of the detecting,
 * opening and reading steps are returned to the caller.
 */
#include "media/mediacontent.h"

#include "partition/mbr.h"
#include "partition/pttable.h"
#include "platform/blockdevice.h"
#include "platform/fileio.h"

#include <cstdio>

#include <fcntl.h>

namespace kr::media {

using namespace kr::partition;

// Types that differ only in a variant of the same file system share a word, so the type cannot be
// recovered from the name. A type outside the table gives its number, such as "0x17".
std::string mbrContentName(uint8_t type)
{
    switch (type) {
    case 0x01:
        return "DOS_FAT_12";
    case 0x04:
    case 0x06:
    case 0x0E:
        return "DOS_FAT_16";
    case 0x07:
        return "Windows_NTFS";
    case 0x0B:
    case 0x0C:
        return "DOS_FAT_32";
    case 0x82:
        return "Linux_Swap";
    case 0x83:
        return "Linux";
    case 0x8E:
        return "Linux_LVM";
    case 0xA5:
        return "FreeBSD";
    case 0xA8:
        return "Apple_UFS";
    case 0xAB:
        return "Apple_Boot";
    case 0xAF:
        return "Apple_HFS";
    case 0xEE:
        return "EFI";
    case 0xEF:
        return "EFI";
    case 0xFD:
        return "Linux_RAID";
    default:
        break;
    }
    // The text takes five bytes with its terminator: "0x", two digits and the zero.
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", type);
    return text;
}

Value diskContentToValue(const DiskContent &content)
{
    Value::Array partitions;
    for (const auto &p : content.partitions)
        partitions.push_back(Value::dictionary(
            {{"start", Value(p.start)}, {"content", p.content}, {"name", p.name}}));
    return Value::dictionary(
        {{"scheme", content.scheme}, {"partitions", Value(std::move(partitions))}});
}

DiskContent diskContentFromValue(const Value &value)
{
    DiskContent content;
    content.scheme = value["scheme"].toString();
    const Value &partitions = value["partitions"];
    // Without a usable list the scheme is still returned.
    if (!partitions.isArray())
        return content;
    for (const Value &p : partitions.asArray()) {
        if (!p.isDictionary())
            continue;
        content.partitions.push_back(
            {p["start"].toUInt64(), p["content"].toString(), p["name"].toString()});
    }
    return content;
}

Result<DiskContent> readDiskContent(const std::string &devicePath)
{
    auto fd = openDeviceDescriptor(devicePath, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return fd.error();
    auto device = FileBlockDevice::fromFd(std::move(*fd), devicePath, false);
    if (!device)
        return device.error();
    auto type = pt_detect_type(**device);
    if (!type)
        return type.error();

    DiskContent content;
    switch (*type) {
    case TableType::None:
        // A disk without a table is a success with an empty scheme, which callers can tell from a
        // disk that could not be read.
        return content;
    case TableType::MbrOnly: {
        content.scheme = "FDisk_partition_scheme";
        auto sector = mbr::read(**device);
        if (!sector)
            return sector.error();
        // MBR entries count in the device's own sectors, DiskContent in 512-byte units. With
        // 4096-byte sectors the scale is 8, so an entry at sector 256 starts at 2048.
        const uint64_t scale = (*device)->sectorSize() / 512;
        for (const auto &e : sector->entries) {
            if (!e.used())
                continue;
            // The name stays empty, since an MBR entry has no field for one.
            content.partitions.push_back(
                {uint64_t(e.startLba.get()) * scale, mbrContentName(e.type), {}});
        }
        return content;
    }
    case TableType::AppleMap:
    case TableType::Gpt:
    case TableType::GptHybrid:
        break;
    }
    const bool apple = *type == TableType::AppleMap;
    // A hybrid disk falls under the GUID scheme here, and its partitions are described by their
    // type GUIDs.
    content.scheme = apple ? "Apple_partition_scheme" : "GUID_partition_scheme";
    auto table = pt_open_table(**device, *type, OpenMode::ReadOnly);
    if (!table)
        return table.error();
    // The table is closed before the result is checked, so that a failed read closes it too.
    auto entries = pt_read_entries(**table);
    (void) pt_close_table(std::move(*table));
    if (!entries)
        return entries.error();
    for (const pt_entry &e : *entries) {
        // Free ranges stay: an Apple map lists them as entries, and the
        // kernel makes partitions of them.
        DiskContent::Partition p;
        p.start = uint64_t(e.start);
        if (apple) {
            p.content = e.type;
            p.name = e.name;
        } else {
            p.content = e.typeGuid.toString();
            p.name = e.gptNameUtf8();
        }
        content.partitions.push_back(std::move(p));
    }
    return content;
}

} // namespace kr::media
