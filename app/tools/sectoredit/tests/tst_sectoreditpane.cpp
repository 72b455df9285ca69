// The Sector Edit pane through its widgets: rows and cells of a sector,
// typing into the hex cells, navigation with one read where the user stops,
// the two-phase write with its warning, and a device's unmount and claim.

#include "app/applicationside.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "app/tools/sectoredit/sectoreditpane.h"
#include "kittest.h"
#include "uikit/beep.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Index of the tool under test in the window's tools(). SetUp opens the tool by it and tool()
// looks it up by it, so both must use the same number.
constexpr int kSectorTool = 12;

// Serves sectors from byte strings by "dev"; records every call.
struct SectorPort : tools::test::FakePort
{
    // The call is recorded before anything can refuse it, so reads() and calls.back() also cover
    // requests that end in an error.
    Value call(const std::string &op, Value::Array args) override
    {
        const Value arg = args.empty() ? Value() : args.front();
        calls.push_back({op, arg});
        // A one-shot failure: it hits whichever operation comes next and is cleared before
        // returning. Set it just before the action under test, or an earlier read uses it up.
        if (failNext) {
            failNext = false;
            return Value::dictionary({{"error", Value("file_read")}});
        }
        const std::string dev = arg["dev"].toString();
        auto it = disks.find(dev);
        if (it == disks.end())
            return Value::dictionary({{"error", Value("file_open")}});
        // The address is in bytes, not sectors: sector 1 arrives as 512.
        const auto addr = size_t(arg["addr"].toInt64());
        if (op == "readSector:") {
            const auto size = size_t(arg["size"].toInt64());
            // A range that runs past the end is refused, not shortened, so the pane has to ask for
            // the exact size of a short last sector. With 1000 bytes, 512 + 488 passes and 512 +
            // 512 fails.
            if (addr + size > it->second.size())
                return Value::dictionary({{"error", Value("file_read")}});
            return Value::dictionary(
                {{"error", Value("")},
                 {"data",
                  Value(Value::Data(it->second.begin() + long(addr),
                                    it->second.begin() + long(addr + size)))}});
        }
        if (op == "writeSector:") {
            // Sampled during the call because the busy state is over again by the time a test
            // regains control. The pointer is checked because the port is installed before the
            // pane exists.
            inProgressAtWrite = pane && pane->inProgress();
            const Value::Data data = arg["data"].toData();
            // A write can only replace existing bytes; it never makes the disk longer.
            if (addr + data.size() > it->second.size())
                return Value::dictionary({{"error", Value("file_write")}});
            std::copy(data.begin(), data.end(), it->second.begin() + long(addr));
            return Value::dictionary({{"error", Value("")}});
        }
        return {};
    }
    size_t reads() const { return callCount("readSector:"); }
    // Keyed by what the pane sends as "dev": the full path for a file, a name such as "sdb" for a
    // device.
    std::map<std::string, Value::Data> disks;
    bool failNext = false;
    bool inProgressAtWrite = false;
    SectorEditDelegate *pane = nullptr;
};

// Each byte is i * 7 + 1 cut to eight bits, so the data starts 01 08 0f 16 and repeats every 256
// bytes. Whole sectors therefore look alike, and tests tell them apart by the recorded address.
Value::Data pattern(size_t size)
{
    Value::Data data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = uint8_t(i * 7 + 1);
    return data;
}

