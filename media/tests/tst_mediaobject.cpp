// The media object on its own and with small fake machines: ordering, the
// content rules, sizes, the tree, the identifier's byte layout and the texts
// of the reports.

#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/mediareport.h"
#include "media/tests/mediatestsupport.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <openssl/evp.h>

using namespace kr;
using namespace kr::media;
using kr::media::test::NotificationRecorder;

namespace {

// Lowercase hex SHA-1 of the raw bytes, worked out here with OpenSSL so that the identifier tests
// compare against a digest that does not come from the media code. Embedded zero bytes count,
// because the length is taken from the string and not from a terminator.
std::string sha1(const std::string &bytes)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha1(), nullptr);
    std::string hex;
    // Two hex digits and the terminating NUL that snprintf writes.
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", d[i]);
        hex += buf;
    }
    return hex;
}

// Eight bytes, least significant first, whatever the byte order of the host. 1000000000 is
// 0x3B9ACA00 and becomes 00 CA 9A 3B 00 00 00 00. The width is fixed, so small sizes keep their
// zero bytes in the digest input.
std::string le64(uint64_t v)
{
    std::string s;
    for (int i = 0; i < 8; ++i)
        s.push_back(char(v >> (8 * i)));
    return s;
}

// Builds a media object from properties alone, with no device source or controller behind it. A
// caller's own "BSD Name" is kept; otherwise a placeholder name is filled in.
ExtFSMedia medium(Value::Dictionary props)
{
    if (!props.count("BSD Name"))
        props["BSD Name"] = Value("sdx1");
    return ExtFSMedia(props, {});
}

// Formatters with predictable output, so that whole report texts can be compared literally. Only
// integer and percent are replaced; the other members stay as ReportFormatters constructs them.
// Percent takes a fraction and rounds to the nearest whole number: 0.256 gives 26%.
ReportFormatters plain()
{
    ReportFormatters f;
    f.integer = [](uint64_t v) { return std::to_string(v); };
    f.percent = [](double v) { return std::to_string(int(v * 100 + 0.5)) + "%"; };
    return f;
}

} // namespace

TEST(MediaObject, NamesSortWithDigitRunsByValue)
{
    std::vector<std::string> names
        = {"disk10", "disk2", "disk1s10", "disk1s2", "sdb12", "sdb2", "nvme0n1p10", "nvme0n1p9"};
    // compareBSDNames gives a three-way result, while std::sort needs a strict "less than"; equal
    // names must therefore yield false here.
    std::sort(names.begin(), names.end(), [](const auto &a, const auto &b) {
        return compareBSDNames(a, b) < 0;
    });
    // Plain string order would put disk10 before disk2 and sdb12 before sdb2. Each run of digits
    // counts as a number, and the earlier run decides first: disk1s10 comes before disk2 because 1
    // is less than 2.
    EXPECT_EQ(
        names,
        (std::vector<std::string>{
            "disk1s2", "disk1s10", "disk2", "disk10", "nvme0n1p9", "nvme0n1p10", "sdb2", "sdb12"}));
    // Two separate objects with the same name are equal, and both ways of comparing must agree on
    // it.
    ExtFSMedia a("sdb1"), b("sdb1");
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_EQ(a.compare(b), 0);
}

