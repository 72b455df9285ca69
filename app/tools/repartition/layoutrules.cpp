/*
 * Works out what the repartition tool may do with a disk's rows and what the result looks like,
 * without touching the disk. Rows carry start and size in sectors of 512 bytes, the limits are
 * mostly in bytes and the user's sizes in units of kGB, so conversions run through all of it. Big
 * volumes keep a reserve of kReserveBytes, after the volume on GPT and before it on other schemes;
 * adding, shifting and resizing all follow that rule. A shift goes from prepareShift through a
 * preview to shiftAfterList. The drive memory at the end is the one thing changed in place.
 */
#include "app/tools/repartition/layoutrules.h"

#include "media/extfsmedia.h"
#include "media/naming.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kr::repartition {

namespace {

bool endsWith(const std::string &s, const std::string &tail)
{
    // The length is tested first, because the unsigned difference would wrap for a short string
    // and compare would throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool beginsWith(const std::string &s, const std::string &head)
{
    // compare cuts the range to the length of s, so a shorter string is simply unequal.
    return s.compare(0, head.size(), head) == 0;
}

bool equalNoCase(const std::string &a, const std::string &b)
{
    // Equal lengths are needed before std::equal, which reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 127 can have;
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x))
                      == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isGPT(Scheme scheme)
{
    return scheme == Scheme::GPT;
}

uint64_t rowBytes(const PartitionRow &row)
{
    // A negative or zero size counts as 0 bytes, so the unsigned result cannot wrap.
    return row.size > 0 ? uint64_t(row.size) * 512 : 0;
}

int64_t roundDown8(int64_t blocks)
{
    // Clears the low three bits, so sizes come in steps of 8 sectors or 4096 bytes: 1003 becomes
    // 1000.
    return blocks & ~int64_t(7);
}

} // namespace

SchemeInfo schemeFromTableType(int64_t tableType)
{
    // Types 2 and 4 both give GPT and differ just in the flag; an unknown type gives no scheme.
    switch (tableType) {
    case 1:
        return {Scheme::APM, false};
    case 2:
        return {Scheme::GPT, false};
    case 3:
        return {Scheme::MBR, false};
    case 4:
        return {Scheme::GPT, true};
    default:
        return {Scheme::None, false};
    }
}

RowMedium rowMediumOf(const media::ExtFSMedia &m)
{
    RowMedium r;
    // Tells a filled record from a default one; the row rules test it before they trust the other
    // fields.
    r.present = true;
    r.hfsPlus = m.isHFSPlus();
    r.embeddedHFSPlus = m.isEmbeddedHFSPlus();
    r.coreStorageMember = m.isCoreStorageMember();
    r.mounted = m.isMounted();
    r.blessed = m.isBlessed();
    r.canMount = m.canMount();
    r.hiddenHFS = m.isHiddenHFS();
    r.fsType = m.fsType();
    r.fsBlockSize = m.blockSize();
    r.fsBlockCount = m.blockCount();
    r.smartStatus = m.smartStatus();
    r.bsdName = m.bsdName();
    r.volumeName = m.volumeName();
    r.mountPoint = m.mountPoint();
    return r;
}

// --- Row questions -------------------------------------------------------

const PartitionRow *rowAt(const Rows &rows, int row)
{
    // An index outside the list gives null, so callers may ask about row - 1 or row + 1 at either
    // end without a test of their own.
    return row >= 0 && size_t(row) < rows.size() ? &rows[size_t(row)] : nullptr;
}

bool isFreeSpaceAtRow(const Rows &rows, int row)
{
    const auto *r = rowAt(rows, row);
    return r && r->type == "Apple_Free";
}

bool isAppleHFSAtRow(const Rows &rows, int row)
{
    const auto *r = rowAt(rows, row);
    // Goes by the ending, so the type's prefix does not matter.
    return r && (endsWith(r->type, "_HFS") || endsWith(r->type, "_HFSX"));
}