// Runs the real pane inside an application window, with the daemon, the confirmation sheet, the
// unmount and the disk claim replaced by recorders. Tests act on the widgets or the pane and then
// check what was recorded; time moves only through advance().
class SectorEditPaneTest : public ::testing::Test
{
protected:
    // The order matters: the interface is registered and the port installed before the tool opens,
    // and the unmount and claim hooks are in place before a test can select a device.
    void SetUp() override
    {
        registerSectorEditPane();
        fixture = std::make_unique<AppFixture>(true);
        port = std::make_shared<SectorPort>();
        tools::EngineCommandPort::install(port);
        tools::KROperationController::setConfirmationSheet(
            [this](const tools::ConfirmQuestion &q) -> std::optional<int> {
                questions.push_back(q);
                return answer;
            });
        openTool(w(), kSectorTool);
        pane = dynamic_cast<SectorEditDelegate *>(tool()->delegate());
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use the pane
        // without checking it.
        ASSERT_TRUE(pane);
        port->pane = pane;
        // The unmount does not finish by itself. Its delegate is kept in pending until a test
        // calls didComplete, which lets the test look at the busy state in between and choose
        // success or failure.
        pane->setUnmountAll([this](const media::MediaPtr &m, tools::UnmountAllDelegate d) {
            unmounts.push_back(m);
            pending = std::move(d);
        });
        pane->setClaimHook(
            [this](const media::MediaPtr &m, bool on) { claims.emplace_back(m, on); });
    }
    // The confirmation callback captures this fixture, so it is removed first. The window goes
    // before the port is uninstalled, so a pane that is closing down still finds the port.
    void TearDown() override
    {
        tools::KROperationController::setConfirmationSheet({});
        fixture.reset();
        tools::EngineCommandPort::install(nullptr);
        ToolInterfaceRegistry::unregisterInterface("AniSectedit");
    }
    MainWindowController &w() { return fixture->window(); }
    ToolController *tool() { return w().tools()[kSectorTool]; }
    media::MediaPtr operator[](const char *name) { return (*fixture)[name]; }
    void advance(int ms) { DelayedCalls::main().advance(std::chrono::milliseconds(ms)); }
    // A file of `size` pattern bytes, opened in the editor and read.
    QString openFile(size_t size)
    {
        // The name comes from the size, so two sizes in one test give two separate files.
        const QString path = dir.filePath(QString("file%1.bin").arg(size));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        const Value::Data data = pattern(size);
        file.write(reinterpret_cast<const char *>(data.data()), qint64(data.size()));
        file.close();
        // The bytes exist twice: in the file on disk and here, where the port serves them. Edits
        // written by the pane change only this copy, so tests check written bytes here.
        port->disks[path.toStdString()] = data;
        pane->setFile(path);
        // Opening a file only schedules the read; this lets the delay run out so that the first
        // sector is loaded on return.
        advance(100);
        return path;
    }
    // Columns count from the left: 0 is the address, 1 to 4 are the hex groups of four bytes each,
    // 5 is the characters.
    QString cell(int row, int column)
    {
        return pane->sectorTable->model()->index(row, column).data().toString();
    }
    // Goes straight to the model and bypasses the cell editor with its validator, so text that is
    // too short or too long reaches the pane's own handling.
    void type(int row, int column, const QString &text)
    {
        auto *model = pane->sectorTable->model();
        model->setData(model->index(row, column), text, Qt::EditRole);
    }

    QTemporaryDir dir;
    std::unique_ptr<AppFixture> fixture;
    std::shared_ptr<SectorPort> port;
    std::vector<tools::ConfirmQuestion> questions;
    // The reply to the next question: 1 goes ahead, 0 declines.
    std::optional<int> answer = 1;
    std::vector<media::MediaPtr> unmounts;
    tools::UnmountAllDelegate pending;
    std::vector<std::pair<media::MediaPtr, bool>> claims;
    SectorEditDelegate *pane = nullptr;
};

