// The weekly usage statistics: when a post is due (local calendar, across
// a clock change), the profile posted to a loopback server in its order,
// "QMASLast" stored only after a reply, nothing posted to an unreachable
// host; the graphics processors of a fake sysfs tree; the anonymous
// identifier against Python's hashlib.

#include "app/diagnostics/anonymousid.h"
#include "app/diagnostics/appstats.h"
#include "app/diagnostics/gpuinfo.h"
#include "app/web/serviceurl.h"
#include "diagtest.h"
#include "localhttpserver.h"
#include "platform/defaults.h"
#include "tests/support/command.h"
#include "tests/support/tempdir.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using kr::test::HttpAnswer;
using kr::test::LocalHttpServer;
using kr::test::diag::multipartFields;
using kr::test::diag::waitUntil;
using kr::test::diag::writeBelow;

namespace {

// The local time zone set for the time of one test.
class TimeZone
{
public:
    // Changes TZ for the whole process and calls tzset so that the C library takes up the new
    // zone. The earlier value is kept for the destructor.
    explicit TimeZone(const char *zone)
    {
        if (const char *old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts TZ back, or removes it when it was not set before, and calls tzset again so that later
    // tests see the original zone.
    ~TimeZone()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // None means TZ was unset, which differs from an empty value: an empty TZ selects UTC, an
    // unset one the system's zone.
    std::optional<std::string> m_old;
};

// Reads the fields in the zone in force at the moment of the call, so a TimeZone must be alive
// when a particular zone is meant.
SystemTime localTime(int year, int month, int day, int hour, int minute = 0, int second = 0)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime find out whether summer time applies. A fixed 0 would put Berlin's 30 March
    // 2026, 00:00, an hour off.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Unlike localTime, this does not depend on TZ, so it can check local results against fixed
// moments.
SystemTime utcTime(int year, int month, int day, int hour)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Converts to the stored form of a date, by way of seconds since 1970 as a floating-point number.
Value dateValue(SystemTime t)
{
    return Value(
        Value::Date::fromUnixTime(std::chrono::duration<double>(t.time_since_epoch()).count()));
}

// A display controller (or any PCI device) in a fake sysfs tree.
struct FakePciDevice
{
    // Becomes the name of the device's folder, and with it the end of the path an entry reports.
    std::string address;
    std::string cls = "0x030000";
    std::string vendor = "0x10de";
    std::string device = "0x1c82";
    // None means that no mem_info_vram_total file is written, which sends the code under test to
    // the address ranges.
    std::optional<uint64_t> driverTotal;
    std::string resource; // BAR lines
    std::string bootVga = "0";
};

// Writes the files QMGPUCopyInfo reads, with the line feed sysfs puts after a value. The resource
// text is written as it is, since its rows already end in one.
void addDevice(const std::string &root, const FakePciDevice &d)
{
    const std::string dir = "/sys/bus/pci/devices/" + d.address;
    writeBelow(root, dir + "/class", d.cls + "\n");
    writeBelow(root, dir + "/vendor", d.vendor + "\n");
    writeBelow(root, dir + "/device", d.device + "\n");
    writeBelow(root, dir + "/boot_vga", d.bootVga + "\n");
    writeBelow(root, dir + "/resource", d.resource);
    if (d.driverTotal)
        writeBelow(root, dir + "/mem_info_vram_total", std::to_string(*d.driverTotal) + "\n");
}

// Besides two vendors with a device each, the list has a comment, a subsystem line with two tabs
// and a class line, so the lookup has to step over each kind.
const char *const kPciIds = "# test list\n"
                            "10de  NVIDIA Corporation\n"
                            "\t1c82  GP107 [GeForce GTX 1050 Ti]\n"
                            "\t\t1043 8613  a subsystem\n"
                            "8086  Intel Corporation\n"
                            "\t0162  Xeon E3-1200 v2/3rd Gen Core processor Graphics Controller\n"
                            "C 03  Display controller\n";

// "start end flags" of one BAR of `bytes` bytes (memory when `memory`).
std::string bar(uint64_t start, uint64_t bytes, bool memory = true)
{
    // Three numbers of 18 characters, two spaces, a line feed and the closing zero take 58 bytes.
    char line[80];
    // The end is inclusive, as in sysfs: 16 MiB at 0xe0000000 end at 0xe0ffffff. Of the two flag
    // values, 0x40200 contains the memory bit 0x200 and 0x40101 does not.
    std::snprintf(line,
                  sizeof line,
                  "0x%016llx 0x%016llx 0x%016llx\n",
                  (unsigned long long) start,
                  (unsigned long long) (start + bytes - 1),
                  (unsigned long long) (memory ? 0x40200 : 0x40101));
    return line;
}
// An unused slot. It gives no memory but still takes up one of the six standard rows.
const std::string kEmptyBar = "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";

constexpr uint64_t MiB = 1ull << 20;

// No upload is under way (each one is the application's child until it
// ends).
bool noUploadRunning()
{
    return QCoreApplication::instance()->findChildren<QMUploader *>().isEmpty();
}

// The statistics environment over a temporary settings folder, a fake
// machine and a loopback server; restores the default environment after.
struct StatsBench
{
    kr::test::TempDir dir;
    std::shared_ptr<Defaults> settings
        = std::make_shared<Defaults>("com.quenmoor.Korvane", dir.file("prefs"));
    std::string machine = dir.file("machine");
    // The clock the statistics code sees; a test moves it by assigning a new value.
    SystemTime now = utcTime(2026, 12, 14, 12);
    bool reachable = true;
    // Each address whose reachability was asked. An entry here shows that a check found itself
    // due, even when nothing was posted.
    std::vector<QUrl> asked;
    std::vector<double> delays;
    // Blocks handed to the scheduler are only kept, so no test waits out the delay; runScheduled
    // runs one by its index.
    std::vector<std::function<void()>> scheduled;

    StatsBench()
    {
        // The functions below capture this, so the bench must outlive each use of the environment;
        // the destructor takes them out again.
        AppStatsEnvironment env;
        env.settings = settings;
        env.now = [this] { return now; };
        env.reachable = [this](const QUrl &url) {
            asked.push_back(url);
            return reachable;
        };
        env.schedule = [this](double seconds, std::function<void()> block) {
            delays.push_back(seconds);
            scheduled.push_back(std::move(block));
        };
        env.screenCount = [] { return 2; };
        env.machineRoot = machine;
        setAppStatsEnvironment(env);
        ::setenv("KORVANE_ROOT", machine.c_str(), 1);
        // The identifier is cached for the whole process. Forgetting it keeps one from an earlier
        // test's machine folder out of this one.
        forgetAnonymousIDForTesting();
    }
    ~StatsBench()
    {
        // Comes first, so that an upload still under way can finish while the settings and the
        // environment it started with are in place.
        waitUntil(noUploadRunning);
        setAppStatsEnvironment({});
        ::unsetenv("KORVANE_ROOT");
        forgetAnonymousIDForTesting();
    }
    // Runs the check on a thread of its own, as the background queue does,
    // while this thread's event loop serves the calendar and the upload.
    void runCheckInBackground()
    {
        runInBackground([] { QMAppStatsSendIfDue(); });
    }
    // Runs a stored block on a worker thread, as runCheckInBackground does for a direct check.
    void runScheduled(size_t i) { runInBackground(scheduled.at(i)); }
    // Runs the work on a worker thread while this thread keeps handling events, and returns once
    // the work has ended. Joining at once would block the event loop the work may be waiting for.
    void runInBackground(const std::function<void()> &work)
    {
        bool done = false;
        std::thread worker([&] {
            work();
            // The flag is set by a queued call on the main thread, the same thread that reads it
            // in waitUntil, so it needs no lock.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [&] { done = true; }, Qt::QueuedConnection);
        });
        waitUntil([&] { return done; });
        worker.join();
    }
};

} // namespace

TEST(AppStats, DueFromTheStartOfTheSeventhDayInTheLocalCalendar)
{
    struct Case
    {
        const char *zone;
        SystemTime last;
        SystemTime due;
    };
    // Monday 7 December 2026 at noon; Monday 23 March 2026 at noon, the
    // week in which Berlin moves its clocks forward (Sunday the 29th).
    std::vector<Case> cases;
    {
        // The zone has to be in force while localTime computes the case, hence a block for each
        // zone.
        TimeZone tz("UTC");
        cases.push_back({"UTC", localTime(2026, 12, 7, 12), localTime(2026, 12, 14, 0)});
    }
    {
        TimeZone tz("Europe/Berlin");
        cases.push_back({"Europe/Berlin", localTime(2026, 3, 23, 12), localTime(2026, 3, 30, 0)});
        // The autumn case: Berlin moves its clocks back on Sunday 25 October 2026, so this week is
        // an hour longer than 7 x 24 hours.
        cases.push_back({"Europe/Berlin", localTime(2026, 10, 19, 12), localTime(2026, 10, 26, 0)});
    }
    // Berlin's Monday 30 March starts at 22:00 UTC on the 29th, an hour
    // before 7 x 24 hours after the 23rd's midnight.
    EXPECT_EQ(cases[1].due, utcTime(2026, 3, 29, 22));
    // Midnight on the 26th is 23:00 UTC, as Berlin is then one hour ahead. Counting 168 hours from
    // the 19th's midnight would give 22:00.
    EXPECT_EQ(cases[2].due, utcTime(2026, 10, 25, 23));
    for (const Case &c : cases) {
        // The due date is computed in the current zone, so the case's zone is set again for the
        // call.
        TimeZone tz(c.zone);
        EXPECT_EQ(appStatsDueDate(c.last), c.due) << c.zone;
    }
    // Without an earlier post the due date lies in the past, which makes the first check due at
    // once.
    EXPECT_LT(appStatsDueDate(std::nullopt), std::chrono::system_clock::now());
}

TEST(AppStats, CheckRunsOnlyWhenDue)
{
    TimeZone tz("Europe/Berlin");
    StatsBench bench;
    // Never sent: due at once.
    bench.reachable = false;
    // With the host unreachable the check stops after asking, so this test needs no server and
    // stores no date.
    bench.runCheckInBackground();
    ASSERT_EQ(bench.asked.size(), 1u);
    EXPECT_EQ(bench.asked[0].path(), "/resources/stats/appstats.php");
    EXPECT_EQ(bench.asked[0].scheme(), "https");

    // Sent Monday noon before the clock change: not yet due on Sunday
    // 23:59:59 nor at the Monday's first moment, due a second later.
    bench.settings->set(kQMASLastKey, dateValue(localTime(2026, 3, 23, 12)));
    // The first moment of the seventh day. The check must be strictly later than this.
    const SystemTime due = localTime(2026, 3, 30, 0);
    for (const auto &[when, expectAsked] : std::vector<std::pair<SystemTime, bool>>{
             {due - std::chrono::seconds(1), false},
             {due, false},
             {due + std::chrono::seconds(1), true},
         }) {
        // Cleared for each moment, so the count below belongs to this check alone.
        bench.asked.clear();
        bench.now = when;
        bench.runCheckInBackground();
        EXPECT_EQ(bench.asked.size(), expectAsked ? 1u : 0u);
    }
}

TEST(AppStats, ScheduledCheckPostsTheProfileAndRemembersOnlyAReply)
{
    StatsBench bench;
    writeBelow(bench.machine, "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    writeBelow(bench.machine, "/usr/share/misc/pci.ids", kPciIds);
    // The driver's 256 MiB must win over the 16 MiB range, which is also below the smallest size
    // that counts.
    addDevice(
        bench.machine,
        {"0000:01:00.0", "0x030000", "0x10de", "0x1c82", 256 * MiB, bar(0xe0000000, 16 * MiB)});
    writeBelow(bench.machine, "/proc/meminfo", "MemTotal:       16384000 kB\n");

    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    // Points the service at the loopback server, so the post goes there and not to the default
    // host.
    bench.settings->set(kQMServiceURLKey, Value(server.url("").toString().toStdString()));

    QMAppStatsSchedule();
    // Scheduling alone only registers one block with a delay of five seconds; no request may have
    // been sent yet.
    ASSERT_EQ(bench.delays, std::vector<double>{5.0});
    EXPECT_TRUE(server.requests().isEmpty());

    // The first post gets no reply: nothing remembered.
    server.setAnswers({{HttpAnswer::Close}});
    bench.runScheduled(0);
    // Both conditions are needed: the server sees the request before the upload has ended, and
    // only after its end is it certain that no date was stored.
    ASSERT_TRUE(waitUntil([&] { return !server.requests().isEmpty() && noUploadRunning(); }));
    EXPECT_FALSE(bench.settings->contains(kQMASLastKey));
    // A copy of the first request, whose body is examined at the end of the test.
    const kr::test::HttpRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/resources/stats/appstats.php");
    EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; boundary=0xKhTmLbOuNdArY");

    // A reply: its date is remembered.
    server.setAnswers({{HttpAnswer::Reply, 200, "ok"}});
    const qsizetype before = server.requests().size();
    // An hour later than the first attempt, so the stored date shows which of the two posts it
    // came from.
    bench.now = utcTime(2026, 12, 14, 13);
    // Still due, because the failed post left no date behind.
    bench.runCheckInBackground();
    ASSERT_TRUE(
        waitUntil([&] { return bench.settings->contains(kQMASLastKey) && noUploadRunning(); }));
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(bench.settings->value(kQMASLastKey), dateValue(bench.now));

    // The body is taken apart by the fixed boundary. The names are compared as a list, so a
    // changed order, a missing field or an extra one fails.
    const auto fields = multipartFields(request.body, "0xKhTmLbOuNdArY");
    QList<QByteArray> names;
    for (const auto &f : fields)
        names.append(f.first);
    EXPECT_EQ(names,
              (QList<QByteArray>{"qmProduct", "appName",    "appVersion", "appBuild",   "app64bit",
                                 "OS",        "osVersion",  "model",      "ramMB",      "ncpu",
                                 "cpu64bit",  "cpuFreqMHz", "cputype",    "cpusubtype", "nDisplay",
                                 "ngpu",      "vramMB",     "anonID",     "lang",       "country",
                                 "tz"}));
    // The order is settled by now, so a map is enough to look up single values.
    QMap<QByteArray, QByteArray> values;
    for (const auto &f : fields)
        values[f.first] = f.second;
    EXPECT_EQ(values["OS"], "linux");
    EXPECT_EQ(values["app64bit"], "1");
    // The version must be cut to three numbers, without any suffix of the kernel release.
    EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(values["osVersion"]).hasMatch())
        << values["osVersion"].toStdString();
    // The fake meminfo gives 16384000 kB, and divided by 1024 that is 16000.
    EXPECT_EQ(values["ramMB"], "16000");
    EXPECT_EQ(values["cputype"], "0");
    EXPECT_EQ(values["cpusubtype"], "0");
    EXPECT_EQ(values["nDisplay"], "2");
    EXPECT_EQ(values["ngpu"], "1");
    EXPECT_EQ(values["vramMB"], "256");
    // 40 hexadecimal digits of a SHA-1 and the five dashes between its six groups.
    EXPECT_EQ(values["anonID"].size(), 45);
    EXPECT_NE(values["anonID"], kQMNoAnonymousID);
}

TEST(AppStats, UnreachableHostPostsNothing)
{
    StatsBench bench;
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    // The server would answer, so the missing date below can only come from the check not posting.
    server.setAnswers({{HttpAnswer::Reply, 200, "ok"}});
    bench.settings->set(kQMServiceURLKey, Value(server.url("").toString().toStdString()));
    bench.reachable = false;
    bench.runCheckInBackground();
    EXPECT_EQ(bench.asked.size(), 1u);
    EXPECT_FALSE(bench.settings->contains(kQMASLastKey));
    // The next, reachable check is the first post the server sees.
    bench.reachable = true;
    bench.runCheckInBackground();
    ASSERT_TRUE(
        waitUntil([&] { return bench.settings->contains(kQMASLastKey) && noUploadRunning(); }));
    EXPECT_EQ(server.requests().size(), 1);
    // One connection in all shows that the unreachable check did not even open one.
    EXPECT_EQ(server.connections(), 1);
}

TEST(AppStats, WithoutMachineIdentifierTheProfileCarriesTheFixedText)
{
    StatsBench bench;
    // Builds a whole new profile at each call, so the second call can pick up the file written in
    // between.
    auto anonID = [] {
        for (const auto &[name, value] : QMAppStatsCopyProfile({}))
            if (name == "anonID")
                return value.toString();
        return QString();
    };
    EXPECT_EQ(anonID(), kQMNoAnonymousID);
    // A later call tries again.
    writeBelow(bench.machine, "/etc/machine-id", "00112233445566778899aabbccddeeff\n");
    // The 32 digits in the file stand for 16 bytes, and the identifier is made from those bytes,
    // not from the text.
    EXPECT_EQ(anonID(),
              anonymousIDFromMachineBytes(QByteArray::fromHex("00112233445566778899aabbccddeeff")));
}

TEST(GPUInfo, DisplayControllersOfAFakeSysfsTree)
{
    struct Case
    {
        const char *what;
        std::vector<FakePciDevice> devices;
        size_t count;
        uint64_t vram;
        bool discrete;
        bool active;
        // Empty means that the name is not checked in this case.
        QString model;
    } cases[] = {
        {"driver's count: discrete",
         {{"0000:01:00.0",
           "0x030000",
           "0x10de",
           "0x1c82",
           256 * MiB,
           bar(0xe0000000, 16 * MiB),
           "1"}},
         1,
         256 * MiB,
         true,
         true,
         "NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]"},
        {"a 256 MiB range without the driver's count: not discrete",
         {{"0000:00:02.0",
           "0x030000",
           "0x8086",
           "0x0162",
           {},
           bar(0xf0000000, 4 * MiB) + bar(0xd0000000, 256 * MiB) + bar(0xf000, 64, false),
           "1"}},
         1,
         256 * MiB,
         false,
         true,
         "Intel Corporation Xeon E3-1200 v2/3rd Gen Core processor Graphics Controller"},
        {"the last large range counts; I/O and the ROM do not",
         {{"0000:00:02.0",
           "0x030200",
           "0x1234",
           "0x5678",
           {},
           bar(0xc0000000, 128 * MiB) + kEmptyBar + bar(0xa0000000, 64 * MiB) + kEmptyBar
               + bar(0x1000, 512 * MiB, false) + kEmptyBar + bar(0x80000000, 1024 * MiB)}},
         1,
         64 * MiB,
         false,
         false,
         "UNKNOWN"},
        {"ranges below 64 MiB give 0",
         {{"0000:00:02.0", "0x030000", "0x8086", "0x0162", {}, bar(0xf0000000, 32 * MiB)}},
         1,
         0,
         false,
         false,
         ""},
        {"no display device",
         {{"0000:00:1f.0", "0x060100"}, {"0000:02:00.0", "0x020000"}},
         0,
         0,
         false,
         false,
         ""},
    };
    for (const Case &c : cases) {
        // Each case gets a folder of its own, so devices of an earlier case cannot be counted.
        kr::test::TempDir dir;
        writeBelow(dir.path(), "/usr/share/misc/pci.ids", kPciIds);
        for (const FakePciDevice &d : c.devices)
            addDevice(dir.path(), d);
        const auto gpus = QMGPUCopyInfo(dir.path());
        ASSERT_EQ(gpus.size(), c.count) << c.what;
        // An empty result has no first entry to look at.
        if (c.count == 0)
            continue;
        // In the case with several ranges, 128 MiB is replaced by the later 64 MiB, which is
        // exactly the smallest size accepted. The 512 MiB row is I/O, and the 1024 MiB row is the
        // seventh, the ROM, so 64 MiB remains.
        EXPECT_EQ(gpus[0].vram, c.vram) << c.what;
        EXPECT_EQ(gpus[0].discrete, c.discrete) << c.what;
        EXPECT_EQ(gpus[0].active, c.active) << c.what;
        EXPECT_FALSE(gpus[0].hdcp.has_value()) << c.what;
        if (!c.model.isEmpty()) {
            EXPECT_EQ(gpus[0].model, c.model) << c.what;
        }
        EXPECT_EQ(
            gpus[0].path,
            QString::fromStdString(dir.path() + "/sys/bus/pci/devices/" + c.devices[0].address));
    }
}

// Two controllers, one measured by its range and one by the driver's count, must both be counted,
// while the memory reported is that of the larger.
TEST(GPUInfo, ProfileCountsAndTakesTheLargestMemory)
{
    StatsBench bench;
    writeBelow(bench.machine, "/usr/share/misc/pci.ids", kPciIds);
    addDevice(
        bench.machine,
        {"0000:00:02.0", "0x030000", "0x8086", "0x0162", {}, bar(0xd0000000, 256 * MiB), "1"});
    addDevice(bench.machine,
              {"0000:01:00.0",
               "0x030200",
               "0x10de",
               "0x1c82",
               4096 * MiB + 5,
               bar(0xe0000000, 16 * MiB)});
    QMap<QString, QVariant> values;
    for (const auto &[name, value] : QMAppStatsCopyProfile({}))
        values[name] = value;
    EXPECT_EQ(values["ngpu"].toULongLong(), 2u);
    // The driver's count is five bytes above 4096 MiB, so the division must round down. Adding the
    // two devices would give 4352.
    EXPECT_EQ(values["vramMB"].toULongLong(), 4096u);
}

TEST(GPUInfo, TheSystemsPciIdListNamesAKnownDevice)
{
    // This test reads the real machine's list, so it is skipped where neither file is installed.
    if (!QFile::exists("/usr/share/misc/pci.ids") && !QFile::exists("/usr/share/hwdata/pci.ids"))
        GTEST_SKIP() << "no PCI ID list installed (Debian package pci.ids)";
    EXPECT_EQ(pciDeviceName("", 0x10de, 0x1c82), "NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]");
    // A pair that is not listed gives none, not a text with only the vendor.
    EXPECT_EQ(pciDeviceName("", 0xffff, 0x0001), std::nullopt);
}

TEST(AnonymousID, MatchesPythonsSha1AndStaysTheSame)
{
    StatsBench bench;
    // There is no machine-id file yet. This failure must not be remembered, or the call after the
    // file is written would fail too.
    EXPECT_EQ(QMCopyAnonymousID(), std::nullopt);
    const std::string machineID = "5f2b8c0d9e4a47b1a3c6d7e8f9012345";
    writeBelow(bench.machine, "/etc/machine-id", machineID + "\n");
    const auto id = QMCopyAnonymousID();
    ASSERT_TRUE(id.has_value());
    // Upper-case digits in groups of 8, 4, 4, 4, 12 and 8, which add up to the 40 digits of a
    // SHA-1.
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}-"
                                   "[0-9A-F]{8}$")
                    .match(*id)
                    .hasMatch())
        << id->toStdString();

    // Computes the same identifier independently: SHA-1 over the machine bytes followed by the
    // salt, in upper case, cut at 8, 12, 16, 20 and 32.
    const std::string script
        = "import hashlib,sys\n"
          "h=hashlib.sha1(bytes.fromhex(sys.argv[1])+bytes.fromhex(sys.argv[2])).hexdigest().upper("
          ")\n"
          "print('-'.join([h[0:8],h[8:12],h[12:16],h[16:20],h[20:32],h[32:40]]))\n";
    const auto result
        = kr::test::runCommand(kr::test::pythonProgram() + " -c " + kr::test::shellQuote(script)
                               + " " + machineID + " " + anonymousIDSalt().toHex().toStdString());
    ASSERT_TRUE(result.ok()) << result.err;
    // Python's print ends its output with a line feed, so one is added to the identifier.
    EXPECT_EQ(id->toStdString() + "\n", result.out);
    EXPECT_NE(id->toStdString().find(machineID), 0u);

    // Kept for the life of the process, whatever the file says later.
    writeBelow(bench.machine, "/etc/machine-id", "ffffffffffffffffffffffffffffffff\n");
    EXPECT_EQ(QMCopyAnonymousID(), id);
    // Concurrent first calls agree.
    forgetAnonymousIDForTesting();
    // Sized before the threads start, so the references stay valid, and each thread writes to an
    // element of its own.
    std::vector<std::optional<QString>> seen(8);
    std::vector<std::thread> threads;
    for (auto &s : seen)
        threads.emplace_back([&s] { s = QMCopyAnonymousID(); });
    // All threads must have ended before their results are read.
    for (auto &t : threads)
        t.join();
    for (const auto &s : seen)
        EXPECT_EQ(s, seen[0]);
    // Eight empty results would agree as well, so one is checked to hold a value.
    EXPECT_TRUE(seen[0].has_value());
}
