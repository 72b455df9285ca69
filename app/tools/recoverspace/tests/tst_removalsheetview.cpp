// The removal sheet offscreen: its rows, the red X that drops a line and
// unmarks it, the items drawn as small result cells on the dark HUD
// stripes, the archive choice, and a destination without room refused
// with the sheet kept open.

#include "app/tools/recoverspace/removalsheetview.h"
#include "app/tools/recoverspace/resultcell.h"
#include "platform/bytecount.h"
#include "tests/support/tempdir.h"
#include "uikit/hudpanels.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace kr::app::test {
namespace {

RSSearchController::NodePtr node(const std::string &path, uint64_t size)
{
    auto n = std::make_shared<RSSearchResultNode>(
        Value::dictionary({{"path", Value(path)}, {"NSFileSize", Value(size)}}));
    n->setState(true);
    return n;
}

struct Sheet : ::testing::Test
{
    RSVolumeSpace space{2250000, true};
    RSRemovalSheetModel model{[this](const std::string &) { return space; }};
    std::vector<std::pair<QString, QString>> alerts;
    std::unique_ptr<RSConfirmOperationSheet> sheet;
    QString chosen;
    QStringList panelRefusals;
    RSSearchController::NodePtr a = node("/d/a.iso", 600000), b = node("/d/b.bin", 400000);

    void SetUp() override
    {
        model.setFiles({b, a});
        sheet = std::make_unique<RSConfirmOperationSheet>(model, "Vesk Folder");
        sheet->setAlert([this](const QString &t, const QString &m) { alerts.push_back({t, m}); });
        // The user picks `chosen`; a place the sheet's check refuses is not
        // answered (the panel would stay open) and its reason kept.
        sheet->setFileChooser([this](const RSArchiveCheck &check) {
            if (chosen.isEmpty())
                return QString();
            if (auto reason = check(chosen)) {
                panelRefusals << *reason;
                return QString();
            }
            return chosen;
        });
    }
};

TEST_F(Sheet, ListsItemsLargestFirstAndDropsALineWithItsMark)
{
    ASSERT_EQ(sheet->table()->rowCount(), 2);
    EXPECT_EQ(sheet->table()->item(0, 0)->text(), "a.iso");
    EXPECT_EQ(sheet->table()->item(0, 1)->text(), "600 KB");
    EXPECT_EQ(sheet->deleteButton()->text(), "Vesk Folder");
    QTableWidget *table = sheet->table();
    ASSERT_TRUE(dynamic_cast<RSRemoveButtonDelegate *>(table->itemDelegateForColumn(2)));
    sheet->resize(520, 320);
    sheet->show();
    QApplication::processEvents();
    table->selectRow(0);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(sheet->grab().toImage().save(folder + "/recoverspace-removal-sheet.png"));
    // A click in the "Remove" column of the second row selects that row and
    // drops its line with its mark.
    QTest::mouseClick(table->viewport(),
                      Qt::LeftButton,
                      {},
                      table->visualRect(table->model()->index(1, 2)).center());
    EXPECT_FALSE(b->state());
    EXPECT_TRUE(a->state());
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), "a.iso");
    QTest::mouseClick(table->viewport(),
                      Qt::LeftButton,
                      {},
                      table->visualRect(table->model()->index(0, 2)).center());
    EXPECT_FALSE(a->state());
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_FALSE(sheet->deleteButton()->isEnabled());
}

// Red pixels of `rect`: the stop button's disc.
int redIn(const QImage &picture, const QRect &rect)
{
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            if (c.red() > c.green() + 60 && c.red() > c.blue() + 60)
                ++n;
        }
    return n;
}

