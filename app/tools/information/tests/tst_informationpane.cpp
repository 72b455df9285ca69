// The Information pane through its widgets: the HFS+ details and how their
// values read, the newest selection's details only, the transfer statistics
// of a writable drive, the journal switch with a refused change, and the
// saved report.

#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "app/tools/information/informationpane.h"
#include "kittest.h"
#include "uikit/beep.h"

#include <QDir>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>

#include <ctime>
#include <mutex>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Index into the window's tools(), used both to open the tool and to fetch its controller.
constexpr int kInformationTool = 0;

// A daemon port whose getHFSInfo: answers are held until released.
struct HoldingPort : tools::test::FakePort
{
    // Runs under the mutex from start to end, but the wait gives the mutex up, so release(),
    // askedFor() and calls for other devices go on while one answer is held.
    Value call(const std::string &op, Value::Array args) override
    {
        std::unique_lock lock(mutex);
        const std::string dev = args.empty() ? std::string() : args.front()["dev"].toString();
        if (op == "getHFSInfo:") {
            // Counted before the wait, so a test can see that a question has arrived while its
            // answer is still held back.
            ++asked[dev];
            // A device that is not in held passes at once. release() wakes every waiter, and the
            // condition sends those whose device is still held back to sleep.
            released.wait(lock, [&] { return !held.count(dev); });
            // Looked up after the wait, so the answer is what info holds at release. A device
            // without an entry gets an empty Value, which the pane reports as details that could
            // not be obtained.
            auto it = info.find(dev);
            return it == info.end() ? Value() : it->second;
        }
        // Every operation other than getHFSInfo: ends here, so the size of journalCalls counts
        // those requests.
        journalCalls.push_back(args.empty() ? Value() : args.front());
        return journalAnswer;
    }
    // Erasing a name that is not held does nothing, so this may be called for devices that were
    // never held.
    void release(const std::string &dev)
    {
        std::lock_guard lock(mutex);
        held.erase(dev);
        released.notify_all();
    }
    // Gives 0 for a device never asked about, since the map creates a zero count on first access.
    int askedFor(const std::string &dev)
    {
        std::lock_guard lock(mutex);
        return asked[dev];
    }
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> held;
    std::map<std::string, Value> info;
    std::map<std::string, int> asked;
    std::vector<Value> journalCalls;
    // Carries no "error" entry; the test of a refused change replaces it with an answer that does.
    Value journalAnswer = Value::dictionary({});
};

// Builds a daemon answer. The pane lists values in the order of qm_sortedKeys, not in the
// dictionary's order. "missingKey" is named there on purpose without a value: the expected details
// have no line for it.
Value hfsInfo(const char *name, uint64_t modify)
{
    Value::Array keys;
    for (const char *k : {"signature",
                          "lastMountedVersion",
                          "attributes",
                          "modifyDate",
                          "missingKey",
                          "blockSize",
                          "volumeName"})
        keys.push_back(Value(k));
    return Value::dictionary({{"qm_sortedKeys", Value(std::move(keys))},
                              {"signature", Value(uint64_t(0x482B))},
                              {"lastMountedVersion", Value(uint64_t(0x4A534648))},
                              {"attributes", Value(uint64_t(0x80002100))},
                              {"modifyDate", Value(modify)},
                              {"blockSize", Value(uint64_t(4096))},
                              {"volumeName", Value(name)}});
}

