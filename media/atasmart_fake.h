#pragma once

// A scripted ATA drive for tests of the S.M.A.R.T. query: it answers
// IDENTIFY, the S.M.A.R.T. feature commands, RETURN STATUS and READ DATA
// from the fields below and records every command it was sent.
//
// Threads: one caller at a time; `commands` may be read once the caller is
// done. `gate`, when set, is called at the start of every command (tests
// hold a query in the middle with it).

#include "media/atasmart.h"

#include <array>
#include <functional>
#include <mutex>
#include <vector>

namespace kr::media {

class FakeAtaSmartDrive
{
public:
    FakeAtaSmartDrive();

    // Drive state.
    bool smartEnabled = true;
    bool thresholdExceeded = false;
    // The self-test execution status byte (data byte 363).
    uint8_t selfTestStatus = 0;
    // READ DATA answers a block whose checksum does not add up.
    bool badChecksum = false;
    // Commands (by ATA feature for S.M.A.R.T., 0xEC for IDENTIFY) that fail.
    std::vector<uint8_t> failing;
    // The device takes no ATA pass-through at all.
    bool noPassThrough = false;
    std::function<void()> gate;

    // What the drive was sent, in order.
    std::vector<AtaCommand> commands() const;
    size_t commandCount() const;

    Result<AtaRegisters> execute(const AtaCommand &command, std::span<uint8_t> dataIn);

private:
    mutable std::mutex m_mutex;
    std::vector<AtaCommand> m_commands;
};

// A transport onto a shared fake drive.
class FakeAtaSmartTransport final : public AtaSmartTransport
{
public:
    explicit FakeAtaSmartTransport(std::shared_ptr<FakeAtaSmartDrive> drive)
        : m_drive(std::move(drive))
    {}
    Result<AtaRegisters> execute(const AtaCommand &command, std::span<uint8_t> dataIn) override
    {
        return m_drive->execute(command, dataIn);
    }

private:
    std::shared_ptr<FakeAtaSmartDrive> m_drive;
};

} // namespace kr::media
