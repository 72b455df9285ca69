#pragma once

// The volume file sampler: a bounded, arbitrary sample of the folders and
// larger files of a mounted volume, for the duplicate and shred tools'
// animations, which show names of real files of the volume they work on.
//
// SampleFilesAtPath walks the tree under a path on a background worker,
// asking its callback before every item whether to go on, and delivers at
// most kMaxSamplePaths paths on the main queue. The walk skips hidden names
// and the contents of packages, follows no links, ignores what it cannot
// read, and ends after about five seconds (or once more than 255 items are
// collected after the first second). Results are cached per walked path
// (at most 16 entries); a cached path is answered on the main queue without
// a walk and without questions.
//
// Plain C++, no Qt. The callback's question is asked on the worker thread;
// the delivery, the cache write and every cache hit happen on the main
// queue. The cache may be used from any thread.

#include "media/extfsmedia.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kr::tools {

inline constexpr size_t kMaxSamplePaths = 128;
inline constexpr size_t kSampleCacheEntries = 16;
// Files below this size are not collected.
inline constexpr uint64_t kSampleMinFileSize = 102400;

// Called with the walked path and no array: whether to go on walking.
// Called with the array: the delivery (the answer is ignored).
using SampleCallback
    = std::function<bool(const std::string &path, const std::vector<std::string> *paths)>;

// The sample of a mounted medium whose file system is not private; nothing
// at all (no call back) otherwise.
void SampleFilesOnMedia(const media::MediaPtr &medium, SampleCallback callback);
void SampleFilesAtPath(const std::string &path, SampleCallback callback);

// The distinct last path components of `paths`, in no particular order.
std::vector<std::string> UniqueFileNamesForPaths(const std::vector<std::string> &paths);

// One pane's sampling of its medium for its animation texts: the walk goes
// on only while the sampling is current (not cancelled by a new medium or
// the pane's end) and the pane's operation has not started; the unique
// names reach `onNames` on the main queue unless the sampling was cancelled
// meanwhile. Main thread, except what the walk asks.
class PaneSampling
{
public:
    ~PaneSampling() { cancel(); }
    // Cancels the previous sampling and starts one for `medium` (nothing for
    // a medium SampleFilesOnMedia refuses).
    void start(const media::MediaPtr &medium,
               std::function<void(std::vector<std::string> names)> onNames);
    void cancel();
    // Set when the pane's operation starts: the walk stops at its next item.
    void setPerforming(bool performing);

private:
    struct Token;
    std::shared_ptr<Token> m_token;
};

// The walk's clock in seconds: monotonic, never 0 or less. None: the steady
// clock. For tests.
void setSampleClock(std::function<double()> clock);
// Empties the cache. For tests.
void clearSampleCache();

} // namespace kr::tools
