#pragma once

// The machine's devices as a test's media model sees them, narrowed to the
// test's own disk and its partitions. Other programs' loop devices come and
// go beside a test; a model of the whole machine would list them, read their
// partition tables and run the probe tool on them, holding them open at
// moments their owners cannot foresee. Mounts and file-system figures are
// the machine's.

#include "media/devicesource.h"
#include "media/mediacontent.h"
#include "media/naming.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kr::media::test {

class OneDiskSource final : public DeviceSource
{
public:
    // `disk` is the kernel name of the whole disk ("loop7").
    OneDiskSource(std::string disk, LinuxSourceOptions options)
        : m_disk(std::move(disk))
    {
        options.readContent = [disk = m_disk](const std::string &name) -> Result<DiskContent> {
            if (name != disk)
                return Error::posix(ENODEV, "not the test's disk", name);
            return readDiskContent(devicePathForBSDName(name));
        };
        m_machine = makeLinuxDeviceSource(options);
    }

    // The disk itself and its partitions ("loop7p1", "loop7p12").
    bool ours(const std::string &name) const
    {
        if (name == m_disk)
            return true;
        const std::string prefix = m_disk + "p";
        return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0
               && std::all_of(name.begin() + long(prefix.size()), name.end(), [](char c) {
                      return std::isdigit(static_cast<unsigned char>(c)) != 0;
                  });
    }

    std::vector<DeviceRecord> enumerate() override
    {
        std::vector<DeviceRecord> records = m_machine->enumerate();
        std::erase_if(records, [this](const DeviceRecord &r) { return !ours(r.name); });
        return records;
    }
    std::optional<DeviceRecord> read(const std::string &name) override
    {
        return ours(name) ? m_machine->read(name) : std::nullopt;
    }
    std::vector<MountEntry> mounts() override { return m_machine->mounts(); }
    Result<FsStats> statFileSystem(const std::string &path) override
    {
        return m_machine->statFileSystem(path);
    }
    int64_t bootTime() override { return m_machine->bootTime(); }
    Status start(RunLoop &loop, Handler handler) override
    {
        if (handler.devices) {
            handler.devices = [this, report = std::move(handler.devices)](
                                  const std::vector<DeviceEvent> &events) {
                std::vector<DeviceEvent> mine;
                for (const DeviceEvent &e : events)
                    if (ours(e.name))
                        mine.push_back(e);
                if (!mine.empty())
                    report(mine);
            };
        }
        return m_machine->start(loop, std::move(handler));
    }
    void stop() override { m_machine->stop(); }

private:
    std::string m_disk;
    std::unique_ptr<DeviceSource> m_machine;
};

} // namespace kr::media::test
