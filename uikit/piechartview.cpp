/*
 * Draws a drive as a pie that is rendered into an image and painted from it until something marks
 * it stale. updateVolumeList turns row sizes into slice boundaries in radians, and hit testing,
 * titles and previews read those same boundaries. resizeSubviewsWithOldSize supplies the centre,
 * radius and band that drawRect and createPieImage share. A second view on top, made in
 * awakeFromNib, shows the preview wedge; it takes degrees and fractions of a turn, and its offset
 * comes from the last rendering of the pie.
 */
#include "uikit/piechartview.h"

#include "uikit/imagestore.h"
#include "uikit/style.h"

#include <QFont>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace kr::ui {

namespace {

// The full turn and half turn as the layout keeps them.
constexpr float kTwoPi = 6.2831853072f;
constexpr double kPi = 3.1415926536;
constexpr double kDegrees = 180.0 / M_PI;

QPointF onCircle(const QPointF &centre, double radius, double angle)
{
    return centre + QPointF(std::cos(angle), std::sin(angle)) * radius;
}

// Appends the arc from `from` to `to` (radians, counter-clockwise when `to`
// is larger) to `path`, in steps of at most a degree.
void appendArc(QPainterPath &path, const QPointF &centre, double radius, double from, double to)
{
    // A sweep of 0.1 radians is 5.73 degrees and takes 6 steps; the minimum of 2 covers tiny and
    // empty sweeps.
    const int steps = std::max(2, int(std::ceil(std::abs(to - from) * kDegrees)));
    // Step 0 draws a line from the path's current point to the start of the arc. wedgePath gets
    // its first straight edge this way; in arcPath that line has no length.
    for (int i = 0; i <= steps; ++i)
        path.lineTo(onCircle(centre, radius, from + (to - from) * i / steps));
}

QPainterPath wedgePath(const QPointF &centre, double radius, double from, double to)
{
    QPainterPath path(centre);
    appendArc(path, centre, radius, from, to);
    path.closeSubpath();
    return path;
}

QPainterPath arcPath(const QPointF &centre, double radius, double from, double to)
{
    QPainterPath path(onCircle(centre, radius, from));
    appendArc(path, centre, radius, from, to);
    return path;
}

QPen whitePen(double white, double alpha, double width)
{
    QPen pen(calibratedWhite(white, alpha), width);
    pen.setCapStyle(Qt::RoundCap);
    return pen;
}

} // namespace

// --- PieSliceView -------------------------------------------------------------

