/*
 * Checks krprobe's answers against blkid, dumpe2fs and the HFS library, and against images written
 * by hand. The format table and the krfs test run the real program on a loop device and read its
 * property list through python into a map of texts. The fixture tests skip the program: probeFile
 * builds a ProbeContext from an image file and calls probeMedium in-process, so they need no loop
 * device. The command-line test calls runKrprobe with string streams. Where a loop device is used,
 * the image is formatted first and attached afterwards.
 */
#include "platform/fileio.h"
#include "tools/hfs/hfsvolume.h"
#include "tools/hfs/tests/hfsfixture.h"
#include "tools/krprobe/probe.h"
#include "tools/krprobe/probes.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr::krprobe;
using namespace kr::hfstest;
using kr::test::LoopDevice;
using kr::test::runCommand;
using kr::test::shellQuote;
using kr::test::TempDir;

namespace {

using Fields = std::map<std::string, std::string>;

// KEY=value lines into a map.
Fields keyValues(const std::string &text)
{
    Fields f;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' splits, so a value may hold more of them. Lines without one are
        // dropped, and a repeated key keeps its last value.
        auto eq = line.find('=');
        if (eq != std::string::npos)
            f[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return f;
}

// Runs the real krprobe on a device name and reads its output with
// python3's plistlib (the outside check of the format). "status" holds the
// exit status; booleans read True/False.
Fields probeWithTool(const std::string &name)
{
    // The status seen after this pipe is that of python, its last command. When krprobe prints
    // nothing, plistlib raises an exception and the status is nonzero.
    const std::string cmd = std::string(KR_KRPROBE) + " " + shellQuote(name) + " | "
                            + kr::test::pythonProgram()
                            + " -c 'import plistlib,sys\n"
                              "d = plistlib.loads(sys.stdin.buffer.read())\n"
                              "assert isinstance(d, dict)\n"
                              "[print(f\"{k}={v}\") for k, v in d.items()]'";
    // The status is printed as one more KEY=value line, so keyValues picks it up together with the
    // fields.
    auto r = runCommand(cmd + "; echo status=$?");
    Fields f = keyValues(r.out);
    // The closing echo hides a python failure from r.status. A nonzero value here means the
    // command as a whole failed, and the text stored can never equal the "0" the tests expect.
    if (r.status != 0)
        f["status"] = "python:" + r.err;
    return f;
}

// blkid's export format escapes blanks and shell characters with "\\".
Fields blkid(const std::string &device)
{
    // With -p blkid probes the device itself and bypasses its cache, which could still describe an
    // earlier image on the same loop device.
    Fields f = keyValues(runCommand("blkid -p -o export " + shellQuote(device)).out);
    for (auto &[key, value] : f) {
        std::string plain;
        for (size_t i = 0; i < value.size(); ++i)
            plain += value[i] == '\\' && i + 1 < value.size() ? value[++i] : value[i];
        value = plain;
    }
    return f;
}

// Makes identifiers comparable when tools differ only in hyphens and letter case:
// "0123-4567-89AB-CDEF" and "0123456789abcdef" both become "0123456789ABCDEF".
std::string canonical(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char may hold.
    std::transform(
        s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// The probe on an image file, in-process.
ProbeResult probeFile(const std::string &path)
{
    auto fd = kr::openFile(path, O_RDONLY);
    EXPECT_TRUE(fd.ok());
    std::string head = readBytes(path, 0, kProbeBytes);
    // The probes index the head at fixed offsets without checking its size first, so an image
    // shorter than kProbeBytes is padded with zeros.
    head.resize(kProbeBytes, '\0');
    ProbeContext c;
    c.fd = fd->get();
    c.geometry = kr::deviceGeometry(fd->get());
    // The span only points into head, and c.fd is only borrowed from fd. Both locals must live
    // until probeMedium has returned.
    c.head = std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(head.data()), head.size());
    return probeMedium(c);
}

// One row of the format table: how to make the medium and what krprobe must say of it. Rows are
// filled by position and may stop early, which leaves the last two at "False"; a row that sets
// embedded must therefore spell out journaled too.
struct ProbeCase
{
    std::string name;
    uint64_t bytes;
    std::string make; // shell command; $IMG is the image
    // The type code as text, because the python step prints each value of the property list as
    // text.
    std::string fstype;
    // The test also demands that the other of the two keys is absent.
    std::string uuidKey;   // "uuid" or "genuuid"
    std::string blkidUuid; // the blkid field to compare with, or "" for none
    std::string label;     // expected "name", or "" for none
    std::string journaled = "False";
    std::string embedded = "False";
};

} // namespace

// Every format of the table, on a loop device, against blkid: the type code,
// the identifier and the name the probe reads.
TEST(KrprobeFormats, AgreeWithBlkid)
{
    KR_REQUIRE_LOOP();
    for (const char *p : {"mkfs.fat",
                          "mkfs.exfat",
                          "mke2fs",
                          "dumpe2fs",
                          "mkntfs",
                          "sgdisk",
                          "sfdisk",
                          "parted",
                          "hformat",
                          "blkid",
                          "python3"})
        KR_REQUIRE_PROGRAM(p);
    const std::string newfs = KR_NEWFS_HFS;
    const std::string files = "file /a data=seed:1:20K\n";
    // Some expectations follow from the probes and not from the tools. NTFS and plain HFS get a
    // label here, yet expect no name, since their probes read none. An ext4 volume without a
    // journal has code 0, because the code tells only of the journal. HFSX stays 5 even when
    // journaled, as its signature is checked last. The alternate-only row wipes bytes 1024 to
    // 2047, which hold the primary header, so only probeHfsAlternate can find the volume.
    const std::vector<ProbeCase> cases = {
        {"fat12",
         8 << 20,
         "mkfs.fat -F 12 -n FAT12VOL -i 1234ABCD $IMG",
         "10",
         "uuid",
         "UUID",
         "FAT12VOL"},
        {"fat16",
         32 << 20,
         "mkfs.fat -F 16 -n FAT16VOL -i 0000BEEF $IMG",
         "10",
         "uuid",
         "UUID",
         "FAT16VOL"},
        {"fat32",
         64 << 20,
         "mkfs.fat -F 32 -s 1 -n BACKUP -i CAFE0001 $IMG",
         "10",
         "uuid",
         "UUID",
         "BACKUP"},
        {"exfat", 16 << 20, "mkfs.exfat -L EXVOL $IMG", "13", "uuid", "UUID", "EXVOL"},
        {"ext2",
         16 << 20,
         "mkfs.ext2 -q -F -U 0b5e1f3a-54c4-4c2b-9d63-1f0e2a1b7c11 $IMG",
         "0",
         "uuid",
         "UUID",
         ""},
        {"ext2-labelled",
         16 << 20,
         "mkfs.ext2 -q -F -L 'Data Disk' $IMG",
         "0",
         "uuid",
         "UUID",
         "Data Disk"},
        {"ext3", 16 << 20, "mkfs.ext3 -q -F $IMG", "1", "uuid", "UUID", "", "True"},
        {"ext4", 16 << 20, "mkfs.ext4 -q -F $IMG", "1", "uuid", "UUID", "", "True"},
        {"ext4-labelled",
         16 << 20,
         "mkfs.ext4 -q -F -L sixteen_chars_xy $IMG",
         "1",
         "uuid",
         "UUID",
         "sixteen_chars_xy",
         "True"},
        {"ext4-without-journal",
         16 << 20,
         "mkfs.ext4 -q -F -O ^has_journal $IMG",
         "0",
         "uuid",
         "UUID",
         ""},
        {"ext4-64bit", 16 << 20, "mkfs.ext4 -q -F -O 64bit $IMG", "1", "uuid", "UUID", "", "True"},
        {"ntfs", 16 << 20, "mkntfs -q -F -Q -L NTVOL $IMG", "11", "uuid", "UUID", ""},
        {"gpt", 16 << 20, "sgdisk -o -n 1:2048:0 $IMG", "32767", "genuuid", "PTUUID", ""},
        {"mbr",
         16 << 20,
         "printf 'label: dos\\nlabel-id: 0x1a2b3c4d\\n,,L\\n' | sfdisk -q $IMG",
         "32767",
         "uuid",
         "PTUUID",
         ""},
        {"mac", 16 << 20, "parted -s $IMG mklabel mac", "32767", "genuuid", "", ""},
        {"hfs", 8 << 20, "HOME=/tmp hformat -l OldHFS $IMG", "2", "uuid", "", ""},
        {"hfsplus", 16 << 20, newfs + " -v 'Plus Vol' $IMG", "3", "uuid", "UUID", "Plus Vol"},
        {"hfsplus-journaled",
         16 << 20,
         newfs + " -J 1M -v Journaled $IMG",
         "4",
         "uuid",
         "UUID",
         "Journaled",
         "True"},
        {"hfsx",
         16 << 20,
         newfs + " -s -J 1M -v Sensitive $IMG",
         "5",
         "uuid",
         "UUID",
         "Sensitive",
         "True"},
        {"wrapped",
         32 << 20,
         newfs + " --wrapper -v Wrapped $IMG",
         "3",
         "uuid",
         "UUID",
         "Wrapped",
         "False",
         "True"},
        {"alternate-only",
         16 << 20,
         newfs
             + " -v Alt $IMG && dd if=/dev/zero of=$IMG bs=1024 seek=1 count=1 conv=notrunc "
               "status=none",
         "3",
         "uuid",
         "",
         "Alt"},
        {"blank", 16 << 20, "true", "32767", "genuuid", "", ""},
    };
    TempDir dir;
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.file(c.name + ".img");
        ASSERT_TRUE(kr::test::makeSparseImage(image, c.bytes));
        std::string make = c.make;
        // Replaces every $IMG, as a row may name the image twice. The search restarts from the
        // beginning each time, so the loop ends only if the image's path does not itself contain
        // $IMG.
        for (size_t at; (at = make.find("$IMG")) != std::string::npos;)
            make.replace(at, 4, shellQuote(image));
        auto made = runCommand(make);
        ASSERT_TRUE(made.ok()) << made.describe(make) << made.out;
        auto loop = LoopDevice::attach(image);
        ASSERT_TRUE(loop.ok()) << loop.error().describe();

        // krprobe takes the bare device name, blkid the full path.
        Fields ours = probeWithTool(loop->name());
        Fields theirs = blkid(loop->path());
        EXPECT_EQ(ours["status"], "0");
        EXPECT_EQ(ours["fstype"], c.fstype);
        EXPECT_EQ(ours["journaled"], c.journaled);
        EXPECT_EQ(ours["embedded"], c.embedded);
        // An identifier is either read from the medium or generated, so exactly one of the two
        // keys may appear.
        const std::string other = c.uuidKey == "uuid" ? "genuuid" : "uuid";
        EXPECT_EQ(ours.count(other), 0u) << ours[other];
        ASSERT_EQ(ours.count(c.uuidKey), 1u);
        if (!c.blkidUuid.empty()) {
            // An ASSERT leaves the whole test and not just this row, so the rows after it do not
            // run.
            ASSERT_EQ(theirs.count(c.blkidUuid), 1u) << runCommand("blkid -p " + loop->path()).out;
            EXPECT_EQ(canonical(ours[c.uuidKey]), canonical(theirs[c.blkidUuid]));
        }
        // These are the mac and blank rows, where blkid has no identifier to compare and only the
        // length of the generated text is checked. The GPT row also uses genuuid, but holds the
        // 36-character disk GUID and is compared with PTUUID above.
        if (c.uuidKey == "genuuid" && c.blkidUuid.empty()) {
            EXPECT_EQ(ours["genuuid"].size(), 40u);
        }
        if (c.label.empty()) {
            EXPECT_EQ(ours.count("name"), 0u) << ours["name"];
        } else {
            EXPECT_EQ(ours["name"], c.label);
            // blkid's label is compared only where it reports one; the expected name from the
            // table is checked in either case.
            if (theirs.count("LABEL")) {
                EXPECT_EQ(ours["name"], theirs["LABEL"]);
            }
        }
        // Only probeHfsPlusHeader fills in the free block count, so plain HFS, code 2, is not
        // among these.
        if (c.fstype == "3" || c.fstype == "4" || c.fstype == "5") {
            EXPECT_EQ(ours.count("fsFreeBlockCount"), 1u);
        }
        // A FAT volume's entry size, as blkid names it (FAT12, FAT16, FAT32).
        if (c.fstype == "10") {
            EXPECT_EQ("FAT" + ours["fatBits"], theirs["VERSION"]);
        } else {
            EXPECT_EQ(ours.count("fatBits"), 0u);
        }
        // The same kind of file system as blkid's, where blkid names one.
        static const std::map<std::string, std::set<std::string>> kBlkidTypes = {
            {"0", {"ext2", "ext4"}},
            {"1", {"ext3", "ext4"}},
            {"2", {"hfs"}},
            {"3", {"hfsplus"}},
            {"4", {"hfsplus"}},
            {"5", {"hfsplus"}},
            {"10", {"vfat"}},
            {"11", {"ntfs"}},
            {"13", {"exfat"}},
            {"32767", {""}},
        };
        // The count must come before theirs["TYPE"] is read, because operator[] inserts an empty
        // entry for a missing key. For 32767 that empty text is just what the table above expects:
        // blkid must name no file system.
        if (theirs.count("TYPE") || c.fstype == "32767") {
            // at() throws for a code the table lacks, so a row with a new type code needs an entry
            // there too.
            EXPECT_EQ(kBlkidTypes.at(c.fstype).count(theirs["TYPE"]), 1u) << theirs["TYPE"];
        }
        // An ext volume: its version as blkid names it, and its size in
        // blocks as dumpe2fs reads the superblock.
        if (theirs["TYPE"].rfind("ext", 0) == 0) {
            EXPECT_EQ("ext" + ours["extVersion"], theirs["TYPE"]);
            // sed cuts the line down to the number. The pipe's status is that of sed, so a failing
            // dumpe2fs shows up as empty output and is caught by the comparison below.
            auto counted = runCommand("dumpe2fs -h " + shellQuote(image)
                                      + " 2>/dev/null | sed -n 's/^Block count: *//p'");
            ASSERT_TRUE(counted.ok()) << counted.err;
            // The newline matches the one that ends the line sed prints.
            EXPECT_EQ(ours["fsBlockCount"] + "\n", counted.out);
        } else {
            EXPECT_EQ(ours.count("extVersion"), 0u);
        }
    }
}

// A new identifier from krfs -U shows in the probe and in blkid alike.
TEST(KrprobeFormats, NewIdentifierFromKrfs)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("blkid");
    TempDir dir;
    const std::string image = dir.file("v.img");
    // The identifier is fixed, so the volume starts from a known value that krfs then has to
    // replace.
    ASSERT_TRUE(buildVolume(image, "volume size=16M uuid=1111111111111111 name=Renamed\n").ok());
    auto loop = LoopDevice::attach(image);
    ASSERT_TRUE(loop.ok());
    const std::string before = probeWithTool(loop->name())["uuid"];
    ASSERT_EQ(runCommand(std::string(KR_KRFS) + " -U " + loop->path()).status, 0);
    const std::string after = probeWithTool(loop->name())["uuid"];
    // Without this check a krfs that changed nothing would pass, since the probe and blkid would
    // still agree on the old identifier.
    EXPECT_NE(after, before);
    EXPECT_EQ(canonical(after), canonical(blkid(loop->path())["UUID"]));
}

