// The fragmented-file list: conversion of the load's file reports, the
// marks on the map, grouping by package and its toggle, reports of an
// earlier load, icons and reveal.

#include "app/tests/apptest.h"
#include "app/tools/defrag/defragview.h"
#include "app/tools/defrag/fragmentedlist.h"
#include "framework/gui/itemicons.h"
#include "platform/bytecount.h"
#include "uikit/tablecells.h"
#include "uikit/userdefaultscontroller.h"

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Feeds file reports, shaped like those of a fragmentation load, into the fragmented-file list and
// looks at the resulting rows and map marks. A report is queued by fileFound and converted later
// by the event loop, so a test must call settle() before reading results. Conversion turns extents
// into map block ranges, marks them on the map and adds the file to a model sorted by fragment
// count. Files inside a package can be merged into one row, depending on a user default shared by
// the whole process. Extents are passed as a flat list of start and length pairs.
Value report(const QString &path, std::vector<uint64_t> extents, uint64_t size = 4096)
{
    Value::Array list;
    for (uint64_t e : extents)
        list.push_back(Value(e));
    return Value::dictionary({{"fspath", Value(path.toStdString())},
                              {"display_name", Value(QFileInfo(path).fileName().toStdString())},
                              {"extents", Value(std::move(list))},
                              {"size", Value(size)},
                              {"CNID", Value(uint64_t(77))}});
}

struct OwnIcons : ItemIconProvider
{
    QImage iconForPath(const std::string &) override
    {
        // Larger than the 32 x 32 icon the list returns, so the size check also covers scaling.
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(Qt::red);
        return image;
    }
};

struct ListFixture
{
    ListFixture()
    {
        // Every one of the 8000 blocks is allocated, so a block that reads as Fragmented can only
        // have been marked by the list.
        map.setData(QByteArray(1000, '\xff'));
        map.setTotalBlocks(8000);
        // The load's id and the zoom are read through callbacks, so a test can change them between
        // reports by assigning the fields.
        list.delegateID = [this] { return id; };
        list.zoom = [this] { return zoom; };
        list.reveal = [this](const QString &path) { revealed << path; };
        list.setIconProvider(std::make_shared<OwnIcons>());
        // The setting outlives the fixture, so it is reset here and again in the destructor to
        // keep one test from affecting the next.
        setShowContents(false);
    }
    ~ListFixture() { setShowContents(false); }
    static void setShowContents(bool on)
    {
        ui::UserDefaultsController::shared().setValue("DefragShowPackageContents", on);
    }
    bool settle()
    {
        // The count also drops for reports that end up adding nothing, so the wait ends for those
        // too. Callers assert the result, since rows read before the queue is empty would be
        // incomplete.
        return pumpUntil([&] { return list.pendingConversions() == 0; });
    }
    QStringList rows() const
    {
        QStringList names;
        // Gives name:fragments in model order, so one comparison covers sorting, grouping and
        // counts.
        for (const auto &f : list.model()->files())
            names << QString("%1:%2").arg(f->displayName).arg(f->numberOfFragments());
        return names;
    }
    bool marked(qint64 b) const { return map.blockAtIndex(b) == KRDefragView::Fragmented; }

    AppFixture app;
    KRDefragView map;
    // Takes the map's address, so it is declared after the map and destroyed before it.
    FragmentedFileList list{&map};
    std::string id = "load-1";
    uint64_t zoom = 1;
    QStringList revealed;
};

} // namespace

TEST(FragmentedList, ExtentsBecomeMapBlockRangesAndMarks)
{
    ListFixture f;
    // One map block now covers four reported blocks: the extent at 100 of length 8 becomes block
    // 25, length 2, and the one at 500 becomes block 125, length 2.
    f.zoom = 4;
    f.list.fileFound(report("/nowhere/a.bin", {100, 8, 500, 8}));
    f.list.fileFound(report("/nowhere/odd.bin", {100, 8, 500}));
    // Removing the key tests an absent extent list, which is a different input from an empty one.
    Value missing = report("/nowhere/none.bin", {});
    missing.asDictionary().erase("extents");
    f.list.fileFound(missing);
    ASSERT_TRUE(f.settle());
    ASSERT_EQ(f.list.model()->rowCount(), 3);
    const FragmentedFilePtr first = f.list.model()->fileAt(0);
    EXPECT_EQ(first->displayName, "a.bin");
    EXPECT_EQ(first->blockRanges, (std::vector<FragmentedFile::Range>{{25, 2}, {125, 2}}));
    EXPECT_EQ(first->numberOfFragments(), 2u);
    // A list with an unpaired last number yields no ranges at all, not even for its complete first
    // pair. The file is still listed and counted.
    EXPECT_EQ(f.list.model()->fileAt(1)->numberOfFragments(), 0u);
    EXPECT_EQ(f.list.model()->fileAt(2)->numberOfFragments(), 0u);
    EXPECT_EQ(f.list.numberOfFragmentedFiles(), 3u);
    for (qint64 b : {25, 26, 125, 126})
        EXPECT_TRUE(f.marked(b)) << b;
    // These are the neighbours of each range, plus 100, which would be marked if the start were
    // used without dividing by the zoom.
    for (qint64 b : {24, 27, 100, 124, 127})
        EXPECT_FALSE(f.marked(b)) << b;
    // The cells of the list.
    const QModelIndex file = f.list.model()->index(0, FragmentedFileModel::FileColumn);
    EXPECT_EQ(file.data(ui::SubtitleRole).toString(), "/nowhere/a.bin");
    EXPECT_EQ(f.list.model()->index(0, FragmentedFileModel::CountColumn).data().toInt(), 2);
    EXPECT_EQ(f.list.model()->index(0, FragmentedFileModel::SizeColumn).data().toString(),
              QString::fromStdString(humanReadableStringFromByteCount(4096)));
    EXPECT_EQ(f.list.toolTipForRow(0, FragmentedFileModel::FileColumn), "/nowhere/a.bin");
    EXPECT_TRUE(f.list.toolTipForRow(0, FragmentedFileModel::SizeColumn).isEmpty());
}