class InformationPaneTest : public ::testing::Test
{
protected:
    // The locale is set before the window exists because the expected texts depend on it, such as
    // "4,096" and "1.5 GB". The interface and the port are in place before the tool opens, so the
    // pane never meets another daemon port.
    void SetUp() override
    {
        qputenv("LC_ALL", "en_US.UTF-8");
        registerInformationPane();
        fixture = std::make_unique<AppFixture>(true);
        port = std::make_shared<HoldingPort>();
        tools::EngineCommandPort::install(port);
        AniDetailedInfoDelegate::setAlertHook(
            [this](const QString &title, const QString &message, const QString &button) {
                alerts.push_back({title, message, button});
            });
        openTool(w(), kInformationTool);
        // Gives null if the open tool has another delegate; the fatal assertion then keeps the
        // test body from using it.
        pane = dynamic_cast<AniDetailedInfoDelegate *>(tool()->delegate());
        ASSERT_TRUE(pane);
    }
    // Undoes the process-wide state for the next test. Held answers are released first, because a
    // background call still waiting in the port would never return. The alert hook captures this
    // fixture, so it must not outlive it.
    void TearDown() override
    {
        for (const auto &dev : {"sda", "sda2", "sdb2", "sdb3"})
            port->release(dev);
        AniDetailedInfoDelegate::setAlertHook({});
        AniDetailedInfoDelegate::setSaveChooser({});
        fixture.reset();
        tools::EngineCommandPort::install(nullptr);
        ToolInterfaceRegistry::unregisterInterface("AniDrivedetails");
    }
    MainWindowController &w() { return fixture->window(); }
    ToolController *tool() { return w().tools()[kInformationTool]; }
    media::MediaPtr operator[](const char *name) { return (*fixture)[name]; }
    // Moves the clock of the delayed calls forward, then delivers queued events. Seconds become
    // whole milliseconds, so 0.1 advances by 100 ms, and 0 runs just the calls already due.
    void runDelayed(double seconds = 0)
    {
        DelayedCalls::main().advance(std::chrono::milliseconds(int(seconds * 1000)));
        pumpQueued();
    }
    QString details() { return pane->detailedText->toPlainText(); }
    // Runs the zero-delay calls and the main queue until the details change.
    bool waitForDetails()
    {
        // A single space is the blank the pane shows until an answer is in, so any other text ends
        // the wait, even an empty one. If the view already holds other text, this returns without
        // waiting for a newer answer.
        return pumpUntil([&] {
            DelayedCalls::main().advance(std::chrono::milliseconds(0));
            return details() != " ";
        });
    }

    std::unique_ptr<AppFixture> fixture;
    std::shared_ptr<HoldingPort> port;
    std::vector<std::array<QString, 3>> alerts;
    AniDetailedInfoDelegate *pane = nullptr;
};

TEST_F(InformationPaneTest, HFSDetailsInTheAnswersOrderWithTheirValueTexts)
{
    port->info["sdb2"] = hfsInfo("Stick", 1000);
    w().selectMedia((*this)["sdb2"]);
    EXPECT_EQ(pane->device(), (*this)["sdb2"]);
    EXPECT_FALSE(tool()->outlets().startPerform) << "nothing to start: no Start button";
    EXPECT_TRUE(pane->overviewText->toPlainText().size() > 10);
    // Selecting only blanks the view; the question to the daemon waits for the delayed calls run
    // next.
    EXPECT_EQ(details().toStdString(), " ");
    runDelayed();
    ASSERT_TRUE(waitForDetails());
    EXPECT_EQ(details().toStdString(),
              "signature: H+\n"
              "lastMountedVersion: HFSJ\n"
              "attributes: 0x80002100\n"
              "modifyDate: 1000\n"
              "blockSize: 4,096\n"
              "volumeName: Stick\n");
    // Keys in bold, values plain.
    QTextBlock first = pane->detailedText->document()->firstBlock();
    // The first fragment ends after the colon because the bold format stops there and the value
    // begins a new one.
    EXPECT_EQ(first.begin().fragment().text(), "signature:");
    EXPECT_EQ(first.begin().fragment().charFormat().fontWeight(), QFont::Bold);
}

