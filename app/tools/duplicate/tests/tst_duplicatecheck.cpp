// The Duplicate pane end to end: an ext4 volume of a loop disk made here
// copied to a new disk image through the pane, the engine, korvaned and
// krdupe; the image is compared with the volume.

#include "app/mainwindowcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/duplicate/duplicatepane.h"
#include "app/tools/enginecheck/tests/enginecheck.h"
#include "platform/delayedcalls.h"
#include "uikit/textfield.h"

#include <QDir>
#include <QTest>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;
using kr::test::runCommand;
using kr::test::shellQuote;

class DuplicatePaneCheck : public EngineCheck
{
protected:
    // Partitions are removed before the base tears down. m_loop is empty when the test was skipped
    // early, and a failed removal is ignored so that the rest of the cleanup still runs.
    void TearDown() override
    {
        if (m_loop)
            (void) m_loop->removePartitions();
        EngineCheck::TearDown();
    }
};

TEST_F(DuplicatePaneCheck, AnExt4VolumeToANewDiskImageIsCopiedByteForByte)
{
    for (const char *program : {"sgdisk", "mkfs.ext4", "cmp"})
        if (!runCommand(std::string("command -v ") + program).ok())
            GTEST_SKIP() << program << " is not installed";
    const std::string image = m_root.file("disk.img");
    // A sparse file: it reports 256 MiB but takes up space only where something is written.
    ASSERT_TRUE(runCommand("truncate -s 256M " + shellQuote(image)).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    if (!loop)
        GTEST_SKIP() << "no loop device can be made here";
    // Held by the fixture rather than the test body, so TearDown() also cleans up after a failed
    // assertion.
    m_loop.emplace(std::move(*loop));
    // The volume has 48 MiB, so with the pane's 10 MiB of slack the folder of the copy needs a
    // little over 58 MiB free.
    ASSERT_TRUE(runCommand("sgdisk -n 1:2048:+48M -t 1:8300 " + m_loop->path()).ok());
    auto parts = m_loop->addPartitions();
    ASSERT_TRUE(parts) << parts.error().describe();
    m_partitions = 1;
    const std::string part = m_loop->partitionPath(1);
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -F -L Source " + part).ok());

    ASSERT_TRUE(launch({KR_KRDUPE}));
    app::test::AppFixture f;
    DelayedCalls::main().useRealClock(); // the engine's steps run on the real clock
    media::MediaPtr volume = medium(1);
    ASSERT_TRUE(volume);
    app::registerDuplicatePane();
    const std::string copy = m_root.file("copy.dmg");
    // Replaces the save dialog, which would otherwise wait for a user.
    app::AniDuplicateDelegate::setImageChooser(
        [&](const QString &, const auto &check) -> std::optional<QString> {
            const QString path = QString::fromStdString(copy);
            // The pane's own folder check still runs. A refusal acts like a cancel, drops the
            // destination and shows up in the comparison with newDiskImage() below.
            if (check(path))
                return std::nullopt;
            return path;
        });
    std::vector<app::PaneQuestion> questions;
    // Records each question and answers it at once, so an unexpected one fails the check at the
    // end instead of blocking the run.
    app::setPaneQuestionHook([&](const app::PaneQuestion &q) {
        questions.push_back(q);
        return std::optional<int>(1);
    });
    app::MainWindowController &w = f.window();
    if (w.runEntry(9))
        w.newEntry(9);
    app::ToolController *tool = w.tools()[9];
    auto *pane = dynamic_cast<app::AniDuplicateDelegate *>(tool->delegate());
    ASSERT_TRUE(pane);
    // Has to come before the source is selected, because that selection makes the engine load its
    // list of destinations.
    pane->engine()->setMediaController(m_media);
    w.setSelectedMedia(volume);
    ASSERT_FALSE(pane->validMedia().empty());
    // The new image is the last row. Selecting it calls the chooser directly, so the result can be
    // checked on the next line.
    pane->destinationDevices()->setCurrentRow(int(pane->validMedia().size()) - 1);
    ASSERT_EQ(pane->selectedMedia(), pane->newDiskImage());
    // The click only begins the preparation; the run starts on a later turn, hence the wait.
    QTest::mouseClick(tool->outlets().startPerform, Qt::LeftButton);
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return pane->isRunning();
        },
        20s))
        << "the run did not start";
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return !pane->isRunning();
        },
        120s))
        << "no end";
    // Both labels are joined because the end text may stand in either of them.
    const QString end
        = pane->abortDoneMessage->stringValue() + "|" + pane->helpDescription->stringValue();
    EXPECT_TRUE(end.contains("Duplication Completed Successfully")) << end.toStdString() << "\n"
                                                                    << logText();
    EXPECT_TRUE(questions.empty()) << "a new image erases nothing";
    // cmp also fails when one file is longer, so the image must match the partition in length as
    // well as content.
    auto compared = runCommand("cmp " + part + " " + shellQuote(copy));
    EXPECT_TRUE(compared.ok()) << compared.out << compared.err;

    // After the run the pane goes back to the window's selection (a turn
    // later); the user still reads how the run ended, under the run and on
    // the tool's own view after Done, until the selection changes.
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return DelayedCalls::main().pending(pane) == 0;
        },
        20s));
    EXPECT_TRUE(
        pane->abortDoneMessage->stringValue().contains("Duplication Completed Successfully"))
        << pane->abortDoneMessage->stringValue().toStdString();
    ASSERT_TRUE(tool->isPerformViewVisible());
    // The button that stops a run closes the finished view here.
    QTest::mouseClick(tool->outlets().stopPerform, Qt::LeftButton); // "Done"
    ASSERT_TRUE(pump(
        [&] {
            QCoreApplication::processEvents();
            return !tool->isPerformViewVisible() && DelayedCalls::main().pending(tool) == 0;
        },
        20s));
    EXPECT_TRUE(pane->helpDescription->isVisibleTo(w.window()));
    EXPECT_TRUE(pane->helpDescription->stringValue().contains("Duplication Completed Successfully"))
        << pane->helpDescription->stringValue().toStdString();
    EXPECT_FALSE(pane->validMedia().empty()) << "the destinations are offered again";
    // The source is back but no destination is preselected, so another run needs a new choice.
    EXPECT_FALSE(pane->selectedMedia());
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(w.window()->grab().toImage().save(folder + "/window-duplicate-after-run.png"));
    // Another selection brings the pane's prompt back.
    w.setSelectedMedia(nullptr);
    EXPECT_EQ(pane->helpDescription->stringValue(), app::AniDuplicateDelegate::welcomeText());

    // The hook and the chooser outlive this test while their lambdas refer to its local variables,
    // so both must be cleared before it returns.
    app::setPaneQuestionHook({});
    app::AniDuplicateDelegate::setImageChooser({});
    app::ToolInterfaceRegistry::unregisterInterface("AniDuplicate");
}

} // namespace
} // namespace kr::tools::test
