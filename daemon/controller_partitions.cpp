// The controller's partition, sector and volume-information operations:
// partition tables (list, add, delete, rebuild), raw sectors, HFS volume
// information and the processes using a path.

#include "daemon/callerfiles.h"
#include "daemon/claims.h"
#include "daemon/command.h"
#include "daemon/controller.h"
#include "daemon/devicenames.h"
#include "daemon/devicequeue.h"
#include "daemon/diskutil.h"
#include "daemon/partitionops.h"
#include "framework/ipc/ipcsocket.h"
#include "partition/deviceopen.h"
#include "partition/pttable.h"
#include "platform/blockdevice.h"
#include "platform/fileio.h"
#include "platform/runloop.h"

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

using namespace partition;

namespace {

// Largest transfer of one sector operation: the answer, with its keys and
// the signature, must fit in one frame, which the client would otherwise
// take for a broken connection.
constexpr int64_t kMaxSectorTransfer = int64_t(kIPCMaxFrameLength) - (64 << 10);

// Device opens for table changes: exclusive, or under the caller's own
// claim of the disk; volumes of the disk that keep it busy are unmounted
// the ordinary way.
DeviceAccess tableAccess(const std::string &dev, const Controller *who)
{
    static DaemonDiskHelpers helpers;
    DeviceAccess access;
    access.helpers = &helpers;
    access.underClaim = claims::heldBy(dev, who);
    return access;
}

// Tells the kernel about the partitions now in the table of `device`.
void updateKernelPartitions(FileBlockDevice &device, const std::string &diskName)
{
    struct stat st
    {};
    if (::fstat(device.fd(), &st) != 0 || !S_ISBLK(st.st_mode))
        return;
    auto table = pt_open_table(device, TableType::None, OpenMode::ReadOnly);
    if (!table)
        return;
    auto rows = pt_save_entries(**table);
    (void) pt_close_table(std::move(*table));
    if (rows)
        (void) syncKernelPartitions(device.fd(), diskName, *rows);
}

// Opens the disk named in args["dev"] for a table change by `who`; none
// (logged) when the name or the open fails or another client has claimed
// the disk.
std::unique_ptr<FileBlockDevice>
openForChange(const Controller *who, const Value &args, std::string &name)
{
    name = args[HelperKey::Dev].toString();
    auto path = devicePathForName(name);
    if (!path) {
        server().log(1, "Couldn't open " + name + ": " + path.error().message);
        return nullptr;
    }
    if (claims::claimedByOther(name, who)) {
        server().log(1, "Couldn't open " + *path + ": " + kClaimedByOtherInfo);
        return nullptr;
    }
    auto device = openBlockDevice(*path, OpenMode::ReadWrite, tableAccess(name, who));
    if (!device) {
        server().log(1, "Couldn't open " + *path + ": " + device.error().describe());
        return nullptr;
    }
    return std::move(*device);
}

} // namespace

Value Controller::getPartitionTable(const Value &args)
{
    Value answer = Value::dictionary({{HelperKey::Error, "failed"}, {"table", Value::Array{}}});
    const Value *dev = args.find(HelperKey::Dev);
    if (!dev)
        return answer;
    auto path = devicePathForName(dev->toString());
    if (!path || !mayUseDevice("getPartitionTable", dev->toString(), DeviceUse::Describe)) {
        answer.set("table_type", 0);
        answer.set(HelperKey::Info, "Can't open device");
        return answer;
    }
    // The device's open and reads may wait: on the disk's queue.
    const std::string name = dev->toString();
    return answerFromQueue(devicequeue::queueFor(name),
                           [path = *path, name, answer]() mutable -> std::optional<Value> {
                               auto device = partition::openBlockDevice(path, OpenMode::ReadOnly);
                               if (!device) {
                                   answer.set("table_type", 0);
                                   answer.set(HelperKey::Info, "Can't open device");
                                   return answer;
                               }
                               return partitionTableAnswer(**device, name);
                           });
}

