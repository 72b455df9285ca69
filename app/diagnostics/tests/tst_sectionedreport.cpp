// The sectioned report: formatting, missing labels and texts, appended
// reports, and the standard blocks (system log, profile, data, files, a
// sample of a running process).

#include "app/diagnostics/sectionedreport.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

using namespace kr::app;

// The child started below gets this process's environment through it.
extern char **environ;

namespace {

// A system root of the test's own (KORVANE_ROOT) for the time of one test.
class SystemRoot
{
public:
    // The destructor unsets the variable and does not restore an earlier value, so two of these
    // must not be alive at the same time.
    SystemRoot() { ::setenv("KORVANE_ROOT", m_dir.path().c_str(), 1); }
    ~SystemRoot() { ::unsetenv("KORVANE_ROOT"); }
    // The path has to begin with a slash, as it is appended to the root as it stands. For
    // "/var/log/syslog" the text up to the last slash gives the folder "/var/log" below the root,
    // which is made first.
    void write(const std::string &absolute, const std::string &text)
    {
        const std::string path = m_dir.path() + absolute;
        QDir().mkpath(QString::fromStdString(path.substr(0, path.rfind('/'))));
        // The temporary stream closes at the end of the statement, so the text is in the file when
        // write() returns.
        std::ofstream(path) << text;
    }

private:
    kr::test::TempDir m_dir;
};

// The %1 is filled by QString::arg() with the label of the block.
const char *const kBanner = "* * * * * * * * * %1 * * * * * * * * *";

} // namespace

// A block is a banner, three line ends, the trimmed text and three more line ends, and the whole
// is trimmed again, so the last block ends with its text. White space alone leaves an empty text
// and thus six line ends in a row, whereas a null label or text is printed as "(null)".
TEST(SectionedReport, FormatsBannersBlocksAndTrimsTheWhole)
{
    struct Case
    {
        const char *what;
        QList<QPair<QString, QString>> entries;
        QString output;
    } cases[] = {
        {"empty", {}, ""},
        {"two blocks",
         {{"A", "one"}, {"B", "two"}},
         "* * * * * * * * * A * * * * * * * * *\n\n\none\n\n\n"
         "* * * * * * * * * B * * * * * * * * *\n\n\ntwo"},
        {"text trimmed",
         {{"A", " \n\t one\ntwo \r\n"}},
         QString(kBanner).arg("A") + "\n\n\none\ntwo"},
        {"white space only: empty block",
         {{"A", " \n \t"}, {"B", "x"}},
         QString(kBanner).arg("A") + "\n\n\n\n\n\n" + QString(kBanner).arg("B") + "\n\n\nx"},
        {"missing label and text",
         {{QString(), "t"}, {"L", QString()}},
         QString(kBanner).arg("(null)") + "\n\n\nt\n\n\n" + QString(kBanner).arg("L")
             + "\n\n\n(null)"},
        {"repeated labels keep their order",
         {{"A", "1"}, {"A", "2"}},
         QString(kBanner).arg("A") + "\n\n\n1\n\n\n" + QString(kBanner).arg("A") + "\n\n\n2"},
    };
    for (const Case &c : cases) {
        QMSectionedReport r;
        for (const auto &[label, text] : c.entries)
            r.addEntryWithLabel(label, text);
        const QString out = r.formattedOutput();
        EXPECT_EQ(out, c.output) << c.what;
        EXPECT_EQ(out, out.trimmed()) << c.what;
    }
}

// The entries of the other report are added behind the report's own and stay in that report too. A
// null report adds nothing.
TEST(SectionedReport, AppendedReportsKeepBothOrders)
{
    QMSectionedReport a, b;
    a.addEntryWithLabel("a1", "1");
    a.addEntryWithLabel("a2", "2");
    b.addEntryWithLabel("b1", "3");
    b.addEntryWithLabel("b2", "4");
    a.addEntriesFromReport(&b);
    a.addEntriesFromReport(nullptr);
    const QList<QMSectionedReport::Entry> expected
        = {{"a1", "1"}, {"a2", "2"}, {"b1", "3"}, {"b2", "4"}};
    EXPECT_EQ(a.entries(), expected);
    EXPECT_EQ(b.entries().size(), 2);
}

TEST(SectionedReport, ProcessInfoNamesTheProgram)
{
    QMSectionedReport r;
    r.addProcessInfoEntry();
    ASSERT_EQ(r.entries().size(), 1);
    EXPECT_EQ(r.entries()[0].label, "Process Info");
    EXPECT_TRUE(r.entries()[0].text.startsWith("Name: tst_diagnostics\nCFBundleVersion: "))
        << r.entries()[0].text.toStdString();
    EXPECT_TRUE(r.entries()[0].text.contains("\nCFBundleShortVersion: "));
}

