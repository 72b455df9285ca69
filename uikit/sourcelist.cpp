#include "uikit/sourcelist.h"

#include "uikit/kitservices.h"
#include "uikit/kitview.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace kr::ui {

// --- DeviceListCell ----------------------------------------------------------

QRectF DeviceListCell::imageRectForBounds(const QRectF &bounds) const
{
    double x = (bounds.width() - 64.0) / 2.0;
    if (m_alignment & Qt::AlignLeft)
        x = 16.0;
    else if (m_alignment & Qt::AlignRight)
        x = bounds.width() - 64.0 - 16.0;
    return QRectF(x, bounds.y() + 10.0, 64.0, 64.0);
}

QRectF DeviceListCell::selectionRectForBounds(const QRectF &bounds) const
{
    return imageRectForBounds(bounds).adjusted(-6, -6, 6, 6);
}

QRectF DeviceListCell::disabledSymbolRectForBounds(const QRectF &bounds) const
{
    const QRectF icon = imageRectForBounds(bounds);
    return QRectF(icon.x() + 40.0, icon.y() + 35.0, 28.0, 30.0);
}

QRectF DeviceListCell::titleRectForBounds(const QRectF &bounds) const
{
    return QRectF(0.0, bounds.y() + bounds.height() - 45.0, bounds.width(), 35.0);
}

QFont DeviceListCell::nameFont()
{
    return systemFont(kSystemFontSize);
}

void DeviceListCell::loadImages()
{
    if (m_circleImage.isNull())
        m_circleImage = kitImageNamed(QStringLiteral("selection-ring"));
    if (m_stopImage.isNull())
        m_stopImage = kitImageNamed(QStringLiteral("stop")).copy();
    if (m_arrowImage.isNull())
        m_arrowImage = kitImageNamed(QStringLiteral("selection-arrow"));
}

void DeviceListCell::drawInteriorWithFrame(QPainter &painter, const QRectF &frame)
{
    loadImages();
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (m_highlighted && !m_circleImage.isNull())
        drawImageUpright(painter, selectionRectForBounds(frame), m_circleImage);
    if (m_name.length() > 0) {
        // Each line keeps its own line breaking (a name truncated in the
        // middle above a size that wraps); the cell aligns them all.
        AttributedString name = m_name;
        name.setAlignment(m_alignment);
        drawAttributedStringInRect(
            painter, titleRectForBounds(frame), name, nameFont(), blackColor(), m_alignment);
    }
    if (!m_image.isNull())
        drawImageUpright(painter, imageRectForBounds(frame), m_image);
    if (m_highlighted && !m_arrowImage.isNull())
        drawImageUpright(painter, imageRectForBounds(frame), m_arrowImage);
    if (!m_selectable && !m_stopImage.isNull())
        drawImageUpright(painter, disabledSymbolRectForBounds(frame), m_stopImage);
    painter.restore();
}

DeviceListCellDelegate::DeviceListCellDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{}

void DeviceListCellDelegate::paint(QPainter *painter,
                                   const QStyleOptionViewItem &option,
                                   const QModelIndex &index) const
{
    // The prototype keeps the images it loads, so rows share them.
    DeviceListCell cell = m_cell;
    cell.setImage(imageFromVariant(index.data(IconRole)));
    const QVariant name = index.data(AttributedTitleRole);
    if (name.canConvert<AttributedString>() && name.isValid())
        cell.setAttributedStringValue(name.value<AttributedString>());
    else
        cell.setStringValue(index.data(TitleRole).toString());
    const QVariant selectable = index.data(SelectableRole);
    cell.setSelectable(!selectable.isValid() || selectable.toBool());
    cell.setHighlighted(option.state & QStyle::State_Selected);
    cell.drawInteriorWithFrame(*painter, QRectF(option.rect));
    m_cell.setCircleImage(cell.circleImage());
    m_cell.setStopImage(cell.stopImage());
    m_cell.setArrowImage(cell.arrowImage());
}

bool DeviceListCellDelegate::helpEvent(QHelpEvent *event,
                                       QAbstractItemView *view,
                                       const QStyleOptionViewItem &option,
                                       const QModelIndex &index)
{
    if (event->type() == QEvent::ToolTip || event->type() == QEvent::WhatsThis)
        return true; // no expansion tips; the table shows its own
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// --- tables ------------------------------------------------------------------

NonHighlightningTableView::NonHighlightningTableView(QWidget *parent)
    : QTableView(parent)
{
    QPalette colours = palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        colours.setColor(group, QPalette::Highlight, Qt::transparent);
        colours.setColor(group, QPalette::HighlightedText, colours.color(group, QPalette::Text));
    }
    setPalette(colours);
}

