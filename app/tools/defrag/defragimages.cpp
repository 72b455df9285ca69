/*
 * Keeps a picture of a disk's block map and plays a defragmenter's moves on it. A map bit becomes
 * grey on a spiral laid over a round platter and a cell in one of four strips that show the source
 * and destination before and after a move. Initial pictures go straight to the controller
 * callback, while a move's pictures wait on a single-shot timer set from the controller's next
 * update. Drawing depends on buffers and a per-pixel weight table that are allocated together, and
 * on the map bits still being in their state before the move.
 */
#include "app/tools/defrag/defragimages.h"

#include "app/performanimationcontroller.h"
#include "app/tools/defrag/defragview.h"
#include "uikit/beep.h"

#include <QElapsedTimer>

#include <algorithm>
#include <bit>
#include <cmath>

namespace kr::app {

namespace {

// The constants of the spiral: its π, a full turn, its length in all and up
// to radius 88.
constexpr double kPi = 3.14159269859;
constexpr double kTurn = 6.28318539718;
// Both lengths come from kPi * (K - 1) * (K - 2), the form used in fillWeights. K = 88 gives kPi *
// 87 * 86, about 23505.4; K = 256 less that gives about 179975.6. They must change together, or
// the first and last blocks drift off the rims.
constexpr double kSpiralLength = 179975.56251682393;
constexpr double kInnerLength = 23505.39657085038;

// Counts the set bits in the whole byte holding the block, 0 to 8, so a platter pixel reflects
// eight neighbouring blocks. Blocks outside the bitmap count as 0.
int popAt(const QByteArray &bitmap, int64_t block)
{
    if (block < 0 || block / 8 >= bitmap.size())
        return 0;
    return std::popcount(uint8_t(bitmap[qsizetype(block / 8)]));
}

bool bitAt(const QByteArray &bitmap, int64_t block)
{
    if (block < 0 || block / 8 >= bitmap.size())
        return false;
    // The highest bit of a byte is its first block: block 10 is byte 1, shifted right by 5. setBit
    // uses the same order.
    return (uint8_t(bitmap[qsizetype(block / 8)]) >> (7 - block % 8)) & 1;
}

void setBit(QByteArray &bitmap, int64_t block, bool on)
{
    if (block < 0 || block / 8 >= bitmap.size())
        return;
    const auto mask = uint8_t(0x80 >> (block % 8));
    uint8_t byte = uint8_t(bitmap[qsizetype(block / 8)]);
    byte = on ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
    bitmap[qsizetype(block / 8)] = char(byte);
}

double steadySeconds()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    // Never 0, which stands for "no images made yet".
    return 1e6 + double(clock.nsecsElapsed()) / 1e9;
}

} // namespace

DefragAnimationImages::DefragAnimationImages(QObject *parent)
    : QObject(parent)
    , now(&steadySeconds)
{}

DefragAnimationImages::~DefragAnimationImages() = default;

void DefragAnimationImages::setAnimationController(PerformAnimationController *controller)
{
    if (!controller) {
        handOver = nullptr;
        nextUpdate = nullptr;
        return;
    }
    // The controller is captured as a bare pointer and not owned, so it must be detached with a
    // null call before it goes away.
    handOver = [controller](const QVariantList &images) { controller->setImageArray(images); };
    nextUpdate = [controller] { return double(controller->nextUpdate()); };
}

bool DefragAnimationImages::allocPxBuffers()
{
    deallocPxBuffers();
    QImage platter(kPlatterSize, kPlatterSize, QImage::Format_ARGB32);
    if (platter.isNull())
        return false;
    std::vector<QImage> buffers{platter};
    for (int i = 0; i < 4; ++i) {
        QImage strip(kStripWidth, kStripHeight, QImage::Format_ARGB32);
        if (strip.isNull())
            return false;
        buffers.push_back(strip);
    }
    try {
        m_weights.assign(size_t(kPlatterSize) * kPlatterSize, WeightedAddr{-1, -1, -1});
    } catch (const std::bad_alloc &) {
        m_weights.clear();
        return false;
    }
    // The members are filled only once every allocation has succeeded, so a failure leaves both
    // empty. m_lastBlock must be set before fillWeights, which scales by it.
    m_buffers = std::move(buffers);
    m_lastBlock = m_map ? m_map->totalBlocks() : 0;
    fillWeights();
    return true;
}

void DefragAnimationImages::deallocPxBuffers()
{
    m_buffers.clear();
    m_weights.clear();
    m_weights.shrink_to_fit();
    m_lastBlock = 0;
}

