// Builds the defragmenter's base fixture, a 2 GiB journaled volume holding
// 20,000 fragmented files (64 KiB each, four interleaved pieces), verifies it
// and reads it back against the manifest, and prints how long each step took.
//   bench_hfsbuild [folder]   (default: $TMPDIR or /tmp)

#include "platform/hfsbuild/recipe.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/hfsbuild/volumebuilder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace kr::hfsbuild;

namespace {

// The steady clock keeps a change of the system time from distorting a measured step.
double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char **argv)
{
    const char *tmp = std::getenv("TMPDIR");
    // An argument wins over TMPDIR, and /tmp is the last resort.
    std::string dir = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
    // The process id keeps two runs in the same folder from sharing an image.
    std::string image = dir + "/bench_hfsbuild_" + std::to_string(::getpid()) + ".img";

    auto spec = parseRecipe("volume size=2G journal name=Fixture\n"
                            "generate /bench count=20000 size=64K pieces=4 interleave\n");
    if (!spec) {
        std::fprintf(stderr, "recipe: %s\n", spec.error().describe().c_str());
        return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto m = buildVolume(*spec, Target{image});
    // Taken before the error check, so printing never counts towards the build time.
    double build = seconds(t0);
    if (!m) {
        std::fprintf(stderr, "build: %s\n", m.error().describe().c_str());
        ::unlink(image.c_str());
        return 1;
    }
    // Totals come from the manifest, not the recipe: 20,000 files of 64 KiB give 1,310,720,000
    // bytes, or 1250 MiB.
    uint64_t dataBytes = 0, extents = 0;
    for (const auto &e : m->entries) {
        dataBytes += e.data.logicalSize;
        extents += e.data.extents.size();
    }

    // Opening the image counts towards the verify time.
    auto t1 = std::chrono::steady_clock::now();
    auto v = Verifier::open(image);
    if (!v) {
        std::fprintf(stderr, "verify: %s\n", v.error().describe().c_str());
        ::unlink(image.c_str());
        return 1;
    }
    v->verify();
    double verify = seconds(t1);
    auto t2 = std::chrono::steady_clock::now();
    // Neither this call's result nor verify()'s is looked at here; the outcome is taken from
    // findings() once both have run.
    v->compareManifest(*m);
    double readBack = seconds(t2);
    ::unlink(image.c_str());

    std::printf("hfsbuild fixture: %zu entries, %.1f MiB of file data in %llu extents\n",
                m->entries.size(),
                double(dataBytes) / (1 << 20),
                static_cast<unsigned long long>(extents));
    // The rate covers file data alone, not the 2 GiB volume size: 1250 MiB built in 5 s prints 250
    // MiB/s.
    std::printf("build:     %.2f s (%.0f MiB/s)\n", build, double(dataBytes) / (1 << 20) / build);
    std::printf("verify:    %.2f s\n", verify);
    std::printf("read back: %.2f s\n", readBack);
    std::printf("findings:  %zu\n", v->findings().size());
    // Any finding makes the run exit with 1, after the timings are printed.
    if (!v->findings().empty()) {
        std::fputs(v->table().c_str(), stdout);
        return 1;
    }
    return 0;
}