TEST_F(Sheet, TheRemoveButtonIsA14PointRedDiscOnlyInTheSelectedRow)
{
    QTableWidget *table = sheet->table();
    sheet->resize(520, 320);
    sheet->show();
    QApplication::processEvents();
    const QRect first = table->visualRect(table->model()->index(0, 2));
    const QRect second = table->visualRect(table->model()->index(1, 2));
    QImage picture = table->viewport()->grab().toImage();
    EXPECT_EQ(redIn(picture, first), 0);
    EXPECT_EQ(redIn(picture, second), 0);
    table->selectRow(1);
    QApplication::processEvents();
    picture = table->viewport()->grab().toImage();
    EXPECT_EQ(redIn(picture, first), 0);
    const QRect disc = RSRemoveButtonDelegate::buttonRect(second);
    EXPECT_EQ(disc.size(), QSize(14, 14));
    // The disc fills most of its 14 by 14 frame and nothing outside it.
    EXPECT_GT(redIn(picture, disc), 14 * 14 / 2);
    EXPECT_EQ(redIn(picture, second) - redIn(picture, disc), 0);
    // Its white cross: light pixels at the centre.
    EXPECT_GT(picture.pixelColor(disc.center()).lightness(), 150);
}

// Pixels of `rect` lighter (or, with `dark`, darker) than `lightness`.
int inkIn(const QImage &picture, const QRect &rect, int lightness, bool dark)
{
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (picture.rect().contains(x, y)
                && (dark ? picture.pixelColor(x, y).lightness() < lightness
                         : picture.pixelColor(x, y).lightness() > lightness))
                ++n;
    return n;
}

TEST_F(Sheet, ItemsAreSmallHUDResultCellsInRowsOf18)
{
    QTableWidget *table = sheet->table();
    auto *cell = dynamic_cast<RSResultCellDelegate *>(table->itemDelegateForColumn(0));
    ASSERT_TRUE(cell);
    EXPECT_FALSE(cell->isLarge());
    EXPECT_TRUE(cell->isHUD());
    sheet->resize(520, 320);
    sheet->show();
    QApplication::processEvents();
    const QModelIndex first = table->model()->index(0, 0);
    const QRect frame = table->visualRect(first);
    EXPECT_EQ(frame.height(), 18);
    EXPECT_EQ(table->rowHeight(1), 18);
    // Icon, then the name centred in the row; no folder line, no arrow.
    const auto layout = RSResultCellLayout::forFrame(frame, false, false, false);
    EXPECT_EQ(layout.name, QRect(frame.x() + 28, frame.y(), frame.width() - 28, 17));
    EXPECT_TRUE(layout.folder.isNull());
    EXPECT_TRUE(layout.reveal.isNull());
    // Light text on the dark stripe; the rest of the row dark.
    const QRect nameStart = layout.name.adjusted(0, 0, -layout.name.width() + 40, 0);
    QImage picture = table->viewport()->grab().toImage();
    EXPECT_GT(inkIn(picture, nameStart, 180, false), 10);
    EXPECT_EQ(inkIn(picture, nameStart, 40, true), 0);
    const QRect tail(layout.name.right() - 20, frame.y() + 2, 10, frame.height() - 4);
    EXPECT_EQ(inkIn(picture, tail, 100, false), 0);
    EXPECT_GT(inkIn(picture, layout.icon, 120, false), 4);
    // The size in light text too.
    const QRect size = table->visualRect(table->model()->index(0, 1));
    EXPECT_GT(inkIn(picture, size, 180, false), 10);
    // Selected: dark text (white 0.1) on the light bar.
    table->selectRow(0);
    QApplication::processEvents();
    picture = table->viewport()->grab().toImage();
    EXPECT_GT(inkIn(picture, nameStart, 60, true), 10);
    EXPECT_EQ(inkIn(picture, tail, 150, true), 0);
}

