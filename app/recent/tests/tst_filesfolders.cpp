// The recent files and folders: the two stored lists, what the table shows
// for a tool's mask, selection and handing on, drops, missing items, the
// context menu and the choose label, drawn rows and a gallery picture.

#include "app/recent/filesfolders.h"
#include "kittest.h"
#include "tests/support/tempdir.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <fstream>

using namespace kr;
using namespace kr::app;

namespace {

constexpr uint32_t kBoth = kRecentFilesMask | kRecentFoldersMask;

// Runs a controller on settings in a temporary folder. The callbacks capture this, so a Fixture
// has to stay where it was built. dir is declared first and is therefore removed last, after the
// controller and the settings.
struct Fixture
{
    kr::test::TempDir dir;
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<FilesFoldersController> c;
    double now = 1000.0;
    // One element per call of the selection handler, so the tests can count the calls as well as
    // check their values.
    std::vector<std::optional<QString>> handedOn;

    Fixture()
    {
        defaults = std::make_shared<Defaults>("com.quenmoor.RecentTest", dir.file("prefs"));
        make();
    }

    // Called again, it builds a second controller on the same Defaults, which shows what was
    // really stored. The handler and the clock have to be set anew each time.
    void make()
    {
        c = std::make_unique<FilesFoldersController>(defaults);
        // Adds 1 before returning, so the dates run 1001, 1002 and so on. No two are equal, which
        // makes the expected order certain.
        c->setClock([this] { return Value::Date{now += 1.0}; });
        // A fixed name keeps the second line independent of the volumes of the machine running the
        // tests.
        c->setVolumeNamer([](const QString &) { return QStringLiteral("Data"); });
        c->setSelectionChangeHandler(
            [this](const std::optional<QString> &path) { handedOn.push_back(path); });
    }

    // The file must really exist, because addPaths skips missing paths. The temporary stream is
    // closed at the end of its statement.
    QString file(const std::string &name)
    {
        const std::string path = dir.file(name);
        std::ofstream(path) << "x";
        return QString::fromStdString(path);
    }
    QString folder(const std::string &name)
    {
        const std::string path = dir.file(name);
        QDir().mkpath(QString::fromStdString(path));
        return QString::fromStdString(path);
    }

    // Reads the settings directly instead of the controller's lists, so a missing write shows up.
    QStringList stored(const char *key) const
    {
        QStringList paths;
        for (const Value &e : defaults->array(key))
            paths.append(QString::fromStdString(e["path"].asString()));
        return paths;
    }

    int selectedRow() const
    {
        const auto rows = c->tableView()->selectionModel()->selectedRows();
        return rows.isEmpty() ? -1 : rows.front().row();
    }
};

} // namespace

TEST(RecentItems, FourthFileDropsTheOldestAndARepeatMovesToTheFront)
{
    Fixture f;
    // A new controller has mask 0 and shows nothing; without this content() would stay empty.
    f.c->setFlags(kRecentFilesMask);
    const QString a = f.file("a"), b = f.file("b"), c = f.file("c"), d = f.file("d");
    f.c->addPaths({a});
    f.c->addPaths({b});
    f.c->addPaths({c});
    EXPECT_EQ(f.c->content(), (QStringList{c, b, a}));
    f.c->addPaths({d});
    // The limit is three entries: a, the oldest, falls out.
    EXPECT_EQ(f.c->content(), (QStringList{d, c, b}));
    EXPECT_EQ(f.stored("RecentFiles"), (QStringList{d, c, b}));

    // b is last in the list, with date 1002. Adding it again stamps it 1005.
    const Value::Date before = f.c->files().back().date;
    f.c->addPaths({b});
    EXPECT_EQ(f.c->content(), (QStringList{b, d, c}));
    EXPECT_GT(f.c->files().front().date, before) << "a repeat gets a new date";
    EXPECT_EQ(f.stored("RecentFiles"), (QStringList{b, d, c}));

    // A new controller reads the lists back.
    f.make();
    // The mask is not stored with the lists, so the new controller needs it again.
    f.c->setFlags(kRecentFilesMask);
    EXPECT_EQ(f.c->content(), (QStringList{b, d, c}));
}

