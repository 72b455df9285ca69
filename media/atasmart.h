#pragma once

// S.M.A.R.T. health of an ATA drive, asked through ATA PASS-THROUGH(16).
//
// AtaSmartTransport carries one ATA command to a drive and back: the Linux
// transport sends it as a SCSI ATA PASS-THROUGH(16) command block over SG_IO
// on the whole disk's node (atasmart_linux.cpp); the fake answers from a
// scripted drive (atasmart_fake.h). querySMARTStatus() runs the health query
// over a transport and answers one of the status codes of the media model
// (-2 no S.M.A.R.T. service, -1 the query failed, 0 verified, 2, 3, 20 to 24
// from the drive's self-test status).
//
// Nothing here keeps state between calls; a transport is used by one thread
// at a time.

#include "platform/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kr::media {

// The taskfile of one 28-bit ATA command.
struct AtaCommand
{
    enum class Data { None, In }; // no data, or 512-byte blocks to the host
    uint8_t command = 0;
    uint8_t features = 0;
    uint8_t count = 0;
    uint8_t lbaLow = 0;
    uint8_t lbaMid = 0;
    uint8_t lbaHigh = 0;
    uint8_t device = 0;
    Data data = Data::None;
    // Asks the device for its registers after the command (CK_COND).
    bool wantRegisters = false;
};

// The registers a drive answers with.
struct AtaRegisters
{
    uint8_t error = 0;
    uint8_t count = 0;
    uint8_t lbaLow = 0;
    uint8_t lbaMid = 0;
    uint8_t lbaHigh = 0;
    uint8_t device = 0;
    uint8_t status = 0;
};

namespace Ata {
inline constexpr uint8_t Identify = 0xEC;
inline constexpr uint8_t Smart = 0xB0;
inline constexpr uint8_t SmartReadData = 0xD0;
inline constexpr uint8_t SmartAutosave = 0xD2;
inline constexpr uint8_t SmartEnable = 0xD8;
inline constexpr uint8_t SmartDisable = 0xD9;
inline constexpr uint8_t SmartReturnStatus = 0xDA;
inline constexpr uint8_t SmartLbaMid = 0x4F;
inline constexpr uint8_t SmartLbaHigh = 0xC2;
// RETURN STATUS answers these in LBA mid/high when a threshold is exceeded.
inline constexpr uint8_t SmartExceededMid = 0xF4;
inline constexpr uint8_t SmartExceededHigh = 0x2C;
inline constexpr size_t SectorBytes = 512;
} // namespace Ata

// The commands of the health query.
AtaCommand ataIdentify();
AtaCommand ataSmartEnable(bool enable);
AtaCommand ataSmartAutosave(bool enable);
AtaCommand ataSmartReturnStatus();
AtaCommand ataSmartReadData();

// The ATA PASS-THROUGH(16) command block of a command.
std::array<uint8_t, 16> ataPassThrough16(const AtaCommand &command);

// The ATA registers in the sense data of a command sent with CK_COND
// (descriptor or fixed format); EIO when the sense holds none.
Result<AtaRegisters> ataRegistersFromSense(std::span<const uint8_t> sense);

class AtaSmartTransport
{
public:
    virtual ~AtaSmartTransport() = default;
    // Runs one command; `dataIn` is 512 bytes for commands that read a
    // block, empty otherwise. The registers are filled in when the command
    // asked for them. Errors: ENOTSUP when the device turns out to have no
    // ATA pass-through, EIO (or the transport's errno) when it failed.
    virtual Result<AtaRegisters> execute(const AtaCommand &command, std::span<uint8_t> dataIn) = 0;
};

// A transport on a whole-disk device node. ENOTSUP when the device takes no
// SCSI commands (loop, virtio, NVMe, RAM disks): it has no S.M.A.R.T.
// service here.
Result<std::unique_ptr<AtaSmartTransport>> openAtaSmartTransport(const std::string &devicePath);

// Status codes of the health query.
namespace SMARTCode {
inline constexpr int32_t NotSupported = -2;
inline constexpr int32_t Failed = -1;
inline constexpr int32_t Verified = 0;
inline constexpr int32_t InProgress = 1;
inline constexpr int32_t UnknownError = 21;
inline constexpr int32_t ReadFailure = 24;
// A query of the same drive is running (never a stored status).
inline constexpr int32_t Busy = -8999;
} // namespace SMARTCode

// The status of a drive whose threshold is exceeded, from the high four bits
// of its self-test execution status byte. A self-test that passed (0) or a
// value the standard reserves (8 to 15) says nothing about the exceeded
// threshold, so they give "unknown disk error", never "verified".
int32_t smartCodeForSelfTest(uint8_t selfTestStatus);

// True when the 512 bytes of S.M.A.R.T. data add up to 0 (mod 256).
bool smartDataChecksumValid(std::span<const uint8_t> data);

// The health query: IDENTIFY; S.M.A.R.T. enabled (with attribute autosave)
// for the query when the drive has it off, and turned off again after;
// RETURN STATUS; on an exceeded threshold READ DATA and its self-test byte.
int32_t querySMARTStatus(AtaSmartTransport &transport);

} // namespace kr::media
