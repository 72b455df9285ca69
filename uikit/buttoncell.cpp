/*
 * Draws push buttons and switches and turns mouse input into state changes and actions. Painting
 * starts in CellButton::paintEvent or ButtonCellDelegate::paint, which write the pressed and
 * enabled flags into the cell and then call drawWithFrame; that runs the bezel and interior steps,
 * which end in drawImage and drawTitle. The steps are virtual, so a subclass can replace one and
 * keep the others. A delegate shares one cell among the indexes it paints, so the flags of one
 * index must not outlast its paint.
 */
#include "uikit/buttoncell.h"

#include "uikit/drawinghelpers.h"
#include "uikit/kitview.h"

#include <QAbstractItemView>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

namespace kr::ui {

// A null image draws nothing. In a flipped painter y grows downwards, so the rectangle starts one
// image height above the point: an image 10 high at y 30 covers y 20 to 30.
void compositeImage(
    QPainter &painter, const QImage &image, const QPointF &point, bool flipped, double opacity)
{
    if (image.isNull())
        return;
    const QSizeF size = image.size();
    const QRectF rect = flipped ? QRectF(QPointF(point.x(), point.y() - size.height()), size)
                                : QRectF(point, size);
    drawImageUpright(painter, rect, image, opacity);
}

// The caps keep their own widths and only the fill stretches: in a rectangle 100 wide with caps of
// 8 and 10, the fill starts at 8 and is 82 wide. A null cap counts as width 0.
void drawThreePartImage(QPainter &painter,
                        const QRectF &rect,
                        const QImage &left,
                        const QImage &fill,
                        const QImage &right,
                        bool,
                        double opacity)
{
    if (rect.width() <= 0 || rect.height() <= 0)
        return;
    const double lw = left.isNull() ? 0.0 : left.width();
    const double rw = right.isNull() ? 0.0 : right.width();
    const double h = rect.height();
    if (!left.isNull())
        drawImageUpright(painter, QRectF(rect.x(), rect.y(), lw, h), left, opacity);
    if (!fill.isNull() && rect.width() - lw - rw > 0)
        drawImageUpright(
            painter, QRectF(rect.x() + lw, rect.y(), rect.width() - lw - rw, h), fill, opacity);
    if (!right.isNull())
        drawImageUpright(painter, QRectF(rect.right() - rw, rect.y(), rw, h), right, opacity);
}

// Adds up the advances of the runs and takes the tallest height, measuring each run in its own
// font or, when it names none, in `font`. An empty text is 0 high, not one line.
QSizeF attributedTitleSize(const AttributedString &text, const QFont &font)
{
    if (text.length() == 0)
        return QSizeF(0, 0);
    double width = 0.0;
    double height = 0.0;
    for (const AttributedString::Run &run : text.runs()) {
        const QFontMetricsF metrics(run.attributes.font.value_or(font));
        width += metrics.horizontalAdvance(text.string().mid(run.location, run.length));
        height = std::max(height, metrics.height());
    }
    return QSizeF(width, height);
}

ButtonCell::ButtonCell()
    : m_font(systemFont(kSystemFontSize))
{}

ButtonCell::~ButtonCell() = default;

// The copy constructor is protected, so std::make_unique could not call it. A subclass must
// override this, or its clone is cut down to a plain ButtonCell.
std::unique_ptr<ButtonCell> ButtonCell::clone() const
{
    return std::unique_ptr<ButtonCell>(new ButtonCell(*this));
}

void ButtonCell::setTitle(const QString &title)
{
    m_title = AttributedString(title);
}

void ButtonCell::setAttributedTitle(const AttributedString &title)
{
    m_title = title;
}

void ButtonCell::drawWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view)
{
    if (m_bordered && !isSwitch())
        drawBezelWithFrame(painter, frame, view);
    drawInteriorWithFrame(painter, frame, view);
}

