/*
 * Draws a volume's block map as coloured squares in a scroll area, beside a narrow strip that
 * shows the whole map and the visible part of it. The bitmap must be set before the block count,
 * which is capped by it; the count then decides the size of the squares. Painting copies from a
 * cached picture that ensureLayer builds on demand through updateLayerForRect and prepareRects,
 * and dropLayer discards it when the layout changes. Scrolling or resizing reports the visible
 * range to the strip through updateScrubOffsets, and a click or drag in the strip comes back
 * through scrollToBlock.
 */
#include "app/tools/defrag/defragview.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace kr::app {

namespace {

// Bits are numbered from the top of each byte: index 10 is in byte 1, shifted right by 5, which is
// mask 0x20. An index outside the bitmap reads as clear.
bool bitAt(const QByteArray &bytes, qint64 index)
{
    if (index < 0 || index / 8 >= bytes.size())
        return false;
    return (uchar(bytes[qsizetype(index / 8)]) >> (7 - index % 8)) & 1;
}

} // namespace

// --- KRDefragView -----------------------------------------------------------

KRDefragView::KRDefragView(QWidget *parent)
    : QWidget(parent)
{
    setBlockSize(1);
}

KRDefragView::~KRDefragView() = default;

QColor KRDefragView::colorForBlockType(int type)
{
    switch (type) {
    case Free:
        return QColor(255, 255, 255, 255);
    case Used:
        return QColor(127, 208, 108, 255);
    case Reserved:
        return QColor(221, 220, 126, 255);
    case Fragmented:
        return QColor(209, 101, 98, 255);
    default:
        return QColor(0, 0, 0, 255);
    }
}

QColor KRDefragView::frameColor()
{
    return QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1.0f);
}

KRDefragScrollView *KRDefragView::scrollView() const
{
    // The scroll area places its widget inside a viewport, so the direct parent is not the scroll
    // view and the chain has to be climbed.
    for (QWidget *w = parentWidget(); w; w = w->parentWidget())
        if (auto *scroll = qobject_cast<KRDefragScrollView *>(w))
            return scroll;
    return nullptr;
}

void KRDefragView::setData(const QByteArray &data)
{
    m_data = data;
}

void KRDefragView::setTotalBlocks(qint64 blocks)
{
    // One bit stands for one block, so a bitmap of 100 bytes turns a request for 1000 blocks into
    // 800. With no bitmap the count becomes 0.
    blocks = std::clamp<qint64>(blocks, 0, qint64(m_data.size()) * 8);
    if (blocks == m_totalBlocks)
        return;
    m_totalBlocks = blocks;
    // A new map's squares follow the view again, whatever size the user
    // chose for the previous one.
    m_followsView = true;
    KRDefragScrollView *scroll = scrollView();
    fitToView(scroll ? scroll->contentSize() : size());
    emit totalBlocksChanged(blocks);
}

