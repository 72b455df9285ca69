/*
 * Collects a random sample of folder and larger file paths below a path and hands it to a callback
 * on the main queue. A request tries a process-wide cache first; on a miss a background worker
 * walks the tree, asks the callback before each visible item and feeds a fixed-size reservoir. The
 * result is queued to the main queue, where it is cached and then delivered. One callback thus
 * plays two roles, told apart by whether its array pointer is null. PaneSampling builds on this
 * with a shared token whose flags end the walk or silence the delivery.
 */
#include "app/tools/filesampler/filesampler.h"

#include "framework/application.h"
#include "platform/packages.h"
#include "platform/queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::tools {

namespace {

// The walk's limits, in seconds and items.
constexpr double kQuietSeconds = 1.0;
constexpr double kMaxSeconds = 5.0;
constexpr size_t kEnoughItems = 255;

// Count-limited cache of delivered samples; the oldest entry goes first.
class SampleCache
{
public:
    bool find(const std::string &path, std::vector<std::string> &out)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(path);
        if (it == m_entries.end())
            return false;
        out = it->second;
        return true;
    }
    void store(const std::string &path, std::vector<std::string> paths)
    {
        std::lock_guard lock(m_mutex);
        // Only a new path joins m_order. Queueing a known path twice would let its older queue
        // entry evict it early. A 17th path makes the queue 17 long, so the front one is dropped
        // from both containers. Hits do not move a path back, so age counts from the first store.
        if (m_entries.find(path) == m_entries.end()) {
            m_order.push_back(path);
            while (m_order.size() > kSampleCacheEntries) {
                m_entries.erase(m_order.front());
                m_order.pop_front();
            }
        }
        m_entries[path] = std::move(paths);
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
        m_order.clear();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<std::string>> m_entries;
    std::deque<std::string> m_order;
};

SampleCache &cache()
{
    // Not destroying it lets queued blocks that run during process exit still use the cache.
    static SampleCache *s_cache = new SampleCache; // lives to the process's end
    return *s_cache;
}

std::mutex g_clockMutex;
std::function<double()> g_clock;

double steadySeconds()
{
    using namespace std::chrono;
    // One second added so the clock never reads 0.
    return 1.0 + duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::function<double()> currentClock()
{
    // Hands out a copy, so a walk keeps one clock from start to end even if setSampleClock
    // replaces it meanwhile.
    std::lock_guard lock(g_clockMutex);
    return g_clock ? g_clock : std::function<double()>(steadySeconds);
}

// Keeps a uniform sample of at most kMaxSamplePaths of the offered paths.
class Reservoir
{
public:
    Reservoir()
        : m_random(std::random_device{}())
    {}
    void offer(std::string path)
    {
        ++m_seen;
        if (m_kept.size() < kMaxSamplePaths) {
            m_kept.push_back(std::move(path));
            return;
        }
        // From the 129th path on, the newcomer gets in with chance 128/m_seen and overwrites a
        // random slot, which keeps the chances equal for all paths offered so far. For the 129th,
        // pick draws 0 to 128 and only 128 itself rejects it.
        std::uniform_int_distribution<uint64_t> pick(0, m_seen - 1);
        const uint64_t slot = pick(m_random);
        if (slot < kMaxSamplePaths)
            m_kept[slot] = std::move(path);
    }
    // Counts the offered paths, not the kept ones, so it can pass kEnoughItems although at most
    // 128 are held.
    size_t seen() const { return m_seen; }
    std::vector<std::string> take() { return std::move(m_kept); }

private:
    std::minstd_rand m_random;
    std::vector<std::string> m_kept;
    size_t m_seen = 0;
};

std::string joinPath(const std::string &folder, const char *name)
{
    // Avoids a double slash when the root is "/" or was given with a trailing slash.
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// The walk itself (worker thread): depth first, one open folder at a time.
std::vector<std::string> walk(const std::string &root, const SampleCallback &callback)
{
    const std::function<double()> clock = currentClock();
    const double start = clock();
    Reservoir sample;
    std::vector<std::string> folders{root};
    bool stop = false;
    while (!folders.empty() && !stop) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        // O_NOFOLLOW refuses a link as the last component, so a root that is itself a link yields
        // an empty sample. On success fdopendir takes over the descriptor and closedir closes it;
        // only when fdopendir fails must it be closed here.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue; // unreadable: ignored
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            continue;
        }
        std::vector<std::string> below;
        while (const dirent *entry = ::readdir(dir)) {
            const char *name = entry->d_name;
            if (name[0] == '.')
                continue; // ".", ".." and hidden names
            const std::string path = joinPath(folder, name);
            // Asked before the item is examined, so small files and links cost a question too.
            // After a no, this item is not sampled, but what was collected before is still
            // returned.
            if (!callback(path, nullptr)) {
                stop = true;
                break;
            }
            struct stat st
            {};
            // Links are described themselves, not their targets, so they match neither branch and
            // are not collected.
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(st.st_mode)) {
                    sample.offer(path);
                    if (!isPackageFolderAt(fd, name))
                        below.push_back(path);
                } else if (S_ISREG(st.st_mode) && uint64_t(st.st_size) >= kSampleMinFileSize) {
                    sample.offer(path);
                }
            }
            // Every visited item counts against the time, collected or not.
            const double elapsed = clock() - start;
            // Nothing ends the walk by time or count in the first second. At 2 s it ends with 256
            // items seen but goes on with 255; past 5 s it ends whatever was seen.
            if (elapsed > kQuietSeconds
                && (sample.seen() > kEnoughItems || elapsed > kMaxSeconds)) {
                stop = true;
                break;
            }
        }
        ::closedir(dir);
        // Depth first, in the folder's own order.
        folders.insert(folders.end(), below.rbegin(), below.rend());
    }
    return sample.take();
}