TEST_F(InformationPaneTest, TheDetailsTabOpensAtItsTop)
{
    // Details longer than the view, written while their tab is not shown:
    // when the user opens the tab it shows the first lines.
    Value info = hfsInfo("Stick", 1000);
    // Each extra key goes into both the dictionary and the order list, since an entry that is not
    // listed would not be shown. The longer list must then be set back into the answer.
    Value::Array keys = info["qm_sortedKeys"].asArray();
    for (int i = 0; i < 60; ++i) {
        const std::string key = "extra" + std::to_string(i);
        info.set(key, Value(std::string("value")));
        keys.push_back(Value(key));
    }
    info.set("qm_sortedKeys", Value(keys));
    port->info["sdb2"] = info;
    w().window()->resize(960, 662);
    // Index 0 is the overview, so the details are written while their view is hidden.
    pane->tabs->setCurrentIndex(0);
    w().selectMedia((*this)["sdb2"]);
    runDelayed();
    ASSERT_TRUE(waitForDetails());
    pane->tabs->setCurrentIndex(1);
    pumpQueued();
    // Without this check a text that fits the view would pass the next line trivially, as its
    // scroll bar can only stand at 0.
    ASSERT_GT(pane->detailedText->verticalScrollBar()->maximum(), 0) << "longer than the view";
    EXPECT_EQ(pane->detailedText->verticalScrollBar()->value(), 0);
}

TEST_F(InformationPaneTest, OnlyTheNewestSelectionsDetailsAreShown)
{
    port->info["sdb2"] = hfsInfo("First", 1000);
    port->info["sda2"] = hfsInfo("Second", 1000);
    port->held = {"sdb2"};
    w().selectMedia((*this)["sdb2"]);
    runDelayed();
    // The first question must have reached the port before the selection changes; otherwise there
    // might be no late answer to drop.
    ASSERT_TRUE(pumpUntil([&] { return port->askedFor("sdb2") == 1; }));
    w().selectMedia((*this)["sda2"]);
    runDelayed();
    ASSERT_TRUE(pumpUntil([&] { return details().contains("Second"); }));
    port->release("sdb2");
    // The first answer arrives now and is dropped.
    Queue::global().async([] {});
    // A dropped answer leaves no sign to wait for, so the queue is pumped a fixed number of times
    // before checking that nothing changed.
    for (int i = 0; i < 20; ++i)
        pumpQueued();
    EXPECT_TRUE(details().contains("Second"));
    EXPECT_FALSE(details().contains("First"));
}

TEST_F(InformationPaneTest, NoAnswerNoSortedKeysAndVolumesThatAreNotHFS)
{
    // No answer (no daemon): the failure text.
    w().selectMedia((*this)["sdb2"]);
    // The port's info is empty here, so the call returns an empty Value.
    runDelayed();
    ASSERT_TRUE(waitForDetails());
    EXPECT_EQ(details().toStdString(), "Details for the selected volume could not be obtained.");
    // An answer without the key order: nothing.
    port->info["sdb2"] = Value::dictionary({{"signature", Value(uint64_t(0x482B))}});
    // Asks again for the same device, now that the port has an answer for it.
    pane->runTool();
    runDelayed();
    ASSERT_TRUE(waitForDetails());
    EXPECT_EQ(details().toStdString(), "");
    // sdb3 is ext4.
    pane->setDevice(nullptr);
    w().showDrives();
    auto ext4 = (*this)["sdb3"];
    // Sets the device directly instead of through the selection, so the load has to be started by
    // hand.
    pane->setDevice(ext4);
    pane->loadDeviceDetails();
    runDelayed();
    EXPECT_EQ(details().toStdString(),
              "Details are only available for HFS volumes. General information about this "
              "device is available in the previous tab.");
    // The file system is checked before the daemon is involved: no question was sent.
    EXPECT_EQ(port->askedFor("sdb3"), 0);
}

