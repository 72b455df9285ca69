/*
 * Draws result rows with icon, name, optional folder line and reveal arrow, and opens a file's
 * place in the file manager when the arrow is clicked. Painting and mouse handling both take their
 * rectangles from RSResultCellLayout::forFrame(), so the area that reacts is the one that was
 * drawn. A click on the arrow goes from editorEvent() to revealInFileManager() for each path
 * stored with the row. The small form of the cell has no folder line, no arrow and no click
 * handling of its own.
 */
#include "app/tools/recoverspace/resultcell.h"

#include "app/applicationside.h"
#include "uikit/revealbutton.h"
#include "uikit/style.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <cmath>

namespace kr::app {

namespace {

// Held in a function so that it is constructed on first use, whatever the order in which static
// objects elsewhere are initialized. Until a hook is set it is empty and tests false.
std::function<void(const QString &)> &revealHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

constexpr int kNameHeight = 17;
constexpr int kFolderHeight = 14;
constexpr int kRevealSide = 14;

} // namespace

// Splits a cell's frame; parts that are not wanted stay empty rectangles, which paint() tests for.
// A large frame of 300 by 34 at (0, 0) with folder and arrow gives an icon area 36 wide, the name
// at (36, 0) and the folder at (36, 17), both 234 wide, and the arrow at (278, 10). The 30
// reserved on the right hold the 14 of the arrow with 8 on either side.
RSResultCellLayout
RSResultCellLayout::forFrame(const QRect &frame, bool large, bool hasFolderText, bool hasReveal)
{
    const int x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    const int s = large ? 32 : 16;
    const int g = large ? 4 : 12;
    const int r = hasReveal ? 30 : 0;
    RSResultCellLayout out;
    out.icon = QRect(x, y, s + g, h);
    const bool folder = large && hasFolderText;
    // floor() rounds down for negative values too: a frame 16 high gives -1, where integer
    // division would give 0. Without a folder line the name is centred, so in a height of 34 it
    // starts 8 down.
    const int nameY = folder ? y : y + int(std::floor((h - kNameHeight) / 2.0));
    out.name = QRect(x + s + g, nameY, w - (s + g) - r, kNameHeight);
    if (folder)
        out.folder = QRect(x + 36, y + kNameHeight, w - 36 - r, kFolderHeight);
    if (hasReveal)
        out.reveal = QRect(
            x + w - 22, y + int(std::floor((h - kRevealSide) / 2.0)), kRevealSide, kRevealSide);
    return out;
}

// Once set, the hook replaces the file manager entirely; an empty function brings the normal way
// back.
void setRevealHook(std::function<void(const QString &path)> hook)
{
    revealHook() = std::move(hook);
}

// Tries the hook, then the desktop's file manager service, then the default handler for the
// folder. The service is used only if it is already registered on the session bus.
void revealInFileManager(const QString &path)
{
    if (revealHook()) {
        revealHook()(path);
        return;
    }
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()
        && bus.interface()->isServiceRegistered(service).value()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            service, QStringLiteral("/org/freedesktop/FileManager1"), service, "ShowItems");
        // ShowItems takes a list of URIs and a startup id, left empty here. NoBlock sends the call
        // without waiting for an answer, so a failure goes unnoticed.
        call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
        bus.call(call, QDBus::NoBlock);
        return;
    }
    // Opens the containing folder without selecting the file: "/data/a/x.txt" opens "/data/a".
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

RSResultCellDelegate::RSResultCellDelegate(bool large, QObject *parent, bool hud)
    : QStyledItemDelegate(parent)
    , m_large(large)
    , m_hud(hud)
{}