Value Controller::partitionCreate(const Value &args)
{
    Value answer = Value::dictionary({{HelperKey::Error, "failed"}});
    const std::string name = args["name"].toString();
    const std::string type = args["type"].toString();
    const int64_t start = args["start"].toInt64(-1);
    const int64_t size = args["nblocks"].toInt64(-1);
    const bool bootable = args["flags"].toInt64() & 1;
    if (server().debugLevel() > 0)
        server().log(3,
                     "Creating partition " + name + " type " + type + " @ " + std::to_string(start)
                         + " size " + std::to_string(size) + " on "
                         + args[HelperKey::Dev].toString()
                         + ", bootable=" + (bootable ? "1" : "0"));
    // A partition re-created in place (hidden, moved, resized) keeps the
    // unique GUID its delete answered.
    std::optional<Uuid> unique;
    if (const Value *given = args.find("uuid"); given && !given->toString().empty()) {
        unique = Uuid::parse(given->toString());
        if (!unique) {
            server().log(1, "partitionCreate: not a GUID: " + given->toString());
            return answer;
        }
    }
    if (!mayUseDevice("partitionCreate", args[HelperKey::Dev].toString(), DeviceUse::Write))
        return answer;
    // The disk's open waits while it is busy and unmounts its volumes: on
    // the disk's queue.
    const Controller *who = this;
    return answerFromQueue(
        devicequeue::queueFor(args[HelperKey::Dev].toString()),
        [who, args, answer, name, type, start, size, bootable, unique]() mutable
        -> std::optional<Value> {
            std::string disk;
            auto device = openForChange(who, args, disk);
            if (!device)
                return answer;
            auto table = pt_open_table(*device, TableType::None, OpenMode::ReadWrite);
            if (!table) {
                server().log(1, "partitionCreate: " + table.error().describe());
                return answer;
            }
            auto number = pt_add_partition(
                **table, name, type, start, size, bootable, unique ? &*unique : nullptr);
            const Status written = pt_write_table(**table);
            (void) pt_close_table(std::move(*table));
            if (number && written) {
                answer.set(HelperKey::Error, "");
                answer.set("partition", static_cast<int64_t>(*number));
            } else {
                server().log(1,
                             "partitionCreate: "
                                 + (number ? written.error() : number.error()).describe());
            }
            updateKernelPartitions(*device, disk);
            return answer;
        });
}

Value Controller::partitionDelete(const Value &args)
{
    Value answer = Value::dictionary({{HelperKey::Error, "failed"}});
    const int64_t number = args["partition"].toInt64(-1);
    if (!mayUseDevice("partitionDelete", args[HelperKey::Dev].toString(), DeviceUse::Write))
        return answer;
    if (server().debugLevel() > 0)
        server().log(3,
                     "Deleting partition " + std::to_string(number) + " on "
                         + args[HelperKey::Dev].toString());
    // The disk's open waits while it is busy and unmounts its volumes: on
    // the disk's queue.
    const Controller *who = this;
    return answerFromQueue(
        devicequeue::queueFor(args[HelperKey::Dev].toString()),
        [who, args, answer, number]() mutable -> std::optional<Value> {
            std::string disk;
            auto device = openForChange(who, args, disk);
            if (!device)
                return answer;
            auto table = pt_open_table(*device, TableType::None, OpenMode::ReadWrite);
            if (!table) {
                server().log(1, "partitionDelete: " + table.error().describe());
                return answer;
            }
            // The removed GPT entry's unique GUID, for a re-creation that
            // keeps it.
            std::string unique;
            if (auto rows = pt_save_entries(**table))
                for (const pt_entry &row : *rows)
                    if (number > 0 && row.number == uint64_t(number) && !row.uniqueGuid.isNull())
                        unique = row.uniqueGuid.toString();
            Status st = pt_delete_partition(**table, number);
            if (st)
                st = pt_write_table(**table);
            (void) pt_close_table(std::move(*table));
            if (st) {
                answer.set(HelperKey::Error, "");
                if (!unique.empty())
                    answer.set("uuid", unique);
            } else
                server().log(1, "partitionDelete: " + st.error().describe());
            updateKernelPartitions(*device, disk);
            return answer;
        });
}

