/*
 * Loads, edits and stores an Apple partition map. open() reads block 0 and the entries and works
 * out the block sizes, init() builds a new map, and add() and remove() change the entries in
 * memory without touching the device. write() puts the result on disk once check() has passed.
 * Entries are measured in m_logical blocks, while the driver positions in block 0 use m_physical
 * blocks. A successful add() or remove() ends in renumber(), so entry numbers and pointers taken
 * earlier may then mean another entry.
 */
#include "partition/apm.h"

#include "partition/ptlog.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kr::partition {

namespace {

constexpr uint32_t kMaxMapEntries = 4096; // Apple's own maps hold 63

// A text that fills its field has no terminating zero, so the scan is bounded by the field's size.
std::string fixedText(const char *p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len])
        ++len;
    return std::string(p, len);
}

// Compares the texts as the 32-byte fields would hold them: longer input is cut and case is
// ignored. The cast keeps negative values away from tolower, where they are undefined.
bool sameText(std::string_view a, std::string_view b)
{
    a = a.substr(0, 32);
    b = b.substr(0, 32);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
           });
}

void setText(char *dst, std::string_view text)
{
    std::memset(dst, 0, 32);
    std::memcpy(dst, text.data(), std::min<size_t>(text.size(), 32));
}

Error mapError(const BlockDevice &dev, const std::string &message)
{
    return Error::posix(EINVAL, message, dev.name());
}

} // namespace

std::string ApmEntry::nameText() const
{
    return fixedText(name, sizeof name);
}

std::string ApmEntry::typeText() const
{
    return fixedText(type, sizeof type);
}

bool ApmMap::Entry::isFree() const
{
    return sameText(data.typeText(), "Apple_Free");
}

bool ApmMap::Entry::isMap() const
{
    return sameText(data.typeText(), "Apple_partition_map");
}

// The casts drop high bits, so start and count must fit in 32 bits; the cap on m_mediaBlocks keeps
// them there. mapBlockCount is a placeholder until renumber() stores the real total.
ApmEntry ApmMap::makeEntry(
    std::string_view name, std::string_view type, uint64_t start, uint64_t count, uint32_t flags)
{
    ApmEntry e;
    std::memset(&e, 0, sizeof e);
    e.signature[0] = 'P';
    e.signature[1] = 'M';
    e.mapBlockCount = 1;
    e.start = uint32_t(start);
    e.count = uint32_t(count);
    setText(e.name, name);
    setText(e.type, type);
    e.dataStart = 0;
    e.dataCount = uint32_t(count);
    e.status = flags;
    return e;
}