TEST(MediaObject, ContentDecidesMountability)
{
    struct Row
    {
        // A null Value means that the key is left out of the properties altogether, which is a
        // different case from a key holding an empty string.
        Value content, hint;
        bool canMount, noContent, coreStorage, raidMember;
    };
    // The last four rows separate empty from absent. Only an empty content together with an empty
    // hint raises NoContent; with the hint missing, or both missing, the flag stays clear. An
    // empty content with a usable hint such as DOS_FAT_32 is mountable, so the hint takes its
    // place.
    const Row rows[] = {
        {Value("GUID_partition_scheme"), Value(""), false, false, false, false},
        {Value("48465300-0000-11AA-AA11-00306543ECAC"), Value(), true, false, false, false},
        {Value("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), Value(), false, false, false, false},
        {Value("53746F72-6167-11AA-AA11-00306543ECAC"), Value(), false, false, true, false},
        {Value("Apple_RAID"), Value(), false, false, false, true},
        {Value("Apple_Boot"), Value(), false, false, false, false},
        {Value(""), Value(""), false, true, false, false},
        {Value(""), Value("DOS_FAT_32"), true, false, false, false},
        {Value(""), Value(), false, false, false, false},
        {Value(), Value(), false, false, false, false},
    };
    for (const Row &row : rows) {
        Value::Dictionary props;
        if (!row.content.isNull())
            props["Content"] = row.content;
        if (!row.hint.isNull())
            props["Content Hint"] = row.hint;
        auto m = medium(props);
        // Puts content and hint into the failure message, since all rows share the same four
        // checks.
        SCOPED_TRACE(row.content.toString("<none>") + " / " + row.hint.toString("<none>"));
        EXPECT_EQ(m.canMount(), row.canMount);
        EXPECT_EQ(bool(m.attributeFlags() & MediaAttr::NoContent), row.noContent);
        EXPECT_EQ(m.isCoreStorageMember(), row.coreStorage);
        EXPECT_EQ(m.isRAIDMember(), row.raidMember);
    }
}

TEST(MediaObject, SizesNamesAndTables)
{
    auto m = medium({{"Size", Value(1000000u)}, {"Preferred Block Size", Value(512u)}});
    // 1000000 / 512 is 1953.125; the incomplete last block is dropped.
    EXPECT_EQ(m.blockCount(), 1953u);
    // A block size of zero must give a count of zero instead of a division by zero.
    auto zero = medium({{"Size", Value(1000000u)}, {"Preferred Block Size", Value(0u)}});
    EXPECT_EQ(zero.blockCount(), 0u);
    // These lookups have two kinds of miss: some numbers give the name "Unknown", others give no
    // value at all. The value_or("") turns a missing value into a failed comparison instead of an
    // exception or undefined behaviour.
    EXPECT_EQ(formatNameForFSType(40000).value_or(""), "Unknown");
    EXPECT_FALSE(formatNameForFSType(20));
    EXPECT_EQ(transportNameForBus(0x800).value_or(""), "USB");
    EXPECT_EQ(transportNameForBus(0x80000001).value_or(""), "Unknown");
    EXPECT_FALSE(transportNameForBus(0x900));
    // In the optical table 0 is the answer for a name that is not found, and 11 still has a name
    // while 12 has none.
    EXPECT_EQ(opticalMediaTypeForName("HD DVD-RW"), 7);
    EXPECT_EQ(opticalMediaTypeForName("no such"), 0);
    EXPECT_EQ(opticalMediaNameForType(11).value_or(""), "Blu-ray Record/Erase");
    EXPECT_FALSE(opticalMediaNameForType(12));
    EXPECT_EQ(fsTypeForMountType("ext4"), 1);
    EXPECT_EQ(fsTypeForMountType("ntfs3"), 11);
    EXPECT_EQ(fsTypeForMountType("btrfs"), FSType::Unknown);
    auto guid = medium({{"Content", Value("48465300-0000-11AA-AA11-00306543ECAC")}});
    EXPECT_EQ(guid.content().value_or(""), "Apple_HFS");
    // The GUID is matched with its case. The same GUID in lower case is not translated to
    // Apple_HFS but comes back unchanged.
    auto lower = medium({{"Content", Value("48465300-0000-11aa-aa11-00306543ecac")}});
    EXPECT_EQ(lower.content().value_or(""), "48465300-0000-11aa-aa11-00306543ecac");
    // Storing a null Value over an existing one makes the key read as null again.
    m.setValueForKey("raiduuid", Value("x"));
    m.setValueForKey("raiduuid", Value());
    EXPECT_TRUE(m.valueForKey("raiduuid").isNull());
}

TEST(MediaObject, PersistentIdentifierFollowsItsByteLayout)
{
    // A disk with a serial number and a volume with a probed UUID.
    const char *fixture = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>devices</key><array>
<dict><key>name</key><string>sdx</string><key>major</key><integer>8</integer>
 <key>minor</key><integer>0</integer><key>serviceName</key><string>Acme Disk</string>
 <key>properties</key><dict><key>Size</key><integer>1000000000</integer>
 <key>Whole</key><true/><key>Writable</key><true/><key>Content</key><string>GUID_partition_scheme</string></dict></dict>
<dict><key>name</key><string>sdx1</string><key>major</key><integer>8</integer>
 <key>minor</key><integer>1</integer><key>parent</key><string>sdx</string>
 <key>properties</key><dict><key>Size</key><integer>500000000</integer>
 <key>Writable</key><true/><key>Content</key><string>48465300-0000-11AA-AA11-00306543ECAC</string></dict></dict>
</array></dict></plist>)";
    auto source = FakeDeviceSource::fromPlist(fixture);
    ASSERT_TRUE(source.ok());
    NotificationRecorder recorder;
    auto controller = ExtFSMediaController::create(std::move(*source));
    // The lookups below depend on the finished listing; before that the controller need not know
    // the devices yet.
    ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));
    auto disk = controller->mediaWithBSDName("sdx");
    auto part = controller->mediaWithBSDName("sdx1");
    // Stops the test here, because both pointers are dereferenced from now on.
    ASSERT_TRUE(disk && part);

    // No identity at all: size and drive name alone.
    EXPECT_EQ(disk->persistentID(), sha1(le64(1000000000) + "Acme Disk"));
    EXPECT_EQ(controller->mediaWithPersistentID(part->generatePersistentID()), part);
    // The partition has no service name in the fixture, so the drive name comes from its parent
    // disk. The parent's size follows as a second eight-byte field after the volume's own size and
    // that name.
    EXPECT_EQ(part->persistentID(), sha1(le64(500000000) + "Acme Disk" + le64(1000000000)));

    // A serial number counts for the disk only; a probed UUID for the volume.
    disk->setValueForKey("e_SerialNumber_", Value("AcmeDiskS1"));
    part->setValueForKey("e_SerialNumber_", Value("ignored"));
    part->applyProbeResult({{"fstype", Value(3)}, {"uuid", Value("U-1")}, {"name", Value("Data")}});
    // The fields are joined without separators, so their order is part of the format: own size,
    // drive name, probed UUID, parent size, parent serial. The partition's own serial, "ignored",
    // appears nowhere. Changing the order or a width would change every such identifier.
    EXPECT_EQ(part->persistentID(),
              sha1(le64(500000000) + "Acme Disk" + "U-1" + le64(1000000000) + "AcmeDiskS1"));
    // The disk's serial was set after its identifier was first read; the value handed out must
    // still match a freshly generated one.
    EXPECT_EQ(disk->persistentID(), disk->generatePersistentID()) << "stable";
    EXPECT_EQ(part->displayName(), "Data");
    EXPECT_TRUE(part->isHFSPlus());
    // An identifier that no medium has gives a null pointer.
    EXPECT_EQ(controller->mediaWithPersistentID("0000"), nullptr);
}