// Finds, for each pixel, the blocks on the spiral turns just inside and outside it, and the share
// of the inner one. Straight below the centre at radius 100, a is a quarter turn, so x is 99.75, k
// is 99, K is 100 and the inner share is 0.25.
void DefragAnimationImages::fillWeights()
{
    const double L = double(m_lastBlock);
    const double scale = L / kSpiralLength;
    for (int r = 0; r < kPlatterSize; ++r) {
        for (int c = 0; c < kPlatterSize; ++c) {
            const double dx = r - 255;
            const double dy = c - 255;
            const double radius = std::sqrt(dx * dx + dy * dy);
            // The centre pixel has no angle, and dividing by its zero radius must be avoided.
            double a = radius == 0 ? M_PI / 2 : std::acos(dy / radius);
            if (dx < 0)
                a = kTurn - a;
            const double x = radius - a / kTurn;
            const double k = std::floor(x);
            const double K = std::ceil(x);
            const auto lo
                = int64_t(std::llround(((k - 2) * ((k - 1) * kPi) + a * k - kInnerLength) * scale));
            const auto hi
                = int64_t(std::llround((a * K + ((K - 1) * kPi) * (K - 2) - kInnerLength) * scale));
            float weight;
            // A negative weight marks pixels inside the hub or beyond the last block, which stay
            // transparent.
            if (hi < 0 || double(lo) > L)
                weight = -1;
            else if (a == 0)
                weight = 1;
            else
                weight = float(K - x);
            WeightedAddr &w = m_weights[size_t(r) * kPlatterSize + size_t(c)];
            w.innerBlock = lo < -1 ? -1 : lo;
            w.outerBlock = double(hi) > L ? -1 : hi;
            w.weight = weight;
        }
    }
}

void DefragAnimationImages::createDiskPlatterImageWithBlocks(const QByteArray &bitmap)
{
    if (m_buffers.empty() || m_weights.empty())
        return;
    QImage &platter = m_buffers[0];
    platter.fill(Qt::transparent);
    const int64_t L = m_lastBlock;
    for (int r = 0; r < kPlatterSize; ++r) {
        auto *line = reinterpret_cast<QRgb *>(platter.scanLine(r));
        for (int c = 0; c < kPlatterSize; ++c) {
            const WeightedAddr &w = m_weights[size_t(r) * kPlatterSize + size_t(c)];
            if (!(w.weight > 0))
                continue;
            // Block L is one past the end, so a pixel rounded onto it borrows the last real block.
            int64_t lo = w.innerBlock == L ? w.innerBlock - 1 : w.innerBlock;
            int64_t hi = w.outerBlock == L ? w.outerBlock - 1 : w.outerBlock;
            double alpha, grey;
            // With one neighbour missing, the other's share becomes the opacity, which softens the
            // inner and outer rims.
            if (lo < 0) {
                alpha = std::round((1 - w.weight) * 255);
                grey = popAt(bitmap, hi);
            } else if (hi < 0) {
                alpha = std::round(w.weight * 255);
                grey = popAt(bitmap, lo);
            } else {
                alpha = 255;
                grey = popAt(bitmap, lo) * double(w.weight) + popAt(bitmap, hi) * (1 - w.weight);
            }
            // Eight set bits times 31.875 is 255, full white. Counts of 8 inside and 4 outside
            // with weight 0.25 blend to 5, giving level 159.
            const int level = int(std::lround(grey * 31.875));
            line[c] = qRgba(level, level, level, int(alpha));
        }
    }
}

void DefragAnimationImages::setCell(QImage &strip, int cell, bool on)
{
    // Cells sit 40 to a row at a 5 pixel pitch with 4 pixels painted, leaving a 1 pixel gap. Cell
    // 41 starts at (5, 5).
    const int x0 = (cell % 40) * 5;
    const int y0 = (cell / 40) * 5;
    const QRgb value = on ? qRgba(255, 255, 255, 250) : qRgba(0, 0, 0, 0);
    for (int y = y0; y < y0 + 4; ++y) {
        auto *line = reinterpret_cast<QRgb *>(strip.scanLine(y));
        for (int x = x0; x < x0 + 4; ++x)
            line[x] = value;
    }
}

bool DefragAnimationImages::cellIsSet(const QImage &strip, int cell)
{
    // Alpha 250 is the mark setCell leaves, so the two values must stay equal.
    return qAlpha(strip.pixel((cell % 40) * 5, (cell / 40) * 5)) == 250;
}

