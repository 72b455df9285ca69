// ATA commands over SG_IO as SCSI ATA PASS-THROUGH(16) (SAT), on the node
// of a whole disk (sd devices of SATA, SAS and most USB bridges).

#include "media/atasmart.h"
#include "platform/uniquefd.h"

#include <cstring>

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::media {

namespace {

// Each command of the query is short; a drive that does not answer within
// this time is failing and must not hold its caller for long.
constexpr unsigned kCommandTimeoutMs = 10000;

constexpr uint8_t kCheckCondition = 0x02;
constexpr unsigned kDriverSense = 0x08;
constexpr uint8_t kSenseRecovered = 0x01;
constexpr uint8_t kSenseIllegalRequest = 0x05;

class SgIoTransport final : public AtaSmartTransport
{
public:
    explicit SgIoTransport(UniqueFd fd)
        : m_fd(std::move(fd))
    {}

    Result<AtaRegisters> execute(const AtaCommand &command, std::span<uint8_t> dataIn) override
    {
        const bool in = command.data == AtaCommand::Data::In;
        if (in && dataIn.size() != Ata::SectorBytes)
            return Error::posix(EINVAL, "a data command needs one 512-byte block");
        auto cdb = ataPassThrough16(command);
        uint8_t sense[64] = {};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.cmd_len = cdb.size();
        io.cmdp = cdb.data();
        io.mx_sb_len = sizeof sense;
        io.sbp = sense;
        io.timeout = kCommandTimeoutMs;
        if (in) {
            io.dxfer_direction = SG_DXFER_FROM_DEV;
            io.dxfer_len = Ata::SectorBytes;
            io.dxferp = dataIn.data();
        } else {
            io.dxfer_direction = SG_DXFER_NONE;
        }
        if (::ioctl(m_fd.get(), SG_IO, &io) != 0) {
            if (errno == ENOTTY || errno == EINVAL)
                return Error::posix(ENOTSUP, "no SCSI pass-through");
            return Error::fromErrno("SG_IO");
        }
        // The driver byte may only say that sense data came back.
        const unsigned driver = io.driver_status & 0x0F;
        if (io.host_status != 0 || (driver != 0 && driver != kDriverSense))
            return Error::posix(EIO, "transport error");
        const std::span<const uint8_t> senseData(sense, io.sb_len_wr);
        uint8_t key = 0, asc = 0;
        if (senseData.size() >= 3) {
            const bool descriptor = (sense[0] & 0x7F) >= 0x72;
            key = descriptor ? sense[1] & 0x0F : sense[2] & 0x0F;
            asc = descriptor ? sense[2] : (senseData.size() > 12 ? sense[12] : 0);
        }
        if (io.status == kCheckCondition && key == kSenseIllegalRequest
            && (asc == 0x20 || asc == 0x24))
            return Error::posix(ENOTSUP, "the device has no ATA pass-through");
        AtaRegisters registers;
        if (command.wantRegisters) {
            if (io.status != kCheckCondition || key != kSenseRecovered)
                return Error::posix(EIO, "no ATA registers returned");
            auto r = ataRegistersFromSense(senseData);
            if (!r)
                return r.error();
            registers = *r;
        } else if (io.status != 0 && !(io.status == kCheckCondition && key == kSenseRecovered)) {
            return Error::posix(EIO, "ATA command failed");
        }
        if (registers.status & 0x01) // ERR
            return Error::posix(EIO, "ATA command aborted");
        return registers;
    }

private:
    UniqueFd m_fd;
};

} // namespace

Result<std::unique_ptr<AtaSmartTransport>> openAtaSmartTransport(const std::string &devicePath)
{
    // Only a disk behind the SCSI layer (sd devices of SATA, SAS and USB
    // bridges) takes ATA commands over SG_IO. Others (virtio, NVMe, loop,
    // zram, memory cards) have no such service, whether or not this process
    // may open their node.
    const std::string name = devicePath.substr(devicePath.find_last_of('/') + 1);
    const std::string sysfs = "/sys/class/block/" + name;
    struct stat st
    {};
    if (!name.empty() && ::stat(sysfs.c_str(), &st) == 0
        && ::stat((sysfs + "/device/scsi_device").c_str(), &st) != 0)
        return Error::posix(ENOTSUP, "the device is no SCSI disk", devicePath);
    const int fd = ::open(devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Error::fromErrno("cannot open", devicePath);
    UniqueFd device(fd);
    int version = 0;
    if (::ioctl(device.get(), SG_GET_VERSION_NUM, &version) != 0 || version < 30000)
        return Error::posix(ENOTSUP, "the device takes no SCSI commands", devicePath);
    return std::unique_ptr<AtaSmartTransport>(new SgIoTransport(std::move(device)));
}

} // namespace kr::media
