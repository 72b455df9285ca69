// The gallery's lists and containers: table cells, the source list with its
// tool tip, the progress bar, the completion banner, the collapsible list
// and the gradient tab bar, each in its states.

#include "uikit/collapsiblelist.h"
#include "uikit/colorview.h"
#include "uikit/completionbanner.h"
#include "uikit/gradienttabbar.h"
#include "uikit/imagestore.h"
#include "uikit/kitservices.h"
#include "uikit/mediaiconart.h"
#include "uikit/progressbar.h"
#include "uikit/sourcelist.h"
#include "uikit/tablecells.h"
#include "uikit/textfield.h"

#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QStandardItemModel>

#include <functional>

using namespace kr::ui;

namespace {

using Save = std::function<void(QWidget *, const QString &)>;

// Stand-ins for the application's artwork.
QImage picture(int size, const std::function<void(QPainter &)> &draw)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it is cleared before `draw` paints on part of
    // it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter);
    return image;
}

// The body takes the given colour, so rows can be told apart by their icons. The pen set first
// also outlines the small green light.
QImage diskIcon(const QColor &colour)
{
    return picture(64, [&](QPainter &p) {
        p.setPen(QPen(calibratedWhite(0.3), 2));
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(6, 16, 52, 34), 6, 6);
        p.setBrush(calibratedRgb(0.3, 0.9, 0.3));
        p.drawEllipse(QRectF(46, 40, 6, 6));
    });
}

// Serves as the kit's image lookup while writeListGallery() runs. It compares whole names, and a
// name it does not know gives a null image.
QImage artwork(const QString &name)
{
    if (name == "selection-ring")
        return picture(76, [](QPainter &p) {
            p.setPen(QPen(calibratedRgb(0.25, 0.55, 0.95), 4));
            // The pen is 4 wide and straddles the circle's edge, so the ring covers 1 to 75 and
            // stays inside the 76 pixel image.
            p.drawEllipse(QRectF(3, 3, 70, 70));
        });
    if (name == "selection-arrow")
        return picture(64, [](QPainter &p) {
            QPainterPath arrow;
            arrow.moveTo(4, 28);
            // The tip lies at y 32, half way down the 64 pixel image, with the base running from
            // 28 to 36 around it.
            arrow.lineTo(14, 32);
            arrow.lineTo(4, 36);
            p.fillPath(arrow, calibratedRgb(0.25, 0.55, 0.95));
        });
    if (name == "stop" || name == "stop.png")
        return picture(28, [](QPainter &p) {
            p.setBrush(calibratedRgb(0.85, 0.1, 0.1));
            p.setPen(QPen(whiteColor(), 2));
            p.drawEllipse(QRectF(2, 2, 24, 24));
            p.drawLine(QPointF(8, 14), QPointF(20, 14));
        });
    if (name == "success.png")
        return picture(32, [](QPainter &p) {
            p.setBrush(calibratedRgb(0.2, 0.7, 0.3));
            p.setPen(Qt::NoPen);
            p.drawEllipse(QRectF(2, 2, 28, 28));
        });
    if (name == "warning.png")
        return picture(32, [](QPainter &p) {
            QPainterPath triangle;
            triangle.moveTo(16, 3);
            triangle.lineTo(30, 29);
            triangle.lineTo(2, 29);
            p.fillPath(triangle, calibratedRgb(0.95, 0.75, 0.1));
        });
    return QImage();
}