void KRDefragView::fitToView(const QSize &content)
{
    // A map with fewer blocks than the view has points would fill only a
    // band at the top, the rest reading as free space: its squares grow
    // (up to the largest size) to the side at which the whole map fills the
    // visible area, less than one square short of its bottom or right edge.
    // A larger map keeps one point a block and scrolls. Shift and the scroll
    // wheel change the size afterwards.
    if (!m_followsView || m_totalBlocks <= 0 || content.width() <= 0 || content.height() <= 0)
        return;
    const qint64 width = content.width();
    const qint64 height = content.height();
    double best = 1;
    // Rounded up, this is the number of rows at one point a block. If even that is higher than the
    // view, no larger square can fit and the search is skipped.
    if ((m_totalBlocks + width - 1) / width <= height) {
        // Each count of squares in a row gives the side that both the width
        // and the height allow; the largest of them fills the view.
        for (qint64 perRow = 1; perRow <= width; ++perRow) {
            const qint64 rows = (m_totalBlocks + perRow - 1) / perRow;
            // For 100 blocks in a view of 200 by 100, 14 in a row need 8 rows and allow a side of
            // 12.5; 15 need 7 rows and allow 13.33; 16 fall back to 12.5. So 13.33 wins, provided
            // the size limit permits it.
            const double side = std::min({double(width) / double(perRow),
                                          double(height) / double(rows),
                                          double(kMaxBlockSize)});
            best = std::max(best, side);
        }
    }
    // The small addition guards the truncation: 200 divided by 13.33 may come out a hair under 15
    // and would otherwise lose a column.
    const uint64_t perRow = std::max<uint64_t>(1, uint64_t(double(width) / best + 1e-9));
    if (best != m_side || perRow != m_blocksPerRow) {
        m_side = best;
        // The whole part is kept as the starting point for the wheel, so a fitted side of 13.33
        // steps to 14 or 12.
        m_blockSize = std::clamp<uint64_t>(uint64_t(best), 1, kMaxBlockSize);
        m_blocksPerRow = perRow;
        dropLayer();
    }
}

void KRDefragView::addFragmentedFile(const FragmentedFilePtr &file)
{
    if (!file)
        return;
    m_fragmentedFiles.push_back(file);
    // Takes its length from the block bitmap, so that one has to be set first. While it is empty
    // there are no bits to mark and the loop skips each range.
    if (m_fragmentedData.isEmpty())
        m_fragmentedData = QByteArray(m_data.size(), '\0');
    const qint64 bits = qint64(m_fragmentedData.size()) * 8;
    for (const auto &[start, length] : file->blockRanges) {
        if (length <= 0 || start < 0 || qint64(start) >= bits)
            continue;
        const qint64 end = std::min<qint64>(bits, start + length);
        // Marks bits from the top of the byte down, the order bitAt reads them in.
        for (qint64 b = qint64(start); b < end; ++b)
            m_fragmentedData[qsizetype(b / 8)]
                = char(uchar(m_fragmentedData[qsizetype(b / 8)]) | (0x80 >> (b % 8)));
        // An existing picture is patched with just these blocks; the rectangle has no effect once
        // a range is given. If there is no picture yet, ensureLayer will draw the marks with the
        // rest.
        if (!m_layer.isNull())
            updateLayerForRect(QRectF(rect()), std::make_pair(qint64(start), end - qint64(start)));
    }
    update();
    // A line of the strip stands for the commonest type among many blocks, so its picture is
    // rebuilt instead of patched.
    if (m_scrubView) {
        m_scrubView->destroyLayer();
        m_scrubView->update();
    }
}

void KRDefragView::clearAll()
{
    m_data.clear();
    m_fragmentedData.clear();
    m_fragmentedFiles.clear();
    // The count is zeroed before the signal, so a listener that asks for it already reads 0.
    if (m_totalBlocks != 0) {
        m_totalBlocks = 0;
        emit totalBlocksChanged(0);
    }
    if (m_scrubView) {
        m_scrubView->setTotalBlocks(0);
        m_scrubView->update();
    }
    dropLayer();
    update();
    // With no blocks left the row count is zero and the height falls back to that of the visible
    // area.
    adjustDiskMapViewSize();
}

void KRDefragView::updateDiskMapFrom(qint64, qint64, qint64, bool) {}

void KRDefragView::updateBlocksPerRow(int width)
{
    // At least one block a row, even at zero width, because other methods divide by this number.
    m_blocksPerRow = std::max<uint64_t>(1, uint64_t(double(std::max(0, width)) / m_side + 1e-9));
}

void KRDefragView::setBlockSize(uint64_t size)
{
    m_blockSize = std::clamp<uint64_t>(size, 1, kMaxBlockSize);
    m_side = double(m_blockSize);
    // A size chosen here holds until setTotalBlocks sees a different count and turns fitting on
    // again.
    m_followsView = false;
    updateBlocksPerRow(width());
    adjustDiskMapViewSize();
    update();
}

