// The space-recovery pane offscreen, over a folder tree made here: the
// welcome text, a real search of the large-file plan, the result in the list
// and the outline, a mark clicked in the list, the marked text and the
// action button, ending the review; the tab buttons' geometry; and the
// pane's pictures for the gallery.

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/spacerecovery/itemsearchcontroller.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "app/tools/recoverspace/removalsheetview.h"
#include "app/tools/recoverspace/resultcell.h"
#include "app/tools/recoverspace/resultmodels.h"
#include "app/tools/recoverspace/searchoptionsview.h"
#include "app/tools/recoverspace/tests/pumpevents.h"
#include "framework/gui/settingsstore.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "media/extfsmedia.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "tests/support/tempdir.h"
#include "uikit/beep.h"
#include "uikit/imagebuttons.h"
#include "uikit/progressbar.h"
#include "uikit/segmentedcontrol.h"
#include "uikit/style.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"
#include "uikit/userdefaultscontroller.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QContextMenuEvent>
#include <QDir>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::app::test {
namespace {

using namespace std::chrono_literals;

// A file of `bytes` bytes last read and written `days` days ago.
void makeOldFile(const std::string &path, size_t bytes, int days)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The times must be set after that, since a later write would move the modification time
    // back to now and the file would no longer look old.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    const time_t when = ::time(nullptr) - time_t(days) * 86400;
    // The first entry is the access time, the second the modification time; both get the same
    // whole second. With 60 days the value is now minus 5,184,000 seconds. The creation date
    // cannot be set this way, so it stays at the moment the test made the file.
    const timespec times[2] = {{when, 0}, {when, 0}};
    // A failed assertion here returns from this helper and not from its caller. The failure is
    // recorded, but SetUp or the test goes on with a file that still looks new.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each test gets a new pane over a new folder tree, with the widgets a tool window would lend it
// built by hand in `shared`. The tests then drive the pane through its public calls, through
// clicks on its widgets, or by marking result nodes directly and notifying their plan.
class RecoverSpacePane : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The settings go in before the pane is made, so that everything the pane reads or saves
        // lands in the temporary folder of this test. Defaults changed by one test therefore do
        // not reach the next.
        setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.rspane", prefs.path()));
        QDir().mkpath(QString::fromStdString(tree.file("Projects/old")));
        // This is the one file that should be found: above the 10 MB threshold and 60 days old.
        // The next one is as old but has 100 bytes, and the third has 11 MB but was used just now.
        // Many tests below count on exactly one result of 12 MB, so a further large old file
        // belongs in the test that needs it.
        makeOldFile(tree.file("Projects/old/big.iso"), 12'000'000, 60);
        makeOldFile(tree.file("Projects/small.txt"), 100, 60);
        makeOldFile(tree.file("recent.bin"), 11'000'000, 0);
        // This widget has no parent, so TearDown has to delete it. What a test makes as its child,
        // such as a description field, goes with it.
        shared.toolView = new QWidget;
        // The status area holding the progress view (shown by the tests
        // that need it in a window).
        statusArea = new QWidget;
        // The area is left hidden here, so the progress view inside it does not count as visible
        // until a test calls show() on the area. The tests of the message box and of the state
        // text depend on that difference.
        statusArea->resize(420, 60);
        shared.progressView = new QWidget(statusArea);
        // The message box is expected to take over exactly this frame, 12, 8, 380, 44, so the
        // numbers come back in the message box tests.
        shared.progressView->setGeometry(12, 8, 380, 44);
        // The right part of the status bar with Start and Cancel.
        statusRight = new QWidget;
        // The strip is 127 wide, as the centring of the buttons assumes. A 76-point button then
        // starts at (127 - 76) / 2 = 25.5, taken down to 25, which is the x both buttons get
        // below.
        statusRight->resize(127, 60);
        shared.startPerform = new ui::KRBlackButton;
        // As children of the strip the two buttons are deleted with it. TearDown must therefore
        // not delete them a second time.
        shared.startPerform->setParent(statusRight);
        shared.startPerform->setTitle("Start");
        shared.startPerform->setGeometry(25, 16, 76, 28);
        shared.stopPerform = new ui::KRBlackButton;
        shared.stopPerform->setParent(statusRight);
        shared.stopPerform->setTitle("Cancel");
        shared.stopPerform->setGeometry(25, 16, 76, 28);
        statusRight->show();
        // These three get no parent, in contrast to the buttons, so each has its own delete in
        // TearDown. Without a parent that is shown they are not visible either, which decides
        // where a state text goes.
        shared.progressDescription = new ui::TextField;
        shared.percentageBar = new ui::ProgressbarWithPercentage;
        shared.abortDoneMessage = new ui::TextField;
        // The pane is made last, when every widget in `shared` exists, because it is handed them
        // all at once in its constructor.
        pane = std::make_unique<AniRecoverSpaceDelegate>(shared);
        pane->toolView()->resize(800, 600);
        pane->toolView()->show();
        // This is the step of entering the tool. It is what turns the title of the first button
        // from "Start" into "Search" and centres both buttons, as a later test checks.
        pane->prepareTool();
    }
    void TearDown() override
    {
        // The pane goes before the widgets it was lent, so that nothing it does while ending can
        // reach a deleted one. The progress view then goes with the status area, and Start and
        // Cancel with the right strip.
        pane.reset();
        delete shared.toolView;
        delete shared.progressDescription;
        delete shared.percentageBar;
        delete shared.abortDoneMessage;
        delete statusArea;
        delete statusRight;
        // The settings are taken away last, so they are still in place while the pane and the
        // widgets are being destroyed.
        setStandardUserDefaults(nullptr);
    }
    // Runs a whole search in the order the pane needs: the source first, then the check that it
    // may start, then the preparation and the action itself. It returns once the state is no
    // longer Searching, which can mean Results or Finished. Callers that need results assert the
    // state themselves, also because a failed assertion in here does not end the calling test.
    void runSearch()
    {
        pane->setFile(QString::fromStdString(tree.path()));
        ASSERT_TRUE(pane->allowsPerforming());
        pane->willPerformAction();
        pane->performActionWithAC(nullptr);
        // The search ends through work delivered to this thread, so events have to be pumped while
        // waiting. A plain sleep would leave the state at Searching.
        ASSERT_TRUE(recoverspace::pumpEventsUntil(
            [&] { return pane->run().searchState() != RSRecoverSpaceRun::Searching; }));
    }

    // Members are destroyed in reverse order, so the two folders, declared first, are removed
    // after everything else in the fixture. By then TearDown has already ended the pane that
    // worked in them.
    kr::test::TempDir prefs, tree;
    // Holds the progress view, and during a review the message box in its place. A test shows it
    // when it needs those to be visible.
    QWidget *statusArea = nullptr;
    // Stands for the strip with Start and Cancel. The pane puts its own action button in here
    // while results are marked.
    QWidget *statusRight = nullptr;
    // The set of borrowed widgets the pane is built from. Tests also look through it at what the
    // pane did to them, for example whether the stop button is enabled.
    ToolInterface shared;
    std::unique_ptr<AniRecoverSpaceDelegate> pane;
};

TEST_F(RecoverSpacePane, WelcomesWithTheDefaultPlansOnAndTheExpertPlanHidden)
{
    EXPECT_EQ(
        pane->stateText(),
        QString::fromUtf8("Welcome to the Lorvex\u2122 tool. Please select a volume or folder "
                          "and a vesking plan, then click Search to begin."));
    EXPECT_TRUE(pane->planBox(0)->isChecked());
    EXPECT_TRUE(pane->planBox(1)->isChecked());
    EXPECT_FALSE(pane->planBox(3)->isChecked());
    // isVisible() is false as soon as a parent is hidden. The checkbox sits inside its plan's
    // summary row, and it is that row which is hidden for the expert plan.
    EXPECT_FALSE(pane->planBox(2)->isVisible());
    // The tabs come in with a run; the expert plan's stays hidden.
    EXPECT_FALSE(pane->tabsView()->isVisible());
    // isHidden() is asked here because the whole tab strip is still hidden. isVisible() would be
    // false for every tab and could not tell the expert tab from the others; isHidden() reads the
    // tab's own setting.
    EXPECT_TRUE(pane->tabButton(2)->isHidden());
    EXPECT_FALSE(pane->tabButton(4)->isHidden());
    // No source yet: nothing to search; with a folder and no plan neither.
    EXPECT_FALSE(pane->allowsPerforming());
    pane->setFile(QString::fromStdString(tree.path()));
    EXPECT_TRUE(pane->allowsPerforming());
    // With plans 0 and 1 off no plan is left on, so the folder by itself is not enough to start.
    // Plan 4, off until then, makes the search possible again, which shows that it need not be one
    // of the default plans.
    pane->planBox(0)->setChecked(false);
    pane->planBox(1)->setChecked(false);
    EXPECT_FALSE(pane->allowsPerforming());
    pane->planBox(4)->setChecked(true);
    EXPECT_TRUE(pane->allowsPerforming());
}

// Turning the expert tools on or off, as the preferences do through the
// shared user-defaults controller, shows or hides the expert plan at once.
TEST_F(RecoverSpacePane, TheExpertPlanFollowsTheExpertToolsSetting)
{
    // The controller is shared by the whole process, so it is given a store over this test's
    // temporary settings. Writing at once means that a value set below is in the settings by the
    // time the pane's tab is looked at, without pumping events.
    ui::UserDefaultsController::shared().setStore(std::make_unique<SettingsDefaultsStore>(
        standardUserDefaults(), SettingsDefaultsStore::Write::AtOnce));
    EXPECT_TRUE(pane->tabButton(2)->isHidden());
    ui::UserDefaultsController::shared().setValue("EnableExpertTools", true);
    EXPECT_FALSE(pane->tabButton(2)->isHidden());
    ui::UserDefaultsController::shared().setValue("EnableExpertTools", false);
    EXPECT_TRUE(pane->tabButton(2)->isHidden());
    // The store is taken out again before TearDown drops the settings it writes to. Later tests
    // would otherwise find the shared controller still tied to this test's defaults.
    ui::UserDefaultsController::shared().setStore(nullptr);
}