// Fills one model and pictures the same table twice: first with nothing selected, then with row 2
// selected and the active state forced through the two queries.
void tableCells(const Save &save)
{
    QStandardItemModel model(4, 2);
    const char *titles[] = {"Macintosh HD", "Backup", "Photos", "Scratch"};
    const char *subtitles[] = {"500.1 GB", "", "2 TB, 12,345 files", "Unmounted"};
    // The counts cover zero, a small number, one of five digits and a negative one. The subtitles
    // likewise include an empty string.
    const int counts[] = {0, 7, 12345, -1};
    for (int row = 0; row < 4; ++row) {
        model.setData(model.index(row, 0), titles[row]);
        model.setData(model.index(row, 0), subtitles[row], SubtitleRole);
        model.setData(model.index(row, 0), diskIcon(calibratedWhite(0.8)), IconRole);
        model.setData(model.index(row, 0), counts[row], CountRole);
        // The text is built from the row number, so row 2 reads "246.8 MB".
        model.setData(model.index(row, 1), QStringLiteral("%1 MB").arg(row * 123.4));
        model.setData(
            model.index(row, 1), int(Qt::AlignRight | Qt::AlignVCenter), Qt::TextAlignmentRole);
    }
    NonHighlightningTableView table;
    table.resize(420, 4 * 40 + 4);
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    table.verticalHeader()->setDefaultSectionSize(40);
    table.setModel(&model);
    // Columns exist only once the table has a model, so the widths are set after setModel().
    // Together they take 410 of the 420 pixels.
    table.setColumnWidth(0, 300);
    table.setColumnWidth(1, 110);
    // A view does not take ownership of its delegates. Making the table their parent keeps them
    // alive for as long as it needs them and deletes them with it.
    auto *cells = new QMTableCellDelegate(&table);
    cells->cell().setTitleHighlightColor(calibratedRgb(0.1, 0.3, 0.8));
    table.setItemDelegateForColumn(0, cells);
    table.setItemDelegateForColumn(1, new QMSizeCellDelegate(&table));
    save(&table, "tablecells");
    table.selectRow(2);
    table.setFocus();
    // The table is never shown, so its window cannot become the active one. These answers stand in
    // for an active window and application while the next picture is drawn.
    setInactiveQuery([](const QWidget *) { return false; });
    setApplicationActiveQuery([] { return true; });
    save(&table, "tablecells-selected-focused");
    // The queries are set for the whole kit and not for this table, so they are emptied again
    // before other views are pictured.
    setInactiveQuery({});
    setApplicationActiveQuery({});
}

// Pictures two lists: three hand-written rows, including a long name and a row that cannot be
// selected, and then one row for each kind of medium. The shared tool tip comes last.
void sourceList(const Save &save)
{
    QStandardItemModel model(3, 1);
    // Names over sizes, as the main window lists media; the long name is
    // shortened in the middle.
    const char *names[] = {
        "WD Elements\n2 TB", "Macintosh HD with a rather long name\n499.8 GB", "Recovery\n650 MB"};
    for (int row = 0; row < 3; ++row) {
        const QString text = QString::fromUtf8(names[row]);
        AttributedString title(text);
        TextAttributes name;
        name.paragraphStyle = ParagraphStyle::defaultParagraphStyle();
        name.paragraphStyle->lineBreakMode = LineBreakMode::TruncatingMiddle;
        QFont bold = DeviceListCell::nameFont();
        bold.setBold(true);
        name.font = bold;
        // The bold font and the shortening apply only up to the line break, which leaves the size
        // line as it was. For "Recovery\n650 MB" the range is the first 8 characters.
        title.addAttributes(name, 0, int(text.indexOf('\n')));
        model.setData(model.index(row, 0), text);
        // The plain text stays in the display role, and the styled title goes beside it in a role
        // of its own.
        model.setData(model.index(row, 0), QVariant::fromValue(title), AttributedTitleRole);
        model.setData(model.index(row, 0),
                      diskIcon(row == 1 ? calibratedRgb(0.8, 0.8, 0.9) : calibratedWhite(0.75)),
                      IconRole);
    }
    // Row 2 is marked before the table exists, so both pictures of this list include a row that is
    // not selectable.
    model.setData(model.index(2, 0), false, SelectableRole);
    SourceMediaTableView table;
    table.resize(200, 3 * 130);
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    table.verticalHeader()->setDefaultSectionSize(130);
    table.horizontalHeader()->setStretchLastSection(true);
    table.setShowGrid(false);
    table.setModel(&model);
    table.setItemDelegate(new DeviceListCellDelegate(&table));
    table.selectRow(1);
    save(&table, "sourcelist");
    // Row 1 was selected while it still could be. Its flag is withdrawn only now, to picture a
    // selected row that has become unusable.
    model.setData(model.index(1, 0), false, SelectableRole);
    save(&table, "sourcelist-selected-unusable");

    // The media as the main window lists them: the kit's picture of each
    // kind of medium.
    const QStringList kinds = mediaIconKinds();
    QStandardItemModel media(int(kinds.size()), 1);
    for (int row = 0; row < kinds.size(); ++row) {
        media.setData(media.index(row, 0), kinds[row]);
        media.setData(media.index(row, 0),
                      imageNamed(QStringLiteral("MediaIcon") + kinds[row])
                          .scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation),
                      IconRole);
    }
    SourceMediaTableView mediaTable;
    // The height follows the number of kinds at 130 pixels a row, so a new kind lengthens the
    // picture instead of being cut off.
    mediaTable.resize(160, int(kinds.size()) * 130);
    mediaTable.horizontalHeader()->hide();
    mediaTable.verticalHeader()->hide();
    mediaTable.verticalHeader()->setDefaultSectionSize(130);
    mediaTable.horizontalHeader()->setStretchLastSection(true);
    mediaTable.setShowGrid(false);
    mediaTable.setModel(&media);
    mediaTable.setItemDelegate(new DeviceListCellDelegate(&mediaTable));
    mediaTable.selectRow(0);
    save(&mediaTable, "sourcelist-media");

    // The tool tip is filled and pictured directly, without a pointer resting on a row.
    ToolTip &tip = ToolTip::sharedToolTip();
    tip.setText("The startup disk cannot be erased while the system runs from it. Start up "
                "from another volume to erase it.");
    save(tip.window(), "tooltip");
}