// Takes the width from the visible area and lets the height grow with the rows. 1000 blocks at 300
// a row make 4 rows, which at a side of 2 need 8 points; the result is not allowed below the
// visible height, so the background is covered.
void KRDefragView::adjustDiskMapViewSize()
{
    KRDefragScrollView *scroll = scrollView();
    QSize content = scroll ? scroll->contentSize() : size();
    int w = content.width();
    int h = content.height();
    if (w > 0) {
        fitToView(content);
        updateBlocksPerRow(w);
        const double rows = std::ceil(double(m_totalBlocks) / double(m_blocksPerRow));
        // The subtraction keeps a rounding error from adding a point: seven rows that should fill
        // 100 points exactly could otherwise give 101 and make a fitted map scroll.
        h = std::max(h, int(std::ceil(rows * m_side - 1e-9)));
    }
    const QSize newSize(std::max(0, w), std::max(0, h));
    // The cached picture has the widget's size and is copied point for point, so it can't outlive
    // a change of size.
    if (newSize != m_oldFrameSize) {
        dropLayer();
        m_oldFrameSize = newSize;
    }
    resize(newSize);
    // Comes after the resize because the visible range is worked out from the new geometry.
    updateScrubOffsets();
}

// With 10 blocks a row and a side of 2, block 25 is in column 5 of row 2 and starts at (10, 4).
QRectF KRDefragView::rectOfBlockAtIndex(qint64 index) const
{
    const qint64 bpr = qint64(m_blocksPerRow);
    const double bs = m_side;
    return QRectF(double(index % bpr) * bs, double(index / bpr) * bs, bs, bs);
}

// Counts whole squares: a height of 25 with a side of 10 gives 2.
qint64 KRDefragView::blocksPerColumnInRect(const QRectF &rect) const
{
    return qint64(std::floor(std::floor(rect.height()) / m_side + 1e-9));
}

// The end is exclusive and capped at the block count. With 8 blocks a row and a side of 10, a
// rectangle at y 20 with height 25 starts at block 16 and covers 3 rows, so it ends at 40.
void KRDefragView::getBlocksRangeForRect(const QRectF &rect,
                                         qint64 &startBlock,
                                         qint64 &endBlock) const
{
    const double bs = m_side;
    const qint64 bpr = qint64(m_blocksPerRow);
    const qint64 column = std::min<qint64>(qint64(std::floor(rect.x() / bs)), bpr - 1);
    startBlock = qint64(std::floor(rect.y() / bs)) * bpr + std::max<qint64>(0, column);
    const qint64 rows = qint64(std::ceil(std::floor(rect.height()) / bs));
    endBlock = std::min(startBlock + rows * bpr, m_totalBlocks);
}

// Points left or right of the squares count as the nearest column. The row is not limited, so a
// point below the map gives an index past the last block, which the caller has to check.
qint64 KRDefragView::blockIndexAtPoint(const QPointF &point) const
{
    const qint64 column = qint64(std::floor(point.x() / m_side));
    const qint64 row = qint64(std::floor(point.y() / m_side));
    return row * qint64(m_blocksPerRow) + std::clamp<qint64>(column, 0, qint64(m_blocksPerRow) - 1);
}

void KRDefragView::scrollToBlock(qint64 index)
{
    KRDefragScrollView *scroll = scrollView();
    if (!scroll)
        return;
    const qint64 row = std::max<qint64>(0, index) / qint64(m_blocksPerRow);
    scroll->verticalScrollBar()->setValue(int(std::floor(double(row) * m_side)));
    // The scroll bar reports back by itself when its value changes; this call refreshes the strip
    // also when it stays the same.
    updateScrubOffsets();
}

