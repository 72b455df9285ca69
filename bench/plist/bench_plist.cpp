// Binary property-list encode and decode of a nested dictionary of about
// 10 MiB, against python's plistlib on the same file.
//   bench_plist [MiB]
// Prints the best of several runs for each side and the ratio
// (python time / our time: above 1 means we are faster).

#include "platform/fileio.h"
#include "platform/plist.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

using namespace kr;

namespace {

// Every field is computed from `i` alone, so each run builds the same tree. The mix covers a
// string with a non-ASCII character, integers, a real, a date, a mixed array of a bool and
// integers, and raw bytes.
Value makeEntry(int i)
{
    Value::Data blob(64);
    // The cast keeps the sum modulo 256: entry 10 starts its blob at 310 - 256 = 54. Entries 256
    // apart therefore carry equal blobs.
    for (size_t b = 0; b < blob.size(); ++b)
        blob[b] = uint8_t(i * 31 + b);
    return Value::dictionary({
        {"name", "file-" + std::to_string(i) + " \u2713"},
        {"size", int64_t(i) * 4096 + 17},
        {"ratio", i / 7.0},
        {"created", Value::Date{6.1e8 + i}},
        {"flags", Value::array({i % 2 == 0, i % 3, -i})},
        {"blob", blob},
        {"path", "/Volumes/Data/folder-" + std::to_string(i / 100) + "/file-" + std::to_string(i)},
    });
}

// Groups of entries in nested dictionaries until the binary form reaches
// `target` bytes.
Value makeTree(size_t target, std::string &encoded)
{
    Value root;
    int next = 0;
    // No end condition: the loop leaves only through the size check below, or by exiting when
    // encoding fails.
    for (int group = 0;; ++group) {
        Value folder;
        for (int j = 0; j < 1000; ++j, ++next)
            folder.set("entry-" + std::to_string(next), makeEntry(next));
        // The integer division gathers sixteen folders under one group: folders 0 to 15 go to
        // group-0, folder 16 opens group-1.
        root.entry("group-" + std::to_string(group / 16))
            .set("folder-" + std::to_string(group), folder);
        // Measuring means encoding the whole tree, so it happens only after each eighth folder.
        // The smallest tree thus has 8000 entries, and the result may pass `target` by several
        // folders.
        if (group % 8 == 7) {
            Result<std::string> r = encodeBinaryPlist(root);
            if (!r) {
                std::fprintf(stderr, "encode failed: %s\n", r.error().describe().c_str());
                std::exit(1);
            }
            encoded = std::move(*r);
            if (encoded.size() >= target)
                return root;
        }
    }
}

template<class F>
double bestSeconds(int runs, F f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// Passed through `python3 -c`, which makes the file's path `sys.argv[1]`. It prints encode before
// decode, the order in which `main` scans the two figures.
const char *kPython = R"(
import plistlib, sys, time
data = open(sys.argv[1], 'rb').read()
def best(f, runs=3):
    t = 1e30
    for _ in range(runs):
        t0 = time.perf_counter(); f(); t = min(t, time.perf_counter() - t0)
    return t
obj = plistlib.loads(data)
dec = best(lambda: plistlib.loads(data))
enc = best(lambda: plistlib.dumps(obj, fmt=plistlib.FMT_BINARY))
print(enc, dec)
)";

} // namespace

int main(int argc, char **argv)
{
    const double mib = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::string encoded;
    const Value tree = makeTree(size_t(mib * 1024 * 1024), encoded);
    std::printf("binary plist: %.1f MiB\n", encoded.size() / 1048576.0);

    const int runs = 3;
    // Each run replaces `encoded`, and the bytes of the last one are what both decoders read.
    double encode = bestSeconds(runs, [&] { encoded = encodeBinaryPlist(tree).value(); });
    // An untimed decode comes first so that a failure is described here, before the timed runs
    // call `value()` directly.
    if (Result<Value> check = decodePlist(encoded); !check) {
        std::fprintf(stderr, "decode failed: %s\n", check.error().describe().c_str());
        return 1;
    }
    Value back;
    double decode = bestSeconds(runs, [&] { back = decodePlist(encoded).value(); });
    if (!(back == tree)) {
        std::fprintf(stderr, "round trip differs\n");
        return 1;
    }

    // `mkstemp` overwrites the X's in place, so this has to be a writable array.
    char path[] = "/tmp/bench_plist.XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0 || !writeFull(fd, encoded.data(), encoded.size()).ok()) {
        std::perror("temporary file");
        return 1;
    }
    ::close(fd);
    std::string script = std::string("python3 -c \"") + kPython + "\" " + path;
    // The script holds no double quotes or dollar signs.
    FILE *py = ::popen(script.c_str(), "r");
    double pyEncode = 0, pyDecode = 0;
    // The shell starts even when python3 is absent, so a non-null `py` proves little. Only two
    // scanned numbers count as success.
    bool pyOk = py && std::fscanf(py, "%lf %lf", &pyEncode, &pyDecode) == 2;
    if (py)
        ::pclose(py);
    ::unlink(path);

    std::printf("%-8s %12s %12s\n", "", "encode ms", "decode ms");
    std::printf("%-8s %12.1f %12.1f\n", "ours", encode * 1e3, decode * 1e3);
    // Missing python is not a failure: our own figures are already printed.
    if (!pyOk) {
        std::printf("python3 plistlib: not available\n");
        return 0;
    }
    std::printf("%-8s %12.1f %12.1f\n", "plistlib", pyEncode * 1e3, pyDecode * 1e3);
    std::printf(
        "ratio plistlib/ours: encode %.2fx, decode %.2fx\n", pyEncode / encode, pyDecode / decode);
    return 0;
}
