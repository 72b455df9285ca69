// The help and licence windows through their widgets: the help book's start
// page, links inside the book and to the web, the back and forward segments,
// one self-freeing window per Help, and the licence's accept and decline.

#include "app/services/helpviewer.h"
#include "app/services/license.h"
#include "app/services/tests/servicestest.h"
#include "framework/bundleinfo.h"
#include "kittest.h"
#include "servicesfakes.h"
#include "tests/support/tempdir.h"
#include "uikit/beep.h"
#include "uikit/segmentedcontrol.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kr::app::test {

namespace {

using kr::test::TempDir;

// A bundle with a help book folder "Help" holding the pages given, made the
// main bundle for the test's scope.
class HelpBundle
{
public:
    using Pages = std::vector<std::pair<std::string, std::string>>;
    // Writes Info.plist and the pages, whose names are relative to Resources and may start with a
    // language folder such as "de.lproj/". Then it makes the bundle the main one and silences the
    // beep.
    explicit HelpBundle(const Pages &pages)
    {
        const std::string contents = m_dir.file("Korvane.app/Contents");
        writeFile(contents + "/Info.plist",
                  R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.quenmoor.Korvane2</string>
<key>CFBundleName</key><string>Korvane</string>
<key>CFBundleHelpBookFolder</key><string>Help</string>
</dict></plist>)");
        for (const auto &[name, text] : pages)
            writeFile(contents + "/Resources/" + name, text);
        m_resources = contents + "/Resources";
        QMBundleInfo::setMainBundlePath(m_dir.file("Korvane.app"));
        // Needed after the path changes, so that information cached from an earlier bundle is not
        // used for this one.
        QMBundleInfo::flushCache();
        // A hook that does nothing, so a beep makes no sound during the tests. The tests watch
        // ui::beepCount() instead.
        m_beep = [] {};
        ui::setBeepHook(m_beep);
    }
    // Undoes the global changes so the next test starts without this bundle or hook. The body runs
    // before the members are destroyed, so the bundle is given up before its folder is deleted.
    ~HelpBundle()
    {
        QMBundleInfo::setMainBundlePath({});
        QMBundleInfo::flushCache();
        ui::setBeepHook({});
    }
    QString page(const std::string &name) const
    {
        return QString::fromStdString(m_resources + "/" + name);
    }

private:
    TempDir m_dir;
    std::string m_resources;
    std::function<void()> m_beep;
};

// One relative link that stays in the book and one web link, so a single page covers both ways a
// click can go.
const char *kIndex = R"(<html><body><h1>Welcome</h1>
<p><a href="tools.html">Tools</a></p>
<p><a href="https://www.example.com/support">Support</a></p>
</body></html>)";
const char *kTools
    = R"(<html><body><h1>Tools</h1><p><a href="index.html">Home</a></p></body></html>)";

// Clicks the link whose text is `text` in the browser.
void clickLink(QTextBrowser *browser, const QString &text)
{
    // Finds the first match in the page, so the text must not occur ahead of the link. A failed
    // ASSERT returns from this helper and not from the test calling it.
    QTextDocument *document = browser->document();
    const QTextCursor found = document->find(text);
    ASSERT_FALSE(found.isNull()) << text.toStdString();
    QTextCursor inside(document);
    // One character into the text, so that the cursor's rectangle lies within the link and not on
    // its edge. The rectangle is in viewport coordinates, which is why the click goes to the
    // viewport.
    inside.setPosition(found.selectionStart() + 1);
    const QRect at = browser->cursorRect(inside);
    QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, at.center());
}

// Segment 0 is back and segment 1 is forward.
bool segmentEnabled(QMHelpViewer *viewer, int segment)
{
    return viewer->navControl()->segmentButton(segment)->isEnabled();
}