// The order sets the priority: the reserved zone hides fragmentation, and fragmentation hides
// plain use. The zone's limit is exclusive.
int KRDefragView::blockAtIndex(qint64 index) const
{
    if (index < m_reservedZoneLastBlock)
        return Reserved;
    if (bitAt(m_fragmentedData, index))
        return Fragmented;
    if (m_data.isEmpty())
        return Free;
    return bitAt(m_data, index) ? Used : Free;
}

bool KRDefragView::isRowEqualAtIndex(qint64 index) const
{
    // The last row may be short, so the comparison stops at the block count. An index at or past
    // it counts as equal.
    const qint64 end = std::min(index + qint64(m_blocksPerRow), m_totalBlocks);
    if (index >= end)
        return true;
    const int type = blockAtIndex(index);
    for (qint64 i = index + 1; i < end; ++i)
        if (blockAtIndex(i) != type)
            return false;
    return true;
}

// Looks at one row's length of blocks from the index, which need not be the start of a row. A tie
// stays with the type already found, so five free and five used blocks read as free.
int KRDefragView::averageBlockTypeAtRow(qint64 index) const
{
    const qint64 end = std::min(index + qint64(m_blocksPerRow), m_totalBlocks);
    std::array<qint64, kTypeCount> counts{};
    for (qint64 i = std::max<qint64>(0, index); i < end; ++i)
        ++counts[size_t(blockAtIndex(i))];
    int best = Free;
    for (int t = 1; t < kTypeCount; ++t)
        if (counts[size_t(t)] > counts[size_t(best)])
            best = t;
    return best;
}

void KRDefragView::updateScrubOffsets()
{
    if (!m_scrubView)
        return;
    QRectF visible(rect());
    // A scrolled map has a negative position in the viewport: at y -120 the visible part begins at
    // 120.
    if (KRDefragScrollView *scroll = scrollView())
        visible = QRectF(QPointF(-pos()), QSizeF(scroll->contentSize()));
    qint64 start = 0, end = 0;
    getBlocksRangeForRect(visible, start, end);
    m_scrubView->setStartBlock(start);
    m_scrubView->setEndBlock(end);
    if (m_scrubView->totalBlocks() != m_totalBlocks)
        m_scrubView->setTotalBlocks(m_totalBlocks);
    m_scrubView->update();
}

void KRDefragView::dropLayer()
{
    m_layer = QImage();
}

void KRDefragView::ensureLayer()
{
    if (m_data.isEmpty() || m_totalBlocks == 0 || !m_layer.isNull() || width() <= 0
        || height() <= 0)
        return;
    // Opaque: free blocks are the background colour, so a repaint is a copy.
    m_layer = QImage(size(), QImage::Format_ARGB32_Premultiplied);
    m_layer.fill(colorForBlockType(Free));
    // Without a range the blocks are derived from the rectangle, here the whole widget.
    updateLayerForRect(QRectF(rect()), std::nullopt);
}