// 1000 bytes split into 512 + 488. Sectors count from zero, so the highest number is 1.
TEST_F(SectorEditPaneTest, AThousandByteFileHasTwoSectorsTheLastOf31Rows)
{
    const QString path = openFile(1000);
    EXPECT_EQ(pane->maxSector(), 1);
    EXPECT_EQ(pane->property("maxSector").toString(), "1");
    EXPECT_TRUE(pane->isMediaSelected());
    EXPECT_TRUE(pane->sectorSlider->isEnabled());
    EXPECT_TRUE(pane->sectorText->isEnabled());
    ASSERT_EQ(port->reads(), 1u);
    EXPECT_EQ(port->calls.back().command["dev"].toString(), path.toStdString());
    EXPECT_EQ(port->calls.back().command["size"].toInt64(), 512);
    EXPECT_EQ(pane->numberOfRows(), 32);
    EXPECT_EQ(pane->sectorTable->model()->rowCount(), 32);
    EXPECT_EQ(cell(0, 0), "  0");
    EXPECT_EQ(cell(1, 0), " 10");
    // The address is the row's offset within the sector, in hex padded to three characters: 31 *
    // 16 = 496 = 1f0.
    EXPECT_EQ(cell(31, 0), "1f0");
    // Bytes 0-3 are 01 08 0f 16, in memory order.
    EXPECT_EQ(cell(0, 1), "01080f16");

    pane->nextButton->click();
    advance(100);
    EXPECT_EQ(pane->sector(), 1);
    EXPECT_EQ(port->calls.back().command["addr"].toInt64(), 512);
    EXPECT_EQ(port->calls.back().command["size"].toInt64(), 488);
    EXPECT_EQ(pane->numberOfRows(), 31);
    // Row 30 holds bytes 480-487 of the sector and eight zeros.
    const Value::Data data = pattern(1000);
    EXPECT_EQ(cell(30, 3), "00000000");
    // Row 30 of sector 1 starts at file offset 512 + 30 * 16 = 992.
    EXPECT_EQ(cell(30, 1),
              QString::asprintf("%02x%02x%02x%02x", data[992], data[993], data[994], data[995]));
    EXPECT_EQ(cell(31, 1), "") << "past the buffer";
    // Past the last sector: clamped.
    pane->nextButton->click();
    advance(100);
    EXPECT_EQ(pane->sector(), 1);
    pane->sectorText->setText("999");
    QTest::keyClick(pane->sectorText, Qt::Key_Return);
    EXPECT_EQ(pane->sector(), 1);
    EXPECT_EQ(pane->sectorText->text(), "1");
}

TEST_F(SectorEditPaneTest, ShortBuffersAndTheCharacterColumn)
{
    openFile(256 + 512);
    pane->nextButton->click();
    advance(100);
    // 256 / 16 + 1 = 17: a length that divides evenly still gets one more row, which is blank. The
    // 488-byte sector fits the same sum, 30 + 1 = 31, while a full sector stays at 32.
    EXPECT_EQ(pane->numberOfRows(), 17) << "256 bytes";
    EXPECT_EQ(cell(16, 1), "");

    // Bytes 0x7E, 0x7F, 0x80, 0x1F at the start of a row.
    type(0, 1, "7e7f801f");
    EXPECT_EQ(cell(0, 5).left(4), "~\x7f..");
}

TEST_F(SectorEditPaneTest, TypingIntoHexCells)
{
    openFile(1024);
    const uint64_t beeps = ui::beepCount();
    EXPECT_FALSE(pane->dirty());
    type(1, 1, "abc");
    // "abc" completes only the first of four bytes; the three beeps match the three bytes left
    // without two digits. Missing digits count as zero, giving ab c0 00 00.
    EXPECT_EQ(ui::beepCount(), beeps + 3);
    EXPECT_EQ(cell(1, 1), "abc00000");
    EXPECT_EQ((*pane->sectorData())[16], 0xab);
    EXPECT_EQ((*pane->sectorData())[17], 0xc0);
    EXPECT_TRUE(pane->dirty());
    EXPECT_TRUE(pane->writeButton->isEnabled());
    // Shown at once in the character column too.
    EXPECT_EQ(cell(1, 5).left(4), "....");

    type(2, 4, "0123456789");
    EXPECT_EQ(ui::beepCount(), beeps + 4) << "ten digits: the first eight, one beep";
    EXPECT_EQ(cell(2, 4), "01234567");
    // Row 31, column 2 covers bytes 500 to 503, the last row's second group, so its characters
    // start at position 4 of the text column.
    type(31, 2, "41424344");
    EXPECT_EQ(cell(31, 2), "41424344");
    EXPECT_EQ(cell(31, 5).mid(4, 4), "ABCD");
    // Another column is ignored; no buffer: a beep.
    type(3, 0, "ff");
    EXPECT_EQ(ui::beepCount(), beeps + 4);
    pane->clear();
    type(0, 1, "ff");
    EXPECT_EQ(ui::beepCount(), beeps + 5);

    // The cell editor refuses what is not a hexadecimal digit.
    KRHexFormatter formatter;
    QString good = "0aF9", bad = "0g";
    int pos = 0;
    EXPECT_EQ(formatter.validate(good, pos), QValidator::Acceptable);
    EXPECT_EQ(formatter.validate(bad, pos), QValidator::Invalid);
    EXPECT_EQ(ui::beepCount(), beeps + 6);
    // Another read drops the typed changes.
    pane->reset(nullptr);
    // Nothing was written, so the port still holds the original bytes and the cell returns to
    // 71787f86.
    advance(100);
    EXPECT_FALSE(pane->dirty());
    EXPECT_EQ(cell(1, 1),
              QString::asprintf("%02x%02x%02x%02x",
                                uint8_t(16 * 7 + 1),
                                uint8_t(17 * 7 + 1),
                                uint8_t(18 * 7 + 1),
                                uint8_t(19 * 7 + 1)));
}