void progressBars(const Save &save)
{
    // Both ends of the range and a fractional value are drawn. The file name drops the fraction,
    // so 45.67 is written as progress-45.
    for (double value : {0.0, 45.67, 100.0}) {
        ColorView back(calibratedWhite(0.25));
        back.resize(260, 44);
        auto *bar = new ProgressbarWithPercentage(&back);
        bar->setGeometry(10, 6, 240, 16);
        auto *label = new TextField(&back);
        label->setGeometry(10, 24, 240, 18);
        // The label is handed over before the value is set, so the bar already has it when the
        // value arrives. Both are children of `back` and are deleted with it on each pass.
        bar->setPercentageTF(label);
        bar->setDoubleValue(value);
        save(&back, QStringLiteral("progress-%1").arg(int(value)));
    }
}

// Shows the one shared alert three times, each time above a new window, and pictures its content
// view without the backdrop.
void banner(const Save &save)
{
    const struct
    {
        int type;
        // The name goes only into the file name; the alert itself is given the type number.
        const char *name;
    } kinds[] = {{0, "success"}, {2, "canceled"}, {1, "failed"}};
    for (const auto &kind : kinds) {
        QWidget main;
        main.resize(420, 200);
        auto *view = new ColorView(calibratedRgb(0.2, 0.35, 0.55), &main);
        view->setGeometry(0, 0, 420, 200);
        KRSuccessAlert &alert = KRSuccessAlert::sharedAlert();
        alert.showAboveView(view, "Verify Disk", kind.type);
        save(alert.contentView(), QStringLiteral("banner-%1").arg(kind.name));
        // The alert outlives this pass, but `main` and `view` do not. It is closed while the view
        // it was shown above still exists.
        alert.close();
    }
}

// Works on a single list throughout, so each picture builds on the state left by the one before.
// In the last picture the first item is still the one expanded.
void collapsibleList(const Save &save)
{
    QMCollapsibleList list;
    list.resize(220, 300);
    QList<QMCollapsibleListItem *> items;
    const QColor colours[]
        = {calibratedWhite(0.95), calibratedRgb(0.9, 0.93, 0.97), calibratedRgb(0.95, 0.92, 0.85)};
    int i = 0;
    // `i` moves on with each label, so there must be at least as many colours as labels.
    for (const char *label : {"Drives", "Volumes", "Files and Folders"})
        items.append(QMCollapsibleListItem::itemWithLabel(label, new ColorView(colours[i++])));
    list.setItems(items);
    // Nothing has been expanded by a call here, so this picture shows the state in which
    // setItems() leaves the list.
    save(&list, "collapsible-last-open");
    list.expandItem(items[0], false);
    save(&list, "collapsible-first-open");
    items[1]->setEnabled(false);
    // setDown() gives the button its pressed look without a click, so nothing that reacts to
    // clicks runs.
    items[2]->button()->setDown(true);
    save(&list, "collapsible-disabled-and-pressed");
}

// Draws the bar with gaps between the tabs and without, and each of these again with the tab that
// is not selected highlighted.
void tabBar(const Save &save)
{
    for (qint64 spacing : {10, 0}) {
        GradientTabBar bar;
        bar.resize(440, 40);
        bar.setTabSpacing(spacing);
        auto volume = std::make_shared<GradientTabBarItem>("Volume Fragmentation");
        auto file = std::make_shared<GradientTabBarItem>("File Fragmentation");
        bar.setTabBarItems({volume, file});
        bar.selectTabBarItem(file.get());
        save(&bar, QStringLiteral("tabbar-spacing-%1").arg(spacing));
        // The local shared pointer still refers to the item held by the bar, so the change shows
        // in the next picture.
        volume->setHighlighted(true);
        save(&bar, QStringLiteral("tabbar-spacing-%1-pressed").arg(spacing));
    }
}

} // namespace

// The artwork lookup has to be in place before the first view is drawn and stays until the last
// one is done. The pictures go out through the `save` passed in, so this code does not depend on
// how they are written.
void writeListGallery(const Save &save)
{
    setKitImageLookup(&artwork);
    tableCells(save);
    sourceList(save);
    progressBars(save);
    banner(save);
    collapsibleList(save);
    tabBar(save);
    setKitImageLookup({});
}