// Walks the blocks in order and merges equal neighbours into larger rectangles, so a big map needs
// far fewer fills than it has blocks. A given range takes precedence over the rectangle. Types may
// be handed on out of map order, which does no harm because the rectangles don't overlap.
void KRDefragView::prepareRects(const QRectF &rect,
                                std::optional<std::pair<qint64, qint64>> range,
                                const std::function<void(int, const QRectF &)> &handOn)
{
    qint64 first = 0, end = 0;
    if (range) {
        first = range->first;
        end = std::min(m_totalBlocks, range->first + range->second);
    } else {
        getBlocksRangeForRect(rect, first, end);
    }
    m_rectCounts.fill(0);
    // The rectangle each type is growing; it is handed on once the walk
    // starts another of that type. A rectangle only grows while it is the
    // previous block's (or row's), so nothing else needs keeping.
    std::array<std::optional<QRectF>, kTypeCount> open;
    const auto add = [&](int type, const QRectF &r) {
        auto &slot = open[size_t(type)];
        if (slot)
            handOn(type, *slot);
        slot = r;
        ++m_rectCounts[size_t(type)];
    };
    // Edges come from the row and column numbers, never from sums, so a
    // square's side that is not a whole number of points leaves no seams.
    const qint64 bpr = qint64(m_blocksPerRow);
    const double bs = m_side;
    qint64 column = first % bpr;
    qint64 row = first / bpr;
    int previousType = -1;
    bool previousWholeRow = false;
    qint64 i = first;
    while (i < end) {
        if (column >= bpr) {
            column = 0;
            ++row;
        }
        const double x = double(column) * bs;
        const double y = double(row) * bs;
        // The full-row test below looks at the whole map and not at the range's end, so a range
        // that stops inside a uniform row may fill that row to its edge, still in the right
        // colour.
        const int type = blockAtIndex(i);
        // A uniform full row is one rectangle; repeated ones stack.
        if (column == 0 && i + bpr <= m_totalBlocks && isRowEqualAtIndex(i)) {
            if (type != Free) {
                auto &slot = open[size_t(type)];
                // Used rows 2 to 4 with a side of 2 begin as a rectangle at y 4 with height 2; row
                // 4 sets the height to 5 * 2 - 4 = 6.
                if (previousWholeRow && previousType == type && slot)
                    slot->setHeight(double(row + 1) * bs - slot->y());
                else
                    add(type, QRectF(0, y, double(bpr) * bs, bs));
            }
            // Free rows are recorded too. Otherwise equal rows above and below a free one would be
            // joined across it.
            previousType = type;
            previousWholeRow = true;
            i += bpr;
            // Makes the next pass wrap to column 0 and step the row, as after a row walked block
            // by block.
            column = bpr;
            continue;
        }
        // Free blocks yield no rectangle and rely on the picture's background. A square already
        // coloured can therefore return to free only through a fresh picture.
        if (type != Free) {
            auto &slot = open[size_t(type)];
            // Column 0 starts a new rectangle, since its predecessor is at the far end of the row
            // above. Columns 3 to 5 with a side of 2 grow from x 6 to a width of 6 * 2 - 6 = 6.
            if (column != 0 && !previousWholeRow && previousType == type && slot)
                slot->setWidth(double(column + 1) * bs - slot->x());
            else
                add(type, QRectF(x, y, bs, bs));
        }
        previousType = type;
        previousWholeRow = false;
        ++i;
        ++column;
    }
    // The last rectangle of each type has had no successor to push it out, so it is handed on
    // here.
    for (int t = 0; t < kTypeCount; ++t)
        if (open[size_t(t)])
            handOn(t, *open[size_t(t)]);
}

void KRDefragView::updateLayerForRect(const QRectF &rect,
                                      std::optional<std::pair<qint64, qint64>> range)
{
    if (m_layer.isNull())
        return;
    // Opaque colours, edges rounded down to whole points, no antialiasing:
    // each rectangle is a run of equal pixels per line, written straight
    // into the picture. Neighbours share the rounded edge, so nothing is
    // left between them.
    const int width = m_layer.width();
    const int height = m_layer.height();
    uchar *bits = m_layer.bits();
    const qsizetype stride = m_layer.bytesPerLine();
    std::array<QRgb, kTypeCount> pixels{};
    // With full alpha the plain and premultiplied values are the same, so these can be stored in
    // the picture unconverted.
    for (int t = 0; t < kTypeCount; ++t)
        pixels[size_t(t)] = colorForBlockType(t).rgba();
    prepareRects(rect, range, [&](int type, const QRectF &r) {
        // With a side of 13.33 the edges fall at 0, 13, 26 and 40, giving squares 13, 13 and 14
        // points wide. The small addition keeps a 39.9999999 from becoming 39.
        const auto edge = [](double at) { return int(std::floor(at + 1e-6)); };
        const int x0 = std::max(0, edge(r.x()));
        const int x1 = std::min(width, edge(r.x() + r.width()));
        const int y0 = std::max(0, edge(r.y()));
        const int y1 = std::min(height, edge(r.y() + r.height()));
        for (int y = y0; y < y1 && x0 < x1; ++y) {
            auto *line = reinterpret_cast<QRgb *>(bits + y * stride);
            std::fill(line + x0, line + x1, pixels[size_t(type)]);
        }
    });
    ++m_layerFills;
}