TEST(RecentItems, TheToolsMaskChoosesWhatIsShown)
{
    Fixture f;
    const QString f1 = f.file("f1"), f2 = f.file("f2");
    const QString d1 = f.folder("d1"), d2 = f.folder("d2");
    // No mask is set yet: adding fills and stores the lists whatever the table shows. The dates
    // are f1 1001, d1 1002, f2 1003 and d2 1004.
    f.c->addPaths({f1, d1, f2, d2}); // in that order: d2 newest
    EXPECT_EQ(f.c->files().size(), 2);
    EXPECT_EQ(f.c->folders().size(), 2);
    EXPECT_EQ(f.stored("RecentFolders"), (QStringList{d2, d1}));

    // For both bits the three newest are d2, f2 and d1; f1 is cut from the view though it is still
    // stored. The mask 0x01 has neither bit and shows nothing.
    struct Case
    {
        uint32_t mask;
        QStringList shown;
    } cases[] = {
        {kBoth, {d2, f2, d1}},
        {kRecentFilesMask, {f2, f1}},
        {kRecentFoldersMask, {d2, d1}},
        {0x01, {}},
    };
    for (const Case &c : cases) {
        f.c->setFlags(c.mask);
        EXPECT_EQ(f.c->content(), c.shown) << std::hex << c.mask;
        // The count is asked through the table's model, so content() and what the table sees
        // cannot drift apart unnoticed.
        EXPECT_EQ(f.c->tableView()->model()->rowCount(), c.shown.size());
    }
}

TEST(RecentItems, ChooseLabelAndButtonFollowTheMask)
{
    Fixture f;
    struct Case
    {
        uint32_t mask;
        QString label;
    } cases[] = {
        {kBoth, QString("Choose File or Folder") + QChar(0x2026)},
        {kRecentFilesMask, QString("Choose File") + QChar(0x2026)},
        {kRecentFoldersMask, QString("Choose Folder") + QChar(0x2026)},
    };
    for (const Case &c : cases) {
        f.c->setFlags(c.mask);
        EXPECT_EQ(f.c->chooseLabel()->text(), c.label);
        EXPECT_FALSE(f.c->chooseButton()->icon().isNull());
    }
    // Neither bit: the label and image stay as they were.
    const int iconType = f.c->chooseButton()->property("kr_iconType").toInt();
    // The last case above was the folders mask, so its label and icon type are what must remain.
    f.c->setFlags(0x02);
    EXPECT_EQ(f.c->chooseLabel()->text(), QString("Choose Folder") + QChar(0x2026));
    EXPECT_EQ(f.c->chooseButton()->property("kr_iconType").toInt(), iconType);

    int chosen = 0;
    f.c->setChooseButtonAction([&] { ++chosen; });
    f.c->chooseButton()->click();
    EXPECT_EQ(chosen, 1);
    // The label beside the button is part of it: a click on the words
    // chooses too.
    QWidget *label = f.c->chooseLabel();
    // The view is never shown here, so the label gets a size by hand; the click at (40, 10) has to
    // lie inside its rectangle to count.
    label->resize(160, 20);
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(40, 10));
    EXPECT_EQ(chosen, 2);
}