PieSliceView::PieSliceView(QWidget *parent)
    : KitView(parent)
    , m_sliceColor(QColor::fromRgbF(0, 0.95f, 0.05f, 0.15f))
{
    // The wedge lies over the pie, so mouse events have to pass through it for slices to stay
    // selectable during a preview.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PieSliceView::setRadius(double radius)
{
    m_radius = radius;
    update();
}

void PieSliceView::setColor(const QColor &color)
{
    m_sliceColor = color;
    update();
}

void PieSliceView::setAlignment(int alignment)
{
    m_alignment = alignment;
    update();
}

void PieSliceView::setOffset(const QPointF &offset)
{
    m_offset = offset;
    update();
}

void PieSliceView::setUseOffset(bool use)
{
    m_useOffset = use;
    update();
}

void PieSliceView::setHatched(bool hatched)
{
    m_hatched = hatched;
    update();
}

void PieSliceView::setStartAngle(double startAngle, double percentage)
{
    m_startAngle = startAngle;
    m_percentage = percentage;
    update();
}

QPointF PieSliceView::wedgeCentre() const
{
    const QRectF b = bounds();
    const double m = std::min(b.width(), b.height());
    double x = m / 2;
    if (m_alignment & Right)
        x = b.width() - m / 2;
    else if (m_alignment & HorizontalCentre)
        x = b.width() / 2;
    double y = m / 2;
    if (m_alignment & Top)
        y = b.height() - m / 2;
    else if (m_alignment & VerticalCentre)
        y = b.height() / 2;
    return {x, y};
}

double PieSliceView::wedgeRadius() const
{
    // With the default 0.8 this is 0.4 of the shorter side, the proportion the pie uses too: 80
    // for a shorter side of 200.
    return std::min(width(), height()) / 2.0 * m_radius;
}

void PieSliceView::drawRect(QPainter &painter, const QRectF &dirtyRect)
{
    // The view has no background of its own: the pie shows through.
    (void) dirtyRect;
    if (m_percentage == 0)
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    QPointF centre = wedgeCentre();
    const double r = wedgeRadius();
    double from = m_startAngle;
    double to = m_startAngle + m_percentage * 360;
    QBrush brush;
    if (m_percentage > 0) {
        if (m_useOffset)
            centre += m_offset;
        const QImage pattern = m_hatched ? imageNamed(QStringLiteral("GreenHatched")) : QImage();
        brush = pattern.isNull() ? QBrush(QColor::fromRgbF(0, 1, 0, 0.5)) : QBrush(pattern);
    } else {
        centre += m_offset;
        // A loss runs clockwise from its start, so the ends are swapped to keep the sweep
        // counter-clockwise. Start 90 with -0.25 gives 90 to 0, drawn as 0 to 90.
        std::swap(from, to);
        const QImage pattern = m_hatched ? imageNamed(QStringLiteral("RedHatched")) : QImage();
        brush = pattern.isNull() ? QBrush(QColor::fromRgbF(1, 0, 0, 0.5)) : QBrush(pattern);
    }
    painter.fillPath(wedgePath(centre, r, from / kDegrees, to / kDegrees), brush);
}

// --- PieChartDriveView --------------------------------------------------------

PieChartDriveView::PieChartDriveView(QWidget *parent)
    : KitView(parent)
{
    m_sliceAngles = {0.0f, kTwoPi};
}

PieChartDriveView::~PieChartDriveView() = default;

void PieChartDriveView::awakeFromNib()
{
    m_noSelected = 0;
    m_slices = 1;
    m_sliceAngles = {0.0f, kTwoPi};
    m_allowSelecting = true;
    m_updatePieImage = true;
    m_showArrow = false;
    if (!m_sliceView) {
        m_sliceView = new PieSliceView(this);
        setFrame(m_sliceView, QRectF());
    }
    m_sliceView->hide();
    resizeSubviewsWithOldSize(size());
}

void PieChartDriveView::setEmptyTitle(const QString &title)
{
    m_emptyTitle = title;
    m_updatePieImage = true;
    update();
}

void PieChartDriveView::setInfoView(QWidget *view)
{
    m_infoView = view;
    resizeSubviewsWithOldSize(size());
}

void PieChartDriveView::updateVolumeList(const std::vector<PieRow> &rows)
{
    // Marked here because selectItemAIndex marks the image only when the index changes, and new
    // rows may keep it.
    m_updatePieImage = true;
    m_volumeList = rows;
    m_slices = rows.empty() ? 1 : int(rows.size());
    m_sliceAngles.assign(size_t(m_slices) + 1, 0.0f);
    m_sliceAngles.front() = 0.0f;
    m_sliceAngles.back() = kTwoPi;
    m_fullVolumeSize = 0;
    if (!rows.empty()) {
        double total = 0;
        for (const PieRow &row : rows)
            total += row.size;
        // A slice gets at least about 0.05 radians' worth of blocks, so tiny partitions stay
        // visible and clickable; from 126 rows on the average size is the minimum instead. Rows of
        // 1000 and 0 blocks give a minimum of 7.96, a full size of 1007.96 and a second slice of
        // 0.0496 radians.
        const double minimum
            = kTwoPi / m_slices > 0.05 ? total * 0.05 / double(kTwoPi) : total / m_slices;
        for (const PieRow &row : rows)
            m_fullVolumeSize += std::max(minimum, row.size);
        // Each boundary adds its row's share to the previous one; the last stays at exactly
        // kTwoPi, so rounding leaves no gap. If every size is 0, the inner boundaries stay 0 and
        // the last slice fills the circle.
        if (m_fullVolumeSize > 0)
            for (int i = 0; i + 1 < m_slices; ++i)
                m_sliceAngles[size_t(i) + 1] = float(double(m_sliceAngles[size_t(i)])
                                                     + std::max(minimum, rows[size_t(i)].size)
                                                           / m_fullVolumeSize * double(kTwoPi));
    }
    int64_t first = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].type != QLatin1String("Apple_Free")) {
            first = int64_t(i);
            break;
        }
    selectItemAIndex(first);
    update();
}

