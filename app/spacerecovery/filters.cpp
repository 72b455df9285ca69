/*
 * Yes-or-no tests that pick space-recovery results out of the entries a catalog walk offers, and
 * the content comparison behind the duplicate plan. Each filter weighs an entry's catalog flags,
 * path, bundle or first bytes against the shared search state, and the localization and universal
 * binary filters also leave details for the result in state.extra. The duplicate filter accepts
 * nothing: it groups files by size in state.duplicates, and reportDuplicates, which has to run
 * after the last file was offered, compares each group on several threads and sends the results
 * itself. Several filters look up the package around an entry through holdingPackagePath and
 * holdingBundle, to skip some vendors' bundles or to name the container.
 */
#include "app/spacerecovery/filters.h"

#include "app/spacerecovery/binaryflavors.h"
#include "framework/bundleinfo.h"
#include "framework/product/productlogger.h"
#include "platform/crc64.h"
#include "platform/executableheader.h"
#include "platform/fileio.h"
#include "platform/files.h"
#include "platform/packages.h"

#include <QMimeDatabase>
#include <QString>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <unicode/uloc.h>
#include <unistd.h>

namespace kr {

namespace {

bool containsNoCase(const std::string &text, const std::string &needle)
{
    return ::strcasestr(text.c_str(), needle.c_str()) != nullptr;
}

// Needs a slash on both sides of the folder name, so entries below a .git or .svn folder match but
// the folder's own path, without a trailing slash, does not.
bool inVersionControl(const std::string &path)
{
    return containsNoCase(path, "/.svn/") || containsNoCase(path, "/.git/");
}

std::string lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of UTF-8 names are where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string fileName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(const std::string &name)
{
    // A leading dot does not start an extension: "a.tar.GZ" gives "gz", while ".plist" and
    // "README" give an empty string.
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : lower(name.substr(dot + 1));
}

// Opens the entry being offered for reading, relative to its folder during a
// walk, by path in a replay.
Result<UniqueFd> openEntry(const std::string &path, const KRCatalogSearchState &state)
{
    if (state.folderFd >= 0 && !state.entryName.empty())
        return openFileUntouched(state.entryName, state.folderFd);
    return openFileUntouched(path);
}

bool isPackageEntry(const std::string &path,
                    const KRCatalogInfo &info,
                    const KRCatalogSearchState &state)
{
    if (!info.isFolder())
        return false;
    if (state.folderFd >= 0 && !state.entryName.empty())
        return isPackageFolderAt(state.folderFd, state.entryName);
    return isPackageFolder(path);
}

std::shared_ptr<const QMBundleInfo>
packageBundle(const std::string &path, const KRCatalogInfo &info, const KRCatalogSearchState &state)
{
    // The package test can use the folder descriptor, but the bundle itself is loaded by full path
    // even during a walk.
    if (!isPackageEntry(path, info, state))
        return nullptr;
    return QMBundleInfo::bundleWithPath(path);
}

// The holding package's bundle description, when it has one.
std::shared_ptr<const QMBundleInfo> holdingBundle(const std::optional<std::string> &holder)
{
    // The holder comes from node flags, so the folder is tested again here; no holder, or one that
    // is not a package folder, gives null, which callers treat as no outer bundle.
    if (!holder || !isPackageFolder(*holder))
        return nullptr;
    return QMBundleInfo::bundleWithPath(*holder);
}

} // namespace

std::vector<std::string> temporaryPatterns()
{
    return {"/tmp/", "/TemporaryItems/", "/-Tmp-/"};
}

std::vector<std::string> cachePatterns()
{
    return {"/-Cache-/", "/Library/Caches/", "/.cache/"};
}

std::vector<std::string> orphanExclusions()
{
    // Matched as substrings, so the slashes decide the reach: ".app/" has no leading slash and
    // covers everything inside a folder whose name ends that way, while "/Library/Modem Scripts"
    // has no closing slash and covers the folder itself too.
    return {"/tmp/",
            "/TemporaryItems/",
            "/-Tmp-/",
            "/-Cache-/",
            "/Library/Caches/",
            "/Application Support/Apple/Developer Tools/",
            "/Library/Preferences/SystemConfiguration/",
            "/Library/Printers/",
            "/Library/Safari/",
            "/Library/Modem Scripts",
            "/iTunes/Album Artwork/",
            "/Library/Lockdown/",
            "/.SIUExtras/",
            "/.svn/",
            "/.git/",
            "/CVS/",
            ".iMovieProject/",
            ".app/",
            "/Application Support/AddressBook/",
            "/Application Support/SyncServices/",
            "/.Trash/",
            "/.Trashes/",
            "/.cache/"};
}

std::string languageDisplayName(const std::string &code, const std::string &locale)
{
    // A name that does not fit these 256 units makes ICU report a failure, and the code is
    // returned in its place.
    std::array<UChar, 256> buffer{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uloc_getDisplayLanguage(code.c_str(),
                                              locale.empty() ? nullptr : locale.c_str(),
                                              buffer.data(),
                                              int32_t(buffer.size()),
                                              &status);
    // ICU gives the default warning when it has no name for the language; the code itself then
    // serves as the name, so the result is not empty for a nonempty code.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || n <= 0)
        return code;
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()), n).toStdString();
}