TEST_F(SectorEditPaneTest, AQuickSlideReadsOnceWhereItStops)
{
    openFile(512 * 1000);
    ASSERT_EQ(pane->maxSector(), 999);
    const size_t before = port->reads();
    for (int v = 0; v <= SectorEditDelegate::kSliderMaximum; v += 500) {
        pane->sectorSlider->setSliderPosition(v);
        // Qt emits this signal from setSliderPosition only while the handle is held down, so the
        // test sends it itself.
        emit pane->sectorSlider->sliderMoved(v);
        advance(50);
    }
    EXPECT_EQ(port->reads(), before);
    // Each move restarts a 100 ms wait. The loop's last step used 50 ms, so this reaches 99 ms and
    // the next one completes it.
    advance(49);
    EXPECT_EQ(port->reads(), before);
    advance(1);
    EXPECT_EQ(port->reads(), before + 1);
    EXPECT_EQ(pane->sector(), 999);
    EXPECT_EQ(port->calls.back().command["addr"].toInt64(), 999 * 512);
    EXPECT_EQ(pane->sectorText->text(), "999");
}

TEST_F(SectorEditPaneTest, OneSectorDisablesSliderAndFieldALargerFileEnablesThem)
{
    openFile(512);
    EXPECT_EQ(pane->maxSector(), 0);
    EXPECT_FALSE(pane->sectorSlider->isEnabled());
    EXPECT_FALSE(pane->sectorText->isEnabled());
    // Opened in the same pane, so the controls must follow the new size: 2048 / 512 - 1 = 3.
    openFile(2048);
    EXPECT_EQ(pane->maxSector(), 3);
    EXPECT_TRUE(pane->sectorSlider->isEnabled());
    EXPECT_TRUE(pane->sectorText->isEnabled());
}

TEST_F(SectorEditPaneTest, WritingAsksOnceShowsBusyFirstAndClearsDirty)
{
    const QString path = openFile(1024);
    type(0, 1, "deadbeef");
    answer = 0;
    pane->writeButton->click();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "Continue With Sector Edit?");
    EXPECT_EQ(questions[0].okTitle, "Edit");
    EXPECT_TRUE(questions[0].message.startsWith("Editing raw disk sectors may lead"));
    EXPECT_FALSE(pane->inProgress());
    // Declining sends nothing and does not count as having been warned: the next click asks again.
    EXPECT_EQ(port->callCount("writeSector:"), 0u);

    answer = 1;
    pane->writeButton->click();
    EXPECT_TRUE(pane->inProgress()) << "busy before the daemon call";
    EXPECT_EQ(port->callCount("writeSector:"), 0u);
    advance(0);
    ASSERT_EQ(port->callCount("writeSector:"), 1u);
    EXPECT_TRUE(port->inProgressAtWrite);
    EXPECT_FALSE(pane->inProgress());
    EXPECT_FALSE(pane->dirty());
    EXPECT_EQ(port->disks[path.toStdString()][0], 0xde);
    EXPECT_EQ(port->disks[path.toStdString()][3], 0xef);
    EXPECT_EQ(port->calls.back().command["addr"].toInt64(), 0);
    // The whole sector goes back, not just the four changed bytes.
    EXPECT_EQ(port->calls.back().command["data"].toData().size(), 512u);

    type(0, 1, "00");
    pane->write();
    advance(0);
    EXPECT_EQ(questions.size(), 2u) << "asked once until the tool is left";
    // A refused write beeps and stays dirty.
    type(0, 1, "11");
    port->failNext = true;
    const uint64_t beeps = ui::beepCount();
    pane->write();
    advance(0);
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    // The edit stays marked as unsaved, so the user can try again.
    EXPECT_TRUE(pane->dirty());

    tool()->quitTool();
    EXPECT_FALSE(pane->warningDidDisplay());
}