TEST(KrprobeCommandLine, ArgumentsAndFailures)
{
    std::ostringstream out, err;
    EXPECT_EQ(runKrprobe({"krprobe"}, out, err), 22);
    // The first argument is the program's own name, so this call passes two device names where one
    // is expected.
    EXPECT_EQ(runKrprobe({"krprobe", "a", "b"}, out, err), 22);
    // Names, never paths.
    EXPECT_EQ(runKrprobe({"krprobe", "../etc/passwd"}, out, err), 22);
    EXPECT_EQ(runKrprobe({"krprobe", "no-such-device-here"}, out, err), 22);
    // None of the four refusals above writes to either stream; they show only in the return value.
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(err.str().empty());
    // A medium shorter than 16 KiB cannot be read whole.
    std::ostringstream out2, err2;
    // The program is named by its full path here, but the message must still begin with plain
    // "krprobe". Fresh streams keep this output apart from the checks above.
    EXPECT_EQ(runKrprobe({"/usr/lib/korvane/krprobe", "null"}, out2, err2), 22);
    // rfind with position 0 tests for a prefix, which leaves the reason at the end of the message
    // open.
    EXPECT_EQ(err2.str().rfind("krprobe: device read '/dev/null' failed, ", 0), 0u) << err2.str();
}

// The hand-made formats: an Apple RAID member and UFS.
TEST(KrprobeFormats, AppleRaidAndUfsFixtures)
{
    TempDir dir;
    const std::string raid = dir.file("raid.img");
    // The extra 1000 bytes make the size no multiple of 4096, which puts the rounding in
    // probeAppleRaid to the test.
    ASSERT_TRUE(kr::test::makeSparseImage(raid, (1 << 20) + 1000));
    // Worked out: 1049576 - 4096 = 1045480, which rounds down to 255 * 4096 = 1044480.
    const uint64_t headerAt = ((1 << 20) + 1000 - 4096) / 4096 * 4096;
    std::string header(4096, '\0');
    header.replace(0, 15, "AppleRAIDHeader");
    // Each replacement is as long as the range it covers, so the block keeps its 4096 bytes and
    // the member's text stays at 80. The zeros left behind each text end it for cString.
    header.replace(16, 36, "5F3A1C2B-0000-4000-8000-00000000AAAA");
    header.replace(80, 36, "9E8D7C6B-1111-4111-8111-11111111BBBB");
    ASSERT_TRUE(writeBytes(raid, headerAt, header));
    ProbeResult r = probeFile(raid);
    EXPECT_EQ(r.type, FsType::AppleRaidMember);
    EXPECT_EQ(r.uuid.value_or(""), "9E8D7C6B-1111-4111-8111-11111111BBBB");
    // std::get throws if the entry is missing or holds a number, as operator[] would then give a
    // value of another type.
    EXPECT_EQ(std::get<std::string>(r.extras["raiduuid"]), "5F3A1C2B-0000-4000-8000-00000000AAAA");
    EXPECT_NE(propertyListXml(r).find("<key>raiduuid</key>"), std::string::npos);

    const std::string ufs = dir.file("ufs.img");
    ASSERT_TRUE(kr::test::makeSparseImage(ufs, 1 << 20));
    // The probe reads UFS fields as big-endian, so they are written that way. This one is the
    // magic number, without which nothing else is looked at.
    ASSERT_TRUE(writeBytes(ufs, 9564, be32Bytes(0x00011954)));
    ASSERT_TRUE(writeBytes(ufs, 8228, be32Bytes(65536)));
    ASSERT_TRUE(writeBytes(ufs, 8240, be32Bytes(16384)));
    ASSERT_TRUE(writeBytes(ufs, 7168, "LABL"));
    // Two 32-bit halves form the 64-bit value 0x00C0FFEE12345678. Its leading zeros check that the
    // text is not padded: the expected identifier has 14 digits.
    ASSERT_TRUE(writeBytes(ufs, 7700, be32Bytes(0x00C0FFEE) + be32Bytes(0x12345678)));
    r = probeFile(ufs);
    EXPECT_EQ(r.type, FsType::Ufs);
    EXPECT_EQ(r.fsBlockCount, 65536u);
    EXPECT_EQ(r.fsBlockSize, 16384u);
    EXPECT_EQ(r.uuid.value_or(""), "C0FFEE12345678");
}

