// The benchtest engine against a fake daemon: the order of the 40
// measurements, the bar, the ends (completed, failed, stopped), the graph it
// feeds, and the benchmark results file with its profile menu.

#include "app/tools/engines/benchtestcontroller.h"
#include "enginetestsupport.h"
#include "framework/product/standarddefaults.h"
#include "mediafixture.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "uikit/progressbar.h"

#include <QComboBox>
#include <QTemporaryDir>

#include <fstream>

#include <sys/stat.h>

namespace kr::tools::test {
namespace {

std::string slurp(const std::string &path)
{
    auto text = readFileText(path);
    return text ? *text : std::string();
}

bool fileExists(const std::string &path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0;
}

void writeText(const std::string &path, const std::string &text)
{
    // Binary mode keeps \r and \n as written, which the line-end test depends on. The temporary
    // stream is closed at the end of the statement, so the text is in the file before the engine
    // reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// A missing file, text that does not decode and a plist whose top level is no dictionary give the
// same empty result, so a count of 0 does not tell which of them happened.
Value::Dictionary readPlist(const std::string &path)
{
    auto value = decodePlist(slurp(path));
    return value && value->isDictionary() ? value->asDictionary() : Value::Dictionary{};
}

void writePlist(const std::string &path, const Value::Dictionary &sets)
{
    writeText(path, *encodeXmlPlist(Value(sets)));
}

// 40 numbers: test t, size i gives t + 1 + i / 100 seconds.
std::string profileText(const char *separator, int count = 40)
{
    std::string text;
    for (int n = 0; n < count; ++n) {
        char line[32];
        // The number n runs through the sizes first and the tests second: n = 24 is test 2, size 4
        // and gives "3.04". The two padded digits keep size 4 from reading as .4.
        std::snprintf(line, sizeof(line), "%d.%02d", n / 10 + 1, n % 10);
        text += line;
        text += separator;
    }
    return text;
}

QStringList itemsOf(const QComboBox &popup)
{
    QStringList items;
    // A separator is an item with empty text and takes up an index like any entry, so it shows as
    // "---" here and counts in the indexes the tests select.
    for (int i = 0; i < popup.count(); ++i)
        items << (popup.itemText(i).isEmpty() ? QStringLiteral("---") : popup.itemText(i));
    return items;
}

// The benchtest pane: records the finish reports and the edit requests.
struct Pane : BenchtestPaneDelegate
{
    struct Finish
    {
        bool success;
        QString message;
        QString title;
        bool abortSeen;
    };
    std::vector<Finish> finishes;
    int edits = 0;
    int reinitializations = 0;
    const KROperationController *engine = nullptr;

    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &title) override
    {
        // The abort flag is read while the report is being made, because the engine clears it
        // afterwards; a test that looked once the call had returned would miss it.
        finishes.push_back({success, message, title, engine && engine->abort()});
    }
    void reinitializeOperation() override { ++reinitializations; }
    void editResults() override { ++edits; }
};

class Benchtest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        root = folder.path().toStdString();
        ::mkdir((root + "/bundle").c_str(), 0755);
        ::mkdir((root + "/support").c_str(), 0755);
        ::mkdir((root + "/prefs").c_str(), 0755);
        ::mkdir((root + "/Benchtests").c_str(), 0755);
        where.besideBundle = root + "/bundle/" + kBenchmarkResultsFileName;
        where.user = root + "/support/" + kBenchmarkResultsFileName;
        where.legacy = root + "/prefs/" + kBenchmarkResultsFileName;
        // The folders exist before the settings object is made on one of them, and the settings
        // are installed before a test calls setUpEngine, where old saved sets are moved out of
        // them.
        settings = std::make_shared<Defaults>("com.quenmoor.Korvane", root + "/prefs");
        setStandardUserDefaults(settings);
        pane.engine = &engine;
    }
    void TearDown() override
    {
        setStandardUserDefaults(nullptr);
        EngineTest::TearDown();
    }

