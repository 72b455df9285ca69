// Labels, names and identifiers come from the medium: whatever bytes they
// hold, the probe's answer stays a property list that outside readers
// (python's plistlib, libplist) accept, with valid UTF-8 and no control
// characters in its strings.
#include "platform/strings.h"
#include "tools/hfs/hfsvolume.h"
#include "tools/hfs/tests/hfsfixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

using namespace kr::hfstest;
using kr::test::LoopDevice;
using kr::test::runCommand;
using kr::test::shellQuote;
using kr::test::TempDir;

namespace {

// A field of the medium to fill with hostile bytes.
struct Field
{
    uint64_t offset;
    size_t size;
    bool utf16 = false; // filled with 16-bit units of the given byte order
    bool bigEndian = false;
};

struct Medium
{
    std::string name;
    uint64_t bytes;
    std::string make; // shell command; $IMG is the image
    // The fields, found in the image once it is made.
    std::vector<Field> (*fields)(const std::string &image);
};

uint16_t le16At(const std::string &s, size_t off)
{
    return uint16_t(uint8_t(s[off]) | (uint8_t(s[off + 1]) << 8));
}

uint32_t le32At(const std::string &s, size_t off)
{
    return uint32_t(le16At(s, off)) | (uint32_t(le16At(s, off + 2)) << 16);
}

std::vector<Field> fatFields(const std::string &image)
{
    const std::string boot = readBytes(image, 0, 512);
    const bool fat32 = le16At(boot, 17) == 0;
    // Serial number and label of the extended boot record.
    return {{uint64_t(fat32 ? 67 : 39), 4}, {uint64_t(fat32 ? 71 : 43), 11}};
}

std::vector<Field> exfatFields(const std::string &image)
{
    const std::string boot = readBytes(image, 0, 512);
    const uint64_t heap = le32At(boot, 88);
    const uint64_t root = le32At(boot, 96);
    const unsigned sectorShift = uint8_t(boot[108]);
    const unsigned clusterShift = uint8_t(boot[109]);
    const uint64_t entry = (heap + ((root - 2) << clusterShift)) << sectorShift;
    EXPECT_EQ(uint8_t(readBytes(image, entry, 1)[0]), 0x83) << "no label entry first";
    // Serial number; the label entry's character count and characters.
    return {{100, 4}, {entry + 1, 1}, {entry + 2, 22, true, false}};
}

std::vector<Field> ntfsFields(const std::string &)
{
    return {{72, 8}};
}

// Every copy of the volume's name in the catalog (the root folder's key and
// its thread), and the volume identifier in the header.
std::vector<Field> hfsPlusFields(const std::string &image)
{
    std::vector<Field> fields = {{1024 + kr::hfs::vh::finderInfo + 24, 8}};
    const std::string whole = wholeFile(image);
    std::string name;
    for (char c : std::string("HostileName-16ch")) {
        name += '\0';
        name += c;
    }
    for (size_t at = whole.find(name); at != std::string::npos; at = whole.find(name, at + 1))
        fields.push_back({at, name.size(), true, true});
    EXPECT_GE(fields.size(), 2u) << "the name is not in the catalog";
    return fields;
}

// The master directory block's name and identifier.
std::vector<Field> hfsFields(const std::string &)
{
    return {{1024 + 36, 28}, {1140, 8}};
}

// The set and member identifiers of an Apple RAID header.
std::vector<Field> raidFields(const std::string &)
{
    const uint64_t header = ((1 << 20) + 1000 - 4096) / 4096 * 4096;
    return {{header + 16, 63}, {header + 80, 63}};
}

// Random bytes and units with a strong share of the ones that break text:
// NUL and other control characters, bytes that never start UTF-8,
// surrogates, non-characters and XML's own markup.
std::string hostileBytes(std::mt19937 &rng, const Field &f)
{
    static const uint8_t badBytes[]
        = {0x00, 0x01, 0x08, 0x0B, 0x1B, 0x1F, 0x7F, 0x80, 0x85, 0x9F, 0xC0, 0xC3, 0xE2,
           0xED, 0xF4, 0xF8, 0xFE, 0xFF, '<',  '>',  '&',  ']',  '"',  '\'', ' ',  'A'};
    static const uint16_t badUnits[] = {0x0000,
                                        0x0001,
                                        0x001F,
                                        0x007F,
                                        0x0085,
                                        0xD800,
                                        0xDBFF,
                                        0xDC00,
                                        0xDFFF,
                                        0xFFFE,
                                        0xFFFF,
                                        0xFFFD,
                                        0x003C,
                                        0x0026,
                                        0x00E9,
                                        0x4E2D,
                                        0x0020,
                                        0x0041};
    std::string out;
    if (!f.utf16) {
        for (size_t i = 0; i < f.size; ++i)
            out += char(rng() % 2 ? badBytes[rng() % std::size(badBytes)] : uint8_t(rng()));
        return out;
    }
    for (size_t i = 0; i < f.size / 2; ++i) {
        const uint16_t u = rng() % 2 ? badUnits[rng() % std::size(badUnits)] : uint16_t(rng());
        const char hi = char(u >> 8);
        const char lo = char(u & 0xFF);
        out += f.bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// libplist's reading of one answer: empty when it is not a dictionary whose
// strings are valid UTF-8 without control characters.
std::string libplistProblem(const std::string &xml)
{
    plist_t root = nullptr;
    plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
    if (!root)
        return "libplist could not read it";
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT)
        return "libplist read no dictionary";
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    std::string problem;
    for (;;) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        if (!key)
            break;
        const std::string k = key;
        std::free(key);
        if (plist_get_node_type(value) != PLIST_STRING)
            continue;
        char *text = nullptr;
        plist_get_string_val(value, &text);
        const std::string v = text ? text : "";
        std::free(text);
        if (kr::outsideUtf8Text(v) != v)
            problem += "string of " + k + " is not clean text; ";
    }
    std::free(it);
    return problem;
}

} // namespace