void deliver(const std::string &path,
             std::vector<std::string> paths,
             const std::shared_ptr<SampleCallback> &callback)
{
    Queue::main().async([path, paths = std::move(paths), callback]() mutable {
        // Stored before the callback runs, so a callback that asks for the same path again gets a
        // hit. The array it is given belongs to this block and must not be kept by pointer.
        cache().store(path, paths);
        (*callback)(path, &paths);
    });
}

} // namespace

void setSampleClock(std::function<double()> clock)
{
    std::lock_guard lock(g_clockMutex);
    g_clock = std::move(clock);
}

void clearSampleCache()
{
    cache().clear();
}

void SampleFilesOnMedia(const media::MediaPtr &medium, SampleCallback callback)
{
    if (!medium || !medium->isMounted() || medium->isFilesystemPrivate())
        return;
    const std::optional<std::string> where = medium->mountPoint();
    if (!where || where->empty())
        return;
    SampleFilesAtPath(*where, std::move(callback));
}

void SampleFilesAtPath(const std::string &path, SampleCallback callback)
{
    // Shared because the walk's questions and the later delivery must reach the same callable,
    // with the same captured state.
    auto shared = std::make_shared<SampleCallback>(std::move(callback));
    std::vector<std::string> cached;
    if (cache().find(path, cached)) {
        Queue::main().async(
            [path, cached = std::move(cached), shared]() mutable { (*shared)(path, &cached); });
        return;
    }
    Queue::global(Queue::Priority::Background).async([path, shared] {
        std::vector<std::string> paths;
        // A walk that throws still leads to a delivery, with an empty list, so the caller is not
        // left waiting.
        try {
            paths = walk(path, *shared);
        } catch (const std::exception &e) {
            if (QMApplication *app = QMApp())
                app->logWithLevelf(1, "SampleFilesAtPath: %s", e.what());
        }
        deliver(path, std::move(paths), shared);
    });
}

struct PaneSampling::Token
{
    std::atomic<bool> stale{false};
    std::atomic<bool> performing{false};
};

void PaneSampling::start(const media::MediaPtr &medium,
                         std::function<void(std::vector<std::string> names)> onNames)
{
    cancel();
    // The callback holds the token and not the pane, so the pane may go away while a walk runs. A
    // fresh token also starts with performing false, whatever the previous sampling had.
    auto token = std::make_shared<Token>();
    m_token = token;
    SampleFilesOnMedia(medium,
                       [token, onNames = std::move(onNames)](
                           const std::string &, const std::vector<std::string> *paths) {
                           // Either flag stops the walk, but only stale holds back the names:
                           // those found before the operation started still reach onNames.
                           if (!paths)
                               return !token->stale.load() && !token->performing.load();
                           if (!token->stale.load())
                               onNames(UniqueFileNamesForPaths(*paths));
                           return true;
                       });
}

void PaneSampling::cancel()
{
    // The flag must be set before the pointer is let go, since the callback's own reference is
    // what the walk and the delivery read.
    if (m_token)
        m_token->stale = true;
    m_token.reset();
}

void PaneSampling::setPerforming(bool performing)
{
    if (m_token)
        m_token->performing = performing;
}

std::vector<std::string> UniqueFileNamesForPaths(const std::vector<std::string> &paths)
{
    try {
        std::unordered_set<std::string> seen;
        std::vector<std::string> names;
        for (const std::string &path : paths) {
            std::string_view view(path);
            // "/v/Folder/" becomes "/v/Folder" and gives "Folder". The size test leaves "/" as it
            // is, and the name is then "/" rather than empty.
            while (view.size() > 1 && view.back() == '/')
                view.remove_suffix(1);
            const size_t slash = view.rfind('/');
            std::string name(slash == std::string_view::npos || view.size() == 1
                                 ? view
                                 : view.substr(slash + 1));
            if (seen.insert(name).second)
                names.push_back(std::move(name));
        }
        return names;
    } catch (const std::exception &e) {
        if (QMApplication *app = QMApp())
            app->logWithLevelf(
                1, "%s::%u Exception: %s Backtrace: ()", "UniqueFileNamesForPaths", 115u, e.what());
        // On failure the caller gets the full paths, duplicates included, instead of names.
        return paths;
    }
}

} // namespace kr::tools