bool isAppleUFSAtRow(const Rows &rows, int row)
{
    const auto *r = rowAt(rows, row);
    return r && endsWith(r->type, "_UFS");
}

bool isHiddenAtRow(const Rows &rows, int row)
{
    const auto *r = rowAt(rows, row);
    return r && beginsWith(r->type, "Hidden");
}

bool isEFIAtRow(const Rows &rows, int row)
{
    const auto *r = rowAt(rows, row);
    return r && !r->type.empty() && equalNoCase(r->type, "EFI System Partition");
}

uint64_t volumeSize(const Rows &rows, int row)
{
    const auto *r = rowAt(rows, row);
    return r ? rowBytes(*r) : 0;
}

uint64_t volumeStart(const Rows &rows, int row)
{
    const auto *r = rowAt(rows, row);
    return r && r->start > 0 ? uint64_t(r->start) * 512 : 0;
}

uint64_t volumeUsedSpace(const Rows &rows, int row)
{
    const auto *r = rowAt(rows, row);
    // 0 here means that no figure is known: no row, a missing, zero or negative free count, or
    // more free than the row holds. With 1000 sectors of which 400 are free the result is 600 *
    // 512 = 307200 bytes.
    if (!r || !r->freeBlocks || *r->freeBlocks <= 0)
        return 0;
    const uint64_t size = rowBytes(*r);
    const uint64_t free = uint64_t(*r->freeBlocks) * 512;
    return free <= size ? size - free : 0;
}

int32_t SMARTStatusAtRow(const Rows &rows, int row)
{
    const auto *r = rowAt(rows, row);
    if (!r)
        return -1;
    // A status stored on the row itself goes before the medium's. No row gives -1, and a row with
    // neither gives 0.
    if (r->smart)
        return *r->smart;
    return r->medium.present ? r->medium.smartStatus : 0;
}

bool isTypeInvisible(Scheme scheme, const std::string *type)
{
    if (!type)
        return false;
    if (scheme == Scheme::APM) {
        static const char *const apm[] = {"Apple_partition_map",
                                          "Apple_Partition_Map",
                                          "Apple_patition_map",
                                          "Apple_Patches",
                                          "Apple_FWDriver",
                                          "Apple_Boot"};
        for (const char *t : apm)
            if (*type == t)
                return true;
        // Driver partitions come under several names with this beginning, so they are matched by
        // prefix.
        return beginsWith(*type, "Apple_Driver");
    }
    if (scheme == Scheme::GPT) {
        static const char *const gpt[] = {"PMBR",
                                          "EFI System Partition",
                                          "Pri GPT header",
                                          "Pri GPT table",
                                          "Sec GPT table",
                                          "Sec GPT header"};
        for (const char *t : gpt)
            if (*type == t)
                return true;
        return false;
    }
    // On other schemes every type counts as invisible. So isFirstVolumeAtBlock holds there for any
    // block, and the reserve for the row after next in prepareShift comes up with APM alone.
    return true;
}

bool isFirstVolumeAtBlock(Scheme scheme, const Rows &rows, int64_t start)
{
    // Compares start sectors and not list positions, so the order of the rows is irrelevant. Free
    // space and invisible rows such as the partition tables do not count as volumes.
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto &r = rows[i];
        if (r.start >= start)
            continue;
        if (!isFreeSpaceAtRow(rows, int(i)) && !isTypeInvisible(scheme, &r.type))
            return false;
    }
    return true;
}

bool isReservedFreeSpaceAtRow(Scheme scheme, uint64_t deviceBytes, const Rows &rows, int row)
{
    // Disks smaller than kGiB have no reserve. On larger ones, free space counts as reserved if it
    // lies on the reserve side of a row with a medium, behind it on GPT and before it elsewhere,
    // and its size is within the window; anything larger is ordinary space that can be used.
    if (deviceBytes < kGiB || !isFreeSpaceAtRow(rows, row))
        return false;
    const int neighbour = isGPT(scheme) ? row - 1 : row + 1;
    const auto *n = rowAt(rows, neighbour);
    if (!n || isEFIAtRow(rows, neighbour) || !n->medium.present)
        return false;
    const uint64_t free = volumeSize(rows, row);
    return free >= kReserveBytes && free < kReserveWindowEnd;
}

