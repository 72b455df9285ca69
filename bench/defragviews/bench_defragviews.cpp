// Prints, for a 3,145,728-block map (512 x 512 x 12, the largest the
// engine sends) alternating and in runs:
//   - the first paint of the block map (rectangles per run and per uniform
//     row, one fill per colour) beside a naive drawing that fills one square
//     per used block;
//   - a repaint of a 512 x 512 view from the cached picture (median of 21);
//   - one set of animation images (weights, platter, four strips);
//   - 100,000 fragmented-file reports listed, and the longest the main
//     thread went without serving its event loop meanwhile.
// Aims: first paint under 200 ms, repaint under 5 ms, an image set under
// 50 ms, the main thread never held over 0.1 s by the list.
//
// Run: QT_QPA_PLATFORM=offscreen build/bench/defragviews/bench_defragviews

#include "app/applicationside.h"
#include "app/tools/defrag/defragimages.h"
#include "app/tools/defrag/defragview.h"
#include "app/tools/defrag/fragmentedlist.h"
#include "framework/gui/guiapplication.h"
#include "platform/runloop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace kr;
using namespace kr::app;

namespace {

constexpr qint64 kBlocks = 512LL * 512 * 12;

QByteArray bitmap(const std::function<bool(qint64)> &used)
{
    QByteArray bytes(qsizetype(kBlocks / 8), '\0');
    for (qint64 b = 0; b < kBlocks; ++b)
        if (used(b))
            bytes[qsizetype(b / 8)] = char(uchar(bytes[qsizetype(b / 8)]) | (0x80 >> (b % 8)));
    return bytes;
}

double ms(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// One fill per used block, the way a map without run merging draws.
double naivePaint(const KRDefragView &map)
{
    QElapsedTimer t;
    t.start();
    QImage image(map.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (qint64 b = 0; b < map.totalBlocks(); ++b) {
        const int type = map.blockAtIndex(b);
        if (type != KRDefragView::Free)
            painter.fillRect(map.rectOfBlockAtIndex(b), KRDefragView::colorForBlockType(type));
    }
    return ms(t);
}

struct AnimationsOn : ApplicationSide
{
    bool showToolAnimations() const override { return true; }
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    gui::installMainLoopBridge();
    setApplicationSide(std::make_shared<AnimationsOn>());

    std::printf("defragviews: %lld-block map, 512 points wide, 1-point squares\n", kBlocks);
    struct Pattern
    {
        const char *name;
        std::function<bool(qint64)> used;
    };
    const Pattern patterns[] = {
        {"alternating", [](qint64 b) { return b % 2 == 0; }},
        {"runs", [](qint64 b) { return (b / 37) % 3 != 0; }},
    };
    for (const Pattern &p : patterns) {
        KRDefragView map;
        map.setData(bitmap(p.used));
        map.setTotalBlocks(kBlocks);
        map.resize(512, int(kBlocks / 512));
        map.adjustDiskMapViewSize();

        QElapsedTimer t;
        t.start();
        map.ensureLayer();
        const double first = ms(t);
        uint64_t rects = 0;
        for (uint64_t c : map.rectCounts())
            rects += c;

        // A repaint of what a 512 x 512 scroll view shows.
        // The median of 21, on a busy machine.
        QImage target(512, 512, QImage::Format_ARGB32_Premultiplied);
        std::vector<double> repaints;
        for (int n = 0; n < 21; ++n) {
            t.restart();
            map.render(&target, QPoint(), QRegion(0, 512 * (n % 12), 512, 512));
            repaints.push_back(ms(t));
        }
        std::sort(repaints.begin(), repaints.end());
        const double repaint = repaints[repaints.size() / 2];
        const double naive = naivePaint(map);
        std::printf("  %-11s first paint %8.1f ms (%llu rectangles)   naive %8.1f ms   "
                    "repaint %6.2f ms\n",
                    p.name,
                    first,
                    (unsigned long long) rects,
                    naive,
                    repaint);

        DefragAnimationImages images;
        images.setDefragView(&map);
        images.nextUpdate = [] { return 60.0; };
        // The median of 5 (each a second apart on the images' clock).
        std::vector<double> sets;
        double clock = 1000;
        images.now = [&clock] { return clock; };
        for (int n = 0; n < 5; ++n) {
            clock += 2;
            t.restart();
            images.updateDiskMapFrom(1000000 + n * 100, 2000000 + n * 100, 100, true);
            sets.push_back(ms(t));
        }
        std::sort(sets.begin(), sets.end());
        std::printf("  %-11s one image set %8.1f ms (median of 5, %llu made)\n",
                    p.name,
                    sets[2],
                    (unsigned long long) images.imageSetsMade());
    }

    // 100,000 file reports through the list, with the main loop watched.
    {
        KRDefragView map;
        map.setData(bitmap([](qint64 b) { return b % 2 == 0; }));
        map.setTotalBlocks(kBlocks);
        map.resize(512, int(kBlocks / 512));
        FragmentedFileList list(&map);
        list.delegateID = [] { return std::string("bench"); };
        list.zoom = [] { return uint64_t(1); };
        QElapsedTimer gap;
        gap.start();
        double longest = 0;
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            longest = std::max(longest, ms(gap));
            gap.restart();
        });
        watch.start();
        // The reports arrive as the daemon relays them: a hundred at a time
        // from the event loop.
        QElapsedTimer t;
        t.start();
        constexpr int kFiles = 100000;
        int sent = 0;
        QEventLoop loop;
        QTimer feed;
        feed.setInterval(0);
        QObject::connect(&feed, &QTimer::timeout, [&] {
            for (int n = 0; n < 100 && sent < kFiles; ++n, ++sent) {
                const int i = sent;
                Value::Array extents;
                for (uint64_t e = 0; e < 4; ++e) {
                    extents.push_back(Value(uint64_t(i) * 30 + e * 7));
                    extents.push_back(Value(uint64_t(3)));
                }
                list.fileFound(
                    Value::dictionary({{"fspath",
                                        Value("/volume/folder" + std::to_string(i % 100) + "/file"
                                              + std::to_string(i) + ".dat")},
                                       {"display_name", Value("file" + std::to_string(i) + ".dat")},
                                       {"extents", Value(std::move(extents))},
                                       {"size", Value(uint64_t(4096))}}));
            }
            if (sent == kFiles && list.pendingConversions() == 0)
                loop.quit();
        });
        feed.start();
        loop.exec();
        watch.stop();
        std::printf("  list: %d files in %.0f ms (%llu listed), main loop's longest gap %.1f ms\n",
                    kFiles,
                    ms(t),
                    (unsigned long long) list.model()->rowCount(),
                    longest);
    }
    return 0;
}
