/*
 * Plots ten measured speeds against ten profile speeds as bars, lines or a table, and supplies the
 * popups that choose a test. Timings are turned into speeds as they arrive, so the drawing code
 * handles speeds only. Painting flips the painter to put the origin at the bottom left, draws the
 * frame and passes control to the graph or the table. Both layouts are fixed at the size recorded
 * by awakeFromNib and stretched by the growth since then, so that call must come before the first
 * painting.
 */
#include "uikit/graphview.h"

#include "uikit/placeholders.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kr::ui {

namespace {

const QColor kGridColor = QColor::fromRgbF(0.55078125f, 0.55078125f, 0.55078125f, 1.0f);
const QColor kProfileLineColor = QColor::fromRgbF(0.0f, 0.0f, 0.96484375f, 1.0f);
const QColor kMeasuredLineColor = QColor::fromRgbF(0.09375f, 0.96484375f, 0.09375f, 1.0f);

// One row of the block-size popup; its position in the table is the popup's index.
struct SizeItem
{
    const char *title;
    uint32_t bytes;
};
const SizeItem kSizes[10] = {
    {"32KiB", 32768},
    {"64KiB", 65536},
    {"128KiB", 131072},
    {"256KiB", 262144},
    {"512KiB", 524288},
    {"1MiB", 1048576},
    {"2MiB", 2097152},
    {"4MiB", 4194304},
    {"8MiB", 8388608},
    {"16MiB", 16777216},
};

// One row of the duration popup, holding the two values that testTime and sleepTime return for the
// same index.
struct TimeItem
{
    const char *title;
    uint32_t seconds;
    uint32_t sleep;
};
const TimeItem kTimes[5] = {
    {"1 minute", 60, 0},
    {"5 minutes", 300, 0},
    {"30 minutes", 1800, 1},
    {"1 hour", 3600, 2},
    {"1 day", 86400, 6},
};

// The order must match the titles in initTestTypePopup, as the popup's index selects the name
// here.
const char *const kTestTypes[4] = {"sustread", "suswrite", "randread", "randwrite"};

QPen gridPen(const QColor &color)
{
    QPen pen(color, 1.0);
    pen.setCapStyle(Qt::SquareCap);
    return pen;
}

// Clearing first means that filling a popup again does not duplicate its entries.
void fillPopup(QComboBox *popup, std::initializer_list<const char *> titles)
{
    popup->clear();
    for (const char *title : titles) {
        popup->addItem(QCoreApplication::translate("KRGraphMenus", title));
    }
}

} // namespace

QColor disabledControlTextColor()
{
    // Black at a quarter strength: drawn over other lines it leaves them
    // as they were, as the graph frame relies on for its top edge.
    return QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.25f);
}

// Places the edges from the width and height alone, so the rectangle must start at the painter's
// origin, as in paintEvent. A size of 400 by 200 puts the strokes at 0.5, 399.5 and 199.5 and
// returns the interior from (1, 1), 398 by 198.
QRectF KRDrawGraphFrame(QPainter &painter, const QRectF &rect)
{
    const double w = rect.width();
    const double h = rect.height();
    painter.save();
    QPen pen(Qt::black, 1.0);
    pen.setCapStyle(Qt::SquareCap);
    pen.setJoinStyle(Qt::BevelJoin);

    // The strokes run along the centres of the outermost pixels, so that
    // all four edges lie inside a view of the rectangle's size.
    const double l = 0.5;
    const double b = 0.5;
    const double r = w - 0.5;
    const double t = h - 0.5;
    QPainterPath top;
    // With y growing upwards, t is the upper edge on screen.
    top.moveTo(l, t);
    top.lineTo(r, t);
    top.closeSubpath();
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(top);

    QPainterPath rest;
    rest.moveTo(l, t);
    rest.lineTo(l, b);
    rest.lineTo(r, b);
    rest.lineTo(r, t);
    // Closing the path runs along the top again in the translucent colour, over the black line
    // already there.
    rest.closeSubpath();
    pen.setColor(disabledControlTextColor());
    painter.setPen(pen);
    painter.drawPath(rest);
    painter.restore();
    return rect.adjusted(1, 1, -1, -1);
}