TEST_F(SectorEditPaneTest, ADeviceIsUnmountedClaimedAndReleased)
{
    struct Side : ApplicationSide
    {
        void queueMediaForRemount(const media::MediaPtr &m) override { queued.push_back(m); }
        std::vector<media::MediaPtr> queued;
    };
    auto side = std::make_shared<Side>();
    setApplicationSide(side);
    w().showDrives();
    auto disk = (*this)["sdb"];
    port->disks["sdb"] = pattern(64 * 1024);
    w().selectMedia(disk);
    ASSERT_EQ(pane->device(), disk);
    ASSERT_EQ(unmounts.size(), 1u);
    EXPECT_TRUE(pane->inProgress());
    // The range comes from the medium's own size, not from the 64 KiB the port serves; only sector
    // 0 is read here.
    EXPECT_EQ(pane->maxSector(), int64_t(disk->size() / 512) - 1);
    // The disk must not be claimed while its unmount is still pending.
    EXPECT_TRUE(claims.empty());
    pending.didComplete(disk, false);
    EXPECT_FALSE(pane->inProgress());
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0], std::make_pair(disk, true));
    ASSERT_EQ(side->queued.size(), 1u) << "it had mounted volumes";
    advance(100);
    EXPECT_EQ(port->calls.back().command["dev"].toString(), "sdb");
    EXPECT_EQ(pane->numberOfRows(), 32);

    // Leaving the device releases the claim.
    tool()->quitTool();
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[1], std::make_pair(disk, false));
    EXPECT_FALSE(pane->device());
    setApplicationSide(nullptr);
}

TEST_F(SectorEditPaneTest, AfterAFailedUnmountEveryActionBeeps)
{
    w().showDrives();
    auto disk = (*this)["sdb"];
    w().selectMedia(disk);
    ASSERT_EQ(unmounts.size(), 1u);
    pending.didComplete(disk, true);
    EXPECT_TRUE(pane->cancelled);
    EXPECT_TRUE(claims.empty());
    const uint64_t beeps = ui::beepCount();
    pane->next();
    pane->previous();
    pane->sectorTextAction();
    pane->sectorSliderAction();
    pane->sectorTableAction();
    pane->write();
    EXPECT_EQ(ui::beepCount(), beeps + 6);
    // The write gives up before it reaches the warning.
    EXPECT_TRUE(questions.empty());
}

TEST_F(SectorEditPaneTest, AnUnreadableSectorBeepsAndLeavesAnEmptyTable)
{
    const QString path = openFile(1024);
    port->failNext = true;
    const uint64_t beeps = ui::beepCount();
    pane->nextButton->click();
    advance(100);
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    // The previous sector's bytes are dropped, so old data cannot be shown or written under the
    // new sector number.
    EXPECT_FALSE(pane->sectorData());
    EXPECT_EQ(pane->numberOfRows(), 1);
    EXPECT_EQ(cell(0, 0), "");
}

TEST_F(SectorEditPaneTest, Gallery)
{
    w().window()->resize(1100, 760);
    openFile(4096);
    type(2, 2, "4b6f7276");
    pumpQueued();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    // QImage::save does not create directories, so the folder has to exist first.
    QDir().mkpath(folder);
    QImage image = w().window()->grab().toImage();
    EXPECT_TRUE(image.save(folder + "/tool-sector-edit-file.png"));
}

} // namespace