// Localization folders may be named by code or by English name, so both forms are kept: "de"
// yields "de" and "German". The locale is fixed to en_US because these names are compared with
// folder names, not shown.
std::set<std::string> keptLanguageNames(const std::vector<std::string> &codes)
{
    std::set<std::string> kept;
    for (const std::string &code : codes) {
        kept.insert(code);
        kept.insert(languageDisplayName(code, "en_US"));
    }
    return kept;
}

std::optional<std::string>
holdingPackagePath(const std::string &path, const KRCatalogInfo &info, KRCatalogSearchState &state)
{
    if (state.currentNode)
        return state.cache->entryBundle(state.currentNode);
    // A folder met during a walk has no node yet: its holder is the
    // outermost package among its folder and that folder's ancestors.
    KRItemCacheNode *a = state.parentNode;
    if (!a || !(a->nodeFlags & KRNodeInPackage))
        return std::nullopt;
    // Climbs as long as the parent is still flagged as in a package, so a framework nested in an
    // application yields the application and not the framework.
    while (a->parent && (a->parent->nodeFlags & KRNodeInPackage))
        a = a->parent;
    return state.cache->entryPath(a, state.cacheContext);
}

// --- Large, duplicate, temporary and cache items ---------------------------

bool largeFileFilter(const std::string &, const KRCatalogInfo &info, KRCatalogSearchState &state)
{
    if (info.nodeFlags & KRNodeInPackage)
        return false;
    return matchCatalogCriteria(info, state);
}

bool temporaryItemFilter(const std::string &path,
                         const KRCatalogInfo &info,
                         KRCatalogSearchState &state)
{
    // The flag and criteria tests come before the pattern search because they need no string work.
    // The first matching pattern settles the answer: "/x/TMP/a" is accepted, "/x/tmp/.git/a" is
    // not. With no patterns nothing is accepted, unlike in cacheItemFilter.
    if ((info.nodeFlags & KRNodeForkOpen) || !matchCatalogCriteria(info, state))
        return false;
    for (const std::string &p : state.patterns)
        if (containsNoCase(path, p))
            return !inVersionControl(path);
    return false;
}

bool cacheItemFilter(const std::string &path,
                     const KRCatalogInfo &info,
                     KRCatalogSearchState &state)
{
    if ((info.nodeFlags & KRNodeForkOpen) || !matchCatalogCriteria(info, state))
        return false;
    // An empty pattern list means no restriction on the place: every entry that met the criteria
    // is accepted.
    if (state.patterns.empty())
        return true;
    for (const std::string &p : state.patterns)
        if (containsNoCase(path, p))
            return true;
    return false;
}

bool duplicateFileFilter(const std::string &path,
                         const KRCatalogInfo &info,
                         KRCatalogSearchState &state)
{
    const uint64_t size = info.logicalSize();
    if ((info.nodeFlags & KRNodeInPackage) || size == 0 || !matchCatalogCriteria(info, state)
        || inVersionControl(path))
        return false;
    // A first copy is a master, never a result; whether a file is a copy is
    // known once every file of its size has been seen.
    DuplicateCandidates &c = *state.duplicates;
    // The index is taken before the file is appended, so it names the slot the next line fills.
    // Indices therefore rise in walk order within each size, which reportDuplicates relies on when
    // it takes a group's front as its first file.
    c.bySize[size].push_back(uint32_t(c.files.size()));
    c.files.push_back({path, info});
    return false;
}

