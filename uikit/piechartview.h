#pragma once

// The drive as a pie: one slice per partition row, free space darker than
// volumes, the selected slice pulled out, titles on slices wide enough for
// them, and a dark band joining the pie to an information panel on its
// right. The user selects a slice by clicking or dragging. While an add, a
// resize or a shift is set up, a translucent wedge over the pie previews
// the change: green hatching for space a partition gains, red for space it
// gives up.
//
// Angles run counter-clockwise from the positive x axis, in the kit's y-up
// view coordinates; sizes are 512-byte blocks.

#include "uikit/kitview.h"

#include <QImage>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <vector>

namespace kr::ui {

// A row the pie shows.
struct PieRow
{
    double size = 0; // blocks
    QString type;    // "Apple_Free" for free space
    QString displayName;
    QString sizeText; // the size in bytes as people read it
    bool bootable = false;
};

// The preview wedge, a view covering the pie.
class PieSliceView : public KitView
{
public:
    explicit PieSliceView(QWidget *parent = nullptr);

    // Alignment bits: where the wedge's centre sits in the view.
    enum Alignment { Right = 1, HorizontalCentre = 2, VerticalCentre = 4, Top = 8 };

    void setRadius(double radius);
    void setColor(const QColor &color);
    void setAlignment(int alignment);
    void setOffset(const QPointF &offset);
    void setUseOffset(bool use);
    void setHatched(bool hatched);
    // Start in degrees; extent as a fraction of a full turn (negative: a loss).
    void setStartAngle(double startAngle, double percentage);

    double radius() const { return m_radius; }
    QColor sliceColor() const { return m_sliceColor; }
    QPointF offset() const { return m_offset; }
    bool useOffset() const { return m_useOffset; }
    double startAngle() const { return m_startAngle; }
    double percentage() const { return m_percentage; }
    int alignment() const { return m_alignment; }
    // The wedge's centre and radius in view coordinates, before the offset.
    QPointF wedgeCentre() const;
    double wedgeRadius() const;

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;

private:
    QColor m_sliceColor;
    QPointF m_offset;
    double m_radius = 0.8;
    double m_startAngle = 0;
    double m_percentage = 0;
    int m_alignment = VerticalCentre;
    bool m_hatched = true;
    bool m_useOffset = false;
};

class PieChartDriveView : public KitView
{
    Q_OBJECT

public:
    explicit PieChartDriveView(QWidget *parent = nullptr);
    ~PieChartDriveView() override;

    // The set-up after the view has its place: slice 0 selected, one slice,
    // selection allowed, the preview wedge made and hidden.
    void awakeFromNib();

    // Lays the slices out and selects the first partition.
    void updateVolumeList(const std::vector<PieRow> &rows);
    const std::vector<PieRow> &volumeList() const { return m_volumeList; }

    void selectItemAIndex(int64_t index);
    int64_t indexOfSelectedItem() const { return m_noSelected; }

    void setAllowSelecting(bool allow) { m_allowSelecting = allow; }
    bool allowSelecting() const { return m_allowSelecting; }
    void setUpdatePieChart(bool update);
    void setShowArrow(bool show);
    bool showArrow() const { return m_showArrow; }

    // The title shown without rows (the user's language; the English text
    // by default).
    void setEmptyTitle(const QString &title);

    // The information panel to the right of the pie (not owned; may be null).
    void setInfoView(QWidget *view);

    // Previews: a new size and shift of the selected partition (blocks), a
    // volume of `size` blocks added in the selected free slice, and none.
    void showResizeToSize(double size, double shiftBy);
    void showAddParition(double size);
    void hideResize();

    // The text a slice's title shows.
    QString sliceTitle(int64_t index) const;

    // Selects the slice under `point` (view coordinates).
    void selectVolume(const QPointF &point);

    // Geometry and the layout (tests and the gallery read them).
    double radius() const { return m_radius; }
    QPointF centre() const { return m_center; }
    double barHeight() const { return m_barHeight; }
    double barCenter() const { return m_barCenter; }
    int slices() const { return m_slices; }
    const std::vector<float> &sliceAngles() const { return m_sliceAngles; }
    double fullVolumeSize() const { return m_fullVolumeSize; }
    PieSliceView *sliceView() const { return m_sliceView; }
    bool pieImageMarked() const { return m_updatePieImage; }
    // How often the pie image was drawn.
    int pieImageRenders() const { return m_renders; }
    // The pie image as last drawn.
    const QImage &pieImage() const { return m_pieImage; }

signals:
    // The two change notices of the key "selectionIndex".
    void selectionIndexWillChange();
    void selectionIndexChanged(qint64 index);

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void resizeSubviewsWithOldSize(const QSizeF &oldSize);
    void createPieImage(int side);
    void drawSliceTitle(QPainter &painter, int64_t index);
    void showPreview();

    QPointer<QWidget> m_infoView;
    double m_radius = 0;
    double m_barHeight = 16;
    double m_barCenter = 0;
    bool m_allowSelecting = true;
    bool m_updatePieImage = true;
    bool m_showArrow = false;
    bool m_tracking = false;
    QPointF m_center;
    int64_t m_noSelected = 0;
    int m_slices = 1;
    std::vector<float> m_sliceAngles;
    double m_fullVolumeSize = 0;
    std::vector<PieRow> m_volumeList;
    QImage m_pieImage;
    PieSliceView *m_sliceView = nullptr;
    int m_renders = 0;
    QString m_emptyTitle = QStringLiteral("Please select a drive.");
};

} // namespace kr::ui
