/*
 * Builds the ATA commands for reading a drive's SMART health, packs such a command into a 16-byte
 * SCSI pass-through block, and reads the returned registers out of sense data. querySMARTStatus
 * runs the whole sequence over the transport it is given: identify, switch SMART on if it was off,
 * ask for the status, read the data sector if a threshold was exceeded, then switch SMART off
 * again. It hands plain AtaCommand values to the transport and does not call the packing or sense
 * functions itself.
 */
#include "media/atasmart.h"

#include "media/medialog.h"

#include <numeric>
#include <vector>

namespace kr::media {

namespace {

// Protocols of the pass-through command block (byte 1, bits 4..1).
constexpr uint8_t kProtocolNonData = 3;
constexpr uint8_t kProtocolPioIn = 4;

// The two LBA values are the signature that SMART commands must carry. A healthy drive returns
// them unchanged, which querySMARTStatus relies on.
AtaCommand smartCommand(uint8_t feature)
{
    AtaCommand c;
    c.command = Ata::Smart;
    c.features = feature;
    c.lbaMid = Ata::SmartLbaMid;
    c.lbaHigh = Ata::SmartLbaHigh;
    return c;
}

} // namespace

AtaCommand ataIdentify()
{
    AtaCommand c;
    c.command = Ata::Identify;
    c.count = 1;
    c.data = AtaCommand::Data::In;
    return c;
}

AtaCommand ataSmartEnable(bool enable)
{
    return smartCommand(enable ? Ata::SmartEnable : Ata::SmartDisable);
}

AtaCommand ataSmartAutosave(bool enable)
{
    AtaCommand c = smartCommand(Ata::SmartAutosave);
    // Feature code and command are the same for on and off; only the count register tells them
    // apart.
    c.count = enable ? 0xF1 : 0x00;
    return c;
}

AtaCommand ataSmartReturnStatus()
{
    AtaCommand c = smartCommand(Ata::SmartReturnStatus);
    // The answer lies in the registers, not in a data block. This flag sets CK_COND, which asks
    // for them to be returned as sense data.
    c.wantRegisters = true;
    return c;
}

AtaCommand ataSmartReadData()
{
    AtaCommand c = smartCommand(Ata::SmartReadData);
    c.count = 1;
    c.data = AtaCommand::Data::In;
    return c;
}

// ataIdentify() gives 0x08 in byte 1 and flags 0x0E; ataSmartReturnStatus() gives 0x06 and 0x20.
// Bytes not assigned stay zero, among them the high halves that only 48-bit commands use.
std::array<uint8_t, 16> ataPassThrough16(const AtaCommand &command)
{
    std::array<uint8_t, 16> cdb{};
    const bool in = command.data == AtaCommand::Data::In;
    cdb[0] = 0x85;
    cdb[1] = uint8_t((in ? kProtocolPioIn : kProtocolNonData) << 1); // 28-bit: EXTEND 0
    uint8_t flags = 0;
    if (command.wantRegisters)
        flags |= 0x20; // CK_COND
    if (in)
        flags |= 0x08 | 0x04 | 0x02; // T_DIR in, BYT_BLOK, length in the count field
    cdb[2] = flags;
    cdb[4] = command.features;
    cdb[6] = command.count;
    cdb[8] = command.lbaLow;
    cdb[10] = command.lbaMid;
    cdb[12] = command.lbaHigh;
    cdb[13] = command.device;
    cdb[14] = command.command;
    return cdb;
}

Result<AtaRegisters> ataRegistersFromSense(std::span<const uint8_t> sense)
{
    if (sense.size() < 8)
        return Error::posix(EIO, "no sense data");
    // Bit 7 is not part of the response code: 0xF0 is read as 0x70.
    const uint8_t response = sense[0] & 0x7F;
    AtaRegisters r;
    if (response == 0x72 || response == 0x73) {
        // Descriptor format: look for the ATA Status Return descriptor.
        const size_t total = std::min<size_t>(sense.size(), 8u + sense[7]);
        // The end is the smaller of the stated and the received length, so both header bytes can
        // be read.
        for (size_t at = 8; at + 2 <= total;) {
            const uint8_t type = sense[at];
            // Counts the two header bytes too, so the step is at least 2 and the loop ends even on
            // a zero length. The 14 needed below make at + 13 readable.
            const size_t length = sense[at + 1] + 2u;
            if (at + length > total)
                break;
            if (type == 0x09 && length >= 14) {
                r.error = sense[at + 3];
                r.count = sense[at + 5];
                r.lbaLow = sense[at + 7];
                r.lbaMid = sense[at + 9];
                r.lbaHigh = sense[at + 11];
                r.device = sense[at + 12];
                r.status = sense[at + 13];
                return r;
            }
            at += length;
        }
        return Error::posix(EIO, "sense data without ATA registers");
    }
    // The 12 bytes cover sense[11], the highest index read here.
    if ((response == 0x70 || response == 0x71) && sense.size() >= 12) {
        r.error = sense[3];
        r.status = sense[4];
        r.device = sense[5];
        r.count = sense[6];
        r.lbaLow = sense[9];
        r.lbaMid = sense[10];
        r.lbaHigh = sense[11];
        return r;
    }
    return Error::posix(EIO, "sense data of unknown format");
}

int32_t smartCodeForSelfTest(uint8_t selfTestStatus)
{
    // Indexed by the self-test status: 3 gives 20 and 7 gives 24, while 8 to 15 have no entry.
    static constexpr int32_t table[8] = {21, 2, 3, 20, 21, 22, 23, 24};
    const uint8_t value = selfTestStatus & 0x0F;
    return value < 8 ? table[value] : SMARTCode::UnknownError;
}

bool smartDataChecksumValid(std::span<const uint8_t> data)
{
    if (data.size() != Ata::SectorBytes)
        return false;
    // The sector's last byte is chosen so that all 512 add up to a multiple of 256.
    const unsigned sum = std::accumulate(data.begin(), data.end(), 0u);
    return (sum & 0xFF) == 0;
}

int32_t querySMARTStatus(AtaSmartTransport &transport)
{
    std::vector<uint8_t> block(Ata::SectorBytes);

    auto identified = transport.execute(ataIdentify(), block);
    if (!identified) {
        if (identified.error().isPosix(ENOTSUP))
            return SMARTCode::NotSupported;
        mediaLog("ExtFS: SMART status query failed with: 0x%x!\n",
                 unsigned(identified.error().code));
        return SMARTCode::Failed;
    }
    // Word 85 bit 0: the feature set is enabled.
    const bool wasEnabled = block[170] & 0x01;
    bool enabledHere = false;
    if (!wasEnabled) {
        // Set whatever the two commands return, so the drive is switched back in any case. Their
        // results are ignored; the status query that follows decides the outcome.
        enabledHere = true;
        (void) transport.execute(ataSmartEnable(true), {});
        (void) transport.execute(ataSmartAutosave(true), {});
    }

    int32_t result;
    auto status = transport.execute(ataSmartReturnStatus(), {});
    if (!status) {
        mediaLog("ExtFS: SMART status query failed with: 0x%x!\n", unsigned(status.error().code));
        result = status.error().isPosix(ENOTSUP) ? SMARTCode::NotSupported : SMARTCode::Failed;
    } else if (status->lbaMid == Ata::SmartLbaMid && status->lbaHigh == Ata::SmartLbaHigh) {
        result = SMARTCode::Verified;
    } else if (status->lbaMid == Ata::SmartExceededMid
               && status->lbaHigh == Ata::SmartExceededHigh) {
        // The buffer still holds the identify data, which must not be taken for SMART data.
        std::fill(block.begin(), block.end(), 0);
        // The self-test status is the upper half of byte 363: 0x74 gives 7 and so code 24.
        auto data = transport.execute(ataSmartReadData(), block);
        if (!data || !smartDataChecksumValid(block))
            result = SMARTCode::UnknownError;
        else
            result = smartCodeForSelfTest(block[363] >> 4);
    } else {
        // A device that answers the command without its registers: no
        // statement about the drive's health.
        mediaLog("ExtFS: SMART status query failed with: 0x%x!\n",
                 unsigned(status->lbaMid) << 8 | status->lbaHigh);
        result = SMARTCode::Failed;
    }

    // Undone in reverse order, since autosave can only be changed while SMART is enabled. No path
    // returns between enabling and this point.
    if (enabledHere) {
        (void) transport.execute(ataSmartAutosave(false), {});
        (void) transport.execute(ataSmartEnable(false), {});
    }
    return result;
}

} // namespace kr::media