int32_t Controller::startRebuildPartitionTable(const Value &args)
{
    if (!mayUseDevice(
            "startRebuildPartitionTable", args[HelperKey::Dev].toString(), DeviceUse::Write))
        return kStartNotPermitted;
    if (claims::claimedByOther(args[HelperKey::Dev].toString(), this)) {
        server().log(1, "startRebuildPartitionTable: " + std::string(kClaimedByOtherInfo));
        return -1;
    }
    auto command = Command::create("rebuild partition table");
    command->setParams(args);
    command->setDelegate(shared_from_this());
    addCommand(command);
    command->setHandlers(nullptr, [](Command &c) {
        if (auto d = c.delegate())
            d->handleCommandEnd(c);
    });
    // The serial is answered at once; the disk's open waits while it is
    // busy and unmounts its volumes, on the disk's queue, which then ends
    // the command (a job without a child, as the block move is).
    const Controller *who = this;
    auto work = [command, who] {
        if (!command->wasAborted.load()) {
            std::string disk;
            auto device = openForChange(who, command->params(), disk);
            if (!device) {
                command->results() = Value::dictionary(
                    {{HelperKey::Error, "failed"}, {HelperKey::Info, "Can't open device"}});
            } else {
                command->results() = rebuildPartitionTable(*device);
                updateKernelPartitions(*device, disk);
            }
        }
        command->endKRCommand();
    };
    if (!devicequeue::run(devicequeue::queueFor(args[HelperKey::Dev].toString()), this, work)) {
        removeCommand(command.get());
        return -1;
    }
    return command->serial();
}

namespace {

// The work of the sector operations on a device, on the queue of its disk.
Value readDeviceSector(const std::string &devicePath, const Value &args);
Value writeDeviceSector(const std::string &devicePath, const Value &args, const Controller *who);

} // namespace

std::optional<Value> Controller::readSector(const Value &args)
{
    const std::string name = args[HelperKey::Dev].toString();
    if (!name.empty() && name.front() == '/') {
        // A file: read by a worker with the client's rights, inside its
        // size. The file may lie where its user can hold up every access
        // (a FUSE volume of its own): on the user's queue.
        const int64_t addr = args["addr"].toInt64(-1);
        const int64_t size = args["size"].toInt64(-1);
        return answerFromQueue(devicequeue::queueForUser(m_identity.uid),
                               [who = m_identity, name, addr, size]() -> std::optional<Value> {
                                   return readCallerFile(who, name, addr, size, kMaxSectorTransfer);
                               });
    }
    auto path = devicePathForName(name);
    if (!path || !mayUseDevice("readSector", name, DeviceUse::Read))
        return Value::dictionary({{HelperKey::Error, "file_open"}});
    // The device's reads may wait: on the disk's queue.
    return answerFromQueue(devicequeue::queueFor(name),
                           [path = *path, args] { return readDeviceSector(path, args); });
}

namespace {

Value readDeviceSector(const std::string &path, const Value &args)
{
    auto fd = openDeviceDescriptor(path, O_RDONLY);
    if (!fd)
        return Value::dictionary({{HelperKey::Error, "file_open"}});
    const int64_t addr = args["addr"].toInt64(-1);
    const int64_t size = args["size"].toInt64(-1);
    const uint64_t deviceSize = kr::deviceGeometry(fd->get()).bytes;
    if (addr < 0 || size < 0 || size > kMaxSectorTransfer
        || uint64_t(addr) + uint64_t(size) > deviceSize)
        return Value::dictionary({{HelperKey::Error, "file_read"}});
    Value::Data data(static_cast<size_t>(size));
    if (kr::readExact(fd->get(), data.data(), data.size(), uint64_t(addr)) != 0)
        return Value::dictionary({{HelperKey::Error, "file_read"}});
    return Value::dictionary({{HelperKey::Error, ""}, {"data", Value(std::move(data))}});
}

} // namespace

