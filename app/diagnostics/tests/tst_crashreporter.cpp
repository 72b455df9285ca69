// The crash reporter: which crash logs are offered (age, remembered dates,
// names, folders), what closing the window remembers, the send against a
// loopback server through the window (statuses, the posted report, the
// reply's message, thanks, errors), no connection with Try Again, Save…
// and Cancel, the saved file, and which links reach the browser.

#include "app/diagnostics/crashreporter.h"
#include "app/diagnostics/crashreporterwindow.h"
#include "app/web/serviceurl.h"
#include "diagtest.h"
#include "localhttpserver.h"
#include "platform/defaults.h"
#include "tests/support/command.h"
#include "tests/support/tempdir.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kr;
using namespace kr::app;
using kr::test::HttpAnswer;
using kr::test::LocalHttpServer;
using kr::test::diag::multipartFields;
using kr::test::diag::waitUntil;
using kr::test::diag::writeBelow;

namespace {

// Runs the crash reporter against a throwaway tree: ReporterBench points its folders, settings and
// clock at test data, and logs get modification times counted back from kNow, so ages are exact. A
// test lays out logs, settings and, where needed, a server answer first, then lets openWindow run
// the reporter's own search, since the search reads what is there at that moment. Clicks drive the
// window, waitUntil waits for the outcome, and results are read from the window, the delegate's
// count, the stored dates and the received or saved report. The bench must outlive its reporters,
// which hold a pointer to its delegate.
const qint64 kNow = 1'800'000'000;

// Turns whole Unix seconds into the clock type the reporter takes, so kNow and the log ages share
// one scale.
SystemTime at(qint64 seconds)
{
    return std::chrono::system_clock::from_time_t(std::time_t(seconds));
}

// Sets access and modification time alike, to the whole second. AT_SYMLINK_NOFOLLOW makes the call
// stamp the path itself, so a link given here would not change the age of the file it points to.
void setModificationTime(const std::string &path, qint64 seconds)
{
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Stands in for the application behind the reporter. It counts the finish calls, so a test can
// tell one ending from two, and adds a section of its own while the report is being put together.
struct RecordingDelegate : QMCrashReporterDelegate
{
    int finished = 0;
    QString previousLog = QStringLiteral("previous run's log");
    void crashReporterDidFinish(QMCrashReporter *) override { ++finished; }
    void crashReporterWillSendReport(QMCrashReporter *, QMSectionedReport *report) override
    {
        // This label comes back as the last banner of the posted report, which shows that the
        // delegate's section follows the reporter's own.
        report->addEntryWithLabel(QStringLiteral("Korvane0.log"), previousLog);
    }
};

// The user's state folder and the system root of one test, a settings
// domain, and a reporter over them with the clock at kNow.
struct ReporterBench
{
    // Declared first because the paths and the settings below are built from it. Members are
    // destroyed in reverse order, so the directory also outlasts them.
    kr::test::TempDir dir;
    std::string state = dir.file("state");
    std::string root = dir.file("root");
    // One settings object is shared by all reporters of a bench. That is how a second reporter
    // sees the dates the first one remembered, as a new start of the program would.
    std::shared_ptr<Defaults> settings
        = std::make_shared<Defaults>("com.quenmoor.Korvane", dir.file("prefs"));
    RecordingDelegate delegate;

    // The variables belong to the whole process, so only one bench may be alive at a time, and it
    // has to exist before the reporter looks for its folders.
    ReporterBench()
    {
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        ::setenv("KORVANE_ROOT", root.c_str(), 1);
    }
    // Clears the redirection so that the next test does not inherit paths into a directory that is
    // gone.
    ~ReporterBench()
    {
        ::unsetenv("XDG_STATE_HOME");
        ::unsetenv("KORVANE_ROOT");
    }
    std::string userReports() const { return state + "/korvane/DiagnosticReports"; }
    std::string userCrashReporter() const { return state + "/korvane/CrashReporter"; }
    std::string daemonReports() const { return root + "/var/log/korvane/DiagnosticReports"; }

    // A crash log `age` seconds old.
    std::string addLog(const std::string &folder,
                       const std::string &name,
                       qint64 age,
                       const std::string &text = "Process: crashed\nThread 0 Crashed:\n0 0x1234\n")
    {
        const std::string path = folder + "/" + name;
        // The path is already complete, hence the empty base. The text must be written before the
        // time is set, because writing would move the modification time to the real present.
        writeBelow("", path, text);
        setModificationTime(path, kNow - age);
        return path;
    }
    // Builds a reporter as the application would, without searching yet. Settings, reachability
    // and window factory can still be changed by the caller before the search starts.
    std::unique_ptr<QMCrashReporter> makeReporter()
    {
        auto reporter = std::make_unique<QMCrashReporter>(&delegate, settings);
        // The names are given in different forms on purpose: the tests expect "KRAgent.app" to
        // match a log called KRAgent_….crash, and "korvaned" to match KORVANED_upper.CRASH.
        reporter->registerAdditionalApplications({"Korvane", "korvaned", "KRAgent.app"});
        reporter->setDefaultAppName(QStringLiteral("Korvane"));
        // Without the fixed clock the ages would be measured from the real time, and logs stamped
        // around kNow would fall on the wrong side of the limit.
        reporter->setClock([] { return at(kNow); });
        return reporter;
    }
    // Searches afresh on each call, so a change to the settings between two calls shows in the
    // result. File names are returned without folders but in the reporter's order, which the
    // callers compare.
    QStringList offered(QMCrashReporter &reporter)
    {
        reporter.loadCrashReports();
        QStringList names;
        for (const CrashReportRecord &r : reporter.newCrashReports().value())
            names.append(r.path.mid(r.path.lastIndexOf('/') + 1));
        return names;
    }
};

// The window, recording the status texts in order.
class RecordingWindow : public QMCrashReporterWindowController
{
public:
    using QMCrashReporterWindowController::QMCrashReporterWindowController;
    QStringList statuses;
    void crashReporterStatusDidChange(QMCrashReporter *reporter, int status) override
    {
        // The base class goes first because it puts the text into the status field. Reading the
        // field before that would record the previous status.
        QMCrashReporterWindowController::crashReporterStatusDidChange(reporter, status);
        statuses.append(statusTextField()->text());
    }
};

// Opens the reporter's window through the reporter's own search.
QPointer<RecordingWindow> openWindow(QMCrashReporter &reporter)
{
    // A QPointer turns null when the window is deleted, which the tests use to see that it has
    // closed. It also stays null if no window appears, so callers check it before use.
    QPointer<RecordingWindow> window;
    reporter.setWindowFactory([&window](QMCrashReporter *r) {
        window = new RecordingWindow(r);
        // Keeps the thanks on screen long enough for a polling test to see them before the window
        // closes itself.
        window->setThankYouDelay(1500);
        window->show();
    });
    reporter.showWindowIfNewCrashReportExists();
    waitUntil([&] { return !window.isNull(); });
    return window;
}

// Unpacks through the gzip program, so the data is checked against an independent reader. On
// failure the returned text carries gzip's error output, which then appears in the failed
// expectation instead of an empty string.
QString gunzip(const QByteArray &data, const kr::test::TempDir &dir)
{
    const std::string packed = dir.file("report.gz");
    // The stream is a temporary, destroyed at the end of this statement. The data is therefore
    // flushed and the file closed before gzip reads it.
    std::ofstream(packed, std::ios::binary).write(data.constData(), data.size());
    const auto result = kr::test::runCommand("gzip -dc " + kr::test::shellQuote(packed));
    return result.ok() ? QString::fromStdString(result.out)
                       : QStringLiteral("<gzip failed: ") + QString::fromStdString(result.err);
}

// Collects the section titles in report order, so one comparison covers both which sections exist
// and how they are arranged.
QStringList bannersIn(const QString &report)
{
    QStringList labels;
    for (const QString &line : report.split('\n')) {
        if (line.startsWith(QLatin1String("* * * * * * * * * "))
            && line.endsWith(QLatin1String(" * * * * * * * * *")))
            labels.append(line.mid(18, line.size() - 36));
    }
    return labels;
}

// Looks the name up by user id rather than from the environment, and returns an empty string when
// the id has no entry.
QString loginName()
{
    const passwd *pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Both values go in with one arg call, so a "%1" inside the message would not be replaced again.
// Nothing is escaped: the arguments must already be valid XML text.
QString reply(const QString &status, const QString &message)
{
    return QStringLiteral(
               "<?xml "
               "version=\"1.0\"?><response><status>%1</status><message>%2</message></response>")
        .arg(status, message);
}

// Stands in for the user's browser.
class LinkRecorder : public QObject
{
    Q_OBJECT
public:
    // Kept in order of arrival, so the test can compare the sequence as well as the set of links.
    QList<QUrl> opened;
public slots:
    // Has to be a slot, because QDesktopServices calls its handler by name through the meta-object
    // system. That is also why the generated moc file is included at the end.
    void open(const QUrl &url) { opened.append(url); }
};

// Matches the whole visible text, including the ellipsis character of "Save…". Returns null when
// no button has that title, so the tests assert the result before clicking.
QPushButton *buttonTitled(QMessageBox *box, const QString &title)
{
    for (QAbstractButton *b : box->buttons())
        if (b->text() == title)
            return qobject_cast<QPushButton *>(b);
    return nullptr;
}

} // namespace

TEST(CrashReporter, OffersRecentLogsOfTheRegisteredProgramsOnce)
{
    ReporterBench bench;
    // Exactly 86400 seconds is still offered, while the next log, at 86401, is one second too old.
    // The age comes from the modification time set here.
    bench.addLog(bench.userReports(), "Korvane_2027-01-15-080000_host.crash", 86400);
    bench.addLog(bench.userReports(), "Korvane_2027-01-15-075959_host.crash", 86401);
    bench.addLog(bench.userReports(), "KORVANED_upper.CRASH", 10);
    bench.addLog(bench.userReports(), "Korvane_old_style.crash.log", 20);
    bench.addLog(bench.userReports(), "KRAgent_2027-01-15-090000_host.crash", 30);
    bench.addLog(bench.userReports(), "Korvane_notes.txt", 40);
    bench.addLog(bench.userReports(), "Other_2027-01-15-090000_host.crash", 50);
    // A leading dot, a subfolder and, further down, a symbolic link each keep an otherwise
    // acceptable log from being offered. All three are young enough, so age cannot be what
    // excludes them.
    bench.addLog(bench.userReports(), ".Korvane_hidden.crash", 60);
    bench.addLog(bench.userReports() + "/sub", "Korvane_below.crash", 70);
    bench.addLog(bench.userCrashReporter(), "Korvane_reporter.crash", 80);
    bench.addLog(bench.daemonReports(), "korvaned_2027-01-15-090000_host.crash", 90);
    // The target lies outside the searched folders and is only 100 seconds old. It could be
    // offered only by way of the link, which must not happen.
    const std::string target = bench.addLog(bench.dir.path(), "Korvane_target.crash", 100);
    ASSERT_EQ(::symlink(target.c_str(), (bench.userReports() + "/Korvane_link.crash").c_str()), 0);

    auto reporter = bench.makeReporter();
    // The user's folders come before the system's, and CrashReporter before DiagnosticReports. The
    // system CrashReporter folder is listed although this test puts nothing there.
    EXPECT_EQ(reporter->crashReporterFolders(),
              (QStringList{QString::fromStdString(bench.userCrashReporter()),
                           QString::fromStdString(bench.userReports()),
                           QString::fromStdString(bench.root + "/var/log/korvane/CrashReporter"),
                           QString::fromStdString(bench.daemonReports())}));
    // The order is by folder first and by name within a folder. Names compare by character code,
    // so "KO" precedes "KR" and both precede "Ko".
    EXPECT_EQ(bench.offered(*reporter),
              (QStringList{"Korvane_reporter.crash",
                           "KORVANED_upper.CRASH",
                           "KRAgent_2027-01-15-090000_host.crash",
                           "Korvane_2027-01-15-080000_host.crash",
                           "Korvane_old_style.crash.log",
                           "korvaned_2027-01-15-090000_host.crash"}));

    // A remembered date is not offered again, under any path.
    bench.settings->set(kQMCrashReporterReportsKey,
                        Value(Value::Array{Value(Value::Dictionary{
                            {kQMReportPath, Value("/elsewhere/Korvane_moved.crash")},
                            {kQMReportDate, Value(Value::Date::fromUnixTime(double(kNow - 10)))},
                        })}));
    // The stored date is kNow - 10, the time of this log, while the stored path names another
    // file: the date alone decides. The log aged 20 has a different date and is still offered.
    // Ages in this test differ so that a date picks out one log.
    EXPECT_FALSE(bench.offered(*reporter).contains("KORVANED_upper.CRASH"));
    EXPECT_TRUE(bench.offered(*reporter).contains("Korvane_old_style.crash.log"));
}

TEST(CrashReporter, NothingNewFinishesAtOnceWithoutAWindow)
{
    ReporterBench bench;
    // 90000 seconds is past the 86400 limit, so the folder is not empty but holds nothing to
    // offer.
    bench.addLog(bench.userReports(), "Korvane_old.crash", 90000);
    auto reporter = bench.makeReporter();
    bool windowAsked = false;
    reporter->setWindowFactory([&](QMCrashReporter *) { windowAsked = true; });
    reporter->showWindowIfNewCrashReportExists();
    // Waiting for the delegate first makes the next check meaningful: by then the reporter has
    // ended, and the factory should not have been called on the way.
    ASSERT_TRUE(waitUntil([&] { return bench.delegate.finished == 1; }));
    EXPECT_FALSE(windowAsked);
}

TEST(CrashReporter, ClosingWithoutSendingRemembersTheLogs)
{
    ReporterBench bench;
    bench.addLog(bench.userReports(), "Korvane_a.crash", 100);
    bench.addLog(bench.daemonReports(), "korvaned_b.crash", 200);
    {
        auto reporter = bench.makeReporter();
        QPointer<RecordingWindow> window = openWindow(*reporter);
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->messageTextField()->text().startsWith("Korvane "));
        QTest::mouseClick(window->cancelButton(), Qt::LeftButton);
        // Both conditions matter here. The window must be gone before the block ends and destroys
        // the reporter it works with.
        ASSERT_TRUE(waitUntil([&] { return bench.delegate.finished == 1 && window.isNull(); }));
    }
    const Value::Array stored = bench.settings->array(kQMCrashReporterReportsKey);
    ASSERT_EQ(stored.size(), 2u);
    // The user's log comes first, as in the search order, so entry 0 carries the date of the log
    // aged 100 rather than the daemon's aged 200.
    EXPECT_EQ(stored[0][kQMReportDate], Value(Value::Date::fromUnixTime(double(kNow - 100))));
    // The next start offers nothing.
    auto again = bench.makeReporter();
    EXPECT_TRUE(bench.offered(*again).isEmpty());

    // The window's own close button is a way out too.
    bench.addLog(bench.userReports(), "Korvane_c.crash", 300);
    auto third = bench.makeReporter();
    QPointer<RecordingWindow> window = openWindow(*third);
    ASSERT_TRUE(window);
    window->close();
    // The count goes from 1 to 2 because the delegate is shared and the second reporter only
    // searched, without being shown or finished.
    ASSERT_TRUE(waitUntil([&] { return bench.delegate.finished == 2; }));
    // The new date is added to the two already stored. Replacing them would leave one entry, and
    // the older logs would be offered again.
    EXPECT_EQ(bench.settings->array(kQMCrashReporterReportsKey).size(), 3u);
}

TEST(CrashReporter, SendPostsTheCompressedReportAndShowsTheMessage)
{
    ReporterBench bench;
    bench.addLog(
        bench.userReports(), "Korvane_a.crash", 100, "Exception Type: SIGSEGV\nframe one\n");
    // The log goes below the redirected root. Lines from korvaned and Korvane should reach the
    // report, and the kernel line should be filtered out.
    writeBelow(bench.root,
               "/var/log/syslog",
               "Dec 15 10:00:00 host korvaned[12]: helper started\n"
               "Dec 15 10:00:01 host kernel: unrelated line\n"
               "Dec 15 10:00:02 host Korvane[34]: window opened\n");
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    server.setAnswers({{HttpAnswer::Reply, 200, reply("ok", "Hi").toUtf8()}});
    // The loopback server's address replaces the service's through the settings. The reporter
    // appends its own path, which is checked on the received request.
    bench.settings->set(kQMServiceURLKey, Value(server.url("").toString().toStdString()));

    auto reporter = bench.makeReporter();
    std::vector<QUrl> checked;
    // Answers for the network check, so the test does not depend on a real connection, and keeps
    // the URL it was asked about.
    reporter->setReachability([&](const QUrl &url) {
        checked.push_back(url);
        return true;
    });
    QPointer<RecordingWindow> window = openWindow(*reporter);
    ASSERT_TRUE(window);
    QTest::keyClicks(window->commentsTextView(), "It crashed while scanning.");
    QTest::mouseClick(window->sendButton(), Qt::LeftButton);
    // Checked straight after the click, without waiting: the controls must lock within the click
    // itself, so that a second click cannot start another send.
    EXPECT_FALSE(window->sendButton()->isEnabled());
    EXPECT_TRUE(window->commentsTextView()->isReadOnly());
    ASSERT_TRUE(waitUntil([&] { return window->messageWindow()->isVisible(); }));

    EXPECT_EQ(window->statuses,
              (QStringList{
                  "Checking internet connection\u2026", "Collecting data\u2026", "Sending\u2026"}));
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0].host(), "127.0.0.1"); // the service's own host
    EXPECT_EQ(window->messageWebView()->toPlainText(), "Hi");
    // The status field is empty again although only three statuses were recorded, so the text is
    // cleared without another status call.
    EXPECT_TRUE(window->statusTextField()->text().isEmpty());

    ASSERT_EQ(server.requests().size(), 1);
    const kr::test::HttpRequest request = server.requests()[0];
    EXPECT_EQ(request.path, "/resources/crashreporter/main.php");
    const auto fields = multipartFields(request.body, "0xKhTmLbOuNdArY");
    ASSERT_EQ(fields.size(), 1);
    EXPECT_EQ(fields[0].first, "file");
    // The body starts with the part's own headers, so everything before the first blank line
    // describes the file, including its name.
    const QByteArray head = request.body.left(request.body.indexOf("\r\n\r\n"));
    EXPECT_TRUE(head.contains("filename=\"Korvane " + loginName().toUtf8() + " "
                              + QByteArray::number(kNow) + ".quenlog\""))
        << head.toStdString();
    const QString report = gunzip(fields[0].second, bench.dir);
    EXPECT_EQ(bannersIn(report),
              (QStringList{"Comments",
                           "Crash Report",
                           "Process Info",
                           "System Log",
                           "System Profile",
                           "Korvane0.log"}))
        << report.toStdString();
    EXPECT_TRUE(report.contains("It crashed while scanning."));
    EXPECT_TRUE(report.contains("Exception Type: SIGSEGV\nframe one"));
    EXPECT_TRUE(report.contains("korvaned[12]: helper started"));
    EXPECT_TRUE(report.contains("Korvane[34]: window opened"));
    EXPECT_FALSE(report.contains("unrelated line"));
    EXPECT_TRUE(report.contains("previous run's log"));

    // Closing the message ends the reporter.
    QTest::mouseClick(window->messageWindow()->findChild<QPushButton *>("closeMessage"),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return bench.delegate.finished == 1; }));
    // A log that was sent is remembered just like one that was dismissed, so it is not offered at
    // the next start.
    EXPECT_EQ(bench.settings->array(kQMCrashReporterReportsKey).size(), 1u);
}