TEST_F(RecoverSpacePane, ItsOptionsDescribeTheShownPlansAndFollowTheSettings)
{
    RSSearchOptionsView *options = pane->optionsView();
    ASSERT_TRUE(options);
    // Every plan has its summary row; the expert plan's is hidden.
    EXPECT_EQ(options->plansView()->rows().size(), 6u);
    // All six rows exist, but an assistive client is told of five: the hidden expert row is left
    // out, 6 - 1 = 5.
    EXPECT_EQ(options->plansView()->accessibleChildren().size(), 5u);
    ASSERT_TRUE(options->summaryRow(2));
    EXPECT_TRUE(options->plansView()->isRowHidden(options->summaryRow(2)));
    // Each row is one unit: the plan's checkbox is in it.
    EXPECT_EQ(pane->planBox(0)->parentWidget(), options->summaryRow(0));
    // The description is built from the current setting, 10 MB by default, so the same label is
    // read again after the change and must then say 40 MB.
    ASSERT_TRUE(options->descriptionLabel(0));
    EXPECT_NE(options->descriptionLabel(0)->text().indexOf("10 MB"), -1);
    options->changeOptions();
    QSpinBox *size = options->spinBox("RSLargeFileThreshold");
    // The old number is selected first so that the typed digits replace it. Without this, "40"
    // would be inserted into the text already there.
    size->selectAll();
    QTest::keyClicks(size, "40");
    // Saving does two things that are checked separately: the new threshold goes to the settings
    // as a plain 40, and the description of the plan is written anew from it.
    options->saveOptions();
    EXPECT_EQ(standardUserDefaults()->integer("RSLargeFileThreshold"), 40);
    EXPECT_NE(options->descriptionLabel(0)->text().indexOf("40 MB"), -1);
}

TEST(RecoverSpaceResultCell, FramesFollowTheVariant)
{
    struct Case
    {
        bool large, folder, reveal;
        QRect icon, name, folderRect, arrow;
    };
    // The frame starts at 10, 100 and not at the origin, so a layout that forgot to add the
    // frame's offset would fail. All the expected rectangles below are in the same coordinates as
    // this one.
    const QRect frame(10, 100, 300, 34);
    // In the large variant the icon column takes 36, so the name starts at 10 + 36 = 46; 30 more
    // are kept for the arrow, leaving 300 - 36 - 30 = 234. The arrow is 14 wide at 288 and ends 8
    // before the right edge at 310. A 17-point name alone in 34 points starts (34 - 17) / 2 = 8
    // down. The small variant ignores a folder text even when there is one.
    const Case cases[] = {
        // Large with a folder text: two lines and the arrow.
        {true,
         true,
         true,
         {10, 100, 36, 34},
         {46, 100, 234, 17},
         {46, 117, 234, 14},
         {288, 110, 14, 14}},
        // Large without a folder text: the name centred.
        {true, false, true, {10, 100, 36, 34}, {46, 108, 234, 17}, {}, {288, 110, 14, 14}},
        // Small: 16-point icon, gap 12, no folder, no arrow.
        {false, true, false, {10, 100, 28, 34}, {38, 108, 272, 17}, {}, {}},
    };
    for (const Case &c : cases) {
        // Empty rectangles in the table mean that the part is not drawn. Comparing them as well
        // makes sure the layout returns a null rectangle for a missing part and not a leftover
        // position.
        const auto layout = RSResultCellLayout::forFrame(frame, c.large, c.folder, c.reveal);
        EXPECT_EQ(layout.icon, c.icon);
        EXPECT_EQ(layout.name, c.name);
        EXPECT_EQ(layout.folder, c.folderRect);
        EXPECT_EQ(layout.reveal, c.arrow);
    }
    // An 18-point row of the small variant centres the name at 0.
    EXPECT_EQ(RSResultCellLayout::forFrame(QRect(0, 0, 100, 18), false, false, false).name.y(), 0);
}

TEST(RecoverSpaceToolTips, DatesInLongFormWithSecondsInLocalTime)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Without a zone the constructor takes local time, so the expected text holds in whatever zone
    // the test runs. The hour 17 also shows the change to the 12-hour form, 5:37 PM.
    const QDateTime when(QDate(2026, 12, 15), QTime(17, 37, 7));
    const QString text = longDateMediumTime(when, english);
    // Newer locale data puts a narrow space before the day period.
    EXPECT_EQ(QString(text).replace(QChar(0x202f), ' '), "Tuesday, December 15, 2026 5:37:07 PM")
        << text.toStdString();
    // A time in another zone is shown in local time.
    EXPECT_EQ(longDateMediumTime(when.toUTC(), english), text);
    // Seconds shown, the zone left out, in every locale.
    const QLocale german(QLocale::German, QLocale::Germany);
    // The check looks at the end of the text alone. The wording of the date may change with the
    // locale data, but a zone name after the seconds would break it.
    EXPECT_TRUE(longDateMediumTime(when, german).endsWith("17:37:07"))
        << longDateMediumTime(when, german).toStdString();
}

TEST(RecoverSpaceResultCell, FolderTextIsBelowTheRootWhateverItsCase)
{
    // The root is taken off without regard to case: /srv/data/a/x.iso below /srv/Data gives "a". A
    // file right in the root gives an empty text. A path outside the root keeps its whole folder
    // without the leading slash, so /other/a/x.iso gives "other/a". The file name itself is
    // dropped in every case.
    const struct
    {
        const char *path, *root, *folder;
    } cases[] = {
        {"/srv/Data/x.iso", "/srv/Data", ""},
        {"/srv/Data/a/b/x.iso", "/srv/Data", "a/b"},
        {"/srv/data/a/x.iso", "/srv/Data", "a"},
        {"/other/a/x.iso", "/srv/Data", "other/a"},
        {"/srv/x.iso", "/srv/Data", "srv"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resultFolderText(c.path, c.root), c.folder) << c.path;
}

TEST(RecoverSpaceToolTips, FollowTheKindOfResult)
{
    const QLocale previous;
    // The default locale belongs to the whole process. The earlier one is kept in `previous` and
    // put back at the end; the checks in between are EXPECTs, so a mismatch does not skip that
    // step.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const Value::Date accessed = Value::Date::fromUnixTime(1'700'000'000);
    const Value::Date modified = Value::Date::fromUnixTime(1'600'000'000);
    const Value::Date created = Value::Date::fromUnixTime(1'500'000'000);
    // The expected dates are made with the function tested above, so the result fits any local
    // time zone. What this test adds is the choice and the order of the lines, not the form of a
    // date.
    auto date = [](const Value::Date &d) {
        return longDateMediumTime(QDateTime::fromSecsSinceEpoch(qint64(d.unixTime())), QLocale());
    };
    const QString dates = "Accessed: " + date(accessed) + "\nModified: " + date(modified)
                          + "\nCreated: " + date(created);
    const std::string root = "/srv/Data";
    // The cases show what each entry adds. A missing access date keeps its line and reads
    // "Unknown". A duplicate or a description adds one line after the dates. Localizations replace
    // the dates altogether, with their names sorted: German, Dutch becomes "Dutch, German". The
    // root taken off a duplicate's path must match in case, in contrast to the folder text of a
    // cell.
    struct Case
    {
        const char *what;
        Value dictionary;
        QString tip;
    } cases[] = {
        {"plain",
         Value::dictionary({{"path", "/srv/Data/a/x.iso"},
                            {"KRFileAccessDate", accessed},
                            {"NSFileModificationDate", modified},
                            {"NSFileCreationDate", created}}),
         dates},
        {"no access date",
         Value::dictionary({{"path", "/srv/Data/a/x.iso"},
                            {"NSFileModificationDate", modified},
                            {"NSFileCreationDate", created}}),
         "Accessed: Unknown\nModified: " + date(modified) + "\nCreated: " + date(created)},
        {"duplicate below the root",
         Value::dictionary({{"path", "/srv/Data/a/x.iso"},
                            {"KRFileAccessDate", accessed},
                            {"NSFileModificationDate", modified},
                            {"NSFileCreationDate", created},
                            {"KRDuplicateOf", "/srv/Data/b/master.iso"}}),
         dates + "\nDuplicate of: b/master.iso"},
        // The root is taken off in its exact case only.
        {"duplicate, root in other case",
         Value::dictionary({{"path", "/srv/Data/a/x.iso"},
                            {"KRFileAccessDate", accessed},
                            {"NSFileModificationDate", modified},
                            {"NSFileCreationDate", created},
                            {"KRDuplicateOf", "/srv/data/b/master.iso"}}),
         dates + "\nDuplicate of: srv/data/b/master.iso"},
        {"duplicate, relative master",
         Value::dictionary({{"path", "/srv/Data/a/x.iso"},
                            {"KRFileAccessDate", accessed},
                            {"NSFileModificationDate", modified},
                            {"NSFileCreationDate", created},
                            {"KRDuplicateOf", "b/master.iso"}}),
         dates + "\nDuplicate of: b/master.iso"},
        {"localizations",
         Value::dictionary({{"path", "/srv/Data/App.app"},
                            {"KRFileAccessDate", accessed},
                            {"KRLocalizationPaths", Value::array({"/srv/Data/App.app/de.lproj"})},
                            {"KRLocalizationNames", Value::array({"German", "Dutch"})}}),
         "Localizations to be removed: Dutch, German"},
        {"description",
         Value::dictionary({{"path", "/srv/Data/tool"},
                            {"KRFileAccessDate", accessed},
                            {"NSFileModificationDate", modified},
                            {"NSFileCreationDate", created},
                            {"KRBinaryFlavors", "ppc"}}),
         dates + "\nppc"},
    };
    for (const Case &c : cases) {
        RSSearchResultNode node(c.dictionary);
        // The leaf mark is what makes a node a result and not a folder. The same dictionary is
        // used again below with the mark off, and the tip must then be empty.
        node.setLeaf(true);
        EXPECT_EQ(resultToolTip(node, root), c.tip) << c.what;
    }
    // A folder has none.
    RSSearchResultNode folder(cases[0].dictionary);
    folder.setLeaf(false);
    EXPECT_TRUE(resultToolTip(folder, root).isEmpty());
    QLocale::setDefault(previous);
}

TEST(RecoverSpaceResultCell, ASetNameColourHoldsWhileSelected)
{
    // The model is declared before the table so that it is destroyed after it; the view does not
    // own its model.
    QStandardItemModel model(1, 1);
    auto *item = new QStandardItem("gone.iso");
    // The results list gives this same role for a file that has been deleted, so the plain item
    // here can stand for such a row without a search.
    item->setData(QColor(Qt::red), Qt::ForegroundRole);
    model.setItem(0, 0, item);
    QTableView table;
    table.setModel(&model);
    // The first argument picks the large variant, which is why the layout below is asked for with
    // the same flag and the rows are 34 high. The table, passed as parent, owns the delegate;
    // setting a delegate on a view does not.
    table.setItemDelegateForColumn(0, new RSResultCellDelegate(true, &table));
    table.verticalHeader()->setDefaultSectionSize(34);
    table.setColumnWidth(0, 300);
    table.resize(340, 80);
    table.show();
    // Counts the clearly red pixels of a rectangle in a fresh picture of the viewport. Green and
    // blue must both stay under 90, so white, grey and a blue selection do not count. The
    // rectangle and the picture share the viewport's coordinates, so no conversion is needed.
    auto redIn = [&](const QRect &rect) {
        const QImage picture = table.viewport()->grab().toImage();
        int n = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                if (c.red() > 150 && c.green() < 90 && c.blue() < 90)
                    ++n;
            }
        return n;
    };
    const QRect frame = table.visualRect(model.index(0, 0));
    // No folder text: the name centred in the row.
    const auto layout = RSResultCellLayout::forFrame(frame, true, false, true);
    EXPECT_EQ(layout.name.y(), frame.y() + (34 - 17) / 2);
    EXPECT_GT(redIn(layout.name), 10);
    // A selected row would normally be written in the highlighted text colour, which is not red.
    // Finding red again after the selection shows that the delegate lets the set colour win.
    table.selectRow(0);
    EXPECT_GT(redIn(layout.name), 10);
}

TEST_F(RecoverSpacePane, TheRevealArrowShowsTheFileAndARowClickSelects)
{
    std::vector<QString> revealed;
    // The hook receives the path in place of the real action, so nothing is opened on the desktop.
    // It refers to a local vector and is therefore removed at the end of the test.
    setRevealHook([&](const QString &path) { revealed.push_back(path); });
    runSearch();
    RSPlanResultView *view = pane->resultView(0);
    QTableView *list = view->listView();
    pane->toolView()->show();
    ASSERT_EQ(view->listModel()->rowCount(), 1);
    const QModelIndex main = view->listModel()->index(0, RSResultListModel::Main);
    EXPECT_EQ(main.data(Qt::AccessibleDescriptionRole).toString(), "big.iso in Projects/old.");
    EXPECT_EQ(main.data(Qt::AccessibleTextRole).toString(), "File to be vesked");
    EXPECT_EQ(list->rowHeight(0), 34);
    const QRect cell = list->visualRect(main);
    // The layout is worked out again with the same flags the list uses for this row, a large cell
    // with folder text and arrow. The clicks below then hit the real places even if the column's
    // width changes.
    const auto layout = RSResultCellLayout::forFrame(cell, true, true, true);
    // Elsewhere in the row: a row click, nothing revealed.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, layout.name.center());
    EXPECT_TRUE(revealed.empty());
    EXPECT_EQ(list->currentIndex(), main);
    // The click on the arrow's square follows one on the name in the same row. Exactly one path in
    // the vector then shows both that the arrow works and that the name click added nothing.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, layout.reveal.center());
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0].toStdString(), tree.file("Projects/old/big.iso"));
    // In the limited system the arrow reveals nothing.
    struct LimitedSystem : ApplicationSide
    {
        // One answer of the application side is changed and the rest is inherited, so a difference
        // in behaviour can come from this alone.
        bool limitedSystem() const override { return true; }
    };
    auto previous = setApplicationSide(std::make_shared<LimitedSystem>());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, layout.reveal.center());
    // The previous side is put back right after the click, so that the drawing below and the later
    // tests run as usual.
    setApplicationSide(previous);
    EXPECT_EQ(revealed.size(), 1u);
    // The arrow is drawn: its dark disc at the square's centre.
    const QImage picture = list->viewport()->grab().toImage();
    // The very middle of the square is sampled, where the disc has to be. An undrawn arrow would
    // leave the plain row there, far lighter than the limit on a light background.
    const QColor centre = picture.pixelColor(layout.reveal.center());
    EXPECT_LT(centre.lightness(), 200) << centre.name().toStdString();
    setRevealHook(nullptr);
}

