#pragma once

// A segmented control: one row of segments of which at most one is
// selected, drawn inside one rounded outline whose background shows through
// 1-point gaps between the segments. The grey variant paints its image
// segments light when off and dark, with the image's colours inverted, when
// on or pressed. The segments are painted buttons in an exclusive group;
// the control draws them itself so they stay inside its outline. Flipped.

#include "uikit/buttoncell.h"

#include <QButtonGroup>
#include <QWidget>

#include <functional>
#include <vector>

namespace kr::ui {

class QMSegmentedCell : public ButtonCell
{
public:
    QMSegmentedCell();
    std::unique_ptr<ButtonCell> clone() const override;
};

class QMITSegmentedCell : public QMSegmentedCell
{
public:
    std::unique_ptr<ButtonCell> clone() const override;
    void
    drawBezelWithFrame(QPainter &painter, const QRectF &frame, const CellContext &view) override;
    void drawImage(QPainter &painter,
                   const QImage &image,
                   const QRectF &frame,
                   const CellContext &view) override;
    // The image with its colours inverted (alpha kept).
    static QImage invertedImage(const QImage &image);
};

class QMSegmentedControl : public QWidget
{
    Q_OBJECT

public:
    explicit QMSegmentedControl(QWidget *parent = nullptr, BuildOrigin origin = BuildOrigin::Code);
    ~QMSegmentedControl() override;

    virtual double cornerRadius() const { return 3.0; }
    virtual QColor backgroundColor() const;

    int segmentCount() const { return int(m_segments.size()); }
    // Adds segments at the end or removes the last ones, then gives every
    // segment the width floor(width / count). A count below 1 changes
    // nothing.
    void setSegmentCount(int count);
    // -1 when no segment is selected.
    int selectedSegment() const;
    void setSelectedSegment(int index);
    // An image segment shows its image only; a label segment no image.
    void setImage(const QImage &image, int segment);
    QImage imageForSegment(int segment) const;
    void setLabel(const QString &label, int segment);
    QString labelForSegment(int segment) const;

    ButtonCell *cellAt(int segment) const;
    QAbstractButton *segmentButton(int segment) const;
    // The segment's frame in the control.
    QRectF segmentFrame(int segment) const;

signals:
    // The user chose a segment.
    void segmentChosen(int segment);

protected:
    using CellFactory = std::function<std::unique_ptr<ButtonCell>()>;
    QMSegmentedControl(QWidget *parent, CellFactory cellClass);

    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void layoutSegments();

    CellFactory m_cellClass;
    QButtonGroup m_group;
    std::vector<QAbstractButton *> m_segments;
    QSizeF m_cellSize;
};

// The grey variant of image segments.
class QMITSegmentedControl : public QMSegmentedControl
{
    Q_OBJECT

public:
    explicit QMITSegmentedControl(QWidget *parent = nullptr,
                                  BuildOrigin origin = BuildOrigin::Code);
    QColor backgroundColor() const override { return calibratedWhite(0.4471); }
};

} // namespace kr::ui
