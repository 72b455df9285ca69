// The release offer and the automatic-check item, through their widgets.

#include "app/tests/apptest.h"
#include "app/updatedialog.h"
#include "kittest.h"
#include "tests/support/tempdir.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;

namespace {

// The notes are HTML on purpose: the dialog test looks for the list's words in the rendered plain
// text, and the link goes with its check on external links.
update::FeedRelease sampleRelease()
{
    update::FeedRelease r;
    r.version = "3.2.2";
    r.notes = "<h3>Korvane 3.2.2</h3><ul><li>Faster scans</li><li>See <a "
              "href=\"https://example.org/notes\">the notes</a></li></ul>";
    return r;
}

TEST(UpdateDialog, ShowsVersionsNotesAndAnswersEachButtonOnce)
{
    struct Case
    {
        const char *button;
        update::UpdateChoice choice;
    };
    // The last case presses no button: closing the window has to count as Later, so the choice is
    // put off and not skipped.
    for (const auto &c : {Case{"install", update::UpdateChoice::Install},
                          Case{"skip", update::UpdateChoice::Skip},
                          Case{"later", update::UpdateChoice::Later},
                          Case{"close", update::UpdateChoice::Later}}) {
        std::vector<update::UpdateChoice> answers;
        // The dialog is expected to delete itself, so the test holds it through a QPointer, which
        // turns null at deletion and leaves nothing dangling for the last check.
        QPointer<UpdateDialog> dialog = UpdateDialog::offer(
            sampleRelease(), "3.2", [&](update::UpdateChoice ch) { answers.push_back(ch); });
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->installButton()->text(), "Install Update");
        EXPECT_EQ(dialog->skipButton()->text(), "Skip This Version");
        EXPECT_EQ(dialog->laterButton()->text(), "Remind Me Later");
        EXPECT_TRUE(dialog->installButton()->isDefault());
        const QString versions = dialog->findChild<QLabel *>("versions")->text();
        EXPECT_TRUE(versions.contains("3.2.2") && versions.contains("3.2"))
            << versions.toStdString();
        EXPECT_TRUE(dialog->notes()->toPlainText().contains("Faster scans"));
        EXPECT_TRUE(dialog->notes()->openExternalLinks());
        const std::string which = c.button;
        if (which == "install")
            QTest::mouseClick(dialog->installButton(), Qt::LeftButton);
        else if (which == "skip")
            QTest::mouseClick(dialog->skipButton(), Qt::LeftButton);
        else if (which == "later")
            QTest::mouseClick(dialog->laterButton(), Qt::LeftButton);
        else
            dialog->close();
        // Deferred deletions wait for an event loop, and none runs here. Without this push the
        // dialog would still exist and the check on the pointer below would fail.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Comparing the whole vector catches a missing or wrong answer and also a second one, such
        // as a button's answer followed by another from the closing window.
        EXPECT_EQ(answers, std::vector<update::UpdateChoice>{c.choice}) << c.button;
        EXPECT_FALSE(dialog) << "freed once answered";
    }
}

TEST(UpdateDialog, AutomaticCheckItemShowsAndSetsTheStoredSetting)
{
    kr::test::TempDir dir;
    auto settings = std::make_shared<Defaults>("com.quenmoor.Korvane2", dir.path());
    // Despite the key's wording, true stands for automatic checks being on: the item has to come
    // up checked from this registered value.
    settings->registerDefaults({{update::kDontAskConnectKey, Value(true)}});
    update::UpdateController controller(settings, dir.file("Korvane.app"), {});
    QObject owner;
    QAction *item = makeAutomaticUpdateCheckAction(&controller, &owner);
    EXPECT_EQ(item->text(), "Check for updates automatically");
    EXPECT_TRUE(item->isCheckable());
    EXPECT_TRUE(item->isChecked()) << "registered YES";
    EXPECT_TRUE(item->toolTip().contains("Update check has not been performed."));
    item->trigger();
    // A second Defaults over the same directory reads the value back, so the check covers what was
    // stored and not just the state of the object the controller holds.
    EXPECT_FALSE(
        Defaults("com.quenmoor.Korvane2", dir.path()).boolean(update::kDontAskConnectKey, true));
    // The other direction: a change made through the controller has to reach an item that already
    // exists.
    controller.setAutomaticallyChecks(true);
    EXPECT_TRUE(item->isChecked());
}

} // namespace