// Names match without regard to case and anywhere in a line, so "korvane" finds both "KORVANE[12]"
// and "korvaned[13]". The lines found keep the order of the log.
TEST(SectionedReport, SystemLogKeepsTheLinesNamingTheApplications)
{
    SystemRoot root;
    // This runs before the log is written, while the test's root is still empty.
    EXPECT_EQ(QMSectionedReport::filteredSystemLogForApplications({"Korvane"}), "")
        << "no log: empty text";
    root.write("/var/log/syslog",
               "Dec 15 08:00:01 host systemd[1]: Started cron.\n"
               "Dec 15 08:00:02 host KORVANE[12]: window opened\n"
               "Dec 15 08:00:03 host korvaned[13]: claim taken\n"
               "Dec 15 08:00:04 host kernel: usb 1-1: new device\n"
               "Dec 15 08:00:05 host KRAgent[14]: watching\n");
    EXPECT_EQ(QMSectionedReport::filteredSystemLogForApplications({"korvane", "KRAgent"}),
              "Dec 15 08:00:02 host KORVANE[12]: window opened\n"
              "Dec 15 08:00:03 host korvaned[13]: claim taken\n"
              "Dec 15 08:00:05 host KRAgent[14]: watching\n");
    QMSectionedReport r;
    r.addSystemLogEntryFilteredForApplications({"kernel"});
    ASSERT_EQ(r.entries().size(), 1);
    EXPECT_EQ(r.entries()[0].label, "System Log");
    // The line end that the static method keeps is missing here, because the text of an entry is
    // trimmed.
    EXPECT_EQ(r.entries()[0].text, "Dec 15 08:00:04 host kernel: usb 1-1: new device");
}

// The first line has to show PRETTY_NAME without its quotes, not NAME, which the file sets as
// well.
TEST(SectionedReport, SystemProfileDescribesTheMachine)
{
    SystemRoot root;
    root.write("/etc/os-release", "NAME=\"Test\"\nPRETTY_NAME=\"Test Linux 12 (tidy)\"\n");
    QMSectionedReport r;
    r.addSystemProfileEntry();
    ASSERT_EQ(r.entries().size(), 1);
    EXPECT_EQ(r.entries()[0].label, "System Profile");
    const QString text = r.entries()[0].text;
    EXPECT_TRUE(text.startsWith("Operating System: Test Linux 12 (tidy)\nKernel: Linux "))
        << text.toStdString();
}

// Seven calls leave five entries: a missing file and an address that is not a local file add none,
// while empty data and undecodable text still add an entry with an empty text.
TEST(SectionedReport, DataGoesAsBase64AndFilesUnderTheirNames)
{
    QMSectionedReport r;
    // The length is given because the data begins with a zero byte, where a plain C string would
    // end. The eight bytes become twelve characters: 00 ff 20 gives "AP8g", "hel" gives "aGVs" and
    // "lo" gives "bG8=".
    r.addEntryWithData(QByteArray("\x00\xff hello", 8), "Bytes");
    r.addEntryWithData(QByteArray(), "Nothing");
    kr::test::TempDir dir;
    const std::string log = dir.file("Korvane0.log");
    std::ofstream(log) << "  line one\nline two\n";
    const std::string latin = dir.file("latin.txt");
    // The last byte is an accented e in Latin-1. In UTF-8 it would open a sequence of three bytes,
    // and none follow, so the file cannot be read as UTF-8.
    std::ofstream(latin) << "caf\xe9";
    r.addContentsOfURL(QUrl::fromLocalFile(QString::fromStdString(log)));
    r.addContentsOfURL(QUrl::fromLocalFile(QString::fromStdString(latin)),
                       QMSectionedReport::Encoding::Latin1);
    r.addContentsOfURL(QUrl::fromLocalFile(QString::fromStdString(latin))); // not UTF-8
    r.addContentsOfURL(QUrl::fromLocalFile(QString::fromStdString(dir.file("missing"))));
    r.addContentsOfURL(QUrl("https://example.org/file.txt"));
    const QList<QMSectionedReport::Entry> expected = {
        {"Bytes", "AP8gaGVsbG8="},
        {"Nothing", ""},
        {"Korvane0.log", "line one\nline two"},
        {"latin.txt", QString::fromUtf8("caf\xc3\xa9")},
        {"latin.txt", ""},
    };
    EXPECT_EQ(r.entries(), expected);
}

// Needs root and gdb, since a debugger is attached to another process. The pid is used again after
// the child's end to test a process that is gone.
TEST(SectionedReport, SampleOfASleepingChildNamesNanosleep)
{
    KR_REQUIRE_ROOT();
    KR_REQUIRE_PROGRAM("gdb");
    pid_t child = -1;
    // The argument list takes pointers to writable characters, so the words are arrays and not
    // string literals.
    char sleepName[] = "sleep";
    char seconds[] = "300";
    char *argv[] = {sleepName, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    // gdb attaches whenever the child is; a child still starting is stopped
    // wherever it is, so wait until it has become sleep.
    for (;;) {
        // The kernel ends the name in this file with a line end, hence the trimming. The assertion
        // above has returned already if no child was started, so the loop has a process to wait
        // for.
        QFile comm(QStringLiteral("/proc/%1/comm").arg(child));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep")
            break;
        ::sched_yield();
    }
    QMSectionedReport r;
    const QString pid = QString::number(child);
    // The child may still be in its start-up code; sample until it sleeps.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // A fresh report for each try keeps the samples from adding up, so that one entry can be
        // expected at the end.
        r = QMSectionedReport();
        r.addSampleForProcess(pid);
        if (!r.entries().isEmpty() && r.entries()[0].text.contains("nanosleep"))
            break;
    }
    ::kill(child, SIGKILL);
    // The child is killed and reaped before the assertions, because a failed ASSERT returns from
    // the test and would leave it running. Reaping also removes its pid, which the last check
    // depends on.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(r.entries().size(), 1);
    EXPECT_EQ(r.entries()[0].label, "Sample '" + pid + "'");
    EXPECT_TRUE(r.entries()[0].text.contains("nanosleep")) << r.entries()[0].text.toStdString();

    // A process that is gone gives no entry.
    QMSectionedReport none;
    none.addSampleForProcess(pid);
    none.addSampleForProcess(QString());
    EXPECT_TRUE(none.entries().isEmpty());
}