void clickSegment(QMHelpViewer *viewer, int segment)
{
    QAbstractButton *button = viewer->navControl()->segmentButton(segment);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

// Deferred deletions are not carried out by a plain processEvents() outside an event loop, so they
// are sent explicitly. The second round catches deletions requested while the other events were
// handled. A QPointer to the window or its viewer can be checked afterwards.
void closeAndSettle(QWidget *window)
{
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

TEST(HelpViewer, OpensTheStartPageAndFollowsLinksBackAndForward)
{
    HelpBundle bundle(HelpBundle::Pages{{"Help/index.html", kIndex}, {"Help/tools.html", kTools}});
    ScopedWorkspace ws;
    // The counter is shared by the whole program, so the tests compare with its value at the start
    // and not with zero.
    const uint64_t beeps = ui::beepCount();
    // A QPointer, because the viewer frees itself and the test must be able to see that it is
    // gone.
    QPointer<QMHelpViewer> viewer = QMHelpViewer::showHelp();
    ASSERT_TRUE(viewer);
    QWidget *window = viewer->window();
    ASSERT_TRUE(window && window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Korvane Help");
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint) << "floats";
    QTextBrowser *browser = viewer->webView();
    EXPECT_EQ(browser->source(), QUrl::fromLocalFile(bundle.page("Help/index.html")))
        << "only index.html exists: it opens";
    EXPECT_EQ(ui::beepCount(), beeps);
    // Just the start page has been visited, so there is nowhere to go in either direction.
    EXPECT_FALSE(segmentEnabled(viewer, 0));
    EXPECT_FALSE(segmentEnabled(viewer, 1));
    ASSERT_TRUE(ui::test::activate(window));

    // A link inside the book navigates in the window.
    clickLink(browser, "Tools");
    EXPECT_EQ(browser->source(), QUrl::fromLocalFile(bundle.page("Help/tools.html")));
    EXPECT_TRUE(segmentEnabled(viewer, 0));
    EXPECT_FALSE(segmentEnabled(viewer, 1));

    // Back, then forward, through the segments.
    clickSegment(viewer, 0);
    EXPECT_EQ(browser->source(), QUrl::fromLocalFile(bundle.page("Help/index.html")));
    EXPECT_FALSE(segmentEnabled(viewer, 0));
    EXPECT_TRUE(segmentEnabled(viewer, 1));
    clickSegment(viewer, 1);
    EXPECT_EQ(browser->source(), QUrl::fromLocalFile(bundle.page("Help/tools.html")));
    EXPECT_TRUE(segmentEnabled(viewer, 0));
    EXPECT_FALSE(segmentEnabled(viewer, 1));
    // Other segments do nothing.
    viewer->goBackForward(2);
    EXPECT_EQ(browser->source(), QUrl::fromLocalFile(bundle.page("Help/tools.html")));

    // A web link goes to the browser; the window stays where it is.
    clickSegment(viewer, 0);
    clickLink(browser, "Support");
    ASSERT_EQ(ws.fake->urls.size(), 1u);
    EXPECT_EQ(ws.fake->urls[0], QUrl("https://www.example.com/support"));
    EXPECT_EQ(browser->source(), QUrl::fromLocalFile(bundle.page("Help/index.html")));

    closeAndSettle(window);
    EXPECT_TRUE(viewer.isNull()) << "the viewer is freed with its window";
}

TEST(HelpViewer, IndexHtmWinsAndTheUsersLanguageComesFirst)
{
    // Each folder holds both names with different pages, so the path returned shows which folder
    // and which extension won.
    HelpBundle bundle(HelpBundle::Pages{{"Help/index.htm", kIndex},
                                        {"Help/index.html", kTools},
                                        {"de.lproj/Help/index.html", kTools},
                                        {"de.lproj/Help/index.htm", kIndex}});
    const QByteArray language = qgetenv("LANGUAGE");
    qputenv("LANGUAGE", "de");
    EXPECT_EQ(QMHelpViewer::helpIndexPath().toStdString(),
              bundle.page("de.lproj/Help/index.htm").toStdString());
    // There is no fr.lproj in this bundle, so the search falls back to the folder directly under
    // Resources, where index.htm again wins over index.html.
    qputenv("LANGUAGE", "fr");
    EXPECT_EQ(QMHelpViewer::helpIndexPath().toStdString(),
              bundle.page("Help/index.htm").toStdString());
    // A null value means the variable was not set before, so it is removed and not left behind as
    // an empty one.
    if (language.isNull())
        qunsetenv("LANGUAGE");
    else
        qputenv("LANGUAGE", language);
}

TEST(HelpViewer, WithoutAStartPageItBeepsAndStaysEmpty)
{
    // The book folder exists but holds neither index.htm nor index.html. Another page must not be
    // taken as a substitute.
    HelpBundle bundle(HelpBundle::Pages{{"Help/other.html", kTools}});
    const uint64_t beeps = ui::beepCount();
    QPointer<QMHelpViewer> viewer = QMHelpViewer::showHelp();
    ASSERT_TRUE(viewer);
    // Exactly one beep for the failed start, and the window still opens, though with nothing in
    // it.
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    EXPECT_TRUE(viewer->webView()->toPlainText().isEmpty());
    EXPECT_TRUE(viewer->webView()->source().isEmpty());
    EXPECT_TRUE(viewer->window()->isVisible());
    closeAndSettle(viewer->window());
    EXPECT_TRUE(viewer.isNull());
}

TEST(HelpViewer, HelpTwiceGivesTwoWindowsEachFreedOnClose)
{
    HelpBundle bundle(HelpBundle::Pages{{"Help/index.html", kIndex}});
    QPointer<QMHelpViewer> first = QMHelpViewer::showHelp();
    QPointer<QMHelpViewer> second = QMHelpViewer::showHelp();
    ASSERT_TRUE(first && second);
    // A second Help makes a window of its own and does not reuse the first, so closing one must
    // leave the other alone.
    EXPECT_NE(first->window(), second->window());
    EXPECT_TRUE(first->window()->isVisible());
    EXPECT_TRUE(second->window()->isVisible());
    closeAndSettle(first->window());
    EXPECT_TRUE(first.isNull());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->window()->isVisible());
    closeAndSettle(second->window());
    EXPECT_TRUE(second.isNull());
}

// --- Licence --------------------------------------------------------------------------------

TEST(LicenseViewer, AcceptAnswersTagOneAndDeclineTagZero)
{
    TempDir dir;
    writeFile(dir.file("License.html"),
              "<html><body><h1>Licence Agreement</h1><p><b>Read</b> this.</p></body></html>");
    // A new viewer for each answer, so the result of the first run cannot carry over into the
    // second.
    for (const bool accept : {true, false}) {
        QMLicenseViewer viewer;
        ASSERT_TRUE(viewer.setLicense(QString::fromStdString(dir.file("License.html"))));
        // "Licence Agreement" is 17 characters long. Were the file loaded as plain text, the first
        // characters would be the html tag.
        EXPECT_EQ(viewer.textView()->toPlainText().left(17), "Licence Agreement")
            << "HTML is shown as rich text";
        EXPECT_EQ(viewer.acceptButton()->property("tag").toInt(), 1);
        EXPECT_NE(viewer.declineButton()->property("tag").toInt(), 1);
        QAbstractButton *button = accept ? viewer.acceptButton() : viewer.declineButton();
        // exec() blocks until the dialog ends, so the click is queued beforehand and runs once the
        // dialog's own event loop has started. Queued after exec() it would never arrive.
        QTimer::singleShot(0, button, [button] {
            QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        });
        const int answer = viewer.exec();
        EXPECT_EQ(answer, accept ? 1 : 0);
        EXPECT_FALSE(viewer.isVisible());
    }
}

TEST(LicenseViewer, OtherFilesLoadAsPlainTextAndMissingOnesAreRefused)
{
    TempDir dir;
    writeFile(dir.file("License.txt"), "<b>not markup</b>\nsecond line");
    QMLicenseViewer viewer;
    ASSERT_TRUE(viewer.setLicense(QString::fromStdString(dir.file("License.txt"))));
    // The tags come back literally, so the file's extension and not its content decides how it is
    // shown.
    EXPECT_EQ(viewer.textView()->toPlainText(), "<b>not markup</b>\nsecond line");
    EXPECT_FALSE(viewer.setLicense(QString::fromStdString(dir.file("missing.html"))));
}

TEST(Viewers, Gallery)
{
    HelpBundle bundle(HelpBundle::Pages{{"Help/index.html", kIndex}, {"Help/tools.html", kTools}});
    QPointer<QMHelpViewer> viewer = QMHelpViewer::showHelp();
    ASSERT_TRUE(viewer);
    viewer->window()->resize(640, 420);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    // Saving an image does not create missing folders, so the path is made first.
    QDir().mkpath(folder);
    // Renders the widget into an image. The pictures are not compared with anything, so the test
    // fails only if a window cannot be made or a file cannot be written.
    EXPECT_TRUE(viewer->window()->grab().toImage().save(folder + "/help-viewer.png"));

    TempDir dir;
    writeFile(dir.file("License.html"),
              "<html><body><h2>Software Licence Agreement</h2><p>Please read this licence "
              "carefully before using the software.</p></body></html>");
    QMLicenseViewer licence;
    ASSERT_TRUE(licence.setLicense(QString::fromStdString(dir.file("License.html"))));
    licence.resize(560, 360);
    licence.show();
    EXPECT_TRUE(licence.grab().toImage().save(folder + "/license-viewer.png"));
    licence.close();
    closeAndSettle(viewer->window());
}

} // namespace kr::app::test

