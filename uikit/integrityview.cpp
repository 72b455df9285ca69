/*
 * Keeps a bounded list of transfer rates and paints it as bars, as a line or as a few lines of
 * text. A caller first sets the capacity with resetSamples, then feeds timings to setSample, which
 * turns them into rates; until then the capacity is 0 and samples are dropped. Neither call
 * requests a repaint, so new data shows at the next one. Painting flips the y axis, draws the
 * frame and then picks the view by graph type. The graph takes its scale from the highest stored
 * rate at each repaint, so a new sample can rescale the earlier ones.
 */
#include "uikit/integrityview.h"

#include "uikit/graphview.h"
#include "uikit/placeholders.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kr::ui {

namespace {

const QColor kGridColor = QColor::fromRgbF(0.55078125f, 0.55078125f, 0.55078125f, 1.0f);
const QColor kLineColor = QColor::fromRgbF(0.09375f, 0.96484375f, 0.09375f, 1.0f);

QPen squarePen(const QColor &color)
{
    // The square cap extends a line by half the pen width, 0.5 here, past both ends.
    QPen pen(color, 1.0);
    pen.setCapStyle(Qt::SquareCap);
    return pen;
}

QString localized(const char *text)
{
    return QCoreApplication::translate("KRIntegrityView", text);
}

// The starting values are also the result for an empty list. The minimum can start at 10000
// because setSample stores no rate above 3200.
struct Stats
{
    float maximum = 0;
    float minimum = 10000;
    double sum = 0;
};

Stats statsOf(const std::vector<float> &samples)
{
    Stats stats;
    for (float v : samples) {
        stats.maximum = std::max(stats.maximum, v);
        stats.minimum = std::min(stats.minimum, v);
        stats.sum += v;
    }
    return stats;
}

// The colour of a gradient's middle between its dark edges, for bars
// narrower than a pixel.
QColor meanColor(const QGradientStops &stops)
{
    // Needs at least two stops: the first is taken as the edge colour, the second as the middle.
    const QColor dark = stops.front().second;
    const QColor light = stops.at(1).second;
    return QColor::fromRgbF((dark.redF() + light.redF()) / 2,
                            (dark.greenF() + light.greenF()) / 2,
                            (dark.blueF() + light.blueF()) / 2);
}

} // namespace

KRIntegrityView::KRIntegrityView(QWidget *parent)
    : QWidget(parent)
{}

// The size recorded here is the reference for the plot height in drawGraph, which calls this
// itself when the gradients are still empty. Calling it again after a resize moves that reference.
void KRIntegrityView::awakeFromNib()
{
    m_gradients[0] = KRGraphView::barGradientForColor(Qt::red);
    m_gradients[1] = KRGraphView::barGradientForColor(Qt::blue);
    m_gradients[2] = KRGraphView::barGradientForColor(Qt::green);
    m_originalSize = size();
}

void KRIntegrityView::setGraphType(int64_t type)
{
    m_graphType = type;
    update();
}

void KRIntegrityView::resetSamples(int32_t capacity)
{
    m_testSamples.clear();
    // A negative capacity becomes 0; cast to size_t it would ask reserve for a huge amount.
    m_maxGraphSamples = std::max(0, capacity);
    m_testSamples.reserve(static_cast<size_t>(m_maxGraphSamples));
}

void KRIntegrityView::setSample(float timing)
{
    if (static_cast<int64_t>(m_testSamples.size()) >= m_maxGraphSamples) {
        return;
    }
    // A timing of 64 gives 3200 / 64 = 50. Raising timings below 1 to 1 avoids a division by zero
    // and caps the rate at 3200.
    m_testSamples.push_back(3200.0f / std::max(1.0f, timing));
}

// Steps through 5, 10, 50, 100, 500, 1000 and so on until fewer than 13 whole intervals fit. For
// 1000 slots: 1000 / 10 = 100 and 1000 / 50 = 20 are too many, 1000 / 100 = 10 is not, so the
// spacing is 100.
int64_t KRIntegrityView::verticalLineSpacing(int64_t slotCount)
{
    if (slotCount < 65) {
        return 5;
    }
    int64_t spacing = 10;
    bool timesFive = true;
    while (slotCount / spacing >= 13) {
        spacing *= timesFive ? 5 : 2;
        timesFive = !timesFive;
    }
    return spacing;
}

