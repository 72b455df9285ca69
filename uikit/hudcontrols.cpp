/*
 * Paints grey-gradient controls for dark panels by overriding the drawing hooks of the cell
 * classes and of Qt's table, header and scroll view. The button, slider and text field widgets are
 * thin: each hands a cell to its base class, and the cell does the drawing. The table paints in
 * layers, stripes first, then selection bars, then Qt's own cells, and keeps Qt's backgrounds
 * transparent so the lower layers stay visible. On being shown it swaps its header for one that
 * paints gradient sections, carrying the column widths over.
 */
#include "uikit/hudcontrols.h"

#include "uikit/drawinghelpers.h"
#include "uikit/kitview.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

namespace kr::ui {

namespace {

// The released, unflipped HUD gradient: white 0.4 to 0.2.
Gradient plainInnerGradient()
{
    return Gradient(calibratedWhite(0.4), calibratedWhite(0.2));
}

} // namespace

std::unique_ptr<ButtonCell> QMHUDButtonCell::clone() const
{
    // The copy has to be of this class: a plain ButtonCell would lose the gradient look.
    return std::unique_ptr<ButtonCell>(new QMHUDButtonCell(*this));
}

// The fills that use this keep their angle at -90 and leave the flip to the order of the two
// colours.
Gradient QMHUDButtonCell::innerGradient(bool flipped) const
{
    const QColor lighter = calibratedWhite(isHighlighted() ? 0.8 : 0.4);
    const QColor darker = calibratedWhite(isHighlighted() ? 0.6 : 0.2);
    return flipped ? Gradient(darker, lighter) : Gradient(lighter, darker);
}

void QMHUDButtonCell::drawBezelWithFrame(QPainter &painter,
                                         const QRectF &frame,
                                         const CellContext &view)
{
    const QRectF r = QMDrawingUtilities::prepareRectForRoundedCorners(frame);
    // Half the height, rounded down, turns the short sides into round ends: a rectangle 21 high
    // gets a radius of 10.
    const QPainterPath path = RoundRectAdditions::bezierPathWithRoundRectInRect(
        r, float(std::floor(r.height() / 2)), RoundRectAllCorners);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // IntersectClip keeps whatever clip the painter already has; the default operation would
    // replace it and could let the fill run outside the area being repainted.
    painter.setClipPath(path, Qt::IntersectClip);
    innerGradient(view.flipped).fillRect(painter, r, -90);
    // The clip must be gone before the outline is drawn, or the outer half of the 1-point line
    // would be cut off.
    painter.restore();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(calibratedWhite(0.8), 1));
    painter.drawPath(path);
    painter.restore();
}

QImage QMHUDButtonCell::checkBoxImage(bool flipped) const
{
    const bool regular = controlSize() == ControlSize::Regular;
    const double side = regular ? 14 : 12;
    const double inset = regular ? 3 : 2;
    QImage image(18, 18, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // An image is drawn y-up.
    painter.translate(0, 18);
    // After the move by 18 this turns the y axis round, so y 0 falls on the image's bottom edge
    // and y 18 on its top.
    painter.scale(1, -1);
    // Centres the box in the 18-point image: a side of 14 starts at 2, a side of 12 at 3.
    const double origin = std::floor((18 - side) / 2);
    const QRectF r
        = QMDrawingUtilities::prepareRectForRoundedCorners(QRectF(origin, origin, side, side));
    const QPainterPath path
        = RoundRectAdditions::bezierPathWithRoundRectInRect(r, 2, RoundRectAllCorners);
    painter.save();
    painter.setClipPath(path);
    innerGradient(flipped).fillRect(painter, r, -90);
    painter.restore();
    painter.setPen(QPen(calibratedWhite(0.8), 1));
    painter.drawPath(path);
    // Only state 1 gets the check mark; with any other state the box stays empty.
    if (state() == 1) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(calibratedWhite(0.8));
        QMDrawingUtilities::drawCheckmarkAtPoint(painter, QPointF(r.x() + inset, r.y() + inset));
    }
    return image;
}

void QMHUDButtonCell::drawImage(QPainter &painter,
                                const QImage &image,
                                const QRectF &frame,
                                const CellContext &view)
{
    // A switch ignores the image it is given and paints a new one at each draw, so the box follows
    // the current state, size and highlight.
    if (isSwitch())
        ButtonCell::drawImage(painter, checkBoxImage(view.flipped), frame, view);
    else
        ButtonCell::drawImage(painter, image, frame, view);
}

QRectF QMHUDButtonCell::drawTitle(QPainter &painter,
                                  const AttributedString &title,
                                  const QRectF &frame,
                                  const CellContext &view)
{
    // The caller's title is const, so the colour goes on a copy: white 0.9 when enabled, 0.7 when
    // disabled.
    AttributedString copy = title;
    TextAttributes colour;
    colour.foregroundColor = calibratedWhite(isEnabled() ? 0.9 : 0.7);
    copy.addAttributes(colour);
    return ButtonCell::drawTitle(painter, copy, frame, view);
}

