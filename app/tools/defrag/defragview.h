#pragma once

// The block map of the defragment tool: one square per map block, row after
// row, coloured free, used, reserved zone or fragmented; and the narrow strip
// beside it that shows the whole volume and the part the map shows.
//
// The map caches the whole picture in one offscreen image and draws runs of
// equal blocks and repeated uniform rows as few rectangles, one fill per
// colour. Shift and the scroll wheel change the square size (1 to 10). The
// strip maps each pixel row to a slice of blocks coloured by its dominant
// type; a click or drag in it scrolls the map. Main thread only.

#include "app/tools/defrag/fragmentedfile.h"
#include "app/tools/engines/defragmentcontroller.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kr::app {

class DefragScrubView;
class KRDefragScrollView;

class KRDefragView : public QWidget, public tools::DefragMapReceiver
{
    Q_OBJECT
    Q_PROPERTY(qint64 totalBlocks READ totalBlocks WRITE setTotalBlocks NOTIFY totalBlocksChanged)

public:
    enum BlockType { Free = 0, Used = 1, Reserved = 2, Fragmented = 3, Other = 4 };
    static constexpr int kTypeCount = 5;
    static constexpr uint64_t kMaxBlockSize = 10;

    explicit KRDefragView(QWidget *parent = nullptr);
    ~KRDefragView() override;

    // --- Feeding ------------------------------------------------------------
    // The allocation bitmap: bit 7 - (b mod 8) of byte b / 8 set when block b
    // is allocated. An empty array is no bitmap.
    void setData(const QByteArray &data) override;
    const QByteArray &data() const { return m_data; }
    QByteArray &mutableData() { return m_data; }
    // Clamped to the bitmap's bit count.
    void setTotalBlocks(qint64 blocks) override;
    qint64 totalBlocks() const { return m_totalBlocks; }
    void setReservedZoneLastBlock(qint64 block) override { m_reservedZoneLastBlock = block; }
    qint64 reservedZoneLastBlock() const { return m_reservedZoneLastBlock; }
    void addFragmentedFile(const FragmentedFilePtr &file);
    const std::vector<FragmentedFilePtr> &fragmentedFiles() const { return m_fragmentedFiles; }
    const QByteArray &fragmentedData() const { return m_fragmentedData; }
    void clearAll();
    // Block moves are shown by the pane's animation; the map itself ignores
    // them.
    void updateDiskMapFrom(qint64 from, qint64 to, qint64 blocks, bool update) override;
    // What the defragment engine calls on its map.
    bool isDefragView() const override { return true; }
    void scrollToOrigin() override { scrollToBlock(0); }
    void redisplay() override { update(); }

    // --- Geometry and queries ----------------------------------------------
    // The square's size the user chose (1 to 10 points). A map that fits
    // the view follows it instead: its squares take the side, not always a
    // whole number of points, at which the map fills the view (`side`);
    // `blockSize` is then that side rounded down.
    void setBlockSize(uint64_t size);
    uint64_t blockSize() const { return m_blockSize; }
    double side() const { return m_side; }
    uint64_t blocksPerRow() const { return m_blocksPerRow; }
    void adjustDiskMapViewSize() override;
    QRectF rectOfBlockAtIndex(qint64 index) const;
    qint64 blocksPerColumnInRect(const QRectF &rect) const;
    void getBlocksRangeForRect(const QRectF &rect, qint64 &startBlock, qint64 &endBlock) const;
    qint64 blockIndexAtPoint(const QPointF &point) const;
    void scrollToBlock(qint64 index);
    bool isRowEqualAtIndex(qint64 index) const;
    int averageBlockTypeAtRow(qint64 index) const;
    int blockAtIndex(qint64 index) const;
    static QColor colorForBlockType(int type);
    static QColor frameColor();
    void updateScrubOffsets();

    void setScrubView(DefragScrubView *strip) { m_scrubView = strip; }
    DefragScrubView *scrubView() const { return m_scrubView; }
    KRDefragScrollView *scrollView() const;

    // The cached picture (null until drawn, and after it was dropped) and the
    // rectangles of the last fill, per type.
    const QImage &layer() const { return m_layer; }
    const std::array<uint64_t, kTypeCount> &rectCounts() const { return m_rectCounts; }
    uint64_t layerFills() const { return m_layerFills; }
    // Draws the cached picture now if there is none (what a paint does).
    void ensureLayer();
    void dropLayer();

signals:
    void totalBlocksChanged(qint64 blocks);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void updateLayerForRect(const QRectF &rect, std::optional<std::pair<qint64, qint64>> range);
    // Walks the blocks of `rect` (or of `range`) and hands on each
    // rectangle of equal blocks with its type, once it is complete.
    void prepareRects(const QRectF &rect,
                      std::optional<std::pair<qint64, qint64>> range,
                      const std::function<void(int, const QRectF &)> &handOn);
    void updateBlocksPerRow(int width);
    // While the squares follow the view: the side at which the whole map
    // fills `content` (at least 1, at most the largest size).
    void fitToView(const QSize &content);

    QByteArray m_data;
    qint64 m_totalBlocks = 0;
    qint64 m_reservedZoneLastBlock = 0;
    std::array<uint64_t, kTypeCount> m_rectCounts{};
    uint64_t m_blockSize = 1;
    double m_side = 1;
    bool m_followsView = false;
    uint64_t m_blocksPerRow = 1;
    QImage m_layer;
    QSize m_oldFrameSize;
    std::vector<FragmentedFilePtr> m_fragmentedFiles;
    QByteArray m_fragmentedData;
    QPointer<DefragScrubView> m_scrubView;
    uint64_t m_layerFills = 0;
};

// The scroll view the map lies in: it frames its content in the map's
// frame colour and shows the free colour behind it.
class KRDefragScrollView : public QScrollArea
{
    Q_OBJECT

public:
    explicit KRDefragScrollView(QWidget *parent = nullptr);
    // Puts `map` in the scroll view and sizes it to the content.
    void setDefragView(KRDefragView *map);
    KRDefragView *defragView() const { return m_map; }
    QSize contentSize() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    QPointer<KRDefragView> m_map;
};

class DefragScrubView : public QWidget
{
    Q_OBJECT

public:
    explicit DefragScrubView(QWidget *parent = nullptr);

    void setTotalBlocks(qint64 blocks);
    qint64 totalBlocks() const { return m_totalBlocks; }
    void setStartBlock(qint64 block) { m_startBlock = block; }
    qint64 startBlock() const { return m_startBlock; }
    void setEndBlock(qint64 block) { m_endBlock = block; }
    qint64 endBlock() const { return m_endBlock; }
    void setDefragView(KRDefragView *map) { m_defragView = map; }
    KRDefragView *defragView() const { return m_defragView; }

    // The working rectangle: the bounds moved down 1 point, 1 point narrower
    // and shorter, so outlines fall on whole pixels.
    QRectF fixedBounds() const;
    // The block at height `y`; -1 when the strip has no working height.
    qint64 blockForRow(double y) const;
    void updateLayer();
    void destroyLayer() { m_layer = QImage(); }
    const QImage &layer() const { return m_layer; }
    bool inDrag() const { return m_inDrag; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void handleMouseEvent(QMouseEvent *event);

    qint64 m_totalBlocks = 0;
    qint64 m_startBlock = 0;
    qint64 m_endBlock = 0;
    QPointer<KRDefragView> m_defragView;
    QColor m_frameColor;
    QColor m_viewerFillColor;
    bool m_inDrag = false;
    QImage m_layer;
};

} // namespace kr::app