void KRDefragView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect exposed = event->rect();
    if (!m_data.isEmpty() && m_totalBlocks != 0)
        ensureLayer();
    // Also covers a picture that could not be created; the area then shows as free.
    if (m_layer.isNull() || m_data.isEmpty() || m_totalBlocks == 0) {
        painter.fillRect(exposed, colorForBlockType(Free));
        return;
    }
    // Only the part asked for, copied from the cached picture.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // Picture and widget share their coordinates, so one rectangle serves as target and source.
    painter.drawImage(exposed, m_layer, exposed);
}

void KRDefragView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateBlocksPerRow(width());
}

void KRDefragView::wheelEvent(QWheelEvent *event)
{
    if (!(event->modifiers() & Qt::ShiftModifier)) {
        QWidget::wheelEvent(event); // the scroll view scrolls
        return;
    }
    // With Shift held, some platforms report a vertical wheel as horizontal movement, so both axes
    // are consulted.
    const int delta
        = event->angleDelta().x() != 0 ? event->angleDelta().x() : event->angleDelta().y();
    if (delta > 0)
        setBlockSize(std::min<uint64_t>(m_blockSize + 1, kMaxBlockSize));
    else if (delta < 0)
        setBlockSize(m_blockSize > 1 ? m_blockSize - 1 : 1);
    event->accept();
}

// --- KRDefragScrollView -----------------------------------------------------

KRDefragScrollView::KRDefragScrollView(QWidget *parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::Box);
    setFrameShadow(QFrame::Plain);
    setLineWidth(1);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, KRDefragView::frameColor());
    setPalette(p);
    QPalette vp = viewport()->palette();
    vp.setColor(QPalette::Window, KRDefragView::colorForBlockType(KRDefragView::Free));
    viewport()->setPalette(vp);
    viewport()->setAutoFillBackground(true);
    // The map sets its own size in adjustDiskMapViewSize; letting the scroll area resize it would
    // undo the height computed there.
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that came and went would change the viewport's width, and with it the blocks per row
    // and the map's height, which decides whether the bar is needed.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void KRDefragScrollView::setDefragView(KRDefragView *map)
{
    m_map = map;
    // The scroll area takes ownership of the map and becomes its ancestor here. The next call
    // depends on that, since the map finds its visible size through scrollView().
    setWidget(map);
    map->adjustDiskMapViewSize();
}

QSize KRDefragScrollView::contentSize() const
{
    return viewport()->size();
}

void KRDefragScrollView::paintEvent(QPaintEvent *event)
{
    QScrollArea::paintEvent(event);
}

void KRDefragScrollView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    // A resize can arrive before a map has been set.
    if (m_map)
        m_map->adjustDiskMapViewSize();
}

void KRDefragScrollView::scrollContentsBy(int dx, int dy)
{
    QScrollArea::scrollContentsBy(dx, dy);
    if (m_map)
        m_map->updateScrubOffsets();
}

// --- DefragScrubView --------------------------------------------------------

DefragScrubView::DefragScrubView(QWidget *parent)
    : QWidget(parent)
    , m_frameColor(KRDefragView::frameColor())
    , m_viewerFillColor(0, 0, 0, 51)
{
    setCursor(Qt::OpenHandCursor);
}

void DefragScrubView::setTotalBlocks(qint64 blocks)
{
    if (blocks == m_totalBlocks)
        return;
    m_totalBlocks = blocks;
    destroyLayer();
    update();
}

// A strip of 20 by 300 gives an area 19 wide and 299 high that starts at y 1.
QRectF DefragScrubView::fixedBounds() const
{
    return QRectF(0, 1, std::max(0, width() - 1), std::max(0, height() - 1));
}

