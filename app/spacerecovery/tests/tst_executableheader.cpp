// The executable header reader on generated Mach-O and universal files, and
// on objects made by clang and joined by llvm-lipo, checked against
// llvm-lipo -info and llvm-objdump.

#include "app/spacerecovery/binaryflavors.h"
#include "platform/executableheader.h"
#include "platform/fileio.h"
#include "tests/support/command.h"
#include "tests/support/machofile.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr;
using namespace kr::test;

namespace {

// A thin slice of at least `size` bytes.
std::string slice(uint32_t cpu, std::vector<uint32_t> commands = {0x19}, size_t size = 4096)
{
    ThinSpec spec;
    spec.cpuType = cpu;
    // The 64-bit flag comes from the processor number itself, so a caller can't ask for a header
    // width that disagrees with its type; `slice(12)`, for instance, gets the 32-bit form.
    spec.is64 = (cpu & 0x01000000) != 0;
    spec.commands = std::move(commands);
    spec.padTo = size;
    return thinMachO(spec);
}

// Sets the count stated in the header and leaves the list of commands at its default, so the
// stated count can be tried at its limits without building thousands of commands.
std::string withCommandCount(uint32_t count)
{
    ThinSpec spec;
    spec.commandCount = count;
    spec.padTo = 4096;
    return thinMachO(spec);
}

// What one call of the reader gave: its return value and its two outs. In the tables below `{}`
// stands for a refused file, and the zero flavors in it are not compared.
struct Answer
{
    bool valid = false;
    bool isSigned = false;
    uint32_t flavors = 0;
};

Answer read(const std::string &path)
{
    Answer a;
    // The outs start with values the reader must overwrite: an unsigned file passes only if
    // `isSigned` was really set to false, and 0xdead equals no flavor mask expected below.
    a.isSigned = true;
    a.flavors = 0xdead;
    a.valid = readExecutableHeader(path, &a.isSigned, &a.flavors);
    return a;
}

} // namespace