void ButtonCell::drawBezelWithFrame(QPainter &painter, const QRectF &frame, const CellContext &)
{
    // The platform's plain rounded push button.
    const QRectF r = QMDrawingUtilities::prepareRectForRoundedCorners(frame.adjusted(1, 1, -1, -1));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(calibratedWhite(0.55), 1));
    // A push button that holds a state (a segment) shows it pressed.
    painter.setBrush(m_highlighted || m_state == 1 ? calibratedWhite(0.8) : calibratedWhite(0.98));
    painter.drawRoundedRect(r, 4, 4);
    painter.restore();
}

void ButtonCell::drawInteriorWithFrame(QPainter &painter,
                                       const QRectF &frame,
                                       const CellContext &view)
{
    // The 14 pixel switch image is centred in a column 18 wide, so it covers x 2 to 16 and the
    // title follows at 20. m_image and its position play no part here.
    if (isSwitch()) {
        drawImage(
            painter, standardSwitchImage(), QRectF(frame.x(), frame.y(), 18, frame.height()), view);
        drawTitle(painter,
                  m_title,
                  QRectF(frame.x() + 20, frame.y(), frame.width() - 20, frame.height()),
                  view);
        return;
    }
    if (!m_image.isNull() && m_imagePosition != CellImagePosition::NoImage)
        drawImageWithFrame(painter, frame, view);
    if (m_imagePosition != CellImagePosition::ImageOnly && m_title.length() > 0)
        drawTitle(painter, m_title, frame, view);
}

void ButtonCell::drawImageWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view)
{
    const QImage &image = m_highlighted && !m_alternateImage.isNull() ? m_alternateImage : m_image;
    drawImage(painter, image, frame, view);
}

void ButtonCell::drawImage(QPainter &painter,
                           const QImage &image,
                           const QRectF &frame,
                           const CellContext &)
{
    if (image.isNull())
        return;
    // Rounding the offset down keeps the image on whole pixels when the frame is. An image larger
    // than the frame gets a negative offset and spills over, as nothing clips it here.
    const QRectF rect(frame.x() + std::floor((frame.width() - image.width()) / 2),
                      frame.y() + std::floor((frame.height() - image.height()) / 2),
                      image.width(),
                      image.height());
    drawImageUpright(painter, rect, image, m_enabled ? 1.0 : 0.5);
}

QRectF ButtonCell::drawTitle(QPainter &painter,
                             const AttributedString &title,
                             const QRectF &frame,
                             const CellContext &)
{
    // Works on a copy, so the centring stays out of the cell's stored title. Only the first
    // character is asked for a paragraph style: if it has one, the title's own alignment stands.
    AttributedString text = title;
    if (!isSwitch() && text.length() > 0 && !text.attributesAt(0).paragraphStyle) {
        TextAttributes centred;
        centred.paragraphStyle = ParagraphStyle{Qt::AlignHCenter};
        text.addAttributes(centred);
    }
    drawAttributedString(painter, frame, text, m_font, defaultTitleColor());
    return frame;
}

QColor ButtonCell::defaultTitleColor() const
{
    return m_enabled ? blackColor() : calibratedWhite(0.5);
}

QImage ButtonCell::standardSwitchImage() const
{
    QImage image(14, 14, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(calibratedWhite(0.45), 1));
    painter.setBrush(m_highlighted ? calibratedWhite(0.8) : whiteColor());
    // The half pixel inset puts the 1 wide outline on whole pixels: centred on 0.5, it covers 0 to
    // 1.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 13, 13), 2.5, 2.5);
    painter.setPen(QPen(blackColor(), 1.6));
    if (m_state == 1)
        painter.drawPolyline(QPolygonF{QPointF(3.5, 7), QPointF(6, 10), QPointF(10.5, 3.5)});
    else if (m_state < 0)
        painter.drawLine(QPointF(3.5, 7), QPointF(10.5, 7));
    return image;
}

CellButton::CellButton(std::unique_ptr<ButtonCell> cell, QWidget *parent)
    : QAbstractButton(parent)
    , m_cell(std::move(cell))
{
    // Connected in the constructor, this runs before slots that users of the button connect to
    // `clicked`. The state turns before the action runs, so both read the new value; a mixed
    // switch (-1) goes to on.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_cell->isSwitch())
            setState(m_cell->state() == 1 ? 0 : 1);
        if (m_cell->action())
            m_cell->action()();
    });
}