// The family is looked up once, on the first call, and kept: Arial, then Helvetica, then the
// system's general font. Sizes are whole pixels and at least 1, so 0.3 still gives a usable font.
QFont graphFont(double size, bool bold)
{
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        for (const char *name : {"Arial", "Helvetica"}) {
            if (families.contains(QLatin1String(name), Qt::CaseInsensitive)) {
                return QString::fromLatin1(name);
            }
        }
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    font.setBold(bold);
    return font;
}

// Under the flipped transform the glyphs would come out upside down, so the point is mapped to the
// device first and the text drawn without a transform. Raising the baseline by the descent makes
// the point the bottom left of the text.
void drawGraphText(QPainter &painter, const QPointF &point, const QString &text, const QFont &font)
{
    const QPointF device = painter.transform().map(point);
    const QFontMetricsF metrics(font);
    painter.save();
    painter.resetTransform();
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPointF(device.x(), device.y() - metrics.descent()), text);
    painter.restore();
}

// Formats with English separators and drops trailing zeros: 1234.5 with two digits gives "1,234.5"
// and 3 gives "3". Infinite and undefined values become "0".
QString graphNumber(double value, int fractionDigits)
{
    if (!std::isfinite(value)) {
        return QStringLiteral("0");
    }
    QLocale locale(QLocale::English);
    QString text = locale.toString(value, 'f', fractionDigits);
    // Without a decimal point the zeros are significant, so that "100" is left alone.
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0'))) {
            text.chop(1);
        }
        if (text.endsWith(QLatin1Char('.'))) {
            text.chop(1);
        }
    }
    // A small negative value such as -0.001 rounds to "-0.00", which the stripping above turns
    // into "-0".
    if (text == QLatin1String("-0")) {
        text = QStringLiteral("0");
    }
    return text;
}

// Above 26 the step doubles until the maximum is at most 6.5 steps. With a step of 8, a maximum of
// 30 gets 4 divisions, 40 gets 5 and 50 gets 6, so a peak can pass the top line by up to half a
// step.
GraphScale graphScale(float maximum)
{
    GraphScale scale;
    if (maximum > 26.0f) {
        while (maximum > 6.5f * scale.step) {
            scale.step *= 2;
        }
    }
    if (4.5f * scale.step > maximum) {
        scale.divisions = 4;
    } else if (5.5f * scale.step > maximum) {
        scale.divisions = 5;
    } else {
        scale.divisions = 6;
    }
    return scale;
}

void KRGraphMenus::initGraphTypePopup(QComboBox *popup)
{
    fillPopup(popup, {"Bar Graph", "Line Graph", "Raw Data"});
}

void KRGraphMenus::initTestTypePopup(QComboBox *popup)
{
    fillPopup(popup, {"Sustained Read", "Sustained Write", "Random Read", "Random Write"});
    // Preselects "Random Write".
    popup->setCurrentIndex(3);
}

void KRGraphMenus::initSizePopup(QComboBox *popup)
{
    popup->clear();
    for (const SizeItem &item : kSizes) {
        popup->addItem(QCoreApplication::translate("KRGraphMenus", item.title));
    }
    // Preselects 1MiB, the sixth size.
    popup->setCurrentIndex(5);
}

void KRGraphMenus::initTimePopup(QComboBox *popup)
{
    popup->clear();
    for (const TimeItem &item : kTimes) {
        popup->addItem(QCoreApplication::translate("KRGraphMenus", item.title));
    }
    // Preselects 30 minutes.
    popup->setCurrentIndex(2);
}

// Clamping also covers the -1 that a combo box reports when nothing is selected, which gives the
// first row. The other lookups by index do the same.
uint32_t KRGraphMenus::blockSize(int index)
{
    return kSizes[std::clamp(index, 0, 9)].bytes;
}

uint32_t KRGraphMenus::testTime(int index)
{
    return kTimes[std::clamp(index, 0, 4)].seconds;
}

uint32_t KRGraphMenus::sleepTime(int index)
{
    return kTimes[std::clamp(index, 0, 4)].sleep;
}

// The name is an untranslated literal that stays valid for the whole run, so the caller must not
// free it.
const char *KRGraphMenus::testTypeName(int index)
{
    return kTestTypes[std::clamp(index, 0, 3)];
}