// Centres the run in the window, then clamps to the disk. If the run is 7 short of the window, pad
// is 3 and odd is 1, so four cells precede it and three follow. A disk smaller than the window
// starts at 0.
int64_t DefragAnimationImages::windowStart(int64_t first, uint32_t count, int64_t lastBlock)
{
    const int64_t n = std::min<int64_t>(count, kWindowBlocks);
    const int64_t pad = count < uint32_t(kWindowBlocks) ? (kWindowBlocks - n) / 2 : 0;
    const int64_t odd = n + 2 * pad < kWindowBlocks ? 1 : 0;
    int64_t start = std::max<int64_t>(0, first - pad - odd);
    if (start + kWindowBlocks > lastBlock)
        start = std::max<int64_t>(0, lastBlock - kWindowBlocks);
    return start;
}

void DefragAnimationImages::drawWindow(QImage &strip, const QByteArray &bitmap, int64_t start) const
{
    strip.fill(Qt::transparent);
    for (int cell = 0; cell < kWindowBlocks; ++cell) {
        const int64_t b = start + cell;
        if (b >= m_lastBlock)
            break;
        if (bitAt(bitmap, b))
            setCell(strip, cell, true);
    }
}

void DefragAnimationImages::genInitialImages()
{
    if (!m_map || m_map->data().isEmpty() || m_map->totalBlocks() == 0 || !allocPxBuffers()) {
        ui::systemBeep();
        return;
    }
    createDiskPlatterImageWithBlocks(m_map->data());
    for (int i = 1; i < 5; ++i)
        m_buffers[size_t(i)].fill(Qt::transparent);
    QVariantList images;
    for (const QImage &image : m_buffers)
        images.append(image);
    ++m_imageSetsMade;
    if (handOver)
        handOver(images);
}

void DefragAnimationImages::updateDiskMapFrom(int64_t from, int64_t to, uint32_t count, bool)
{
    // Both runs must fit wholly inside the map; otherwise nothing is drawn or moved.
    if (!m_map || m_map->data().isEmpty() || from < 0 || to < 0
        || m_map->totalBlocks() < int64_t(count) + std::max(from, to)) {
        ui::systemBeep();
        return;
    }
    deallocPxBuffers();
    const double current = now ? now() : steadySeconds();
    const double next = nextUpdate ? nextUpdate() : 1.0;
    // The perform view shows the pictures animated or, with animations off,
    // as a still: they are made in either case, at most once a second.
    const bool due = current - m_lastImageCycle > 1.0 && (!m_timer || next >= 1.0);
    if (due) {
        // Set before allocating, so a failed attempt also waits out the second. The move below
        // still happens.
        m_lastImageCycle = current;
        if (!allocPxBuffers()) {
            ui::systemBeep();
        } else {
            const QByteArray &bitmap = m_map->data();
            createDiskPlatterImageWithBlocks(bitmap);
            const int64_t n = std::min<int64_t>(count, kWindowBlocks);
            const int64_t source = windowStart(from, count, m_lastBlock);
            drawWindow(m_buffers[1], bitmap, source);
            // A deep copy, so altering the "after" strip leaves the "before" strip as it was.
            m_buffers[2] = m_buffers[1].copy();
            for (int64_t b = from; b < from + n; ++b)
                if (b - source >= 0 && b - source < kWindowBlocks && b < m_lastBlock)
                    setCell(m_buffers[2], int(b - source), false);
            const int64_t dest = windowStart(to, count, m_lastBlock);
            drawWindow(m_buffers[3], bitmap, dest);
            m_buffers[4] = m_buffers[3].copy();
            for (int64_t b = to; b < to + n; ++b)
                if (b - dest >= 0 && b - dest < kWindowBlocks && b < m_lastBlock)
                    setCell(m_buffers[4], int(b - dest), true);
            QVariantList images;
            for (const QImage &image : m_buffers)
                images.append(image);
            ++m_imageSetsMade;
            // A set still waiting is dropped with its timer; only the newest one is shown.
            delete m_timer;
            m_timer = new QTimer(this);
            m_timer->setSingleShot(true);
            connect(m_timer, &QTimer::timeout, this, [this, images] { updateAnimation(images); });
            m_timer->start(int(std::max(0.0, next) * 1000));
        }
    }
    // The move itself, block by block in order.
    QByteArray &bitmap = m_map->mutableData();
    for (uint32_t i = 0; i < count; ++i) {
        setBit(bitmap, to + i, true);
        setBit(bitmap, from + i, false);
    }
}

void DefragAnimationImages::updateAnimation(const QVariantList &images)
{
    if (m_timer) {
        // This runs inside the timer's own signal, and the images belong to the connected lambda,
        // so deletion must wait for the event loop. Clearing the pointer tells updateDiskMapFrom
        // that nothing is pending.
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    if (handOver)
        handOver(images);
}

} // namespace kr::app