namespace {

// Opens a file found by the walk for comparing; a path too long for the
// system is followed folder by folder, never through a link.
Result<UniqueFd> openCandidate(const std::string &path)
{
    auto fd = openFileUntouched(path);
    // Only a path that is too long is worth a second try; every other error goes back to the
    // caller as it is.
    if (fd || !fd.error().isPosix(ENAMETOOLONG))
        return fd;
    UniqueFd folder;
    size_t start = 0;
    if (path.empty() || path[0] != '/')
        return fd;
    folder = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    start = 1;
    for (;;) {
        const size_t slash = path.find('/', start);
        // No slash left means this is the file's own name, opened relative to the folder reached
        // so far.
        if (slash == std::string::npos)
            return openFileUntouched(path.substr(start), folder.get());
        const std::string name = path.substr(start, slash - start);
        start = slash + 1;
        if (name.empty())
            continue;
        // O_PATH asks for no read permission on the folder, only for the right to pass through its
        // parents. O_NOFOLLOW with O_DIRECTORY makes a link in the middle of the path fail instead
        // of leading elsewhere.
        const int next
            = ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return Error::fromErrno({}, path);
        folder = UniqueFd(next);
    }
}

// The date as the result dictionaries give it, in seconds (0: none).
double resultSeconds(const UTCDateTime &date)
{
    return date.isZero() ? 0 : Value::Date::fromUnixTime(date.unixTime()).sinceReferenceDate;
}

// One lockstep comparison of at most kDuplicateFilesAtOnce files.
std::vector<std::vector<uint32_t>> splitInStep(const std::vector<uint32_t> &files,
                                               const std::vector<std::string> &paths,
                                               const std::function<bool()> &cancelled)
{
    struct Member
    {
        uint32_t id;
        UniqueFd fd;
        // Result of the latest read: -1 after an error, 0 at the end of the file, otherwise the
        // number of bytes.
        ssize_t got = 0;
        uint64_t key = 0;
    };
    std::vector<Member> members;
    members.reserve(files.size());
    // A file that cannot be opened is dropped here, so its id appears in none of the returned
    // sets. Positions in members can therefore differ from positions in files, and the id is
    // carried along.
    for (size_t i = 0; i < files.size(); ++i)
        if (auto fd = openCandidate(paths[i]))
            members.push_back({files[i], std::move(*fd)});

    // Sets still being compared (positions in `members`), and the final ones.
    std::vector<std::vector<uint32_t>> open(1), done;
    for (uint32_t m = 0; m < members.size(); ++m)
        open[0].push_back(m);
    std::vector<uint8_t> buffer;
    size_t step = kDuplicateBlock;
    constexpr size_t kBudget = 16 << 20;
    for (bool first = true; !open.empty(); first = false) {
        // An empty answer also comes from a cancel, so callers have to ask cancelled() before they
        // trust the sets.
        if (cancelled())
            return {};
        size_t active = 0;
        for (const auto &set : open)
            active += set.size();
        // The first round reads a small block, since most differing files part there; later rounds
        // double it. The budget is shared by all files still compared: with 64 active files each
        // may read at most 16 MiB / 64 = 256 KiB, or less if kDuplicateStep is lower, but the
        // ceiling does not fall below kDuplicateBlock.
        if (!first)
            step = std::min({step * 2,
                             kDuplicateStep,
                             std::max(kDuplicateBlock, kBudget / std::max<size_t>(active, 1))});
        // Has to happen before any pointer into the buffer is stored in data, because growing the
        // vector moves its bytes.
        if (buffer.size() < step * active)
            buffer.resize(step * active);
        std::vector<std::vector<uint32_t>> next;
        size_t slot = 0;
        std::vector<uint8_t *> data(members.size(), nullptr);
        for (const auto &set : open) {
            // Each file of the set reads its next step.
            for (uint32_t m : set) {
                // Every active file gets its own slot for the round, so a block stays intact until
                // its whole set has been split.
                data[m] = buffer.data() + step * slot++;
                auto got = readFull(members[m].fd.get(), data[m], step);
                members[m].got = got ? ssize_t(*got) : -1;
                // The key only spares byte comparisons in a crowded set. Smaller sets skip it
                // after the first round and keep their old keys; that does no harm, as members of
                // one set were grouped by equal keys before, so the old values still agree.
                if (members[m].got > 0 && (first || set.size() > 16))
                    members[m].key
                        = first
                              ? crc64weUpdate(0, data[m], size_t(members[m].got))
                              : std::hash<std::string_view>()(std::string_view(
                                  reinterpret_cast<const char *>(data[m]), size_t(members[m].got)));
            }
            // Split it by what was read: equal count, key and bytes.
            std::vector<std::vector<uint32_t>> parts;
            for (uint32_t m : set) {
                const Member &me = members[m];
                // A read error leaves the file out; a first read of nothing
                // as well (the file was emptied meanwhile).
                if (me.got < 0 || (first && me.got == 0))
                    continue;
                // Comparing with the front of each part is enough, since all its members hold the
                // same bytes. The count is tested first, so memcmp never reads beyond what both
                // files delivered, and equal keys alone never join two files.
                auto same = std::find_if(parts.begin(), parts.end(), [&](const auto &part) {
                    const Member &rep = members[part.front()];
                    return rep.got == me.got && rep.key == me.key
                           && std::memcmp(data[part.front()], data[m], size_t(me.got)) == 0;
                });
                if (same == parts.end())
                    parts.push_back({m});
                else
                    same->push_back(m);
            }
            for (auto &part : parts) {
                // A set alone, or read to its end, is final.
                if (part.size() < 2 || members[part.front()].got == 0) {
                    // Descriptors are closed as soon as a set is final, not at the end of the
                    // whole comparison.
                    for (uint32_t m : part)
                        members[m].fd.reset();
                    done.push_back(std::move(part));
                } else {
                    next.push_back(std::move(part));
                }
            }
        }
        open = std::move(next);
    }
    std::vector<std::vector<uint32_t>> out;
    out.reserve(done.size());
    for (const auto &set : done) {
        std::vector<uint32_t> ids;
        for (uint32_t m : set)
            ids.push_back(members[m].id);
        out.push_back(std::move(ids));
    }
    return out;
}

} // namespace

