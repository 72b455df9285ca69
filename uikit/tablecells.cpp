/*
 * Measures and draws list rows: an icon, one or two lines of text and a count badge, or a single
 * line of text. For each row a delegate copies its prototype cell, fills the copy from the model's
 * roles and lets it draw. The table cell first works out all its rectangles from the frame and the
 * view's y direction, then passes the icon and badge to their own cells and draws the text itself.
 * One piece of state outlives a row's drawing: the index of the last pressed row, stored by the
 * event handler and used up by the next paint of that row.
 */
#include "uikit/tablecells.h"

#include "uikit/drawinghelpers.h"
#include "uikit/kitservices.h"
#include "uikit/kitview.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFontMetricsF>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include <cmath>
#include <limits>

namespace kr::ui {

namespace {

constexpr double kUnlimitedWidth = std::numeric_limits<float>::max();

// The height of one line of `text` in `font`; 0 for no text.
double textHeight(const QString &text, const QFont &font)
{
    if (text.isEmpty())
        return 0.0;
    return sizeForWidth(text, font, kUnlimitedWidth).height();
}

// One line of text in `rect`, truncated at the tail, upright.
void drawLine(QPainter &painter,
              const QRectF &rect,
              const QString &text,
              const QFont &font,
              const QColor &color,
              Qt::Alignment alignment)
{
    if (text.isEmpty() || rect.width() <= 0)
        return;
    // The padding comes off both sides before truncating, so the ellipsis is placed for the width
    // that is really drawn into.
    const QFontMetricsF metrics(font);
    const QRectF inner = rect.adjusted(kLineFragmentPadding, 0, -kLineFragmentPadding, 0);
    const QString shown = metrics.elidedText(text, Qt::ElideRight, inner.width());
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    drawTextUpright(painter, inner, int(alignment | Qt::AlignVCenter), shown);
    painter.restore();
}

} // namespace

bool cellViewIsFlipped(const QWidget *view)
{
    if (!view)
        return false;
    // The order matters: an item view or a direct child of one, such as its viewport, counts as
    // y-down without being asked; the view's own flag decides only for the rest. No view means
    // y-up.
    if (qobject_cast<const QAbstractItemView *>(view))
        return true;
    if (qobject_cast<const QAbstractItemView *>(view->parentWidget()))
        return true;
    return isFlippedView(view);
}

QImage imageFromVariant(const QVariant &value, const QSize &preferredSize)
{
    // The stored type must match exactly, so nothing is converted from other types, and a missing
    // value ends as a null image. Images and pixmaps keep their own size; only an icon is rendered
    // at the preferred one.
    if (value.canConvert<QImage>() && value.typeId() == QMetaType::QImage)
        return value.value<QImage>();
    if (value.typeId() == QMetaType::QPixmap)
        return value.value<QPixmap>().toImage();
    if (value.typeId() == QMetaType::QIcon)
        return value.value<QIcon>().pixmap(preferredSize).toImage();
    return QImage();
}

// --- QMCountCell -------------------------------------------------------------

QMCountCell::QMCountCell()
    : m_text(stringForCount(0))
    , m_textColor(blackColor())
    , m_bgColor(calibratedWhite(0.8, 1.0))
{}

QString QMCountCell::stringForCount(int count)
{
    return stringFromInt(count);
}

QFont QMCountCell::font()
{
    return boldSystemFont(11);
}

// Text 6 wide gives 18, which the minimum raises to 22; text 30 wide gives 42. The font measured
// here must be the one drawn with, or the number would no longer fit its pill.
QSizeF QMCountCell::sizeForCount(int count)
{
    const double width = QFontMetricsF(font()).horizontalAdvance(stringForCount(count));
    return QSizeF(std::max(width + 12.0, 22.0), 14.0);
}

void QMCountCell::setIntegerValue(int value)
{
    // The text is cached beside the value, so the two must change together: the badge's width
    // comes from the value, but the number drawn is the text.
    m_value = value;
    m_text = stringForCount(value);
}

void QMCountCell::drawWithFrame(QPainter &painter, const QRectF &frame) const
{
    if (!shouldDisplay())
        return;
    const QRectF badge = rectCenteredInRect(sizeForCount(m_value), frame, false);
    // Half a point comes off each end, so a badge of 22 x 14 is drawn as a pill 21 wide; the
    // radius of 7, half the height, makes its ends semicircles.
    const QRectF pill = badge.adjusted(0.5, 0, -0.5, 0);
    const double radius = pill.height() / 2.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_bgColor);
    painter.drawRoundedRect(pill, radius, radius);
    painter.setFont(font());
    painter.setPen(m_textColor);
    drawTextUpright(painter, badge, Qt::AlignCenter, m_text);
    painter.restore();
}

// --- QMImageCell -------------------------------------------------------------

QRectF QMImageCell::imageRectForFrame(const QRectF &frame) const
{
    if (m_image.isNull())
        return QRectF();
    return rectCenteredInRect(QSizeF(m_image.size()), frame, true);
}