TEST_F(RecoverSpacePane, ALargeOldFileIsFoundMarkedInTheListAndOffered)
{
    runSearch();
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Results);
    EXPECT_EQ(pane->selectedTag(), 0);
    // Only the count and the size are compared, up to the first letters of the next word. The size
    // is decimal: 12,000,000 bytes read "12 MB", where binary units would give about 11.4.
    EXPECT_EQ(pane->stateText().left(17), "1 item (12 MB) fo");
    EXPECT_EQ(pane->tabButton(0)->count(), 1u);
    RSPlanResultView *view = pane->resultView(0);
    ASSERT_EQ(view->listModel()->rowCount(), 1);
    EXPECT_EQ(view->listModel()->index(0, RSResultListModel::Main).data().toString(), "big.iso");
    // Its dates as the tool tip.
    const QStringList tip = view->listModel()
                                ->index(0, RSResultListModel::Main)
                                .data(Qt::ToolTipRole)
                                .toString()
                                .split('\n');
    ASSERT_EQ(tip.size(), 3) << tip.join('|').toStdString();
    EXPECT_TRUE(tip[0].startsWith("Accessed: ")) << tip[0].toStdString();
    EXPECT_TRUE(tip[1].startsWith("Modified: ")) << tip[1].toStdString();
    EXPECT_TRUE(tip[2].startsWith("Created: ")) << tip[2].toStdString();
    // The outline: Projects > old > big.iso, folder sizes summed.
    view->showOutline(true);
    RSResultOutlineModel *outline = view->outlineModel();
    ASSERT_EQ(outline->rowCount(), 1);
    // This index serves as the parent for the next level and is read again after the click in the
    // list. Marking a result must therefore not rebuild the outline, since a plain model index
    // does not survive a reset.
    const QModelIndex projects = outline->index(0, RSResultOutlineModel::State);
    EXPECT_EQ(outline->index(0, RSResultOutlineModel::Main).data().toString(), "Projects");
    EXPECT_EQ(outline->index(0, RSResultOutlineModel::Size).data().toString(), "12 MB");
    ASSERT_EQ(outline->rowCount(projects), 1);
    // Each level is reached through its parent's index: the first child of Projects is "old", and
    // its first child is the file. The nested call picks column 0 for the folder and the name
    // column for the file.
    EXPECT_EQ(outline->index(0, RSResultOutlineModel::Main, outline->index(0, 0, projects))
                  .data()
                  .toString(),
              "big.iso");
    EXPECT_EQ(projects.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    view->showOutline(false);

    // A click on the mark in the list.
    QTableView *list = view->listView();
    // A narrow column puts the checkbox near the middle of the cell, so that a click at the centre
    // hits it. Events are then processed so that the new width is in effect before the cell's
    // rectangle is read.
    list->setColumnWidth(RSResultListModel::State, 24);
    QApplication::processEvents();
    const QRect cell = list->visualRect(view->listModel()->index(0, RSResultListModel::State));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(view->listModel()->index(0, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Marked);
    EXPECT_EQ(pane->stateText(),
              "1 item (12 MB) marked. Click Vesk Folder to continue; to cancel, unmark all items.");
    EXPECT_TRUE(pane->rsButton()->isVisible());
    EXPECT_EQ(pane->rsButton()->title(), "Vesk Folder");
    // List and outline show the same result nodes, so a mark set in one is seen in the other. The
    // folder reads as checked because the one file below it is marked.
    EXPECT_EQ(projects.data(Qt::CheckStateRole).toInt(), Qt::Checked);

    // The "State" header unmarks everything when all are marked.
    list->horizontalHeader()->sectionClicked(RSResultListModel::State);
    // The signal was emitted directly in place of a mouse click. As the single result was marked,
    // the click counts as "unmark all", and with nothing marked the action button goes away.
    EXPECT_FALSE(pane->rsButton()->isVisible());
    EXPECT_EQ(pane->stateText(),
              "No items are marked, click Cancel to start a new search or mark some items to "
              "continue.");

    // Ending the review clears the results.
    EXPECT_TRUE(pane->cancel());
    // The end of the review comes through the event loop, so the state is awaited and not read
    // right after cancel(). The rows must be gone by then, while the return to Welcome takes the
    // separate performDone() below.
    ASSERT_TRUE(recoverspace::pumpEventsUntil(
        [&] { return pane->run().searchState() == RSRecoverSpaceRun::Finished; }));
    EXPECT_EQ(view->listModel()->rowCount(), 0);
    pane->performDone();
    EXPECT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Welcome);
}

TEST_F(RecoverSpacePane, MarkedItemsAreRemovedThroughTheDaemonAfterTheSheet)
{
    // The port takes the commands meant for the daemon and keeps them in `starts`, so nothing is
    // really deleted. It also keeps the delegate of the last command, through which the test plays
    // the daemon's answers. It is installed for the whole process and taken out at the end.
    auto port = std::make_shared<tools::test::FakePort>();
    tools::EngineCommandPort::install(port);
    runSearch();
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Results);
    // Nothing marked: a hint and a beep.
    const uint64_t beeps = ui::beepCount();
    pane->recoverSpace();
    EXPECT_EQ(pane->stateText(), "Please select one or more files to continue.");
    EXPECT_EQ(ui::beepCount(), beeps + 1);
    EXPECT_TRUE(port->starts.empty());

    RSSearchController *plan = pane->run().searchControllerForTag(0);
    // Setting a node's state changes the mark but does not tell the pane. The notification after
    // it is what makes the run go to Marked and the action button appear, so the two calls belong
    // together.
    plan->withList([](const auto &list) { list.front()->setState(true); });
    plan->notifyDelegateOfMarkedChanges();
    ASSERT_TRUE(pane->rsButton()->isVisible());
    std::vector<std::string> listed;
    // The runner takes the place of the modal sheet, which would otherwise wait for a person. Its
    // answer is the items to remove and an optional archive path; the inner nullopt means "no
    // archive". An empty outer optional would mean that the sheet was cancelled.
    pane->setSheetRunner([&](RSRemovalSheetModel &sheet, const QString &okTitle) {
        EXPECT_EQ(okTitle, "Vesk Folder");
        for (const auto &item : sheet.items())
            listed.push_back(item->path());
        return std::optional<AniRecoverSpaceDelegate::SheetAnswer>(
            AniRecoverSpaceDelegate::SheetAnswer{sheet.items(), std::nullopt});
    });
    // The runner is called within this click, so `listed`, the Operating state and the port's
    // single start can be checked right away, without pumping events.
    QTest::mouseClick(pane->rsButton(), Qt::LeftButton);
    EXPECT_EQ(listed, (std::vector<std::string>{tree.file("Projects/old/big.iso")}));
    EXPECT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Operating);
    EXPECT_EQ(pane->run().uiState(), 2);
    ASSERT_EQ(port->starts.size(), 1u);
    EXPECT_EQ(port->starts[0].op, "startRemoveFiles:");
    // Without an archive the command must not carry the key at all, not even with an empty value.
    EXPECT_FALSE(port->starts[0].command.contains("archivePath"));
    // The file list travels inside the command as an encoded property list in a data value. It is
    // decoded here so that the test checks the paths themselves and not one particular encoding.
    const Value::Data &bytes = port->starts[0].command["plist"].asData();
    auto plist = decodePlist(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(plist);
    ASSERT_EQ((*plist)["files"].size(), 1u);
    EXPECT_EQ((*plist)["files"].asArray()[0].toString(), tree.file("Projects/old/big.iso"));
    EXPECT_TRUE(pane->stopEnabled());
    // The daemon's progress and end; the run then finishes.
    port->lastDelegate->progressReport(Value::dictionary(
        {{"fspath", tree.file("Projects/old/big.iso")}, {"max", 1}, {"current", 1}}));
    // The text names the last component of the reported path, not the whole path.
    EXPECT_EQ(pane->progressText(), "Removing big.iso");
    // An empty dictionary reports an end without an error. The run reaches Finished from here
    // through the event loop.
    port->lastDelegate->endAsyncCommand(Value::dictionary({}));
    ASSERT_TRUE(recoverspace::pumpEventsUntil(
        [&] { return pane->run().searchState() == RSRecoverSpaceRun::Finished; }));
    // The value is -1 because no archive was asked for. The next test sees 0 while an archive is
    // being made and 2 once the removal has been sent.
    EXPECT_EQ(pane->archiveRun().archiveState(), -1);
    pane->performDone();
    EXPECT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Welcome);
    tools::EngineCommandPort::install(nullptr);
}