// Expects paths[i] to belong to files[i] and the ids to be distinct. The result includes sets of a
// single file, leaves out files that could not be read, and is empty after a cancel.
std::vector<std::vector<uint32_t>> splitByContents(const std::vector<uint32_t> &files,
                                                   const std::vector<std::string> &paths,
                                                   const std::function<bool()> &cancelled)
{
    if (files.size() <= kDuplicateFilesAtOnce)
        return splitInStep(files, paths, cancelled);
    // More files than may be open at once: a part of them at a time, beside
    // one file of each set found so far, a part of those at a time.
    std::vector<std::vector<uint32_t>> sets;
    std::unordered_map<uint32_t, std::string> pathOf;
    for (size_t i = 0; i < files.size(); ++i)
        pathOf.emplace(files[i], paths[i]);
    // Half of the limit goes to new files and half to representatives of known sets, so one
    // comparison never exceeds it. With a limit of 100, for instance, 250 files would pass in five
    // parts of 50, each beside up to 50 representatives at a time.
    const size_t half = kDuplicateFilesAtOnce / 2;
    for (size_t start = 0; start < files.size(); start += half) {
        std::vector<uint32_t> chunk(files.begin() + long(start),
                                    files.begin() + long(std::min(files.size(), start + half)));
        std::vector<std::vector<uint32_t>> own;
        const size_t known = sets.size();
        bool compared = false;
        // The second condition gives the first part its one comparison: no set is known yet, but
        // its files still have to be split among themselves.
        for (size_t r = 0; r < known || !compared; r += half) {
            std::vector<uint32_t> ids = chunk;
            std::unordered_map<uint32_t, size_t> setOfRep;
            for (size_t k = r; k < std::min(known, r + half); ++k) {
                // The front stands for its whole set; later members are appended behind it, so it
                // stays the representative.
                ids.push_back(sets[k].front());
                setOfRep.emplace(sets[k].front(), k);
            }
            std::vector<std::string> idPaths;
            for (uint32_t id : ids)
                idPaths.push_back(pathOf[id]);
            auto parts = splitInStep(ids, idPaths, cancelled);
            if (cancelled())
                return {};
            compared = true;
            // Each round splits all files that are still unmatched, so only the latest round's
            // groups are needed; keeping earlier ones would add the same files twice.
            own.clear();
            std::set<uint32_t> matched;
            for (const auto &part : parts) {
                auto rep = std::find_if(
                    part.begin(), part.end(), [&](uint32_t id) { return setOfRep.count(id) != 0; });
                if (rep == part.end()) {
                    own.push_back(part);
                    continue;
                }
                for (uint32_t id : part)
                    if (id != *rep) {
                        sets[setOfRep[*rep]].push_back(id);
                        matched.insert(id);
                    }
            }
            // Files that found their set are not read again beside the remaining representatives.
            std::erase_if(chunk, [&](uint32_t id) { return matched.count(id) != 0; });
            if (chunk.empty())
                break;
        }
        // What matched no earlier set: the sets among the part's own files.
        for (auto &part : own) {
            std::erase_if(part, [&](uint32_t id) {
                return std::find(chunk.begin(), chunk.end(), id) == chunk.end();
            });
            if (!part.empty())
                sets.push_back(std::move(part));
        }
    }
    // Members in the given order.
    std::unordered_map<uint32_t, size_t> order;
    // The caller takes the front of a set as its first master, so the order within a set has to
    // follow the given order and not the order of the comparisons.
    for (size_t i = 0; i < files.size(); ++i)
        order.emplace(files[i], i);
    for (auto &set : sets)
        std::sort(
            set.begin(), set.end(), [&](uint32_t a, uint32_t b) { return order[a] < order[b]; });
    return sets;
}

