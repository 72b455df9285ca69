/*
 * Builds the texts that describe a medium, a path or a selection of paths, together with spans
 * that mark which parts to emphasise. A span is a byte offset and length into the report's text,
 * so text that is already covered must not be changed afterwards. The short overviews assemble
 * their whole text first and then find the parts to mark, while the detailed report turns rows
 * into text and records each span as it goes. Numbers pass through the caller's ReportFormatters,
 * except for the rounded byte sizes and the device numbers. Nothing is kept between calls.
 */
#include "media/mediareport.h"

#include "framework/product/krapplication.h"
#include "media/naming.h"
#include "platform/bytecount.h"
#include "platform/files.h"
#include "platform/numberformat.h"
#include "platform/paths.h"
#include "platform/strings.h"

#include <algorithm>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kr::media {

namespace {

const char *yesNo(bool value)
{
    return value ? "Yes" : "No";
}

void boldFirst(MediaReport &report, const std::string &text, ReportSpan::Style style)
{
    // Searching for an empty string succeeds at offset 0, which would add a span of length zero.
    if (text.empty())
        return;
    // Only the first occurrence is marked. The overviews put their title at the very start of the
    // text, so it is found at offset 0 even when the same words come again further down.
    size_t at = report.text.find(text);
    if (at != std::string::npos)
        report.spans.push_back({at, text.size(), style});
}

// "%@ (%@, %@ %@)": decimal size, binary size, exact count, "bytes".
std::string sizeText(uint64_t bytes, uint64_t exact, const ReportFormatters &f)
{
    return humanReadableStringFromByteCount(bytes) + " ("
           + alternateHumanReadableStringFromByteCount(bytes) + ", " + f.integer(exact) + " bytes)";
}

std::string lastComponent(const std::string &path)
{
    std::string p = path;
    // Trailing slashes go first, so "/Volumes/Data/" is looked up as "/Volumes/Data"; the size
    // check keeps a lone "/" from becoming empty.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return paths::baseName(p);
}

} // namespace

ReportFormatters ReportFormatters::standard()
{
    ReportFormatters f;
    // The functions capture nothing and build a formatter on each call, so they stay valid in any
    // copy of the struct.
    f.integer = [](uint64_t value) {
        return KRIntegerFormatter().stringFromInteger(static_cast<long long>(value));
    };
    f.percent = [](double value) { return KRPercentFormatter().stringFromDouble(value); };
    return f;
}

std::string smartOverviewWord(int32_t status)
{
    // Tested before the switch so that every code from 20 up counts as a failure, including those
    // without a text in smartStatusDescription. overviewForMedia uses the same limit to choose the
    // failure style; change both together.
    if (status >= 20)
        return "FAILED!";
    switch (status) {
    case 2:
        return "test aborted by disk";
    case 0:
        return "verified";
    case -2:
        return "not supported";
    // Codes -1, 1 and 3 end up here, as does any other code below 20 that is not listed.
    default:
        return "data could not be obtained";
    }
}

std::string smartStatusDescription(int32_t status)
{
    switch (status) {
    case -2:
        return "The S.M.A.R.T. service is not supported by this disk.";
    case -1:
        return "The status query failed due to an OS error.";
    case 0:
        return "Disk verified.";
    case 1:
        return "The disk test is currently in progress.";
    case 2:
        return "Test aborted.";
    case 3:
        return "Test interrupted.";
    case 20:
        return "A fatal disk error was detected! The disk should be immediately replaced after "
               "copying all data.";
    case 21:
        return "An unknown disk error was detected! The disk should be immediately replaced after "
               "copying all data.";
    case 22:
        return "A disk electrical failure was detected! The disk should be immediately replaced "
               "after copying all data.";
    case 23:
        return "A disk motor failure was detected! The disk should be immediately replaced after "
               "copying all data.";
    case 24:
        return "A disk read failure was detected! The disk should be immediately replaced after "
               "copying all data.";
    // An unlisted code gives an empty string, which leaves the S.M.A.R.T. row of the details with
    // a label but no value.
    default:
        return {};
    }
}

