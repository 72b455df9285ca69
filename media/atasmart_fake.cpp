/*
 * Plays the drive's side of the health query in memory. Each command passes the gate, the record
 * and the scripted failures before an answer is built from the public fields, which S.M.A.R.T.
 * enable and disable change in turn. The mutex guards the record alone, so the fields must not be
 * altered while a command runs.
 */
#include "media/atasmart_fake.h"

#include <algorithm>
#include <cstring>

namespace kr::media {

FakeAtaSmartDrive::FakeAtaSmartDrive() = default;

std::vector<AtaCommand> FakeAtaSmartDrive::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

size_t FakeAtaSmartDrive::commandCount() const
{
    std::lock_guard lock(m_mutex);
    return m_commands.size();
}

Result<AtaRegisters> FakeAtaSmartDrive::execute(const AtaCommand &command,
                                                std::span<uint8_t> dataIn)
{
    // Runs before the lock is taken, so a test holding a command here can still read commands();
    // the held command is not in the list yet.
    if (gate)
        gate();
    {
        std::lock_guard lock(m_mutex);
        m_commands.push_back(command);
    }
    if (noPassThrough)
        return Error::posix(ENOTSUP, "no ATA pass-through");
    // A S.M.A.R.T. command is matched by its feature: 0xDA in `failing` stops RETURN STATUS while
    // enable (0xD8) still works.
    const uint8_t key = command.command == Ata::Smart ? command.features : command.command;
    if (std::find(failing.begin(), failing.end(), key) != failing.end())
        return Error::posix(EIO, "ATA command aborted");
    if (command.data == AtaCommand::Data::In && dataIn.size() != Ata::SectorBytes)
        return Error::posix(EINVAL, "a data command needs one 512-byte block");

    AtaRegisters r;
    r.status = 0x50; // ready, seek complete
    if (command.command == Ata::Identify) {
        std::fill(dataIn.begin(), dataIn.end(), 0);
        dataIn[164] = 0x01; // word 82: feature set supported
        // Word 85, low byte at 2 * 85 = 170: whether the feature set is on now.
        dataIn[170] = smartEnabled ? 0x01 : 0x00;
        return r;
    }
    if (command.command != Ata::Smart || command.lbaMid != Ata::SmartLbaMid
        || command.lbaHigh != Ata::SmartLbaHigh)
        return Error::posix(EIO, "ATA command aborted");
    switch (command.features) {
    case Ata::SmartEnable:
        smartEnabled = true;
        return r;
    case Ata::SmartDisable:
        smartEnabled = false;
        return r;
    case Ata::SmartAutosave:
        return r;
    case Ata::SmartReturnStatus:
        if (!smartEnabled)
            return Error::posix(EIO, "ATA command aborted");
        r.lbaMid = thresholdExceeded ? Ata::SmartExceededMid : Ata::SmartLbaMid;
        r.lbaHigh = thresholdExceeded ? Ata::SmartExceededHigh : Ata::SmartLbaHigh;
        return r;
    case Ata::SmartReadData: {
        std::fill(dataIn.begin(), dataIn.end(), 0);
        dataIn[0] = 0x10; // data structure revision
        dataIn[363] = selfTestStatus;
        unsigned sum = 0;
        for (size_t i = 0; i < 511; ++i)
            sum += dataIn[i];
        // Brings the block's sum to 0 mod 256: selfTestStatus 0x70 gives 0x10 + 0x70 = 0x80, so
        // this byte is 0x80, or 0x81 for a bad checksum.
        dataIn[511] = uint8_t(0x100 - (sum & 0xFF)) + (badChecksum ? 1 : 0);
        return r;
    }
    default:
        return Error::posix(EIO, "ATA command aborted");
    }
}

} // namespace kr::media