TEST_F(InformationPaneTest, ValueTexts)
{
    struct Row
    {
        const char *key;
        uint64_t value;
        const char *text;
    };
    // The signature is read from its high byte: 0x48, 0x2B gives "H+". The version is read from
    // its low byte: 0x302E3031 gives 0x31, 0x30, 0x2E, 0x30, which is "10.0". Zero reads "0" in
    // both. A date of 2082844800, the very start of 1970 counted from 1904, is still shown as a
    // bare number without grouping, while plain counts are grouped.
    const Row rows[] = {
        {"signature", 0x482B, "H+"},
        {"signature", 0, "0"},
        {"signature", 0x4858, "HX"},
        {"lastMountedVersion", 0x4A534648, "HFSJ"},
        {"lastMountedVersion", 0x302E3031, "10.0"},
        {"lastMountedVersion", 0, "0"},
        {"finderInfo_volumeID", 0xABCDEF0123ull, "0xABCDEF0123"},
        {"attributes", 0x100, "0x100"},
        {"modifyDate", 2082844800, "2082844800"},
        {"createDate", 12, "12"},
        {"fileCount", 1234567, "1,234,567"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(AniDetailedInfoDelegate::valueText(row.key, Value(row.value)), row.text)
            << row.key << " " << row.value;
    EXPECT_EQ(AniDetailedInfoDelegate::valueText("volumeName", Value("Untitled")), "Untitled");
}

TEST_F(InformationPaneTest, DatesTakeTheOffsetOfTheirOwnDate)
{
    // Kept to restore the zone at the end. A null value means the variable was not set at all,
    // which differs from set but empty.
    const QByteArray oldTZ = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    // Makes the C library read the changed TZ; the same is needed after restoring it.
    tzset();
    constexpr uint64_t k1970 = 2082844800;
    // Noon GMT is 14:00 in Berlin in July (+0200) and 13:00 in January (+0100). Using today's
    // offset for both would get one of them wrong.
    const uint64_t july = k1970 + 1719835200;    // 2024-07-01 12:00:00 GMT
    const uint64_t january = k1970 + 1705320000; // 2024-01-15 12:00:00 GMT
    EXPECT_EQ(AniDetailedInfoDelegate::valueText("modifyDate", Value(july)),
              "2024-07-01 14:00:00 +0200");
    EXPECT_EQ(AniDetailedInfoDelegate::valueText("backupDate", Value(january)),
              "2024-01-15 13:00:00 +0100");
    EXPECT_EQ(AniDetailedInfoDelegate::valueText("checkedDate", Value(january)),
              "2024-01-15 13:00:00 +0100");
    // Stored as local time: its own digits.
    EXPECT_EQ(AniDetailedInfoDelegate::valueText("createDate", Value(july)),
              "2024-07-01 12:00:00 +0200");
    // createDate keeps 12:00:00 in both seasons; only the offset written behind it follows the
    // date.
    EXPECT_EQ(AniDetailedInfoDelegate::valueText("createDate", Value(january)),
              "2024-01-15 12:00:00 +0100");
    if (oldTZ.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTZ);
    tzset();
}

TEST_F(InformationPaneTest, TransferStatisticsOfAWritableDrive)
{
    // Reads: 1,500,000,000 bytes in 3,000,000,000 ns, or 3 s, make 500 MB/s, and over the 2 days
    // since attaching 750 MB/d. Writes: 4096 bytes in 500 ns are rated as if they took a full
    // second, hence 4.1 KB/s rather than gigabytes, and 2.05 KB/d.
    const double now = double(std::time(nullptr));
    Value::Dictionary stats{
        {"Operations (Read)", Value(uint64_t(1200))},
        {"Bytes (Read)", Value(uint64_t(1500000000))},
        {"Total Time (Read)", Value(uint64_t(3000000000))},
        {"Operations (Write)", Value(uint64_t(7))},
        {"Bytes (Write)", Value(uint64_t(4096))},
        {"Total Time (Write)", Value(uint64_t(500))},
        {"ExtFSMediaTimeAttached", Value(now - 2 * 86400)},
    };
    pane->displayIOStatistics(stats);
    const QStringList qlines = details().split('\n');
    std::vector<std::string> lines;
    for (const QString &line : qlines)
        lines.push_back(line.toStdString());
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Reads: 1,200");
    EXPECT_EQ(lines[1], "Data read: 1.5 GB @ 500 MB/s (476.84 MiB/s, 750 MB/d)");
    EXPECT_EQ(lines[2], "Writes: 7");
    EXPECT_EQ(lines[3], "Data written: 4.1 KB @ 4.1 KB/s (4 KiB/s, 2.05 KB/d)");
    EXPECT_EQ(lines[4], "");
    EXPECT_TRUE(QString::fromStdString(lines[5]).startsWith(
        "*: These statistics represent actual use of the drive"));
    EXPECT_FALSE(details().contains("errors")) << "errors and retries are not counted here";

    // Attached for only an hour, so the rate per day is left out.
    stats["ExtFSMediaTimeAttached"] = Value(now - 3600);
    pane->displayIOStatistics(stats);
    EXPECT_EQ(details().split('\n')[1].toStdString(),
              "Data read: 1.5 GB @ 500 MB/s (476.84 MiB/s)");
    // The error line appears once its count is present, and comes right after the data read, where
    // "Writes" stood before.
    stats["Errors (Read)"] = Value(uint64_t(2));
    pane->displayIOStatistics(stats);
    EXPECT_EQ(details().split('\n')[2].toStdString(), "Read errors: 2");
}

TEST_F(InformationPaneTest, AWholeDiskShowsItsStatisticsAVolumeDoesNot)
{
    w().showDrives();
    w().selectMedia((*this)["sda"]);
    runDelayed();
    waitForDetails();
    runDelayed(0.1);
    // The branch depends on whether the fixture's drive carries statistics. The "*:" footnote
    // belongs to the statistics text, so it must be absent without them.
    if ((*this)["sda"]->ioStatistics())
        EXPECT_TRUE(details().startsWith("Reads:") || details().contains("*:"));
    else
        EXPECT_FALSE(details().contains("*:"));
}

TEST_F(InformationPaneTest, JournalOptionOnlyForWritableUnjournaledHFSPlus)
{
    EXPECT_FALSE(pane->hasJournalOption()) << "no selection";
    EXPECT_FALSE(pane->property("isJournaled").toBool());
    pane->setDevice((*this)["sdb3"]);
    EXPECT_FALSE(pane->hasJournalOption()) << "ext4";
    pane->setDevice((*this)["sdb2"]);
    // The expectation is computed from the medium itself, so it holds whether or not the fixture's
    // volume is journaled.
    EXPECT_EQ(pane->hasJournalOption(),
              (*this)["sdb2"]->isHFSPlus() && !(*this)["sdb2"]->isJournaled());
    EXPECT_TRUE(pane->isMounted());
}

TEST_F(InformationPaneTest, ARefusedJournalChangeAlertsFallsBackAndTheNextToggleIsServed)
{
    w().selectMedia((*this)["sdb2"]);
    runDelayed();
    // Qt ignores click() on a disabled button, so the switch is enabled by hand whatever the
    // volume offers.
    pane->journalSwitch->setEnabled(true);
    port->journalAnswer
        = Value::dictionary({{"error", Value("failed")}, {"info", Value("The volume is in use.")}});
    pane->journalSwitch->click();
    // The box changes at once, while the request is sent only when the delayed calls run.
    EXPECT_TRUE(pane->journalSwitch->isChecked());
    runDelayed();
    ASSERT_EQ(port->journalCalls.size(), 1u);
    EXPECT_EQ(port->journalCalls[0]["dev"].toString(), "sdb2");
    EXPECT_EQ(port->journalCalls[0]["type"].toString(), "enable");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0][0], "Failed to Enable Journal");
    EXPECT_EQ(alerts[0][1], "The volume is in use.");
    EXPECT_EQ(alerts[0][2], "OK");
    EXPECT_FALSE(pane->journalSwitch->isChecked()) << "back to the device's state";
    // Setting the box back is itself a toggle; if it were taken for the user's, it would send a
    // second request here.
    runDelayed();
    EXPECT_EQ(port->journalCalls.size(), 1u) << "the fall-back's echo is swallowed";
    pane->journalSwitch->setEnabled(true);
    pane->journalSwitch->click();
    runDelayed();
    EXPECT_EQ(port->journalCalls.size(), 2u) << "the user's next toggle asks again";
}