void NonHighlightningTableView::contextMenuEvent(QContextMenuEvent *event)
{
    if (QMenu *menu = menuForEvent(event->pos())) {
        menu->popup(event->globalPos());
        event->accept();
        return;
    }
    QTableView::contextMenuEvent(event);
}

SourceMediaTableView::SourceMediaTableView(QWidget *parent)
    : NonHighlightningTableView(parent)
{
    // By the pixel: rows keep their exact places on screen when the list
    // changes above them (by the row, the last page's rows sit against the
    // bottom edge and shift when the list grows).
    setVerticalScrollMode(ScrollPerPixel);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { boundsDidChange(); });
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { boundsDidChange(); });
}

void SourceMediaTableView::trackMouse(std::optional<QPoint> globalPosition)
{
    QString text;
    if (globalPosition && rect().contains(mapFromGlobal(*globalPosition))) {
        const QPoint point = viewport()->mapFromGlobal(*globalPosition);
        const int row = rowAt(point.y());
        const int column = columnAt(point.x());
        if (row >= 0 && column >= 0 && m_toolTipDelegate && model()) {
            QAbstractItemDelegate *cell = itemDelegateForIndex(model()->index(row, column));
            text = m_toolTipDelegate(this, cell, column, row);
        }
    }
    ToolTip &tip = ToolTip::sharedToolTip();
    // An empty answer hides the tip too, rather than leaving an empty
    // window up.
    if (text.isEmpty()) {
        tip.hide();
        return;
    }
    tip.setText(text);
    tip.showAtMouseLocation();
}

void SourceMediaTableView::boundsDidChange()
{
    trackMouse(cursorPosition());
}

bool SourceMediaTableView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Enter && isApplicationActive())
        trackMouse(static_cast<QEnterEvent *>(event)->globalPosition().toPoint());
    else if (event->type() == QEvent::Leave && isApplicationActive())
        trackMouse(std::nullopt);
    const bool handled = NonHighlightningTableView::viewportEvent(event);
    // (The viewport no longer counts as under the mouse when it hears of
    // the pointer leaving.)
    if (event->type() == QEvent::Leave)
        rowsMayBeReleased();
    return handled;
}

void SourceMediaTableView::mouseMoveEvent(QMouseEvent *event)
{
    if (isApplicationActive())
        trackMouse(event->globalPosition().toPoint());
    NonHighlightningTableView::mouseMoveEvent(event);
}

void SourceMediaTableView::mousePressEvent(QMouseEvent *event)
{
    const QPoint global = event->globalPosition().toPoint();
    m_pressed = true;
    // A click selects the row under the pointer and leaves the list where
    // it is: the view's own scroll towards a row pressed in part at an
    // edge would move the rows under the pointer before the button is let
    // go.
    const bool autoScrolls = hasAutoScroll();
    setAutoScroll(false);
    NonHighlightningTableView::mousePressEvent(event);
    setAutoScroll(autoScrolls);
    trackMouse(global);
}

void SourceMediaTableView::mouseReleaseEvent(QMouseEvent *event)
{
    NonHighlightningTableView::mouseReleaseEvent(event);
    if (event->buttons() == Qt::NoButton) {
        m_pressed = false;
        rowsMayBeReleased();
    }
}

bool SourceMediaTableView::holdsRows() const
{
    // A press whose release went to another window (a dialog that came up
    // meanwhile) holds nothing once no button is down.
    return viewport()->underMouse()
           || (m_pressed && QGuiApplication::mouseButtons() != Qt::NoButton);
}

RowWindow SourceMediaTableView::rowWindow() const
{
    RowWindow window;
    window.hold = holdsRows();
    const int rows = model() ? model()->rowCount(rootIndex()) : 0;
    window.rowHeight
        = std::max(1, rows > 0 ? rowHeight(0) : verticalHeader()->defaultSectionSize());
    window.height = viewport()->height();
    const int first = rows > 0 ? rowAt(0) : -1;
    if (first < 0)
        return window;
    window.first = first;
    window.offset = std::max(0, -rowViewportPosition(first));
    // A list out of sight has no rows in view to hold.
    if (window.height <= 0 || !viewport()->isVisible())
        return window;
    int last = rowAt(window.height - 1);
    if (last < 0)
        last = rows - 1;
    window.count = last - first + 1;
    return window;
}