TEST(MediaReport, OverviewTitleListsVolumesFromTheLast)
{
    const char *fixture = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>devices</key><array>
<dict><key>name</key><string>sdy</string><key>major</key><integer>8</integer><key>minor</key><integer>16</integer>
 <key>serviceName</key><string>Drive</string><key>interconnect</key><string>USB</string><key>location</key><string>External</string>
 <key>properties</key><dict><key>Size</key><integer>3000000</integer><key>Whole</key><true/><key>Writable</key><true/>
 <key>Preferred Block Size</key><integer>512</integer><key>Content</key><string>GUID_partition_scheme</string></dict></dict>
<dict><key>name</key><string>sdy1</string><key>major</key><integer>8</integer><key>minor</key><integer>17</integer><key>parent</key><string>sdy</string>
 <key>properties</key><dict><key>Size</key><integer>1000000</integer><key>Content</key><string>Apple_HFS</string></dict></dict>
<dict><key>name</key><string>sdy2</string><key>major</key><integer>8</integer><key>minor</key><integer>18</integer><key>parent</key><string>sdy</string>
 <key>properties</key><dict><key>Size</key><integer>1000000</integer><key>Content</key><string>Apple_HFS</string></dict></dict>
<dict><key>name</key><string>sdy3</string><key>major</key><integer>8</integer><key>minor</key><integer>19</integer><key>parent</key><string>sdy</string>
 <key>properties</key><dict><key>Size</key><integer>1000000</integer><key>Content</key><string>Apple_HFS</string></dict></dict>
</array></dict></plist>)";
    auto source = FakeDeviceSource::fromPlist(fixture);
    ASSERT_TRUE(source.ok());
    NotificationRecorder recorder;
    auto controller = ExtFSMediaController::create(std::move(*source));
    ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));
    const char *names[] = {"A", "B", "C"};
    // Names go out in device order, sdy1 to sdy3 as A to C, so the reversed title below can only
    // come from the report.
    for (int i = 0; i < 3; ++i)
        controller->mediaWithBSDName("sdy" + std::to_string(i + 1))
            ->applyProbeResult({{"fstype", Value(3)}, {"name", Value(names[i])}});
    auto disk = controller->mediaWithBSDName("sdy");
    // The filter accepts every volume, so all three names reach the title. The later call passes
    // no filter and gets the disk's own name as title.
    auto report = overviewForMedia(
        *disk, [](const ExtFSMedia &) { return true; }, plain());
    EXPECT_EQ(report.text, "C, B, A\nsdy (USB)\n3 MB\nDrive\nS.M.A.R.T. not supported");
    ASSERT_FALSE(report.spans.empty());
    // The first span covers exactly the title "C, B, A", which is seven characters, and stops
    // before the line break.
    EXPECT_EQ(report.spans[0].start, 0u);
    EXPECT_EQ(report.spans[0].length, 7u);

    disk->setSMARTStatus(24);
    report = overviewForMedia(*disk, nullptr, plain());
    // The line break right after the name shows that the title is "sdy" alone, without the "(USB)"
    // seen in the first report.
    EXPECT_EQ(report.text.substr(0, 4), "sdy\n");
    EXPECT_NE(report.text.find("S.M.A.R.T. FAILED!"), std::string::npos);
    // The failing status adds one span of its own after the title span.
    ASSERT_EQ(report.spans.size(), 2u);
    EXPECT_EQ(report.spans[1].style, ReportSpan::Style::Failure);
    for (int status : {-1, 1, 3})
        EXPECT_EQ(smartOverviewWord(status), "data could not be obtained");

    // A whole disk without a file system: no volume lines, always content.
    auto details = detailRowsForMedia(*disk, plain());
    auto has = [&](const char *label) {
        return std::any_of(
            details.begin(), details.end(), [&](const DetailRow &r) { return r.label == label; });
    };
    EXPECT_FALSE(has("Formatted As"));
    EXPECT_FALSE(has("Journal"));
    EXPECT_FALSE(has("Used"));
    EXPECT_FALSE(has("Volume Locked"));
    // The fixture gives the disk no hint, yet the row is present.
    EXPECT_TRUE(has("Content Hint"));
    EXPECT_EQ(details.back().label, "Content");
    EXPECT_EQ(details.back().value, "GUID_partition_scheme");
    auto volume = detailRowsForMedia(*controller->mediaWithBSDName("sdy1"), plain());
    // The fixture has no mounts, so these two rows appear for a volume that is not mounted, with
    // "None" and "No" as their values.
    EXPECT_TRUE(std::any_of(volume.begin(), volume.end(), [](const DetailRow &r) {
        return r.label == "Journal" && r.value == "None";
    }));
    EXPECT_TRUE(std::any_of(volume.begin(), volume.end(), [](const DetailRow &r) {
        return r.label == "Volume Locked" && r.value == "No";
    }));
}