Result<ApmMap> ApmMap::open(BlockDevice &dev, OpenMode mode)
{
    if (mode == OpenMode::ReadWrite && !dev.writable())
        return Error::posix(EBADF, "device is open read-only", dev.name());
    const uint64_t bytes = dev.sizeBytes();
    if (bytes < 2048)
        return Error::posix(ENODEV, "device is too small for a partition map", dev.name());
    ApmMap map(dev);
    map.m_writable = mode == OpenMode::ReadWrite;

    if (auto st = dev.readAt(0, &map.m_block0, sizeof map.m_block0); !st) {
        ptLog("Can't read block 0 from '" + dev.name() + "'");
        return st.error();
    }
    auto &b0 = map.m_block0;
    if (b0.signature[0] == 'E' && b0.signature[1] == 'R') {
        const uint32_t bs = b0.blockSize;
        // The last test is zero just for a power of two: 2048 & 2047 is 0, while 1536 & 1535 is
        // 1024.
        if (bs < 512 || bs > 32768 || (bs & (bs - 1)) != 0)
            return mapError(dev, "bad block size " + std::to_string(bs) + " in block 0");
        if (b0.driverCount > 61)
            return mapError(dev, "bad driver count in block 0");
        map.m_physical = bs;
    } else {
        // No driver descriptor map: make one up; it is written with the map.
        std::memset(&b0, 0, sizeof b0);
        b0.signature[0] = 'E';
        b0.signature[1] = 'R';
        b0.blockSize = uint16_t(std::max<uint32_t>(dev.sectorSize(), 512));
        map.m_physical = b0.blockSize;
        map.m_changed = true;
    }

    // Media size in 512-byte blocks, never more than the device holds.
    const uint64_t deviceBlocks = std::min<uint64_t>(bytes / 512, 0xFFFFFFFF);
    map.m_mediaBlocks = deviceBlocks;
    if (b0.blockCount != 0)
        map.m_mediaBlocks
            = std::min<uint64_t>(uint64_t(b0.blockCount) * map.m_physical / 512, deviceBlocks);

    // Logical block size: where block 1 holds a map entry.
    ApmEntry first;
    bool found = false;
    // Doubles from 512 up to the physical size: with 2048 in block 0 the offsets tried are 512,
    // 1024 and 2048, and the first that holds PM wins. The second condition keeps block 1 inside
    // the device.
    for (uint32_t l = 512; l <= std::max<uint32_t>(map.m_physical, 512) && 2 * uint64_t(l) <= bytes;
         l *= 2) {
        if (auto st = dev.readAt(l, &first, sizeof first); !st) {
            ptLog("Can't read block 1 from '" + dev.name() + "'");
            return st.error();
        }
        if (first.signature[0] == 'P' && first.signature[1] == 'M') {
            map.m_logical = l;
            found = true;
            break;
        }
    }
    if (!found)
        return mapError(dev, "No valid block 1 on '" + dev.name() + "'");
    // From 512-byte units to logical blocks: 4096 units with a logical size of 2048 make 1024.
    map.m_mediaBlocks = map.m_mediaBlocks * 512 / map.m_logical;

    const uint32_t n = first.mapBlockCount;
    // The extra one is block 0, which precedes the n map blocks. Testing before the read keeps a
    // corrupt count from asking for a huge buffer.
    if (n == 0 || n > kMaxMapEntries || (uint64_t(n) + 1) * map.m_logical > bytes)
        return mapError(dev, "bad map entry count " + std::to_string(n));
    auto raw = dev.readBytes(map.m_logical, size_t(n) * map.m_logical);
    if (!raw)
        return raw.error();
    for (uint32_t i = 1; i <= n; ++i) {
        Entry e;
        e.number = i;
        std::memcpy(&e.data, raw->data() + size_t(i - 1) * map.m_logical, sizeof e.data);
        // The total is repeated in each entry, so a differing one means that the blocks don't
        // belong to one map.
        if (e.data.signature[0] != 'P' || e.data.signature[1] != 'M' || e.data.mapBlockCount != n)
            return mapError(
                dev, "Bad data in block " + std::to_string(i) + " from '" + dev.name() + "'");
        // The length of the map's own partition limits the number of entries. Without such an
        // entry m_maxEntries stays negative, and add() finds no room for another slot.
        if (map.m_maxEntries < 0 && e.isMap())
            map.m_maxEntries = e.data.count;
        map.m_entries.push_back(e);
    }
    map.m_blocksOnDisk = n;
    for (auto &e : map.m_entries)
        for (uint32_t d = 0; d < b0.driverCount; ++d) {
            // Driver positions count physical blocks: block 16 at 2048 bytes is logical block 64
            // at 512. The mark tells remove() that block 0 needs a change as well.
            const uint64_t at = uint64_t(b0.drivers[d].block) * map.m_physical / map.m_logical;
            if (at >= e.start() && at < e.start() + e.count())
                e.holdsDriver = true;
        }
    if (auto st = map.check(); !st)
        return st.error();
    return map;
}

// Run at the end of open() and at the start of write(), so a map that breaks these rules is
// neither handed out nor stored.
Status ApmMap::check() const
{
    auto &dev = *m_device;
    const size_t n = m_entries.size();
    if (n == 0 || n > kMaxMapEntries)
        return mapError(dev, "bad map entry count " + std::to_string(n));
    if (m_maxEntries >= 0 && int64_t(n) > m_maxEntries)
        return mapError(dev, "the map has more entries than its map partition holds");
    if (m_block0.driverCount > 61)
        return mapError(dev, "bad driver count in block 0");
    for (const auto &e : m_entries)
        if (e.start() + e.count() > m_mediaBlocks)
            return mapError(dev, "entry " + std::to_string(e.number) + " lies outside the disk");
    auto sorted = byStart();
    for (size_t i = 1; i < sorted.size(); ++i) {
        const auto *a = sorted[i - 1], *b = sorted[i];
        // After the sort an overlap shows between neighbours: behind an entry at 10 with 20
        // blocks, a start of 25 is refused and 30 is accepted. Entries of length zero are passed
        // over.
        if (a->count() && b->count() && b->start() < a->start() + a->count())
            return mapError(dev,
                            "entries " + std::to_string(a->number) + " and "
                                + std::to_string(b->number) + " overlap");
    }
    return {};
}