// The marked file of the search, offered to the sheet, which answers with
// `archive` (none: remove without an archive).
void markAndConfirm(AniRecoverSpaceDelegate &pane, std::optional<std::string> archive)
{
    // Tag 0 is the large-file plan, whose first result the fixture's big.iso provides. The caller
    // must have run a search with results, as front() on an empty list is undefined.
    RSSearchController *plan = pane.run().searchControllerForTag(0);
    plan->withList([](const auto &list) { list.front()->setState(true); });
    plan->notifyDelegateOfMarkedChanges();
    // The runner is called later, on the click on the action button, when this function has
    // returned. The archive path is therefore captured by value.
    pane.setSheetRunner([archive](RSRemovalSheetModel &sheet, const QString &) {
        return std::optional<AniRecoverSpaceDelegate::SheetAnswer>(
            AniRecoverSpaceDelegate::SheetAnswer{sheet.items(), archive});
    });
}

// While the archive is made and attached the Stop button is off and a stop
// is refused: nothing is stopped half way, and no empty working image is
// left at the archive's path as if it were the archive.
TEST_F(RecoverSpacePane, TheStopButtonIsOffWhileTheArchiveIsMade)
{
    auto port = std::make_shared<tools::test::FakePort>();
    tools::EngineCommandPort::install(port);
    runSearch();
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Results);
    // The archive goes into a folder of its own, outside the searched tree, so that it cannot turn
    // up among the results or be removed with them.
    kr::test::TempDir archives;
    const std::string archive = archives.file("Korvane Archive.sqfs");
    markAndConfirm(*pane, archive);
    QTest::mouseClick(pane->rsButton(), Qt::LeftButton);
    ASSERT_EQ(pane->archiveRun().archiveState(), 0) << "the archive is not being made";
    EXPECT_FALSE(shared.stopPerform->isEnabled());
    // The refusal must leave no trace: cancel() returns false and the `cancelled` flag stays
    // unset, so the stop does not take effect later when the archive is done.
    EXPECT_FALSE(pane->cancel()) << "a stop was taken while the archive was made";
    EXPECT_FALSE(pane->cancelled);
    // Made and attached: the removal may be stopped.
    ASSERT_TRUE(recoverspace::pumpEventsUntil([&] { return !port->starts.empty(); }))
        << "archive step " << pane->archiveRun().archiveState();
    // The command to the daemon is the sign that the archive is ready. By the time it has been
    // sent the archive's state must be 2, and from then on Stop is enabled again.
    EXPECT_EQ(pane->archiveRun().archiveState(), 2);
    EXPECT_TRUE(shared.stopPerform->isEnabled());
    port->lastDelegate->endAsyncCommand(Value::dictionary({}));
    ASSERT_TRUE(recoverspace::pumpEventsUntil([&] {
        return pane->run().searchState() == RSRecoverSpaceRun::Finished;
    })) << "archive step "
        << pane->archiveRun().archiveState();
    // The button has to stay usable after the end as well, so that the next run does not begin
    // with Stop switched off.
    EXPECT_TRUE(shared.stopPerform->isEnabled());
    tools::EngineCommandPort::install(nullptr);
}

// A removal the daemon does not start ends with a message naming what was
// to be removed.
TEST_F(RecoverSpacePane, ARemovalTheDaemonRefusesNamesTheItem)
{
    auto port = std::make_shared<tools::test::FakePort>();
    // The port answers the next start with this serial, and -1 stands for a command that was not
    // started. No end is ever reported for it, so the pane has to finish the run on its own.
    port->nextSerial = -1;
    tools::EngineCommandPort::install(port);
    runSearch();
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Results);
    markAndConfirm(*pane, std::nullopt);
    QTest::mouseClick(pane->rsButton(), Qt::LeftButton);
    ASSERT_TRUE(recoverspace::pumpEventsUntil(
        [&] { return pane->run().searchState() == RSRecoverSpaceRun::Finished; }));
    // Which field shows the message depends on what is visible, so the three possible places are
    // joined and searched together. The description field may be missing and then counts as empty.
    const QString end = shared.abortDoneMessage->stringValue() + "|"
                        + (pane->helpDescription ? pane->helpDescription->stringValue() : "") + "|"
                        + QString::fromStdString(pane->stateText().toStdString());
    EXPECT_TRUE(end.contains("An unknown error occurred while attempting to remove big.iso."))
        << end.toStdString();
    tools::EngineCommandPort::install(nullptr);
}

TEST_F(RecoverSpacePane, ASearchThatFindsNothingEndsWithItsMessage)
{
    // One of the two default plans is switched off, and the folder is emptied below. The folder
    // itself is made again, since the search still needs an existing source.
    pane->planBox(1)->setChecked(false);
    QDir(QString::fromStdString(tree.path())).removeRecursively();
    QDir().mkpath(QString::fromStdString(tree.path()));
    runSearch();
    // With no result there is nothing to review, so the run goes straight from Searching to
    // Finished and skips Results.
    EXPECT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Finished);
    EXPECT_TRUE(pane->abortDoneMessage->stringValue().contains(
        "No items found. Click Done to refine your search."))
        << pane->abortDoneMessage->stringValue().toStdString();
    EXPECT_FALSE(pane->isRunning());
}

TEST(RecoverSpaceTabs, ButtonsAndBadgesFollowTheirSizes)
{
    RSTabButtonView tab("Large Files");
    EXPECT_EQ(tab.size(), QSize(190, 28));
    // The width 22 is the smallest a badge can have, and a single digit fits in it. Longer counts
    // grow by their text, as the next checks show.
    EXPECT_EQ(RSCountView::sizeForCount(5).width(), 22);
    EXPECT_TRUE(tab.countView()->countIsHidden());
    tab.setCount(1234);
    const int text = int(std::ceil(QFontMetricsF(RSCountView::countFont())
                                       .horizontalAdvance(RSCountView::textForCount(1234))));
    // The badge is as wide as its text, rounded up to whole points, plus 12, but at least 22. A
    // text of 29.3 points, for example, gives 30 + 12 = 42, while one of 7 gives 19 and is raised
    // to 22.
    EXPECT_EQ(tab.countView()->width(), std::max(22, text + 12));
    // QRect::right() is the last column inside the rectangle, so 1 is added to get the edge. That
    // edge must stay 4 points before the button's right side whatever the badge's width is.
    EXPECT_EQ(tab.countView()->geometry().right() + 1, 190 - 4);
    const int before = tab.countView()->x();
    tab.startAnimation();
    // While the tab's search runs, the badge gives way by 20 points to the left. Its position
    // before is read after the count is set, as the count changes the width and with it the x.
    EXPECT_EQ(tab.countView()->x(), before - 20);
    tab.stopAnimation();
    // The interface belongs to Qt's accessibility cache and must not be deleted here. The count in
    // the description is read in plain digits, with the tab's name in front of it.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(&tab);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->text(QAccessible::Description), "Large Files, 1234 items found");
    EXPECT_EQ(face->text(QAccessible::Name), "Large Files");
    EXPECT_EQ(face->text(kRSRoleDescriptionText), "Search item");
}

TEST_F(RecoverSpacePane, TabsAreFourPointsApart)
{
    runSearch();
    QApplication::processEvents();
    const QPoint a = pane->tabButton(0)->pos();
    const QPoint b = pane->tabButton(1)->pos();
    // The distance between the two tops is one tab's height, 28, plus the gap of 4. Events were
    // processed first so that the layout has placed the tabs.
    EXPECT_EQ(b.y() - a.y(), 28 + 4);
    EXPECT_EQ(a.x(), b.x());
}

// Pixels in `rect` of `picture` darker than `lightness` (dark text by
// default).
int inkIn(const QImage &picture, const QRect &rect, int lightness = 110)
{
    // Counts pixels and skips those outside the picture, so callers may pass a rectangle that
    // reaches over its edge. Lightness runs from 0 for black to 255 for white; a higher limit also
    // counts pale parts such as those of an icon.
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (picture.rect().contains(x, y) && picture.pixelColor(x, y).lightness() < lightness)
                ++n;
    return n;
}