TEST_F(InformationPaneTest, TheReportNamesTheVolumeAndHoldsBothTexts)
{
    // The counter is shared by the whole process, so only the difference counts.
    const uint64_t beeps = ui::beepCount();
    pane->saveDocument();
    EXPECT_EQ(ui::beepCount(), beeps + 1) << "no device";

    port->info["sdb2"] = hfsInfo("Stick", 1000);
    w().selectMedia((*this)["sdb2"]);
    runDelayed();
    ASSERT_TRUE(waitForDetails());
    QTemporaryDir dir;
    QString proposed;
    AniDetailedInfoDelegate::setSaveChooser([&](const QString &name) {
        proposed = name;
        return dir.filePath(name);
    });
    EXPECT_TRUE(pane->saveButton->isEnabled());
    pane->saveButton->click();
    const std::string volume = (*this)["sdb2"]->volumeName().value_or("");
    // The name comes from the selected medium, not from the "Stick" in the daemon's answer.
    EXPECT_EQ(proposed,
              volume.empty() ? QString("Korvane Details.txt")
                             : QString::fromStdString(volume) + " Korvane Details.txt");
    QFile file(dir.filePath(proposed));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith("OVERVIEW:\n\n"));
    EXPECT_TRUE(text.contains("\n\nHFS DETAILS:\n\nsignature: H+\n"));
    EXPECT_TRUE(text.endsWith("volumeName: Stick\n"));

    // A volume without a name.
    pane->setDevice(std::make_shared<media::ExtFSMedia>("sdz9"));
    // This medium is built from a device name alone, so the proposal has no volume name and no
    // leading space.
    EXPECT_EQ(pane->proposedReportName(), "Korvane Details.txt");
    // A failed write beeps.
    const uint64_t before = ui::beepCount();
    // The folders in this path do not exist in the temporary directory, so the file cannot be
    // opened for writing.
    pane->savePanelDidEnd(dir.filePath("missing/folder/report.txt"));
    EXPECT_EQ(ui::beepCount(), before + 1);
}