TEST_F(Sheet, ADestinationWithoutRoomKeepsTheSheetOpen)
{
    // The save panel refuses the place: the choice is given up, the archive
    // left off and the sheet beeps.
    chosen = "/dest/Korvane Archive.sqfs";
    QTest::mouseClick(sheet->deleteButton(), Qt::LeftButton);
    ASSERT_EQ(panelRefusals.size(), 1);
    EXPECT_EQ(panelRefusals[0],
              "The selected archive destination is not large enough; another 0 bytes is needed. "
              "Please select another destination.");
    EXPECT_TRUE(alerts.empty());
    EXPECT_NE(sheet->result(), QDialog::Accepted);
    // A place with room when chosen, full by the time Vesk is clicked.
    space.availableBytes = 2250001;
    QTest::mouseClick(sheet->deleteButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    sheet->setResult(0);
    space.availableBytes = 2250000;
    QTest::mouseClick(sheet->deleteButton(), Qt::LeftButton);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "Not Enough Space");
    EXPECT_EQ(alerts[0].second,
              "The selected archive destination is not large enough; another 0 bytes is needed. "
              "Please select another destination.");
    EXPECT_NE(sheet->result(), QDialog::Accepted);
    space.availableBytes = 2250001;
    QTest::mouseClick(sheet->deleteButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    EXPECT_EQ(sheet->archivePath(), "/dest/Korvane Archive.sqfs");
}

TEST_F(Sheet, TurningTheArchiveOffEmptiesThePathAndRemovesOnly)
{
    space.availableBytes = 2250001;
    chosen = "/dest/A.sqfs";
    QTest::mouseClick(sheet->deleteButton(), Qt::LeftButton);
    alerts.clear();
    sheet->show();
    QTest::mouseClick(sheet->archiveBox(), Qt::LeftButton);
    EXPECT_FALSE(sheet->archiveBox()->isChecked());
    EXPECT_TRUE(sheet->pathField()->text().isEmpty());
    QTest::mouseClick(sheet->deleteButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    EXPECT_FALSE(sheet->archivePath());
    // A cancelled choice leaves the archive off.
    chosen.clear();
    QTest::mouseClick(sheet->archiveBox(), Qt::LeftButton);
    EXPECT_FALSE(sheet->archiveBox()->isChecked());
}

} // namespace
} // namespace kr::app::test

namespace kr::app::test {
namespace {

// The save panel itself, offscreen: a name typed into it and its Choose
// button clicked.
struct SavePanel : Sheet
{
    kr::test::TempDir where;
    QStringList shown;