    // The engine set up as the pane does it.
    void setUpEngine()
    {
        // The places to read from are set before awakeFromNib. The profile menu is filled when
        // setup returns, so a test writes its files first or calls populateSavedResultsMenu
        // afterwards.
        engine.setResultsFile(BenchmarkResultsFile(where));
        engine.setProfileFolder(root + "/Benchtests");
        engine.setDelegate(&pane);
        engine.setProgressBar(&bar);
        engine.setGraphView(&graph);
        engine.setGraphTypePopup(&graphType);
        engine.setTestTypePopup(&testType);
        engine.setSystemTypePopup(&profiles);
        engine.awakeFromNib();
    }

    QTemporaryDir folder;
    std::string root;
    BenchmarkResultsLocations where;
    std::shared_ptr<Defaults> settings;
    ui::ProgressbarWithPercentage bar;
    ui::KRGraphView graph;
    QComboBox graphType, testType, profiles;
    Pane pane;
    // Declared last and so destroyed first: the engine is handed bare pointers to the pane, the
    // bar, the graph and the popups above, which must not go before it.
    KRBenchtestController engine;
};

TEST_F(Benchtest, FullRunMeasuresFortyInOrderAndCompletes)
{
    FakeMedia media;
    ASSERT_TRUE(media["sdz"]);
    setUpEngine();
    // The daemon's answer becomes the engine's device reference: the same 7 has to come back in
    // closeDevice: and the reference is 0 once the run is over.
    port->answers["openDevice:"] = Value(int64_t(7));
    engine.setDevice(media["sdz"]);
    engine.windowDidLoad();
    engine.doBenchtest();

    ASSERT_EQ(port->callCount("openDevice:"), 1u);
    EXPECT_EQ(port->calls.front().command["dev"].toString(), "sdz");
    EXPECT_TRUE(engine.inProgress());
    const char *types[] = {"sustread", "suswrite", "randread", "randwrite"};
    for (int n = 0; n < 40; ++n) {
        // There must be exactly one more start than ends so far, which shows that a measurement is
        // sent only after the one before it has ended.
        ASSERT_EQ(port->starts.size(), size_t(n + 1));
        const Value &sent = port->starts.back().command;
        EXPECT_EQ(port->starts.back().op, "startBenchTest:");
        EXPECT_EQ(sent["dev"].toString(), "sdz");
        EXPECT_EQ(sent["type"].toString(), types[n / 10]) << n;
        // Sizes double from 32768 to 16777216 within a test. For n = 23 the command must be
        // randread with 32768 << 3 = 262144.
        EXPECT_EQ(sent["size"].toInt64(), int64_t(32768) << (n % 10)) << n;
        engine.endAsyncCommand(
            Value::dictionary({{"error", Value("")}, {"time", Value(100.0 + n)}}));
        if (n == 0) {
            EXPECT_DOUBLE_EQ(bar.doubleValue(), 2.5);
        }
        // The next start has already gone out when this is checked. After n = 9 the first suswrite
        // command is sent but the popup still has to show 0; it moves to 1 with the end of n = 10.
        EXPECT_EQ(testType.currentIndex(), n / 10) << "the test being measured is shown";
    }
    EXPECT_EQ(port->starts.size(), 40u);
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_TRUE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Bench Test Completed Successfully");
    EXPECT_FALSE(pane.finishes[0].abortSeen);
    EXPECT_DOUBLE_EQ(bar.doubleValue(), 100);
    EXPECT_FALSE(engine.inProgress());
    EXPECT_EQ(port->callCount("closeDevice:"), 1u);
    EXPECT_EQ(port->calls.back().command.toInt64(), 7);
    EXPECT_EQ(engine.deviceRef(), 0);
    EXPECT_TRUE(engine.hasResults());
    // Test 2, size 3 is measurement 23, which was given 100 + 23.
    EXPECT_FLOAT_EQ(engine.sample(2, 3), 123);

    // The graph shows the selected test's ten measurements.
    testType.setCurrentIndex(1);
    engine.displayGraph();
    ASSERT_EQ(graph.testSampleCount(), 10);
    // Measurement 10 took 110, which counts as 1.10 s after division by 100, and the graph shows
    // 32 MiB over that time: 32 / 1.10 = 3200 / 110, about 29.1.
    EXPECT_FLOAT_EQ(graph.testSamples()[0], 3200.0f / 110);
    engine.windowWillClose(nullptr);
    EXPECT_EQ(graph.testSampleCount(), 0);
    EXPECT_FALSE(engine.hasResults());
}