void PieChartDriveView::selectItemAIndex(int64_t index)
{
    if (index != m_noSelected) {
        // Sent while m_noSelected still holds the old index, so observers can read it before it
        // goes.
        emit selectionIndexWillChange();
        m_noSelected = index;
        emit selectionIndexChanged(index);
        if (index >= 0) {
            // update only schedules a paint, so the mark set after it is still in time.
            update();
            m_updatePieImage = true;
        }
    } else if (index == 0) {
        // Observers refresh after a reload that kept the first slice.
        emit selectionIndexWillChange();
        emit selectionIndexChanged(index);
    }
}

void PieChartDriveView::setUpdatePieChart(bool updatePie)
{
    if (updatePie) {
        m_updatePieImage = true;
        update();
    }
}

void PieChartDriveView::setShowArrow(bool show)
{
    m_showArrow = show;
    update();
}

void PieChartDriveView::selectVolume(const QPointF &point)
{
    if (m_radius <= 0)
        return;
    // Offsets in units of the radius, so d is 1 on the rim. They are taken from the pie's own
    // centre, not from the pulled-out position of the selected slice.
    const float u = float((point.x() - m_center.x()) / m_radius);
    const float v = float((point.y() - m_center.y()) / m_radius);
    const float d = std::sqrt(u * u + v * v);
    if (d > 1.0f)
        return;
    // At the centre the angle is undefined and no boundary lies below it.
    float a = std::acos(u / d);
    // acos covers only the upper half turn, so below the centre the angle is mirrored. Straight
    // down gives acos(0) = 1.571, then 6.283 - 1.571 = 4.712.
    if (v / d < 0)
        a = kTwoPi - a;
    // The last boundary below the angle wins: with boundaries 0, 2, 4 and 6.283, an angle of 3
    // selects slice 1. At the centre the angle is NaN, each comparison fails and slice 0 is taken.
    int64_t slice = 0;
    for (int i = 0; i < m_slices; ++i)
        if (m_sliceAngles[size_t(i)] < a)
            slice = i;
    selectItemAIndex(slice);
    update();
}

void PieChartDriveView::mousePressEvent(QMouseEvent *event)
{
    m_tracking = m_allowSelecting && event->button() == Qt::LeftButton;
    event->accept();
}

void PieChartDriveView::mouseMoveEvent(QMouseEvent *event)
{
    if (m_tracking && m_allowSelecting && (event->buttons() & Qt::LeftButton))
        selectVolume(convertFromWidget(event->position()));
    event->accept();
}

void PieChartDriveView::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_tracking && m_allowSelecting && event->button() == Qt::LeftButton)
        selectVolume(convertFromWidget(event->position()));
    m_tracking = false;
    event->accept();
}

void PieChartDriveView::resizeEvent(QResizeEvent *event)
{
    KitView::resizeEvent(event);
    resizeSubviewsWithOldSize(event->oldSize().isValid() ? QSizeF(event->oldSize()) : QSizeF());
}