std::optional<Value> Controller::writeSector(const Value &args)
{
    const std::string name = args[HelperKey::Dev].toString();
    if (!name.empty() && name.front() == '/') {
        // A file: written by a worker with the client's rights, inside its
        // size, which never grows; on the user's queue, as a read.
        const int64_t addr = args["addr"].toInt64(-1);
        Value::Data data = args["data"].isData() ? args["data"].asData() : Value::Data();
        return answerFromQueue(
            devicequeue::queueForUser(m_identity.uid),
            [who = m_identity, name, addr, data = std::move(data)]() -> std::optional<Value> {
                return writeCallerFile(who, name, addr, data);
            });
    }
    auto path = devicePathForName(name);
    if (!path || !mayUseDevice("writeSector", name, DeviceUse::Write))
        return Value::dictionary({{HelperKey::Error, "file_open"}});
    // The device's writes may wait: on the disk's queue, where the claims
    // are judged as the write comes.
    const Controller *who = this;
    return answerFromQueue(devicequeue::queueFor(name), [path = *path, args, who] {
        return writeDeviceSector(path, args, who);
    });
}

namespace {

Value writeDeviceSector(const std::string &path, const Value &args, const Controller *who)
{
    const std::string name = args[HelperKey::Dev].toString();
    // Exclusive (never under a mounted file system or another's claim),
    // or under the caller's own claim of the disk.
    if (claims::claimedByOther(name, who))
        return Value::dictionary({{HelperKey::Error, "file_open"}});
    auto fd = openDeviceDescriptor(path, O_RDWR | claims::exclusiveFlagFor(name, who));
    if (!fd)
        return Value::dictionary({{HelperKey::Error, "file_open"}});
    const int fdNumber = fd->get();
    const int64_t addr = args["addr"].toInt64(-1);
    const Value::Data empty;
    const Value::Data &data = args["data"].isData() ? args["data"].asData() : empty;
    if (addr < 0 || uint64_t(addr) + data.size() > kr::deviceGeometry(fdNumber).bytes)
        return Value::dictionary({{HelperKey::Error, "file_write"}});
    if (kr::writeExact(fdNumber, data.data(), data.size(), uint64_t(addr)) != 0
        || ::fsync(fdNumber) != 0)
        return Value::dictionary({{HelperKey::Error, "file_write"}});
    return Value::dictionary({{HelperKey::Error, ""}});
}

Value volumeInformationOf(const std::string &name)
{
    auto path = devicePathForName(name);
    if (!path)
        return Value(Value::Dictionary{});
    auto fd = openDeviceDescriptor(*path, O_RDONLY);
    if (!fd) {
        server().log(2, "vinfo: open " + *path + " failed with " + std::to_string(fd.error().code));
        return Value(Value::Dictionary{});
    }
    return volumeInformation(fd->get(), true);
}

} // namespace

Value Controller::getHFSInfo(const Value &args)
{
    const std::string name = args[HelperKey::Dev].toString();
    if (!mayUseDevice("getHFSInfo", name, DeviceUse::Describe))
        return Value(Value::Dictionary{});
    // The volume's reads may wait: on the disk's queue.
    return answerFromQueue(devicequeue::queueFor(name),
                           [name] { return volumeInformationOf(name); });
}

Value Controller::getHFSInfoSummary(const Value &args)
{
    const std::string name = args[HelperKey::Dev].toString();
    if (!mayUseDevice("getHFSInfoSummary", name, DeviceUse::Describe))
        return hfsInfoSummary(Value(Value::Dictionary{}));
    return answerFromQueue(devicequeue::queueFor(name),
                           [name] { return hfsInfoSummary(volumeInformationOf(name)); });
}

std::optional<Value> Controller::applicationsUsingPath(const Value &args)
{
    const std::string path = args.isString() ? args.asString() : args["path"].toString();
    if (path.empty() || path[0] != '/')
        return Value(Value::Array{});
    // lsof runs with the client's rights: it finds only what the client
    // could find itself, so no answer tells of a name the client may not
    // reach. It looks at every process's files and mounts, where a user's
    // stopped FUSE program can hold it up: on the user's queue.
    return answerFromQueue(devicequeue::queueForUser(m_identity.uid),
                           [who = m_identity, path]() -> std::optional<Value> {
                               Value::Array names;
                               for (std::string &n : applicationsUsingPathFor(who, path))
                                   names.push_back(std::move(n));
                               return Value(std::move(names));
                           });
}

} // namespace kr