QMHUDButton::QMHUDButton(QWidget *parent, BuildOrigin)
    : CellButton(std::make_unique<QMHUDButtonCell>(), parent)
{}

void QMHUDSliderCell::drawKnob(QPainter &painter, const QRectF &k)
{
    // Round sliders and those with tick marks keep the base class's knob.
    if (sliderType() != SliderType::Linear || numberOfTickMarks() > 0) {
        SliderCell::drawKnob(painter, k);
        return;
    }
    // Centres the 12-point knob in the given rectangle: one of 20 by 20 at the origin puts it at
    // 4, 4.
    const QRectF knob = QMDrawingUtilities::prepareRectForRoundedCorners(
        QRectF((k.width() - 12) / 2 + k.x(), (k.height() - 12) / 2 + k.y(), 12, 12));
    QPainterPath oval;
    oval.addEllipse(knob);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(oval);
    plainInnerGradient().fillRect(painter, knob, 90);
    painter.restore();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(calibratedWhite(0.8), 1));
    painter.drawPath(oval);
    painter.restore();
}

QMHUDSlider::QMHUDSlider(QWidget *parent, BuildOrigin)
    : CellSlider(std::make_unique<QMHUDSliderCell>(), parent)
{}

QMHUDTextField::QMHUDTextField(QWidget *parent, BuildOrigin)
    : CellTextField(std::make_unique<TextFieldCell>(), parent)
{
    // One colour set here is enough, as the field sits on a dark panel; the table cell below has
    // to choose its colour at each draw.
    setTextColor(calibratedWhite(0.9));
}

std::unique_ptr<TextFieldCell> QMHUDTextFieldCell::clone() const
{
    return std::unique_ptr<TextFieldCell>(new QMHUDTextFieldCell(*this));
}

void QMHUDTextFieldCell::drawInteriorWithFrame(QPainter &painter,
                                               const QRectF &frame,
                                               const CellContext &view)
{
    // A table that paints no selection bar leaves its selected rows dark, so dark text would be
    // hard to read there. With a null view the cast gives null and the highlight alone decides.
    const bool noHighlightTable = dynamic_cast<const QMHUDTableViewNoHighlite *>(view.view);
    setTextColor(calibratedWhite(isHighlighted() && !noHighlightTable ? 0.1 : 0.9));
    TextFieldCell::drawInteriorWithFrame(painter, frame, view);
}

QMHUDTableView::QMHUDTableView(QWidget *parent)
    : QTableView(parent)
{
    // A Qt view does not take ownership of its delegate, hence the table passed along with the
    // cell.
    setItemDelegate(new TextCellDelegate(std::make_unique<QMHUDTextFieldCell>(), this));
    setShowGrid(false);
    setFocusPolicy(Qt::StrongFocus);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    verticalHeader()->hide();
    viewport()->setAutoFillBackground(false);
    QPalette palette = this->palette();
    // Qt paints its cells after the stripes and selection bars, so opaque palette colours here
    // would cover them.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Highlight, Qt::transparent);
    palette.setColor(QPalette::AlternateBase, Qt::transparent);
    setPalette(palette);
    setFrameShape(QFrame::NoFrame);
}

void QMHUDTableView::viewWillMoveToWindow()
{
    QHeaderView *header = horizontalHeader();
    // This runs at every show, so a header that has already been swapped ends the call. A hidden
    // header is left as it is.
    if (!header || header->isHidden() || qobject_cast<QMHUDTableHeaderView *>(header))
        return;
    auto *hud = new QMHUDTableHeaderView(this);
    hud->setStretchLastSection(header->stretchLastSection());
    hud->setDefaultSectionSize(header->defaultSectionSize());
    // The sizes are read before the swap, because setHorizontalHeader deletes the old header when
    // it is the table's child.
    QList<int> sizes;
    for (int i = 0; i < header->count(); ++i)
        sizes.append(header->sectionSize(i));
    setHorizontalHeader(hud);
    hud->show();
    // Widths can be set only now: the new header has no sections until the table has given it the
    // model.
    for (int i = 0; i < sizes.size(); ++i)
        hud->resizeSection(i, sizes[i]);
}

double QMHUDTableView::rowPitch() const
{
    // The vertical header is hidden but still holds the default row height.
    return float(verticalHeader()->defaultSectionSize());
}

