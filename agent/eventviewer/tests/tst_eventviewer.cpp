// The event viewer, offscreen, over a log of its own with a manual clock in
// Berlin's time zone: rows on one line in their level's colour, the two
// value transformers, the start of each date range, the errors-only filter
// for loaded and new entries, loads that come back too late, the reload after
// midnight, one observation per setting however often the window was
// reopened, the medium tool tips, the window coming back by itself, and the
// gallery picture.

#include "agent/eventlog.h"
#include "agent/eventviewer/eventviewer.h"
#include "agent/tasks/taskclock.h"
#include "framework/gui/extensions.h"
#include "framework/gui/guiapplication.h"
#include "kittest.h"
#include "tests/support/tempdir.h"
#include "uikit/userdefaultscontroller.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QPalette>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace kr::agent {
namespace {

// Local times in Europe/Berlin as Unix seconds.
constexpr double kMarch31At10 = 1774944000;     // 2026-03-31 10:00 (summer time)
// Midnight is ten hours, 36000 s, before kMarch31At10; the clock changed two days earlier, so this
// day has its full length.
constexpr double kMarch31Midnight = 1774908000; // 2026-03-31 00:00
constexpr double kMarch30Midnight = 1774821600;
// Seven calendar days before 31 March but only 601200 s, not 604800, because the night of the
// change lost an hour.
constexpr double kMarch24Midnight = 1774306800; // before the clock change
constexpr double kFebruary28Midnight = 1772233200;
constexpr double kMarch30Noon = 1774864800;

// The cast drops whatever is finer than the clock's tick; the constants here are whole seconds and
// convert exactly.
SystemTime atUnix(double seconds)
{
    return SystemTime(
        std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(seconds)));
}

double unixOf(SystemTime t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

class ViewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The old zone is kept before it is overwritten, and tzset() makes the C library take up
        // the new one. Without Berlin's rules the midnight constants above would not match local
        // midnights on a machine set to another zone.
        if (const char *tz = std::getenv("TZ"))
            m_savedTZ = tz;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        gui::installMainLoopBridge();
        clock = std::make_shared<tasks::ManualClock>(
            Value::Date::fromUnixTime(kMarch31At10).sinceReferenceDate);
        tasks::TaskClock::install(clock);
        KREventLog::Options options;
        options.folder = dir.path() + "/EventLog";
        // 11:00 on 30 March, an hour before the earliest entry that a test here records.
        options.launchDate = atUnix(kMarch30Noon - 3600);
        options.saveInterval = 0;
        options.center = &center;
        log = std::make_unique<KREventLog>(options);
    }
    void TearDown() override
    {
        // The viewer holds a reference to the log, so it has to go first; the manual clock is
        // taken out only when neither is left to use it.
        viewer.reset();
        log.reset();
        tasks::TaskClock::install(nullptr);
        // A variable that was not set is removed again rather than left empty, so later tests in
        // the process find the environment as it was.
        if (m_savedTZ)
            ::setenv("TZ", m_savedTZ->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Replaces the fixture's viewer. The new one is constructed before the assignment destroys the
    // old one, so a test that stands for a restart calls viewer.reset() first.
    KREventLogViewer &makeViewer()
    {
        KREventLogViewer::Dependencies deps;
        deps.log = log.get();
        deps.defaults = &defaults;
        deps.center = &center;
        // Looks in `attached` at the time of the call, so a test may fill the map before or after
        // making the viewer. The captured fixture outlives the viewer, which TearDown destroys.
        deps.mediumLookup = [this](const std::string &id) -> std::optional<EventMediumLabel> {
            auto it = attached.find(id);
            if (it == attached.end())
                return std::nullopt;
            return it->second;
        };
        viewer = std::make_unique<KREventLogViewer>(std::move(deps));
        return *viewer;
    }
    // Sets the clock to the entry's time and leaves it there: the last record() also decides what
    // "now", and so "today", is when the window opens. Tests therefore record in order of time.
    void record(double unixSeconds, const std::string &message, uint32_t level, Value info = {})
    {
        clock->setNow(Value::Date::fromUnixTime(unixSeconds).sinceReferenceDate);
        log->logMessage(message, level, info);
    }
    // Opens the window and waits for its first load.
    void open()
    {
        // The spy exists before the window opens, so the end of the load cannot be missed. The
        // viewer must be closed beforehand: showing an open window starts no load, and the wait
        // would run out. A failed ASSERT leaves only this helper, not the calling test.
        QSignalSpy ended(viewer.get(), &KREventLogViewer::loadEnded);
        viewer->showWindow();
        ASSERT_TRUE(ended.wait(30000));
        EXPECT_TRUE(ended.first().first().toBool());
    }
    // Messages in the order of the table, newest first, with line breaks already turned into
    // spaces. Tests thus check order and content in one comparison.
    std::vector<std::string> shownMessages() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < viewer->model()->rowCount(); ++i)
            out.push_back(viewer->model()->row(i)[kEventLogMessageKey].asString());
        return out;
    }

    // Declared ahead of the log whose folder lies in it, so the folder is also the last of the two
    // to be destroyed.
    test::TempDir dir;
    NotificationCenter center;
    // Belongs to the fixture, not to a viewer, so what one viewer stores on closing is there for
    // the next one made in the same test.
    ui::UserDefaultsController defaults;
    std::shared_ptr<tasks::ManualClock> clock;
    std::unique_ptr<KREventLog> log;
    std::unique_ptr<KREventLogViewer> viewer;
    std::map<std::string, EventMediumLabel> attached;