TEST(CrashReporter, RepliesEndInThanksOrAnErrorThatAllowsAnotherTry)
{
    EXPECT_TRUE(QMCrashReporter::parseReply(reply("ok", "Hi").toUtf8()).ok);
    // A message with visible text keeps its surrounding spaces. The next check shows that one made
    // of white space alone counts as no message, which leads to thanks instead of an empty message
    // window.
    EXPECT_EQ(QMCrashReporter::parseReply(reply("ok", " Hi ").toUtf8()).message, " Hi ");
    EXPECT_EQ(QMCrashReporter::parseReply(reply("ok", " \n\t").toUtf8()).message, std::nullopt);
    EXPECT_EQ(
        QMCrashReporter::parseReply("<response><status>no</status><status>ok</status></response>")
            .ok,
        true); // the last status counts
    struct Case
    {
        const char *what;
        HttpAnswer answer;
        bool thanks;
    } cases[] = {
        {"ok with a blank message", {HttpAnswer::Reply, 200, reply("ok", "  \n ").toUtf8()}, true},
        {"another status", {HttpAnswer::Reply, 200, reply("failed", "Hi").toUtf8()}, false},
        {"not XML", {HttpAnswer::Reply, 200, "ok"}, false},
        {"an error page",
         {HttpAnswer::Reply, 500, "<html><body>Internal error</body></html>"},
         false},
        {"no answer", {HttpAnswer::Close}, false},
    };
    for (const Case &c : cases) {
        // A fresh bench for each case starts with no remembered dates. With a shared one, the log
        // of the same age would be skipped after the first case that finished.
        ReporterBench bench;
        bench.addLog(bench.userReports(), "Korvane_a.crash", 100);
        LocalHttpServer server;
        ASSERT_TRUE(server.start());
        server.setAnswers({c.answer});
        bench.settings->set(kQMServiceURLKey, Value(server.url("").toString().toStdString()));
        auto reporter = bench.makeReporter();
        // The connection check passes in each case, so an error can come only from the server's
        // answer or from its closing without one.
        reporter->setReachability([](const QUrl &) { return true; });
        QPointer<RecordingWindow> window = openWindow(*reporter);
        ASSERT_TRUE(window) << c.what;
        QTest::mouseClick(window->sendButton(), Qt::LeftButton);
        if (c.thanks) {
            ASSERT_TRUE(waitUntil([&] {
                // The window is tested first because it closes by itself after the thanks, and the
                // pointer may turn null between two polls.
                return window && window->statusTextField()->text() == "Thank you!";
            })) << c.what;
            EXPECT_TRUE(window->isVisible()) << c.what;
            // Closed by itself a moment later.
            ASSERT_TRUE(waitUntil([&] { return window.isNull(); })) << c.what;
            EXPECT_EQ(bench.delegate.finished, 1) << c.what;
        } else {
            // The send button becoming usable again marks the end of the failed try. The delegate
            // must not have been told of a finish, since the user may still send or cancel.
            ASSERT_TRUE(waitUntil([&] { return window->sendButton()->isEnabled(); })) << c.what;
            EXPECT_EQ(window->statusTextField()->text(), "An error occurred. Please try again.")
                << c.what;
            EXPECT_TRUE(window->cancelButton()->isEnabled()) << c.what;
            EXPECT_FALSE(window->commentsTextView()->isReadOnly()) << c.what;
            EXPECT_EQ(bench.delegate.finished, 0) << c.what;
            // After an error the window stays open, so it is deleted here while the reporter it
            // was created with still exists.
            delete window.data();
        }
    }
}