TEST(FragmentedList, SortedByFragmentsAndNothingWithoutAMap)
{
    ListFixture f;
    // The files arrive in the order 2, 4, 3 fragments, so the expected order can come only from
    // sorting.
    f.list.fileFound(report("/n/two", {1, 1, 3, 1}));
    f.list.fileFound(report("/n/four", {10, 1, 12, 1, 14, 1, 16, 1}));
    f.list.fileFound(report("/n/three", {20, 1, 22, 1, 24, 1}));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.rows(), (QStringList{"four:4", "three:3", "two:2"}));
    f.list.clear();
    // With the map cleared, a report is consumed without adding a row or raising the file count.
    f.map.clearAll();
    f.list.fileFound(report("/n/late", {1, 1, 3, 1}));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.list.model()->rowCount(), 0);
    EXPECT_EQ(f.list.numberOfFragmentedFiles(), 0u);
}

TEST(FragmentedList, PackagesGroupAndToggle)
{
    QTemporaryDir dir;
    const QString macos = dir.filePath("X.app/Contents/MacOS");
    ASSERT_TRUE(QDir().mkpath(macos));
    for (const char *name : {"prog", "helper"}) {
        QFile file(macos + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Two files of 3000 bytes give the 6000 bytes that the package's size is later expected to
        // reach.
        file.write(QByteArray(3000, 'x'));
    }
    // The lookup returns the enclosing package for a folder deep inside it, and an empty string
    // where no package encloses the path.
    EXPECT_EQ(FragmentedFileList::topPackagePathForPath(macos), dir.filePath("X.app"));
    EXPECT_TRUE(FragmentedFileList::topPackagePathForPath(dir.path()).isEmpty());

    ListFixture f;
    f.list.fileFound(report(macos + "/prog", {1, 1, 3, 1, 5, 1}));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.rows(), (QStringList{"X.app:3"}));
    EXPECT_EQ(f.list.model()->fileAt(0)->path, dir.filePath("X.app"));
    f.list.fileFound(report(macos + "/helper", {10, 1, 12, 1}));
    f.list.fileFound(report(dir.filePath("loose.txt"), {20, 1, 22, 1, 24, 1, 26, 1}));
    ASSERT_TRUE(f.settle());
    // The second file's 2 fragments join the first one's 3, which moves the package above the
    // loose file with 4.
    EXPECT_EQ(f.rows(), (QStringList{"X.app:5", "loose.txt:4"}));
    // Counts the reported files, not the rows: three files are shown in two rows here.
    EXPECT_EQ(f.list.numberOfFragmentedFiles(), 3u);
    for (qint64 b : {1, 3, 5, 10, 12, 20})
        EXPECT_TRUE(f.marked(b)) << b;
    // The package's size arrives from the background.
    EXPECT_TRUE(pumpUntil([&] { return f.list.groupedFiles().begin().value()->size >= 6000; }));

    f.setShowContents(true);
    // Rebuilds the rows from files already received, with no new report. Grouping again afterwards
    // must return to 5 fragments, so the counts may not add up across toggles.
    f.list.regroupPackages();
    EXPECT_EQ(f.rows(), (QStringList{"loose.txt:4", "prog:3", "helper:2"}));
    f.setShowContents(false);
    f.list.regroupPackages();
    EXPECT_EQ(f.rows(), (QStringList{"X.app:5", "loose.txt:4"}));

    // With the setting on from the start, the files' own rows.
    ListFixture g;
    // Must follow the construction of g, whose constructor turns the shared setting off.
    g.setShowContents(true);
    g.list.fileFound(report(macos + "/prog", {1, 1, 3, 1, 5, 1}));
    ASSERT_TRUE(g.settle());
    EXPECT_EQ(g.rows(), (QStringList{"prog:3"}));
    // The package group is kept even while its files are shown singly, so a later toggle has
    // something to group.
    EXPECT_EQ(g.list.groupedFiles().size(), 1);
}

