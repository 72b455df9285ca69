// The removal sheet offscreen: its rows, the red X that drops a line and
// unmarks it, the archive choice, and a destination without room refused
// with the sheet kept open.

#include "app/tools/recoverspace/removalsheetview.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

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
    RSSearchController::NodePtr a = node("/d/a.iso", 600000), b = node("/d/b.bin", 400000);

    void SetUp() override
    {
        model.setFiles({b, a});
        sheet = std::make_unique<RSConfirmOperationSheet>(model, "Vesk Folder");
        sheet->setAlert([this](const QString &t, const QString &m) { alerts.push_back({t, m}); });
        sheet->setFileChooser([this] { return chosen; });
    }
};

TEST_F(Sheet, ListsItemsLargestFirstAndDropsALineWithItsMark)
{
    ASSERT_EQ(sheet->table()->rowCount(), 2);
    EXPECT_EQ(sheet->table()->item(0, 0)->text(), "a.iso");
    EXPECT_EQ(sheet->table()->item(0, 1)->text(), "600 KB");
    EXPECT_EQ(sheet->deleteButton()->text(), "Vesk Folder");
    auto *x = qobject_cast<QToolButton *>(sheet->table()->cellWidget(0, 2));
    ASSERT_TRUE(x);
    sheet->resize(520, 320);
    sheet->show();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(sheet->grab().toImage().save(folder + "/recoverspace-removal-sheet.png"));
    QTest::mouseClick(x, Qt::LeftButton);
    EXPECT_FALSE(a->state());
    ASSERT_EQ(sheet->table()->rowCount(), 1);
    EXPECT_EQ(sheet->table()->item(0, 0)->text(), "b.bin");
    QTest::mouseClick(qobject_cast<QToolButton *>(sheet->table()->cellWidget(0, 2)),
                      Qt::LeftButton);
    EXPECT_FALSE(sheet->deleteButton()->isEnabled());
}

TEST_F(Sheet, ADestinationWithoutRoomKeepsTheSheetOpen)
{
    chosen = "/dest/Korvane Archive.sqfs";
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