// Needs the complete candidate list: the groups point into bySize and the workers read files
// without a lock, so neither may change until this returns.
void reportDuplicates(KRCatalogSearchState &state)
{
    DuplicateCandidates &c = *state.duplicates;
    // The sizes held by more than one file, in the order of their first
    // file in the walk.
    std::vector<const std::vector<uint32_t> *> groups;
    for (const auto &[size, ids] : c.bySize)
        if (ids.size() > 1)
            groups.push_back(&ids);
    std::sort(
        groups.begin(), groups.end(), [](auto *a, auto *b) { return a->front() < b->front(); });
    auto search = state.search;
    const auto cancelled = [&search] { return search->cancelled(); };
    Value::Array pending;
    auto lastFlush = std::chrono::steady_clock::now();
    // The exchange leaves pending empty and usable for the next batch. The time is renewed even
    // when nothing was sent.
    auto flush = [&] {
        if (!pending.empty())
            search->addResults(std::exchange(pending, {}));
        lastFlush = std::chrono::steady_clock::now();
    };
    auto result = [&](uint32_t id, uint32_t master) {
        Value::Dictionary extra;
        extra["KRDuplicateOf"] = c.files[master].path;
        return makeResultDictionary(c.files[id].info, c.files[id].path, std::move(extra));
    };
    // A few threads compare the groups at once (more reads in flight on a
    // disk, more copying from memory at a time); the walking thread reports
    // each group's copies in group order.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the processors this thread may run on, not those installed, and falls back to one if
    // the call fails. Three groups on eight processors start at most three threads, and no groups
    // start none.
    const size_t usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    const size_t workers
        = std::min({groups.size(), kDuplicateWorkers, std::max<size_t>(usable, 1)});
    std::vector<std::vector<std::vector<uint32_t>>> found(groups.size());
    std::vector<uint8_t> ready(groups.size(), 0);
    size_t stopped = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic counter gives each group to exactly one worker. A worker that sees a cancel
        // may leave with a claimed group undone, which is why stopped is counted as well.
        for (size_t g; (g = next.fetch_add(1)) < groups.size() && !cancelled();) {
            std::vector<std::vector<uint32_t>> sets;
            // An exception leaving a thread would end the process. Caught here, it costs only this
            // group, which is still marked ready with no sets so that the reporting loop does not
            // wait for it forever.
            try {
                std::vector<std::string> paths;
                paths.reserve(groups[g]->size());
                for (uint32_t id : *groups[g])
                    paths.push_back(c.files[id].path);
                sets = splitByContents(*groups[g], paths, cancelled);
            } catch (const std::exception &e) {
                KRLog("duplicate comparison failed: %s", e.what());
            }
            std::lock_guard hold(lock);
            found[g] = std::move(sets);
            ready[g] = 1;
            changed.notify_all();
        }
        std::lock_guard hold(lock);
        ++stopped;
        changed.notify_all();
    };
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w)
        threads.emplace_back(work);
    // Joins the workers on every way out, early returns included, because destroying a joinable
    // std::thread terminates the process. It is declared after everything the workers refer to, so
    // it is destroyed first and they never touch dead locals.
    struct Join
    {
        std::vector<std::thread> &threads;
        ~Join()
        {
            for (std::thread &t : threads)
                t.join();
        }
    } join{threads};

    for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::vector<uint32_t>> sets;
        {
            std::unique_lock hold(lock);
            // A group finished early waits in found until its turn. If all workers have stopped
            // and this group is still not ready, the search was cancelled, and what is pending is
            // dropped.
            changed.wait(hold, [&] { return ready[g] || stopped == workers; });
            if (!ready[g])
                return;
            sets = std::move(found[g]);
        }
        for (const std::vector<uint32_t> &set : sets) {
            if (set.size() < 2)
                continue;
            // The copies in the order the walk met them: each is a
            // duplicate of the master at hand, unless it was used or
            // changed more recently; then it becomes the master and the
            // former master is a duplicate of it.
            uint32_t master = set.front();
            for (size_t i = 1; i < set.size(); ++i) {
                const KRCatalogInfo &mine = c.files[set[i]].info, &theirs = c.files[master].info;
                // Both dates have to be no later than the master's for a plain duplicate. Take
                // access times A 10, B 12, C 11 and equal modification dates: B replaces A, A is
                // reported as a copy of B, and C then becomes a copy of B too.
                if (resultSeconds(mine.accessDate) <= resultSeconds(theirs.accessDate)
                    && resultSeconds(mine.contentModDate) <= resultSeconds(theirs.contentModDate)) {
                    pending.push_back(result(set[i], master));
                    continue;
                }
                // Results that name the former master have to be handed over before the message
                // that replaces it, hence the flush even for a small batch.
                flush();
                search->queueReplacedMaster(c.files[master].path, c.files[set[i]].path);
                pending.push_back(result(master, set[i]));
                master = set[i];
            }
        }
        if (cancelled())
            return;
        // Results found so far are shown while the comparison goes on.
        if (pending.size() >= 129
            || (!pending.empty()
                && std::chrono::steady_clock::now() - lastFlush > std::chrono::milliseconds(250)))
            flush();
    }
    flush();
}

