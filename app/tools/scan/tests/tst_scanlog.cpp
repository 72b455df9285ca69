// The Scan tool's log: log lines with grouped numbers, the pacing and the
// four forms of the summary, the end of a run, the integrity warnings and
// the saved results file.

#include "app/tools/scan/scanlog.h"
#include "tests/support/tempdir.h"
#include "uikit/beep.h"

#include <QFile>

#include <locale>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;

namespace {

// Constructing a named std::locale throws when the system lacks it, which is the only way to ask
// for its presence here.
bool haveEnglishLocale()
{
    try {
        std::locale probe("en_US.UTF-8");
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

struct Formatters
{
    KRNumberFormatter integer{KRNumberFormatter::Style::Integer, "en_US.UTF-8"};
    KRNumberFormatter percent{KRNumberFormatter::Style::Percent, "en_US.UTF-8"};
};

// "info" and "addr" are added together, and only for a block in question. Without `info` the
// report is plain progress, which ScanLog treats differently.
Value report(uint64_t current, uint64_t max, const char *info = nullptr, uint64_t addr = 0)
{
    Value r = Value::dictionary({{"current", Value(current)}, {"max", Value(max)}});
    if (info) {
        r.asDictionary()["info"] = Value(info);
        r.asDictionary()["addr"] = Value(addr);
    }
    return r;
}

} // namespace

class ScanLogTest : public ::testing::Test
{
protected:
    // The expected texts hold English digit grouping, so without that locale the tests are skipped
    // rather than failed. Skipping in SetUp() also keeps the test body from running with a null
    // `log`.
    void SetUp() override
    {
        if (!haveEnglishLocale())
            GTEST_SKIP() << "the en_US.UTF-8 locale is not installed";
        f = std::make_unique<Formatters>();
        log = std::make_unique<ScanLog>(f->integer, f->percent);
    }
    // Declared before `log` because members are destroyed in reverse order and the log keeps
    // references to these formatters.
    std::unique_ptr<Formatters> f;
    std::unique_ptr<ScanLog> log;
};

TEST_F(ScanLogTest, LinesPerBlockInQuestionWithGroupedNumbers)
{
    struct Case
    {
        const char *info;
        QString line;
    };
    const Case cases[] = {
        {"BAD", "Error: Block 1,234,567 at offset 632,098,304 is bad.\n"},
        {"SPARED", "Notice: Block 1,234,567 at offset 632,098,304 has been spared.\n"},
        {"WARN",
         "Warning: Block 1,234,567 at offset 632,098,304 can be accessed, but has failed "
         "an extended scan.\n"},
        {"ODD", ""},
    };
    // Steps of ten seconds keep the pacing out of this test.
    double now = 1000;
    for (const Case &c : cases) {
        const ScanLog::Step step
            = log->progressReport(report(1234567, 9000000, c.info, 632098304), now += 10);
        EXPECT_EQ(step.line, c.line) << c.info;
    }
    // The unknown kind "ODD" must leave all three counts and the log untouched, which is why one
    // of each is expected after four reports.
    EXPECT_EQ(log->badBlocks(), 1u);
    EXPECT_EQ(log->sparedBlocks(), 1u);
    EXPECT_EQ(log->warnBlocks(), 1u);
    EXPECT_EQ(log->log(), cases[0].line + cases[1].line + cases[2].line);
}

// The pacing is measured from the last block that rebuilt the summary, here the one at 500.0. The
// second and third block are logged and counted but leave the summary as it was.
TEST_F(ScanLogTest, ThreeBadBlocksInASecondGiveThreeLinesAndOneSummary)
{
    const uint64_t before = log->summaryRebuilds();
    EXPECT_TRUE(log->progressReport(report(10, 1000, "BAD", 5120), 500.0).summaryRebuilt);
    EXPECT_FALSE(log->progressReport(report(11, 1000, "BAD", 5632), 500.4).summaryRebuilt);
    // Exactly 1.0 second after the first block: the limit itself still holds back.
    EXPECT_FALSE(log->progressReport(report(12, 1000, "BAD", 6144), 501.0).summaryRebuilt);
    EXPECT_EQ(log->summaryRebuilds() - before, 1u);
    EXPECT_EQ(log->log().count("Error: Block"), 3);
    // A plain report always rebuilds; a block a second later does too.
    EXPECT_TRUE(log->progressReport(report(20, 1000), 501.1).summaryRebuilt);
    // This is 1.2 seconds after 500.0 and so rebuilds. Had the plain report at 501.1 moved the
    // starting point, only 0.1 second would have passed and the block would be held back.
    EXPECT_TRUE(log->progressReport(report(21, 1000, "BAD", 1), 501.2).summaryRebuilt);
    // Four bad blocks, two of them counted while the summary stood still: 4 / 1,000 is 0.4%.
    EXPECT_EQ(log->summary(), "Scanned 21 of 1,000 blocks. 0.4% (4) are bad or suspect.");
}

// Reports lie two seconds apart so that each one rebuilds the summary being checked.
TEST_F(ScanLogTest, TheFourSummaries)
{
    double now = 100;
    log->progressReport(report(2500, 10000), now += 2);
    EXPECT_EQ(log->summary(), "Scanned 2,500 of 10,000 blocks.");
    log->progressReport(report(2600, 10000, "SPARED", 1), now += 2);
    EXPECT_EQ(log->summary(), "Scanned 2,600 of 10,000 blocks. 0.01% (1) have been spared.");
    // Drops the spared block, so that the next report shows the bad-or-suspect form by itself.
    log->reset();
    log->progressReport(report(2700, 10000, "WARN", 1), now += 2);
    EXPECT_EQ(log->summary(), "Scanned 2,700 of 10,000 blocks. 0.01% (1) are bad or suspect.");
    log->progressReport(report(2800, 10000, "BAD", 1), now += 2);
    log->progressReport(report(2900, 10000, "SPARED", 1), now += 2);
    // The warned block and the bad one add up to 2, and 2 / 10,000 is 0.02%.
    EXPECT_EQ(log->summary(),
              "Scanned 2,900 of 10,000 blocks. 0.02% (2) are bad or suspect. "
              "0.01% (1) have been spared.");
    // No block count yet: no division by zero.
    log->progressReport(report(0, 0), now += 2);
    // The counts stay as they were, but with a maximum of 0 both fractions fall to 0%.
    EXPECT_EQ(log->summary(),
              "Scanned 0 of 0 blocks. 0% (2) are bad or suspect. 0% (1) have "
              "been spared.");
}

TEST_F(ScanLogTest, TheEndPutsTheSummaryOnTop)
{
    log->progressReport(report(7, 100, "BAD", 3584), 10);
    log->progressReport(report(100, 100), 20);
    // The engine's message goes into the log only; the done text gets the summary instead.
    const QString done = log->finish("Scan Check Completed Successfully", "All blocks read.");
    EXPECT_EQ(done,
              "Scan Check Completed Successfully Scanned 100 of 100 blocks. 1% (1) are bad "
              "or suspect.");
    EXPECT_EQ(log->log(),
              "Scanned 100 of 100 blocks. 1% (1) are bad or suspect.\n\n"
              "Error: Block 7 at offset 3,584 is bad.\nAll blocks read.");
    // The emptied summary is what makes the second finish() below answer its text unchanged.
    EXPECT_TRUE(log->summary().isEmpty());
    // Without a summary: the done text alone, the log as it was.
    EXPECT_EQ(log->finish("Scan Failed", {}), "Scan Failed");
}

TEST_F(ScanLogTest, IntegrityWarnings)
{
    // Builds the counts from scratch for a case. Most of these reports come too close together to
    // rebuild the summary, which does not matter: counting comes before the pacing.
    const auto withBad = [&](uint64_t bad, uint64_t spared) {
        log->reset();
        for (uint64_t i = 0; i < bad; ++i)
            log->progressReport(report(i, 1000, "BAD", i), 1.0 + double(i));
        for (uint64_t i = 0; i < spared; ++i)
            log->progressReport(report(i, 1000, "SPARED", i), 1.0 + double(i));
    };
    struct Case
    {
        uint64_t bad, spared;
        bool writable, sparing;
        ScanLog::Alert alert;
    };
    // With a threshold of 50, the pairs 51 and 50 mark the edge on both the bad and the spared
    // side. The third case shows that one bad block suffices when sparing is on, and the last that
    // a read-only medium silences even 200 of each.
    const Case cases[] = {
        {51, 0, true, false, ScanLog::Alert::SignificantBadBlocks},
        {50, 0, true, false, ScanLog::Alert::None},
        {1, 0, true, true, ScanLog::Alert::FailedToSpare},
        {0, 51, true, true, ScanLog::Alert::ExtensiveSparing},
        {0, 50, true, true, ScanLog::Alert::None},
        {200, 200, false, true, ScanLog::Alert::None},
    };
    for (const Case &c : cases) {
        withBad(c.bad, c.spared);
        // Compared as int so that a failure prints plain numbers for the enum.
        EXPECT_EQ(int(log->integrityAlert(c.writable, c.sparing, 50)), int(c.alert))
            << c.bad << " bad, " << c.spared << " spared";
    }
    withBad(1, 0);
    EXPECT_EQ(log->alertMessage(ScanLog::Alert::FailedToSpare, "Backup Drive"),
              "Failed to spare 1 bad blocks on Backup Drive. The drive should be replaced as soon "
              "as possible.");
    EXPECT_EQ(log->alertMessage(ScanLog::Alert::SignificantBadBlocks, "Backup Drive"),
              "Backup Drive contains a significant number of bad blocks. The drive should be "
              "replaced as soon as possible.");
    EXPECT_EQ(ScanLog::alertTitle(), "Drive Integrity Warning");
}

TEST_F(ScanLogTest, SavedResults)
{
    EXPECT_EQ(ScanLog::resultsFileName("WDC WD10EZEX"), "WDC WD10EZEX Korvane Scan Results.txt");
    EXPECT_EQ(ScanLog::resultsFileName(""), "Korvane Scan Results.txt");
    log->progressReport(report(7, 100, "BAD", 3584), 10);
    const QString text = log->resultsText("Korvane 1.0 (100), x86_64", "WDC WD10EZEX", true);
    EXPECT_TRUE(text.startsWith("Korvane 1.0 (100), x86_64\nWDC WD10EZEX\nError: Block 7"));
    // Without a device the description and the name are left out, even though both are passed.
    EXPECT_EQ(log->resultsText("Korvane", "X", false), log->log());

    kr::test::TempDir dir;
    const QString path = QString::fromStdString(dir.path()) + "/" + ScanLog::resultsFileName("X");
    ASSERT_TRUE(ScanLog::saveResults(path, text));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), text);

    // An empty hook takes the place of the sound; the beep is still counted, which is what the
    // test reads.
    ui::setBeepHook([] {});
    const uint64_t beeps = ui::beepCount();
    // QFile does not create missing folders, so the open fails and the failure path runs with
    // exactly one beep.
    EXPECT_FALSE(
        ScanLog::saveResults(QString::fromStdString(dir.path()) + "/no/such/folder.txt", text));
    EXPECT_EQ(ui::beepCount(), beeps + 1);
}