void PieChartDriveView::resizeSubviewsWithOldSize(const QSizeF &oldSize)
{
    if (std::floor(bounds().height()) != std::floor(oldSize.height()))
        m_updatePieImage = true;
    const QRectF frame = parentWidget() ? frameOf(this) : QRectF(QPointF(0, 0), QSizeF(size()));
    m_radius = 0.4 * std::min(frame.width(), frame.height());
    // The vertical middle serves as x too, which keeps the pie at the left. At y 0, a frame of 500
    // by 200 gives centre (100, 100) and radius 80, and the panel starts at x = 190.
    const double c = frame.y() + frame.height() / 2;
    m_center = QPointF(c, c);
    m_barHeight = m_infoView ? m_infoView->height() + 16 : 16;
    m_barCenter = m_center.y();
    if (m_infoView) {
        const QRectF info = frameOf(m_infoView);
        setFrame(m_infoView,
                 QRectF(std::floor(m_radius + m_center.x() + 10),
                        std::floor(m_barCenter - info.height() / 2),
                        info.width(),
                        info.height()));
    }
    if (m_sliceView)
        setFrame(m_sliceView, bounds());
}

void PieChartDriveView::drawRect(QPainter &painter, const QRectF &dirtyRect)
{
    (void) dirtyRect;
    painter.setRenderHint(QPainter::Antialiasing);
    // The band from the pie's rim to the right edge.
    const QRectF b = bounds();
    const double upper = m_barCenter + m_barHeight / 2;
    const double lower = m_barCenter - m_barHeight / 2;
    const double rim = m_radius + 3;
    if (rim > 0) {
        QPainterPath band(QPointF(b.right(), upper));
        band.lineTo(b.right(), lower);
        // asin stays on the right half of the circle, where the band meets the pie. With a rim of
        // 100 and a band 60 high, the arc runs from asin(-0.3) = -0.305 to 0.305. A band taller
        // than the rim circle would push the ratio past 1 and give NaN, hence the clamp.
        const double from = std::asin(std::clamp((lower - m_center.y()) / rim, -1.0, 1.0));
        const double to = std::asin(std::clamp((upper - m_center.y()) / rim, -1.0, 1.0));
        appendArc(band, m_center, rim, from, to);
        band.closeSubpath();
        painter.fillPath(band, calibratedWhite(0.2));
    }
    if (m_updatePieImage)
        createPieImage(int(std::lround(b.height())));
    if (!m_pieImage.isNull())
        drawImageUpright(
            painter, QRectF(0, 0, m_pieImage.width(), m_pieImage.height()), m_pieImage);
}