// Maps a height in the strip to a block in proportion: with 1000 blocks and a height of 200, y 50
// is block 250. Without height the answer is -1, and callers treat a negative result as no block.
qint64 DefragScrubView::blockForRow(double y) const
{
    const double height = fixedBounds().height();
    if (height <= 0)
        return -1;
    return qint64(std::floor(double(m_totalBlocks) * (y / height)));
}

void DefragScrubView::updateLayer()
{
    const QRectF work = fixedBounds();
    if (m_layer.isNull() || !m_defragView)
        return;
    QPainter painter(&m_layer);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const int bottom = int(std::floor(work.height()));
    for (int y = int(std::floor(work.y())); y < bottom; ++y) {
        const qint64 b = blockForRow(y);
        if (b < 0)
            break;
        // Samples one map row's length of blocks from this point; on a large map the blocks
        // between two samples don't influence the colour.
        const int type = m_defragView->averageBlockTypeAtRow(b);
        if (type != KRDefragView::Free)
            painter.fillRect(QRectF(work.x(), y, work.width(), 1),
                             KRDefragView::colorForBlockType(type));
    }
}

void DefragScrubView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QRectF work = fixedBounds();
    painter.fillRect(work, KRDefragView::colorForBlockType(KRDefragView::Free));
    if (m_layer.isNull() && m_totalBlocks != 0 && work.width() >= 1 && work.height() >= 1) {
        // The picture has to exist before updateLayer, which returns at once without one. It
        // starts transparent so that free lines show the background painted above.
        m_layer = QImage(work.size().toSize(), QImage::Format_ARGB32_Premultiplied);
        m_layer.fill(Qt::transparent);
        updateLayer();
    }
    if (!m_layer.isNull())
        painter.drawImage(QPointF(0, 0), m_layer);
    painter.setPen(m_frameColor);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(work.adjusted(0, 0, -1, -1));
    if (m_totalBlocks != 0 && work.height() > 0) {
        const double total = double(m_totalBlocks);
        const double top = work.y() + std::round(double(m_startBlock) / total * work.height());
        // The bottom is scaled on its own and the top taken off. With 1000 blocks, a height of 200
        // and blocks 250 to 500 visible, the top is 1 + 50 = 51 and the height 100 - 51 = 49.
        const double height = std::round(double(m_endBlock) / total * work.height()) - top;
        const QRectF box(work.x(), top, work.width(), height);
        painter.fillRect(box, m_viewerFillColor);
        painter.setPen(Qt::black);
        painter.drawRect(box.adjusted(0, 0, -1, -1));
        // A second outline one point further in makes the border two points thick.
        painter.drawRect(box.adjusted(1, 1, -2, -2));
    }
}

void DefragScrubView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The lines were sampled for the old height, so the next paint builds the picture again.
    destroyLayer();
}

void DefragScrubView::mousePressEvent(QMouseEvent *event)
{
    handleMouseEvent(event);
}

void DefragScrubView::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton)
        handleMouseEvent(event);
}

void DefragScrubView::mouseReleaseEvent(QMouseEvent *)
{
    m_inDrag = false;
    setCursor(Qt::OpenHandCursor);
}

void DefragScrubView::handleMouseEvent(QMouseEvent *event)
{
    if (m_totalBlocks == 0)
        return;
    const qint64 b = blockForRow(event->position().y());
    if (b < 0)
        return;
    m_inDrag = true;
    setCursor(Qt::ClosedHandCursor);
    // Centres the visible window on the block: with 200 to 300 visible, a click at block 500
    // scrolls to 450. Near the top the result stops at 0. The box itself moves when the map
    // reports its new range back.
    if (m_defragView)
        m_defragView->scrollToBlock(std::max<qint64>(0, b - (m_endBlock - m_startBlock) / 2));
}

} // namespace kr::app
