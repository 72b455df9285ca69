// Wrapper stripping: an HFS+ volume inside an HFS wrapper becomes a plain
// HFS+ partition. The partition's start moves to the embedded volume (the
// entry keeps its unique GUID and name), the kernel is told of the new
// partition, and the volume then either grows to fill the partition (krfs
// -g) or has its header copies rewritten for the smaller device.

#include "daemon/claims.h"
#include "daemon/command.h"
#include "daemon/controller.h"
#include "daemon/devicenames.h"
#include "daemon/diskutil.h"
#include "daemon/localized.h"
#include "daemon/partitionops.h"
#include "partition/deviceopen.h"
#include "partition/pttable.h"
#include "platform/blockdevice.h"
#include "platform/fileio.h"
#include "platform/queue.h"
#include "platform/spawn.h"
#include "tools/hfs/hfsvolume.h"

#include <cctype>
#include <cinttypes>

#include <fcntl.h>

namespace kr {

namespace {

void say(const std::string &text)
{
    server().log(3, text);
}

constexpr const char *kNotFinished = "The volume was converted, but the process could not be "
                                     "finished. The volume may need some minor repair.";
constexpr int64_t kUnit = 512; // the partition library's unit

// The embedded volume's offset inside the partition's wrapper; 0 when the
// partition holds no wrapped volume or cannot be read.
uint64_t embeddedOffset(const std::string &partitionPath)
{
    auto fd = openDeviceDescriptor(partitionPath, O_RDONLY);
    if (!fd)
        return 0;
    uint64_t start = 0;
    std::vector<uint8_t> header(hfs::kHeaderSize);
    if (hfs::hfs_read_volume_header(fd->get(), &start, header.data(), nullptr) != 0)
        return 0;
    return start;
}

// The device slot the strip holds while it changes the partition table
// (slots belong to the main thread): refused while a volume of the disk is
// mounted, and an exclusive open of the disk (under the caller's own claim
// a plain one), so none is mounted meanwhile.
class SlotHold
{
public:
    SlotHold(const std::shared_ptr<Controller> &owner,
             const std::string &disk,
             const std::string &path)
        : m_owner(owner)
    {
        std::string failure;
        int exclusive = O_EXCL;
        int32_t ref = -1;
        Queue::main().sync([&] {
            exclusive = claims::exclusiveFlagFor(disk, owner.get());
            if (isMountedVolume(disk))
                failure = disk + " has a mounted volume";
            else
                ref = DeviceSlots::shared().reserve(owner.get(), path, failure);
        });
        // The open may wait for the device: here, never on the main thread.
        if (ref > 0) {
            auto opened = DeviceSlots::openDevice(path, exclusive, failure);
            Queue::main().sync([&] {
                if (opened && DeviceSlots::shared().fill(owner.get(), ref, std::move(*opened)))
                    m_ref = ref;
                else
                    DeviceSlots::shared().close(owner.get(), ref);
            });
        }
        if (m_ref < 0)
            say("stripHFS: " + failure);
    }
    ~SlotHold() { release(); }
    void release()
    {
        if (m_ref > 0)
            Queue::main().sync([&] { DeviceSlots::shared().close(m_owner.get(), m_ref); });
        m_ref = -1;
    }
    bool held() const { return m_ref > 0; }

private:
    std::shared_ptr<Controller> m_owner;
    int32_t m_ref = -1;
};

void stripEmbeddingHFSThread(Command &command,
                             const std::shared_ptr<Controller> &owner,
                             int exclusive,
                             const std::string &toolBundle)
{
    const Value &args = command.params();
    Value &results = command.results();
    auto fail = [&](const std::string &info) {
        results.set(HelperKey::Error, "failed");
        results.set(HelperKey::Info, localizedDaemonString(info));
    };
    const std::string dev = args[HelperKey::Dev].toString();
    const int64_t number = args["partition"].toInt64();
    auto diskPath = devicePathForName(dev);
    if (number <= 0 || !diskPath) {
        say("stripHFS: missing part no or device path");
        fail("Failed to determine device name.");
        return;
    }
    const uint64_t E = embeddedOffset("/dev/" + partitionDeviceName(dev, uint32_t(number)));

    SlotHold slot(owner, dev, *diskPath);
    auto fd
        = slot.held() ? partition::pt_waitopen(*diskPath) : Result<UniqueFd>(Error::posix(EBUSY));
    auto device = fd ? partition::FileBlockDevice::fromFd(std::move(*fd), *diskPath, true)
                     : Result<std::unique_ptr<partition::FileBlockDevice>>(fd.error());
    if (!device) {
        fail("Failed to open device.");
        return;
    }
    auto type = partition::pt_detect_type(**device);
    auto table = type ? partition::pt_open_table(**device, *type, partition::OpenMode::ReadWrite)
                      : Result<std::unique_ptr<partition::pt_table>>(type.error());
    if (!table) {
        say("stripHFS: " + table.error().describe());
        fail("Failed to open device.");
        return;
    }
    partition::pt_table &t = **table;
    partition::pt_set_flags(t, partition::pt_table::KeepMbr);
    auto entries = partition::pt_save_entries(t);
    if (!entries) {
        fail("Failed to allocate memory.");
        return;
    }
    auto found = std::find_if(entries->begin(), entries->end(), [&](const partition::pt_entry &e) {
        return e.number == uint64_t(number);
    });
    if (found == entries->end()) {
        fail("Could not find the specified partition.");
        return;
    }
    const uint64_t bs = std::max<uint32_t>(t.blockSize, (*device)->sectorSize());
    if (E == 0 || E % bs != 0 || E % kUnit != 0 || int64_t(E / kUnit) >= found->size) {
        say("stripHFS: invalid embeddedStart: " + std::to_string(E));
        fail("The specified partition is not an embedded volume type.");
        return;
    }
    partition::pt_entry entry = *found;
    const int64_t oldStart = entry.start;
    entry.start += int64_t(E / kUnit);
    entry.size -= int64_t(E / kUnit);
    entry.size -= entry.size % (4096 / kUnit);

    // The entry goes and comes back at its new start with its identity.
    if (auto st = partition::pt_delete_partition(t, number); !st) {
        say("stripHFS: " + st.error().describe());
        fail("Failed to update partition.");
        return;
    }
    if (auto st = partition::pt_rewrite_entries(t, {entry}); !st) {
        say("stripHFS: " + st.error().describe());
        fail("Failed to update partition.");
        return;
    }
    if (auto st = partition::pt_write_table(t); !st) {
        say("stripHFS: " + st.error().describe());
        fail("Failed to update partition.");
        return;
    }
    int64_t newNumber = number;
    auto after = partition::pt_save_entries(t);
    if (after) {
        for (const auto &e : *after)
            if (e.start == entry.start && e.size == entry.size)
                newNumber = e.number;
        // The kernel drops the old partition (and any it numbered apart
        // from the new table) and adds the moved one.
        if (auto st = syncKernelPartitions((*device)->fd(), dev, *after); !st)
            say("stripHFS: " + st.error().describe());
    } else {
        say("stripHFS: " + after.error().describe());
    }
    (void) partition::pt_close_table(std::move(*table));
    device->reset();
    // The table is written: the disk's hold ends before the moved volume
    // is opened on its own.
    slot.release();

    const std::string newName = partitionDeviceName(dev, uint32_t(newNumber));
    results.set("partition", newNumber);
    results.set("bsdname", newName);
    fail(kNotFinished);
    say("stripHFS: " + dev + " partition " + std::to_string(number) + " moved from "
        + std::to_string(oldStart) + " to " + std::to_string(entry.start));

    const std::string newPath = "/dev/" + newName;
    partition::DeviceAccess access;
    access.open = [exclusive](const std::string &p, int flags) {
        return openDeviceDescriptor(p, flags | exclusive);
    };
    auto part = partition::pt_waitopen(newPath, access);
    if (!part) {
        say("stripHFS: failed to re-open partition");
        return;
    }
    if (args.contains("size")) {
        part->reset(); // krfs opens the device itself
        auto run = captureOutput({server().toolPath("krfs"), "-B", toolBundle, "-g", newPath});
        const int status = !run                   ? -1
                           : run->status.signaled ? 128 + run->status.signal
                                                  : run->status.code;
        if (status == 0) {
            results.remove(HelperKey::Error);
            results.remove(HelperKey::Info);
        } else {
            say("stripHFS: resize failed with " + std::to_string(status));
        }
        return;
    }
    std::unique_ptr<hfs::hfs_volume> volume;
    int err = hfs::hfs_open_volume(part->get(), volume, nullptr);
    if (err == 0 && !volume)
        err = 22;
    if (err == 0 && hfs::hfs_volume_start(*volume) != 0)
        err = 45;
    // The primary header, the alternate at the volume's end and one at the
    // end of the now smaller device.
    if (err == 0)
        err = hfs::hfs_write_header_copies(*volume, int64_t(volume->deviceSize));
    if (err == 0 && ::fsync(part->get()) != 0)
        err = errno;
    if (err == 0) {
        results.remove(HelperKey::Error);
        results.remove(HelperKey::Info);
    } else {
        say("stripHFS: failed to reset HFS header");
    }
}

} // namespace

int32_t Controller::startStripEmbeddingHFSVol(const Value &args)
{
    if (!args.contains(HelperKey::Dev) || !args.contains("partition"))
        return -1;
    if (!mayUseDevice(
            "startStripEmbeddingHFSVol", args[HelperKey::Dev].toString(), DeviceUse::Write))
        return kStartNotPermitted;
    if (claims::claimedByOther(args[HelperKey::Dev].toString(), this)) {
        say("stripHFS: " + args[HelperKey::Dev].toString() + ": " + kClaimedByOtherInfo);
        return -1;
    }
    auto command = Command::create("stripEmbeddingHFSThread");
    command->setDelegate(shared_from_this());
    command->setParams(args);
    command->setHandlers(nullptr, [](Command &c) {
        if (auto d = c.delegate())
            d->handleCommandEnd(c);
    });
    addCommand(command);
    // A strip for the holder keeps its claim until it has ended.
    Queue::global().async(
        [command,
         owner = shared_from_this(),
         hold = claims::holdWhileRunning(args[HelperKey::Dev].toString(), this),
         exclusive = claims::exclusiveFlagFor(args[HelperKey::Dev].toString(), this),
         toolBundle = toolBundleArgument()] {
            stripEmbeddingHFSThread(*command, owner, exclusive, toolBundle);
            command->endKRCommand();
        });
    return command->serial();
}

} // namespace kr