    std::unique_ptr<RSArchiveSavePanel> open()
    {
        auto panel = std::make_unique<RSArchiveSavePanel>(sheet->archiveCheck());
        panel->setAlert([this](const QString &reason) { shown << reason; });
        panel->setDirectory(QString::fromStdString(where.path()));
        panel->show();
        QApplication::processEvents();
        return panel;
    }
    static QPushButton *chooseButton(RSArchiveSavePanel &panel)
    {
        for (auto *box : panel.findChildren<QDialogButtonBox *>())
            for (auto *button : box->buttons())
                if (box->buttonRole(button) == QDialogButtonBox::AcceptRole)
                    return qobject_cast<QPushButton *>(button);
        return nullptr;
    }
    static void type(RSArchiveSavePanel &panel, const QString &name)
    {
        auto *field = panel.findChild<QLineEdit *>("fileNameEdit");
        ASSERT_TRUE(field);
        field->selectAll();
        QTest::keyClicks(field, name);
    }
};

TEST_F(SavePanel, ProposesTheArchiveNameAndRefusesAPlaceWithoutRoomStayingOpen)
{
    auto panel = open();
    QPushButton *choose = chooseButton(*panel);
    ASSERT_TRUE(choose);
    EXPECT_EQ(choose->text(), "Choose");
    EXPECT_EQ(panel->findChild<QLineEdit *>("fileNameEdit")->text(), "Korvane Archive.sqfs");
    EXPECT_EQ(panel->defaultSuffix(), "sqfs");
    // 1,000,000 bytes of items need more than 2,250,000 bytes free.
    auto noRoom = [](uint64_t missing) {
        return "The selected archive destination is not large enough; another "
               + QString::fromStdString(humanReadableStringFromByteCount(missing))
               + " is needed. Please select another destination.";
    };
    const struct
    {
        uint64_t free;
        bool largeFiles;
        QString reason;
    } cases[] = {
        {0, true, noRoom(2250000)},
        {2250000, true, noRoom(0)},
        {2250001, false, {}},
        {2250001, true, {}},
    };
    for (const auto &c : cases) {
        space = {c.free, c.largeFiles};
        shown.clear();
        type(*panel, "Old Things");
        QTest::mouseClick(choose, Qt::LeftButton);
        QApplication::processEvents();
        if (!c.reason.isEmpty()) {
            ASSERT_EQ(shown.size(), 1) << c.free;
            EXPECT_EQ(shown[0], c.reason);
            EXPECT_TRUE(panel->isVisible());
            EXPECT_NE(panel->result(), QDialog::Accepted);
        } else {
            EXPECT_TRUE(shown.isEmpty()) << c.free;
            EXPECT_FALSE(panel->isVisible());
            EXPECT_EQ(panel->result(), QDialog::Accepted);
            EXPECT_EQ(panel->selectedFiles(),
                      QStringList{QString::fromStdString(where.file("Old Things.sqfs"))});
            panel = open();
            choose = chooseButton(*panel);
        }
    }
}

TEST_F(SavePanel, AnArchiveOf2GiBOrMoreNeedsLargeFiles)
{
    // 1.5 GB of items: 3,375,000,000 bytes of room and large files.
    auto big = node("/d/big.img", 1500000000);
    model.setFiles({big});
    ASSERT_EQ(model.minArchiveSize(), 3375000000u);
    const struct
    {
        uint64_t free;
        bool largeFiles;
        bool refused;
    } cases[] = {{3375000000, true, true}, {3375000001, false, true}, {3375000001, true, false}};
    for (const auto &c : cases) {
        space = {c.free, c.largeFiles};
        shown.clear();
        auto panel = open();
        type(*panel, "Big");
        QTest::mouseClick(chooseButton(*panel), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(panel->isVisible(), c.refused) << c.free;
        EXPECT_EQ(shown.size(), c.refused ? 1 : 0) << c.free;
        if (c.refused && !c.largeFiles) {
            EXPECT_EQ(shown.value(0),
                      "The selected destination does not support large files. Please select a "
                      "destination on another volume.");
        }
    }
}

// Shown over a window the sheet is a frameless window over the window's
// content with the HUD alert background across its top; while its items are
// prepared it is busy (cancel waits, the path field says so); each item
// shows its own icon.
TEST_F(Sheet, ShownOverAWindowAsAHUDAlertBusyWhileItsItemsArePrepared)
{
    QWidget window;
    window.resize(800, 560);
    window.show();
    RSConfirmOperationSheet over(model, "Vesk Folder", &window);
    bool busyAtFirst = false, cancelWaited = false, readyLater = false, covers = false;
    QString pathText;
    QImage shot;
    QTimer::singleShot(0, &over, [&] {
        busyAtFirst = over.busy();
        cancelWaited = !over.cancelButton()->isEnabled();
        pathText = over.pathField()->text();
        QTimer::singleShot(50, &over, [&] {
            readyLater = !over.busy() && over.cancelButton()->isEnabled()
                         && over.pathField()->text().isEmpty();
            covers = over.geometry().size() == window.size()
                     && (over.windowFlags() & Qt::FramelessWindowHint);
            shot = over.grab().toImage();
            QTest::mouseClick(over.cancelButton(), Qt::LeftButton);
        });
    });
    EXPECT_EQ(over.showForWindow(&window), QDialog::Rejected);
    EXPECT_TRUE(busyAtFirst);
    EXPECT_TRUE(cancelWaited);
    EXPECT_EQ(pathText, QString("Updating files, please wait") + QChar(0x2026));
    EXPECT_TRUE(readyLater);
    EXPECT_TRUE(covers);
    ASSERT_TRUE(over.alertView());
    EXPECT_EQ(over.alertView()->y(), 0);
    EXPECT_LE(std::abs(over.alertView()->geometry().center().x() - window.width() / 2), 1);
    for (int row = 0; row < over.table()->rowCount(); ++row)
        EXPECT_FALSE(over.table()->item(row, 0)->icon().isNull()) << row;
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(shot.save(folder + "/recoverspace-removal-sheet-over-window.png"));
}

TEST_F(SavePanel, Gallery)
{
    auto panel = open();
    panel->resize(640, 420);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(panel->grab().save(folder + "/recoverspace-archive-save-panel.png"));
}

} // namespace
} // namespace kr::app::test