TEST(CrashReporter, WithoutConnectionTheUserMayTryAgainSaveOrCancel)
{
    ReporterBench bench;
    bench.addLog(bench.userReports(), "Korvane_a.crash", 100, "the crash log's text\n");
    bench.settings->set(kQMSupportEmailKey, Value("help@example.org"));
    auto reporter = bench.makeReporter();
    int checks = 0;
    reporter->setReachability([&](const QUrl &) {
        ++checks;
        return false;
    });
    QPointer<RecordingWindow> window = openWindow(*reporter);
    ASSERT_TRUE(window);
    // Passed to the window through the runner below, which replaces the file dialog: it answers at
    // once with this path. An empty optional is how the callback's type expresses that no file was
    // chosen.
    std::optional<QString> savePath = QString::fromStdString(bench.dir.file("Crash Report.txt"));
    QString offeredFolder;
    window->setSavePanelRunner(
        [&](QWidget *, const QString &folder, std::function<void(std::optional<QString>)> done) {
            offeredFolder = folder;
            done(savePath);
        });
    QTest::mouseClick(window->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] { return window->connectionAlert() && window->connectionAlert()->isVisible(); }));
    QMessageBox *alert = window->connectionAlert();
    EXPECT_EQ(alert->text(), "Failed to detect internet connection");
    EXPECT_EQ(alert->icon(), QMessageBox::Critical);
    ASSERT_TRUE(buttonTitled(alert, "Try Again"));
    ASSERT_TRUE(buttonTitled(alert, "Save\u2026"));
    ASSERT_TRUE(buttonTitled(alert, "Cancel"));
    EXPECT_TRUE(window->statusTextField()->text().isEmpty());

    // Try Again checks once more.
    QTest::mouseClick(buttonTitled(alert, "Try Again"), Qt::LeftButton);
    // A second failed check brings up a new box. The old pointer is only compared, not followed,
    // because that box may already have been deleted.
    ASSERT_TRUE(waitUntil([&] {
        return checks == 2 && window->connectionAlert() && window->connectionAlert() != alert;
    }));
    alert = window->connectionAlert();
    ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));

    // Save… writes the file and ends with thanks.
    QTest::mouseClick(buttonTitled(alert, "Save\u2026"), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return window && window->statusTextField()->text() == "Thank you!"; }));
    EXPECT_EQ(offeredFolder, QDir::homePath());
    std::ifstream in(savePath->toStdString(), std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The address comes from the settings. Five line ends separate this sentence from the packed
    // report, and the comparison below covers them exactly.
    const std::string header = "Please email this crash report file to help@example.org\n\n\n\n\n";
    ASSERT_EQ(saved.substr(0, header.size()), header);
    // With this option Qt returns an empty array on an invalid character instead of skipping it.
    // The rest of the file must therefore be one unbroken base64 run, without line breaks.
    const QByteArray packed
        = QByteArray::fromBase64(QByteArray::fromStdString(saved.substr(header.size())),
                                 QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_FALSE(packed.isEmpty());
    const QString report = gunzip(packed, bench.dir);
    // value(1) gives an empty string if there are too few banners, so a short report fails the
    // comparison instead of reading out of range. The crash log comes second even though no
    // comment was typed.
    EXPECT_EQ(bannersIn(report).value(1), "Crash Report");
    EXPECT_TRUE(report.contains("the crash log's text"));
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    EXPECT_EQ(bench.delegate.finished, 1);
}

TEST(CrashReporter, TheMessageLoadsNothingAndOnlyWebLinksReachTheBrowser)
{
    ReporterBench bench;
    auto reporter = bench.makeReporter();
    QMCrashReporterWindowController window(reporter.get());
    // The window lives on the stack, so Qt must not delete it when it closes.
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    LinkRecorder browser;
    // Links that must be refused get a handler as well. If one slipped through, it would be
    // recorded and fail the comparison instead of starting a program on the machine.
    for (const char *scheme : {"http", "https", "file", "javascript", "mailto"})
        QDesktopServices::setUrlHandler(scheme, &browser, "open");
    // Hands over a finished send with its message directly, so no server or log is needed to bring
    // up the message window.
    window.crashReporterDidFinishWithError(
        reporter.get(),
        QMCrashReporterControllerDelegate::Done,
        QStringLiteral("<p>See <a href='https://example.org/fix'>the fix</a>, "
                       "<a href='file:///etc/passwd'>a file</a>, <a href='javascript:alert(1)'>a "
                       "script</a>.</p><img src='https://example.org/track.png'>"));
    ASSERT_TRUE(waitUntil([&] { return window.messageWindow()->isVisible(); }));
    QMCrashMessageView *view = window.messageWebView();
    // Asks the view for the resources directly, as its document would. An invalid result means
    // that neither the remote image nor the local file was loaded.
    EXPECT_FALSE(
        view->loadResource(QTextDocument::ImageResource, QUrl("https://example.org/track.png"))
            .isValid());
    EXPECT_FALSE(
        view->loadResource(QTextDocument::ImageResource, QUrl("file:///etc/passwd")).isValid());
    // Emitting the signal has the effect of a click on each link, without having to find its
    // position in the laid-out text.
    for (const char *url : {"https://example.org/fix",
                            "file:///etc/passwd",
                            "javascript:alert(1)",
                            "http://example.org/a"})
        emit view->anchorClicked(QUrl(url));
    // The handlers refer to the recorder on this stack frame, so they are removed before it goes
    // out of scope.
    for (const char *scheme : {"http", "https", "file", "javascript", "mailto"})
        QDesktopServices::unsetUrlHandler(scheme);
    EXPECT_EQ(browser.opened,
              (QList<QUrl>{QUrl("https://example.org/fix"), QUrl("http://example.org/a")}));
    EXPECT_TRUE(QMCrashReporterWindowController::messageHTML("Hi").contains("<body>Hi</body>"));
    window.messageWindow()->close();
}

// Draws the two windows into image files for people to look at. It checks that the pictures could
// be saved, not what they show.
TEST(CrashReporter, Gallery)
{
    ReporterBench bench;
    auto reporter = bench.makeReporter();
    QMCrashReporterWindowController window(reporter.get());
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.commentsTextView()->setPlainText("It quit while I was scanning a volume.");
    // Sets the state directly, so the picture shows a send in progress although nothing is being
    // sent.
    window.crashReporterStatusDidChange(reporter.get(), QMCrashReporterControllerDelegate::Sending);
    window.show();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(window.grab().toImage().save(folder + "/crash-reporter.png"));
    window.crashReporterDidFinishWithError(
        reporter.get(),
        QMCrashReporterControllerDelegate::Done,
        QStringLiteral("<p>Thank you. A fix is <a "
                       "href='https://example.org/fix'>here</a>.</p>"));
    ASSERT_TRUE(waitUntil([&] { return window.messageWindow()->isVisible(); }));
    EXPECT_TRUE(
        window.messageWindow()->grab().toImage().save(folder + "/crash-reporter-message.png"));
    // Hiding sends no close event, so the gallery ends without going through the window's closing
    // behaviour.
    window.messageWindow()->hide();
    window.hide();
}

#include "tst_crashreporter.moc"
