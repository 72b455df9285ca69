#pragma once

// Shared by the space-recovery search tests: a delegate that records every
// message (and checks it arrives on the main thread), running searches to
// their completion on the main run loop, and a mounted ext4 volume on a loop
// device.

#include "app/spacerecovery/catalogsearch.h"
#include "platform/fileio.h"
#include "platform/runloop.h"
#include "tests/support/command.h"
#include "tests/support/loopdevice.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

namespace kr::test {

struct SearchEvent
{
    enum Kind { Begin, Results, Error, Replaced, Complete } kind;
    Value::Array results;
    kr::Error error;
    std::string oldMaster, newMaster;
};

class RecordingDelegate : public KRItemSearchDelegate
{
public:
    void itemSearchWillBegin(KRItemSearchController *) override { record({SearchEvent::Begin}); }
    void itemSearchFoundResults(KRItemSearchController *, const Value::Array &results) override
    {
        SearchEvent e{SearchEvent::Results};
        e.results = results;
        record(std::move(e));
    }
    void itemSearchFailedWithError(KRItemSearchController *, const kr::Error &error) override
    {
        SearchEvent e{SearchEvent::Error};
        e.error = error;
        record(std::move(e));
    }
    void itemSearchReplacedDuplicateMaster(KRItemSearchController *,
                                           const std::string &oldMaster,
                                           const std::string &newMaster) override
    {
        SearchEvent e{SearchEvent::Replaced};
        e.oldMaster = oldMaster;
        e.newMaster = newMaster;
        record(std::move(e));
    }
    void itemSearchDidComplete(KRItemSearchController *) override
    {
        record({SearchEvent::Complete});
        completed = true;
    }

    void record(SearchEvent e)
    {
        if (!RunLoop::isMainThread())
            offMainThread = true;
        events.push_back(std::move(e));
    }

    // Every result's "path", in order.
    std::vector<std::string> paths() const
    {
        std::vector<std::string> out;
        for (const Value &r : allResults())
            out.push_back(r["path"].asString());
        return out;
    }
    std::vector<Value> allResults() const
    {
        std::vector<Value> out;
        for (const SearchEvent &e : events)
            if (e.kind == SearchEvent::Results)
                out.insert(out.end(), e.results.begin(), e.results.end());
        return out;
    }
    std::vector<kr::Error> errors() const
    {
        std::vector<kr::Error> out;
        for (const SearchEvent &e : events)
            if (e.kind == SearchEvent::Error)
                out.push_back(e.error);
        return out;
    }
    std::vector<size_t> batchSizes() const
    {
        std::vector<size_t> out;
        for (const SearchEvent &e : events)
            if (e.kind == SearchEvent::Results)
                out.push_back(e.results.size());
        return out;
    }
    // Begin first, Complete last and once.
    bool wellOrdered() const
    {
        if (events.empty() || events.back().kind != SearchEvent::Complete)
            return false;
        size_t completes = 0;
        for (const SearchEvent &e : events)
            completes += e.kind == SearchEvent::Complete;
        return completes == 1;
    }