// --- Orphans, localizations, universal binaries, enumeration ----------------

bool isExcludedVendorBundle(const QMBundleInfo &bundle)
{
    std::string id = lower(bundle.bundleIdentifier());
    // Quote marks inside the identifier would defeat the prefix test, so "com.adobe.x" written
    // with its quotes still counts as com.adobe.
    id.erase(std::remove(id.begin(), id.end(), '"'), id.end());
    for (const char *vendor : {"com.adobe", "com.microsoft", "net.telestream.wmv"})
        if (id.rfind(vendor, 0) == 0)
            return true;
    // An identifier, when present, is decisive; the signature, PkgInfo and file name are consulted
    // only for bundles without one.
    if (!bundle.bundleIdentifier().empty())
        return false;
    if (bundle.infoString("CFBundleSignature") == "8BIM")
        return true;
    // PkgInfo holds a four-character type followed by a four-character creator, as in "APPL8BIM",
    // so the last four bytes are compared. The size test keeps the subtraction from wrapping
    // around.
    if (auto pkgInfo = readFileText(bundle.bundlePath() + "/Contents/PkgInfo");
        pkgInfo && pkgInfo->size() >= 4 && pkgInfo->compare(pkgInfo->size() - 4, 4, "8BIM") == 0)
        return true;
    return ::strcasecmp(fileName(bundle.bundlePath()).c_str(), "Photoshop Adapter.plugin") == 0;
}

