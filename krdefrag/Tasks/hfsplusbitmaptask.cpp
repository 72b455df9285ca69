/*
 * Prints a volume's allocation bitmap as hexadecimal text, with one bit standing for a group of
 * blocks. The constructor registers bitmap() as the handler of the event; bitmap() reads the scale
 * and the mask option and, if they are valid, runs parseAllocationWithScale() between closing and
 * opening the volume's gate. That method makes a single pass over the bitmap, chunk by chunk, and
 * finds the first unused and last used block on the way. The mask option travels through m_maskMD,
 * so it has to be set before the pass starts.
 */
#include "krdefrag/Tasks/hfsplusbitmaptask.h"

#include "krdefrag/HFSPlus/hfsplusallocation.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qfstring.h"
#include "krdefrag/Tasks/kroutput.h"

#include <cctype>

HFSPlusBitmapTask::HFSPlusBitmapTask(HFSPlusVolume &volume, const QFToolEventRef &event)
    : KRDefragTask(volume)
{
    setUpWithEvent(event, "BITMAP", [this] { bitmap(); });
}

void HFSPlusBitmapTask::bitmap()
{
    reportTaskStart();
    std::optional<KRDefragError> error;
    uint64_t scale = 0;
    bool haveScale = false;
    const auto &args = arguments();
    for (size_t i = 1; i < args.size() && !error; ++i) {
        const std::string &w = args[i];
        if (w == "-m") {
            m_maskMD = true;
        } else if (!haveScale) {
            // Leading digits are read, the rest of the word is ignored.
            uint64_t v = 0;
            size_t k = 0;
            // The bound is tested before each digit, so `v` stays below 42949672960 and can't
            // overflow. "12ab" gives 12, "-5" gives 0 and is refused, and "5000000000" ends above
            // the limit and is refused too.
            while (k < w.size() && isdigit((unsigned char) w[k]) && v <= 0xFFFFFFFFull)
                v = v * 10 + uint64_t(w[k++] - '0');
            if (v == 0 || v > 0xFFFFFFFFull)
                error = KRDefragError::withFormat("%1$@ is not a positive integer.", {w});
            scale = v;
            haveScale = true;
        } else {
            error = KRDefragError::withFormat("Unknown option: %1$@", {w});
        }
    }
    if (!error && !haveScale)
        error = KRDefragError::withFormat("Scale argument is required.");
    if (!error) {
        m_volume.closeGate();
        KRStatus s = parseAllocationWithScale(uint32_t(scale));
        m_volume.openGate();
        if (!s)
            error = s.error();
    }
    reportTaskError(error);
    reportTaskDone();
}

