// The plans' summary and options: the summary rows' stacking, the options
// page editing the settings through its controls with the controller's
// rules, and the descriptions after Save.

#include "app/spacerecovery/recoverspacerun.h"
#include "app/tools/recoverspace/searchoptionsview.h"
#include "tests/support/tempdir.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QScrollArea>
#include <QSpinBox>
#include <QTest>

#include <cstdlib>

#include <gtest/gtest.h>

namespace kr::app::test {
namespace {

// Checks the row-stacking function on its own, then drives a real view built on throwaway settings
// and reads back its widgets, settings and pixels. Tests that use the fixture share a view of five
// plans, start on the summary page and call changeOptions before touching an options control.
// Edits made there are expected in the settings at once, while the summary's sentences change only
// with saveOptions. Two tests also write pictures of the pages below the build folder.
TEST(RecoverSpaceSummaryRows, AreStackedWithEqualGaps)
{
    struct Case
    {
        QRect bounds;
        std::vector<int> heights;
        std::vector<int> tops;
    };
    // The free height is split into one gap more than there are rows. In the first case 200 - 120
    // = 80 makes four gaps of 20, so the tops are 20, 20 + 40 + 20 = 80 and 140. In the third, 50
    // - 80 = -30 makes three gaps of -10: rows overlap and stick out rather than shrink.
    const Case cases[] = {
        {QRect(0, 0, 300, 200), {40, 40, 40}, {20, 80, 140}},
        {QRect(1, 1, 298, 101), {30, 30}, {14, 57}}, // floor(41 / 3) = 13
        {QRect(0, 0, 100, 50), {40, 40}, {-10, 20}}, // too little room
        {QRect(0, 10, 100, 100), {}, {}},
    };
    for (const Case &c : cases) {
        const auto frames = stackSummaryRows(c.bounds, c.heights);
        // Stops the test on a wrong count, because the loop uses the index of frames on the
        // expected tops and heights too.
        ASSERT_EQ(frames.size(), c.heights.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].top(), c.tops[i]) << i;
            EXPECT_EQ(frames[i].left(), c.bounds.left());
            EXPECT_EQ(frames[i].width(), c.bounds.width());
            EXPECT_EQ(frames[i].height(), c.heights[i]);
        }
    }
}

// Sets LANGUAGE for the length of each test and puts the earlier value back, so the language boxes
// don't depend on the machine running the tests.
class RecoverSpaceOptionsView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const char *language = std::getenv("LANGUAGE"))
            m_language = language;
        ::setenv("LANGUAGE", "de:fr", 1);
        settings = std::make_unique<Defaults>("com.quenmoor.rsoptions", dir.path());
        settings->registerDefaults(RSSearchOptionsController::defaults());
        // Both flavors start kept, so a test can clear one freely and then meet the rule for the
        // last one.
        settings->set("RSKeep64Bit", Value(true));
        settings->set("RSKeep32Bit", Value(true));
        // Tag 2 is left out here, which gives five rows; the view works on the fixture's settings
        // object, so tests can read edits straight from it.
        view = std::make_unique<RSSearchOptionsView>(*settings, std::vector<int>{0, 1, 3, 4, 5});
        view->setDelegate([this](int action) { actions.push_back(action); });
        view->resize(520, 420);
        view->show();
    }
    void TearDown() override
    {
        // The view goes first, while the settings and the actions list that its delegate writes to
        // still exist.
        view.reset();
        m_language ? (void) ::setenv("LANGUAGE", m_language->c_str(), 1)
                   : (void) ::unsetenv("LANGUAGE");
    }
    void click(QWidget *widget)
    {
        // A failed assertion here leaves only this helper, not the calling test. The click lands 8
        // pixels from the left edge, on the check mark's side, since the middle of a wide checkbox
        // can lie outside its clickable part.
        ASSERT_TRUE(widget);
        QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(8, widget->height() / 2));
    }

    // Declared first and so destroyed last: the folder outlives the settings stored in it.
    kr::test::TempDir dir;
    std::unique_ptr<Defaults> settings;
    std::unique_ptr<RSSearchOptionsView> view;
    std::vector<int> actions;
    // Stays empty when LANGUAGE was not set at all, so TearDown can tell that from an empty value
    // and unset it again.
    std::optional<std::string> m_language;
};