// The pointers lead into m_entries and hold only until that vector changes.
std::vector<const ApmMap::Entry *> ApmMap::byStart() const
{
    std::vector<const Entry *> out;
    for (const auto &e : m_entries)
        out.push_back(&e);
    std::stable_sort(
        out.begin(), out.end(), [](auto *a, auto *b) { return a->start() < b->start(); });
    return out;
}

const ApmMap::Entry *ApmMap::find(uint32_t number) const
{
    for (const auto &e : m_entries)
        if (e.number == number)
            return &e;
    return nullptr;
}

// Puts the entries in disk order, numbers them from 1 and stores the new total in each, as open()
// demands when it reads the map back.
void ApmMap::renumber()
{
    std::stable_sort(m_entries.begin(), m_entries.end(), [](const Entry &a, const Entry &b) {
        return a.start() < b.start();
    });
    const uint32_t n = uint32_t(m_entries.size());
    for (uint32_t i = 0; i < n; ++i) {
        m_entries[i].number = i + 1;
        m_entries[i].data.mapBlockCount = n;
    }
    m_changed = true;
}

// Carves the range out of one free entry and returns the new partition's number; partitions behind
// it may be renumbered. Failures after the first check go through fail(), which restores the saved
// entries.
Result<uint32_t>
ApmMap::add(std::string_view name, std::string_view type, uint64_t base, uint64_t length)
{
    auto &dev = *m_device;
    const Error notFree = Error::posix(
        ENOSPC, "requested base and length is not within an existing free partition", dev.name());
    const Error noRoom = Error::posix(ENOSPC, "the map is not big enough", dev.name());
    // The order of the tests avoids overflow: once base is known to lie within the disk the
    // subtraction can't wrap, whereas base + length could.
    if (length == 0 || base == 0 || base > m_mediaBlocks || length > m_mediaBlocks - base)
        return notFree;
    const auto saved = m_entries;
    auto fail = [&](const Error &e) -> Result<uint32_t> {
        m_entries = saved;
        ptDebug(e.message);
        return e;
    };
    auto room = [&](size_t more) {
        return m_maxEntries >= 0 && int64_t(m_entries.size() + more) <= m_maxEntries;
    };

    Entry *c = nullptr;
    for (int attempt = 0; attempt < 2 && !c; ++attempt) {
        for (auto &e : m_entries)
            if (e.count() && e.start() <= base && base + length <= e.start() + e.count())
                c = &e;
        if (c || attempt == 1)
            break;
        // Beyond the last entry but inside the disk: let free space reach the
        // end of the disk, then look again.
        auto sorted = byStart();
        const Entry *last = sorted.back();
        const uint64_t lastEnd = last->start() + last->count();
        if (base + length <= lastEnd)
            break;
        // With 1000 blocks and a last free entry at 500 with 100 blocks, a request for 50 blocks
        // at 600 ends past 600. The entry grows to 500 blocks, and the second look finds it.
        if (last->isFree() && base >= last->start()) {
            auto &grow = *std::find_if(
                m_entries.begin(), m_entries.end(), [&](const Entry &e) { return &e == last; });
            grow.data.count = uint32_t(m_mediaBlocks - grow.start());
            grow.data.dataCount = grow.data.count;
        } else if (room(1)) {
            // Otherwise the uncovered tail gets a free entry of its own, which costs a map slot.
            Entry fresh;
            fresh.data = makeEntry(
                "Extra", "Apple_Free", lastEnd, m_mediaBlocks - lastEnd, apmflags::kNewFree);
            m_entries.push_back(fresh);
        } else {
            return fail(noRoom);
        }
    }
    // The search above also finds a used partition that contains the range, so that case is
    // refused here.
    if (!c || !c->isFree())
        return fail(notFree);

    const uint64_t s = c->start(), e = c->start() + c->count();
    const uint32_t flags = sameText(type, "Apple_HFS") || sameText(type, "Apple_HFSX")
                               ? apmflags::kHfs
                               : apmflags::kOther;
    Entry added;
    added.data = makeEntry(name, type, base, length, flags);
    // New entries are collected here first, since a push into m_entries could move its elements
    // and leave c dangling.
    std::vector<Entry> extra;
    if (base == s && base + length == e) {
        *c = added;
    } else if (base == s) {
        c->data = makeEntry(c->data.nameText(),
                            c->data.typeText(),
                            base + length,
                            e - base - length,
                            c->data.status);
        extra.push_back(added);
    } else if (base + length == e) {
        c->data = makeEntry(c->data.nameText(), c->data.typeText(), s, base - s, c->data.status);
        extra.push_back(added);
    } else {
        // Free space splits in two around the new partition. For 99 free blocks at 1 and a request
        // for 20 at 11, 10 blocks stay free at 1 and c becomes 69 blocks at 31. This costs two map
        // slots, an exact fit none.
        c->data = makeEntry(c->data.nameText(),
                            c->data.typeText(),
                            base + length,
                            e - base - length,
                            c->data.status);
        Entry before;
        before.data = makeEntry("Extra", "Apple_Free", s, base - s, apmflags::kNewFree);
        extra.push_back(before);
        extra.push_back(added);
    }
    if (!extra.empty() && !room(extra.size()))
        return fail(noRoom);
    for (auto &x : extra)
        m_entries.push_back(x);
    renumber();
    // Looked up by its range, because the sort has moved entries and c may now point at another
    // one.
    for (const auto &x : m_entries)
        if (x.start() == base && x.count() == length && !x.isFree())
            return x.number;
    return fail(notFree);
}