KRGraphView::KRGraphView(QWidget *parent)
    : QWidget(parent)
{}

// Must run while the view still has its layout size, since later growth is measured from it.
void KRGraphView::awakeFromNib()
{
    m_originalSize = size();
}

// Type 1 draws lines and 2 the table; any other value draws bars.
void KRGraphView::setGraphType(int64_t type)
{
    m_graphType = type;
    update();
}

// The array must hold one timing for each profile sample. A speed is 32 divided by the timing, so
// 0.5 gives 64, and the lower bound on the timing caps the result at 32,000 and avoids dividing by
// zero.
void KRGraphView::drawBenchmark(const float *timings)
{
    for (size_t i = 0; i < m_benchmarkSamples.size(); ++i) {
        m_benchmarkSamples[i] = 32.0f / std::max(timings[i], 0.001f);
    }
    update();
}

// The index is both the next free slot and the number of valid samples. Once the slots are full,
// further timings are ignored. A timing of 50 gives 64, and timings below 1 count as 1, which caps
// the speed at 3200. No repaint is requested here.
void KRGraphView::setSample(float timing)
{
    if (m_testSampleInx >= static_cast<int>(m_testSamples.size())) {
        return;
    }
    m_testSamples[static_cast<size_t>(m_testSampleInx++)] = 3200.0f / std::max(timing, 1.0f);
}

// Dark edges around a lighter middle make a bar look round. Pure blue gives a blue part of 0.2 at
// the edges and 0.8 in the middle; the clamp keeps the zero components from going negative.
QGradientStops KRGraphView::barGradientForColor(const QColor &color)
{
    const QColor rgb = color.toRgb();
    auto shifted = [&](double by) {
        return QColor::fromRgbF(static_cast<float>(std::clamp(rgb.redF() - by, 0.0, 1.0)),
                                static_cast<float>(std::clamp(rgb.greenF() - by, 0.0, 1.0)),
                                static_cast<float>(std::clamp(rgb.blueF() - by, 0.0, 1.0)),
                                1.0f);
    };
    const QColor dark = shifted(0.8);
    const QColor light = shifted(0.2);
    return {{0.0, dark}, {0.5, light}, {1.0, dark}};
}

void KRGraphView::fillBar(QPainter &painter, const QRectF &rect, const QGradientStops &stops)
{
    QLinearGradient gradient(rect.left(), 0, rect.right(), 0);
    gradient.setStops(stops);
    painter.fillRect(rect, gradient);
}

// The current figures cover only the samples taken so far and are zero when there are none, while
// the profile figures cover the full set.
QString KRGraphView::summaryText() const
{
    float curMax = 0, curMin = 0, curSum = 0;
    for (int i = 0; i < m_testSampleInx; ++i) {
        const float v = m_testSamples[static_cast<size_t>(i)];
        // The first sample seeds both extremes; starting the minimum from zero would leave it
        // there.
        curMax = i == 0 ? v : std::max(curMax, v);
        curMin = i == 0 ? v : std::min(curMin, v);
        curSum += v;
    }
    const float curAvg = m_testSampleInx > 0 ? curSum / static_cast<float>(m_testSampleInx) : 0;
    float proMax = m_benchmarkSamples[0], proMin = m_benchmarkSamples[0], proSum = 0;
    for (float v : m_benchmarkSamples) {
        proMax = std::max(proMax, v);
        proMin = std::min(proMin, v);
        proSum += v;
    }
    // The values are listed in the order of the placeholders, current before profile in each pair,
    // so a translation has to keep that order.
    return fillPlaceholders(
        QCoreApplication::translate("KRGraphView",
                                    "%@: Max %@ / %@   Min %@ / %@   Avg %@ / %@ (MiB/s)"),
        {QCoreApplication::translate("KRGraphView", "Current / Profile"),
         graphNumber(curMax, 2),
         graphNumber(proMax, 2),
         graphNumber(curMin, 2),
         graphNumber(proMin, 2),
         graphNumber(curAvg, 2),
         graphNumber(proSum / 10.0f, 2)});
}

