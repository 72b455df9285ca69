#pragma once

// Shared by the space-recovery search benchmarks: an ext4 volume on a loop
// device sized for the tree, timing, dropping the page cache, peak memory,
// and running a search to its end on the main run loop.

#include "app/spacerecovery/catalogsearch.h"
#include "platform/runloop.h"
#include "tests/support/testbed.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

namespace kr::bench {

class BenchVolume
{
public:
    // A volume of `megabytes` with at least `inodes` inodes, mounted below
    // a fresh temporary folder. ok() tells whether it came up.
    BenchVolume(uint64_t megabytes, uint64_t inodes)
    {
        if (auto why = test::whyNoLoopDevices()) {
            std::fprintf(stderr, "skipped: %s\n", why->c_str());
            return;
        }
        const std::string image = m_dir.file("volume.img");
        m_mount = m_dir.file("mnt");
        if (!test::makeSparseImage(image, megabytes << 20).ok() || ::mkdir(m_mount.c_str(), 0755))
            return;
        auto loop = test::LoopDevice::attach(image);
        if (!loop)
            return;
        m_loop = std::make_unique<test::LoopDevice>(std::move(*loop));
        if (!test::runCommand("mkfs.ext4 -q -F -b 4096 -I 256 -N " + std::to_string(inodes) + " "
                              + m_loop->path())
                 .ok())
            return;
        m_ok = test::runCommand("mount -t ext4 " + m_loop->path() + " " + test::shellQuote(m_mount))
                   .ok();
    }
    ~BenchVolume()
    {
        if (m_ok && ::umount2(m_mount.c_str(), 0) != 0)
            ::umount2(m_mount.c_str(), MNT_DETACH);
    }
    bool ok() const { return m_ok; }
    const std::string &mountPoint() const { return m_mount; }

private:
    test::TempDir m_dir;
    std::unique_ptr<test::LoopDevice> m_loop;
    std::string m_mount;
    bool m_ok = false;
};

inline double seconds(const std::function<void()> &run)
{
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline void dropCaches()
{
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// A figure of this process's /proc/self/status in KiB ("VmHWM:", the peak
// resident memory; "RssFile:", the resident pages of mapped files).
inline uint64_t statusKiB(const char *field = "VmHWM:")
{
    const size_t length = std::char_traits<char>::length(field);
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(length));
    return 0;
}

inline uint64_t peakResidentKiB()
{
    return statusKiB("VmHWM:");
}

// Counts results; calls `onBatch` after each batch.
class CountingDelegate : public KRItemSearchDelegate
{
public:
    void itemSearchFoundResults(KRItemSearchController *, const Value::Array &results) override
    {
        count += results.size();
        if (onBatch)
            onBatch();
    }
    void itemSearchFailedWithError(KRItemSearchController *, const Error &e) override { ++errors; }
    void itemSearchDidComplete(KRItemSearchController *) override { done = true; }
    uint64_t count = 0;
    uint64_t errors = 0;
    bool done = false;
    std::function<void()> onBatch;
};

// Runs `plan` over `root` to its end; answers the number of results.
template<class Plan>
uint64_t runPlan(const std::string &root, Plan plan, std::function<void()> onBatch = {})
{
    auto search = KRItemSearchController::searchWithSource(root, true);
    auto delegate = std::make_shared<CountingDelegate>();
    delegate->onBatch = std::move(onBatch);
    search->setDelegate(delegate);
    plan(*search);
    while (!delegate->done)
        RunLoop::main().runOnce(std::chrono::seconds(10));
    return delegate->count;
}

// Runs a shell command and answers the number of lines it printed.
inline uint64_t countLines(const std::string &command)
{
    FILE *p = ::popen(command.c_str(), "r");
    if (!p)
        return 0;
    uint64_t lines = 0;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        for (size_t i = 0; i < n; ++i)
            lines += buffer[i] == '\n';
    ::pclose(p);
    return lines;
}

} // namespace kr::bench