Status ApmMap::remove(uint32_t number)
{
    auto &dev = *m_device;
    auto it = std::find_if(
        m_entries.begin(), m_entries.end(), [&](const Entry &e) { return e.number == number; });
    if (it == m_entries.end())
        return Error::posix(ENOENT, "no partition " + std::to_string(number), dev.name());
    if (it->isMap())
        return Error::posix(EINVAL, "the partition map entry cannot be deleted", dev.name());
    if (it->isFree())
        return Error::posix(
            ENOENT, "partition " + std::to_string(number) + " is free space", dev.name());

    // The last partition takes the rest of the disk with it.
    uint64_t start = it->start(), count = it->count();
    if (byStart().back() == &*it && start + count < m_mediaBlocks)
        count = m_mediaBlocks - start;

    if (it->holdsDriver) {
        auto &b0 = m_block0;
        // d stays put after a removal, because the next driver has moved into its slot. If the
        // second of three goes, the third moves to index 1, index 2 is cleared and the count
        // becomes 2.
        for (uint32_t d = 0; d < b0.driverCount;) {
            const uint64_t at = uint64_t(b0.drivers[d].block) * m_physical / m_logical;
            if (at >= start && at < start + count) {
                for (uint32_t k = d; k + 1 < b0.driverCount; ++k)
                    b0.drivers[k] = b0.drivers[k + 1];
                std::memset(&b0.drivers[b0.driverCount - 1], 0, sizeof(ApmDriverDescriptor));
                b0.driverCount = uint16_t(b0.driverCount - 1);
            } else {
                ++d;
            }
        }
    }
    it->data = makeEntry("Extra", "Apple_Free", start, count, apmflags::kNewFree);
    it->holdsDriver = false;

    // Merge only with free entries that touch this one; a gap between them
    // may hold something that must not be swallowed.
    for (bool merged = true; merged;) {
        // A merge changes start and count, so the search begins again: 10 blocks at 50 join 40 at
        // 60, and the resulting 50 then join 30 at 20 to make 80 at 20.
        merged = false;
        for (auto other = m_entries.begin(); other != m_entries.end(); ++other) {
            if (other == it || !other->isFree())
                continue;
            if (other->start() == start + count) {
                count += other->count();
            } else if (other->start() + other->count() == start) {
                start = other->start();
                count += other->count();
            } else {
                continue;
            }
            // erase() invalidates iterators from the erased place on, so the position is worked
            // out first. It is one lower if the erased entry stood before this one.
            const auto keep = it < other ? it - m_entries.begin() : it - m_entries.begin() - 1;
            m_entries.erase(other);
            it = m_entries.begin() + keep;
            it->data = makeEntry("Extra", "Apple_Free", start, count, apmflags::kNewFree);
            merged = true;
            break;
        }
    }
    renumber();
    return {};
}