void PieChartDriveView::createPieImage(int side)
{
    ++m_renders;
    side = std::max(side, 1);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Flips the image to y-up so that m_center, m_radius and the slice angles apply unchanged;
    // text then needs drawTextUpright.
    p.translate(0, side);
    p.scale(1, -1);

    const double r = m_radius;
    const QPointF c = m_center;
    const int64_t sel = m_noSelected >= 0 && m_noSelected < m_slices ? m_noSelected : -1;
    auto angle = [this](int64_t i) { return double(m_sliceAngles[size_t(i)]); };
    auto isFree = [this](int64_t i) {
        return size_t(i) < m_volumeList.size()
               && m_volumeList[size_t(i)].type == QLatin1String("Apple_Free");
    };

    // 1. The slices but the selected one.
    if (m_slices >= 2)
        for (int64_t i = 0; i < m_slices; ++i)
            if (i != sel)
                p.fillPath(wedgePath(c, r, angle(i), angle(i + 1)),
                           calibratedWhite(isFree(i) ? 0.11 : 0.27, 0.75));
    // 2. The rim of every slice but the selected one.
    p.setPen(whitePen(1.0, 0.8, 2.5));
    // With a selection, the rim runs from that slice's end round to its start one turn later: a
    // slice from 1 to 2 radians leaves an arc from 2 to 7.283.
    p.setBrush(Qt::NoBrush);
    if (sel < 0)
        p.drawEllipse(c, r, r);
    else
        p.drawPath(arcPath(c, r, angle(sel + 1), angle(sel) + kTwoPi));
    // 3. The separators.
    for (int64_t i = 0; i < m_slices; ++i) {
        const bool thin = i == sel || (sel >= 0 && i == sel + 1);
        p.setPen(whitePen(1.0, 1.0, thin ? 1.0 : 1.5));
        p.drawLine(c, onCircle(c, r, angle(i)));
    }
    // 4. The arrow towards the panel.
    if (m_slices >= 2 && m_showArrow && r > 0) {
        const double h = m_barHeight / 2;
        const double bAngle = std::asin(std::clamp(h / (r + 5), -1.0, 1.0));
        QPainterPath line(c);
        line.lineTo(onCircle(c, r, 0));
        appendArc(line, c, r, 0, std::asin(std::clamp(h / r, -1.0, 1.0)));
        p.setPen(whitePen(1.0, 1.0, 5));
        p.drawPath(line);
        // The head's base crosses the rim at bAngle and its tip lies 20 points further along the
        // rim. With h = 30 and r = 80, bAngle is asin(30 / 85) = 0.361 and the tip is at 0.25 +
        // 0.361 = 0.611.
        QPainterPath head(onCircle(c, r, 20 / r + bAngle));
        head.lineTo(onCircle(c, r - 10, bAngle));
        head.lineTo(onCircle(c, r + 10, bAngle));
        head.closeSubpath();
        p.fillPath(head, Qt::white);
    }
    if (m_slices != 1) {
        // 5a. The selected slice, pulled out.
        if (sel >= 0 && m_sliceView) {
            // The slice moves a tenth of the radius outwards along its middle angle. The preview
            // wedge gets the same offset, so it can line up with the pulled-out slice.
            const double middle = (angle(sel) + angle(sel + 1)) / 2;
            const QPointF d = QPointF(std::cos(middle), std::sin(middle)) * r * 0.1;
            m_sliceView->setOffset(d);
            const QPointF cs = c + d;
            p.fillPath(wedgePath(cs, r, angle(sel), angle(sel + 1)), calibratedWhite(0.67, 0.75));
            p.setPen(whitePen(1.0, 1.0, 1.5));
            p.drawLine(cs, onCircle(cs, r, angle(sel)));
            p.drawLine(cs, onCircle(cs, r, angle(sel + 1)));
            p.setPen(whitePen(0.39, 0.75, 2.5));
            p.drawPath(arcPath(cs, r, angle(sel), angle(sel + 1)));
        }
        // 5b. Titles on the slices wide enough for them.
        for (int64_t i = 0; i < m_slices; ++i)
            if ((angle(i + 1) - angle(i)) * r > 60)
                drawSliceTitle(p, i);
    } else {
        // 6. One slice: the whole disc.
        p.setPen(Qt::NoPen);
        p.setBrush(calibratedWhite(0.5));
        p.drawEllipse(c, r, r);
        p.setBrush(Qt::NoBrush);
        p.setPen(whitePen(1.0, 0.8, 2.5));
        p.drawEllipse(c, r, r);
        drawSliceTitle(p, m_noSelected);
    }
    p.end();
    m_pieImage = image;
    m_updatePieImage = false;
}

QString PieChartDriveView::sliceTitle(int64_t index) const
{
    if (m_volumeList.empty() || index < 0 || size_t(index) >= m_volumeList.size())
        return m_emptyTitle;
    const PieRow &row = m_volumeList[size_t(index)];
    // Both texts go in with one arg call, so a "%2" inside a name is not taken for the size
    // placeholder.
    return (row.bootable ? QStringLiteral("%1 *\n%2") : QStringLiteral("%1\n%2"))
        .arg(row.displayName, row.sizeText);
}