private:
    // Empty when TZ was not set, which is different from TZ set to an empty string.
    std::optional<std::string> m_savedTZ;
};

// The levels sit on both sides of each limit: 2 and 3 for the warning colour, 9 and 10 for the
// error colour, with 0 and 42 as far ends.
TEST_F(ViewerTest, RowsAreOneLineInTheirLevelsColour)
{
    const QColor text(Qt::black);
    const struct
    {
        uint32_t level;
        QColor colour;
    } cases[] = {
        {2, text},
        {3, gui::warningTextColor()},
        {4, gui::warningTextColor()},
        {9, gui::warningTextColor()},
        {10, gui::errorTextColor()},
        {42, gui::errorTextColor()},
        {0, text},
    };
    for (const auto &c : cases) {
        // The text has a line feed, CR LF, U+2028, U+2029 and U+0085. CR LF, the space with
        // U+2028, and U+2029 with U+0085 each come out as one space; the breaks at both ends
        // vanish.
        const Value entry = Value::dictionary(
            {{kEventLogMessageKey,
              "\nBad\nblocks\r\nfound \xE2\x80\xA8on\xE2\x80\xA9\xC2\x85sdz.\n"},
             {kEventLogLevelKey, Value(uint64_t(c.level))},
             {kEventLogDateKey, Value::Date{1}}});
        const Value row = eventLogRow(entry, text);
        EXPECT_EQ(row[kEventLogMessageKey].asString(), "Bad blocks found on sdz.") << c.level;
        EXPECT_EQ(row[kEventLogMsgColorKey].asString(), c.colour.name().toStdString()) << c.level;
        EXPECT_EQ(row[kEventLogLevelKey], entry[kEventLogLevelKey]);
    }
    // The gallery test looks for pixels near this red, so a change of the error colour has to be
    // carried over to its limits.
    EXPECT_EQ(gui::errorTextColor(), QColor(220, 0, 0));
    EXPECT_EQ(gui::warningTextColor(), QColor(255, 180, 20));
}

// A kernel-log alert is logged as three paragraphs: the headline, the
// kernel's line and the advice. Its row keeps them apart by a space each.
TEST_F(ViewerTest, AKernelLogAlertsParagraphsStayApartOnItsRow)
{
    record(kMarch31At10 - 60,
           "A potentially critical system error has occurred:\n\nhfs: Runtime corruption detected "
           "on Data, fsck will be forced on next mount.\n\nThe volume should be repaired as soon "
           "as possible.",
           10);
    makeViewer();
    open();
    EXPECT_EQ(shownMessages(),
              std::vector<std::string>{
                  "A potentially critical system error has occurred: hfs: Runtime corruption "
                  "detected on Data, fsck will be forced on next mount. The volume should be "
                  "repaired as soon as possible."});
}