std::string makeBsdName(const std::string &bsdName, unsigned index)
{
    if (bsdName.empty())
        return {};
    // The disk is the name without its partition number (and the "p" a
    // disk name ending in a digit puts before it).
    size_t end = bsdName.size();
    // For sdb2 this leaves sdb, and for nvme0n1p2 it leaves nvme0n1p, whose p is taken off below.
    while (end > 0 && std::isdigit(static_cast<unsigned char>(bsdName[end - 1])))
        --end;
    // With no digits at the end, or nothing but digits, there is no number to take off and the
    // whole name serves as the disk.
    if (end == bsdName.size() || end == 0)
        return media::partitionBSDName(bsdName.substr(0, end ? end : bsdName.size()), index);
    std::string disk = bsdName.substr(0, end);
    // The p goes only when a digit stands before it. In sdp1 it follows a d and belongs to the
    // disk's name, so sdp stays whole.
    if (disk.size() >= 2 && disk.back() == 'p'
        && std::isdigit(static_cast<unsigned char>(disk[disk.size() - 2])))
        disk.pop_back();
    return media::partitionBSDName(disk, index);
}

uint64_t KRBytesLessReserve(uint64_t bytes)
{
    // Amounts below the reserve come back unchanged, which also keeps the unsigned subtraction
    // from wrapping.
    return bytes < kReserveBytes ? bytes : bytes - kReserveBytes;
}

// --- Limits ----------------------------------------------------------------

SizeLimits setMaxMinMediaSize(const Rows &rows, int row, bool resize, const VolumeSummary &summary)
{
    SizeLimits l;
    int64_t b = int64_t(volumeSize(rows, row));
    if (!isFreeSpaceAtRow(rows, row) && summary.embeddedStart > 0)
        b -= summary.embeddedStart * 512;
    // Judged by the row's own size, before the free space behind it is added: a small volume next
    // to a large gap has no reserve taken off here.
    const bool big = b >= int64_t(kGiB);
    if (resize && isFreeSpaceAtRow(rows, row + 1))
        b += int64_t(volumeSize(rows, row + 1));
    const int64_t r = big ? int64_t(kReserveBytes) : 0;
    l.maxSize = l.addSize = double(b - r) / kGB;
    // A volume is held to 4294967294 allocation blocks; with blocks of 4096 bytes that is
    // 17592186036224 bytes. A block size of 0 makes this ceiling 0, so the resize limits mean
    // something only where canOfferResize holds.
    const int64_t largest = int64_t(summary.fsBlockSize) * 4294967294LL;
    l.resizeMax = b > largest ? double(largest - r) / kGB : l.maxSize;
    l.resizeSize = l.resizeMax;
    l.minSize = kMinSize;
    const int64_t used = int64_t(volumeUsedSpace(rows, row));
    // A shrink leaves 10000000 bytes above the used space but never asks for more than the row
    // offers. Without a used figure the general minimum applies.
    l.minSizeForResize = used > 0 ? double(std::min<int64_t>(used + 10000000, b)) / kGB : kMinSize;
    return l;
}

double clampSize(double value, double minimum, double maximum)
{
    if (value < minimum)
        return minimum;
    if (value > maximum)
        return maximum;
    return value;
}

bool canOfferResize(const VolumeSummary &summary)
{
    // The block size is needed to work out the used extent and the largest size, so without one no
    // resize is offered.
    return summary.fsBlockSize > 0;
}

// --- Add -------------------------------------------------------------------