void QMImageCell::drawWithFrame(QPainter &painter, const QRectF &frame) const
{
    if (m_image.isNull())
        return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The platform's plus-darker has no Qt twin; multiplying is the closest
    // darkening blend (equal to it over black and white).
    if (m_highlighted && m_drawHighlightedDarker)
        painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    drawImageUpright(painter, imageRectForFrame(frame), m_image);
    painter.restore();
}

// --- QMTableCell -------------------------------------------------------------

QMTableCell::QMTableCell()
    : m_titleColor(blackColor())
    , m_titleHiColor(whiteColor())
    , m_subtitleColor(grayColor())
    , m_subtitleHiColor(whiteColor())
{}

// Because other types leave the title alone, a row without a string title shows the one set on the
// prototype cell.
void QMTableCell::setObjectValue(const QVariant &value)
{
    if (value.typeId() == QMetaType::QString)
        m_title = value.toString();
}

void QMTableCell::setTextColor(const QColor &color)
{
    m_titleColor = color;
    // Converting both sides to RGB lets black given in another colour model match too. Alpha takes
    // part in the comparison, so a translucent black stays as it is.
    m_titleHiColor = color.toRgb() == blackColor().toRgb() ? whiteColor() : color;
}

void QMTableCell::setCount(int count)
{
    if (!m_countCell)
        m_countCell.emplace();
    m_countCell->setIntegerValue(count);
}

// Setting a colour before any count creates a badge cell with the value 0, which stays hidden
// until a count above 0 arrives.
void QMTableCell::setCountTextColor(const QColor &color)
{
    if (!m_countCell)
        m_countCell.emplace();
    m_countCell->setTextColor(color);
}

void QMTableCell::setCountBackgroundColor(const QColor &color)
{
    if (!m_countCell)
        m_countCell.emplace();
    m_countCell->setBackgroundColor(color);
}

void QMTableCell::setHighlighted(bool on)
{
    m_highlighted = on;
    // The image cell keeps its own flag and darkens the icon by it, so the two must be set
    // together.
    m_imageCell.setHighlighted(on);
}

QFont QMTableCell::titleFont()
{
    return systemFont(kSystemFontSize);
}

QFont QMTableCell::subtitleFont()
{
    return systemFont(kSmallSystemFontSize);
}

// The row is split from left to right. With x 0, width 200, spacing 4, an icon 16 wide and a badge
// 22 wide, the badge column takes 26 and leaves 174; the icon starts at 4, the text at 24 with a
// width of 150, and the badge column at 174.
QMTableCell::Layout QMTableCell::layoutForFrame(const QRectF &frame, bool flipped) const
{
    Layout layout;
    const double x = frame.x();
    const double y = frame.y();
    const double w = frame.width();
    const double h = frame.height();
    const double s = m_imageSpacing;

    double badgeColumn = 0.0;
    QSizeF badge;
    if (m_countCell && m_countCell->shouldDisplay()) {
        badge = QMCountCell::sizeForCount(m_countCell->integerValue());
        badgeColumn = badge.width() + 4.0;
    }
    const double contentWidth = w - badgeColumn;

    QSizeF iconSize(0, 0);
    // Without an icon its width is 0 but both spacings stay, so the text starts at twice the
    // spacing from the left edge.
    if (!icon().isNull())
        iconSize = sizeScaledToFit(QSizeF(icon().size()), QSizeF(contentWidth - s, h));
    layout.icon = QRectF(x + s, y, iconSize.width(), iconSize.height());

    const double textLeft = x + s + iconSize.width() + s;
    const double textWidth = contentWidth - s - iconSize.width() - s;
    const double th = textHeight(m_title, titleFont());
    const double sh = m_subtitle.isEmpty() ? 0.0 : textHeight(m_subtitle, subtitleFont());
    // The two lines are centred as one block, with the title on top either way. For height 40,
    // title 16 and subtitle 14, the block starts at 5: in y-down views the title is at 5 and the
    // subtitle at 21, in y-up views the subtitle is at 5 and the title at 19.
    const double y0 = y + std::floor((h - (th + sh)) / 2.0);
    layout.title = QRectF(textLeft, flipped ? y0 : y0 + sh, textWidth, th);
    if (!m_subtitle.isEmpty())
        layout.subtitle = QRectF(textLeft, flipped ? y0 + th : y0, textWidth, sh);
    if (badgeColumn > 0)
        layout.badge
            = rectCenteredInRect(badge, QRectF(x + w - badgeColumn, y, badgeColumn, h), false);
    return layout;
}