// Level 5 has no name and gives an empty string, although its row still gets the warning colour:
// names go by exact level, colours by range.
TEST_F(ViewerTest, TransformersMatchLevelsAndRangeTitlesBothWays)
{
    registerEventLogValueTransformers();
    const ValueTransformer *levels = valueTransformerForName("KREventLogLevelToString");
    const ValueTransformer *ranges = valueTransformerForName("KREventLogDateViewOptionToString");
    ASSERT_TRUE(levels && ranges);
    EXPECT_FALSE(levels->allowsReverseTransformation());
    EXPECT_TRUE(ranges->allowsReverseTransformation());

    const std::pair<uint64_t, const char *> levelNames[]
        = {{2, "Informational"}, {3, "Warning"}, {4, "Error"}, {10, "Critical"}, {5, ""}, {0, ""}};
    for (const auto &[level, name] : levelNames)
        EXPECT_EQ(levels->transformedValue(Value(level)).asString(), name) << level;

    const char *titles[] = {"Today", "Since yesterday", "In the past week", "In the past month"};
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ranges->transformedValue(Value(i)).asString(), titles[i]);
        // 99 is the fallback for a value that is no number. It keeps a failed conversion from
        // passing as range 0.
        EXPECT_EQ(ranges->reverseTransformedValue(Value(titles[i])).toUInt64(99), i);
    }
    // The way back is not exact for numbers outside the ranges: 4 becomes "Unknown", and "Unknown"
    // becomes 0, which is today.
    EXPECT_EQ(ranges->transformedValue(Value(uint64_t(4))).asString(), "Unknown");
    EXPECT_EQ(ranges->reverseTransformedValue(Value("Last Tuesday")), Value(uint64_t(0)));
    EXPECT_EQ(ranges->reverseTransformedValue(Value("Unknown")), Value(uint64_t(0)));
    EXPECT_EQ(dateViewOptions(), QStringList({titles[0], titles[1], titles[2], titles[3]}));
}

// Ranges count calendar days, not blocks of 86400 s. Taking 604800 s from midnight on 31 March
// would give 1774303200, which is 23:00 on 23 March, an hour too early for range 2.
TEST_F(ViewerTest, RangesStartAtLocalMidnights)
{
    const struct
    {
        uint64_t range;
        double start;
    } cases[] = {
        {0, kMarch31Midnight},
        {1, kMarch30Midnight},
        {2, kMarch24Midnight},    // across the change to summer time
        {3, kFebruary28Midnight}, // February has no 31st
        {7, kMarch31Midnight},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unixOf(eventLogRangeStart(c.range, atUnix(kMarch31At10))), c.start) << c.range;
}

TEST_F(ViewerTest, ErrorsOnlyReloadsAtOnceAndKeepsLevelTwoOut)
{
    // At noon on the day before, so it is outside the default range until the test widens the
    // range at its end.
    record(kMarch30Noon, "yesterday's error", 4);
    record(kMarch31At10 - 60, "info", 2);
    record(kMarch31At10 - 50, "warning", 3);
    record(kMarch31At10 - 40, "critical\nfailure", 10);
    makeViewer();
    open();
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"critical failure", "warning", "info"}));
    EXPECT_EQ(viewer->model()->data(viewer->model()->index(0, EventLogRowModel::LevelColumn),
                                    Qt::DisplayRole),
              QStringLiteral("Critical"));
    EXPECT_EQ(viewer->model()->data(viewer->model()->index(0, EventLogRowModel::MessageColumn),
                                    Qt::ForegroundRole),
              QVariant(gui::errorTextColor()));

    // Through the window's box, as a person would.
    QSignalSpy ended(viewer.get(), &KREventLogViewer::loadEnded);
    // The count rises during the click itself, while the rows follow later. The test checks the
    // count at once and then waits for loadEnded before it looks at the table.
    const unsigned loads = viewer->loadCount();
    viewer->errorsOnlyControl()->click();
    EXPECT_TRUE(defaults.boolForKey(kEventLogDisplayErrorsOnlyKey));
    EXPECT_EQ(viewer->loadCount(), loads + 1);
    ASSERT_TRUE(ended.wait(30000));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"critical failure", "warning"}));

    // New entries: level 2 stays out, a warning comes in.
    record(kMarch31At10 + 10, "new info", 2);
    record(kMarch31At10 + 20, "new warning", 3);
    // Two rows are shown and only the warning may join them, so three is the count to wait for.
    // The list compared next would show "new info" if the filter had let it in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->model()->rowCount() == 3; }, 30000));
    EXPECT_EQ(shownMessages(),
              (std::vector<std::string>{"new warning", "critical failure", "warning"}));

    // The range from yesterday brings yesterday's entry back.
    viewer->rangeControl()->setCurrentIndex(1);
    ASSERT_TRUE(ended.wait(30000));
    // The errors-only filter still holds after the change of range: the level 4 entry of yesterday
    // returns, both level 2 entries stay out.
    EXPECT_EQ(shownMessages(),
              (std::vector<std::string>{
                  "new warning", "critical failure", "warning", "yesterday's error"}));
}