namespace kr::app::test {

TEST(LicenseViewer, AcceptedOncePerVersionDeclineStoresNothing)
{
    TempDir dir;
    Defaults settings("com.quenmoor.Korvane2", dir.path());
    int shown = 0;
    int answer = 0;
    // Takes the place of the licence window. It counts how often the question is asked and returns
    // the current `answer`, which the test changes through the reference.
    auto viewer = [&](const QString &) {
        ++shown;
        return answer;
    };
    const QString licence = "/bundle/License.html";
    EXPECT_FALSE(displayLicense(settings, "3.0", licence, viewer)) << "declined";
    EXPECT_EQ(shown, 1);
    // A refusal leaves no trace in the stored settings, so the question comes again at the next
    // start.
    EXPECT_TRUE(Defaults::readDomain("com.quenmoor.Korvane2", dir.path())->empty());

    answer = 1;
    EXPECT_TRUE(displayLicense(settings, "3.0", licence, viewer));
    EXPECT_EQ(shown, 2);
    // The version is part of the key, so "3.0" is stored as "LicenseAccepted3.0" and says nothing
    // about other versions.
    EXPECT_EQ(Defaults::readDomain("com.quenmoor.Korvane2", dir.path())->at("LicenseAccepted3.0"),
              Value(true));
    EXPECT_TRUE(displayLicense(settings, "3.0", licence, viewer));
    EXPECT_EQ(shown, 2) << "not asked again";
    // The answer for 3.0 is already stored, but 3.1 has a key of its own that is still missing.
    EXPECT_TRUE(displayLicense(settings, "3.1", licence, viewer));
    EXPECT_EQ(shown, 3) << "a new version asks again";
    // Without a path there is nothing to agree to, so the result is true without calling the
    // viewer, although 3.2 was never accepted.
    EXPECT_TRUE(displayLicense(settings, "3.2", QString(), viewer));
    EXPECT_EQ(shown, 3) << "no agreement, no question";
}

TEST(LicenseViewer, TheBundlesAgreementInTheUsersLanguageFirst)
{
    // Three candidates, one without a language. None of them is French, which the second lookup
    // relies on.
    HelpBundle bundle(HelpBundle::Pages{{"License.txt", "plain"},
                                        {"en.lproj/License.html", "<p>en</p>"},
                                        {"de.lproj/License.html", "<p>de</p>"}});
    const QByteArray language = qgetenv("LANGUAGE");
    qputenv("LANGUAGE", "de");
    EXPECT_EQ(bundleLicensePath().toStdString(),
              bundle.page("de.lproj/License.html").toStdString());
    // With no French agreement the English one is taken, ahead of the License.txt directly under
    // Resources.
    qputenv("LANGUAGE", "fr");
    EXPECT_EQ(bundleLicensePath().toStdString(),
              bundle.page("en.lproj/License.html").toStdString());
    if (language.isNull())
        qunsetenv("LANGUAGE");
    else
        qputenv("LANGUAGE", language);
}

} // namespace kr::app::test