void KRGraphView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Moves the origin to the bottom left with y upwards, which the frame and both layouts rely
    // on.
    painter.translate(0, height());
    painter.scale(1, -1);
    const QRectF plot = KRDrawGraphFrame(painter, QRectF(QPointF(0, 0), QSizeF(size())));
    painter.fillRect(plot, Qt::white);
    if (m_graphType == 2) {
        drawTable(painter, plot);
    } else {
        drawGraph(painter, plot);
    }
}

void KRGraphView::drawGraph(QPainter &painter, const QRectF &)
{
    const double dW = width() - m_originalSize.width();
    const double dH = height() - m_originalSize.height();
    const QFont font = graphFont(9);

    float curMax = 0;
    for (int i = 0; i < m_testSampleInx; ++i) {
        curMax = std::max(curMax, m_testSamples[static_cast<size_t>(i)]);
    }
    float proMax = m_benchmarkSamples[0];
    for (float v : m_benchmarkSamples) {
        proMax = std::max(proMax, v);
    }
    // Both series share one scale so that their heights can be compared.
    const GraphScale scale = graphScale(std::max(curMax, proMax));

    // At the original size the height is 156; with 5 divisions a step is 31 whole pixels, and the
    // vertical lines end at 5 * 31 + 34.5 = 189.5, which is 14 above the top horizontal line.
    const int plotHeight = static_cast<int>(dH + 156);
    const int perStep = plotHeight / scale.divisions;
    const double top = scale.divisions * perStep + 34.5;
    const double column = dW / 10 + 30;
    // At the original size a bar is 16 wide in a column of 30.
    const double barWidth = std::trunc(16 + dW / 15);
    auto heightOf = [&](float v) { return v * perStep / scale.step; };
    const bool line = m_graphType == 1;
    // The line graph moves its points a third of a column to the right, from 88.5 to 98.5 at the
    // original size.
    const double x0 = line ? 88.5 + column / 3 : 88.5;

    // Vertical lines and the block-size labels.
    const QStringList labels
        = QCoreApplication::translate("KRGraphView", "32K,64K,128K,.25M,.5M,1M,2M,4M,8M,16M")
              .split(QLatin1Char(','));
    painter.setPen(gridPen(kGridColor));
    QPainterPath verticals;
    // Bars need 11 lines to enclose ten columns, whereas the line graph has one line through each
    // point.
    const int lines = line ? 10 : 11;
    for (int i = 0; i < lines; ++i) {
        const double x = x0 + i * column;
        verticals.moveTo(x, 20.5);
        verticals.lineTo(x, top);
    }
    painter.drawPath(verticals);
    // The shift of the line graph is taken off again, so labels stand in the same place in both
    // modes. The size check guards against a translated list with fewer entries.
    for (int i = 0; i < 10 && i < labels.size(); ++i) {
        const double x = x0 + i * column;
        drawGraphText(painter, QPointF(x + 1.5 - (line ? column / 3 : 0), 10.5), labels[i], font);
    }

    // Bars.
    if (!line) {
        // The gradients are made on the first drawing of bars and then kept.
        if (m_blueGrad.isEmpty()) {
            m_blueGrad = barGradientForColor(Qt::blue);
        }
        if (m_greenGrad.isEmpty()) {
            m_greenGrad = barGradientForColor(Qt::green);
        }
        // The profile bar starts 13 into the column at the original size and the measured one is
        // 16 wide, so the two overlap by 3. The measured bar is painted second and lies in front.
        for (int i = 0; i < 10; ++i) {
            const double xi = 88.5 + i * column;
            fillBar(painter,
                    QRectF(xi + column - barWidth - 1,
                           20.5,
                           barWidth,
                           heightOf(m_benchmarkSamples[static_cast<size_t>(i)])),
                    m_blueGrad);
            if (i < m_testSampleInx) {
                fillBar(painter,
                        QRectF(xi, 20.5, barWidth, heightOf(m_testSamples[static_cast<size_t>(i)])),
                        m_greenGrad);
            }
        }
    }

    // Horizontal lines and their speeds.
    painter.setPen(gridPen(kGridColor));
    // Drawn after the bars, so that the lines cross them and heights can be read off.
    QPainterPath horizontals;
    for (int j = 0; j <= scale.divisions; ++j) {
        const double y = 20.5 + j * perStep;
        horizontals.moveTo(30.5, y);
        horizontals.lineTo(10 * column + 90.5, y);
    }
    painter.drawPath(horizontals);
    // Starts at 1, which leaves the base line without a speed.
    for (int j = 1; j <= scale.divisions; ++j) {
        const double y = 20.5 + j * perStep;
        drawGraphText(painter,
                      QPointF(30, y - 10),
                      QCoreApplication::translate("KRGraphView", "%@ MiB/s")
                          .replace(QLatin1String("%@"), graphNumber(j * scale.step, 1)),
                      font);
    }

    // Lines.
    if (line) {
        QPolygonF profile;
        for (int i = 0; i < 10; ++i) {
            profile << QPointF(x0 + i * column,
                               20.5 + heightOf(m_benchmarkSamples[static_cast<size_t>(i)]));
        }
        painter.setPen(gridPen(kProfileLineColor));
        painter.drawPolyline(profile);
        QPolygonF measured;
        // Only samples already taken are plotted, so the line grows as the test proceeds.
        for (int i = 0; i < m_testSampleInx; ++i) {
            measured << QPointF(x0 + i * column,
                                20.5 + heightOf(m_testSamples[static_cast<size_t>(i)]));
        }
        // A line needs two points, so a single sample draws nothing.
        if (measured.size() > 1) {
            painter.setPen(gridPen(kMeasuredLineColor));
            painter.drawPolyline(measured);
        }
    }

    drawGraphText(painter, QPointF(90, 0.5), summaryText(), font);
}