TEST_F(ViewerTest, ALoadThatComesBackAfterClosingAddsNothing)
{
    record(kMarch31At10 - 60, "one", 3);
    makeViewer();
    open();
    QSignalSpy ended(viewer.get(), &KREventLogViewer::loadEnded);
    // No events are processed between this call and close(), so the rows of this load can only
    // arrive at a closed window.
    viewer->loadMessages(false);
    viewer->close();
    EXPECT_FALSE(viewer->isOpen());
    EXPECT_FALSE(defaults.boolForKey(kOpenEventViewerKey));
    // A dropped load reports its end too, with false, which gives the test something definite to
    // wait for. The row of the first load is gone from the table as well.
    ASSERT_TRUE(ended.wait(30000));
    EXPECT_FALSE(ended.first().first().toBool());
    EXPECT_EQ(viewer->model()->rowCount(), 0);
    // Nor do entries recorded after closing.
    record(kMarch31At10, "two", 3);
    QTest::qWait(0);
    EXPECT_EQ(viewer->model()->rowCount(), 0);
}

TEST_F(ViewerTest, MidnightReloadMovesTodayOn)
{
    record(kMarch31Midnight - 120, "before midnight", 3);
    // The window opens at 23:59 on 30 March, two minutes less one after the entry at 23:58, so
    // "today" is still the 30th.
    clock->setNow(Value::Date::fromUnixTime(kMarch31Midnight - 60).sinceReferenceDate);
    makeViewer();
    open();
    EXPECT_EQ(shownMessages(), std::vector<std::string>{"before midnight"});

    QSignalSpy ended(viewer.get(), &KREventLogViewer::loadEnded);
    clock->advance(60); // midnight: nothing yet
    EXPECT_EQ(ended.count(), 0);
    // The clock now stands at 00:00:01 on 31 March. The reload takes its range from the new day,
    // and the entry of 23:58 falls out of it.
    clock->advance(1); // one second after it
    ASSERT_TRUE(ended.wait(30000));
    EXPECT_EQ(viewer->model()->rowCount(), 0);
    // And again the next night.
    const unsigned loads = viewer->loadCount();
    // Arrives at 00:00:01 on 1 April. One more load shows that each reload arranges the next; the
    // count is raised without waiting for rows.
    clock->advance(24 * 3600);
    EXPECT_EQ(viewer->loadCount(), loads + 1);
}

TEST_F(ViewerTest, ReopeningLeavesOneObservationPerSetting)
{
    record(kMarch31At10 - 60, "one", 3);
    makeViewer();
    // Three rounds of opening and closing before the last open. Observations left behind by
    // close() would add up, and one change of the setting would then start several loads instead
    // of one.
    for (int i = 0; i < 3; ++i) {
        open();
        viewer->close();
    }
    open();
    EXPECT_TRUE(defaults.boolForKey(kOpenEventViewerKey));
    const unsigned loads = viewer->loadCount();
    // The setting is changed outside the window. The range control has to follow it, and moving
    // the control must not start a second load.
    defaults.setValue(kEventLogDisplayDateRangeKey, 2);
    EXPECT_EQ(viewer->loadCount(), loads + 1);
    EXPECT_EQ(viewer->rangeControl()->currentIndex(), 2);
    // Other keys reload nothing.
    defaults.setValue("monitorShowMenu", false);
    EXPECT_EQ(viewer->loadCount(), loads + 1);
    // Closed: nothing at all.
    viewer->close();
    defaults.setValue(kEventLogDisplayDateRangeKey, 1);
    EXPECT_EQ(viewer->loadCount(), loads + 1);
}

TEST_F(ViewerTest, ToolTipsNameTheAttachedDisk)
{
    const std::string data(40, 'd'), raw(40, 'e'), gone(40, 'f');
    // One medium with a volume name, one without; the third identifier is left out of the map and
    // stands for a detached disk.
    attached[data] = {std::string("Data"), "QEMU HARDDISK Media", "sdz1"};
    attached[raw] = {std::nullopt, "QEMU HARDDISK Media", "sdz"};
    auto info = [](const std::string &id) {
        return Value::dictionary(
            {{kEventLogObjectIDKey, id}, {kEventLogTypeKey, "KRAgentScanTask"}});
    };
    record(kMarch31At10 - 40, "volume", 3, info(data));
    record(kMarch31At10 - 30, "drive", 3, info(raw));
    record(kMarch31At10 - 20, "detached", 3, info(gone));
    record(kMarch31At10 - 10, "no medium", 3);
    makeViewer();
    open();
    ASSERT_EQ(shownMessages(),
              (std::vector<std::string>{"no medium", "detached", "drive", "volume"}));
    // Row 0 is the entry recorded last. It carries no medium, so it has no tool tip, unlike row 1,
    // whose medium is named but not found.
    EXPECT_EQ(viewer->toolTipForRow(0), QString());
    EXPECT_EQ(viewer->toolTipForRow(1),
              QStringLiteral("The disk associated with this event is not attached to the system or "
                             "has changed so it is no longer associated with this event."));
    // Without a volume name the tool tip falls back to the registry name; the device name follows
    // in parentheses in both cases.
    EXPECT_EQ(viewer->toolTipForRow(2), QStringLiteral("QEMU HARDDISK Media (sdz)"));
    EXPECT_EQ(viewer->toolTipForRow(3), QStringLiteral("Data (sdz1)"));
}