TEST_F(Benchtest, FailedMeasurementStopsTheRun)
{
    FakeMedia media;
    setUpEngine();
    engine.setDevice(media["sdz"]);
    engine.doBenchtest();
    engine.endAsyncCommand(Value::dictionary({{"error", Value("")}, {"time", Value(80.0)}}));
    engine.endAsyncCommand(Value::dictionary(
        {{"error", Value("exit")}, {"info", Value("The tool ended abnormally.")}}));
    EXPECT_EQ(port->starts.size(), 2u) << "no further measurement";
    ASSERT_EQ(pane.finishes.size(), 1u);
    EXPECT_FALSE(pane.finishes[0].success);
    EXPECT_EQ(pane.finishes[0].title, "Bench Test Failed");
    EXPECT_EQ(pane.finishes[0].message, "The tool ended abnormally.");
    EXPECT_FALSE(engine.inProgress());
    engine.endAsyncCommand(Value::dictionary({{"error", Value("late")}}));
    EXPECT_EQ(pane.finishes.size(), 1u) << "a late end is ignored";
}

TEST_F(Benchtest, StoppedRunEndsOnceAsCancelled)
{
    // The measurement's end and the cancel callback may come in either order, and both together
    // must give one report. The engine, pane and port are shared by the two passes, which is why
    // the lists are emptied and the window is closed.
    for (bool cancelFirst : {false, true}) {
        SCOPED_TRACE(cancelFirst ? "cancel callback first" : "end first");
        FakeMedia media;
        port->answers["openDevice:"] = Value(int64_t(3));
        setUpEngine();
        pane.finishes.clear();
        engine.setDevice(media["sdz"]);
        engine.doBenchtest();
        // Kept now because performClose sets the engine's own number to 0.
        const int32_t serial = engine.helperCommand();
        ASSERT_GT(serial, 0);
        engine.performClose();
        ASSERT_GE(port->callCount("abortAsyncCommand:"), 1u);
        // The abort is the last call so far: closeDevice: has not followed it, as the measurement
        // is still to end.
        EXPECT_EQ(port->calls.back().command["cmdserial"].toInt64(), serial);
        EXPECT_EQ(engine.helperCommand(), 0);
        EXPECT_TRUE(pane.finishes.empty()) << "the report waits for the measurement's end";
        if (cancelFirst) {
            engine.commandDidCancel(Value());
            engine.endAsyncCommand(Value::dictionary({{"error", Value("")}}));
        } else {
            engine.endAsyncCommand(Value::dictionary({{"error", Value("")}, {"time", Value(5.0)}}));
            engine.commandDidCancel(Value());
        }
        ASSERT_EQ(pane.finishes.size(), 1u);
        EXPECT_TRUE(pane.finishes[0].abortSeen);
        EXPECT_EQ(port->starts.size(), 1u);
        EXPECT_EQ(engine.deviceRef(), 0);
        EXPECT_FALSE(engine.abort()) << "cleared after the report";
        engine.windowWillClose(nullptr);
        port->starts.clear();
        port->calls.clear();
    }
}