void QMHUDTableView::drawBackgroundInClipRect(QPainter &painter, const QRectF &clip)
{
    const double pitch = rowPitch();
    const QRectF bounds(0, 0, viewport()->width(), viewport()->height());
    painter.fillRect(clip, backgroundColor());
    // A pitch of 0 would keep the loop below from ever ending.
    if (pitch <= 0)
        return;
    // Stripes follow the rows as they scroll.
    const double offset = -verticalOffset();
    bool alternate = false;
    // Counting starts at the first row even when it is scrolled out of sight, so a row keeps its
    // shade. With a pitch of 20, a viewport 100 high and a scroll of 40, y runs from 0 to 140 and
    // the stripes lie from -40 to 100. Stripes go on below the last row.
    for (double y = 0; y <= bounds.height() - offset; y += pitch) {
        const QRectF stripe(0, y + offset, bounds.width(), pitch);
        if (stripe.intersects(clip))
            painter.fillRect(stripe, alternate ? altRowColor() : backgroundColor());
        alternate = !alternate;
    }
}

void QMHUDTableView::highlightSelectionInClipRect(QPainter &painter, const QRectF &)
{
    // There is no selection model until the table has been given a model.
    if (!selectionModel())
        return;
    QList<int> rows;
    // selectedRows lists only rows selected in all their columns.
    for (const QModelIndex &index : selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    for (int row : rows) {
        const QRectF r(0, rowViewportPosition(row), viewport()->width(), rowHeight(row));
        // For a row 20 high at y 40 this fills 40 to 59, leaving a point of the stripe as a gap
        // before the next row. The gradient then covers 41 to 58, so a solid line remains at the
        // top and bottom of the bar.
        painter.fillRect(QRectF(r.x(), r.y(), r.width(), r.height() - 1), calibratedWhite(0.8));
        Gradient(calibratedWhite(0.9), calibratedWhite(0.8))
            .fillRect(painter, QRectF(r.x(), r.y() + 1, r.width(), r.height() - 3), 90);
    }
}

void QMHUDTableView::paintEvent(QPaintEvent *event)
{
    {
        // The inner block ends this painter before the base class opens its own on the viewport; a
        // device takes one painter at a time.
        QPainter painter(viewport());
        drawBackgroundInClipRect(painter, QRectF(event->rect()));
        highlightSelectionInClipRect(painter, QRectF(event->rect()));
    }
    QTableView::paintEvent(event);
}

void QMHUDTableView::showEvent(QShowEvent *event)
{
    // Swapped ahead of the base class's handling, so that it already works with the new header.
    viewWillMoveToWindow();
    QTableView::showEvent(event);
}

void QMHUDTableView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ActivationChange)
        viewport()->update();
    QTableView::changeEvent(event);
}

QMHUDTableHeaderView::QMHUDTableHeaderView(QWidget *parent)
    : QHeaderView(Qt::Horizontal, parent)
{
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // A header built by hand does not react to clicks by default, unlike the ones QTableView makes
    // for itself.
    setSectionsClickable(true);
}

void QMHUDTableHeaderView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    // A header without sections inside a table is merely empty and paints nothing.
    if (count() == 0 && !qobject_cast<QTableView *>(parentWidget())) {
        // The corner piece of a table.
        const QRectF b(0, 0, width(), height());
        plainInnerGradient().fillRect(
            painter, QRectF(b.x(), b.y() + 1, b.width() - 1, b.height() - 2), 90);
        return;
    }
    for (int visual = 0; visual < count(); ++visual) {
        // Sections can be moved by the user, so the position on screen is mapped to the model's
        // column.
        const int logical = logicalIndex(visual);
        if (isSectionHidden(logical))
            continue;
        const QRect rect(sectionViewportPosition(logical), 0, sectionSize(logical), height());
        paintSection(&painter, rect, logical);
    }
}

void QMHUDTableHeaderView::paintSection(QPainter *painter,
                                        const QRect &rect,
                                        int logicalIndex) const
{
    // A section 100 by 20 is filled 99 by 18, which leaves the gap between columns and a point
    // free above and below.
    const QRectF r(rect.x(), rect.y() + 1, rect.width() - 1, rect.height() - 2);
    plainInnerGradient().fillRect(*painter, r, 90);
    const QString title
        = model() ? model()->headerData(logicalIndex, orientation()).toString() : QString();
    // Tested after the fill, so a column without a title, or a header without a model, still shows
    // its gradient.
    if (title.isEmpty())
        return;
    painter->save();
    painter->setFont(systemFont(kSmallSystemFontSize));
    painter->setPen(calibratedWhite(0.9));
    painter->drawText(r.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
    painter->restore();
}

QMHUDScrollView::QMHUDScrollView(QWidget *parent)
    : QScrollArea(parent)
{
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
}

void QMHUDScrollView::paintEvent(QPaintEvent *)
{
    if (!hasBorder())
        return;
    // A scroll area receives its viewport's paint events here, so the painter has to be opened on
    // the viewport.
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), backgroundColor());
}

} // namespace kr::ui
