#pragma once

// KRIntegrityView plots the results of a long-term integrity test: every
// measured transfer rate in MiB/s, as bars coloured by how close they are to
// the slowest and fastest rates, as a line, or as a summary of the latest
// rate. The engine resets it with a capacity (one slot per sample across
// the width) and then hands in the stored timings; samples past the
// capacity are dropped. Drawing is in y-up coordinates; many samples are
// reduced to one pixel column each, so a redraw stays cheap at any count.
// Main thread.

#include <QGradientStops>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace kr::ui {

class KRIntegrityView : public QWidget
{
public:
    explicit KRIntegrityView(QWidget *parent = nullptr);

    // Makes the bar fills and records the size the layout grows from.
    void awakeFromNib();
    QSizeF originalSize() const { return m_originalSize; }

    // 0 bar graph, 1 line graph, 2 raw data.
    void setGraphType(int64_t type);
    int64_t graphType() const { return m_graphType; }

    // Drops the samples and makes room for `capacity`.
    void resetSamples(int32_t capacity);
    // One measured time in hundredths of a second for 32 MiB, stored as the
    // rate 3200 / max(1, t); dropped when the capacity is reached.
    void setSample(float timing);

    int64_t testSampleCount() const { return static_cast<int64_t>(m_testSamples.size()); }
    int32_t maxGraphSamples() const { return m_maxGraphSamples; }
    const std::vector<float> &testSamples() const { return m_testSamples; }

    // Samples between two vertical grid lines for a capacity of `slotCount`.
    static int64_t verticalLineSpacing(int64_t slotCount);
    // The gradient index of a bar of `value`: 0 red (near the minimum), 1
    // blue, 2 green (near the maximum).
    static int barColorIndex(float value, float minimum, float maximum);

    // The summary line under the graph, and the raw-data texts.
    QString summaryText() const;
    QString rateText() const;
    QString secondsPerMegabyteText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void drawGraph(QPainter &painter);
    void drawTable(QPainter &painter);

    QGradientStops m_gradients[3];
    int64_t m_graphType = 0;
    int32_t m_maxGraphSamples = 0;
    std::vector<float> m_testSamples;
    QSizeF m_originalSize;
};

} // namespace kr::ui