bool QMTableCell::usesHighlightColors(const QWidget *controlView) const
{
    // Mouse tracking wins over everything below, even without a view. A selected row otherwise
    // needs an active view and application as well as the focus, and keeps its normal colours
    // without them.
    if (m_mouseOver)
        return true;
    if (!m_highlighted || !controlView || isInactive(controlView) || !isApplicationActive())
        return false;
    // First responder of its window, or editing a row (the editor holds the
    // focus inside the view).
    const QWidget *focus = controlView->window()->focusWidget();
    return focus && (focus == controlView || controlView->isAncestorOf(focus));
}

void QMTableCell::drawWithFrame(QPainter &painter, const QRectF &frame, const QWidget *controlView)
{
    // The colours must be chosen before the mouse flag is cleared, since the choice reads that
    // flag.
    const bool highlight = usesHighlightColors(controlView);
    m_mouseOver = false;
    const Layout layout = layoutForFrame(frame, cellViewIsFlipped(controlView));

    m_imageCell.drawWithFrame(painter, layout.icon);
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    drawLine(painter,
             layout.title,
             m_title,
             titleFont(),
             highlight ? m_titleHiColor : m_titleColor,
             Qt::AlignLeft);
    if (!m_subtitle.isEmpty())
        drawLine(painter,
                 layout.subtitle,
                 m_subtitle,
                 subtitleFont(),
                 highlight ? m_subtitleHiColor : m_subtitleColor,
                 Qt::AlignLeft);
    painter.restore();
    // The layout fills in the badge only when a count cell exists and displays, so this test also
    // guards the dereference.
    if (!layout.badge.isEmpty())
        m_countCell->drawWithFrame(painter, layout.badge);
}

// --- QMSizeCell --------------------------------------------------------------

QRectF QMSizeCell::drawingRectForBounds(const QRectF &bounds) const
{
    QRectF rect = bounds;
    // A right-aligned column 60 wide draws into 49. One narrower than 11 ends at width 0, and the
    // drawing below then returns early.
    if (m_alignment & Qt::AlignRight)
        rect.setWidth(std::max(0.0, rect.width() - 11.0));
    return rect;
}

void QMSizeCell::drawWithFrame(QPainter &painter, const QRectF &frame) const
{
    const QRectF rect = drawingRectForBounds(frame);
    if (m_text.isEmpty() || rect.width() <= 0)
        return;
    const QFontMetricsF metrics(m_font);
    const QString shown = metrics.elidedText(m_text, Qt::ElideRight, rect.width());
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(m_font);
    painter.setPen(m_textColor);
    // Only the horizontal part is kept, as an alignment from the model may carry vertical flags
    // that would conflict with the centring.
    const Qt::Alignment horizontal = m_alignment & Qt::AlignHorizontal_Mask;
    drawTextUpright(painter, rect, int(horizontal | Qt::AlignVCenter), shown);
    painter.restore();
}

// --- delegates ---------------------------------------------------------------

QMTableCellDelegate::QMTableCellDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{}

void QMTableCellDelegate::paint(QPainter *painter,
                                const QStyleOptionViewItem &option,
                                const QModelIndex &index) const
{
    // Working on a copy keeps one row's data out of the next, while colours and spacing set on the
    // prototype reach every row.
    QMTableCell cell = m_cell;
    cell.setObjectValue(index.data(TitleRole));
    cell.setSubtitle(index.data(SubtitleRole).toString());
    cell.setIcon(imageFromVariant(index.data(IconRole)));
    const QVariant count = index.data(CountRole);
    // A row without a count keeps whatever badge the prototype has, whereas a missing subtitle or
    // icon is replaced by an empty one above.
    if (count.isValid())
        cell.setCount(count.toInt());
    cell.setHighlighted(option.state & QStyle::State_Selected);
    // The mark is dropped as soon as it is used, so the highlight lasts for one drawing. The
    // member is mutable because painting is const.
    if (m_mouseOver.isValid() && m_mouseOver == index) {
        cell.setMouseOver(true);
        m_mouseOver = QPersistentModelIndex();
    }
    cell.drawWithFrame(*painter, QRectF(option.rect), option.widget);
}

bool QMTableCellDelegate::editorEvent(QEvent *event,
                                      QAbstractItemModel *model,
                                      const QStyleOptionViewItem &option,
                                      const QModelIndex &index)
{
    if (event->type() == QEvent::MouseButtonPress)
        m_mouseOver = QPersistentModelIndex(index);
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

QMSizeCellDelegate::QMSizeCellDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{}

void QMSizeCellDelegate::paint(QPainter *painter,
                               const QStyleOptionViewItem &option,
                               const QModelIndex &index) const
{
    // As in the other delegate, a copy is filled for each row, so an alignment taken from one
    // row's model data does not carry over to the next.
    QMSizeCell cell = m_cell;
    cell.setStringValue(index.data(Qt::DisplayRole).toString());
    const QVariant alignment = index.data(Qt::TextAlignmentRole);
    if (alignment.isValid())
        cell.setAlignment(Qt::Alignment(alignment.toInt()));
    cell.drawWithFrame(*painter, QRectF(option.rect));
}

} // namespace kr::ui