TEST(ExecutableHeader, GeneratedFilesByCase)
{
    TempDir dir;
    ThinSpec ppc;
    ppc.cpuType = kMachPPC;
    ppc.is64 = false;
    ppc.bigEndian = true;
    ppc.padTo = 4096;
    ThinSpec ppcSigned = ppc;
    // 0x1D is the load command that makes a slice count as signed in these cases; the commands
    // beside it have no effect on the answer.
    ppcSigned.commands = {0x1, 0x1D};
    ThinSpec core;
    core.fileType = 4;
    ThinSpec type25;
    type25.cpuType = 25;
    // A command area that claims nearly 4 GiB of a 4 KiB file.
    ThinSpec hugeArea;
    // The signature command is present, yet the case expects `isSigned` to be false: a command
    // area that runs past the end of the file is not searched, though the header still counts as
    // valid.
    hugeArea.commands = {0x1D};
    hugeArea.commandBytes = 0xFFFFFFF0;
    hugeArea.padTo = 4096;

    // Nine slices that are well formed one by one, so the refusal expected for the file comes from
    // its table and not from a bad slice.
    std::vector<SliceSpec> nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back({kMachI386, 12, slice(kMachI386)});

    struct Case
    {
        const char *name;
        std::string bytes;
        Answer expected;
    };
    // The expected flavors are the union of the slices' bits: 0x2 for Intel and 0x10000 for 64-bit
    // Intel give 0x10002. One signed slice makes the whole file signed. A slice of junk bytes is
    // skipped, but a static library or a slice beyond the end of the file refuses everything. The
    // limits are tried from both sides where it matters: 4095 commands pass and 4096 do not, and
    // 27 bytes are one short of the 28-byte Mach-O header.
    const Case cases[] = {
        {"thin 64-bit Intel", slice(kMachX86_64), {true, false, 0x10000}},
        {"thin 32-bit Intel", slice(kMachI386), {true, false, 0x2}},
        {"big-endian PowerPC", thinMachO(ppc), {true, false, 0x4}},
        {"signed big-endian PowerPC", thinMachO(ppcSigned), {true, true, 0x4}},
        {"signed thin", slice(kMachX86_64, {0x19, 0x2, 0x1D}), {true, true, 0x10000}},
        {"unknown processor", slice(12), {true, false, 0x80000000}},
        {"Intel and Intel 64-bit",
         universalFile({{kMachI386, 12, slice(kMachI386)}, {kMachX86_64, 12, slice(kMachX86_64)}}),
         {true, false, 0x10002}},
        {"signature in the second slice",
         universalFile({{kMachI386, 12, slice(kMachI386)},
                        {kMachX86_64, 12, slice(kMachX86_64, {0x19, 0x1D})}}),
         {true, true, 0x10002}},
        {"signature in the first slice",
         universalFile(
             {{kMachPPC, 12, slice(kMachPPC, {0x1D})}, {kMachX86_64, 12, slice(kMachX86_64)}}),
         {true, true, 0x10004}},
        {"an invalid slice is passed over",
         universalFile(
             {{kMachI386, 12, slice(kMachI386)}, {kMachX86_64, 12, std::string(64, 'z')}}),
         {true, false, 0x2}},
        {"nine slices", universalFile(nine), {}},
        {"a static library slice",
         universalFile({{kMachI386, 12, slice(kMachI386)},
                        {kMachX86_64, 12, "!<arch>\n" + std::string(100, 'a')}}),
         {}},
        {"a slice past the end",
         universalFile({{kMachI386, 12, slice(kMachI386)}, {kMachX86_64, 12, slice(kMachX86_64)}})
             .substr(0, 4096 + 100),
         {}},
        {"core file", thinMachO(core), {}},
        {"no load commands", withCommandCount(0), {}},
        {"4096 load commands", withCommandCount(4096), {}},
        {"4095 load commands", withCommandCount(4095), {true, false, 0x10000}},
        {"thin processor type 25", thinMachO(type25), {}},
        {"27 bytes", slice(kMachX86_64).substr(0, 27), {}},
        {"command area larger than the file", thinMachO(hugeArea), {true, false, 0x10000}},
        {"ELF",
         "\x7f"
         "ELF\x02\x01\x01"
             + std::string(100, '\0'),
         {}},
        {"empty", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("f");
        ASSERT_TRUE(writeFileAtomic(path, c.bytes).ok());
        const Answer a = read(path);
        EXPECT_EQ(a.valid, c.expected.valid);
        // The outs have a defined value after success, and after a failure that came before a
        // header was recognised. For the other refused files the test leaves their contents open.
        if (c.expected.valid) {
            EXPECT_EQ(a.isSigned, c.expected.isSigned);
            EXPECT_EQ(a.flavors, c.expected.flavors);
        } else if (c.bytes.size() < 28 || c.name == std::string("ELF")) {
            // Not even a header: the outs stay as they were.
            EXPECT_EQ(a.flavors, 0xdeadu);
        }
    }
}

TEST(ExecutableHeader, HeaderBlockBoundsAndByteOrder)
{
    // The pointer reaches into the string passed in. The temporaries below live until the end of
    // their full expression, so the result may be used inside the same call but must not be kept.
    auto block
        = [](const std::string &bytes) { return reinterpret_cast<const uint8_t *>(bytes.data()); };
    // The table entry says 25 while the slice inside is ordinary Intel, so it is the number in the
    // table that is judged here.
    std::string fat = universalFile({{25, 12, slice(kMachI386)}});
    // Starts as true so that the false expected below proves the call wrote it. A universal file
    // reports no swap although its table is stored big-endian.
    bool swap = true;
    EXPECT_TRUE(isValidExecutableHeader(block(fat), &swap));
    EXPECT_FALSE(swap);
    std::string fat26 = fat;
    // Offset 8 is the processor type of the first entry, after the 4-byte magic and the 4-byte
    // slice count. In the table 25 is the highest type accepted.
    putBig32(fat26, 8, 26);
    EXPECT_FALSE(isValidExecutableHeader(block(fat26)));
    ThinSpec thin;
    // A thin header has a tighter limit than a table entry: 24 passes and 25 does not.
    thin.cpuType = 24;
    EXPECT_TRUE(isValidExecutableHeader(block(thinMachO(thin))));
    thin.cpuType = 25;
    EXPECT_FALSE(isValidExecutableHeader(block(thinMachO(thin))));
    // Without its top byte 0x01000018 is 0x18, which is 24, the highest type a thin header may
    // have.
    thin.cpuType = 0x01000018; // the top byte does not count
    EXPECT_TRUE(isValidExecutableHeader(block(thinMachO(thin))));
    thin.cpuType = kMachPPC;
    thin.bigEndian = true;
    // `swap` is still false from the first call, so the true expected next must come from this
    // one.
    EXPECT_TRUE(isValidExecutableHeader(block(thinMachO(thin)), &swap));
    EXPECT_TRUE(swap);
}

TEST(ExecutableHeader, AHugeCommandAreaIsNotAllocated)
{
    // A 2 GiB area claimed by a 1 MiB file: the commands are skipped
    // without reading or allocating the claimed size.
    TempDir dir;
    ThinSpec spec;
    spec.commands = {0x19};
    // 16 bytes short of 2 GiB, so the size stays positive even as a signed 32-bit number, unlike
    // the 0xFFFFFFF0 used in the table of cases.
    spec.commandBytes = 0x7FFFFFF0;
    spec.padTo = 1 << 20;
    const std::string path = dir.file("big");
    ASSERT_TRUE(writeFileAtomic(path, thinMachO(spec)).ok());
    const Answer a = read(path);
    EXPECT_TRUE(a.valid);
    EXPECT_FALSE(a.isSigned);
}

TEST(ExecutableHeader, FlavorNames)
{
    EXPECT_EQ(binaryFlavorNames(0x10002), "Intel, Intel 64-bit");
    // Names follow a fixed order and not that of the bits: 64-bit Intel (0x10000) comes before
    // PowerPC (0x4).
    EXPECT_EQ(binaryFlavorNames(0x30006), "Intel, Intel 64-bit, PowerPC, PowerPC 64-bit");
    EXPECT_EQ(binaryFlavorNames(0x80000004), "PowerPC, Unknown processor");
    EXPECT_EQ(binaryFlavorNames(0), "");
}

TEST(ExecutableHeader, AgreesWithLlvmOnClangObjects)
{
    KR_REQUIRE_PROGRAM("clang-14");
    KR_REQUIRE_PROGRAM("llvm-lipo-14");
    KR_REQUIRE_PROGRAM("llvm-objdump-14");
    TempDir dir;
    const std::string src = dir.file("a.c");
    // The source includes no header and `-c` stops before linking, so the Apple targets compile
    // without an Apple SDK.
    ASSERT_TRUE(writeFileAtomic(src, "int answer(void) { return 42; }\n").ok());
    const std::string x64 = dir.file("x64.o"), x86 = dir.file("x86.o"), fat = dir.file("fat.o");
    for (auto [target, out] :
         {std::pair{"x86_64-apple-macos10.15", x64}, std::pair{"i386-apple-macos10.10", x86}}) {
        const std::string cmd = "clang-14 -target " + std::string(target) + " -c " + shellQuote(src)
                                + " -o " + shellQuote(out);
        auto r = runCommand(cmd);
        ASSERT_TRUE(r.ok()) << r.describe(cmd);
    }
    const std::string lipo = "llvm-lipo-14 -create " + shellQuote(x64) + " " + shellQuote(x86)
                             + " -output " + shellQuote(fat);
    auto r = runCommand(lipo);
    ASSERT_TRUE(r.ok()) << r.describe(lipo);

    for (const std::string &file : {x64, x86, fat}) {
        SCOPED_TRACE(file);
        const Answer a = read(file);
        ASSERT_TRUE(a.valid);
        // llvm-lipo names the architectures; our bits must name the same.
        auto info = runCommand("llvm-lipo-14 -archs " + shellQuote(file));
        ASSERT_TRUE(info.ok()) << info.err;
        uint32_t expected = 0;
        std::istringstream archs(info.out);
        // The names are split at white space and joined with OR, so their order does not matter:
        // "x86_64 i386" gives 0x10002. A name not known here becomes the unknown bit and would
        // fail the comparison.
        for (std::string arch; archs >> arch;)
            expected |= arch == "x86_64" ? 0x10000u : arch == "i386" ? 0x2u : 0x80000000u;
        EXPECT_EQ(a.flavors, expected) << info.out;
        auto headers = runCommand("llvm-objdump-14 --macho --private-headers " + shellQuote(file));
        ASSERT_TRUE(headers.ok()) << headers.err;
        // Compares two truth values, so a signature that was missed fails as well as one that was
        // only imagined.
        EXPECT_EQ(a.isSigned, headers.out.find("LC_CODE_SIGNATURE") != std::string::npos);
    }
    // Makes sure the joined file really is a universal one; otherwise the loop above would have
    // tested thin files alone.
    auto info = runCommand("llvm-lipo-14 -info " + shellQuote(fat));
    EXPECT_NE(info.out.find("Architectures in the fat file"), std::string::npos) << info.out;
}
