// The log file: byte-order mark, date lines with the UTC offset, banner,
// level tags, rotation and the refusal of planted links and foreign folders.

#include "framework/logfile.h"
#include "platform/fileio.h"
#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;

namespace {

// The mark is three bytes long, which is why the tests cut the text at offset 3 before splitting
// it into lines.
const std::string kBom = "\xEF\xBB\xBF";

// A file that cannot be read gives a text no test expects, so a comparison fails with a readable
// message and a missing file is not taken for an empty one.
std::string slurp(const std::string &path)
{
    auto text = readFileText(path);
    return text ? *text : std::string("<missing>");
}

void writeText(const std::string &path, const std::string &text)
{
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the caller goes on. Earlier content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// Splits at newlines without keeping them. A final newline adds no empty line: "a\nb\n" gives two
// lines, so the tests can count date lines and entries exactly.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Sets TZ for this process and restores it afterwards.
class ScopedTz
{
public:
    // TZ applies to the whole process, log queue included, and tzset makes the C library read it
    // again. Entries written under a zone must therefore be flushed before the object goes away.
    explicit ScopedTz(const char *tz)
    {
        if (const char *old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set; an empty TZ would mean UTC rather than the system's zone.
    std::optional<std::string> m_old;
};

// "YYYY-MM-DD HH:00:00 +HMM"
bool isDateLine(const std::string &line)
{
    // The end offset must start at 0: if the digits after the sign are missing, sscanf still
    // reports five conversions, but the offset stays 0 and the length check below refuses the
    // line.
    int y = 0, mo = 0, d = 0, h = 0, end = 0;
    char sign = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:00:00 %c%*d%n", &y, &mo, &d, &h, &sign, &end)
        != 5)
        return false;
    // The whole line must have been read, so trailing text is refused. The dash at index 4 demands
    // a year of four characters, as "%4d" would also take fewer.
    return size_t(end) == line.size() && (sign == '+' || sign == '-') && line[4] == '-';
}

// The text after an entry's ":MM:SS.mmm: " prefix; none for other lines.
std::optional<std::string> entryBody(const std::string &line)
{
    // The cast keeps bytes above 127 from becoming negative, which isdigit does not allow.
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
    // The second and third places of the milliseconds may be blank, so ":05:09.7  : text" counts
    // as an entry too.
    auto digitOrBlank = [&](size_t i) { return digit(i) || line[i] == ' '; };
    if (line.size() < 12 || line[0] != ':' || !digit(1) || !digit(2) || line[3] != ':' || !digit(4)
        || !digit(5) || line[6] != '.' || !digit(7) || !digitOrBlank(8) || !digitOrBlank(9)
        || line.compare(10, 2, ": ") != 0)
        return std::nullopt;
    // Ten characters of time and the two of ": " make 12; what follows is the tag and the text, or
    // the bare banner.
    return line.substr(12);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(LogFile, NewFileStartsWithMarkDateLineAndBanner)
{
    test::TempDir dir;
    const std::string path = dir.file("Korvane.log");
    qmlog_handle *log = QMLogFileCreate(path.c_str(), 7);
    ASSERT_NE(log, nullptr);
    QMLogFileWrite(log, 3, "hello");
    // Entries pass through a queue, so the file is only read after a flush.
    QMLogFileFlush(log);
    const std::string text = slurp(path);
    ASSERT_EQ(text.substr(0, 3), kBom);
    auto l = lines(text.substr(3));
    ASSERT_EQ(l.size(), 3u) << text;
    EXPECT_TRUE(isDateLine(l[0])) << l[0];
    // The banner entry carries no tag, not even the blank of an empty one.
    const auto banner = entryBody(l[1]);
    ASSERT_TRUE(banner) << l[1];
    EXPECT_TRUE(banner->starts_with("**** ") && banner->ends_with(") ****")) << l[1];
    // With the default level 3 this entry is just let through, and it follows the date line and
    // the banner as the third line.
    EXPECT_EQ(entryBody(l[2]), "[I] hello") << l[2];
    QMLogFileRelease(log);

    // Opening it again (no rotation) appends without a second mark.
    qmlog_handle *again = QMLogFileCreate(path.c_str(), QMLogOpenByteOrderMark);
    ASSERT_NE(again, nullptr);
    QMLogFileWrite(again, 2, "second");
    QMLogFileFlush(again);
    const std::string more = slurp(path);
    // The old text must be an exact prefix of the new one, which proves that reopening neither cut
    // nor rewrote the file.
    EXPECT_EQ(more.substr(0, text.size()), text);
    // The search begins behind the mark at the start, so any hit would be a second one.
    EXPECT_EQ(more.find(kBom, 3), std::string::npos);
    EXPECT_NE(more.find("[W] second\n"), std::string::npos);
}

TEST(LogFile, LevelTagsAndFiltering)
{
    test::TempDir dir;
    const std::string path = dir.file("levels.log");
    qmlog_handle *log = QMLogFileCreate(path.c_str(), 0);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(QMLogFileLevel(log), 3u);
    QMLogFileWrite(log, 4, "dropped at level 3");
    QMLogFileSetLevel(log, 17); // ignored, writes nothing
    QMLogFileSetLevel(log, 16);
    // The change happens on the queue; printf-style entries read the level
    // at the call.
    QMLogFileFlush(log);
    // Eighteen calls, of which the last lies above level 16 and is dropped. The 17 others and the
    // entry about the changed level give the 18 entries counted below.
    for (unsigned level = 0; level <= 17; ++level)
        QMLogFileWritef(log, level, "level %u", level);
    QMLogFileFlush(log);
    EXPECT_EQ(QMLogFileLevel(log), 16u);

    // Indexed by level. Levels 5 to 9 and 11 to 14 have no tag of their own.
    const char *expectedTags[] = {
        "[C]", "[E]", "[W]", "[I]", "[U]", "", "", "", "", "", "[V]", "", "", "", "", "[D]", "[T]"};
    std::vector<std::string> entries;
    for (const auto &line : lines(slurp(path))) {
        if (auto body = entryBody(line))
            entries.push_back(*body);
    }
    ASSERT_EQ(entries.size(), 18u) << slurp(path);
    // The notice about the change carries the tag of the new level: "[T]" for 16 here, and "[D]"
    // for 15 at the end of the test.
    EXPECT_EQ(entries[0], "[T] log level changed");
    for (unsigned level = 0; level <= 16; ++level) {
        // An empty tag keeps its blanks: two blanks before the text.
        const std::string tag = expectedTags[level];
        // Shifted by one because entry 0 is the notice about the level.
        EXPECT_EQ(entries[level + 1], tag + " level " + std::to_string(level)) << level;
    }
    EXPECT_EQ(slurp(path).find("level 17"), std::string::npos);
    // Levels above 16 share the last tag, so the lookup does not run past the known levels.
    EXPECT_STREQ(QMLogLevelTag(20), "[T]");

    QMLogFileSetLevel(log, 15);
    QMLogFileFlush(log);
    EXPECT_NE(slurp(path).find(": [D] log level changed\n"), std::string::npos);
}

TEST(LogFile, NewlinesAndTheLengthLimit)
{
    test::TempDir dir;
    const std::string path = dir.file("text.log");
    qmlog_handle *log = QMLogFileCreate(path.c_str(), 0);
    ASSERT_NE(log, nullptr);
    // The newline already in the text must not be doubled; an extra empty line would break the
    // count of five: one date line and four entries.
    QMLogFileWrite(log, 1, "ends with newline\n");
    QMLogFileWrite(log, 1, "");
    QMLogFileWritef(log, 1, "%s", std::string(5000, 'x').c_str());
    QMLogFileWrite(log, 1, std::string(5000, 'y')); // only printf-style entries are cut
    QMLogFileFlush(log);
    auto l = lines(slurp(path));
    ASSERT_EQ(l.size(), 5u);
    EXPECT_TRUE(l[1].ends_with("[E] ends with newline"));
    EXPECT_TRUE(l[2].ends_with("[E] "));
    // What remains after the prefix and the four characters of "[E] " is the length of the text:
    // 5000 characters are cut to 4095.
    EXPECT_EQ(l[3].size() - l[3].find("[E] ") - 4, 4095u);
    EXPECT_EQ(l[4].size() - l[4].find("[E] ") - 4, 5000u);
}

TEST(LogFile, DateLineCarriesTheUtcOffset)
{
    // The offset is given in seconds east of UTC and written as a sign, the hours without padding
    // and two digits of minutes: 3600 gives "+100", and 3 * 3600 + 1800 west gives "-330".
    EXPECT_EQ(QMLogDateLine(2024, 5, 1, 9, 3600), "2024-05-01 09:00:00 +100\n");
    EXPECT_EQ(QMLogDateLine(2024, 5, 1, 9, -(3 * 3600 + 1800)), "2024-05-01 09:00:00 -330\n");
    EXPECT_EQ(QMLogDateLine(2024, 12, 31, 23, 19800), "2024-12-31 23:00:00 +530\n");
    EXPECT_EQ(QMLogDateLine(2024, 1, 2, 0, 0), "2024-01-02 00:00:00 +000\n");
    // Half an hour west keeps its sign.
    EXPECT_EQ(QMLogDateLine(2024, 1, 2, 0, -1800), "2024-01-02 00:00:00 -030\n");

    // Real files under two time zones, one with a half-hour offset.
    struct Zone
    {
        const char *tz;
        const char *offset;
    };
    // In a POSIX TZ string the number is what must be added to local time to get UTC, so its sign
    // is the reverse of the usual one: "-5:30" lies east and is logged as "+530".
    for (const Zone &zone :
         {Zone{"<+0530>-5:30", "+530"}, Zone{"<-0330>3:30", "-330"}, Zone{"<+01>-1", "+100"}}) {
        ScopedTz tz(zone.tz);
        test::TempDir dir;
        const std::string path = dir.file("tz.log");
        const time_t now = ::time(nullptr);
        qmlog_handle *log = QMLogFileCreate(path.c_str(), 0);
        ASSERT_NE(log, nullptr);
        QMLogFileWrite(log, 3, "one");
        QMLogFileWrite(log, 3, "two");
        QMLogFileFlush(log);
        auto l = lines(slurp(path));
        // Two entries in the same hour share one date line (unless the hour
        // turned between them).
        ASSERT_GE(l.size(), 3u);
        tm local{};
        ::localtime_r(&now, &local);
        char expected[64];
        std::snprintf(expected,
                      sizeof expected,
                      "%d-%02d-%02d %02d:00:00 %s",
                      local.tm_year + 1900,
                      local.tm_mon + 1,
                      local.tm_mday,
                      local.tm_hour,
                      zone.offset);
        // Three lines are one date line and two entries. A fourth means that the hour turned
        // between the entries, and then the exact hour is not compared.
        if (l.size() == 3u) {
            EXPECT_EQ(l[0], expected) << zone.tz;
        }
        EXPECT_TRUE(isDateLine(l[0])) << l[0];
        EXPECT_NE(l[0].find(zone.offset), std::string::npos) << l[0];
    }
    // The named zones too, when the machine has them.
    if (::access("/usr/share/zoneinfo/Asia/Kolkata", R_OK) == 0) {
        // This zone has the same offset all year, so the expected text does not depend on the day
        // of the test.
        ScopedTz tz("Asia/Kolkata");
        test::TempDir dir;
        qmlog_handle *log = QMLogFileCreate(dir.file("k.log").c_str(), 0);
        ASSERT_NE(log, nullptr);
        QMLogFileWrite(log, 3, "x");
        QMLogFileFlush(log);
        EXPECT_NE(slurp(dir.file("k.log")).find(":00:00 +530\n"), std::string::npos);
    }
}

TEST(LogFile, ChangeOfOffsetInTheSameHourWritesANewDateLine)
{
    // Offsets 0 and one minute east (or west in the last minute of the
    // hour) keep both entries in the same local hour.
    const time_t now = ::time(nullptr);
    tm utc{};
    ::gmtime_r(&now, &utc);
    // Within the last two seconds the hour could turn between the entries, and a new date line
    // would then prove nothing about the offset.
    if (utc.tm_min == 59 && utc.tm_sec >= 58)
        GTEST_SKIP() << "too close to the hour to keep both entries in one local hour";
    // At 10:20 one minute east is 10:21, still the same hour. At 10:59 it would be 11:00, so the
    // test goes west to 10:58 instead.
    const bool east = utc.tm_min < 59;
    test::TempDir dir;
    const std::string path = dir.file("offset.log");
    qmlog_handle *log = nullptr;
    {
        ScopedTz tz("<+00>0");
        log = QMLogFileCreate(path.c_str(), 0);
        ASSERT_NE(log, nullptr);
        QMLogFileWrite(log, 3, "before");
        QMLogFileWrite(log, 3, "still");
        QMLogFileFlush(log);
    }
    {
        // The same log stays open while the zone changes, so the new date line can only come from
        // comparing the offset at each entry, not from opening the file.
        ScopedTz tz(east ? "<+0001>-0:01" : "<-0001>0:01");
        QMLogFileWrite(log, 3, "after");
        QMLogFileFlush(log);
    }
    auto l = lines(slurp(path));
    // A date line, "before", "still", the second date line and "after". One date line before the
    // first two entries shows that an unchanged offset writes none.
    ASSERT_EQ(l.size(), 5u) << slurp(path);
    EXPECT_TRUE(l[0].ends_with(" +000"));
    EXPECT_TRUE(l[3].ends_with(east ? " +001" : " -001")) << l[3];
    EXPECT_TRUE(l[4].ends_with("[I] after"));
}

TEST(LogFile, RotationKeepsCopiesZeroToFour)
{
    test::TempDir dir;
    const std::string path = dir.file("Korvane.log");
    // Each file holds its own old number, so the contents tell afterwards where every copy went.
    writeText(path, "current");
    for (int n = 0; n <= 4; ++n)
        writeText(dir.file("Korvane" + std::to_string(n) + ".log"), "copy " + std::to_string(n));
    qmlog_handle *log = QMLogFileCreate(path.c_str(), 7);
    ASSERT_NE(log, nullptr);
    QMLogFileFlush(log);
    // The current file becomes copy 0 and copy n becomes n + 1. The former copy 4 is dropped,
    // which is why no copy 5 may exist.
    EXPECT_EQ(slurp(dir.file("Korvane0.log")), "current");
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(slurp(dir.file("Korvane" + std::to_string(n) + ".log")),
                  "copy " + std::to_string(n - 1));
    EXPECT_EQ(::access(dir.file("Korvane5.log").c_str(), F_OK), -1);
    EXPECT_EQ(slurp(path).substr(0, 3), kBom);

    // Without an extension the bare number is appended.
    const std::string bare = dir.file("plain");
    writeText(bare, "old");
    writeText(dir.file("plain0"), "older");
    // Here the rotation is called by itself, without opening a log, so the name "plain" must be
    // free afterwards.
    QMLogFileRotate(dir.path().c_str(), "plain", nullptr, 4);
    EXPECT_EQ(slurp(dir.file("plain0")), "old");
    EXPECT_EQ(slurp(dir.file("plain1")), "older");
    EXPECT_EQ(::access(bare.c_str(), F_OK), -1);

    // A missing file is not rotated.
    test::TempDir fresh;
    // If copies were shifted although there is no current file, each such start would push a good
    // copy towards the end.
    writeText(fresh.file("Korvane0.log"), "keep");
    ASSERT_NE(QMLogFileCreate(fresh.file("Korvane.log").c_str(), 7), nullptr);
    EXPECT_EQ(slurp(fresh.file("Korvane0.log")), "keep");
}

TEST(LogFile, APrivateLogIsGroupReadableOnlyAndBeginsAgainAtItsSizeLimit)
{
    test::TempDir dir;
    const std::string path = dir.file("Korvane.log");
    writeText(path, "from before\n");
    ::chmod(path.c_str(), 0644);
    // The file exists with mode 0644, so the private flag has to correct the mode of what it finds
    // and not just create new files with the right one.
    qmlog_handle *log = QMLogFileCreate(path.c_str(), 3 | QMLogOpenPrivate);
    ASSERT_NE(log, nullptr);
    QMLogFileSetSizeLimit(log, 4096);
    // An entry takes 1018 bytes: 12 of time, 4 of tag, 1001 of text and the newline. Ten of them
    // exceed the limit of 4096, so the file must begin again on the way.
    const std::string entry(1000, 'e');
    for (int i = 0; i < 10; ++i)
        QMLogFileWrite(log, 3, entry + std::to_string(i));
    QMLogFileFlush(log);
    struct stat st
    {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The margin of 1100 leaves room for one entry that crosses the limit and a date line of 25
    // bytes, 1043 together.
    EXPECT_LT(st.st_size, 4096 + 1100);
    // Every entry is in one of the copies or the file itself, in order.
    std::string all;
    // Read from the highest number down, since the highest copy is the oldest; the joined text is
    // then in the order of writing. Copies that do not exist add only the "<missing>" text.
    for (int n = 4; n >= 0; --n)
        all += slurp(dir.file("Korvane" + std::to_string(n) + ".log"));
    all += slurp(path);
    size_t at = 0;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Each search starts at the previous hit, so an entry written out of order is not found.
        at = all.find(entry + std::to_string(i), at);
        ASSERT_NE(at, std::string::npos);
    }
    // The copies must be as private as the file, or old entries could be read by everyone after a
    // rotation.
    ASSERT_EQ(::stat(dir.file("Korvane0.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_LT(all.find("from before\n"), all.find(entry + "0"));
}

TEST(LogFile, PlantedLinksAreRefused)
{
    test::TempDir dir;
    test::TempDir elsewhere;
    // The target lies in another folder with a mode of its own, so a change of content, owner or
    // mode made through the link would show in the checks at the end.
    const std::string target = elsewhere.file("precious");
    writeText(target, "untouched");
    ::chmod(target.c_str(), 0600);
    const std::string path = dir.file("Korvane.log");

    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    // These flags leave the name in place, so the log would have to open the link itself; the call
    // must return null instead.
    EXPECT_EQ(QMLogFileCreate(path.c_str(), QMLogOpenByteOrderMark | QMLogOpenHeader), nullptr);

    // With rotation the link is renamed as the link it is; a new file takes
    // its name and the target stays as it was.
    qmlog_handle *log = QMLogFileCreate(path.c_str(), 7);
    ASSERT_NE(log, nullptr);
    QMLogFileWrite(log, 3, "into the new file");
    QMLogFileFlush(log);
    struct stat st
    {};
    // lstat describes the link itself, whereas stat would follow it and report the target as a
    // regular file.
    ASSERT_EQ(::lstat(dir.file("Korvane0.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A second name for another file (a hard link) is refused too.
    test::TempDir hard;
    const std::string victim = hard.file("victim");
    writeText(victim, "untouched");
    // A hard link looks like any regular file of the same owner; only its link count of 2 tells
    // that the file has a second name.
    ASSERT_EQ(::link(victim.c_str(), hard.file("Korvane.log").c_str()), 0);
    EXPECT_EQ(QMLogFileCreate(hard.file("Korvane.log").c_str(), 0), nullptr);

    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // Read last, after the refused calls and the one that wrote an entry, so the check covers them
    // together.
    EXPECT_EQ(slurp(target), "untouched");
    EXPECT_EQ(slurp(victim), "untouched");
}

TEST(LogFile, AsRootAFolderOfAnotherUserIsRefused)
{
    KR_REQUIRE_ROOT();
    test::TempDir dir;
    const std::string folder = dir.file("logs");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), 1000, 1000), 0);
    EXPECT_EQ(QMLogFileCreate((folder + "/Korvane.log").c_str(), 7), nullptr);
    // Each step changes one thing. The owner is right again here, so the next refusal can only
    // come from the mode 0777, and the success at the end shows that nothing else was in the way.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(QMLogFileCreate((folder + "/Korvane.log").c_str(), 7), nullptr);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_NE(QMLogFileCreate((folder + "/Korvane.log").c_str(), 7), nullptr);
}

// The application's log file, opened by the test program as the daemon
// opens it.
CapturedOutput runCreateLog(const std::string &folder, const std::string &ruid = {})
{
    SpawnOptions options;
    options.argv = {KR_FRAMEWORK_APP};
    std::vector<std::string> env = {"KR_APP_MODE=createlog", "KR_LOG_FOLDER=" + folder};
    // The variable is left out, not set to an empty text, when no user is given.
    if (!ruid.empty())
        env.push_back("KR_LOG_RUID=" + ruid);
    options.environment = env;
    auto result = captureOutput(options);
    EXPECT_TRUE(result);
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded by
    // EXPECT and the caller gets an empty result to check.
    return result ? *result : CapturedOutput{};
}

TEST(LogFile, ApplicationOpensTheLogWithTheMachineLine)
{
    test::TempDir dir;
    const std::string folder = dir.file("var/log/korvane");
    auto run = runCreateLog(folder);
    ASSERT_TRUE(run.status.success()) << run.out << run.err;
    const std::string text = slurp(folder + "/Korvane.log");
    ASSERT_EQ(text.substr(0, 3), kBom);
    auto l = lines(text.substr(3));
    // The date line, the banner, the machine line and the program's own entry, in this order.
    ASSERT_EQ(l.size(), 4u) << text;
    EXPECT_TRUE(isDateLine(l[0])) << l[0];
    EXPECT_TRUE(contains(l[1], ": **** "));
    const auto machine = entryBody(l[2]);
    ASSERT_TRUE(machine) << l[2];
    EXPECT_TRUE(machine->starts_with("[I] **** ") && machine->ends_with(" RAM ****")) << l[2];
    EXPECT_TRUE(contains(*machine, " CPUs @ ") && contains(*machine, " Mhz, ")
                && contains(*machine, "iB RAM"))
        << l[2];
    EXPECT_TRUE(l[3].ends_with("[I] after the machine line"));

    // Started again: the old file becomes copy 0.
    run = runCreateLog(folder);
    ASSERT_TRUE(run.status.success());
    // The first program has ended, so its text is final and copy 0 must match it byte for byte.
    EXPECT_EQ(slurp(folder + "/Korvane0.log"), text);
    struct stat st
    {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(LogFile, AsRootForAnotherUserTheFileIsTheirsAndTheFolderStaysRoots)
{
    KR_REQUIRE_ROOT();
    test::TempDir dir;
    // The user 1000 needs to be able to pass through the temporary folder to reach the log below
    // it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("logs");
    auto run = runCreateLog(folder, "1000");
    ASSERT_TRUE(run.status.success()) << run.out << run.err;
    struct stat st
    {};
    ASSERT_EQ(::stat((folder + "/Korvane.log").c_str(), &st), 0);
    // The user owns the file and can write to it, but cannot rename or replace it, because that
    // takes write access to the folder, which stays with root.
    EXPECT_EQ(st.st_uid, 1000u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

} // namespace

namespace {

TEST(LogFile, BannerShowsTheBundleVersion)
{
    test::TempDir dir;
    const std::string contents = dir.file("Korvane.app/Contents");
    ASSERT_TRUE(makeDirectories(contents + "/MacOS"));
    writeText(contents + "/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleShortVersionString</key><string>2.1</string>"
              "<key>CFBundleVersion</key><string>210</string></dict></plist>\n");
    // The program is copied to the place of a bundle's executable, so that it can find the
    // Info.plist above from its own location.
    const std::string program = contents + "/MacOS/Korvane";
    auto copy = test::runCommand("cp " + test::shellQuote(KR_FRAMEWORK_APP) + " "
                                 + test::shellQuote(program));
    ASSERT_TRUE(copy.ok()) << copy.err;

    SpawnOptions options;
    options.argv = {program};
    options.environment
        = std::vector<std::string>{"KR_APP_MODE=createlog", "KR_LOG_FOLDER=" + dir.file("logs")};
    auto run = captureOutput(options);
    ASSERT_TRUE(run && run->status.success());
    auto l = lines(slurp(dir.file("logs/Korvane.log")));
    ASSERT_GE(l.size(), 2u);
    const auto banner = entryBody(l[1]);
    ASSERT_TRUE(banner) << l[1];
    // The banner starts with the short version, a slash and the bundle version, here 2.1 and 210
    // from the property list written above.
    EXPECT_TRUE(banner->starts_with("**** 2.1/210 - ") && banner->ends_with(") ****")) << l[1];
}

} // namespace
