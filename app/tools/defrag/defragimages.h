#pragma once

// The pictures of the defragment animation: the volume as a platter (a
// spiral of one turn per pixel of radius from radius 88 to 256 along which
// the map's blocks are spread evenly, grey by how full each byte of the
// bitmap is) and four strips of 400 cells showing the latest move's source
// and destination windows before and after it. Made once before a run and
// then for the engine's block moves at most once a second; every move is
// also applied to the map's bitmap. Main thread only.

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kr::app {

class KRDefragView;
class PerformAnimationController;

class DefragAnimationImages : public QObject
{
    Q_OBJECT

public:
    static constexpr int kPlatterSize = 512;
    static constexpr int kStripWidth = 200;
    static constexpr int kStripHeight = 50;
    static constexpr int kWindowBlocks = 400;

    struct WeightedAddr
    {
        int64_t innerBlock;
        int64_t outerBlock;
        float weight;
    };

    explicit DefragAnimationImages(QObject *parent = nullptr);
    ~DefragAnimationImages() override;

    void setDefragView(KRDefragView *map) { m_map = map; }
    // Where image sets go and when the composition next takes one.
    void setAnimationController(PerformAnimationController *controller);
    std::function<void(const QVariantList &)> handOver;
    std::function<double()> nextUpdate;
    // Seconds on a steady clock; replaceable by tests.
    std::function<double()> now;

    bool allocPxBuffers();
    void deallocPxBuffers();
    void createDiskPlatterImageWithBlocks(const QByteArray &bitmap);
    void genInitialImages();
    void updateDiskMapFrom(int64_t from, int64_t to, uint32_t count, bool update);
    // The start of a run: the next move may make images at once.
    void resetImageCycle() { m_lastImageCycle = 0; }

    // --- State (for the pane and the tests) --------------------------------
    const std::vector<QImage> &pxBuffers() const { return m_buffers; }
    const std::vector<WeightedAddr> &blockWeights() const { return m_weights; }
    int64_t lastBlock() const { return m_lastBlock; }
    bool handOverPending() const { return m_timer != nullptr; }
    // Image sets made (not yet necessarily handed over).
    uint64_t imageSetsMade() const { return m_imageSetsMade; }
    // Cell `cell` (0..399) of a strip drawn as allocated.
    static bool cellIsSet(const QImage &strip, int cell);
    // The first block of the 400-block window shown around a move.
    static int64_t windowStart(int64_t first, uint32_t count, int64_t lastBlock);

private:
    void fillWeights();
    void drawWindow(QImage &strip, const QByteArray &bitmap, int64_t start) const;
    static void setCell(QImage &strip, int cell, bool on);
    void updateAnimation(const QVariantList &images);

    QPointer<KRDefragView> m_map;
    std::vector<QImage> m_buffers;
    std::vector<WeightedAddr> m_weights;
    int64_t m_lastBlock = 0;
    double m_lastImageCycle = 0;
    QTimer *m_timer = nullptr;
    uint64_t m_imageSetsMade = 0;
};

} // namespace kr::app