const std::vector<std::string> &formatTypes()
{
    // Built once and kept for the life of the program, so the returned reference stays valid.
    static const std::vector<std::string> types{"Apple_HFS", "Apple_HFSX", "MSDOS", "ExFAT"};
    return types;
}

std::vector<FormatItem> formatItems(Scheme scheme, bool exfatMaker)
{
    // Each name is dereferenced without a test, so media::formatNameForFSType must know every type
    // used here. The two HFS formats are offered on any scheme, MSDOS on GPT, and ExFAT on GPT
    // when its maker is available.
    std::vector<FormatItem> items{
        {*media::formatNameForFSType(media::FSType::HFSPlusJournaled), "Apple_HFS"},
        {*media::formatNameForFSType(media::FSType::HFSX), "Apple_HFSX"},
    };
    if (isGPT(scheme)) {
        items.push_back({*media::formatNameForFSType(media::FSType::MSDOS), "MSDOS"});
        if (exfatMaker)
            items.push_back({*media::formatNameForFSType(media::FSType::ExFAT), "ExFAT"});
    }
    return items;
}

AddPlacement placeAdd(Scheme scheme, const Rows &rows, int row, double addSize)
{
    AddPlacement p;
    const auto *free = rowAt(rows, row);
    if (!free)
        return p;
    // R is the reserve, f the bytes still available and w the bytes wanted. A big new volume
    // placed between big neighbours loses two reserves, its own and a neighbour's, so free space
    // of F bytes offers at most F - 2R.
    const uint64_t R = kReserveBytes;
    uint64_t f = rowBytes(*free);
    // A negative size must not reach the conversion to unsigned, which would be undefined.
    uint64_t w = addSize > 0 ? uint64_t(addSize * kGB) : 0;
    w = std::min(w, f);
    int64_t start = free->start;
    if (isGPT(scheme)) {
        // The volume before this space keeps its reserve at the beginning of it, so the new start
        // moves behind that. If just invisible rows or free space come before, there is no volume
        // to keep it for.
        if (volumeSize(rows, row - 1) >= kGiB && !isFirstVolumeAtBlock(scheme, rows, free->start)) {
            f -= std::min(f, R);
            start += kReserveBlocks;
        }
        w = std::min(w, f);
        // The new volume's own reserve lies behind it, so it shortens the space but does not move
        // the start. The test uses the wish before this cut, so the reserve stays even if w then
        // drops below kGiB.
        if (w >= kGiB) {
            if (f < R) {
                f = 0;
            } else {
                f -= R;
                w = std::min(w, f);
            }
        }
    } else {
        // Here the reserve belongs to the volume that follows and lies at the end of the space. w
        // gives way if it would reach into it.
        if (volumeSize(rows, row + 1) >= kGiB) {
            if (f < R) {
                f = 0;
            } else {
                if (f - w < R)
                    w = f - R;
                f -= R;
            }
        }
        if (w >= kGiB) {
            f -= std::min(f, R);
            // The new volume's own reserve comes before it, so the start moves.
            start += kReserveBlocks;
        }
        w = std::min(w, f);
    }
    // A wish below the minimum is raised to it, and that may exceed what is left. The start and
    // size are filled in even then, but fits stays false and blocks is not set.
    const uint64_t size = std::max<uint64_t>(w, kMinVolumeBytes);
    p.start = start;
    p.bytes = size;
    if (size > f)
        return p;
    p.fits = true;
    p.blocks = roundDown8(int64_t(size / 512));
    return p;
}

// --- Shift -----------------------------------------------------------------