TEST(RecentItems, AddingSelectsWithoutHandingOnAndDroppingHandsOn)
{
    Fixture f;
    f.c->setFlags(kBoth);
    const QString a = f.file("a"), b = f.file("b");
    // select is false by default: row 0 becomes selected while the handler stays silent.
    f.c->addPaths({a});
    EXPECT_EQ(f.selectedRow(), 0);
    EXPECT_TRUE(f.handedOn.empty());

    // A drop of file URLs on the section's view.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(b)});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers at once, so the view's state can be checked on the next line.
    QApplication::sendEvent(f.c->view(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(f.c->view()->inDrag());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.c->view(), &drop);
    EXPECT_FALSE(f.c->view()->inDrag());
    EXPECT_EQ(f.c->content().front(), b);
    EXPECT_EQ(f.selectedRow(), 0);
    // Exactly one call: neither the model reset in rebuild nor the move of the current row adds
    // another.
    ASSERT_EQ(f.handedOn.size(), 1u);
    EXPECT_EQ(f.handedOn[0], std::optional<QString>(b));

    // A drag without file names is refused.
    QMimeData text;
    text.setText("words");
    QDragEnterEvent other(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    // Starts as not accepted, so only an accept by the view could make the check below fail.
    other.setAccepted(false);
    QApplication::sendEvent(f.c->view(), &other);
    EXPECT_FALSE(other.isAccepted());
    EXPECT_FALSE(f.c->view()->inDrag());

    // Clicking a row hands it on; clearing the selection hands on none.
    f.c->tableView()->selectRow(1);
    ASSERT_EQ(f.handedOn.size(), 2u);
    EXPECT_EQ(f.handedOn[1], std::optional<QString>(a));
    f.c->deselectAll();
    ASSERT_EQ(f.handedOn.size(), 3u);
    // An empty optional, as opposed to an empty path, stands for no selection.
    EXPECT_FALSE(f.handedOn[2]);
}

TEST(RecentItems, MissingPathsAreSkippedAndRemovalsWriteBothLists)
{
    Fixture f;
    f.c->setFlags(kBoth);
    // The name is only built, no file is created, so the path does not exist.
    f.c->addPaths({QString::fromStdString(f.dir.file("none"))});
    EXPECT_TRUE(f.c->content().isEmpty());
    // Nothing was added and the list is empty, so not even an empty array may be written.
    EXPECT_FALSE(f.defaults->contains("RecentFiles"));
    EXPECT_EQ(f.selectedRow(), -1);

    const QString a = f.file("a"), d = f.folder("d");
    f.c->addPaths({a, d});
    // Leaves only calls made by the removal for the check below.
    f.handedOn.clear();
    // "/nowhere" is in neither list and must not disturb the removal of the other two.
    f.c->removePaths({a, d, "/nowhere"});
    EXPECT_TRUE(f.c->content().isEmpty());
    // Removing the last entries leaves the keys in place with empty arrays; clearRecents, tested
    // below, removes the keys.
    ASSERT_TRUE(f.defaults->value("RecentFiles").isArray());
    ASSERT_TRUE(f.defaults->value("RecentFolders").isArray());
    EXPECT_EQ(f.defaults->array("RecentFiles").size(), 0u);
    EXPECT_EQ(f.defaults->array("RecentFolders").size(), 0u);
    EXPECT_TRUE(f.handedOn.empty()) << "the cleared selection is not handed on";

    f.c->addPaths({a});
    f.c->clearRecents();
    EXPECT_FALSE(f.defaults->contains("RecentFiles"));
    EXPECT_FALSE(f.defaults->contains("RecentFolders"));
    EXPECT_TRUE(f.c->content().isEmpty());
}

TEST(RecentItems, ClearRecentsMenuOnlyWhenNotEmpty)
{
    Fixture f;
    f.c->setFlags(kRecentFilesMask);
    // The menu has nothing to clear yet, so the table must not offer it.
    EXPECT_EQ(f.c->tableView()->menu(), nullptr);
    f.c->addPaths({f.file("a")});
    QMenu *menu = f.c->tableView()->menu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Clear Recents");
    // Goes through the action's connection, as a choice in the open menu would.
    menu->actions()[0]->trigger();
    EXPECT_TRUE(f.c->content().isEmpty());
    // The rebuild after clearing has to detach the menu again.
    EXPECT_EQ(f.c->tableView()->menu(), nullptr);
}

TEST(RecentItems, MissingItemIsRedUnselectableAndExplainsItself)
{
    Fixture f;
    f.c->setFlags(kRecentFilesMask);
    const QString gone = f.file("gone"), kept = f.file("kept");
    f.c->addPaths({gone, kept});
    // Deleted only after adding, since addPaths would have skipped a missing file.
    QFile::remove(gone);
    f.c->rebuild();
    // kept was added last and is in row 0; rebuild must not drop the missing one.
    ASSERT_EQ(f.c->content(), (QStringList{kept, gone}));
    const QAbstractItemModel *m = f.c->tableView()->model();
    const QModelIndex missing = m->index(1, 0), present = m->index(0, 0);
    EXPECT_EQ(m->data(missing, FilesFoldersController::SecondLineRole).toString(),
              "File not found!");
    EXPECT_EQ(m->data(present, FilesFoldersController::SecondLineRole).toString(), "Data");
    EXPECT_EQ(m->data(missing, Qt::ToolTipRole).toString(), "The file cannot be found:\n\n" + gone);
    EXPECT_FALSE(m->data(present, Qt::ToolTipRole).isValid());
    EXPECT_FALSE(m->flags(missing) & Qt::ItemIsSelectable);
    EXPECT_TRUE(m->flags(present) & Qt::ItemIsSelectable);
    f.c->tableView()->selectRow(1);
    // Only row 1 is ruled out: what becomes of the earlier selection of row 0 is left open.
    EXPECT_NE(f.selectedRow(), 1);

    // Drawn: the second line of the missing row holds red pixels, the
    // present row's none.
    QWidget *view = f.c->view();
    view->resize(240, 200);
    // A white background adds no red pixels of its own to the count.
    f.c->setBackgroundColor(Qt::white);
    view->show();
    QApplication::processEvents();
    const QImage image = kr::ui::test::renderView(view);
    // Counts pixels close to pure red. A half-blended edge on white, about (255, 128, 128), is not
    // counted.
    const auto redPixels = [&](const QRect &area) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor p = image.pixelColor(x, y);
                n += p.red() > 180 && p.green() < 80 && p.blue() < 80;
            }
        return n;
    };
    // visualRect is in viewport coordinates but the picture is of the whole view, so the rectangle
    // is shifted by the viewport's place in it.
    const QRect row0 = f.c->tableView()->visualRect(present).translated(
        f.c->tableView()->viewport()->mapTo(view, QPoint()));
    const QRect row1 = f.c->tableView()->visualRect(missing).translated(
        f.c->tableView()->viewport()->mapTo(view, QPoint()));
    // Only the lower half is searched, where the second line is drawn. The small limit of 10
    // allows for different fonts.
    EXPECT_GT(redPixels(row1.adjusted(0, row1.height() / 2, 0, 0)), 10);
    EXPECT_EQ(redPixels(row0), 0);

    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    // Keeps the picture in the build folder's gallery; a failed save fails the test.
    EXPECT_TRUE(image.save(folder + "/recent-files-folders.png"));
}

TEST(RecentItems, AnItemOnTheRootVolumeNamesTheVolumeNotASlash)
{
    // The root's mount point has no last component: the row's second line
    // names the volume by its label or device instead of "/".
    kr::test::TempDir dir;
    auto defaults = std::make_shared<Defaults>("com.quenmoor.RecentTest", dir.file("prefs"));
    // Built without the fixture, which would replace the volume namer: the default lookup is what
    // is tested here.
    FilesFoldersController controller(defaults);
    const QString name = controller.volumeNameForPath(QStringLiteral("/"));
    EXPECT_FALSE(name.isEmpty());
    // The actual name depends on the machine, so the test only rules out an empty name and the
    // bare slash.
    EXPECT_NE(name, QStringLiteral("/"));
}