// Builds the new map in memory, and the disk keeps its old content until write(). The old map
// lends the size of its map partition and, if its logical blocks are 512 bytes, the number of
// blocks to clear.
Result<ApmMap> ApmMap::init(BlockDevice &dev, const ApmMap *old)
{
    if (!dev.writable())
        return Error::posix(EBADF, "device is open read-only", dev.name());
    const uint64_t media = std::min<uint64_t>(dev.sizeBytes() / 512, 0xFFFFFFFF);
    if (media < 4)
        return Error::posix(ENODEV, "device is too small for a partition map", dev.name());
    // Two blocks are just enough for the map's own entry and the free space behind it.
    int64_t mapBlocks = media <= 128 ? 2 : 63;
    if (old)
        for (const auto &e : old->m_entries)
            if (e.isMap()) {
                mapBlocks = e.count();
                break;
            }
    ApmMap map(dev);
    map.m_writable = true;
    map.m_physical = std::max<uint32_t>(dev.sectorSize(), 512);
    map.m_logical = 512;
    map.m_mediaBlocks = media;
    map.m_maxEntries = mapBlocks;
    map.m_blocksOnDisk = old && old->m_logical == 512 ? old->m_blocksOnDisk : 0;
    auto &b0 = map.m_block0;
    b0.signature[0] = 'E';
    b0.signature[1] = 'R';
    b0.blockSize = uint16_t(map.m_physical);
    b0.blockCount = uint32_t(media * 512 / map.m_physical);
    Entry freeSpace;
    freeSpace.number = 1;
    // Block 0 stays outside the free space. With 1000 blocks this entry has 999 at 1, and adding a
    // map of 63 blocks below leaves 936 at 64.
    freeSpace.data = makeEntry("Extra", "Apple_Free", 1, media - 1, apmflags::kNewFree);
    map.m_entries.push_back(freeSpace);
    if (auto n = map.add("Apple", "Apple_partition_map", 1, uint64_t(mapBlocks)); !n)
        return n.error();
    map.m_changed = true;
    return map;
}

Status ApmMap::write()
{
    auto &dev = *m_device;
    if (!m_writable)
        return Error::posix(EBADF, "map was opened read-only", dev.name());
    if (auto st = check(); !st)
        return Error::posix(
            EINVAL, "refusing to write an invalid map: " + st.error().message, dev.name());
    // Block 0 and every map block in one transfer; map blocks that the map
    // no longer uses are cleared so no stale entry is left behind.
    const uint32_t n = uint32_t(m_entries.size());
    // If the map shrank from five entries to three, span is 5: six blocks are transferred, and
    // blocks 4 and 5 are cleared.
    const uint32_t span = std::max(n, m_blocksOnDisk);
    // Starting from the disk's content keeps the bytes of a logical block that lie beyond the
    // structures copied in.
    auto image = dev.readBytes(0, (size_t(span) + 1) * m_logical);
    if (!image)
        return image.error();
    std::memcpy(image->data(), &m_block0, sizeof m_block0);
    // The number decides the place in the image, so numbers must run from 1 to n without gaps, as
    // renumber() leaves them. One above span would write past the buffer.
    for (const auto &e : m_entries)
        std::memcpy(image->data() + size_t(e.number) * m_logical, &e.data, sizeof e.data);
    for (uint32_t i = n + 1; i <= span; ++i)
        std::memset(image->data() + size_t(i) * m_logical, 0, sizeof(ApmEntry));
    if (auto st = dev.writeAt(0, image->data(), image->size()); !st) {
        ptLog("Unable to write block zero");
        return st;
    }
    if (auto st = dev.flush(); !st)
        return st;
    auto back = dev.readBytes(0, image->size());
    if (!back || *back != *image)
        return Error::posix(
            EIO, "the partition map read back differs from what was written", dev.name());
    // Updated only after the comparison, so a failed write leaves m_changed as it was and a retry
    // clears the same old blocks.
    m_blocksOnDisk = n;
    m_changed = false;
    return {};
}

} // namespace kr::partition