// Adds up two tests, so the index is the number of thresholds passed. With minimum 50 and maximum
// 100 they lie at 51 and 98: 50.5 gives 0, 75 gives 1 and 99 gives 2. When all samples are equal
// just the second test holds, and every bar gets index 1.
int KRIntegrityView::barColorIndex(float value, float minimum, float maximum)
{
    return (value >= 1.02f * minimum ? 1 : 0) + (value > 0.98f * maximum ? 1 : 0);
}

QString KRIntegrityView::summaryText() const
{
    if (m_testSamples.empty()) {
        // Before the first sample both extremes read 0.
        return fillPlaceholders(localized("Max %@ MiB/s Min %@ MiB/s"),
                                {graphNumber(0, 2), graphNumber(0, 2)});
    }
    const Stats stats = statsOf(m_testSamples);
    return fillPlaceholders(
        localized("Max %@ MiB/s Min %@ MiB/s Avg %@ MiB/s"),
        {graphNumber(stats.maximum, 2),
         graphNumber(stats.minimum, 2),
         graphNumber(stats.sum / static_cast<double>(m_testSamples.size()), 2)});
}

QString KRIntegrityView::rateText() const
{
    if (m_testSamples.empty()) {
        return {};
    }
    return fillPlaceholders(localized("%@ Megabytes per Second"),
                            {graphNumber(m_testSamples.back(), 2)});
}

QString KRIntegrityView::secondsPerMegabyteText() const
{
    if (m_testSamples.empty()) {
        return {};
    }
    // Reaches 1 when the latest rate is 1 or less, that is for timings from 3200 up: a timing of
    // 6400 is stored as 0.5 and reads as 2 seconds.
    const double perMegabyte = 1.0 / m_testSamples.back();
    if (perMegabyte >= 1.0) {
        return fillPlaceholders(localized("%@ Seconds per Megabyte"),
                                {graphNumber(perMegabyte, 2)});
    }
    return localized("Less than 1 Second per Megabyte");
}

void KRIntegrityView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // From here y counts upward from the bottom edge; the offsets in drawGraph and drawTable rely
    // on it.
    painter.translate(0, height());
    painter.scale(1, -1);
    const QRectF plot = KRDrawGraphFrame(painter, QRectF(QPointF(0, 0), QSizeF(size())));
    painter.fillRect(plot, Qt::white);
    if (m_graphType == 2) {
        drawTable(painter);
    } else {
        drawGraph(painter);
    }
}