ShiftLimits prepareShift(Scheme scheme, const Rows &rows, int row)
{
    ShiftLimits s;
    const auto *r = rowAt(rows, row);
    if (!r)
        return s;
    const int64_t R = int64_t(kReserveBytes);
    const uint64_t v = rowBytes(*r);
    // The space figures keep the full gaps on both sides, while the maximums lose the reserves
    // below; the previews need both.
    if (isFreeSpaceAtRow(rows, row + 1))
        s.spaceAfter = s.maxShiftDown = int64_t(volumeSize(rows, row + 1));
    if (isFreeSpaceAtRow(rows, row - 1))
        s.spaceBefore = s.maxShiftUp = int64_t(volumeSize(rows, row - 1));
    // The volume's own reserve moves along with it, so it limits the direction in which it lies:
    // down on GPT, up elsewhere.
    if (v >= kGiB) {
        if (isGPT(scheme))
            s.maxShiftDown = std::max<int64_t>(s.maxShiftDown - R, 0);
        else
            s.maxShiftUp = std::max<int64_t>(s.maxShiftUp - R, 0);
    }
    if (isGPT(scheme)) {
        // Row - 1 is the gap, so the volume whose reserve lies in it is row - 2. For a big GPT
        // volume with 5R free before it, 10R after it and a big volume at row - 2, the limits
        // become 4R up and 9R down.
        if (!isFirstVolumeAtBlock(scheme, rows, r->start) && rowAt(rows, row - 2)
            && volumeSize(rows, row - 2) >= kGiB) {
            s.maxShiftUp = std::max<int64_t>(s.maxShiftUp - R, 0);
            s.neighbourReserve = true;
        }
    } else if (const auto *two = rowAt(rows, row + 2)) {
        if (!isTypeInvisible(scheme, &two->type) && rowBytes(*two) >= kGiB) {
            s.maxShiftDown = std::max<int64_t>(s.maxShiftDown - R, 0);
            s.neighbourReserve = true;
        }
    }
    // A shift must cover at least 1 MiB, 1048576 bytes, in one direction. If either limit reaches
    // that, the refusal stays empty.
    if (s.maxShiftUp <= 1048575 && s.maxShiftDown <= 1048575) {
        if (s.neighbourReserve && isGPT(scheme))
            s.refusal = "There is no available space to shift after it, and the free space "
                        "before it is reserved for the preceding volume.";
        else if (s.neighbourReserve)
            s.refusal = "There is no available space to shift before it, and the free space "
                        "after it is reserved for the succeeding volume.";
        else
            s.refusal = "There is no available space to shift either before or after it.";
    }
    return s;
}

ShiftPreview previewShiftUp(const ShiftLimits &l)
{
    // The space is moved and not lost: with 5R before, 10R after and a limit of 4R, a shift up
    // leaves R before and 14R after.
    return {std::max<int64_t>(l.spaceBefore - l.maxShiftUp, 0), l.spaceAfter + l.maxShiftUp};
}

ShiftPreview previewShiftDown(const ShiftLimits &l)
{
    return {l.spaceBefore + l.maxShiftDown, std::max<int64_t>(l.spaceAfter - l.maxShiftDown, 0)};
}

int64_t shiftedStart(const ShiftLimits &l, int64_t oldStart, int direction)
{
    // Limits are in bytes and starts in sectors. From sector 4096, a limit of 1048576 bytes down
    // leads to 4096 + 2048 = 6144.
    return direction < 0 ? oldStart - l.maxShiftUp / 512 : oldStart + l.maxShiftDown / 512;
}

// --- Resize ----------------------------------------------------------------

int64_t usedSectors(int64_t lastUsed, int32_t fsBlockSize)
{
    if (lastUsed <= 0 || fsBlockSize <= 0)
        return 0;
    // lastUsed counts from 0, so one is added to get a length: block 99 with blocks of 4096 bytes
    // gives 100 * 4096 / 512 = 800 sectors. Unknown input gives 0, which decideResize treats as a
    // failure when shrinking.
    return (lastUsed + 1) * int64_t(fsBlockSize) / 512;
}

