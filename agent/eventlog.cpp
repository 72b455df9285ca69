/*
 * Keeps the agent's log entries in memory, saves them as one property list per launch and answers
 * queries by date and level. logMessage() appends to the chunked store, marks it dirty and posts a
 * notice; a repeating timer, application termination and the destructor call save(), which writes
 * the whole store on a serial queue. Queries work on a Snapshot, so they need the store's lock
 * only while taking it, and reach into older launches' files when the date lies before this
 * launch. A shared alive flag and a group of running selections keep background blocks from using
 * a destroyed log.
 */
#include "agent/eventlog.h"

#include "agent/agentsettings.h"
#include "agent/tasks/taskclock.h"
#include "framework/application.h"
#include "framework/product/productlogger.h"
#include "platform/fileio.h"
#include "platform/hooks.h"
#include "platform/plist.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include <dirent.h>
#include <sys/stat.h>

namespace kr::agent {

namespace {

constexpr size_t kChunkSize = 4096;

// Guards only the g_eventLog pointer; the log's entries have their own lock, m_storeMutex.
std::mutex g_eventLogMutex;
// Never freed: it is written to until the process ends, also from the
// application's end, after which no background write would run.
KREventLog *g_eventLog = nullptr;

Value::Date entryDate(const Value &entry)
{
    return entry[kEventLogDateKey].toDate();
}

uint64_t entryLevel(const Value &entry)
{
    return entry[kEventLogLevelKey].toUInt64();
}

// The prefix of a newest-first sequence dated at or after `date`: its
// length. Halves the range until the first entry dated earlier is found.
template<class At>
size_t prefixAtOrAfter(size_t count, const At &at, Value::Date date)
{
    // Entries up to lo are at or after the date, those from hi on are earlier. For dates 40, 30,
    // 20, 10 and date 20, mid goes 1, 2, 3 and ends with lo 2 and hi 3: three entries, the equal
    // one included. An empty sequence skips the loop and gives 0. The sequence must be sorted
    // newest first.
    long lo = -1;
    long hi = long(count);
    while (hi - lo > 1) {
        const long mid = (hi + lo) / 2;
        if (entryDate(at(size_t(mid))) < date)
            hi = mid;
        else
            lo = mid;
    }
    return lo < 0 ? 0 : size_t(hi);
}

// Does no bounds check: pos + n must lie within text, which the caller's length test of 17
// ensures.
bool parseDigits(const std::string &text, size_t pos, size_t n, int &out)
{
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

std::string eventLogLevelName(uint64_t level)
{
    switch (level) {
    case 2:
        return localizedString("Informational");
    case 3:
        return localizedString("Warning");
    case 4:
        return localizedString("Error");
    case 10:
        return localizedString("Critical");
    default:
        return {};
    }
}

// The name is in local time, which eventLogFileDate() reverses: 5 March 2024, 14:07:09 gives
// "2024-03-05-140709.plist". Launches within one second get the same name.
std::string eventLogFileName(std::chrono::system_clock::time_point date)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    ::localtime_r(&t, &local);
    char name[64];
    std::strftime(name, sizeof name, "%Y-%m-%d-%H%M%S.plist", &local);
    return name;
}

std::optional<Value::Date> eventLogFileDate(const std::string &fileName)
{
    // "yyyy-MM-dd-HHmmss" and an extension.
    const size_t dot = fileName.rfind('.');
    const std::string stem = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    if (stem.size() != 17 || stem[4] != '-' || stem[7] != '-' || stem[10] != '-')
        return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!parseDigits(stem, 0, 4, year) || !parseDigits(stem, 5, 2, month)
        || !parseDigits(stem, 8, 2, day) || !parseDigits(stem, 11, 2, hour)
        || !parseDigits(stem, 13, 2, minute) || !parseDigits(stem, 15, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out whether daylight saving time applied on that date.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    // mktime normalises impossible dates instead of refusing them: 31 April becomes 1 May, and day
    // 1 no longer equals 31, so the name is rejected.
    if (t == std::time_t(-1) || local.tm_mday != day)
        return std::nullopt;
    return Value::Date::fromUnixTime(double(t));
}

// Entries of the store live in chunks of fixed size that are never moved or
// changed once written; only slots beyond every snapshot's count are filled.
struct KREventLog::Chunk
{
    std::array<Value, kChunkSize> items;
};

// A view of the store as it was: `count` entries, newest first.
class KREventLog::Snapshot
{
public:
    Snapshot(std::vector<std::shared_ptr<Chunk>> chunks, size_t count)
        : m_chunks(std::move(chunks))
        , m_count(count)
    {}
    size_t size() const { return m_count; }
    // Index 0 is the newest entry.
    const Value &operator[](size_t i) const
    {
        // Storage runs oldest first, so the index is mirrored: with 5000 entries, index 0 is
        // position 4999, which is slot 903 of chunk 1. An index at or beyond size() would wrap
        // below zero.
        const size_t oldest = m_count - 1 - i;
        return m_chunks[oldest / kChunkSize]->items[oldest % kChunkSize];
    }

private:
    std::vector<std::shared_ptr<Chunk>> m_chunks;
    size_t m_count;
};

KREventLog::KREventLog(Options options)
    : m_options(std::move(options))
    , m_center(m_options.center ? m_options.center : &NotificationCenter::defaultCenter())
    , m_fileName(eventLogFileName(m_options.launchDate))
    , m_launchDate(Value::Date::fromUnixTime(
          std::chrono::duration<double>(m_options.launchDate.time_since_epoch()).count()))
    , m_writeQueue(Queue::serial("kr.eventlog.write", Queue::global(Queue::Priority::Background)))
    , m_alive(std::make_shared<bool>(true))
{
    ensureFolder();
    // A launch in the same second as the one before shares its file: carry
    // its entries on instead of writing over them.
    if (auto bytes = readFileText(filePath()); bytes) {
        if (auto decoded = decodePlist(*bytes); decoded && decoded->isArray()) {
            const auto &items = decoded->asArray();
            // The file is newest first while append() expects oldest first, hence the reverse
            // walk. The dirty flag is left alone, so loading does not by itself cause a write.
            for (auto it = items.rbegin(); it != items.rend(); ++it)
                if (it->isDictionary())
                    append(*it);
        }
    }
    m_terminateObserver = m_center->addObserver(kApplicationWillTerminateNotification,
                                                [this](const Notification &) { save(true); });
    scheduleTimer();
}

// The order matters. The observer and timer go first so neither starts a new save, and the cleared
// flag turns queued main-thread completions into no-ops. save(true) returns at once when nothing
// is dirty, so waitForWrites() is needed for a write queued earlier, whose block uses `this`. The
// last wait lets background selections finish before the members go.
KREventLog::~KREventLog()
{
    m_terminateObserver.reset();
    *m_alive = false;
    if (m_timer)
        tasks::TaskClock::current().cancel(m_timer);
    save(true);
    waitForWrites();
    m_selections.wait();
}

KREventLog &KREventLog::eventLog()
{
    if (auto *shared = sharedIfAny())
        return *shared;
    Options options;
    if (QMApplication *app = QMApp()) {
        options.folder = app->applicationSupportPath() + "/" + kEventLogFolderName;
        options.launchDate = app->applicationLaunchDate();
    } else {
        options.launchDate = std::chrono::system_clock::now();
    }
    options.clientID = kAgentBundleID;
    // Two threads may both get this far; init() keeps the first candidate and both receive the
    // same log.
    return init(std::make_unique<KREventLog>(std::move(options)));
}

KREventLog &KREventLog::init(std::unique_ptr<KREventLog> candidate)
{
    std::lock_guard lock(g_eventLogMutex);
    if (!g_eventLog)
        g_eventLog = candidate.release();
    // A log that was not taken goes with `candidate` at the end of the
    // call; the shared one lives until the process ends.
    return *g_eventLog;
}

KREventLog *KREventLog::sharedIfAny()
{
    std::lock_guard lock(g_eventLogMutex);
    return g_eventLog;
}

size_t KREventLog::count() const
{
    std::lock_guard lock(m_storeMutex);
    return m_count;
}

bool KREventLog::ensureFolder() const
{
    if (m_options.folder.empty())
        return false;
    // Creates only the last path component, so the parent must exist. EEXIST may also mean a plain
    // file of that name, hence the stat.
    if (::mkdir(m_options.folder.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st
        {};
        return ::stat(m_options.folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

void KREventLog::append(Value entry)
{
    std::lock_guard lock(m_storeMutex);
    // True when the last chunk is full and also for the empty store: 0 entries in 0 chunks, later
    // 4096 in 1.
    if (m_count == m_chunks.size() * kChunkSize)
        m_chunks.push_back(std::make_shared<Chunk>());
    m_chunks.back()->items[m_count % kChunkSize] = std::move(entry);
    ++m_count;
}

KREventLog::Snapshot KREventLog::snapshot() const
{
    // Copies only the chunk pointers and the count under the lock, not the entries. The shared
    // pointers keep the chunks alive for the snapshot.
    std::lock_guard lock(m_storeMutex);
    return Snapshot(m_chunks, m_count);
}

void KREventLog::logMessage(const std::string &message, uint32_t level, const Value &info)
{
    Value entry = Value::dictionary({
        {kEventLogMessageKey, message},
        {kEventLogLevelKey, Value(uint64_t(level))},
        {kEventLogDateKey, Value::Date{tasks::TaskClock::current().now()}},
    });
    if (info.isDictionary())
        entry.set(kEventLogInfoKey, info);
    // Stored before the flag is set: the other way round, a save in between could clear the flag
    // and write without this entry. Stored before posting, so an observer that queries the log
    // already finds it.
    append(entry);
    m_dirty.store(true);
    try {
        m_center->post(kEventLogDidReceiveNewMessage,
                       std::any(this),
                       {{kEventLogEntryKey, std::any(std::move(entry))}});
    } catch (...) {
        // An observer's failure is no reason to lose the entry.
    }
}

void KREventLog::save(bool wait)
{
    // The flag is cleared before the snapshot is taken, so an entry added during the save sets it
    // again and is written by the next one.
    if (!m_dirty.exchange(false))
        return;
    const Snapshot store = snapshot();
    Value::Array items;
    items.reserve(store.size());
    for (size_t i = 0; i < store.size(); ++i)
        items.push_back(store[i]);
    auto encoded = encodeBinaryPlist(Value(std::move(items)));
    if (!encoded) {
        KRLog("Event log: cannot encode %s: %s",
              m_fileName.c_str(),
              encoded.error().describe().c_str());
        m_dirty.store(true);
        return;
    }
    auto done = std::make_shared<Semaphore>();
    const std::string path = filePath();
    // The serial queue keeps writes in order, so an older copy of the store cannot land over a
    // newer one. The folder is checked again for each write, as it may have gone since the start.
    m_writeQueue.async([this, path, bytes = std::move(*encoded), done] {
        Status written
            = ensureFolder()
                  ? writeFileAtomic(path, bytes)
                  : Status(Error::posix(ENOTDIR, "no event-log folder", m_options.folder));
        if (!written) {
            KRLog(
                "Event log: cannot save %s: %s", path.c_str(), written.error().describe().c_str());
            // The next tick writes the whole store again.
            m_dirty.store(true);
        }
        // Signalled on failure too, otherwise save(true) would block for good.
        done->signal();
    });
    if (wait)
        done->wait();
}

void KREventLog::waitForWrites()
{
    m_writeQueue.sync([] {});
}

void KREventLog::scheduleTimer()
{
    // An interval of zero or less turns periodic saving off; saves on termination and destruction
    // remain.
    if (m_options.saveInterval <= 0)
        return;
    std::weak_ptr<bool> alive = m_alive;
    m_timer = tasks::TaskClock::current().after(m_options.saveInterval, [this, alive] {
        if (auto a = alive.lock(); a && *a)
            timerFired();
    });
}

void KREventLog::timerFired()
{
    // The timer has fired, so the handle is cleared before the next one is set; the destructor
    // then has no spent handle to cancel.
    m_timer = 0;
    save(false);
    scheduleTimer();
}

// Without a date the whole given store is taken and no archive is read. With a date before the
// launch, the store is followed by matching entries from earlier launches' files. With a later
// date, only the store's prefix dated at or after it counts. A minLevel of 0 skips the level
// filter.
template<class Store>
KREventLog::Entries
KREventLog::select(std::optional<Value::Date> date, uint32_t minLevel, const Store &store) const
{
    Entries result;
    if (!date) {
        result.reserve(store.size());
        for (size_t i = 0; i < store.size(); ++i)
            result.push_back(store[i]);
    } else if (*date < m_launchDate) {
        result.reserve(store.size());
        for (size_t i = 0; i < store.size(); ++i)
            result.push_back(store[i]);
        Entries archived = archivedMessagesSinceDate(*date);
        result.insert(result.end(),
                      std::make_move_iterator(archived.begin()),
                      std::make_move_iterator(archived.end()));
    } else {
        const size_t n = prefixAtOrAfter(
            store.size(), [&](size_t i) -> const Value & { return store[i]; }, *date);
        result.reserve(n);
        for (size_t i = 0; i < n; ++i)
            result.push_back(store[i]);
    }
    if (minLevel == 0)
        return result;
    Entries filtered;
    for (auto it = result.rbegin(); it != result.rend(); ++it)
        if (entryLevel(*it) >= minLevel)
            filtered.push_back(std::move(*it));
    return filtered;
}

KREventLog::Entries KREventLog::messagesSinceDate(std::optional<Value::Date> date,
                                                  uint32_t minLevel) const
{
    return select(date, minLevel, snapshot());
}

KREventLog::Entries KREventLog::messagesSinceDate(std::optional<Value::Date> date,
                                                  uint32_t minLevel,
                                                  const Entries &store) const
{
    return select(date, minLevel, store);
}

// Selects on a background queue and calls `completion` on the main one. The completion is not
// called if the log is destroyed first or the selection throws, so callers must not depend on it
// running.
void KREventLog::messagesSinceDate(std::optional<Value::Date> date,
                                   uint32_t minLevel,
                                   Completion completion)
{
    auto copy = std::make_shared<Snapshot>(snapshot());
    std::weak_ptr<bool> alive = m_alive;
    // Entered before the block is queued, so the destructor's wait covers a selection that has not
    // started yet.
    m_selections.enter();
    Queue::global().async([this, alive, copy, date, minLevel, completion = std::move(completion)] {
        Entries selected;
        try {
            selected = select(date, minLevel, *copy);
        } catch (const std::exception &e) {
            KRLog("Event log: selection failed: %s", e.what());
            m_selections.leave();
            return;
        }
        // Left before the hop to the main queue: the destructor does not wait for that block,
        // which checks the alive flag instead. Waiting for it on the main thread would deadlock.
        m_selections.leave();
        Queue::main().async(
            [this, alive, copy, minLevel, completion, selected = std::move(selected)]() mutable {
                if (auto a = alive.lock(); !a || !*a)
                    return;
                try {
                    // What was recorded since the copy goes in front.
                    const Snapshot now = snapshot();
                    Entries result;
                    // With 10 entries in the copy and 13 now, i takes 0, 1 and 2, the three
                    // newest. They have not been through select(), so the level is tested here.
                    for (size_t i = 0; i + copy->size() < now.size(); ++i)
                        if (minLevel == 0 || entryLevel(now[i]) >= minLevel)
                            result.push_back(now[i]);
                    result.insert(result.end(),
                                  std::make_move_iterator(selected.begin()),
                                  std::make_move_iterator(selected.end()));
                    completion(std::move(result));
                } catch (const std::exception &e) {
                    KRLog("Event log: selection failed: %s", e.what());
                }
            });
    });
}

// Includes entries dated exactly `date`, despite the name. The store must be newest first, as the
// binary search relies on it.
KREventLog::Entries KREventLog::messagesGreaterThanDate(Value::Date date, const Entries &store)
{
    const size_t n = prefixAtOrAfter(
        store.size(), [&](size_t i) -> const Value & { return store[i]; }, date);
    return Entries(store.begin(), store.begin() + long(n));
}

KREventLog::Entries KREventLog::archivedMessagesSinceDate(Value::Date date) const
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(m_options.folder.c_str())) {
        while (dirent *d = ::readdir(dir)) {
            const std::string name = d->d_name;
            // The running launch's entries are in memory, whatever the
            // other names in the folder sort like.
            if (name != "." && name != ".." && name != m_fileName)
                names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir gives no set order; the fixed-width date names sort from the oldest launch to the
    // newest.
    std::sort(names.begin(), names.end());

    Entries result;
    for (const auto &name : names) {
        // Files whose names do not parse as a launch date are passed over.
        const auto start = eventLogFileDate(name);
        if (!start)
            continue;
        const std::string path = m_options.folder + "/" + name;
        struct stat st
        {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const Value::Date modified = Value::Date::fromUnixTime(double(st.st_mtim.tv_sec)
                                                               + double(st.st_mtim.tv_nsec) / 1e9);
        // Nothing in a file saved before the date can be that recent.
        if (modified < date)
            continue;
        auto bytes = readFileText(path);
        if (!bytes)
            continue;
        auto decoded = decodePlist(*bytes);
        if (!decoded || !decoded->isArray() || decoded->asArray().empty())
            continue;
        try {
            Entries items = std::move(decoded->asArray());
            // A file started at or after the date is taken whole; one started before it may
            // straddle the date, so only its newer part is kept.
            Entries chosen
                = *start < date ? messagesGreaterThanDate(date, items) : std::move(items);
            for (auto &e : chosen)
                if (e.isDictionary())
                    result.push_back(std::move(e));
        } catch (const std::exception &e) {
            KRLog("%s::%u Exception: %s Backtrace: ()", "KREventLog", unsigned(__LINE__), e.what());
        }
    }
    return result;
}

} // namespace kr::agent