TEST_F(Benchtest, ProfileMenuListsSavedSetsThenEditThenProfiles)
{
    writeText(root + "/Benchtests/Alpha.txt", profileText("\n"));
    writeText(root + "/Benchtests/Zulu Drive.txt", profileText("\r"));
    writeText(root + "/Benchtests/readme.md", "not a profile");
    setUpEngine();
    EXPECT_EQ(itemsOf(profiles), (QStringList{"Zulu Drive", "Alpha"}))
        << "profiles alone, descending";

    // These names tell the sort apart from a plain byte comparison, which would give Run 9, apple,
    // run 10. Expected is an order that ignores case and takes 9 as less than 10.
    writePlist(where.user,
               {{"run 10", Value(profileText("\n"))},
                {"Run 9", Value(profileText("\n"))},
                {"apple", Value(profileText("\n"))}});
    engine.populateSavedResultsMenu();
    EXPECT_EQ(
        itemsOf(profiles),
        (QStringList{"apple", "Run 9", "run 10", "Edit\u2026", "---", "Zulu Drive", "Alpha"}));

    profiles.setCurrentIndex(3);
    // QComboBox sends activated when the user picks an entry, not from setCurrentIndex, so the
    // pick of the edit entry is made by hand.
    emit profiles.activated(3);
    EXPECT_EQ(pane.edits, 1);
}

TEST_F(Benchtest, ProfilesWithEitherLineEndReadAlikeAndShortOnesAreIgnored)
{
    writeText(root + "/Benchtests/B-lf.txt", profileText("\n"));
    writeText(root + "/Benchtests/A-cr.txt", profileText("\r"));
    writeText(root + "/Benchtests/C-short.txt", profileText("\n", 39));
    setUpEngine();
    ASSERT_EQ(itemsOf(profiles), (QStringList{"C-short", "B-lf", "A-cr"}));
    testType.setCurrentIndex(2);
    for (int index : {1, 2}) {
        profiles.setCurrentIndex(index);
        std::array<float, 10> zero{};
        // The graph is emptied with zeros in between, so the value checked below must come from
        // the profile just chosen and not from the round before.
        graph.drawBenchmark(zero.data());
        engine.displayGraph();
        // Test 2, size 4: 3.04 s for 32 MiB.
        EXPECT_FLOAT_EQ(graph.benchmarkSamples()[4], 32.0f / 3.04f) << index;
    }
    profiles.setCurrentIndex(0);
    engine.displayGraph();
    EXPECT_FLOAT_EQ(graph.benchmarkSamples()[4], 32.0f / 3.04f) << "short profile left it";
}

TEST_F(Benchtest, SavingAddsSortedOrReplacesWithoutMenuChange)
{
    FakeMedia media;
    writeText(root + "/Benchtests/Ref.txt", profileText("\n"));
    setUpEngine();
    engine.setDevice(media["sdz"]);
    engine.doBenchtest();
    for (int n = 0; n < 40; ++n)
        engine.endAsyncCommand(
            Value::dictionary({{"error", Value("")}, {"time", Value(150.0 + n)}}));

    engine.saveResultsWithName("My Disk 2");
    EXPECT_EQ(itemsOf(profiles), (QStringList{"My Disk 2", "Edit\u2026", "---", "Ref"}));
    engine.saveResultsWithName("My Disk 10");
    engine.saveResultsWithName("A disk");
    EXPECT_EQ(itemsOf(profiles),
              (QStringList{"A disk", "My Disk 2", "My Disk 10", "Edit\u2026", "---", "Ref"}));

    // The file: 40 lines of timing / 100, written to the support folder.
    const Value::Dictionary saved = readPlist(where.user);
    ASSERT_EQ(saved.count("My Disk 2"), 1u);
    const std::string set = saved.at("My Disk 2").toString();
    EXPECT_EQ(std::count(set.begin(), set.end(), '\n'), 40);
    // A line is nine characters long here, so 18 cover the first two: 150 / 100 and 151 / 100. The
    // last time, 189, gives the 1.890000 looked for next.
    EXPECT_EQ(set.substr(0, 18), "1.500000\n1.510000\n");
    EXPECT_NE(set.find("\n1.890000\n"), std::string::npos);

    // The same name again: new values, same menu.
    profiles.setCurrentIndex(5);
    engine.doBenchtest();
    for (int n = 0; n < 40; ++n)
        engine.endAsyncCommand(Value::dictionary({{"error", Value("")}, {"time", Value(300.0)}}));
    engine.saveResultsWithName("My Disk 2");
    EXPECT_EQ(profiles.count(), 6);
    // Index 5 is Ref, the last of the six entries; the selection made before saving serves as the
    // mark that would move if the menu were filled anew.
    EXPECT_EQ(profiles.currentIndex(), 5) << "the menu was not rebuilt";
    EXPECT_EQ(readPlist(where.user).at("My Disk 2").toString().substr(0, 9), "3.000000\n");

    engine.removeResultsWithName("A disk");
    // A name that is not in the file is passed over without harm to the other sets.
    engine.removeResultsWithName("not there");
    EXPECT_EQ(itemsOf(profiles),
              (QStringList{"My Disk 2", "My Disk 10", "Edit\u2026", "---", "Ref"}));
}