ResizeDecision decideResize(double resizeSize,
                            int64_t oldBlocks,
                            int64_t nextBlocks,
                            int64_t usedBlocks,
                            int32_t fsBlockSize)
{
    ResizeDecision d;
    d.resizeSize = resizeSize;
    int64_t t = int64_t(resizeSize * kGB / 512);
    d.target = t;
    // The same size, or more than the row and the space behind it hold, keeps the default step.
    if (t == oldBlocks || t > oldBlocks + nextBlocks)
        return d; // Stop
    if (t > oldBlocks) {
        d.step = ResizeStep::Go;
        return d;
    }
    d.shrink = true;
    const int64_t u = usedBlocks;
    // Shrinking without a believable used extent could cut off data, so a missing one or one
    // larger than the volume ends it.
    if (u == 0 || u > oldBlocks) {
        d.step = ResizeStep::Failed;
        return d;
    }
    // A request a little below the used extent (at most 5 MiB) is taken as
    // the used extent plus one allocation block.
    if (u - t > 0 && (u - t) * 512 <= 5242880) {
        // With 2000000 sectors used and 1995000 asked for, the gap is 2560000 bytes, so the target
        // becomes 2000008 with blocks of 4096 bytes and the step is Go. Asking for 1980000 misses
        // by 10240000 bytes and needs the defragmentation first. The size is worked out again so
        // that it matches the target.
        t = u + fsBlockSize / 512;
        d.resizeSize = double(t) * 512 / kGB;
    }
    d.target = t;
    d.step = t >= u ? ResizeStep::Go : ResizeStep::DefragNeeded;
    return d;
}

double smallestResize(int64_t usedBlocks)
{
    // Adds 20480 sectors, 10 MiB, to the used extent; 1953125 sectors are 10^9 bytes. So 1932645
    // used sectors give exactly 1.0.
    return double(usedBlocks + 20480) / 1953125.0;
}

bool resizeTooSmall(double resizeSize, int64_t usedBlocks)
{
    // Converts like decideResize but without its 5 MiB tolerance.
    return int64_t(resizeSize * kGB / 512) < usedBlocks;
}

int64_t resizeNewSize(Scheme scheme, const Rows &rows, int row, double resizeSize)
{
    const auto *r = rowAt(rows, row);
    if (!r)
        return 0;
    int64_t n = roundDown8(int64_t(resizeSize * kGB * (1.0 / 512)));
    const int64_t old = r->size;
    // Only growth into free space can run into a reserve; a shrink keeps the rounded size.
    if (n > old && isFreeSpaceAtRow(rows, row + 1)) {
        const int64_t f = int64_t(volumeSize(rows, row + 1));
        if (f != 0) {
            const int64_t d = (n - old) * 512;
            // The volume that owns the reserve decides: on GPT this one at its new size, elsewhere
            // the one behind the free space. With 3R free behind it, a growth of 2.5R is cut to
            // 2R, rounded down to 8 sectors.
            const int64_t x = isGPT(scheme) ? n * 512 : int64_t(volumeSize(rows, row + 2));
            const int64_t room = f - std::min<int64_t>(f, int64_t(kReserveBytes));
            if (x > int64_t(kGiB) && d > room)
                n = roundDown8(old + room / 512);
        }
    }
    return n;
}

std::string resizeStartupWarning(bool blessed, Scheme scheme)
{
    // An empty string means there is nothing to warn about.
    return blessed && scheme == Scheme::APM
               ? "This volume will no longer be able start in Mac OS 9."
               : std::string();
}

std::string resetStartupWarning(bool anyBlessed, Scheme scheme)
{
    return anyBlessed && scheme == Scheme::APM
               ? "All volumes on this disk will no longer be able to start in Mac OS 9."
               : std::string();
}

// --- Buttons ---------------------------------------------------------------

bool canRecreateType(const std::string &type)
{
    return !type.empty() && type != "Unknown";
}