TEST_F(RecoverSpacePane, AFileDeletedOutsideTurnsRedUnmarkedAndCountsForNoHeaderClick)
{
    makeOldFile(tree.file("Projects/old/big2.iso"), 13'000'000, 60);
    runSearch();
    RSPlanResultView *view = pane->resultView(0);
    EXPECT_EQ(view->listView()->accessibleName(), "Lorvex results file list.");
    RSResultListModel *model = view->listModel();
    ASSERT_EQ(model->rowCount(), 2);
    // The row is looked up by name each time because the order in the list is not what this test
    // is about, and a reload may change it. The result is -1 when the name is not there, which the
    // assertions below catch.
    auto rowOf = [&](const QString &name) {
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, RSResultListModel::Main).data().toString() == name)
                return row;
        return -1;
    };
    // Both marked through the header, then one deleted outside the program.
    view->listView()->horizontalHeader()->sectionClicked(RSResultListModel::State);
    ASSERT_EQ(model->index(rowOf("big2.iso"), 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    ASSERT_EQ(::unlink(tree.file("Projects/old/big2.iso").c_str()), 0);
    // The model takes no notice of the unlink by itself in this test. The reload makes it look at
    // the files again and mark the missing one.
    model->reload();
    const int gone = rowOf("big2.iso"), kept = rowOf("big.iso");
    ASSERT_GE(gone, 0);
    ASSERT_GE(kept, 0);
    EXPECT_EQ(
        qvariant_cast<QColor>(model->index(gone, RSResultListModel::Main).data(Qt::ForegroundRole)),
        QColor(Qt::red));
    EXPECT_FALSE(model->index(kept, RSResultListModel::Main).data(Qt::ForegroundRole).isValid());
    const QModelIndex goneBox = model->index(gone, RSResultListModel::State);
    // The file was marked when it was deleted. It now has to read as unmarked and its box as
    // disabled, and setting the mark by force is refused as well.
    EXPECT_EQ(goneBox.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_FALSE(goneBox.flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(model->setData(goneBox, Qt::Checked, Qt::CheckStateRole));
    // Every existing result is marked: the header click unmarks all; again,
    // it marks the existing one only.
    auto header
        = [&] { view->listView()->horizontalHeader()->sectionClicked(RSResultListModel::State); };
    // The single file that still exists is marked, so all that counts is marked and the click
    // unmarks. If the missing file were counted as unmarked, this click would mark instead.
    header();
    EXPECT_EQ(model->index(kept, 0).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    header();
    EXPECT_EQ(model->index(kept, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(goneBox.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    // The sum takes in the remaining file alone: 12 MB, not the 25 MB the two files had together.
    EXPECT_EQ(pane->stateText().left(21), "1 item (12 MB) marked");
}

TEST_F(RecoverSpacePane, TheOutlineShowsSmallCellsInRowsOf18AndFolderMarks)
{
    makeOldFile(tree.file("Projects/old/big2.iso"), 13'000'000, 60);
    runSearch();
    RSPlanResultView *view = pane->resultView(0);
    view->showOutline(true);
    QTreeView *outline = view->outlineView();
    RSResultOutlineModel *model = view->outlineModel();
    // Rows inside a closed folder have no rectangle, so everything is opened before positions are
    // read or pixels looked at.
    outline->expandAll();
    QApplication::processEvents();
    // Projects > old > big.iso, big2.iso: the small cell in the name column,
    // which carries the triangles.
    EXPECT_EQ(outline->treePosition(), int(RSResultOutlineModel::Main));
    const QModelIndex projects = model->index(0, RSResultOutlineModel::Main);
    // The parent at each level is given as a column 0 index, as tree models in Qt usually expect.
    // The column asked for in the last call decides which cell is read.
    const QModelIndex old = model->index(0, 0, model->index(0, 0));
    const QModelIndex big = model->index(0, RSResultOutlineModel::Main, old);
    ASSERT_TRUE(big.isValid());
    // The larger first.
    EXPECT_EQ(big.data().toString(), "big2.iso");
    const QRect bigRect = outline->visualRect(big);
    EXPECT_EQ(bigRect.height(), 18);
    EXPECT_EQ(outline->visualRect(projects).height(), 18);
    // Icon, then the name centred in the row, no folder line, no arrow.
    const auto layout = RSResultCellLayout::forFrame(bigRect, false, false, false);
    // In an 18-point row the 17-point name starts at (18 - 17) / 2 = 0, which is the top of the
    // row itself.
    EXPECT_EQ(layout.name.y(), bigRect.y());
    EXPECT_TRUE(layout.reveal.isNull());
    const QImage picture = outline->viewport()->grab().toImage();
    // Only the left half of the name's rectangle is searched, because the text starts at the left
    // and may be much shorter than the column. The icon below gets the high limit of 235, as it
    // may have few dark pixels.
    EXPECT_GT(inkIn(picture, layout.name.adjusted(0, 0, -layout.name.width() / 2, 0)), 10);
    EXPECT_GT(inkIn(picture, layout.icon, 235), 4);
    // Sizes right-aligned: the ink lies in the right half of the column.
    const QRect size = outline->visualRect(model->index(0, RSResultOutlineModel::Size));
    // No dark pixel at all may lie in the left half of the size column, while the right half must
    // have some. The two checks together prove the alignment; either alone would also pass for
    // centred text or an empty cell.
    EXPECT_EQ(inkIn(picture, size.adjusted(0, 0, -size.width() / 2, 0)), 0);
    EXPECT_GT(inkIn(picture, size.adjusted(size.width() / 2, 0, 0, 0)), 10);
    // Tool tips: none over a folder, the result's over a file.
    EXPECT_FALSE(projects.data(Qt::ToolTipRole).isValid());
    EXPECT_FALSE(big.data(Qt::ToolTipRole).toString().isEmpty());

    // Both results marked: the folder reads marked; its box unmarks both
    // and the list shows them unmarked.
    RSSearchController *plan = pane->run().searchControllerForTag(0);
    plan->withList([](const auto &list) {
        for (const auto &node : list)
            node->setState(true);
    });
    plan->notifyDelegateOfMarkedChanges();
    // After the reload the outline is opened again and the indexes are fetched anew, since those
    // from before may no longer be valid.
    view->reload();
    outline->expandAll();
    QApplication::processEvents();
    const QModelIndex oldState = model->index(0, RSResultOutlineModel::State, model->index(0, 0));
    EXPECT_EQ(oldState.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    const QRect box = outline->visualRect(oldState);
    QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, box.center());
    // The index is asked for once more after the click and not kept from before, so the check
    // holds even if the click rebuilt the outline.
    EXPECT_EQ(model->index(0, RSResultOutlineModel::State, model->index(0, 0))
                  .data(Qt::CheckStateRole)
                  .toInt(),
              Qt::Unchecked);
    view->showOutline(false);
    ASSERT_EQ(view->listModel()->rowCount(), 2);
    // The marks were removed through the folder's box in the outline, yet the list must show both
    // files unmarked, because both views read the same nodes.
    for (int row = 0; row < 2; ++row)
        EXPECT_EQ(view->listModel()
                      ->index(row, RSResultListModel::State)
                      .data(Qt::CheckStateRole)
                      .toInt(),
                  Qt::Unchecked);

    // The picture goes to the build folder for people to look at. The test checks that it could be
    // saved and compares it with nothing.
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    view->showOutline(true);
    outline->expandAll();
    QApplication::processEvents();
    EXPECT_TRUE(outline->grab().save(folder + "/recoverspace-outline-cells.png"));
}

// What an assistive client reads as the widget's description.
QString accessibleDescription(QWidget *widget)
{
    // The query returns null for a null widget or one without an interface; an empty text then
    // makes the comparison fail instead of crashing.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Description) : QString();
}

TEST_F(RecoverSpacePane, ThePlansAndTheTabStripSayWhatToSelect)
{
    // Before a run: the plans.
    ASSERT_TRUE(pane->summaryView()->isVisible());
    // The hint sits on the part of the pane that is visible at the time: the summary of the plans
    // here, the tab strip after the search. That is why visibility is asserted before each text.
    EXPECT_EQ(accessibleDescription(pane->summaryView()), "Select one or more vesking plans.");
    // During and after a run: the tab strip with its plans and results.
    runSearch();
    QApplication::processEvents();
    ASSERT_TRUE(pane->tabsView()->isVisible());
    EXPECT_EQ(accessibleDescription(pane->rsTabView()), "Select one or more items.");
}

TEST_F(RecoverSpacePane, TheListHeaderExplainsItsClicks)
{
    runSearch();
    QApplication::processEvents();
    QHeaderView *header = pane->resultView(0)->listView()->horizontalHeader();
    const struct
    {
        int column;
        const char *tip;
    } cases[] = {
        {RSResultListModel::State, "Check/Uncheck All"},
        {RSResultListModel::Main, "Control-click to hide or show columns"},
        {RSResultListModel::Size, "Control-click to hide or show columns"},
        {RSResultListModel::Kind, "Control-click to hide or show columns"},
    };
    for (const auto &c : cases) {
        QTableView *list = pane->resultView(0)->listView();
        // The column is scrolled into view first. The position of a section outside the viewport
        // would give a point the event could not sensibly be sent to.
        list->scrollTo(list->model()->index(0, c.column));
        QApplication::processEvents();
        const QPoint at(header->sectionViewportPosition(c.column)
                            + header->sectionSize(c.column) / 2,
                        header->height() / 2);
        // Makes sure that the computed point really lies over the wanted column, so that a wrong
        // tip below is the header's doing and not that of the geometry.
        ASSERT_EQ(header->logicalIndexAt(at), c.column);
        // The event is sent directly, so the test need not hover and wait for the tool tip delay.
        // It takes the position in the header's viewport and the same point on the screen, where
        // the tip is placed.
        QHelpEvent help(QEvent::ToolTip, at, header->viewport()->mapToGlobal(at));
        QApplication::sendEvent(header->viewport(), &help);
        EXPECT_EQ(QToolTip::text(), c.tip) << c.column;
        QToolTip::hideText();
    }
}

TEST_F(RecoverSpacePane, TheHeaderMenuRemovesAndAddsColumnsAndSizeComesBackRightAligned)
{
    // Two results: the larger one older.
    makeOldFile(tree.file("Projects/old/big2.iso"), 13'000'000, 90);
    runSearch();
    RSPlanResultView *view = pane->resultView(0);
    QTableView *list = view->listView();
    // The pointer stays null if the list shows some other model, such as a proxy. The row order
    // below is read from this model, so it must be the one that does the sorting.
    RSResultListModel *model = list->model() == view->listModel() ? view->listModel() : nullptr;
    ASSERT_TRUE(model);
    ASSERT_EQ(model->rowCount(), 2);
    // The list is made wide enough for the column headers that are clicked below to lie within the
    // viewport.
    list->resize(900, 300);
    QApplication::processEvents();
    QHeaderView *header = list->horizontalHeader();
    // Works out the middle of a section at each call, because hiding, adding or resizing a column
    // moves the ones after it.
    auto centreOf = [&](int column) {
        return QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                      header->height() / 2);
    };
    // The two files are chosen so that the first name gives away the order: big.iso is the newer
    // and smaller one, big2.iso the older and larger. The fixture's file is 60 days old, the extra
    // one 90.
    auto firstName = [&] { return model->index(0, RSResultListModel::Main).data().toString(); };
    // Ordered by modification date first, latest first: the smaller file.
    QTest::mouseClick(
        header->viewport(), Qt::LeftButton, {}, centreOf(RSResultListModel::DateModified));
    EXPECT_EQ(firstName(), "big.iso");

    // A right click opens the menu: the five columns, all shown.
    const QPoint sizeAt = centreOf(RSResultListModel::Size);
    QContextMenuEvent rightClick(
        QContextMenuEvent::Mouse, sizeAt, header->viewport()->mapToGlobal(sizeAt));
    QApplication::sendEvent(header->viewport(), &rightClick);
    // The guarded pointer turns null when the menu is deleted. The check after closing uses this
    // to show that the menu does not stay behind.
    QPointer<QMenu> menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);
    QStringList titles, ids;
    // The menu offers five columns; the mark and the name are not among them and so cannot be
    // hidden here. The ids must come in the same order as the titles, since the test picks entries
    // by position.
    for (QAction *item : menu->actions()) {
        titles << item->text();
        ids << item->data().toString();
        EXPECT_TRUE(item->isCheckable() && item->isChecked() && item->isEnabled())
            << item->text().toStdString();
    }
    EXPECT_EQ(titles,
              QStringList({"Size", "Date Modified", "Date Created", "Date Accessed", "Kind"}));
    EXPECT_EQ(ids, QStringList({"Size", "DateModified", "DateCreated", "DateAccessed", "Kind"}));
    // Entry 0 is Size, as just checked. Triggering a checked entry takes its column out of the
    // list.
    menu->actions()[0]->trigger();
    menu->close();
    EXPECT_TRUE(list->isColumnHidden(RSResultListModel::Size));
    QApplication::processEvents();
    EXPECT_FALSE(menu);

    // A Control-click opens it too; "Size" is now unchecked and adds the
    // column back: right-aligned, 80 wide, largest first on the first click.
    list->setColumnWidth(RSResultListModel::Size, 200);
    QTest::mouseClick(
        header->viewport(), Qt::LeftButton, Qt::ControlModifier, centreOf(RSResultListModel::Main));
    menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);
    EXPECT_FALSE(menu->actions()[0]->isChecked());
    EXPECT_TRUE(menu->actions()[1]->isChecked());
    menu->actions()[0]->trigger();
    menu->close();
    QApplication::processEvents();
    ASSERT_FALSE(list->isColumnHidden(RSResultListModel::Size));
    // The width was set to 200 while the column was hidden. Reading 80 shows that adding a column
    // sets it up afresh and does not bring back an old width.
    EXPECT_EQ(list->columnWidth(RSResultListModel::Size), 80);
    EXPECT_EQ(header->sectionResizeMode(RSResultListModel::Size), QHeaderView::Interactive);
    EXPECT_EQ(
        model->headerData(RSResultListModel::Size, Qt::Horizontal, Qt::TextAlignmentRole).toInt(),
        int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_EQ(model->index(0, RSResultListModel::Size).data(Qt::TextAlignmentRole).toInt(),
              int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_EQ(
        model->headerData(RSResultListModel::Size, Qt::Horizontal, Qt::ToolTipRole).toString(),
        "Control-click to hide or show columns");
    // The size text drawn at the right edge of its cell.
    const QRect sizeCell = list->visualRect(model->index(0, RSResultListModel::Size));
    const QImage picture = list->viewport()->grab().toImage();
    EXPECT_GT(inkIn(picture, sizeCell.adjusted(sizeCell.width() / 2, 0, 0, 0)), 10);
    // The left third of the cell must be empty. For 80 points this looks at about the first 25,
    // and the 2 points left out at the edges keep the grid lines from being counted as text.
    EXPECT_EQ(inkIn(picture, sizeCell.adjusted(2, 2, -sizeCell.width() * 2 / 3, -2)), 0);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, centreOf(RSResultListModel::Size));
    EXPECT_EQ(firstName(), "big2.iso");
    // The first click on Size sorts from large to small, so the indicator must say descending. A
    // second click on the same header turns the order round, and the smaller file comes first.
    EXPECT_EQ(header->sortIndicatorSection(), int(RSResultListModel::Size));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, centreOf(RSResultListModel::Size));
    EXPECT_EQ(firstName(), "big.iso");

    // Removing a date column through the menu hides it; the list keeps its
    // rows.
    QMenu *again = view->tableViewHeaderMenu();
    again->actions()[1]->trigger();
    again->close();
    EXPECT_TRUE(list->isColumnHidden(RSResultListModel::DateModified));
    EXPECT_EQ(model->rowCount(), 2);
}

TEST_F(RecoverSpacePane, Gallery)
{
    runSearch();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    const QImage results = pane->toolView()->grab().toImage();
    EXPECT_FALSE(results.isNull());
    EXPECT_TRUE(results.save(folder + "/recoverspace-results.png"));
    // The outline is saved as a second picture after the switch, so both views of the same results
    // are in the gallery.
    pane->resultView(0)->showOutline(true);
    EXPECT_TRUE(pane->toolView()->grab().toImage().save(folder + "/recoverspace-outline.png"));
}

TEST_F(RecoverSpacePane, TheMessageBoxTakesTheProgressViewsPlaceWhileResultsAreReviewed)
{
    // The fixture leaves the area hidden. It has to be shown here, or the progress view would not
    // count as visible before the search and its hiding could not be told.
    statusArea->show();
    QWidget *progress = shared.progressView;
    ASSERT_TRUE(progress->isVisible());
    EXPECT_EQ(pane->messageView()->parentWidget(), nullptr);
    runSearch();
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Results);
    // In the progress view's frame, in its superview; the progress view
    // hidden; the state text in the box.
    EXPECT_EQ(pane->messageView()->parentWidget(), statusArea);
    // Both views have the same parent, so the frame can be compared with the numbers from SetUp
    // without converting coordinates.
    EXPECT_EQ(pane->messageView()->geometry(), QRect(12, 8, 380, 44));
    EXPECT_TRUE(pane->messageView()->isVisible());
    EXPECT_FALSE(progress->isVisible());
    EXPECT_TRUE(pane->messageText()->stringValue().startsWith("1 item (12 MB) found."))
        << pane->messageText()->stringValue().toStdString();
    // The text follows the marks.
    RSSearchController *plan = pane->run().searchControllerForTag(0);
    // The text is compared right after the notification, without pumping events: the message
    // follows a change of the marks at once.
    plan->withList([](const auto &list) { list.front()->setState(true); });
    plan->notifyDelegateOfMarkedChanges();
    EXPECT_EQ(pane->messageText()->stringValue(),
              "1 item (12 MB) marked. Click Vesk Folder to continue; to cancel, unmark all items.");
    // Ending the review gives the place back to the progress view.
    EXPECT_TRUE(pane->cancel());
    ASSERT_TRUE(recoverspace::pumpEventsUntil(
        [&] { return pane->run().searchState() == RSRecoverSpaceRun::Finished; }));
    // Ending the review must undo both halves of the exchange. The box leaves the area and has no
    // parent again, and the progress view, hidden during the review, is shown.
    EXPECT_EQ(pane->messageView()->parentWidget(), nullptr);
    EXPECT_TRUE(progress->isVisible());
}

TEST_F(RecoverSpacePane, TheMessageBoxTextIsAToolDescriptionFromTheBoxsTopLeft)
{
    // The backdrop is a dark grey of 64. Near-white glyphs stand out from it, and there is still
    // room below it for a darker shadow, so the two can be told apart by their grey values.
    statusArea->setStyleSheet("background: #404040");
    statusArea->show();
    runSearch();
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Results);
    ui::TextField *text = pane->messageText();
    const QString shown = text->stringValue();
    ASSERT_TRUE(shown.startsWith("1 item (12 MB) found.")) << shown.toStdString();
    // Regular 13 points in white 0.95, the small shadow over the whole
    // text, the whole text as tool tip; wrapped over the box's width.
    EXPECT_EQ(text->cellFont(), ui::systemFont(13));
    EXPECT_FALSE(text->cellFont().bold());
    EXPECT_EQ(text->textColor(), ui::calibratedWhite(0.95));
    EXPECT_EQ(text->attributedStringValue(), ui::TextFormat::attributedDescriptionString(shown));
    EXPECT_EQ(text->toolTip(), shown);
    EXPECT_TRUE(text->wraps());
    // The box fills the progress view's frame and the text fills the box
    // but for 10 points at the left, clear of the side bar's edge.
    EXPECT_EQ(pane->messageView()->geometry(), shared.progressView->geometry());
    // The text takes the box's full height and leaves out 10 points at the left: in a box of 380
    // by 44 it is 370 by 44.
    EXPECT_EQ(text->geometry(), pane->messageView()->rect().adjusted(10, 0, 0, 0));
    // A new state text is styled the same way.
    RSSearchController *plan = pane->run().searchControllerForTag(0);
    plan->withList([](const auto &list) { list.front()->setState(true); });
    plan->notifyDelegateOfMarkedChanges();
    const QString marked = text->stringValue();
    EXPECT_EQ(text->attributedStringValue(), ui::TextFormat::attributedDescriptionString(marked));
    EXPECT_EQ(text->toolTip(), marked);

    // Pixels: near-white glyphs from the box's top-left, over two lines, a
    // shadow darker than the backdrop, nothing of the text outside the box.
    const QImage image = statusArea->grab().toImage();
    const QRect box = pane->messageView()->geometry();
    // The point 2, 2 lies outside the box, which starts at 12, 8, so it shows the plain backdrop
    // without text or shadow.
    const QColor backdrop = image.pixelColor(2, 2);
    // These grow into the smallest rectangles around all the light and all the dark pixels.
    // Uniting them with single pixels works from an empty rectangle, which Qt leaves out of a
    // union.
    QRect light, dark;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // White 0.95 comes to about 242, so 225 and above takes the body of the glyphs and
            // leaves out most of their soft edges. Dark means more than 8 below the backdrop, here
            // under 56, which plain background does not reach.
            const int grey = qGray(image.pixel(x, y));
            if (grey >= 225)
                light |= QRect(x, y, 1, 1);
            else if (grey < backdrop.lightness() - 8)
                dark |= QRect(x, y, 1, 1);
        }
    ASSERT_FALSE(light.isEmpty());
    EXPECT_TRUE(box.contains(light)) << light.x() << "," << light.y();
    // The text starts 10 points in; 6 more are allowed for the space a font leaves before its
    // first letter.
    EXPECT_LT(light.left() - box.left(), 10 + 6);
    EXPECT_LT(light.top() - box.top(), 8);
    const int lineHeight = QFontMetrics(ui::systemFont(13)).height();
    // Glyphs higher than one line of the font can come only from wrapped text. Together with the
    // width check this shows that the message uses the box's width before it breaks.
    EXPECT_GT(light.height(), lineHeight) << "one line only";
    EXPECT_GT(light.width(), box.width() / 2);
    ASSERT_FALSE(dark.isEmpty());
    // Compared with whole pixels this means at least as far as the glyphs, to the right here and
    // downwards below. A shadow that lay hidden behind the letters would fail.
    EXPECT_GT(dark.right(), light.right() - 1);
    EXPECT_GT(dark.bottom(), light.bottom() - 1);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(image.save(folder + "/recoverspace-message-box.png"));
}

TEST_F(RecoverSpacePane, WithoutTheMessageBoxTheStateTextGoesToTheProgressOrTheDescription)
{
    // The field is a child of the tool's view, which is shown, and is deleted with it in TearDown.
    // The pane is then pointed at it by hand.
    auto *help = new ui::TextField(pane->toolView());
    pane->helpDescription = help;
    // Nothing of the progress view in a window: the tool's description.
    pane->setStateText("first");
    EXPECT_EQ(help->stringValue(), "first");
    // The progress text in a shown window takes it.
    auto *text = new ui::TextField(shared.progressView);
    // The fixture's progress text has no parent and so is in no shown window. This new one sits in
    // the progress view and becomes visible with the status area, which is what redirects the
    // second text.
    pane->progressDescription = text;
    statusArea->show();
    pane->setStateText("second");
    EXPECT_EQ(text->stringValue(), "second");
    // The second text goes to one place and not to both, so the description still has the first
    // one.
    EXPECT_EQ(help->stringValue(), "first");
}

TEST_F(RecoverSpacePane, ResultViewsSwitchWithTheListAndOutlineSegments)
{
    runSearch();
    QApplication::processEvents();
    RSPlanResultView *view = pane->resultView(0);
    ui::QMSegmentedControl *control = view->segmentedControl();
    ASSERT_TRUE(control);
    EXPECT_EQ(control->segmentCount(), 2);
    EXPECT_EQ(control->selectedSegment(), 0);
    EXPECT_EQ(control->x(), RSPlanResultView::kSegmentedControlIndent);
    // The pictures: 13 by 10, black one-point lines 3 apart; the outline's
    // start at x 0, 4, 8 and 4 from the bottom line up.
    const int starts[2][4] = {{0, 0, 0, 0}, {0, 4, 8, 4}};
    for (int segment = 0; segment < 2; ++segment) {
        const QImage image = control->imageForSegment(segment);
        // The size is asserted before the pixels are read, as the loops below run over exactly 13
        // by 10.
        ASSERT_EQ(image.size(), QSize(13, 10));
        EXPECT_EQ(image, RSPlanResultView::segmentImage(segment));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 13; ++x) {
                const bool line = (9 - y) % 3 == 0 && x >= starts[segment][(9 - y) / 3];
                EXPECT_EQ(image.pixelColor(x, y),
                          line ? QColor(Qt::black) : QColor(Qt::transparent))
                    << segment << " " << x << "," << y;
            }
    }
    ASSERT_TRUE(view->listView()->isVisible());
    // The click goes to the button inside the segment. One click has to change the selected
    // segment and the visible view together, and the way back below is checked in the same way.
    QTest::mouseClick(control->segmentButton(1), Qt::LeftButton);
    EXPECT_EQ(control->selectedSegment(), 1);
    EXPECT_TRUE(view->outlineView()->isVisible());
    EXPECT_FALSE(view->listView()->isVisible());
    EXPECT_EQ(view->outlineModel()->rowCount(), 1);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(control->grab().save(folder + "/recoverspace-view-switch.png"));
    QTest::mouseClick(control->segmentButton(0), Qt::LeftButton);
    EXPECT_EQ(control->selectedSegment(), 0);
    EXPECT_TRUE(view->listView()->isVisible());
    // Asked in code, the switch follows.
    view->showOutline(true);
    // The switch was asked for in code here, so the control must follow the view. The clicks
    // before tested the other direction.
    EXPECT_EQ(control->selectedSegment(), 1);
}