TEST_F(Benchtest, FileBesideTheBundleWinsForReadingAndWriting)
{
    writePlist(where.user, {{"support", Value(profileText("\n"))}});
    writePlist(where.besideBundle, {{"bundle", Value(profileText("\n"))}});
    setUpEngine();
    EXPECT_EQ(itemsOf(profiles), (QStringList{"bundle", "Edit\u2026", "---"}));
    engine.saveResultsWithName("second");
    EXPECT_EQ(readPlist(where.besideBundle).size(), 2u);
    EXPECT_EQ(readPlist(where.user).size(), 1u) << "the support folder's file untouched";
}

TEST_F(Benchtest, LegacyFileMovesOnlyOnceItsSetsAreSaved)
{
    writePlist(where.legacy, {{"old", Value(profileText("\n"))}});
    // The support folder cannot be made (a file stands in its way): the
    // legacy file stays.
    BenchmarkResultsLocations blocked = where;
    writeText(root + "/blocker", "");
    blocked.user = root + "/blocker/sub/" + kBenchmarkResultsFileName;
    BenchmarkResultsFile failing(blocked);
    // The sets are handed out even though they could not be moved; the old file is then their one
    // copy, which is why it has to stay.
    EXPECT_EQ(failing.userResults().count("old"), 1u);
    EXPECT_TRUE(fileExists(where.legacy));

    BenchmarkResultsFile file(where);
    EXPECT_EQ(file.userResults().count("old"), 1u);
    EXPECT_FALSE(fileExists(where.legacy));
    EXPECT_EQ(readPlist(where.user).count("old"), 1u);
}

TEST_F(Benchtest, OldSettingMovesIntoTheFile)
{
    settings->set("Saved Benchtests",
                  Value::dictionary({{"from settings", Value(profileText("\n"))}}));
    ASSERT_TRUE(settings->synchronize());
    setUpEngine();
    EXPECT_EQ(readPlist(where.user).count("from settings"), 1u);
    EXPECT_TRUE(settings->value("Saved Benchtests").isNull());
    // A second object reads the settings file afresh, which shows that the removal reached the
    // disk and not just the object in memory.
    Defaults reread("com.quenmoor.Korvane", root + "/prefs");
    EXPECT_TRUE(reread.value("Saved Benchtests").isNull());
    EXPECT_EQ(profiles.itemText(0), "from settings");
}

TEST_F(Benchtest, UnreadableFileCountsAsNoSets)
{
    writeText(where.user, "not a plist");
    setUpEngine();
    EXPECT_EQ(profiles.count(), 0);
    EXPECT_EQ(engine.userResults().size(), 0u);
}

} // namespace
} // namespace kr::tools::test