std::string recreatableType(const PartitionRow &row)
{
    if (canRecreateType(row.type))
        return row.type;
    // A type without a usable name can still be given by its GUID, if that has the full 36
    // characters and is not all zeros. An empty type is not rescued by its GUID.
    if (row.type == "Unknown" && row.typeGuid.size() == 36
        && row.typeGuid != "00000000-0000-0000-0000-000000000000")
        return row.typeGuid;
    return {};
}

ButtonStates adjustSelectionUI(Scheme scheme, uint64_t deviceBytes, const Rows &rows, int s)
{
    ButtonStates b;
    // With no selection s is -1: the row questions say no, so Add does not appear and every button
    // but Reset comes out disabled.
    const bool free = isFreeSpaceAtRow(rows, s);
    if (free)
        b.addDelete = {"Add",
                       2,
                       !isReservedFreeSpaceAtRow(scheme, deviceBytes, rows, s)
                           && volumeSize(rows, s) > kMinVolumeBytes};
    else
        b.addDelete = {"Delete", 3, s >= 0 && !isEFIAtRow(rows, s)};
    const bool hidden = isHiddenAtRow(rows, s);
    // A hidden row can always be revealed, but hiding is offered for HFS types alone.
    b.hideRestore
        = {hidden ? "Reveal" : "Hide", hidden ? 5 : 4, hidden || isAppleHFSAtRow(rows, s)};
    const auto *r = rowAt(rows, s);
    // A shift needs free space on at least one side and a type that recreatableType can name;
    // prepareShift later decides whether that space is enough.
    b.shift = r && !free && !isEFIAtRow(rows, s) && !r->medium.coreStorageMember
              && !recreatableType(*r).empty()
              && (isFreeSpaceAtRow(rows, s - 1) || isFreeSpaceAtRow(rows, s + 1));
    b.resize = r && r->medium.present && r->medium.hfsPlus && !r->medium.coreStorageMember;
    b.misc = isAppleHFSAtRow(rows, s);
    b.reset = true;
    return b;
}

// --- Row text and icon -------------------------------------------------------

std::string partitionRowName(const PartitionRow &row, const std::string *memoryName)
{
    if (row.type == "Apple_Free")
        return "free space";
    // A remembered name goes before anything the medium reports; null means none is stored.
    if (memoryName)
        return *memoryName;
    const RowMedium &m = row.medium;
    if (!m.present)
        return row.bsdname;
    if (m.volumeName && !m.volumeName->empty())
        return m.bsdName + " (" + *m.volumeName + ")";
    if (m.mountPoint && !m.mountPoint->empty()) {
        std::string p = *m.mountPoint;
        // Trailing slashes would leave the last component empty: /mnt/data/ on sdb2 has to give
        // sdb2 (data).
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        const size_t slash = p.rfind('/');
        return m.bsdName + " (" + (slash == std::string::npos ? p : p.substr(slash + 1)) + ")";
    }
    return m.bsdName;
}

RowColour partitionRowColour(const Rows &rows, int row)
{
    // A bad SMART status outweighs the mounted state. A missing row yields -1 and ends up
    // disabled.
    if (SMARTStatusAtRow(rows, row) > 19)
        return RowColour::Red;
    const auto *r = rowAt(rows, row);
    return r && r->medium.present && r->medium.mounted ? RowColour::Black : RowColour::Disabled;
}

RowIcon partitionRowIconSource(const Rows &rows, int row, bool hasCachedIcon, bool hasOwnIcon)
{
    if (!rowAt(rows, row))
        return RowIcon::None;
    // Tested before the cached icon, so free space shows its own picture whatever is cached.
    if (isFreeSpaceAtRow(rows, row))
        return RowIcon::Free;
    if (hasCachedIcon)
        return RowIcon::Cached;
    if (hasOwnIcon)
        return RowIcon::Own;
    return RowIcon::Unknown;
}

int stepIcon(int current, int step, int count)
{
    if (count <= 0)
        return -1;
    // Steps wrap to the far end and not by remainder: with 5 icons, 4 + 1 gives 0 and 0 - 1 gives
    // 4.
    int next = current + step;
    if (next < 0)
        next = count - 1;
    else if (next >= count)
        next = 0;
    return next;
}