TEST_F(ViewerTest, AViewerLeftOpenComesBackAfterATenthOfASecond)
{
    // Has to be set before the viewer is made, since it is the new viewer that decides to open
    // itself.
    defaults.setValue(kOpenEventViewerKey, true);
    record(kMarch31At10 - 10, "kept", 2);
    makeViewer();
    EXPECT_FALSE(viewer->isOpen());
    EXPECT_EQ(viewer->windowTitle(), QStringLiteral("Vigilor\u2122 Event Viewer"));
    QSignalSpy ended(viewer.get(), &KREventLogViewer::loadEnded);
    // 0.05 s is short of the delay of 0.1 s; the next step brings the total to 0.11 s and passes
    // it.
    clock->advance(0.05);
    EXPECT_FALSE(viewer->isOpen());
    clock->advance(0.06);
    EXPECT_TRUE(viewer->isOpen());
    EXPECT_TRUE(viewer->isVisible());
    ASSERT_TRUE(ended.wait(30000));
    EXPECT_EQ(shownMessages(), std::vector<std::string>{"kept"});

    // Closed, it stays closed next time.
    viewer->close();
    // Closing stored NO for the key, so the viewer made next must stay closed well beyond the
    // delay.
    viewer.reset();
    makeViewer();
    clock->advance(1);
    EXPECT_FALSE(viewer->isOpen());
}

TEST_F(ViewerTest, TheWindowKeepsItsFrameInTheSettings)
{
    makeViewer();
    open();
    viewer->resize(700, 333);
    viewer->close();
    EXPECT_FALSE(defaults.value(kEventViewerFrameKey).toString().isEmpty());
    // The first viewer is gone before the second is made, so the size can only come from the
    // settings.
    viewer.reset();
    makeViewer();
    open();
    EXPECT_EQ(viewer->size(), QSize(700, 333));
}

TEST_F(ViewerTest, Gallery)
{
    attached[std::string(40, 'd')] = {std::string("Data"), "QEMU HARDDISK Media", "sdz1"};
    const Value medium = Value::dictionary(
        {{kEventLogObjectIDKey, std::string(40, 'd')}, {kEventLogTypeKey, "KRAgentScanTask"}});
    record(kMarch30Noon, "Surface Scan started for Data.", 2, medium);
    record(kMarch30Noon + 600, "Surface Scan finished for Data.", 2, medium);
    record(kMarch31At10 - 3600, "Fragmentation Check found 31% of Data fragmented.", 3, medium);
    record(kMarch31At10 - 600, "Bad blocks were found on QEMU HARDDISK Media.", 4);
    record(kMarch31At10 - 60, "The S.M.A.R.T. status of QEMU HARDDISK Media is failing.", 10);
    record(kMarch31At10 - 30,
           "A potentially critical system error has occurred:\n\nhfs: Runtime corruption "
           "detected on Data.\n\nThe volume should be repaired as soon as possible.",
           10);
    // Range 1 takes in the two entries of 30 March; with the default range the picture would have
    // four rows instead of six.
    defaults.setValue(kEventLogDisplayDateRangeKey, 1);
    makeViewer();
    open();
    ASSERT_EQ(viewer->model()->rowCount(), 6);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/agent";
    QDir().mkpath(folder);
    const QImage picture = viewer->grab().toImage();
    EXPECT_TRUE(picture.save(folder + "/event-viewer.png"));
    // Drawn: the critical row's text shows the error colour somewhere.
    const QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
    // Counts pixels close to the error colour (220, 0, 0), with room for smoothed edges of the
    // letters. The warning colour (255, 180, 20) is not counted because its green is far above 60.
    int red = 0;
    for (int y = 0; y < pixels.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width(); ++x)
            red += qRed(line[x]) > 180 && qGreen(line[x]) < 60 && qBlue(line[x]) < 60;
    }
    EXPECT_GT(red, 20);
}

} // namespace
} // namespace kr::agent
