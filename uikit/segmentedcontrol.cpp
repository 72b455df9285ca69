/*
 * Runs a row of segments of which at most one is selected. Child buttons take the input and a
 * button group holds the selection, while the control itself paints the cells in one pass, clipped
 * to a rounded outline. The state flows from button to cell inside paintEvent, so a change in a
 * button has to trigger an update of the control. Button ids equal segment indexes, and the
 * selection methods depend on that.
 */
#include "uikit/segmentedcontrol.h"

#include "uikit/drawinghelpers.h"
#include "uikit/kitview.h"

#include <QPainter>

namespace kr::ui {

namespace {

// A segment: a checkable button that its control paints.
class SegmentButton : public CellButton
{
public:
    SegmentButton(std::unique_ptr<ButtonCell> cell, QWidget *parent)
        : CellButton(std::move(cell), parent)
    {
        setCheckable(true);
    }

protected:
    // Left empty because children paint after their parent: a button drawing itself here would
    // cover the control's clipped picture.
    void paintEvent(QPaintEvent *) override {}
};

} // namespace

QMSegmentedCell::QMSegmentedCell()
{
    setBezelStyle(BezelTexturedSquare);
}

std::unique_ptr<ButtonCell> QMSegmentedCell::clone() const
{
    return std::unique_ptr<ButtonCell>(new QMSegmentedCell(*this));
}

std::unique_ptr<ButtonCell> QMITSegmentedCell::clone() const
{
    return std::unique_ptr<ButtonCell>(new QMITSegmentedCell(*this));
}

void QMITSegmentedCell::drawBezelWithFrame(QPainter &painter,
                                           const QRectF &frame,
                                           const CellContext &)
{
    Gradient gradient(calibratedWhite(254 / 255.0), calibratedWhite(171 / 255.0));
    // Selection is tested first, so a selected segment looks the same while pressed. The pressed
    // gradient starts 0.1 lighter and ends in the same colour.
    if (state() != 0)
        gradient
            = Gradient(calibratedRgb(0.4471, 0.4392, 0.4471), calibratedRgb(0.651, 0.6549, 0.6549));
    else if (isHighlighted())
        gradient
            = Gradient(calibratedRgb(0.5471, 0.5392, 0.5471), calibratedRgb(0.651, 0.6549, 0.6549));
    gradient.fillRect(painter, frame, 90);
}

QImage QMITSegmentedCell::invertedImage(const QImage &image)
{
    // Inverts on straight alpha, where colour does not depend on opacity: black at alpha 128
    // becomes white at alpha 128, and the last conversion then stores its channels as 128.
    QImage inverted = image.convertToFormat(QImage::Format_ARGB32);
    inverted.invertPixels(QImage::InvertRgb);
    return inverted.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void QMITSegmentedCell::drawImage(QPainter &painter,
                                  const QImage &image,
                                  const QRectF &f,
                                  const CellContext &)
{
    if (image.isNull())
        return;
    // The inverted picture stands out on the dark gradients that drawBezelWithFrame uses for these
    // same two states; the etched shadow is dimmed to match.
    const bool dark = state() != 0 || isHighlighted();
    const QImage picture = dark ? invertedImage(image) : image;
    const Shadow shadow
        = NSShadowAdditions::etchedTextShadowWithColor(calibratedWhite(dark ? 0.35 : 0.9));
    // Centred at its own size, without scaling. The floor keeps the offset whole: an image 17 wide
    // in a frame of 30 starts 6 in, not 6.5.
    const QRectF rect(f.x() + std::floor((f.width() - image.width()) / 2),
                      f.y() + std::floor((f.height() - image.height()) / 2),
                      image.width(),
                      image.height());
    drawWithShadow(painter, shadow, [&](QPainter &p) { drawImageUpright(p, rect, picture); });
}

QMSegmentedControl::QMSegmentedControl(QWidget *parent, BuildOrigin)
    : QMSegmentedControl(parent, [] { return std::make_unique<QMSegmentedCell>(); })
{}

QMSegmentedControl::QMSegmentedControl(QWidget *parent, CellFactory cellClass)
    : QWidget(parent)
    , m_cellClass(std::move(cellClass))
{
    m_group.setExclusive(true);
    // idClicked reports clicks by the user, also on the segment already selected.
    // setSelectedSegment goes through setChecked and so does not emit segmentChosen.
    connect(&m_group, &QButtonGroup::idClicked, this, [this](int id) { emit segmentChosen(id); });
    // Calls the cell factory, so m_cellClass has to be in place by now.
    setSegmentCount(1);
}

QMSegmentedControl::~QMSegmentedControl() = default;

QColor QMSegmentedControl::backgroundColor() const
{
    return calibratedRgb(0, 1, 0);
}

void QMSegmentedControl::setSegmentCount(int count)
{
    if (count < 1)
        return;
    while (segmentCount() < count) {
        auto *button = new SegmentButton(m_cellClass(), this);
        // The id is the count before the button is appended, which is its index. Adding and
        // removing at the end keeps ids and indexes equal.
        m_group.addButton(button, segmentCount());
        for (auto signal : {&QAbstractButton::pressed, &QAbstractButton::released})
            connect(button, signal, this, qOverload<>(&QWidget::update));
        connect(button, &QAbstractButton::toggled, this, qOverload<>(&QWidget::update));
        // A child created after its parent is already visible stays hidden until shown explicitly.
        button->show();
        m_segments.push_back(button);
    }
    while (segmentCount() > count) {
        QAbstractButton *last = m_segments.back();
        // Taken out of the list and the group before deletion, so neither keeps a pointer to a
        // dead button.
        m_segments.pop_back();
        m_group.removeButton(last);
        delete last;
    }
    layoutSegments();
}

void QMSegmentedControl::layoutSegments()
{
    if (m_segments.empty())
        return;
    // segmentFrame reads this size, so it is set before the loop. It has to be worked out again
    // whenever the width or the count changes.
    m_cellSize = QSizeF(std::floor(double(width()) / segmentCount()), height());
    for (int i = 0; i < segmentCount(); ++i)
        m_segments[i]->setGeometry(segmentFrame(i).toRect());
    update();
}

void QMSegmentedControl::resizeEvent(QResizeEvent *)
{
    layoutSegments();
}

QRectF QMSegmentedControl::segmentFrame(int segment) const
{
    // The added 1 leaves a gap between neighbours where the background shows. With a width of 92
    // and three segments the cells are 30 wide and start at 0, 31 and 62.
    return QRectF(segment * (m_cellSize.width() + 1), 0, m_cellSize.width(), m_cellSize.height());
}

int QMSegmentedControl::selectedSegment() const
{
    // Gives -1 while no segment is checked, as after construction.
    return m_group.checkedId();
}

void QMSegmentedControl::setSelectedSegment(int index)
{
    // An index out of range leaves the selection alone, so -1 does not clear it.
    if (index < 0 || index >= segmentCount())
        return;
    m_segments[index]->setChecked(true);
    update();
}

ButtonCell *QMSegmentedControl::cellAt(int segment) const
{
    if (segment < 0 || segment >= segmentCount())
        return nullptr;
    // The cast holds because setSegmentCount puts nothing but SegmentButton objects in the list.
    return static_cast<CellButton *>(m_segments[segment])->cell();
}

QAbstractButton *QMSegmentedControl::segmentButton(int segment) const
{
    if (segment < 0 || segment >= segmentCount())
        return nullptr;
    return m_segments[segment];
}

void QMSegmentedControl::setImage(const QImage &image, int segment)
{
    if (ButtonCell *cell = cellAt(segment)) {
        cell->setImage(image);
        // setLabel sets NoImage instead, so the later of the two calls decides whether the segment
        // shows a picture or text.
        cell->setImagePosition(CellImagePosition::ImageOnly);
        update();
    }
}

QImage QMSegmentedControl::imageForSegment(int segment) const
{
    const ButtonCell *cell = cellAt(segment);
    return cell ? cell->image() : QImage();
}

void QMSegmentedControl::setLabel(const QString &label, int segment)
{
    if (ButtonCell *cell = cellAt(segment)) {
        cell->setTitle(label);
        cell->setImagePosition(CellImagePosition::NoImage);
        update();
    }
}

QString QMSegmentedControl::labelForSegment(int segment) const
{
    const ButtonCell *cell = cellAt(segment);
    return cell ? cell->title() : QString();
}

void QMSegmentedControl::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = RoundRectAdditions::bezierPathWithRoundRectInRect(
        QMDrawingUtilities::prepareRectForRoundedCorners(QRectF(rect())),
        float(cornerRadius()),
        RoundRectAllCorners);
    painter.fillPath(path, backgroundColor());
    painter.save();
    painter.setClipPath(path);
    for (int i = 0; i < segmentCount(); ++i) {
        QAbstractButton *button = m_segments[i];
        ButtonCell *cell = cellAt(i);
        // The cells are brought up to date here, just before drawing; states set on them elsewhere
        // are overwritten.
        cell->setHighlighted(button->isDown());
        cell->setState(button->isChecked() ? 1 : 0);
        cell->setEnabled(isEnabled());
        const QRectF frame = segmentFrame(i);
        cell->drawWithFrame(
            painter, frame, CellContext{true, QRectF(rect()), false, false, false, this});
    }
    // Lifts the clip before the outline is stroked, as it would cut off the outer half of the
    // line.
    painter.restore();
    painter.setPen(QPen(backgroundColor(), 1));
    painter.drawPath(path);
}

QMITSegmentedControl::QMITSegmentedControl(QWidget *parent, BuildOrigin)
    : QMSegmentedControl(parent, [] { return std::make_unique<QMITSegmentedCell>(); })
{}

} // namespace kr::ui