// Works by exclusion: any sign that an entry belongs to an installed application, the system or a
// program file rejects it, and only what passes every test is measured against the criteria.
// Without a registry the tests that ask for applications are skipped.
bool orphanFilter(const std::string &path, const KRCatalogInfo &info, KRCatalogSearchState &state)
{
    if (info.nodeFlags & (KRNodeInPackage | KRNodeForkOpen))
        return false;
    const AppRegistry *apps = state.apps.get();
    const std::string name = fileName(path);
    const std::string ext = extensionOf(name);
    if (ext == "plist") {
        // Six characters are the dot and "plist", whatever their case: "com.foo.Bar.plist" gives
        // "com.foo.Bar".
        const std::string stem = name.substr(0, name.size() - 6);
        if (apps && (apps->hasBundleIdentifier(stem) || apps->hasApplicationNamed(name + ".app")))
            return false;
        if (name.rfind("com.apple", 0) == 0 || name.rfind(".GlobalPreferences", 0) == 0)
            return false;
    } else if (apps) {
        static thread_local QMimeDatabase mimes;
        const QString qpath = QString::fromStdString(path);
        const QMimeType type = mimes.mimeTypeForFile(qpath, QMimeDatabase::MatchDefault);
        std::vector<std::string> types;
        // Parent types count as well, so a C source (text/x-csrc) is claimed by an application
        // that opens text/plain. A file recognised only as the default type is not looked up at
        // all.
        if (type.isValid() && !type.isDefault()) {
            types.push_back(type.name().toStdString());
            for (const QString &parent : type.allAncestors())
                types.push_back(parent.toStdString());
        }
        if (!types.empty() && apps->opensAnyMimeType(types))
            return false;
    }
    // Here the patterns exclude, the reverse of their role in the temporary and cache filters.
    for (const std::string &p : state.patterns)
        if (containsNoCase(path, p))
            return false;
    for (const char *bad : {"bom", "log", "cikernel", "gch", "pch", "sol"})
        if (ext == bad)
            return false;
    if (apps) {
        // Folder names are tried from the innermost outwards, without a leading dot and also
        // without spaces: ".My App" asks for "My App" and "MyApp", each with and without ".app".
        // One installed match keeps the entry from being an orphan.
        for (auto it = state.pathComponents.rbegin(); it != state.pathComponents.rend(); ++it) {
            std::string c = *it;
            if (c.empty())
                continue;
            if (c[0] == '.')
                c.erase(0, 1);
            if (c.empty())
                continue;
            std::string squeezed = c;
            squeezed.erase(std::remove(squeezed.begin(), squeezed.end(), ' '), squeezed.end());
            for (const std::string &n : {c, squeezed})
                if (apps->hasApplicationNamed(n + ".app") || apps->hasApplicationNamed(n))
                    return false;
        }
    }
    if (info.dataLogicalSize >= 8192) {
        // A file that cannot be opened skips this test and stays a candidate.
        if (auto fd = openEntry(path, state)) {
            if (readExecutableHeaderOfFile(fd->get()))
                return false;
            // Linux programs and libraries are executables as well.
            std::array<char, 4> magic{};
            // Reads at offset 0 explicitly, so it does not matter where the header reader left the
            // descriptor's position.
            auto got = preadFull(fd->get(), magic.data(), magic.size(), 0);
            if (got && *got == 4
                && std::memcmp(magic.data(),
                               "\x7f"
                               "ELF",
                               4)
                       == 0)
                return false;
        }
    }
    if (info.dataLogicalSize >= 40) {
        if (auto fd = openEntry(path, state)) {
            std::array<char, 40> head{};
            auto got = preadFull(fd->get(), head.data(), head.size(), 0);
            // "Joy!peff" opens the 40-byte container header of PEF, the classic Mac OS executable
            // format; a shorter file cannot hold one.
            if (got && *got == head.size() && std::memcmp(head.data(), "Joy!peff", 8) == 0)
                return false;
        }
    }
    return matchCatalogCriteria(info, state);
}