// A mounted volume shows only the figures its file system tells: FAT
// through FUSE may answer no size at all (the volume keeps its device's
// size and shows no used or free space), and FAT's "file" figures count
// clusters, so no number of files is shown for it; Linux has no folder
// count.
TEST(MediaReport, OnlyFiguresTheFileSystemTellsAreShown)
{
    struct Case
    {
        const char *fsType;
        uint64_t blocks, available, files, freeFiles;
        bool spaceShown;
        const char *fileCount; // none: no such row
    };
    // ext4 has 500 - 400 = 100 files in use. For fuse.vfat the same subtraction would give 7, but
    // those are clusters, so no row is expected.
    const Case cases[] = {
        {"fuse.vfat", 0, 0, 129022, 129015, false, nullptr},
        {"vfat", 4000, 3000, 0, 0, true, nullptr},
        {"ext4", 4000, 1000, 500, 400, true, "100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fsType);
        // The disk has 64 MiB and its partition 32 MiB. The partition size differs from every file
        // system size in the cases, so the size check can tell which of the two was used.
        Value::Array devices{
            kr::media::test::fakeDevice(
                "sdz", 32, 64ull << 20, kr::media::test::fakeDisk("GUID_partition_scheme")),
            kr::media::test::fakeDevice("sdz1",
                                        33,
                                        32ull << 20,
                                        kr::media::test::fakePart("Microsoft Basic Data"),
                                        {{"parent", Value("sdz")}})};
        // Free and available blocks get the same number, so the cases do not depend on space
        // reserved by a file system.
        Value::Array mounts{Value::dictionary({{"device", Value("sdz1")},
                                               {"mountPoint", Value("/media/VOL")},
                                               {"fsType", Value(c.fsType)},
                                               {"blockSize", Value(uint64_t(1024))},
                                               {"blocks", Value(c.blocks)},
                                               {"freeBlocks", Value(c.available)},
                                               {"availableBlocks", Value(c.available)},
                                               {"files", Value(c.files)},
                                               {"freeFiles", Value(c.freeFiles)}})};
        auto source = FakeDeviceSource::fromValue(Value::dictionary(
            {{"devices", Value(std::move(devices))}, {"mounts", Value(std::move(mounts))}}));
        ASSERT_TRUE(source.ok());
        NotificationRecorder recorder;
        auto controller = ExtFSMediaController::create(std::move(*source));
        ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));
        auto volume = controller->mediaWithBSDName("sdz1");
        ASSERT_TRUE(volume);
        ASSERT_TRUE(volume->isMounted());
        // The file system's size wins over the partition's when it is known: 4000 * 1024 = 4096000
        // bytes. With zero blocks the partition's 33554432 bytes remain.
        EXPECT_EQ(volume->size(), c.blocks ? c.blocks * 1024 : 32ull << 20);
        const auto rows = detailRowsForMedia(*volume, plain());
        // Returns nothing when the row is missing, which keeps an absent row apart from one with
        // an empty value.
        auto row = [&](const char *label) -> std::optional<std::string> {
            for (const DetailRow &r : rows)
                if (r.label == label)
                    return r.value;
            return std::nullopt;
        };
        EXPECT_EQ(row("Used").has_value(), c.spaceShown);
        EXPECT_EQ(row("Available").has_value(), c.spaceShown);
        // The row may only be dereferenced when it is expected. For vfat it must contain 3000 *
        // 1024 = "3072000 bytes".
        if (c.spaceShown) {
            EXPECT_NE(row("Available")->find(std::to_string(c.available * 1024) + " bytes"),
                      std::string::npos)
                << *row("Available");
        }
        // Comparing optionals checks the row's presence and its text in one step.
        EXPECT_EQ(row("Number of Files"),
                  c.fileCount ? std::optional<std::string>(c.fileCount) : std::nullopt);
        EXPECT_FALSE(row("Number of Folders").has_value());
        const std::string overview = overviewForMedia(*volume, nullptr, plain()).text;
        EXPECT_EQ(overview.find(" used\n") != std::string::npos, c.spaceShown) << overview;
    }
}