// A corpus of mangled media, several seeds each: every answer with status 0
// is a property list that plistlib and libplist read, with clean strings.
TEST(KrprobeHostileFields, EveryAnswerIsAPropertyList)
{
    KR_REQUIRE_LOOP();
    for (const char *p : {"mkfs.fat", "mkfs.exfat", "mkntfs", "hformat", "python3"})
        KR_REQUIRE_PROGRAM(p);
    const std::string newfs = KR_NEWFS_HFS;
    const std::vector<Medium> media = {
        {"fat12", 8 << 20, "mkfs.fat -F 12 -n FAT12VOL -i 1234ABCD $IMG", fatFields},
        {"fat16", 32 << 20, "mkfs.fat -F 16 -n FAT16VOL -i 0000BEEF $IMG", fatFields},
        {"fat32", 64 << 20, "mkfs.fat -F 32 -s 1 -n BACKUP -i CAFE0001 $IMG", fatFields},
        {"exfat", 16 << 20, "mkfs.exfat -L EXVOL $IMG", exfatFields},
        {"ntfs", 16 << 20, "mkntfs -q -F -Q -L NTVOL $IMG", ntfsFields},
        {"hfsplus", 16 << 20, newfs + " -v HostileName-16ch $IMG", hfsPlusFields},
        {"hfsplus-journaled", 16 << 20, newfs + " -J 1M -v HostileName-16ch $IMG", hfsPlusFields},
        {"hfsx", 16 << 20, newfs + " -s -v HostileName-16ch $IMG", hfsPlusFields},
        {"hfs", 8 << 20, "HOME=/tmp hformat -l OldHFS $IMG", hfsFields},
        {"raid",
         (1 << 20) + 1000,
         "printf AppleRAIDHeader | dd of=$IMG bs=4096 seek=255 conv=notrunc status=none",
         raidFields},
    };
    constexpr unsigned kSeeds = 6;
    TempDir dir;
    std::vector<std::string> answers;
    for (const Medium &m : media) {
        SCOPED_TRACE(m.name);
        const std::string image = dir.file(m.name + ".img");
        ASSERT_TRUE(kr::test::makeSparseImage(image, m.bytes));
        std::string make = m.make;
        for (size_t at; (at = make.find("$IMG")) != std::string::npos;)
            make.replace(at, 4, shellQuote(image));
        auto made = runCommand(make);
        ASSERT_TRUE(made.ok()) << made.describe(make) << made.out;
        const std::vector<Field> fields = m.fields(image);
        auto loop = LoopDevice::attach(image);
        ASSERT_TRUE(loop.ok()) << loop.error().describe();
        for (unsigned seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 rng(seed * 7919 + unsigned(std::hash<std::string>{}(m.name)));
            // Written through the device: the probe reads it directly.
            for (const Field &f : fields)
                ASSERT_TRUE(writeBytes(loop->path(), f.offset, hostileBytes(rng, f)));
            auto probed = runCommand(std::string(KR_KRPROBE) + " " + shellQuote(loop->name()));
            ASSERT_EQ(probed.status, 0) << probed.err;
            ASSERT_FALSE(probed.out.empty());
            EXPECT_EQ(libplistProblem(probed.out), "") << probed.out;
            const std::string file = dir.file(m.name + "-" + std::to_string(seed) + ".plist");
            std::ofstream(file, std::ios::binary) << probed.out;
            answers.push_back(file);
        }
    }
    // One python run reads every answer: each is a dictionary whose strings
    // hold no control character or surrogate.
    std::string cmd = kr::test::pythonProgram()
                      + " -c 'import plistlib,sys,unicodedata\n"
                        "bad = 0\n"
                        "for path in sys.argv[1:]:\n"
                        "    try:\n"
                        "        d = plistlib.loads(open(path, \"rb\").read())\n"
                        "        assert isinstance(d, dict) and \"fstype\" in d\n"
                        "        for k, v in d.items():\n"
                        "            if isinstance(v, str):\n"
                        "                assert not any(unicodedata.category(c) in (\"Cc\", "
                        "\"Cs\") for c in v), k\n"
                        "    except Exception as e:\n"
                        "        bad += 1\n"
                        "        print(path, repr(e))\n"
                        "sys.exit(1 if bad else 0)'";
    for (const std::string &a : answers)
        cmd += " " + shellQuote(a);
    auto checked = runCommand(cmd);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(answers.size(), media.size() * kSeeds);
}