TEST_F(InformationPaneTest, MountingTheShownVolumeRefreshesIt)
{
    w().selectMedia((*this)["sdb2"]);
    runDelayed();
    // Taken after the selection has settled, so a later change can only come from the
    // notifications below.
    const uint64_t generation = pane->generationID();
    NotificationCenter::defaultCenter().post(media::kMediaMounted, std::any((*this)["sda2"]));
    pumpQueued();
    EXPECT_EQ(pane->generationID(), generation) << "another medium";
    NotificationCenter::defaultCenter().post(media::kMediaUnmounted, std::any((*this)["sdb2"]));
    pumpQueued();
    // Exactly one more: a single notification about the shown volume causes one reload, not
    // several.
    EXPECT_EQ(pane->generationID(), generation + 1);
}

TEST_F(InformationPaneTest, Gallery)
{
    // Above 2082844800, so the picture shows the modification date as a date and not as a bare
    // number.
    port->info["sdb2"] = hfsInfo("Stick", 3700000000ull);
    w().window()->resize(1100, 760);
    w().selectMedia((*this)["sdb2"]);
    runDelayed();
    waitForDetails();
    pane->tabs->setCurrentIndex(1);
    pumpQueued();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    // Creates missing parent folders too and succeeds if the folder is already there.
    QDir().mkpath(folder);
    QImage image = w().window()->grab().toImage();
    EXPECT_TRUE(image.save(folder + "/tool-information-hfs-details.png"));
}

} // namespace