void SourceMediaTableView::showRowFirst(int row, int offset)
{
    updateGeometries();
    QScrollBar *bar = verticalScrollBar();
    const int value = verticalScrollMode() == ScrollPerItem ? row : row * rowHeight(0) + offset;
    bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
}

void SourceMediaTableView::updateGeometries()
{
    NonHighlightningTableView::updateGeometries();
    // Scrolled by the pixel, a wheel's notch or an arrow's click moves the
    // list by a third of a row.
    if (verticalScrollMode() == ScrollPerPixel && model() && model()->rowCount(rootIndex()) > 0)
        verticalScrollBar()->setSingleStep(std::max(1, rowHeight(0) / 3));
}

void SourceMediaTableView::rowsMayBeReleased()
{
    if (holdsRows() || !m_rowsReleased)
        return;
    // Out of the event's handling: the list may be laid out anew.
    QPointer<SourceMediaTableView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && !self->holdsRows() && self->m_rowsReleased)
                self->m_rowsReleased();
        },
        Qt::QueuedConnection);
}

// --- tool tip ----------------------------------------------------------------

namespace {

// The tip's text: black, wrapped to the field's width less the line padding.
class ToolTipTextField : public QWidget
{
public:
    explicit ToolTipTextField(QWidget *parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setText(const QString &text)
    {
        m_text = text;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        drawAttributedStringInRect(painter,
                                   QRectF(rect()),
                                   AttributedString(m_text),
                                   ToolTip::font(),
                                   blackColor(),
                                   Qt::AlignLeft);
    }

private:
    QString m_text;
};

ToolTip *g_sharedToolTip = nullptr;

} // namespace

ToolTipWindow::ToolTipWindow()
    : QWidget(nullptr,
              Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus
                  | Qt::WindowTransparentForInput)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, ToolTip::backgroundColor());
    setPalette(colours);
    setAutoFillBackground(true);
    setGeometry(0, 0, 100, 100);
}

void ToolTipWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        child->setGeometry(rect().adjusted(2, 2, -2, -2));
}

ToolTip::ToolTip()
    : m_window(new ToolTipWindow)
{
    m_textField = new ToolTipTextField(m_window);
    m_textField->setGeometry(m_window->rect().adjusted(2, 2, -2, -2));
}

ToolTip::~ToolTip()
{
    delete m_window;
}

void ToolTip::destroyShared()
{
    delete g_sharedToolTip;
    g_sharedToolTip = nullptr;
}

ToolTip &ToolTip::sharedToolTip()
{
    if (!g_sharedToolTip) {
        g_sharedToolTip = new ToolTip;
        // Windows must go before the application does.
        qAddPostRoutine(&ToolTip::destroyShared);
    }
    return *g_sharedToolTip;
}

QFont ToolTip::font()
{
    return systemFont(kSmallSystemFontSize);
}

QColor ToolTip::backgroundColor()
{
    return calibratedRgb(253.0 / 255.0, 253.0 / 255.0, 200.0 / 255.0, 1.0);
}

void ToolTip::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    static_cast<ToolTipTextField *>(m_textField)->setText(text);
    const QSizeF size = sizeForWidth(text, font(), kWrapWidth);
    const QRectF frame = frameOf(m_window);
    setFrame(m_window,
             QRectF(frame.x() - 2.0, frame.y() - 2.0, size.width() + 4.0, size.height() + 4.0));
    // (A hidden window gets its resize event only when shown.)
    m_textField->setGeometry(m_window->rect().adjusted(2, 2, -2, -2));
    m_window->update();
}

void ToolTip::showAtMouseLocation()
{
    if (m_text.isEmpty())
        return;
    // The pointer in y-up screen coordinates, as frames are.
    const QPoint pointer = cursorPosition();
    const QRectF probe = frameOf(m_window);
    const QRect qtFrame = m_window->geometry();
    const double screenTop = probe.y() + probe.height() + qtFrame.y(); // top edge in y-up
    const double my = screenTop - pointer.y();
    const QRectF frame(
        pointer.x(), my - (cursorHeight() + probe.height()), probe.width(), probe.height());
    setFrame(m_window, frame);
    if (m_window->isVisible())
        m_window->raise();
    else
        m_window->show();
}

void ToolTip::hide()
{
    m_window->hide();
}

} // namespace kr::ui