// --- Partition memory -----------------------------------------------------

ShiftAfterList shiftAfterList(
    const Rows &rows, int row, bool up, const ShiftLimits &limits, const ShiftPreview &preview)
{
    ShiftAfterList after;
    const PartitionRow *selectedRow = rowAt(rows, row);
    if (!selectedRow)
        return after;
    // In sectors and signed, negative for a shift up. A volume at 2000 to 3000 with 1000 free
    // sectors on each side, shifted up by 1000, ends at 1000 to 2000 with one gap from 2000 to
    // 4000.
    const int64_t shift = up ? -(limits.maxShiftUp / 512) : limits.maxShiftDown / 512;
    const int64_t newStart = selectedRow->start + shift;
    const int64_t newEnd = newStart + selectedRow->size;
    Rows &out = after.rows;
    for (size_t i = 0; i < rows.size(); ++i) {
        const PartitionRow &r = rows[i];
        if (int(i) == row) {
            PartitionRow moved = r;
            moved.start = newStart;
            after.moved = int(out.size());
            out.push_back(std::move(moved));
            PartitionRow gap;
            gap.type = "Apple_Free";
            gap.bsdname = "Free Space";
            if (up) {
                // Less than one sector is no gap and gets no row.
                if (preview.newSpaceAfter >= 512) {
                    gap.start = newEnd;
                    gap.size = preview.newSpaceAfter / 512;
                    out.push_back(std::move(gap));
                }
            } else if (preview.newSpaceBefore >= 512) {
                gap.size = preview.newSpaceBefore / 512;
                gap.start = newStart - gap.size;
                // The free row before the volume has already been copied, so the larger gap takes
                // its place and two free rows do not stand side by side. Otherwise the gap is
                // inserted before the volume, whose index then goes up by one.
                if (after.moved > 0 && out[size_t(after.moved) - 1].type == "Apple_Free") {
                    out[size_t(after.moved) - 1] = std::move(gap);
                } else {
                    out.insert(out.begin() + after.moved, std::move(gap));
                    ++after.moved;
                }
            }
            continue;
        }
        // Rows the volume now covers are dropped, which removes the free space it moved into. In
        // the example above, the old free row at 3000 passes this test but begins inside the new
        // gap and is skipped below.
        if (r.start + r.size <= newStart || r.start >= newEnd) {
            if (!out.empty() && r.start < out.back().start + out.back().size)
                continue; // begins inside the row before it
            out.push_back(r);
        }
    }
    return after;
}

std::string startKey(int64_t start)
{
    // Entries are keyed by the start sector in decimal, so a partition that moves loses its entry
    // unless pdMoveFrom renames the key.
    return std::to_string(start);
}

std::shared_ptr<MemoryEntry> pdWithStart(DriveMemory &memory, int64_t start, bool create)
{
    const std::string key = startKey(start);
    auto it = memory.find(key);
    if (it != memory.end())
        return it->second;
    if (!create)
        return nullptr;
    // The entry is shared with the map, so whatever the caller changes through the returned
    // pointer is remembered. Without create, an unknown start gives null and leaves the map as it
    // was.
    auto entry = std::make_shared<MemoryEntry>();
    memory[key] = entry;
    return entry;
}

void pdRemoveWithKey(DriveMemory &memory, const std::string &key)
{
    memory.erase(key);
}

void pdMoveFrom(DriveMemory &memory, int64_t from, int64_t to)
{
    if (from == to)
        return;
    auto it = memory.find(startKey(from));
    if (it == memory.end())
        return;
    // The pointer is taken before the erase, which makes the iterator invalid. An entry already
    // stored at the new start is replaced.
    auto entry = it->second;
    memory.erase(it);
    memory[startKey(to)] = entry;
}

} // namespace kr::repartition
