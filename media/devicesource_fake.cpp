/*
 * Plays a machine's block devices and mounts from memory, so that a test can stage hardware and
 * change it while the model runs. A fixture is decoded into device records and mount entries kept
 * in one shared state behind a mutex, and queries answer with copies of it. An announced change
 * edits the state under the lock, releases it and then posts an event to the run loop given to
 * start(), where the handler is called. Before start() and after stop() there is no loop, so
 * changes take effect unannounced.
 */
#include "media/devicesource_fake.h"

#include "media/extfsmedia.h"
#include "platform/plist.h"
#include "platform/runloop.h"

namespace kr::media {

// Held through a shared pointer so that a block queued on the loop can find out, by a weak
// pointer, whether the source still exists when it runs.
struct FakeDeviceSource::Shared
{
    mutable std::mutex mutex;
    std::vector<DeviceRecord> devices; // in fixture order
    std::vector<MountEntry> mounts;
    int64_t bootTime = 0;
    // Not owned. Null means not started, and report() then drops its events.
    RunLoop *loop = nullptr;
    Handler handler;
};

FakeDeviceSource::FakeDeviceSource()
    : m_shared(std::make_shared<Shared>())
{}

DeviceRecord FakeDeviceSource::recordFromValue(const Value &d)
{
    DeviceRecord r;
    r.name = d["name"].toString();
    r.major = uint32_t(d["major"].toUInt64());
    r.minor = uint32_t(d["minor"].toUInt64());
    r.properties = d["properties"].asDictionary();
    if (!r.properties.count("BSD Name"))
        r.properties["BSD Name"] = Value(r.name);
    r.parent = d["parent"].toString();
    r.serviceName = d["serviceName"].toString();
    r.interconnect = d["interconnect"].toString();
    r.location = d["location"].toString();
    r.vendor = d["vendor"].toString();
    r.product = d["product"].toString();
    r.serial = d["serial"].toString();
    // Tested for presence so that a fixture without the key leaves the type unset rather than set
    // to an empty text.
    if (d.contains("mediumType"))
        r.mediumType = d["mediumType"].toString();
    r.backingFile = d["backingFile"].toString();
    std::string optical = d["optical"].toString();
    // A text other than these three gives None, without an error.
    r.optical = optical == "CD"    ? OpticalClass::CD
                : optical == "DVD" ? OpticalClass::DVD
                : optical == "BD"  ? OpticalClass::BD
                                   : OpticalClass::None;
    r.statistics = d["statistics"].asDictionary();
    return r;
}

Result<std::unique_ptr<FakeDeviceSource>> FakeDeviceSource::fromPlist(std::string_view bytes)
{
    auto value = decodePlist(bytes);
    if (!value)
        return value.error();
    return fromValue(*value);
}

// Devices are loaded before mounts because mountEntryFor() looks the device up among those already
// stored. Any error drops the half-built source, so the caller gets a complete one or none.
Result<std::unique_ptr<FakeDeviceSource>> FakeDeviceSource::fromValue(const Value &fixture)
{
    if (!fixture.isDictionary())
        return Error::posix(EINVAL, "a device fixture is a dictionary");
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<FakeDeviceSource> source(new FakeDeviceSource());
    // Filled without the lock: nobody else holds this source yet, and mountEntryFor() below takes
    // the same non-recursive mutex itself, so holding it here would deadlock.
    auto &s = *source->m_shared;
    for (const Value &d : fixture["devices"].asArray()) {
        DeviceRecord r = recordFromValue(d);
        if (r.name.empty())
            return Error::posix(EINVAL, "a fixture device has no name");
        s.devices.push_back(std::move(r));
    }
    s.bootTime = fixture["bootTime"].toInt64();
    for (const Value &m : fixture["mounts"].asArray()) {
        FsStats stats;
        stats.blockSize = m["blockSize"].toUInt64(4096);
        stats.blocks = m["blocks"].toUInt64();
        stats.freeBlocks = m["freeBlocks"].toUInt64();
        stats.availableBlocks = m["availableBlocks"].toUInt64();
        stats.files = m["files"].toUInt64();
        stats.freeFiles = m["freeFiles"].toUInt64();
        auto entry = source->mountEntryFor(
            m["device"].toString(), m["mountPoint"].toString(), m["fsType"].toString(), stats);
        if (!entry)
            return Error::posix(EINVAL, "a fixture mount names no device", m["device"].toString());
        entry->readOnly = m["readOnly"].toBool();
        entry->hidden = m["hidden"].toBool();
        entry->journaled = m["journaled"].toBool();
        // mountEntryFor() has set "/", which stays unless the fixture names another folder.
        if (m.contains("root"))
            entry->root = m["root"].toString();
        s.mounts.push_back(std::move(*entry));
    }
    return source;
}

// Copies major and minor from the stored device, which is how the entry is tied to it. None when
// no device has that name; the entry is returned but not added to the table.
std::optional<MountEntry> FakeDeviceSource::mountEntryFor(const std::string &device,
                                                          const std::string &mountPoint,
                                                          const std::string &fsType,
                                                          const FsStats &stats) const
{
    std::lock_guard guard(m_shared->mutex);
    for (const DeviceRecord &r : m_shared->devices) {
        if (r.name != device)
            continue;
        MountEntry e;
        e.major = r.major;
        e.minor = r.minor;
        e.source = "/dev/" + r.name;
        e.mountPoint = mountPoint;
        e.root = "/";
        e.fsType = fsType;
        e.stats = stats;
        return e;
    }
    return std::nullopt;
}

// Sorts copies, so the stored fixture order stays as it was. With sdb1, sdb and sda stored, the
// answer is sda, sdb, sdb1.
std::vector<DeviceRecord> FakeDeviceSource::enumerate()
{
    std::lock_guard guard(m_shared->mutex);
    std::vector<DeviceRecord> disks, parts;
    for (const DeviceRecord &r : m_shared->devices)
        (r.parent.empty() ? disks : parts).push_back(r);
    auto byName = [](const DeviceRecord &a, const DeviceRecord &b) {
        return compareBSDNames(a.name, b.name) < 0;
    };
    std::stable_sort(disks.begin(), disks.end(), byName);
    std::stable_sort(parts.begin(), parts.end(), byName);
    disks.insert(disks.end(), parts.begin(), parts.end());
    return disks;
}

std::optional<DeviceRecord> FakeDeviceSource::read(const std::string &name)
{
    std::lock_guard guard(m_shared->mutex);
    for (const DeviceRecord &r : m_shared->devices)
        if (r.name == name)
            return r;
    return std::nullopt;
}

std::vector<MountEntry> FakeDeviceSource::mounts()
{
    std::lock_guard guard(m_shared->mutex);
    return m_shared->mounts;
}

Result<FsStats> FakeDeviceSource::statFileSystem(const std::string &path)
{
    std::lock_guard guard(m_shared->mutex);
    for (const MountEntry &e : m_shared->mounts)
        if (e.mountPoint == path)
            return e.stats;
    return Error::posix(ENOENT, "no such mount", path);
}

int64_t FakeDeviceSource::bootTime()
{
    std::lock_guard guard(m_shared->mutex);
    return m_shared->bootTime;
}

Status FakeDeviceSource::start(RunLoop &loop, Handler handler)
{
    std::lock_guard guard(m_shared->mutex);
    m_shared->loop = &loop;
    m_shared->handler = std::move(handler);
    return {};
}

void FakeDeviceSource::stop()
{
    std::lock_guard guard(m_shared->mutex);
    m_shared->loop = nullptr;
    m_shared->handler = {};
}

// An empty list stands for a changed mount table; anything else is a batch of device events. The
// caller must not hold the mutex, which is taken here.
void FakeDeviceSource::report(std::vector<DeviceEvent> events)
{
    RunLoop *loop;
    {
        std::lock_guard guard(m_shared->mutex);
        loop = m_shared->loop;
    }
    if (!loop)
        return;
    // The block may run after the source is destroyed; a weak pointer lets it notice this instead
    // of keeping the state alive.
    std::weak_ptr<Shared> weak = m_shared;
    loop->perform([weak, events = std::move(events)] {
        auto shared = weak.lock();
        if (!shared)
            return;
        // The handler is fetched at delivery, so events still queued when stop() runs find it
        // empty and do nothing. It is called from a copy, outside the lock, because it may well
        // call read() or mounts(), which take the same mutex.
        Handler handler;
        {
            std::lock_guard guard(shared->mutex);
            handler = shared->handler;
        }
        if (events.empty()) {
            if (handler.mountsChanged)
                handler.mountsChanged();
        } else if (handler.devices) {
            handler.devices(events);
        }
    });
}

void FakeDeviceSource::addDevice(DeviceRecord record, bool announce)
{
    // Copied first, as the record is moved into the list before the event needs its name.
    std::string name = record.name;
    {
        std::lock_guard guard(m_shared->mutex);
        m_shared->devices.push_back(std::move(record));
    }
    if (announce)
        report({{DeviceEvent::Kind::Add, name}});
}

// The new record replaces the stored one of the same name. If there is none, nothing is stored,
// yet the event still goes out.
void FakeDeviceSource::changeDevice(DeviceRecord record)
{
    std::string name = record.name;
    {
        std::lock_guard guard(m_shared->mutex);
        for (DeviceRecord &r : m_shared->devices)
            if (r.name == name)
                r = std::move(record);
    }
    report({{DeviceEvent::Kind::Change, name}});
}

// The device is erased before the event is posted, so a read() made in answer to it finds nothing.
// Mount entries of the device stay until setMounts() replaces them.
void FakeDeviceSource::removeDevice(const std::string &name)
{
    {
        std::lock_guard guard(m_shared->mutex);
        std::erase_if(m_shared->devices, [&](const DeviceRecord &r) { return r.name == name; });
    }
    report({{DeviceEvent::Kind::Remove, name}});
}

void FakeDeviceSource::setFileSystemStats(const std::string &mountPoint, const FsStats &stats)
{
    std::lock_guard guard(m_shared->mutex);
    for (MountEntry &e : m_shared->mounts)
        if (e.mountPoint == mountPoint)
            e.stats = stats;
}

void FakeDeviceSource::setMounts(std::vector<MountEntry> mounts)
{
    {
        std::lock_guard guard(m_shared->mutex);
        m_shared->mounts = std::move(mounts);
    }
    report({});
}

} // namespace kr::media