// Each plan's row is one unit: its checkbox, its picture, its name (an
// experts' plan prefixed) and what it looks for; for assistive
// applications the checkbox carries the name and the description. The box
// is white with a white 0.4 border; hidden rows leave the box's children.
TEST(RecoverSpacePlanRows, OneUnitPerPlanWithPictureNameAndDescription)
{
    kr::test::TempDir dir;
    auto settings = std::make_unique<Defaults>("com.quenmoor.rsoptions", dir.path());
    settings->registerDefaults(RSSearchOptionsController::defaults());
    // All six plans, in an order that differs from their tags, with tag 2 as the experts' plan.
    // Rows are therefore looked up by tag and not by position.
    RSSearchOptionsView view(*settings, {0, 1, 4, 5, 3, 2}, nullptr, {2});
    view.resize(500, 420);
    view.show();
    EXPECT_EQ(RSSearchOptionsView::planLabel("Orphaned Files", true),
              "Experts Only: Orphaned Files");
    EXPECT_EQ(RSSearchOptionsView::planLabel("Large Files", false), "Large Files");
    for (int tag : {0, 1, 4, 5, 3, 2}) {
        SCOPED_TRACE(tag);
        QWidget *row = view.summaryRow(tag);
        QCheckBox *box = view.stateBox(tag);
        ASSERT_TRUE(row && box);
        EXPECT_EQ(box->parentWidget(), row);
        const auto labels = row->findChildren<QLabel *>();
        // The labels are read by position, picture first and name second, so a label created ahead
        // of them in the row would break the checks below.
        ASSERT_GE(labels.size(), 3);
        EXPECT_FALSE(labels[0]->pixmap().isNull()) << "the plan's picture";
        const QString name = QString::fromStdString(RSRecoverSpaceRun::labelForTag(tag));
        EXPECT_EQ(labels[1]->text(), tag == 2 ? "Experts Only: " + name : name);
        EXPECT_EQ(box->accessibleName(), labels[1]->text());
        EXPECT_EQ(box->accessibleDescription(), view.descriptionLabel(tag)->text());
        EXPECT_FALSE(box->accessibleDescription().isEmpty());
    }
    // Hiding the experts' plan takes its row out of the box's children.
    EXPECT_EQ(view.plansView()->accessibleChildren().size(), 6u);
    view.setRowHidden(2, true);
    EXPECT_EQ(view.plansView()->accessibleChildren().size(), 5u);
    for (QWidget *row : view.plansView()->accessibleChildren())
        EXPECT_NE(row, view.summaryRow(2));
    const QPoint inRow = view.summaryRow(0)->geometry().center();
    EXPECT_EQ(view.plansView()->rowAt(inRow), view.summaryRow(0));
    // The box's drawing: white inside, its border white 0.4.
    const QImage shot = view.plansView()->grab().toImage();
    // White 0.4 is 0.4 * 255 = 102 in each channel. One point is on the left edge and one in the
    // top right corner.
    EXPECT_EQ(shot.pixelColor(0, shot.height() / 2), QColor(102, 102, 102));
    EXPECT_EQ(shot.pixelColor(shot.width() - 1, 0), QColor(102, 102, 102));
    EXPECT_EQ(shot.pixelColor(3, 3), QColor(Qt::white));
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    // Saving does not create folders, so a missing one would make the save fail.
    QDir().mkpath(folder);
    EXPECT_TRUE(view.grab().toImage().save(folder + "/recoverspace-plans.png"));
}

// A view at the top of a scroll area is never shorter than its starting
// height nor than the visible part, whatever height it is given.
TEST(RecoverSpacePlanRows, TopAnchoredViewStretchesToTheVisibleHeight)
{
    QScrollArea area;
    // Keeps the scroll area from sizing the content itself, so the heights below come from the
    // content's own resize.
    area.setWidgetResizable(false);
    // Not freed here: setWidget hands it to the scroll area.
    auto *content = new TopAnchoredView;
    content->resize(200, 120);
    content->setMaxHeight(120);
    area.setWidget(content);
    area.resize(220, 300);
    area.show();
    QCoreApplication::processEvents();
    content->resize(200, 50);
    EXPECT_EQ(content->height(), area.viewport()->height());
    // Shows that the visible height decided the result, not the lower limit of 120.
    EXPECT_GT(content->height(), 120);
    // Now the visible part is lower than 120, so the limit wins over both it and the requested 10.
    area.resize(220, 80);
    QCoreApplication::processEvents();
    content->resize(200, 10);
    EXPECT_EQ(content->height(), 120);
}