bool localizationFilter(const std::string &path,
                        const KRCatalogInfo &info,
                        KRCatalogSearchState &state)
{
    auto bundle = packageBundle(path, info, state);
    if (!bundle)
        return false;
    std::vector<std::string> localizations = bundle->localizations();
    if (localizations.empty() || isExcludedVendorBundle(*bundle))
        return false;
    const std::optional<std::string> holder = holdingPackagePath(path, info, state);
    if (auto outer = holdingBundle(holder); outer && isExcludedVendorBundle(*outer))
        return false;
    std::set<std::string> remaining(localizations.begin(), localizations.end());
    if (remaining.size() < 2)
        return false;
    const size_t before = remaining.size();
    for (const std::string &kept : state.keptLanguages)
        remaining.erase(kept);
    // Rejects two cases: nothing is left to remove, or no kept language was present and removal
    // would strip the bundle of every language. With "en" kept, {en, de, fr} leaves {de, fr},
    // while {ja, fr} is rejected.
    if (remaining.empty() || remaining.size() == before)
        return false;
    struct stat st
    {};
    // A resource folder that is itself a link is refused, since the language folders found through
    // it would lie somewhere else.
    if (::lstat(bundle->resourcePath().c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    Value::Array paths, names;
    uint64_t total = 0;
    for (const std::string &l : remaining) {
        const std::string folder = bundle->resourcePath() + "/" + l + ".lproj";
        // Missing folders and links are passed over, and both arrays grow only after this test, so
        // path and name stay at the same index.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        paths.push_back(folder);
        names.push_back(languageDisplayName(l, state.locale));
        total += logicalSizeOfDirectory(folder);
    }
    if (paths.empty() || total == 0)
        return false;
    // The additions are written only after the last rejection, so a refused bundle leaves nothing
    // behind for the next entry's result. The size is that of the removable folders, not of the
    // bundle.
    state.extra["KRLocalizationPaths"] = Value(std::move(paths));
    state.extra["KRLocalizationNames"] = Value(std::move(names));
    state.extra["NSFileSize"] = total;
    if (holder)
        state.extra["KRContainingBundlePath"] = *holder;
    return true;
}

bool universalBinaryFilter(const std::string &path,
                           const KRCatalogInfo &info,
                           KRCatalogSearchState &state)
{
    auto bundle = packageBundle(path, info, state);
    std::string executable;
    uint32_t flavors = 0;
    if (bundle) {
        if (bundle->executablePath().empty())
            return false;
        executable = bundle->bundlePath() + "/Contents/MacOS/" + bundle->executablePath();
        if (!readExecutableHeader(executable, nullptr, &flavors))
            return false;
    } else {
        // A path already in reportedPaths was handled through its bundle and is not offered a
        // second time as a plain file.
        if (info.isFolder() || info.dataLogicalSize < 8192 || state.reportedPaths.count(path))
            return false;
        auto fd = openEntry(path, state);
        if (!fd || !readExecutableHeaderOfFile(fd->get(), nullptr, &flavors))
            return false;
        executable = path;
    }
    // Looks at four flavor bits only. The variant mask applies just to the two pairs 0x10002 and
    // 0x20004: a mask of 0x10000 turns 0x10002 into 0x2, a single flavor, which the next test
    // rejects, while 0x6 is left as it is and passes.
    uint32_t known = flavors & 0x30006;
    if (known == 0x10002 || known == 0x20004)
        known &= ~state.variantMask;
    if (known == 0 || known == 0x2 || known == 0x4 || known == 0x10000 || known == 0x20000)
        return false;
    // Recorded before the vendor checks on purpose of order: the executable of a bundle rejected
    // below is then also refused when the walk reaches it as a file.
    state.reportedPaths.insert(executable);
    const std::optional<std::string> holder = holdingPackagePath(path, info, state);
    auto outer = holdingBundle(holder);
    if (outer && isExcludedVendorBundle(*outer))
        return false;
    if (bundle) {
        if (isExcludedVendorBundle(*bundle))
            return false;
        state.extra["KRBundleBinary"] = executable;
        state.extra["KRBinaryFlavors"] = binaryFlavorNames(flavors);
        // A bundle can turn out to be its own holder, and it is not named as its own container.
        if (holder && *holder != path)
            state.extra["KRContainingBundlePath"] = *holder;
        struct stat st
        {};
        // st_blocks counts 512-byte units, so this is the space allocated on disk and not the
        // file's length. If the call fails the result carries no size from here.
        if (::lstat(executable.c_str(), &st) == 0)
            state.extra["NSFileSize"] = uint64_t(st.st_blocks) * 512;
        return true;
    }
    if (holder)
        state.extra["KRContainingBundlePath"] = *holder;
    if (::strcasecmp(fileName(path).c_str(), "psmatlab.dylib") == 0) {
        // The container may already have been added above; left in place, it would end up in the
        // next accepted entry's result.
        state.extra.clear();
        return false;
    }
    state.extra["KRBinaryFlavors"] = binaryFlavorNames(flavors);
    return true;
}

bool enumerateFilter(const std::string &path,
                     const KRCatalogInfo &info,
                     KRCatalogSearchState &state)
{
    // Entries inside a package that has a bundle description are left out; without such a
    // description they are listed like others.
    if (holdingBundle(holdingPackagePath(path, info, state)))
        return false;
    // A true planObject lets hidden entries through. Otherwise a name starting with a dot anywhere
    // in the path is enough to reject, so "/home/u/.config/a" is left out although "a" itself is
    // not hidden.
    if (state.planObject.toBool())
        return true;
    return path.find("/.") == std::string::npos;
}

} // namespace kr