void PieChartDriveView::drawSliceTitle(QPainter &painter, int64_t index)
{
    const QString text = sliceTitle(index);
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(Qt::white);
    QPointF anchor = m_center;
    if (m_slices != 1 && index >= 0 && index < m_slices) {
        const double a0 = m_sliceAngles[size_t(index)];
        const double a1 = m_sliceAngles[size_t(index) + 1];
        const double x = (a0 + a1) / 2;
        const double s = std::sin(x);
        const double span = a1 - a0;
        // Narrow slices push their title outwards, more so near the top and bottom; from half a
        // turn up it sits at half the radius. For a quarter slice centred at 90 degrees, f is 0.5
        // and k = 0.5 * 3.5 * 0.1 + 0.5 = 0.675.
        const double f = std::min(1.0, (kPi - span) / kPi);
        const double k = std::max(f, 0.0) * (std::abs(s) * 1.5 + 2.0) * 0.1 + 0.5;
        anchor = m_center + QPointF(std::cos(x), s) * k * m_radius;
    }
    const double width = 0.9 * m_radius;
    const QRectF measured = QFontMetricsF(font).boundingRect(
        QRectF(0, 0, std::max(width, 1.0), 10000), Qt::AlignHCenter | Qt::TextWordWrap, text);
    const QRectF box(
        anchor.x() - width / 2, anchor.y() - measured.height() / 2, width, measured.height());
    drawTextUpright(painter, box, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap, text);
}

void PieChartDriveView::showPreview()
{
    if (!m_sliceView)
        return;
    setFrame(m_sliceView, bounds());
    if (m_sliceView->isHidden()) {
        m_sliceView->show();
        m_sliceView->raise();
    }
}

void PieChartDriveView::showResizeToSize(double size, double shiftBy)
{
    showPreview();
    if (!m_sliceView)
        return;
    const int64_t s = m_noSelected;
    const bool valid = s >= 0 && size_t(s) < m_volumeList.size() && s < m_slices;
    const double current = valid ? m_volumeList[size_t(s)].size : 0;
    const double a0 = valid ? m_sliceAngles[size_t(s)] * kDegrees : 0;
    const double a1 = valid ? m_sliceAngles[size_t(s) + 1] * kDegrees : 0;
    // m_fullVolumeSize counts small rows at their enlarged size, so fractions of it match the
    // scale of the drawn angles. The 1 avoids a division by zero.
    const double full = m_fullVolumeSize > 0 ? m_fullVolumeSize : 1;
    const double target = size < 1 ? current : size;
    // Growth shows only the gained blocks, in green, from the slice's end. From 250 to 300 of 1000
    // blocks without a shift, with a1 at 90, the wedge covers 90 to 108 degrees.
    if (target > current) {
        m_sliceView->setUseOffset(false);
        m_sliceView->setStartAngle(a1 + shiftBy / full * 360, (target - current) / full);
    } else if (shiftBy != 0) {
        // A shift without growth shows the whole partition at its new place. The pull-out offset
        // stays while the shift is under half the size: 200 blocks moved by 50 keep it, moved by
        // 100 they do not.
        m_sliceView->setUseOffset(target / 2 > std::abs(shiftBy));
        m_sliceView->setStartAngle(a0 + shiftBy / full * 360, target / full);
    } else {
        // Shrinking has a negative extent, so the red wedge runs back from the slice's end: 250 to
        // 200 of 1000 blocks with a1 at 90 covers 72 to 90 degrees. Equal sizes draw nothing.
        m_sliceView->setUseOffset(true);
        m_sliceView->setStartAngle(a1, (target - current) / full);
    }
}

void PieChartDriveView::showAddParition(double size)
{
    showPreview();
    if (!m_sliceView)
        return;
    const int64_t s = m_noSelected;
    const bool valid = s >= 0 && size_t(s) < m_volumeList.size() && s < m_slices;
    const double current = valid ? m_volumeList[size_t(s)].size : 0;
    const double a0 = valid ? m_sliceAngles[size_t(s)] * kDegrees : 0;
    const double full = m_fullVolumeSize > 0 ? m_fullVolumeSize : 1;
    // The new volume begins where the free slice begins: 100 of 1000 blocks is a wedge of 36
    // degrees. A size below 1 previews the slice's whole size.
    m_sliceView->setUseOffset(true);
    m_sliceView->setStartAngle(a0, (size < 1 ? current : size) / full);
}

void PieChartDriveView::hideResize()
{
    if (!m_sliceView)
        return;
    m_sliceView->hide();
    m_sliceView->setStartAngle(0, 0);
}

} // namespace kr::ui