TEST_F(RecoverSpaceOptionsView, SummaryRowsFillThePlansViewEvenly)
{
    RSPlansView *plans = view->plansView();
    ASSERT_EQ(plans->rows().size(), 5u);
    std::vector<int> heights;
    for (QWidget *row : plans->rows())
        heights.push_back(RSPlansView::rowHeight(row));
    // One pixel is taken off each side for the border, as in the second stacking case, whose
    // bounds start at 1, 1.
    const QRect inner = plans->rect().adjusted(1, 1, -1, -1);
    const auto frames = stackSummaryRows(inner, heights);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(plans->rows()[i]->geometry(), frames[i]) << i;
    // For assistive applications: a group titled with what to do.
    QAccessibleInterface *group = QAccessible::queryAccessibleInterface(plans);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), "Select one or more vesking plans.");
    EXPECT_EQ(group->text(QAccessible::Description), "");
    EXPECT_EQ(view->descriptionLabel(0)->text().toStdString(),
              view->controller().descriptionForTag(0));
    EXPECT_NE(view->descriptionLabel(0)->text().indexOf("10 MB"), -1);
}

TEST_F(RecoverSpaceOptionsView, ChangedOptionsReachTheSettingsAndTheDescriptions)
{
    EXPECT_FALSE(view->showsOptions());
    view->changeOptions();
    EXPECT_TRUE(view->showsOptions());
    QSpinBox *size = view->spinBox("RSLargeFileThreshold");
    ASSERT_TRUE(size);
    // With the old number selected, the typed digits replace it instead of being added to it.
    size->selectAll();
    QTest::keyClicks(size, "25");
    // No Enter or change of focus is needed: the setting follows the typing.
    EXPECT_EQ(settings->integer("RSLargeFileThreshold"), 25);
    QSpinBox *days = view->spinBox("RSCacheFileLastAccessedThreshold");
    days->selectAll();
    // One day also tests the singular; the full stop in the text searched for below rules out
    // "days".
    QTest::keyClicks(days, "1");
    click(view->checkBox("RSDuplicateCreateAliases"));
    EXPECT_FALSE(settings->boolean("RSDuplicateCreateAliases"));
    // The summary keeps its old sentences until Save.
    EXPECT_NE(view->descriptionLabel(0)->text().indexOf("10 MB"), -1);
    view->saveOptions();
    EXPECT_FALSE(view->showsOptions());
    // Opening the options and saving them leaves exactly these two actions, in this order.
    EXPECT_EQ(actions, (std::vector<int>{0, 1}));
    EXPECT_NE(view->descriptionLabel(0)->text().indexOf("25 MB"), -1);
    EXPECT_NE(view->descriptionLabel(3)->text().indexOf("1 day."), -1)
        << view->descriptionLabel(3)->text().toStdString();
    EXPECT_EQ(view->descriptionLabel(1)->text().indexOf("aliases"), -1);
}

TEST_F(RecoverSpaceOptionsView, OneFlavorAndOneLanguageStayKept)
{
    view->changeOptions();
    QCheckBox *keep64 = view->checkBox("RSKeep64Bit");
    QCheckBox *keep32 = view->checkBox("RSKeep32Bit");
    // The other flavor is still kept, so this one may simply go off.
    click(keep64);
    EXPECT_FALSE(settings->boolean("RSKeep64Bit"));
    EXPECT_FALSE(keep64->isChecked());
    click(keep32);
    // Clearing the last flavor sets the other one again.
    EXPECT_FALSE(settings->boolean("RSKeep32Bit"));
    EXPECT_TRUE(settings->boolean("RSKeep64Bit"));
    EXPECT_TRUE(keep64->isChecked());
    EXPECT_FALSE(keep32->isChecked());

    // German and French are kept; the first, once kept, stays kept.
    QCheckBox *german = view->languageBox(0);
    QCheckBox *french = view->languageBox(1);
    ASSERT_TRUE(german && french);
    EXPECT_TRUE(german->isChecked());
    EXPECT_TRUE(french->isChecked());
    EXPECT_FALSE(german->isEnabled());
    EXPECT_TRUE(french->isEnabled());
    click(french);
    EXPECT_FALSE(french->isChecked());
    // French is gone and one code remains, yet its box stays enabled so it can be chosen again;
    // German's box stays locked.
    EXPECT_EQ(view->controller().keptCodes().size(), 1u);
    EXPECT_FALSE(german->isEnabled());
    EXPECT_TRUE(french->isEnabled());
}

TEST_F(RecoverSpaceOptionsView, Gallery)
{
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    // Taken before changeOptions, which switches the same view to the options page. The pictures
    // are not compared with anything; only a failed save fails the test.
    EXPECT_TRUE(view->grab().toImage().save(folder + "/recoverspace-summary.png"));
    view->changeOptions();
    EXPECT_TRUE(view->grab().toImage().save(folder + "/recoverspace-options.png"));
}

} // namespace
} // namespace kr::app::test