TEST_F(RecoverSpacePane, TheStateHeaderShowsACheckMarkAndWorksOnlyWhileMarksMayChange)
{
    makeOldFile(tree.file("Projects/old/big2.iso"), 13'000'000, 60);
    runSearch();
    RSPlanResultView *view = pane->resultView(0);
    RSResultListModel *model = view->listModel();
    ASSERT_EQ(model->rowCount(), 2);
    // The header's picture: a black check mark inside 10 by 10.
    const QImage mark = RSResultListModel::stateHeaderImage();
    ASSERT_EQ(mark.size(), QSize(10, 10));
    int black = 0;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            const QColor c = mark.pixelColor(x, y);
            // Counts pixels that are nearly opaque and nearly black, which is the core of the
            // stroke; its smoothed edges are left out.
            if (c.alpha() > 200 && c.lightness() < 40)
                ++black;
        }
    EXPECT_GT(black, 8);
    // Upright: the short stroke's foot lies lower left, the long stroke
    // rises to the upper right.
    EXPECT_GT(mark.pixelColor(8, 1).alpha(), 100);
    // The upper right must be painted and the upper left empty. A check mark that was mirrored or
    // stood on its head would fail this pair.
    EXPECT_EQ(mark.pixelColor(1, 1).alpha(), 0);
    // The model hands out a pixmap, and the way through it may change the image format. Images of
    // different formats compare as unequal, so the format is matched before the comparison.
    EXPECT_EQ(qvariant_cast<QPixmap>(
                  model->headerData(RSResultListModel::State, Qt::Horizontal, Qt::DecorationRole))
                  .toImage()
                  .convertToFormat(mark.format()),
              mark);
    QHeaderView *header = view->listView()->horizontalHeader();
    QApplication::processEvents();
    const QImage picture = header->grab().toImage();
    const QRect section(header->sectionViewportPosition(RSResultListModel::State),
                        0,
                        header->sectionSize(RSResultListModel::State),
                        header->height());
    // The limit of 60 is lower than the usual one for text, so the black mark counts and a grey
    // header line does not.
    EXPECT_GT(inkIn(picture, section, 60), 6);
    // While marks may not change (the items are being removed) a header
    // click changes nothing.
    auto marks = [&] {
        int n = 0;
        // Each row adds 1 when its state equals Checked. The states are not summed as they are,
        // because Checked has the value 2 in Qt.
        for (int row = 0; row < model->rowCount(); ++row)
            n += model->index(row, RSResultListModel::State).data(Qt::CheckStateRole).toInt()
                 == Qt::Checked;
        return n;
    };
    RSSearchController *plan = pane->run().searchControllerForTag(0);
    // The plan's own switch is used here in place of a real removal. The same header signal is
    // sent before and after it is turned on again, so the difference from 0 to 2 marks is due to
    // the switch.
    plan->setCheckboxesEnabled(false);
    header->sectionClicked(RSResultListModel::State);
    EXPECT_EQ(marks(), 0);
    plan->setCheckboxesEnabled(true);
    header->sectionClicked(RSResultListModel::State);
    EXPECT_EQ(marks(), 2);
}