void KRIntegrityView::drawGraph(QPainter &painter)
{
    if (m_gradients[0].isEmpty()) {
        awakeFromNib();
    }
    const double W = width();
    const double H = height();
    // At least one slot, so that xStep never divides by zero before a capacity is set. A width of
    // 591 with 100 slots gives steps of 500 / 100 = 5.
    const int64_t N = std::max<int64_t>(1, m_maxGraphSamples);
    const double xStep = (W - 91) / static_cast<double>(N);
    // The plot is 156 high at the recorded size and takes up whatever height the view gains or
    // loses: 100 more gives 256.
    const int P = static_cast<int>(H - m_originalSize.height() + 156);
    const Stats stats = statsOf(m_testSamples);
    const GraphScale scale = graphScale(stats.maximum);
    // Whole pixels per division, so the horizontal lines all stay on half-pixel positions.
    // heightOf uses the same R, which puts a rate of k steps exactly on grid line k.
    const int R = P / scale.divisions;
    const bool line = m_graphType == 1;
    const QFont font = graphFont(9);
    auto heightOf = [&](float v) { return static_cast<double>(v) * R / scale.step; };

    // Vertical grid lines.
    const int64_t spacing = verticalLineSpacing(N);
    // For 100 slots the spacing is 10: bars get 11 lines, the last closing the right edge, while
    // the line graph gets 10, since there is no sample at index 100. Its lines shift by a third of
    // a step to meet the sample points.
    const int64_t count = N / spacing + (line ? 0 : 1);
    const double vx0 = line ? 70.5 + xStep / 3 : 70.5;
    QPainterPath verticals;
    for (int64_t i = 0; i < count; ++i) {
        const double x = vx0 + static_cast<double>(i * spacing) * xStep;
        verticals.moveTo(x, 20.5);
        verticals.lineTo(x, scale.divisions * R + 34.5);
    }
    painter.setPen(squarePen(kGridColor));
    painter.drawPath(verticals);

    // Horizontal grid lines and their rates.
    QPainterPath horizontals;
    for (int k = 0; k <= scale.divisions; ++k) {
        const double y = 20.5 + k * R;
        horizontals.moveTo(20.5, y);
        horizontals.lineTo(static_cast<double>(N) * xStep + 72.5, y);
    }
    painter.drawPath(horizontals);
    for (int k = 1; k <= scale.divisions; ++k) {
        drawGraphText(painter,
                      QPointF(20, 20.5 + k * R - 10),
                      fillPlaceholders(localized("%@ MiB/s"), {graphNumber(k * scale.step, 2)}),
                      font);
    }

    const size_t held = m_testSamples.size();
    if (!line && held > 0) {
        if (xStep >= 2.0) {
            for (size_t i = 0; i < held; ++i) {
                const float v = m_testSamples[i];
                const int index = barColorIndex(v, stats.minimum, stats.maximum);
                KRGraphView::fillBar(
                    painter,
                    QRectF(70.5 + static_cast<double>(i) * xStep, 20.5, xStep, heightOf(v)),
                    m_gradients[index]);
            }
        } else {
            // Bars narrower than two pixels: each pixel column shows, at
            // every height, the colour of the last bar reaching it, as
            // drawing the bars in order would leave it.
            const QColor colors[3]
                = {meanColor(m_gradients[0]), meanColor(m_gradients[1]), meanColor(m_gradients[2])};
            const double left = 70.5;
            size_t end = held;
            // Goes from the newest bar back, painting just the part that rises above what is
            // already covered. Heights 30, 50, 40 in one column paint 0 to 40 for the last bar,
            // then 40 to 50 for the middle one, and nothing for the first.
            while (end > 0) {
                const auto column
                    = static_cast<int64_t>(std::floor(left + static_cast<double>(end - 1) * xStep));
                double covered = 0;
                size_t i = end;
                while (
                    i > 0
                    && static_cast<int64_t>(std::floor(left + static_cast<double>(i - 1) * xStep))
                           == column) {
                    --i;
                    const float v = m_testSamples[i];
                    const double h = heightOf(v);
                    if (h > covered) {
                        painter.fillRect(QRectF(static_cast<double>(column),
                                                20.5 + covered,
                                                std::max(1.0, xStep),
                                                h - covered),
                                         colors[barColorIndex(v, stats.minimum, stats.maximum)]);
                        covered = h;
                    }
                }
                // The newest bar left defines the column, so the inner loop takes at least that
                // one and end keeps shrinking.
                end = i;
            }
        }
    }

    if (line && held > 0) {
        const double x0 = 70.5 + xStep / 3;
        QPolygonF points;
        if (xStep >= 1.0) {
            points.reserve(static_cast<qsizetype>(held));
            for (size_t i = 0; i < held; ++i) {
                points << QPointF(x0 + static_cast<double>(i) * xStep,
                                  20.5 + heightOf(m_testSamples[i]));
            }
        } else {
            // Many samples per pixel column: its first, lowest, highest
            // and last points draw the same line.
            size_t i = 0;
            while (i < held) {
                const auto column
                    = static_cast<int64_t>(std::floor(x0 + static_cast<double>(i) * xStep));
                const size_t first = i;
                size_t lo = i, hi = i;
                while (i < held
                       && static_cast<int64_t>(std::floor(x0 + static_cast<double>(i) * xStep))
                              == column) {
                    if (m_testSamples[i] < m_testSamples[lo]) {
                        lo = i;
                    }
                    if (m_testSamples[i] > m_testSamples[hi]) {
                        hi = i;
                    }
                    ++i;
                }
                const size_t last = i - 1;
                // Lowest and highest go in sample order, so x never runs backwards. Rates 5, 9, 2,
                // 6 in a column give exactly those four points; an index that fills several roles
                // is simply repeated.
                for (size_t k : {first, std::min(lo, hi), std::max(lo, hi), last}) {
                    points << QPointF(x0 + static_cast<double>(k) * xStep,
                                      20.5 + heightOf(m_testSamples[k]));
                }
            }
        }
        painter.setPen(squarePen(kLineColor));
        painter.drawPolyline(points);
    }

    drawGraphText(painter, QPointF(72, 1.5), summaryText(), font);
}

void KRIntegrityView::drawTable(QPainter &painter)
{
    if (m_testSamples.empty()) {
        return;
    }
    // With y pointing up, the second text at y0 - 20 lies below the first.
    const double y0 = height() * 0.5 + 20;
    const QFont large = graphFont(18);
    drawGraphText(painter, QPointF(92, y0 + 1.5), rateText(), large);
    drawGraphText(painter, QPointF(92, y0 - 20 + 1.5), secondsPerMegabyteText(), large);
    drawGraphText(painter, QPointF(92, 3.5), summaryText(), graphFont(10));
}

} // namespace kr::ui
