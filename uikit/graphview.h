#pragma once

// The graphs of the benchmark and integrity tools and what they share:
// - KRDrawGraphFrame, the frame drawn around a graph's plot;
// - KRGraphMenus, the graph-type, test-type, block-size and test-time popups
//   and their value tables;
// - graphScale, the MiB/s scale both graphs use;
// - KRGraphView, the benchmark graph: the speeds measured at ten block sizes
//   beside a comparison profile, as bars, lines or a table of numbers.
// Drawing is in y-up coordinates (origin at the bottom left of the view), as
// the layout measures are given. Speeds are in MiB/s. Main thread.

#include "uikit/style.h"

#include <QGradientStops>
#include <QWidget>

#include <array>
#include <cstdint>

class QComboBox;

namespace kr::ui {

// Strokes the frame of a graph of the rectangle's width w and height h from
// the origin (whatever the rectangle's origin): the top edge in black, the
// other three in the disabled-text colour. The painter must be in y-up
// coordinates. Answers the rectangle inset by 1 on every side (the plot).
QRectF KRDrawGraphFrame(QPainter &painter, const QRectF &rect);

// The platform's colour of disabled control text.
QColor disabledControlTextColor();

// "Arial" at `size`, else "Helvetica", else the system's sans-serif.
QFont graphFont(double size, bool bold = false);

// Draws `text` with the lower left of its line box at `point`, given in the
// y-up coordinates of the painter's current transformation.
void drawGraphText(QPainter &painter, const QPointF &point, const QString &text, const QFont &font);

// A number with grouping and at most `fractionDigits` fraction digits
// (trailing zeros dropped), as the graphs label their values.
QString graphNumber(double value, int fractionDigits);

// The scale of a graph whose largest value is `maximum` MiB/s: the step
// between grid lines (4, doubled while the maximum is above 6.5 steps once
// it exceeds 26) and the number of divisions (4, 5 or 6).
struct GraphScale
{
    float step = 4;
    int divisions = 4;
};
GraphScale graphScale(float maximum);

// Fills the popups of the graph tools. Items are localized and carry no
// action.
class KRGraphMenus
{
public:
    // "Bar Graph", "Line Graph", "Raw Data"; nothing selected explicitly.
    static void initGraphTypePopup(QComboBox *popup);
    // "Sustained Read", "Sustained Write", "Random Read", "Random Write";
    // "Random Write" selected.
    static void initTestTypePopup(QComboBox *popup);
    // "32KiB" ... "16MiB"; "1MiB" selected.
    static void initSizePopup(QComboBox *popup);
    // "1 minute" ... "1 day"; "30 minutes" selected.
    static void initTimePopup(QComboBox *popup);

    // Bytes of the block-size item `index` (0-9).
    static uint32_t blockSize(int index);
    // Seconds of the test-time item `index` (0-4).
    static uint32_t testTime(int index);
    // Pause between measurements for the test-time item `index` (0-4).
    static uint32_t sleepTime(int index);
    // The daemon's name of test type `index` (0-3): "sustread", "suswrite",
    // "randread", "randwrite".
    static const char *testTypeName(int index);
};

class KRGraphView : public QWidget
{
public:
    explicit KRGraphView(QWidget *parent = nullptr);

    // Records the size the layout measures are based on (the current size).
    void awakeFromNib();
    QSizeF originalSize() const { return m_originalSize; }

    // 0 bar graph, 1 line graph, 2 table.
    void setGraphType(int64_t type);
    int64_t graphType() const { return m_graphType; }

    // Ten profile timings in seconds for 32 MiB.
    void drawBenchmark(const float *timings);
    void resetSamples() { m_testSampleInx = 0; }
    // One measured timing in hundredths of a second for 32 MiB; ignored once
    // ten are held.
    void setSample(float timing);

    int testSampleCount() const { return m_testSampleInx; }
    const std::array<float, 10> &testSamples() const { return m_testSamples; }
    const std::array<float, 10> &benchmarkSamples() const { return m_benchmarkSamples; }

    // The summary line under the graph.
    QString summaryText() const;

    // Stops of the bars' fill: the colour darkened by 0.8 at both ends and
    // by 0.2 in the middle. Angle 0: from the left edge to the right.
    static QGradientStops barGradientForColor(const QColor &color);
    // Fills `rect` with such a gradient running left to right.
    static void fillBar(QPainter &painter, const QRectF &rect, const QGradientStops &stops);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void drawGraph(QPainter &painter, const QRectF &plot);
    void drawTable(QPainter &painter, const QRectF &plot);

    QGradientStops m_blueGrad;
    QGradientStops m_greenGrad;
    int64_t m_graphType = 0;
    std::array<float, 10> m_benchmarkSamples{};
    int m_testSampleInx = 0;
    std::array<float, 10> m_testSamples{};
    QSizeF m_originalSize;
};

} // namespace kr::ui