// The lines the pane's review writes: the sheet's raw archive size (at a
// log level above 0) and a destination without room refused at the delete
// button.
TEST_F(RecoverSpacePane, TheRemovalSheetWritesItsLinesDuringARun)
{
    std::mutex m;
    std::vector<std::string> lines;
    // The writer may be called from another thread than the test's, hence the lock around the
    // vector. It refers to local variables and is removed before they go out of scope.
    KRLogger::shared().setLocalWriter([&](const std::string &line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    // The line with the raw size is written at a level above 0, so the level is raised before the
    // sheet is made and removed again afterwards.
    standardUserDefaults()->set("log_level", Value(1));
    runSearch();
    RSSearchController *plan = pane->run().searchControllerForTag(0);
    uint64_t raw = 0;
    plan->withList([&](const auto &list) {
        list.front()->setState(true);
        // The expected size is read from the node and not written down as a number, since the
        // space a file takes depends on the volume the test runs on.
        raw = list.front()->archivedSize();
    });
    plan->notifyDelegateOfMarkedChanges();
    ASSERT_GE(raw, 12'000'000u);
    // This folder is never created, so the free space at the destination comes out as 0 bytes and
    // any archive is too large for it.
    const std::string gone = tree.file("gone");
    QStringList alerts;
    pane->setSheetRunner([&](RSRemovalSheetModel &sheet, const QString &okTitle) {
        // The real sheet is built here but not run as a modal dialog. The file chooser and the
        // alert are replaced, so a click on the delete button goes through the whole check without
        // waiting for anyone.
        RSConfirmOperationSheet dialog(sheet, okTitle);
        // The place was there when chosen; its folder is gone by the click.
        dialog.setFileChooser(
            [&](const RSArchiveCheck &) { return QString::fromStdString(gone + "/A.sqfs"); });
        dialog.setAlert([&](const QString &title, const QString &) { alerts << title; });
        QTest::mouseClick(dialog.deleteButton(), Qt::LeftButton);
        // The refused destination must leave the sheet open and not accepted. The runner then
        // answers as if the sheet had been cancelled, and the pane has to stay at Marked with its
        // marks kept.
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        return std::optional<AniRecoverSpaceDelegate::SheetAnswer>();
    });
    QTest::mouseClick(pane->rsButton(), Qt::LeftButton);
    EXPECT_EQ(alerts, QStringList{"Not Enough Space"});
    EXPECT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Marked);
    // The log has to be flushed before the writer is removed and the lines are read; otherwise
    // lines still on their way would be missed.
    ASSERT_TRUE(KRLogFlush());
    standardUserDefaults()->remove("log_level");
    KRLogger::shared().setLocalWriter(nullptr);
    std::lock_guard lock(m);
    // Searches for a part of a line, because a logged line may carry more than the message itself.
    auto logged = [&](const std::string &text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(text) != std::string::npos;
        });
    };
    // The archived size is what the file takes on its volume.
    EXPECT_TRUE(logged("LX: raw archive size is " + std::to_string(raw)));
    // The space required is the raw size times 2.25, rounded up to whole bytes. A raw size of
    // 12,000,001, for example, gives 27,000,002.25 and so 27,000,003.
    EXPECT_TRUE(logged("Lorvex: " + gone + " has 0 bytes free, "
                       + std::to_string(uint64_t(std::ceil(double(raw) * 2.25)))
                       + " bytes are required; cannot continue."));
}