CellButton::~CellButton() = default;

void CellButton::setTitle(const QString &title)
{
    m_cell->setTitle(title);
    // Qt's own button text is kept in step, since accessibility and shortcuts read it rather than
    // the cell.
    QAbstractButton::setText(title);
    update();
}

void CellButton::setAttributedTitle(const AttributedString &title)
{
    m_cell->setAttributedTitle(title);
    QAbstractButton::setText(title.string());
    update();
}

void CellButton::setCellImage(const QImage &image, CellImagePosition position)
{
    m_cell->setImage(image);
    m_cell->setImagePosition(position);
    update();
}

void CellButton::setCellFont(const QFont &font)
{
    m_cell->setFont(font);
    update();
}

void CellButton::setKind(ButtonKind kind)
{
    m_cell->setKind(kind);
    update();
}

void CellButton::setState(int state)
{
    m_cell->setState(state);
    update();
}

// Only the title counts towards the width, not an image: a title 51.3 wide gives 52 + 28 = 80.
QSize CellButton::sizeHint() const
{
    const QSizeF title = attributedTitleSize(m_cell->attributedTitle(), m_cell->font());
    return QSize(int(std::ceil(title.width())) + 28, 22);
}

CellContext CellButton::context() const
{
    return CellContext{true, QRectF(rect()), true, false, false, this};
}

void CellButton::paintEvent(QPaintEvent *)
{
    // Overwrites what callers set on the cell itself, so a button is disabled through the widget.
    m_cell->setHighlighted(isDown());
    m_cell->setEnabled(isEnabled());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    m_cell->drawWithFrame(painter, QRectF(rect()), context());
}

ButtonCellDelegate::ButtonCellDelegate(std::unique_ptr<ButtonCell> prototype, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_cell(std::move(prototype))
{}

ButtonCellDelegate::~ButtonCellDelegate() = default;

void ButtonCellDelegate::paint(QPainter *painter,
                               const QStyleOptionViewItem &option,
                               const QModelIndex &index) const
{
    m_cell->setHighlighted(m_pressed.isValid() && m_pressed == index);
    m_cell->setEnabled(option.state & QStyle::State_Enabled);
    // The bounds are this index's rectangle, not the whole table's, so a cell that lays out by
    // them, such as QMCALButtonCell, stays in its place.
    const CellContext view{true,
                           QRectF(option.rect),
                           false,
                           true,
                           bool(option.state & QStyle::State_Selected),
                           option.widget};
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    m_cell->drawWithFrame(*painter, QRectF(option.rect), view);
    painter->restore();
    m_cell->setHighlighted(false);
}

bool ButtonCellDelegate::editorEvent(QEvent *event,
                                     QAbstractItemModel *,
                                     const QStyleOptionViewItem &option,
                                     const QModelIndex &index)
{
    // The parent has to be the item view; with another parent clicks still work, but no repaint is
    // asked for.
    auto *view = qobject_cast<QAbstractItemView *>(parent());
    const auto repaint = [&](const QModelIndex &which) {
        if (view && which.isValid())
            view->update(which);
    };
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // The second press of a quick pair arrives as a double click, so without this case every other
    // fast click would be lost.
    case QEvent::MouseButtonDblClick: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->position().toPoint()))
            return false;
        m_pressed = index;
        repaint(index);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        // A persistent index turns invalid when its row is removed, so a press on a row that has
        // since gone ends here without a click.
        if (!m_pressed.isValid())
            return false;
        const QModelIndex pressed = m_pressed;
        // Cleared before the action runs, so an action that opens a dialog does not leave the cell
        // looking pressed.
        m_pressed = QPersistentModelIndex();
        repaint(pressed);
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (pressed == index && option.rect.contains(mouse->position().toPoint())) {
            if (m_cell->action())
                m_cell->action()();
            emit clicked(index);
        }
        return true;
    }
    default:
        return false;
    }
}

} // namespace kr::ui
