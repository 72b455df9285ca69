// The fuzz target's corpus as an ordinary test (under the sanitizers in the
// test build): every saved input, then seeded mutations of builder volumes
// aimed at the header, the catalog's header node and its root node.
#include "tools/hfs/hfsformat.h"
#include "tools/hfs/tests/hfsfixture.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void runInput(const std::string &bytes)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

} // namespace

TEST(HfsFuzzCorpus, SavedInputs)
{
    namespace fs = std::filesystem;
    if (!fs::is_directory(KR_FUZZ_CORPUS))
        GTEST_SKIP() << "no saved corpus at " << KR_FUZZ_CORPUS;
    for (const auto &entry : fs::directory_iterator(KR_FUZZ_CORPUS)) {
        if (entry.is_regular_file())
            runInput(kr::hfstest::wholeFile(entry.path().string()));
    }
}

TEST(HfsFuzzCorpus, MutatedVolumes)
{
    kr::test::TempDir dir;
    for (const char *recipe : {"volume size=1M block-size=512 name=F\nfile /a data=text:x\n",
                               "volume size=2M block-size=512 wrapper\n"}) {
        const std::string image = dir.file("v.img");
        ASSERT_TRUE(kr::hfstest::buildVolume(image, recipe).ok());
        const std::string seed = kr::hfstest::wholeFile(image);
        const auto m = kr::hfstest::readManifest(image);
        // The areas worth mutating: the headers and the catalog's first nodes.
        std::vector<std::pair<size_t, size_t>> areas = {{1024, 512}, {seed.size() - 1024, 512}};
        const std::string header = seed.substr(m.offset + 1024, 512);
        const size_t catalogStart
            = m.offset
              + size_t(kr::hfstest::be32(header, kr::hfs::vh::catalogFile + 16)) * m.blockSize;
        if (catalogStart + 16384 <= seed.size())
            areas.push_back({catalogStart, 16384});
        std::mt19937 rng(7);
        for (unsigned i = 0; i < 120; ++i) {
            std::string s = seed;
            const auto [start, length] = areas[rng() % areas.size()];
            for (unsigned k = 0, n = 1 + rng() % 8; k < n; ++k)
                s[start + rng() % length] = char(rng());
            runInput(s);
            // The node parser on its own, with a mutated node.
            runInput(s.substr(catalogStart, 4096));
        }
    }
    SUCCEED();
}
