// The fuzz target's corpus as an ordinary test (under the sanitizers in the
// test build): every saved input, then seeded mutations of real media.
#include "tools/hfs/tests/hfsfixture.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

// Declared with C linkage so that the name matches the fuzz target's definition, which this test
// calls directly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void runInput(const std::string &bytes)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Flips bytes of the parts the probes read: the first 16 KiB and the end.
void mutateAndRun(const std::string &seed, unsigned rounds, unsigned seedValue)
{
    // A fixed seed value gives the same mutations on each run, so a failure can be repeated.
    std::mt19937 rng(seedValue);
    for (unsigned i = 0; i < rounds; ++i) {
        // Each round starts from a fresh copy, so damage does not pile up from round to round.
        std::string m = seed;
        const unsigned flips = 1 + rng() % 16;
        for (unsigned k = 0; k < flips; ++k) {
            // The seed must not be empty, since its size is a divisor here. For a 2 MiB image the
            // position falls in the first 16384 or the last 4096 bytes.
            size_t at = rng() % 2 ? rng() % std::min<size_t>(m.size(), 16384)
                                  : m.size() - 1 - rng() % std::min<size_t>(m.size(), 4096);
            m[at] = char(rng() % 3 == 0 ? 0xFF : rng());
        }
        runInput(m);
    }
}

} // namespace

TEST(KrprobeFuzzCorpus, SavedInputs)
{
    namespace fs = std::filesystem;
    if (!fs::is_directory(KR_FUZZ_CORPUS))
        GTEST_SKIP() << "no saved corpus at " << KR_FUZZ_CORPUS;
    for (const auto &entry : fs::directory_iterator(KR_FUZZ_CORPUS)) {
        // Subdirectories are not entered.
        if (entry.is_regular_file())
            runInput(kr::hfstest::wholeFile(entry.path().string()));
    }
}

TEST(KrprobeFuzzCorpus, MutatedMedia)
{
    kr::test::TempDir dir;
    std::vector<std::string> seeds;
    const std::string hfs = dir.file("hfs.img");
    ASSERT_TRUE(kr::hfstest::buildVolume(
                    hfs, "volume size=2M block-size=512 journal journal-size=64K name=F\n")
                    .ok());
    seeds.push_back(kr::hfstest::wholeFile(hfs));
    const std::string wrapped = dir.file("w.img");
    ASSERT_TRUE(kr::hfstest::buildVolume(wrapped, "volume size=2M block-size=512 wrapper\n").ok());
    seeds.push_back(kr::hfstest::wholeFile(wrapped));
    for (const char *cmd : {"mkfs.fat -F 12 -n X", "mkfs.exfat", "mkfs.ext2 -q -F"}) {
        const std::string img = dir.file("m.img");
        ASSERT_TRUE(kr::test::makeSparseImage(img, 1 << 20));
        // A tool that is missing or fails adds no seed, and the test goes on with the others.
        if (kr::test::runCommand(std::string(cmd) + " " + kr::test::shellQuote(img)).ok())
            seeds.push_back(kr::hfstest::wholeFile(img));
    }
    unsigned n = 1;
    for (const auto &seed : seeds)
        mutateAndRun(seed, 40, n++);
    // No answer is compared: the test fails only through a crash, a sanitizer report or a failed
    // setup step.
    SUCCEED();
}