TEST(MediaReport, DescriptionOfManyItems)
{
    // The paths are built from 22 down to 1, so the result shows that the list is sorted, and by
    // number: as plain strings, file10 would follow file1.
    std::vector<std::string> paths;
    for (int i = 22; i >= 1; --i)
        paths.push_back("/x/file" + std::to_string(i));
    // At most 20 names are written out, which leaves 22 - 20 = 2 for the closing phrase.
    std::string d22 = descriptionForMultipleItems(paths, 20, plain());
    EXPECT_EQ(d22.substr(0, 20), "file1, file2, file3,");
    EXPECT_NE(d22.find("file20, and 2 other items\u2026"), std::string::npos) << d22;
    // With 21 paths one is left over, and the wording changes to the singular.
    paths.resize(21);
    EXPECT_NE(descriptionForMultipleItems(paths, 20, plain()).find(", and one other item\u2026"),
              std::string::npos);
    // Exactly at the limit, all names fit and the closing phrase must disappear.
    paths.resize(20);
    EXPECT_EQ(descriptionForMultipleItems(paths, 20, plain()).find("other"), std::string::npos);
    // Only the last path component is listed, after the count and an empty line.
    auto many = overviewForMultipleItems({"/a/x", "/a/y"}, plain());
    EXPECT_EQ(many.text, "Multiple items\nItem count: 2\n\nx, y");
}