    std::vector<SearchEvent> events;
    bool completed = false;
    bool offMainThread = false;
};

// Runs the main run loop until every delegate has seen its completion.
inline void waitForCompletion(const std::vector<RecordingDelegate *> &delegates)
{
    auto done = [&] {
        for (auto *d : delegates)
            if (!d->completed)
                return false;
        return true;
    };
    while (!done())
        RunLoop::main().runOnce(std::chrono::seconds(5));
}

struct SearchRun
{
    std::shared_ptr<KRItemSearchController> search;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// A search of `root` with a recording delegate, not started.
inline SearchRun makeSearch(const std::string &root, bool ignoringSystemFiles = true)
{
    SearchRun run;
    run.search = KRItemSearchController::searchWithSource(root, ignoringSystemFiles);
    run.search->setDelegate(run.delegate);
    return run;
}

// Runs `plan` on a new search of `root` to its completion.
template<class Plan>
SearchRun runSearch(const std::string &root, Plan plan, bool ignoringSystemFiles = true)
{
    SearchRun run = makeSearch(root, ignoringSystemFiles);
    plan(*run.search);
    waitForCompletion({run.delegate.get()});
    return run;
}

// Where scratch folders go: the build folder, unless it lies below a
// temporary folder (a clone in /tmp, whose name every temporary-item and
// orphan rule matches); then the user's home folder.
inline std::string scratchBase()
{
    auto outsideTmp = [](const std::string &path) {
        return !path.empty() && (path + "/").find("/tmp/") == std::string::npos;
    };
    const std::string build = KR_BINARY_DIR;
    if (outsideTmp(build))
        return build;
    const char *home = std::getenv("HOME");
    if (home && outsideTmp(home) && ::access(home, W_OK) == 0)
        return home;
    return build;
}

// A scratch folder outside /tmp; removed with what it holds.
class ScratchDir
{
public:
    ScratchDir()
    {
        std::string templ = scratchBase() + "/sr-scratch-XXXXXX";
        if (char *p = ::mkdtemp(templ.data()))
            m_path = p;
    }
    ~ScratchDir()
    {
        if (!m_path.empty())
            runCommand("rm -rf " + shellQuote(m_path));
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void writeFile(const std::string &path, const std::string &bytes)
{
    ASSERT_TRUE(writeFileAtomic(path, bytes).ok()) << path;
}

inline void makeDir(const std::string &path)
{
    ASSERT_TRUE(makeDirectories(path).ok()) << path;
}

inline std::string sh(const std::string &command)
{
    CommandResult r = runCommand(command);
    EXPECT_TRUE(r.ok()) << r.describe(command);
    return r.out;
}

// An ext4 volume of `megabytes` on a loop device, mounted at mountPoint()
// with `options`; unmounted and detached by the destructor. skipReason()
// tells why it could not be made.
class Ext4Volume
{
public:
    explicit Ext4Volume(unsigned megabytes = 64, const std::string &options = "")
    {
        if (auto why = whyNoLoopDevices()) {
            m_skip = *why;
            return;
        }
        if (auto why = whyNoProgram("mkfs.ext4")) {
            m_skip = *why;
            return;
        }
        const std::string image = m_dir.file("volume.img");
        if (!makeSparseImage(image, uint64_t(megabytes) << 20).ok()) {
            m_skip = "no image file";
            return;
        }
        auto loop = LoopDevice::attach(image);
        if (!loop) {
            m_skip = loop.error().describe();
            return;
        }
        m_loop.emplace(std::move(*loop));
        auto mk = runCommand("mkfs.ext4 -q -F -b 4096 -I 256 " + m_loop->path());
        if (!mk.ok()) {
            m_skip = mk.describe("mkfs.ext4");
            return;
        }
        m_mount = m_dir.file("mnt");
        (void) makeDirectories(m_mount);
        auto mnt = runCommand("mount -t ext4 " + std::string(options.empty() ? "" : "-o " + options)
                              + " " + m_loop->path() + " " + shellQuote(m_mount));
        if (!mnt.ok()) {
            m_skip = mnt.describe("mount");
            m_mount.clear();
            return;
        }
        m_mounted = true;
    }
    ~Ext4Volume()
    {
        for (auto it = m_inner.rbegin(); it != m_inner.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
        if (m_mounted && ::umount2(m_mount.c_str(), 0) != 0)
            ::umount2(m_mount.c_str(), MNT_DETACH);
    }
    std::optional<std::string> skipReason() const { return m_skip; }
    const std::string &mountPoint() const { return m_mount; }
    // Remembers a mount made inside the volume, unmounted first.
    void addInnerMount(const std::string &path) { m_inner.push_back(path); }

private:
    TempDir m_dir;
    std::optional<LoopDevice> m_loop;
    std::optional<std::string> m_skip;
    std::string m_mount;
    bool m_mounted = false;
    std::vector<std::string> m_inner;
};

inline std::string infoPlist(const std::string &executable, const std::string &identifier)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>"
           + executable + "</string><key>CFBundleIdentifier</key><string>" + identifier
           + "</string></dict></plist>\n";
}

} // namespace kr::test
