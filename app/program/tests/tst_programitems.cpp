// Items reaching the program from outside its tools: files dropped on the
// tool arena pass the application controller's filters (a root-owned system
// file never reaches Shred), and the crash report's previous daemon log is
// the log the daemon wrote before its latest start.

#include "app/program/tests/programtest.h"
#include "app/recentfilesfolders.h"
#include "app/staticmenu.h"
#include "app/toolcontroller.h"
#include "uikit/bundleart.h"

#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>
#include <QUrl>

#include <fstream>

namespace kr::app::test {
namespace {

class ProgramItems : public ProgramTest
{
protected:
    // Drops `path` on the tool arena as the window system delivers a drop.
    void dropOnArena(const std::string &path)
    {
        QWidget *arena = window()->menuController()->view();
        ASSERT_TRUE(arena);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
        const QPointF centre(arena->width() / 2.0, arena->height() / 2.0);
        QDragEnterEvent enter(
            centre.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(arena, &enter);
        QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(arena, &drop);
        ASSERT_TRUE(drop.isAccepted());
    }

    // The arena's first page, as the program shows it.
    StaticMenuController *arena() const
    {
        return dynamic_cast<StaticMenuController *>(window()->menuController());
    }
    // The centre of the first page's entry `entry`, in the arena's
    // coordinates (the entries' places are fractions of its size, from its
    // lower left corner).
    QPoint entryCentre(int entry) const
    {
        const QRectF f = ui::arenaEntryFractions(7, true).at(size_t(entry));
        const double w = arena()->width(), h = arena()->height();
        return QPointF((f.x() + f.width() / 2) * w, h - (f.y() + f.height() / 2) * h).toPoint();
    }
    void movePointer(const QPoint &to)
    {
        QMouseEvent move(
            QEvent::MouseMove, to, arena()->mapToGlobal(to), Qt::NoButton, {}, Qt::NoModifier);
        QApplication::sendEvent(arena(), &move);
    }
    // The pointer comes to rest on the first tool: the arena names it.
    bool firstToolNamedOnHover()
    {
        movePointer(QPoint(1, 1));
        movePointer(entryCentre(0));
        QLabel *title = arena()->titleField();
        return title && title->isVisible() && title->parentWidget() == arena()
               && title->text() == window()->tools().front()->title();
    }
};

// With "AllowSystemFiles" off, a file of root's outside the user's home
// dropped on the arena is filtered out (a beep and a notice naming it) and
// reaches no tool (Shred and Sector Edit take files): none is offered, none
// chosen.
// The user's own file dropped the same way is offered to the tools (the
// chooser, cancelled here).
TEST_F(ProgramItems, ADroppedSystemFileReachesNoTool)
{
    startOnSimulatedMachine();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(pumpUntil([&] { return window()->menuController()->view()->isVisible(); }))
        << "no tool arena";
    answerAlerts();

    const std::string system = m_root.file("system.conf");
    std::ofstream(system) << "root's\n";
    ASSERT_EQ(::chown(system.c_str(), 0, 0), 0);
    const int beepsBefore = beeps;
    dropOnArena(system);
    ASSERT_TRUE(pumpUntil([&] { return beeps > beepsBefore; })) << "no beep";
    pumpQueued();
    EXPECT_FALSE(recentItems().contains(QString::fromStdString(system)));
    // The user is told which item was left out and why; no tool is offered it.
    ASSERT_TRUE(pumpUntil([&] { return !alerts.empty(); })) << "no notice";
    pumpQueued();
    ASSERT_EQ(alerts.size(), 1u) << shownTitles();
    EXPECT_EQ(alerts.front().title, "Possible System Files") << shownTitles();
    EXPECT_TRUE(alerts.front().text.contains("system.conf")) << shownTitles();
    EXPECT_FALSE(window()->currentTool());
    alerts.clear();

    const std::string mine = m_root.file("home/notes.txt");
    std::ofstream(mine) << "mine\n";
    dropOnArena(mine);
    EXPECT_TRUE(pumpUntil([&] { return recentItems().contains(QString::fromStdString(mine)); }))
        << "the user's own file did not arrive";
    EXPECT_TRUE(pumpUntil([&] { return !alerts.empty(); })) << "no tool was offered the file";
    EXPECT_FALSE(recentItems().contains(QString::fromStdString(system)));
}

// A volume's mount point dropped on the arena is left out (a beep); a file
// on that volume goes through.
TEST_F(ProgramItems, ADroppedMountPointIsLeftOut)
{
    const std::string volume = m_root.file("home/Volume");
    ASSERT_TRUE(makeDirectories(volume));
    startOnSimulatedMachine(volume);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(pumpUntil([&] { return window()->menuController()->view()->isVisible(); }));
    answerAlerts();
    const int beepsBefore = beeps;
    dropOnArena(volume);
    ASSERT_TRUE(pumpUntil([&] { return beeps > beepsBefore; })) << "no beep; " << mountPoints();
    EXPECT_FALSE(recentItems().contains(QString::fromStdString(volume)));
    EXPECT_TRUE(alerts.empty()) << "a tool was offered the mount point: " << shownTitles();
    const std::string file = volume + "/inside.txt";
    std::ofstream(file) << "on the volume\n";
    dropOnArena(file);
    EXPECT_TRUE(pumpUntil([&] { return recentItems().contains(QString::fromStdString(file)); }));
}

// A drop the program refuses (any item while a sheet is up, a volume's
// mount point, a system file) leaves the arena answering the pointer: it
// names the tool the pointer rests on and a click there opens that tool.
TEST_F(ProgramItems, TheArenaAnswersThePointerAfterARefusedDrop)
{
    const std::string volume = m_root.file("home/Volume");
    ASSERT_TRUE(makeDirectories(volume));
    useSimulatedMachine(volume);
    startProgram();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(arena());
    ASSERT_TRUE(pumpUntil([&] { return arena()->isVisible(); })) << "no tool arena";
    ASSERT_TRUE(firstToolNamedOnHover()) << "the arena does not answer before any drop";
    movePointer(QPoint(1, 1));

    // The program's warning about the simulated machine's Drobo is a sheet.
    ASSERT_TRUE(pumpUntil([&] { return program->controller().uiController()->hasSheet(); }))
        << "no sheet";
    const std::string mine = m_root.file("home/notes.txt");
    std::ofstream(mine) << "mine\n";
    int beepsBefore = beeps;
    dropOnArena(mine);
    ASSERT_TRUE(pumpUntil([&] { return beeps > beepsBefore; })) << "not refused";
    answerAlerts();
    ASSERT_TRUE(pumpUntil([&] { return !program->controller().uiController()->hasSheet(); }));
    pumpQueued();
    EXPECT_TRUE(firstToolNamedOnHover()) << "after a drop while a sheet was up";
    movePointer(QPoint(1, 1));

    beepsBefore = beeps;
    dropOnArena(volume);
    ASSERT_TRUE(pumpUntil([&] { return beeps > beepsBefore; })) << "not refused";
    pumpQueued();
    EXPECT_TRUE(firstToolNamedOnHover()) << "after a mount point's drop";
    movePointer(QPoint(1, 1));

    const std::string system = m_root.file("system.conf");
    std::ofstream(system) << "root's\n";
    ASSERT_EQ(::chown(system.c_str(), 0, 0), 0);
    beepsBefore = beeps;
    const size_t alertsBefore = alerts.size();
    dropOnArena(system);
    ASSERT_TRUE(pumpUntil([&] { return beeps > beepsBefore; })) << "not refused";
    // The notice naming the file, answered.
    ASSERT_TRUE(pumpUntil([&] {
        return alerts.size() > alertsBefore && !program->controller().uiController()->hasSheet();
    })) << shownTitles();
    pumpQueued();
    EXPECT_TRUE(firstToolNamedOnHover()) << "after a system file's drop";

    // A click opens the tool the pointer rests on.
    const QPoint at = entryCentre(0);
    QTest::mousePress(arena(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(arena(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_TRUE(pumpUntil([&] { return window()->currentTool() == window()->tools().front(); }))
        << "the click opened no tool";
    EXPECT_TRUE(recentItems().isEmpty()) << "a refused item was opened";
}

// The daemon started before keeps its log as "Korvane0.log" when the
// program starts the next one: that file goes into a crash report.
TEST_F(ProgramItems, TheCrashReportGetsTheLogOfTheDaemonsPreviousRun)
{
    useSimulatedMachine();
    // A first run of the installed daemon, as a previous session left it.
    const pid_t first = startDaemon({}, paths::join(paths::sharedSupportFolder(), "korvaned"));
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitForSocket());
    // The daemon listens before its log lines reach the file: the first run
    // is in its log once it has entered its run loop.
    ASSERT_TRUE(waitForLog("Entering run loop")) << logText();
    const std::string firstLog = logText();
    ASSERT_FALSE(firstLog.empty());
    ::kill(first, SIGTERM);
    ASSERT_GE(waitExit(first, std::chrono::seconds(30)), 0);

    startProgram();
    if (HasFatalFailure())
        return;
    const auto previous = program->controller().previousDaemonLog();
    ASSERT_TRUE(previous) << "no previous daemon log";
    EXPECT_EQ(previous->substr(0, firstLog.size()), firstLog);
    // The program's own start is in the new log, not in the previous one.
    EXPECT_EQ(previous->find("UI initialized, going live"), std::string::npos);
    EXPECT_NE(logText().find("UI initialized, going live"), std::string::npos);
}

} // namespace
} // namespace kr::app::test