MediaReport overviewForMedia(ExtFSMedia &medium,
                             const std::function<bool(const ExtFSMedia &)> &isKnownDevice,
                             const ReportFormatters &f)
{
    std::string title;
    // A known device is titled by the volumes on it. isKnownDevice may be an empty function; the
    // medium is then titled by its own name.
    if (isKnownDevice && isKnownDevice(medium) && medium.childCount() > 0) {
        auto children = medium.children();
        std::vector<std::string> names;
        // The names are gathered from the last child to the first: children named "A" and "B" give
        // the title "B, A". Children without a file system are left out.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            const auto &child = *it;
            if (!child->hasFileSystem())
                continue;
            std::string name;
            // Falls back from the volume name to the last part of the mount point and then to the
            // BSD name, so an unnamed volume still shows up in the title.
            if (auto v = child->volumeName(); v && !v->empty())
                name = *v;
            else if (auto where = child->mountPoint(); where && !where->empty())
                name = lastComponent(*where);
            else
                name = child->bsdName();
            if (!name.empty())
                names.push_back(name);
        }
        for (size_t i = 0; i < names.size(); ++i)
            title += (i ? ", " : "") + names[i];
    }
    // Reached for a medium that is not a known device, and also for a device on which no child
    // gave a name.
    if (title.empty()) {
        auto v = medium.volumeName();
        title = v && !v->empty() ? *v : medium.bsdName();
    }

    const int32_t status = medium.smartStatus();
    const std::string word = smartOverviewWord(status);
    const uint64_t size = medium.size();
    uint64_t used = 0;
    if (medium.isMounted()) {
        // A file system that tells no free space shows no used figure.
        uint64_t available = medium.spaceKnown() ? medium.availableSize() : size;
        // The sizes are unsigned, so the comparison keeps a free figure larger than the size from
        // wrapping round to a huge used figure.
        used = size > available ? size - available : 0;
    } else if (medium.fsFreeBlockCount() != 0 && medium.fsBlockSize() != 0) {
        // An unmounted volume is judged by its own block counts. With a size of 1,000,000 and 100
        // free blocks of 4,096 bytes, 409,600 bytes are free and 590,400 used, a fraction of
        // 0.5904.
        uint64_t free = medium.fsFreeBlockCount() * medium.fsBlockSize();
        used = size > free ? size - free : 0;
    }
    const std::string transport = medium.transportName().value_or("");
    const std::string drive = medium.progenitor()->ioRegistryName();

    MediaReport report;
    // Zero stands for "not known" as well as "nothing used"; in both cases the used figure is left
    // out of the text.
    if (used != 0) {
        double fraction = size ? double(used) / double(size) : 0.0;
        report.text = title + "\n" + medium.bsdName() + " (" + transport + ")\n"
                      + medium.prettySize() + ", " + humanReadableStringFromByteCount(used) + " ("
                      + f.percent(fraction) + ") used\n" + drive + "\nS.M.A.R.T. " + word;
    } else {
        report.text = title + "\n" + medium.bsdName() + " (" + transport + ")\n"
                      + medium.prettySize() + "\n" + drive + "\nS.M.A.R.T. " + word;
    }
    boldFirst(report, title, ReportSpan::Style::Bold);
    // Matches the limit in smartOverviewWord, so the word marked here is always "FAILED!".
    if (status >= 20)
        boldFirst(report, word, ReportSpan::Style::Failure);
    return report;
}

std::vector<DetailRow> detailRowsForMedia(ExtFSMedia &m, const ReportFormatters &f)
{
    std::vector<DetailRow> rows;
    // Rows appear in the order they are added, and detailsForMedia keeps that order.
    auto add = [&](const char *label, std::string value) {
        rows.push_back({label, std::move(value)});
    };

    auto display = m.displayName();
    add("Display Name", display.empty() ? "Unknown" : display);
    add("BSD Name", m.bsdName());
    add("Drive Title", m.progenitor()->ioRegistryName());
    int32_t status = m.smartStatus();
    // Status 0 gets a single word here; the other codes use the full sentence.
    add("S.M.A.R.T.", status == 0 ? "Verified" : smartStatusDescription(status));
    add("Whole", yesNo(m.isWholeDisk()));
    add("Leaf", yesNo(m.isLeafDisk()));
    add("RAID Slice", yesNo(m.isRAIDMember()));
    add("Writable", yesNo(m.isWritable()));
    const bool mounted = m.isMounted();
    add("Mounted", yesNo(mounted));
    struct stat st
    {};
    // The device numbers come from the node itself. If it cannot be examined, both rows are left
    // out rather than shown as zero.
    if (::stat(devicePathForBSDName(m.bsdName()).c_str(), &st) == 0) {
        add("BSD Major", std::to_string(major(st.st_rdev)));
        add("BSD Minor", std::to_string(minor(st.st_rdev)));
    }
    const bool hasFS = m.hasFileSystem();
    const uint64_t blockCount = m.devBlockCount();
    const uint32_t blockSize = m.devBlockSize();
    // The 64-bit block count makes this a 64-bit product: 1,953,525,168 blocks of 512 bytes give
    // 1,000,204,886,016 bytes.
    const uint64_t deviceSize = blockCount * blockSize;
    add("Block Count", f.integer(blockCount));
    add("Block Size", f.integer(blockSize) + " bytes");
    add("Size", sizeText(deviceSize, deviceSize, f));
    if (hasFS) {
        std::string format = m.volumeFormatName().value_or("");
        if (m.isEmbeddedHFSPlus())
            format += " [Embedded]";
        add("Formatted As", format);
        // A zero count or block size means there are no volume figures to show, so the three rows
        // are dropped together.
        if (m.fsBlockCount() * m.fsBlockSize() != 0) {
            add("Volume Block Count", f.integer(m.fsBlockCount()));
            add("Volume Block Size", f.integer(m.fsBlockSize()) + " bytes");
            add("Volume Size", sizeText(deviceSize, deviceSize, f));
        }
    }
    if (auto uuid = m.uuidString(); uuid && !uuid->empty())
        add("Unique ID", *uuid);
    // "None" is claimed only for an HFS Plus or a mounted volume; for any other without a journal
    // the answer stays "Unknown".
    if (hasFS)
        add("Journal",
            m.isJournaled()              ? "Enabled"
            : (m.isHFSPlus() || mounted) ? "None"
                                         : "Unknown");
    if (mounted) {
        // Only the figures the file system tells: none is made up.
        if (m.spaceKnown()) {
            const uint64_t available = m.availableSize();
            const uint64_t size = m.size();
            const uint64_t used = size > available ? size - available : 0;
            // Both shares are taken of the device size, and a device size of zero gives 0 instead
            // of a division by zero. With a device and medium size of 1,000 and 250 available,
            // used is 750 and the shares are 0.75 and 0.25.
            const double usedFraction = deviceSize ? double(used) / double(deviceSize) : 0.0;
            const double availableFraction
                = deviceSize ? double(available) / double(deviceSize) : 0.0;
            add("Used", sizeText(used, used, f) + ", " + f.percent(usedFraction));
            add("Available",
                sizeText(available, available, f) + ", " + f.percent(availableFraction));
        }
        if (m.fileCountKnown())
            add("Number of Files", f.integer(m.fileCount()));
        if (m.folderCountKnown())
            add("Number of Folders", f.integer(m.dirCount()));
    }
    add("Connected Via", m.transportName().value_or(""));
    add("Removable", yesNo(m.isRemovable()));
    add("Ejectable", yesNo(m.isEjectable()));
    // The row exists only for HFS volumes, and a hardware lock hides a software lock when both are
    // set.
    if (m.isHFS())
        add("Volume Locked",
            m.lockedByHardware()   ? "by hardware"
            : m.lockedBySoftware() ? "by software"
                                   : "No");
    add("Content Hint", m.contentHint().value_or(""));
    add("Content", m.content().value_or(""));
    return rows;
}