// At the original size the rows are 18 high, the top row's line is at 9 * 18 + 10.5 = 172.5 and
// the headings stand at 191. Added height is spread over the rows.
void KRGraphView::drawTable(QPainter &painter, const QRectF &)
{
    const double dW = width() - m_originalSize.width();
    const double dH = height() - m_originalSize.height();
    const double h = dH / 10.5 + 18;
    const QFont font = graphFont(9);
    const QFont heading = graphFont(10, true);
    const QStringList labels
        = QCoreApplication::translate("KRGraphView", "32K,64K,128K,256K,0.5M,1M,2M,4M,8M,16M")
              .split(QLatin1Char(','));
    // The columns start at 40, c + 40 and 2c + 40, which is 40, 171 and 302 at the original size.
    // Each step takes half of any added width.
    const double c = std::trunc(dW / 2 + 131.25);
    const double headingY = 10 * h + 11;
    drawGraphText(painter,
                  QPointF(40, headingY),
                  QCoreApplication::translate("KRGraphView", "Sample Size"),
                  heading);
    drawGraphText(painter,
                  QPointF(c + 40, headingY),
                  QCoreApplication::translate("KRGraphView", "Current"),
                  heading);
    drawGraphText(painter,
                  QPointF(2 * c + 40, headingY),
                  QCoreApplication::translate("KRGraphView", "Profile"),
                  heading);

    const QString speed = QCoreApplication::translate("KRGraphView", "%@ MiB/s");
    painter.setPen(gridPen(kGridColor));
    QPainterPath rows;
    for (int i = 0; i < 10; ++i) {
        // Counting down from 9 puts the first sample in the top row, as y grows upwards.
        const double y = (9 - i) * h + 10.5;
        rows.moveTo(40.5, y);
        rows.lineTo(dW + 377.5, y);
    }
    painter.drawPath(rows);
    for (int i = 0; i < 10; ++i) {
        const double y = (9 - i) * h + 10.5;
        if (i < labels.size()) {
            drawGraphText(painter, QPointF(40, y + 0.5), labels[i], font);
        }
        // Rows not yet measured leave the current column blank, while the profile column is filled
        // in each row.
        if (i < m_testSampleInx) {
            // The text is copied first because replace works in place and would use up the
            // placeholder for later rows.
            drawGraphText(
                painter,
                QPointF(c + 40, y + 0.5),
                QString(speed).replace(QLatin1String("%@"),
                                       graphNumber(m_testSamples[static_cast<size_t>(i)], 3)),
                font);
        }
        drawGraphText(
            painter,
            QPointF(2 * c + 40, y + 0.5),
            QString(speed).replace(QLatin1String("%@"),
                                   graphNumber(m_benchmarkSamples[static_cast<size_t>(i)], 3)),
            font);
    }
}

} // namespace kr::ui