TEST_F(RecoverSpacePane, WithoutACompositorTheRemovalSheetShowsTheWindowBlurredNotBlack)
{
    // No compositing manager: whatever a see-through window leaves clear
    // shows black on such a screen. The sheet shows the window under it.
    struct Opaque : ApplicationSide
    {
        bool windowTranslucency() const override { return false; }
        bool layerEffectsEnabled() const override { return false; }
    };
    auto previous = setApplicationSide(std::make_shared<Opaque>());
    // Puts the earlier application side back when the test ends. A destructor does it because an
    // assertion may leave the test early.
    struct Restore
    {
        std::shared_ptr<ApplicationSide> side;
        ~Restore() { setApplicationSide(side); }
    } restore{previous};
    runSearch();
    RSSearchController *plan = pane->run().searchControllerForTag(0);
    plan->withList([&](const auto &list) { list.front()->setState(true); });
    plan->notifyDelegateOfMarkedChanges();
    QWidget *window = pane->toolView()->window();
    // The window is pictured before the sheet comes up, as the measure for what should show
    // through around the sheet's panel.
    const QImage under = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QImage shown;
    QTimer poll;
    poll.setInterval(0);
    // The click below does not return while the sheet is open. The timer runs inside the sheet's
    // own event loop, finds the sheet as the active modal widget, takes the picture and closes it.
    // A timeout that comes too early simply returns and waits for the next.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *sheet = qobject_cast<RSConfirmOperationSheet *>(QApplication::activeModalWidget());
        if (!sheet || !sheet->isVisible())
            return;
        poll.stop();
        shown = QImage(sheet->size(), QImage::Format_ARGB32);
        // The picture starts black, which is what such a screen shows wherever a see-through
        // window paints nothing.
        shown.fill(Qt::black);
        {
            QPainter painter(&shown);
            const QImage own = sheet->grab().toImage();
            // A translucent sheet is laid over the black with its transparency, so its clear parts
            // stay black. An opaque one is first turned into a format without alpha, as its pixels
            // would reach the screen as they are.
            if (sheet->testAttribute(Qt::WA_TranslucentBackground))
                painter.drawImage(0, 0, own);
            else
                painter.drawImage(0, 0, own.convertToFormat(QImage::Format_RGB32));
        }
        // Closing the sheet ends its event loop and lets the mouse click below return. Without it
        // the test would hang.
        sheet->reject();
    });
    poll.start();
    QTest::mouseClick(pane->rsButton(), Qt::LeftButton);
    ASSERT_FALSE(shown.isNull()) << "no sheet came";
    // Around the sheet's panel (its corners) the window shows through,
    // blurred: about as bright as the window there, not black.
    const auto mean = [](const QImage &image, const QRect &area) {
        // Averages the brightness of the area, the largest of red, green and blue at each pixel. A
        // blur moves the single pixels but changes the mean little, so means can be compared where
        // pixels could not.
        double sum = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                sum += QColor(image.pixel(x, y)).value();
        return sum / (area.width() * area.height());
    };
    const QRect corner(4, 4, 24, 24);
    // With a tolerance of 50 a window darker than that could not be told from black. Above 60, a
    // black corner would be off by more than the tolerance and fail.
    ASSERT_GT(mean(under, corner), 60.0) << "the window is too dark to tell";
    EXPECT_NEAR(mean(shown, corner), mean(under, corner), 50.0);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(shown.save(folder + "/removal-sheet-no-compositor.png"));
}

TEST(RecoverSpaceButtons, CentredInThe127PointStripWhateverTheSuperviewsWidth)
{
    struct Case
    {
        int superviewWidth, x, y, width, centredX;
    };
    // The x follows from the button's width alone, floor((127 - width) / 2); the superview's width
    // and the old x play no part. For 60 it is 33.5, so 33. For 140 it is -6.5, and rounding down
    // gives -7, where plain integer division would give -6.
    const Case cases[] = {
        {127, 0, 16, 76, 25},   // (127 - 76) / 2 = 25.5, down to 25
        {300, 150, 16, 77, 25}, // a wider superview: still the left strip
        {90, 3, 7, 60, 33},
        {127, 40, 16, 127, 0},
        {127, 0, 16, 140, -7}, // wider than the strip: floor(-6.5)
    };
    for (const Case &c : cases) {
        QWidget superview;
        superview.resize(c.superviewWidth, 60);
        QWidget button(&superview);
        button.setGeometry(c.x, c.y, c.width, 28);
        AniRecoverSpaceDelegate::centerButton(&button);
        // Only the x may change. The y, the width and the height come back as they were set.
        EXPECT_EQ(button.geometry(), QRect(c.centredX, c.y, c.width, 28)) << c.superviewWidth;
    }
    // Outside any view: left alone.
    QWidget alone;
    alone.setGeometry(40, 9, 76, 28);
    AniRecoverSpaceDelegate::centerButton(&alone);
    EXPECT_EQ(alone.geometry(), QRect(40, 9, 76, 28));
    // A missing button must be accepted; getting past this call is the whole check.
    AniRecoverSpaceDelegate::centerButton(nullptr);
}

TEST_F(RecoverSpacePane, ANewSourceTitlesStartSearchAndCentresStartAndStop)
{
    ui::CellButton *start = shared.startPerform;
    ui::CellButton *stop = shared.stopPerform;
    // Entering the tool: Start says "Search", both buttons centred.
    EXPECT_EQ(start->title(), "Search");
    EXPECT_EQ(start->geometry(), QRect(25, 16, 76, 28));
    EXPECT_EQ(stop->geometry(), QRect(25, 16, 76, 28));
    // Buttons placed elsewhere (as the tool frame places Start) come back
    // to the middle of the strip with every new source.
    auto displace = [&] {
        // With these sizes the centred places are floor((127 - 70) / 2) = 28 for Start and
        // floor((127 - 90) / 2) = 18 for Stop. The y and the sizes differ from those of SetUp,
        // which shows that centring keeps them.
        start->setTitle("Start");
        start->setGeometry(27, 20, 70, 28);
        stop->setGeometry(5, 12, 90, 30);
    };
    auto expectCentred = [&](const char *what) {
        EXPECT_EQ(start->title(), "Search") << what;
        EXPECT_EQ(start->geometry(), QRect(28, 20, 70, 28)) << what;
        EXPECT_EQ(stop->geometry(), QRect(18, 12, 90, 30)) << what;
    };
    // The strip is widened so that a centring by the superview's real width would show: it would
    // put Start at (400 - 70) / 2 = 165 and not at 28.
    statusRight->resize(400, 60);
    displace();
    pane->setFile(QString::fromStdString(tree.path()));
    expectCentred("folder");
    displace();
    pane->selectedMediaDidChange(std::make_shared<media::ExtFSMedia>("sdx2"));
    expectCentred("medium");
    // The medium replaces the folder as the source, and the run now knows that it would search a
    // volume.
    EXPECT_TRUE(pane->run().selectionIsVolume());
    displace();
    pane->prepareTool();
    expectCentred("entering the tool");
    // A medium change during a run is ignored: nothing moves.
    runSearch();
    ASSERT_EQ(pane->run().searchState(), RSRecoverSpaceRun::Results);
    displace();
    pane->selectedMediaDidChange(std::make_shared<media::ExtFSMedia>("sdx3"));
    EXPECT_EQ(start->title(), "Start");
    EXPECT_EQ(start->geometry(), QRect(27, 20, 70, 28));
    EXPECT_EQ(stop->geometry(), QRect(5, 12, 90, 30));
}

TEST_F(RecoverSpacePane, TheActionButtonTakesTheStopButtonsPlaceWhileResultsAreMarked)
{
    QWidget *stop = shared.stopPerform;
    runSearch();
    ui::CellButton *action = pane->rsButton();
    ASSERT_TRUE(action);
    // Until something is marked the action button is kept without a parent, so it is in no window
    // and takes no room in the strip.
    EXPECT_EQ(action->parentWidget(), nullptr);
    RSSearchController *plan = pane->run().searchControllerForTag(0);
    // Sets or clears the mark of the single result and notifies the plan, so that the pane swaps
    // the two buttons within the call.
    auto mark = [&](bool on) {
        plan->withList([&](const auto &list) { list.front()->setState(on); });
        plan->notifyDelegateOfMarkedChanges();
    };
    mark(true);
    // Fitted to "Vesk Folder" and 18 wider, at the stop button's height,
    // centred in the 127-point strip; the stop button hidden.
    EXPECT_EQ(action->parentWidget(), statusRight);
    EXPECT_TRUE(action->isVisible());
    EXPECT_FALSE(stop->isVisible());
    EXPECT_EQ(action->title(), "Vesk Folder");
    // The width is taken from the button's own size hint because it depends on the font. With a
    // hint of 82, for example, the button is 100 wide and starts at (127 - 100) / 2 = 13.
    const int width = action->sizeHint().width() + 18;
    EXPECT_EQ(action->geometry(), QRect((127 - width) / 2, 16, width, 28));
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    // The dark background is there for the saved picture; the positions were checked before it was
    // set.
    statusRight->setStyleSheet("background: #404040");
    EXPECT_TRUE(statusRight->grab().save(folder + "/recoverspace-action-button.png"));
    // Nothing marked: the stop button comes back.
    mark(false);
    EXPECT_EQ(action->parentWidget(), nullptr);
    EXPECT_TRUE(stop->isVisible());
    // Marked again, and the review ended: gone again.
    mark(true);
    // The second marking shows that the swap can be repeated. The review is then ended with the
    // mark still set, so the stop button has to come back through the end of the run and not
    // through unmarking.
    EXPECT_EQ(action->parentWidget(), statusRight);
    EXPECT_TRUE(pane->cancel());
    ASSERT_TRUE(recoverspace::pumpEventsUntil(
        [&] { return pane->run().searchState() == RSRecoverSpaceRun::Finished; }));
    EXPECT_EQ(action->parentWidget(), nullptr);
    EXPECT_TRUE(stop->isVisible());
}

} // namespace
} // namespace kr::app::test