MediaReport detailsForMedia(ExtFSMedia &medium, const ReportFormatters &f)
{
    MediaReport report;
    for (const DetailRow &row : detailRowsForMedia(medium, f)) {
        // The span must be recorded before the row is appended, because the current length of the
        // text is where the label will start. The extra 1 covers the colon: "Display Name" gives
        // offset 0 and length 13, and with the value "Data" the next row starts at 19.
        report.spans.push_back({report.text.size(), row.label.size() + 1, ReportSpan::Style::Bold});
        report.text += row.label + ": " + row.value + "\n";
    }
    return report;
}

std::string descriptionForMultipleItems(const std::vector<std::string> &paths,
                                        size_t limit,
                                        const ReportFormatters &f)
{
    std::vector<std::string> names;
    for (const std::string &p : paths)
        names.push_back(lastComponent(p));
    // Sorting comes before the cut, so the names shown are the first in sorted order, not the
    // first given. Being stable, it leaves names that compare equal in the order of their paths.
    std::stable_sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return caseInsensitiveNumericCompare(a, b) < 0;
    });
    std::string text;
    const size_t shown = std::min(names.size(), limit);
    for (size_t i = 0; i < shown; ++i)
        text += (i ? ", " : "") + names[i];
    // With a limit of 3, four names end in ", and one other item" and five in ", and 2 other
    // items", each followed by the ellipsis. The limit must be at least 1, as the comma is added
    // without checking that a name precedes it.
    if (names.size() > limit) {
        const size_t rest = names.size() - limit;
        text += ", ";
        text += rest == 1 ? std::string("and one other item")
                          : "and " + f.integer(rest) + " other items";
        text += "\u2026";
    }
    return text;
}

MediaReport overviewForPath(const std::string &path, const ReportFormatters &f)
{
    MediaReport report;
    const std::string title = lastComponent(path);
    const std::string parent = paths::dirName(path);
    struct stat st
    {};
    // stat follows symbolic links, so the size or item count is that of the target, while title
    // and parent come from the path as given.
    const bool examined = ::stat(path.c_str(), &st) == 0;
    std::optional<uint64_t> count;
    if (examined && (st.st_mode & 0x4000))
        count = itemCountForDirectory(path);
    // Without a count the size line is used instead; a path that could not be examined shows a
    // size of 0.
    if (count)
        report.text = title + "\nParent folder: " + parent + "\nItem count: " + f.integer(*count);
    else
        report.text = title + "\nParent folder: " + parent + "\nSize: "
                      + humanReadableStringFromByteCount(examined ? uint64_t(st.st_size) : 0);
    boldFirst(report, title, ReportSpan::Style::Bold);
    return report;
}

MediaReport overviewForMultipleItems(const std::vector<std::string> &paths,
                                     const ReportFormatters &f)
{
    MediaReport report;
    // The item count covers all paths, though at most three are named below it.
    report.text = "Multiple items\nItem count: " + f.integer(paths.size()) + "\n\n"
                  + descriptionForMultipleItems(paths, 3, f);
    boldFirst(report, "Multiple items", ReportSpan::Style::Bold);
    return report;
}

} // namespace kr::media