RSFixedRowDelegate::RSFixedRowDelegate(int rowHeight, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_rowHeight(rowHeight)
{}

// Only the height is replaced; the width still follows the cell's content.
QSize RSFixedRowDelegate::sizeHint(const QStyleOptionViewItem &option,
                                   const QModelIndex &index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(m_rowHeight);
    return size;
}

QSize RSResultCellDelegate::sizeHint(const QStyleOptionViewItem &option,
                                     const QModelIndex &index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // Leaves 2 beyond the icon's side, 32 or 16. The large row also has room for the name and
    // folder lines, 17 + 14 = 31.
    size.setHeight(m_large ? 34 : 18);
    return size;
}

void RSResultCellDelegate::paint(QPainter *painter,
                                 const QStyleOptionViewItem &option,
                                 const QModelIndex &index) const
{
    QStyleOptionViewItem background = option;
    // Fills the option from the index, text and icon included, so both must be cleared after it
    // and not before. The style then draws only the background, and the content below is not
    // painted twice.
    initStyleOption(&background, index);
    background.text.clear();
    background.icon = QIcon();
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const QString name = index.data(Qt::DisplayRole).toString();
    const QString folder = m_large ? index.data(RSFolderTextRole).toString() : QString();
    const bool hasReveal = m_large;
    const auto layout
        = RSResultCellLayout::forFrame(option.rect, m_large, !folder.isEmpty(), hasReveal);
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    // The icon, scaled down proportionally and centred.
    const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    const int side = m_large ? 32 : 16;
    if (!icon.isNull()) {
        // A small cell's icon area of 28 by 18 puts the 16 square 6 in and 1 down; a large one's
        // 36 by 34 puts the 32 square 2 in and 1 down.
        const QRect square(layout.icon.x() + (layout.icon.width() - side) / 2,
                           layout.icon.y() + (layout.icon.height() - side) / 2,
                           side,
                           side);
        icon.paint(painter, square);
    }
    // The name, in the set colour (a vanished file's red) or the default.
    QFont nameFont = option.font;
    nameFont.setPixelSize(13);
    painter->setFont(nameFont);
    const QVariant colour = index.data(Qt::ForegroundRole);
    // A colour set on the item wins even in a selected row. Next comes the HUD pair, dark on the
    // light selection bar and light otherwise, and last the palette.
    QColor nameColour = colour.canConvert<QColor>() ? qvariant_cast<QColor>(colour)
                        : m_hud                     ? ui::calibratedWhite(selected ? 0.1 : 0.9)
                        : selected ? option.palette.color(QPalette::HighlightedText)
                                   : option.palette.color(QPalette::Text);
    painter->setPen(nameColour);
    // Eliding in the middle keeps both the start of a long name and its extension readable.
    painter->drawText(
        layout.name,
        Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(nameFont).elidedText(name, Qt::ElideMiddle, layout.name.width()));
    if (!layout.folder.isEmpty()) {
        QFont folderFont = option.font;
        folderFont.setPixelSize(11);
        painter->setFont(folderFont);
        // White is used only while the view has the focus in the active window; a selected row
        // elsewhere keeps the grey.
        const bool active = widget && widget->hasFocus() && widget->isActiveWindow();
        painter->setPen(selected && active ? QColor(Qt::white) : QColor(128, 128, 128));
        painter->drawText(
            layout.folder,
            Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetrics(folderFont).elidedText(folder, Qt::ElideMiddle, layout.folder.width()));
    }
    if (!layout.reveal.isEmpty()) {
        ui::QMRevealButtonCell arrow;
        ui::CellContext context;
        context.inTable = true;
        context.rowSelected = selected;
        context.view = widget;
        arrow.drawWithFrame(*painter, QRectF(layout.reveal), context);
    }
    painter->restore();
}

// Takes left presses and releases on the arrow and leaves the rest to the base class. Both return
// true as handled, but only the release reveals, so one click acts once. The mouse position and
// option.rect share the view's coordinates, so they can be compared directly.
bool RSResultCellDelegate::editorEvent(QEvent *event,
                                       QAbstractItemModel *model,
                                       const QStyleOptionViewItem &option,
                                       const QModelIndex &index)
{
    if (m_large
        && (event->type() == QEvent::MouseButtonRelease
            || event->type() == QEvent::MouseButtonPress)) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const QString folder = index.data(RSFolderTextRole).toString();
        const auto layout
            = RSResultCellLayout::forFrame(option.rect, true, !folder.isEmpty(), true);
        if (mouse->button() == Qt::LeftButton
            && layout.reveal.contains(mouse->position().toPoint())) {
            // In the limited system there is no file manager to show it.
            if (event->type() == QEvent::MouseButtonRelease && !applicationSide().limitedSystem())
                for (const QString &path : index.data(RSRevealPathsRole).toStringList())
                    revealInFileManager(path);
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace kr::app
