// The agent's event log: entries newest first, one binary property list per
// launch named after the launch in local time and written only when
// something was added, selections by date over this launch and the files of
// earlier ones (read back only when they can hold such entries), the level
// filter, the background selection, and the two ways a launch must not lose
// entries (a shared file name, a failed write).

#include "agent/eventlog.h"
#include "agent/tasks/taskclock.h"
#include "framework/application.h"
#include "framework/product/productlogger.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "tests/support/command.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kr::agent {
namespace {

using std::chrono::system_clock;
namespace fs = std::filesystem;

// Unix time of 2026-03-31 13:55:02 UTC: 10:55:02 in São Paulo.
constexpr double kLaunchUnix = 1774965302;

// The duration is held as a double until the cast, so fractions survive: 0.7 s past the launch
// stays 0.7 s, down to the clock's own tick.
system_clock::time_point unixTime(double seconds)
{
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// Value::Date does not count from the Unix epoch, so the tests keep Unix seconds throughout and
// convert here. The manual clock takes the sinceReferenceDate of the result.
Value::Date dateAt(double unixSeconds)
{
    return Value::Date::fromUnixTime(unixSeconds);
}

// Keeps the order of the entries, so comparing the result with a list checks the order as well as
// the selection.
std::vector<std::string> messagesOf(const Value::Array &entries)
{
    std::vector<std::string> out;
    for (const auto &e : entries)
        out.push_back(e[kEventLogMessageKey].asString());
    return out;
}

// Gives each test its own folder, a clock that moves only when told to and a fixed time zone, so
// file names and entry dates do not depend on the machine or the time of the run.
class EventLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An unset TZ and an empty one are different settings. The optional stays empty only when
        // the variable was not there, and TearDown then removes it instead of setting it.
        if (const char *tz = std::getenv("TZ"))
            m_savedTZ = tz;
        ::setenv("TZ", "America/Sao_Paulo", 1);
        ::tzset();
        // The clock starts at the moment of the launch, so a log made at once with kLaunchUnix has
        // its first tick at launch + 30 s.
        clock = std::make_shared<tasks::ManualClock>(dateAt(kLaunchUnix).sinceReferenceDate);
        tasks::TaskClock::install(clock);
        // Only the path is set here. Creating the folder is left to the log, which lets one test
        // put a plain file in its place first.
        folder = dir.path() + "/EventLog";
        KRLogger::shared().setLocalWriter([this](const std::string &line) {
            std::lock_guard lock(m_linesMutex);
            m_lines.push_back(line);
        });
    }
    void TearDown() override
    {
        // The flush comes before the writer is taken away, so that pending lines still reach it.
        // The writer captures this fixture and must not stay installed after the fixture is gone.
        KRLogFlush();
        KRLogger::shared().setLocalWriter({});
        tasks::TaskClock::install(nullptr);
        if (m_savedTZ)
            ::setenv("TZ", m_savedTZ->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    // Sets the launch date only and leaves the clock where it is. A test with a later launch moves
    // the clock itself, usually through logAt.
    std::unique_ptr<KREventLog> makeLog(double launchUnix, NotificationCenter *center = nullptr)
    {
        KREventLog::Options options;
        options.folder = folder;
        options.launchDate = unixTime(launchUnix);
        options.clientID = "com.quenmoor.KRAgent";
        options.center = center;
        return std::make_unique<KREventLog>(options);
    }
    // Records `message` at the given Unix time.
    void logAt(KREventLog &log, double unixSeconds, const std::string &message, uint32_t level = 2)
    {
        // An entry is dated by the installed clock, so the clock is set to the absolute time
        // before the message is recorded.
        clock->setNow(dateAt(unixSeconds).sinceReferenceDate);
        log.logMessage(message, level);
    }
    std::vector<std::string> loggedLines()
    {
        // Flush before taking the lock: the writer locks the same mutex, so a flush that waits for
        // it while the lock is held here would never end.
        KRLogFlush();
        std::lock_guard lock(m_linesMutex);
        return m_lines;
    }
    // Runs the main queue until `done` holds (each pass waits for work).
    static void runMainUntil(const std::function<bool()> &done)
    {
        // The limit is real time, not the manual clock. Reaching it ends the loop without an
        // error, so the caller has to check its condition again afterwards.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < limit)
            RunLoop::main().runOnce(std::chrono::milliseconds(100));
    }

    test::TempDir dir;
    std::string folder;
    std::shared_ptr<tasks::ManualClock> clock;

private:
    // Empty when TZ was not set before the test.
    std::optional<std::string> m_savedTZ;
    std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
};

TEST_F(EventLogTest, FileNamesFollowTheLaunchInLocalTime)
{
    // 13:55:02 UTC less the three hours of São Paulo is 10:55:02, hence 105502 in the name.
    EXPECT_EQ(eventLogFileName(unixTime(kLaunchUnix)), "2026-03-31-105502.plist");
    auto log = makeLog(kLaunchUnix);
    EXPECT_EQ(log->fileName(), "2026-03-31-105502.plist");
    EXPECT_EQ(log->folderPath(), folder);
    EXPECT_TRUE(fs::is_directory(folder));

    // Names read back as the launch's second; other names are no log.
    struct Case
    {
        const char *name;
        std::optional<double> unix;
    };
    // The suffix may be missing, but nothing may follow it. Digits in the right places are not
    // enough either: 31 February and hour 25 are refused, as are a one-digit month and a letter in
    // the year.
    const Case cases[] = {
        {"2026-03-31-105502.plist", kLaunchUnix},
        {"2026-03-31-105502", kLaunchUnix},
        {"2026-03-31-105502.plist.a1B2c3", std::nullopt}, // a write in progress
        {"2026-02-31-105502.plist", std::nullopt},
        {"2026-03-31-255502.plist", std::nullopt},
        {"notes.txt", std::nullopt},
        {"2026-3-31-105502.plist", std::nullopt},
        {"x026-03-31-105502.plist", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto date = eventLogFileDate(c.name);
        // This has to stop the test on a mismatch, because c.unix is dereferenced below whenever a
        // date was read.
        ASSERT_EQ(date.has_value(), c.unix.has_value()) << c.name;
        if (date) {
            EXPECT_EQ(*date, dateAt(*c.unix)) << c.name;
        }
    }
}

TEST_F(EventLogTest, NothingRecordedWritesNoFile)
{
    auto log = makeLog(kLaunchUnix);
    // The log gets three occasions to write with nothing recorded: the tick at 30 s, the explicit
    // save and its destruction.
    clock->advance(30);
    log->save(true);
    log->waitForWrites();
    EXPECT_FALSE(fs::exists(log->filePath()));
    // Destroying a log saves what is pending, so the folder is looked at once more afterwards. It
    // exists, but must be empty.
    log.reset();
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(EventLogTest, TimerAndTerminationWriteTheWholeStoreAsBinaryPlist)
{
    // Declared before the log, which is given a pointer to it, so that it is destroyed after the
    // log.
    NotificationCenter center;
    auto log = makeLog(kLaunchUnix, &center);
    std::vector<Value> announced;
    auto observer = center.addObserver(kEventLogDidReceiveNewMessage, [&](const Notification &n) {
        EXPECT_EQ(std::any_cast<KREventLog *>(n.object), log.get());
        announced.push_back(std::any_cast<Value>(n.userInfo.at(kEventLogEntryKey)));
    });
    const Value medium = Value::dictionary(
        {{kEventLogObjectIDKey, std::string(40, 'a')}, {kEventLogTypeKey, "KRAgentScanTask"}});
    // The levels come out as 3, 4, 2, 10, 4 for entries 1 to 5. The odd entries carry the medium;
    // the even ones pass a null Value, for which no info key may be written.
    for (int i = 1; i <= 5; ++i) {
        clock->advance(1);
        log->logMessage("entry " + std::to_string(i) + (i == 3 ? "\nsecond line" : ""),
                        i == 4 ? 10 : uint32_t(i % 3 + 2),
                        i % 2 ? medium : Value());
    }
    // No run loop has run so far, so the notifications must have been posted from within
    // logMessage itself.
    ASSERT_EQ(announced.size(), 5u);
    EXPECT_EQ(announced[2][kEventLogMessageKey].asString(), "entry 3\nsecond line");
    EXPECT_TRUE(log->dirty());
    EXPECT_FALSE(fs::exists(log->filePath()));

    // The tick comes 30 s after the log was made.
    clock->advance(25);
    // Five steps of 1 s and one of 25 s make the 30 s. The tick may leave the writing to another
    // thread, hence the wait before the file is looked at.
    log->waitForWrites();
    ASSERT_TRUE(fs::exists(log->filePath()));
    EXPECT_FALSE(log->dirty());

    // The file is read by Python's plistlib, so an error shared by the agent's own encoder and
    // decoder cannot hide. The subset test on the keys allows the info to be missing, and the
    // dates must run from newest to oldest.
    const std::string check
        = "import plistlib,sys,datetime\n"
          "raw=open(sys.argv[1],'rb').read()\n"
          "assert raw.startswith(b'bplist00'), raw[:8]\n"
          "a=plistlib.loads(raw, fmt=plistlib.FMT_BINARY)\n"
          "assert isinstance(a,list)\n"
          "for e in a:\n"
          "    assert type(e['KREventLogLevel']) is int\n"
          "    assert isinstance(e['KREventLogDate'], datetime.datetime)\n"
          "    assert set(e) <= {'KREventLogMessage','KREventLogLevel','KREventLogDate',"
          "'KREventLogInfo'}\n"
          "dates=[e['KREventLogDate'] for e in a]\n"
          "assert dates==sorted(dates, reverse=True)\n"
          "for e in a:\n"
          "    i=e.get('KREventLogInfo')\n"
          "    print(repr(e['KREventLogMessage']), e['KREventLogLevel'],\n"
          "          '-' if i is None else i['type']+':'+i['objectID'][:4])\n";
    const std::string run = test::pythonProgram() + " -c " + test::shellQuote(check) + " "
                            + test::shellQuote(log->filePath());
    auto read = test::runCommand(run);
    ASSERT_TRUE(read.ok()) << read.describe(run);
    // repr() prints the line break of entry 3 as a backslash and an n, so each entry takes exactly
    // one line of output. The count of line breaks further down relies on this.
    EXPECT_EQ(read.out,
              "'entry 5' 4 KRAgentScanTask:aaaa\n"
              "'entry 4' 10 -\n"
              "'entry 3\\nsecond line' 2 KRAgentScanTask:aaaa\n"
              "'entry 2' 4 -\n"
              "'entry 1' 3 KRAgentScanTask:aaaa\n");

    // A sixth entry and the end of the application.
    clock->advance(1);
    log->logMessage("entry 6", 2);
    // The file is read right after the post, with no waitForWrites, so the save at termination
    // must be finished when post returns.
    center.post(kApplicationWillTerminateNotification);
    EXPECT_FALSE(log->dirty());
    read = test::runCommand(run);
    ASSERT_TRUE(read.ok()) << read.describe(run);
    EXPECT_EQ(read.out.substr(0, read.out.find('\n')), "'entry 6' 2 -");
    EXPECT_EQ(std::count(read.out.begin(), read.out.end(), '\n'), 6);
}

TEST_F(EventLogTest, BinarySearchKeepsEntriesAtOrAfterTheDate)
{
    // Newest first: 50, 40, 40, 30, 20, 10.
    KREventLog::Entries store;
    for (double t : {50, 40, 40, 30, 20, 10})
        store.push_back(Value::dictionary(
            {{kEventLogMessageKey, std::to_string(int(t))}, {kEventLogDateKey, Value::Date{t}}}));
    struct Case
    {
        double date;
        size_t count;
    };
    // An equal date is included despite the method's name: 40 gives 50 and both 40s, so 3. A date
    // between two entries, such as 45, gives only the newer ones, here 1.
    const Case cases[] = {{60, 0}, {50, 1}, {45, 1}, {40, 3}, {35, 3}, {10, 6}, {0, 6}};
    for (const auto &c : cases)
        EXPECT_EQ(KREventLog::messagesGreaterThanDate(Value::Date{c.date}, store).size(), c.count)
            << c.date;
    EXPECT_TRUE(KREventLog::messagesGreaterThanDate(Value::Date{0}, {}).empty());
}

TEST_F(EventLogTest, SelectionsReachIntoEarlierLaunches)
{
    // The launches are one hour apart, so their files are named 105502, 115502 and 125502.
    const double first = kLaunchUnix;
    const double second = first + 3600;
    const double third = second + 3600;
    {
        // The end of the block destroys the log, which writes its file. The six entries lie at
        // first + 100 to first + 600.
        auto log = makeLog(first);
        for (int i = 0; i < 6; ++i)
            logAt(*log, first + 100 + i * 100, "first " + std::to_string(i));
    }
    {
        auto log = makeLog(second);
        logAt(*log, second + 10, "second 0", 3);
        logAt(*log, second + 20, "second 1");
    }
    // Files that are no log of a launch, or no longer readable.
    std::ofstream(folder + "/notes.txt") << "not a log";
    // Both names are valid launch names, so the name check lets them through and the content has
    // to rule them out: one cannot be parsed, the other holds a dictionary instead of an array.
    std::ofstream(folder + "/2026-03-31-115503.plist") << "bplist00 broken";
    std::ofstream(folder + "/2026-03-31-115504.plist") << "<plist><dict/></plist>";
    // A file last saved before the date asked for: its entries, dated later
    // on purpose, are never read.
    {
        KREventLog::Entries planted{Value::dictionary({{kEventLogMessageKey, "planted"},
                                                       {kEventLogLevelKey, 4u},
                                                       {kEventLogDateKey, dateAt(second + 30)}})};
        const std::string path = folder + "/2026-03-31-105000.plist";
        ASSERT_TRUE(writeFileAtomic(path, *encodeBinaryPlist(Value(planted))));
        // Set after the write, which would itself renew the modification time. With the file last
        // changed at first, a selection from first + 300 can skip it unopened, although its entry
        // at second + 30 would match.
        const struct timespec times[2] = {{time_t(first), 0}, {time_t(first), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    auto log = makeLog(third);
    logAt(*log, third + 5, "third 0", 4);

    // From inside the first launch: its entries at or after the date (the
    // equal one included), the whole second launch and this one.
    auto got = log->messagesSinceDate(dateAt(first + 300), 0);
    EXPECT_EQ(messagesOf(got),
              (std::vector<std::string>{
                  "third 0", "first 5", "first 4", "first 3", "first 2", "second 1", "second 0"}));
    // From this launch's start: the binary search over this launch only.
    EXPECT_EQ(messagesOf(log->messagesSinceDate(dateAt(third), 0)),
              std::vector<std::string>{"third 0"});
    EXPECT_TRUE(log->messagesSinceDate(dateAt(third + 6), 0).empty());
    // No date: this launch only.
    EXPECT_EQ(messagesOf(log->messagesSinceDate(std::nullopt, 0)),
              std::vector<std::string>{"third 0"});
    // After every entry of the first file: nothing of it.
    EXPECT_EQ(messagesOf(log->archivedMessagesSinceDate(dateAt(first + 700))),
              (std::vector<std::string>{"second 1", "second 0"}));
}

TEST_F(EventLogTest, MinimumLevelKeepsWarningsErrorsAndCriticalOnes)
{
    auto log = makeLog(kLaunchUnix);
    // Level 7 lies between the others on purpose: the filter compares numbers, so it passes at a
    // minimum of 3 or 4 without being a named case.
    const uint32_t levels[] = {2, 3, 2, 4, 10, 2, 7};
    for (size_t i = 0; i < std::size(levels); ++i)
        logAt(*log, kLaunchUnix + 1 + double(i), "level " + std::to_string(levels[i]), levels[i]);

    auto all = log->messagesSinceDate(dateAt(kLaunchUnix), 0);
    EXPECT_EQ(all.size(), 7u);
    // The filter walks the result backwards: oldest first.
    EXPECT_EQ(messagesOf(log->messagesSinceDate(dateAt(kLaunchUnix), 3)),
              (std::vector<std::string>{"level 3", "level 4", "level 10", "level 7"}));
    EXPECT_EQ(messagesOf(log->messagesSinceDate(dateAt(kLaunchUnix), 4)),
              (std::vector<std::string>{"level 4", "level 10", "level 7"}));
}

TEST_F(EventLogTest, BackgroundSelectionPutsEntriesRecordedMeanwhileInFront)
{
    auto log = makeLog(kLaunchUnix);
    logAt(*log, kLaunchUnix + 1, "before warning", 3);
    logAt(*log, kLaunchUnix + 2, "before info", 2);

    std::optional<KREventLog::Entries> got;
    // The completion runs on the main queue, so got stays empty until the loop below runs, however
    // fast the background part is.
    log->messagesSinceDate(dateAt(kLaunchUnix), 3, [&](KREventLog::Entries e) { got = e; });
    // Recorded before the main queue runs the completion.
    logAt(*log, kLaunchUnix + 3, "meanwhile info", 2);
    logAt(*log, kLaunchUnix + 4, "meanwhile error", 4);
    EXPECT_FALSE(got);
    runMainUntil([&] { return got.has_value(); });
    ASSERT_TRUE(got);
    // The level filter applies to both parts: "meanwhile info" is dropped just like "before info".
    EXPECT_EQ(messagesOf(*got), (std::vector<std::string>{"meanwhile error", "before warning"}));
}

TEST_F(EventLogTest, ALaunchInTheSameSecondKeepsTheEarlierEntries)
{
    {
        auto earlier = makeLog(kLaunchUnix);
        logAt(*earlier, kLaunchUnix + 0.2, "earlier 0");
        logAt(*earlier, kLaunchUnix + 0.4, "earlier 1", 3);
    }
    // 0.7 s later is still 10:55:02, so both launches share one file name. The later log has to
    // take over the two entries it finds, without counting them as changes to be saved.
    auto later = makeLog(kLaunchUnix + 0.7);
    ASSERT_EQ(later->fileName(), "2026-03-31-105502.plist");
    EXPECT_EQ(later->count(), 2u);
    EXPECT_FALSE(later->dirty());
    logAt(*later, kLaunchUnix + 0.8, "later 0");
    // The file is read straight after this call, so save(true) must have written it before
    // returning.
    later->save(true);

    auto bytes = readFileText(later->filePath());
    ASSERT_TRUE(bytes);
    auto read = decodePlist(*bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(messagesOf(read->asArray()),
              (std::vector<std::string>{"later 0", "earlier 1", "earlier 0"}));
    // Three entries and not five: the shared file must not be read again as that of an earlier
    // launch.
    EXPECT_EQ(messagesOf(later->messagesSinceDate(dateAt(kLaunchUnix), 0)),
              (std::vector<std::string>{"later 0", "earlier 1", "earlier 0"}));
}

TEST_F(EventLogTest, AFailedWriteIsLoggedAndTriedAgainAtTheNextTick)
{
    // A plain file where the folder belongs.
    std::ofstream(folder) << "in the way";
    auto log = makeLog(kLaunchUnix);
    logAt(*log, kLaunchUnix + 1, "kept");
    // The clock stands at launch + 31 s after this, past the first tick. The later steps bring it
    // to 61 and 91 s, one tick each.
    clock->advance(30);
    log->waitForWrites();
    EXPECT_TRUE(log->dirty());
    bool reported = false;
    for (const auto &line : loggedLines())
        reported |= line.find("Event log: cannot save") != std::string::npos;
    EXPECT_TRUE(reported);

    // Still in the way at the next tick; then removed.
    clock->advance(30);
    log->waitForWrites();
    EXPECT_TRUE(log->dirty());
    // Only the obstacle is removed. The next save has to create the folder itself, since the log
    // could not do so when it was made.
    fs::remove(folder);
    clock->advance(30);
    log->waitForWrites();
    EXPECT_FALSE(log->dirty());
    auto bytes = readFileText(log->filePath());
    ASSERT_TRUE(bytes);
    auto read = decodePlist(*bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(messagesOf(read->asArray()), std::vector<std::string>{"kept"});
}

} // namespace
} // namespace kr::agent