KRStatus HFSPlusBitmapTask::parseAllocationWithScale(uint32_t scale)
{
    const uint64_t N = m_volume.totalBlocks();
    const uint32_t B = m_volume.blockSize();
    const uint64_t F = m_maskMD ? m_volume.firstDataBlock() : 0;
    // Rounds up, so a short last group counts; `scale` must not be 0, which bitmap() ensures. 1000
    // blocks at scale 300 give 4 groups, printed as a length of 1 byte.
    const uint64_t groups = (N + scale - 1) / scale;
    KROutput::writeLine(QFFormat("BITMAP,LENGTH,%llu", (unsigned long long) ((groups + 7) / 8)));

    // Each half-byte as four +1/-1 steps, first bit first.
    static const int8_t kSteps[16][4] = {{-1, -1, -1, -1},
                                         {-1, -1, -1, 1},
                                         {-1, -1, 1, -1},
                                         {-1, -1, 1, 1},
                                         {-1, 1, -1, -1},
                                         {-1, 1, -1, 1},
                                         {-1, 1, 1, -1},
                                         {-1, 1, 1, 1},
                                         {1, -1, -1, -1},
                                         {1, -1, -1, 1},
                                         {1, -1, 1, -1},
                                         {1, -1, 1, 1},
                                         {1, 1, -1, -1},
                                         {1, 1, -1, 1},
                                         {1, 1, 1, -1},
                                         {1, 1, 1, 1}};
    static const char kHex[] = "0123456789ABCDEF";

    // Blocks of the volume's last 1024 bytes are left out.
    const uint64_t L = B > 512 ? N - 1 : (N >= 2 ? N - 2 : 0);
    // Stays at this value, printed as 4294967295, when no clear bit is found; `lastUsed` likewise
    // stays 0 when no set bit lies below `L`.
    uint64_t firstUnused = 0xFFFFFFFFull;
    bool haveFirstUnused = false;
    uint64_t lastUsed = 0;

    std::string line = "BITMAP,DATA,";
    const size_t prefix = line.size();
    line.reserve(prefix + 4096 + 1);
    unsigned digit = 0, digitBits = 0;
    int64_t groupSum = 0;
    uint64_t groupFill = 0;

    auto emitBit = [&](bool bit) {
        // The first bit becomes the highest of the digit: 1, 0, 1, 0 gives 10, written as "A".
        digit = digit << 1 | (bit ? 1u : 0u);
        if (++digitBits == 4) {
            line += kHex[digit];
            digit = digitBits = 0;
            if (line.size() - prefix == 4096) {
                KROutput::writeLine(line);
                line.resize(prefix);
            }
        }
    };

    HFSPlusAllocation *alloc = m_volume.allocation();
    const uint64_t bitmapBytes = (N + 7) / 8;
    uint64_t byteIndex = 0;
    while (byteIndex < bitmapBytes) {
        auto chunk = alloc->cachedChunkWithBlockIndex(uint32_t(byteIndex * 8));
        if (!chunk)
            return chunk.error(); // the digits still pending are dropped
        const uint64_t chunkFirstByte = uint64_t(chunk->get()->index()) * alloc->chunkSize();
        const uint8_t *data = chunk->get()->data();
        const uint64_t chunkEnd
            = std::min<uint64_t>(chunkFirstByte + chunk->get()->size(), bitmapBytes);
        for (; byteIndex < chunkEnd; ++byteIndex) {
            uint8_t byte = data[byteIndex - chunkFirstByte];
            const uint64_t firstBlock = byteIndex * 8;
            // Changes a copy of the byte, not the bitmap. With F = 10, byte 0 becomes 0xFF and
            // byte 1 gets 0xC0 added, so the first unused block can't be below 10 either.
            if (firstBlock < F) {
                for (unsigned b = 0; b < 8; ++b)
                    if (firstBlock + b < F)
                        byte |= uint8_t(0x80 >> b);
            }
            if (!haveFirstUnused && byte != 0xFF) {
                for (unsigned b = 0; b < 8; ++b)
                    if (!(byte & (0x80 >> b))) {
                        firstUnused = firstBlock + b;
                        break;
                    }
                haveFirstUnused = true;
            }
            if (byte != 0) {
                // 0x80 is the lowest block of a byte, so counting down from bit 7 finds the
                // highest: 0xA0 at block 16 gives 18. Later bytes overwrite the value.
                for (int b = 7; b >= 0; --b)
                    if ((byte & (0x80 >> b)) && firstBlock + unsigned(b) < L) {
                        lastUsed = firstBlock + unsigned(b);
                        break;
                    }
            }
            for (unsigned half = 0; half < 2; ++half) {
                const int8_t *steps = kSteps[half == 0 ? byte >> 4 : byte & 15];
                for (unsigned k = 0; k < 4; ++k) {
                    groupSum += steps[k];
                    if (++groupFill == scale) {
                        // Allocated blocks add 1 and clear ones subtract 1, so a tie counts as
                        // allocated: at scale 4, 1100 sums to 0 and prints 1, while 1000 sums to
                        // -2 and prints 0.
                        emitBit(groupSum >= 0);
                        groupSum = 0;
                        groupFill = 0;
                    }
                }
            }
        }
    }
    // A digit with 1 to 3 bits is completed with zeros; an incomplete last
    // group that would have started a new digit is shown as "0".
    if (digitBits > 0) {
        while (digitBits > 0)
            emitBit(false);
    } else if (groupFill > 0) {
        line += '0';
    }
    // Keeps the digits in pairs, since the length was announced in bytes.
    if ((line.size() - prefix) % 2)
        line += '0';
    // A line flushed at exactly 4096 digits leaves just the prefix, which isn't printed.
    if (line.size() > prefix)
        KROutput::writeLine(line);
    KROutput::writeLine(QFFormat("BITMAP,FIRSTUNUSEDBLOCK,%u", unsigned(firstUnused)));
    KROutput::writeLine(QFFormat("BITMAP,LASTUSEDBLOCK,%u", unsigned(lastUsed)));
    return {};
}