TEST(FragmentedList, ReportsOfAnEarlierLoadAddNothing)
{
    ListFixture f;
    f.list.fileFound(report("/n/stale", {1, 1, 3, 1}));
    // The first report is still queued under load-1 because no event loop has run. Its id no
    // longer matches when it is converted, so it leaves no row, no count and no mark.
    f.id = "load-2"; // a new run began before the queue got to it
    f.list.fileFound(report("/n/fresh", {40, 1, 42, 1}));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.rows(), (QStringList{"fresh:2"}));
    EXPECT_EQ(f.list.numberOfFragmentedFiles(), 1u);
    EXPECT_FALSE(f.marked(1));
    EXPECT_TRUE(f.marked(40));
}

TEST(FragmentedList, IconsAndReveal)
{
    QTemporaryDir dir;
    const QString real = dir.filePath("notes.txt");
    {
        QFile file(real);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ListFixture f;
    struct Case
    {
        QString path;
        QString name;
        FragmentedFileList::IconSource source;
    };
    // The rows follow the fallback order: the file's own icon if it exists on disk, then the
    // path's extension, then the display name's extension, then a generic icon. The first file
    // also has an extension, which shows that its own icon wins.
    const Case cases[] = {
        {real, "notes.txt", FragmentedFileList::IconSource::OwnIcon},
        {"docs/report.pdf", "report.pdf", FragmentedFileList::IconSource::PathExtension},
        {"/gone/archive.zip", "archive.zip", FragmentedFileList::IconSource::PathExtension},
        {"noext", "picture.png", FragmentedFileList::IconSource::NameExtension},
        {"noext", "noext", FragmentedFileList::IconSource::Generic},
    };
    for (const Case &c : cases) {
        FragmentedFile file;
        file.path = c.path;
        file.displayName = c.name;
        FragmentedFileList::IconSource source{};
        const QImage icon = f.list.iconForFile(file, &source);
        EXPECT_EQ(int(source), int(c.source)) << c.path.toStdString();
        EXPECT_EQ(icon.size(), QSize(32, 32));
    }

    // Three fragments against two put the real file in row 0 and the relative path in row 1, which
    // the row numbers below depend on.
    f.list.fileFound(report(real, {1, 1, 3, 1, 5, 1}));
    Value relative = report("docs/report.pdf", {10, 1, 12, 1});
    f.list.fileFound(relative);
    ASSERT_TRUE(f.settle());
    ASSERT_EQ(f.list.model()->rowCount(), 2);
    // A row whose report gave only a relative path is not revealed, and the return value says so.
    EXPECT_FALSE(f.list.doubleClickedRow(1));
    EXPECT_TRUE(f.revealed.isEmpty());
    EXPECT_TRUE(f.list.doubleClickedRow(0));
    EXPECT_EQ(f.revealed, QStringList{real});
    // A row past the end returns false instead of reaching into the model.
    EXPECT_FALSE(f.list.doubleClickedRow(7));
}

TEST(FragmentedList, Gallery)
{
    ListFixture f;
    f.list.fileFound(report("/Volumes/Data/Movies/holiday.mov", {1, 1, 3, 1, 5, 1, 7, 1}, 7 << 20));
    f.list.fileFound(report("/Volumes/Data/notes.txt", {10, 1, 12, 1}, 2048));
    f.list.fileFound(report("Library/cache.db", {20, 1, 22, 1, 24, 1}, 1 << 20));
    ASSERT_TRUE(f.settle());
    QTableView table;
    table.setModel(f.list.model());
    // A view does not take ownership of its delegates, so the table is passed as their parent to
    // have them deleted with it.
    table.setItemDelegateForColumn(FragmentedFileModel::FileColumn,
                                   new ui::QMTableCellDelegate(&table));
    table.setItemDelegateForColumn(FragmentedFileModel::SizeColumn,
                                   new ui::QMSizeCellDelegate(&table));
    table.verticalHeader()->setDefaultSectionSize(40);
    table.setColumnWidth(0, 320);
    table.resize(520, 200);
    table.show();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    // Saving an image does not create missing folders, so the path is made first.
    QDir().mkpath(folder);
    const QImage picture = table.grab().toImage();
    EXPECT_TRUE(picture.save(folder + "/defrag-file-list.png"));
    EXPECT_EQ(table.model()->rowCount(), 3);
}
