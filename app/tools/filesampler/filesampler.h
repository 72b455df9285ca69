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

// The walk's clock in seconds: monotonic, never 0 or less. None: the steady
// clock. For tests.
void setSampleClock(std::function<double()> clock);
// Empties the cache. For tests.
void clearSampleCache();

} // namespace kr::tools