// An alternate header that does not sit at the end of its device describes
// some other volume: nothing of it is reported.
TEST(KrprobeFormats, StrayAlternateHeaderIsNotReported)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 24 << 20));
    // The volume fills only the first 16 MiB of the 24 MiB image, so its own alternate header lies
    // far from the end that the probe reads.
    ASSERT_TRUE(buildVolume(image, "volume size=16M\n", "--size 16M").ok());
    // Copy the alternate header to the device's end, clear the primary.
    ASSERT_TRUE(writeBytes(image, (24 << 20) - 1024, readBytes(image, (16 << 20) - 1024, 512)));
    // With the primary header in place probeHfs would recognize the volume first, and the
    // alternate would not be tried.
    ASSERT_TRUE(writeBytes(image, 1024, std::string(512, '\0')));
    ProbeResult r = probeFile(image);
    EXPECT_EQ(r.type, FsType::Unknown);
    EXPECT_FALSE(r.uuid);
    EXPECT_FALSE(r.name);
    // The count is back at zero, which shows that the fields read from the stray header were
    // dropped along with the type.
    EXPECT_EQ(r.fsBlockCount, 0u);
}

// The probe's UUID for an HFS Plus volume is the library's.
TEST(KrprobeFormats, HfsUuidEqualsTheLibrarys)
{
    TempDir dir;
    const std::string image = dir.file("v.img");
    // The uuid given here is the 8-byte identifier stored in the header; the UUID text compared
    // below is derived from it.
    ASSERT_TRUE(
        buildVolume(image, "volume size=16M journal uuid=8899aabbccddeeff name=Same\n").ok());
    ProbeResult r = probeFile(image);
    auto fd = kr::openFile(image, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    std::unique_ptr<kr::hfs::hfs_volume> v;
    // The library opens the same image by its own path, so its answer does not depend on the
    // probe's code for finding the header.
    ASSERT_EQ(kr::hfs::hfs_open_volume(fd->get(), v, nullptr), 0);
    kr::hfs::hfs_volume_information info;
    ASSERT_EQ(kr::hfs::hfs_volume_info(*v, &info), 0);
    EXPECT_EQ(r.uuid.value_or(""), kr::hfs::hfs_uuid_text(info.uuid));
    // The manifest gives a third reading of the same identifier.
    EXPECT_EQ(r.uuid.value_or(""), readManifest(image).uuid);
    // The journal option turns the plain HFS Plus code into the journaled one.
    EXPECT_EQ(r.type, FsType::HfsPlusJournaled);
    EXPECT_EQ(r.name.value_or(""), "Same");
}
