// The integrity graph's redraw time at 40, 10,000 and 250,000 samples, as
// bars and as a line, beside QPainter::fillRect of as many rectangles of the
// same widths into an image of the same size (the cost of drawing every
// sample as its own bar). "refill" is what the integrity engine does for
// every new result: the view reset and handed every stored timing again,
// then a redraw as bars. Also the benchmark graph's redraw. Each figure is
// the median of several runs, in milliseconds; the aim is under 100 ms at
// 250,000 samples.
//   QT_QPA_PLATFORM=offscreen bench_apptools_graphs [runs]

#include "uikit/graphview.h"
#include "uikit/integrityview.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace kr::ui;

namespace {

double medianMs(int runs, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const QSize size(900, 300);

    std::printf("integrity graph redraw at %dx%d, median of %d runs (ms)\n",
                size.width(),
                size.height(),
                runs);
    std::printf("%10s %10s %10s %10s %12s\n", "samples", "bars", "line", "refill", "fillRect");
    for (int count : {40, 10000, 250000}) {
        KRIntegrityView view;
        view.resize(size);
        view.awakeFromNib();
        std::vector<float> timings;
        timings.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            timings.push_back(150.0f + 40.0f * static_cast<float>(std::sin(i * 0.001))
                              + static_cast<float>(i % 13));
        auto refill = [&] {
            view.resetSamples(count);
            for (float t : timings)
                view.setSample(t);
        };
        refill();
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        view.setGraphType(0);
        const double bars = medianMs(runs, [&] { view.render(&image); });
        const double refilled = medianMs(runs, [&] {
            refill();
            view.render(&image);
        });
        view.setGraphType(1);
        const double line = medianMs(runs, [&] { view.render(&image); });
        const double step = (size.width() - 91.0) / count;
        const double fill = medianMs(runs, [&] {
            QPainter painter(&image);
            for (int i = 0; i < count; ++i)
                painter.fillRect(QRectF(70.5 + i * step, 20.5, step, 50.0 + i % 100),
                                 QColor(0, 0, 200));
        });
        std::printf("%10d %10.2f %10.2f %10.2f %12.2f\n", count, bars, line, refilled, fill);
    }

    KRGraphView bench;
    bench.resize(700, 320);
    bench.awakeFromNib();
    std::array<float, 10> profile{2, 1.5f, 1, 0.9f, 0.8f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f};
    bench.drawBenchmark(profile.data());
    for (int i = 0; i < 10; ++i)
        bench.setSample(100.0f + static_cast<float>(i) * 10);
    QImage image(bench.size(), QImage::Format_ARGB32_Premultiplied);
    for (int type = 0; type < 3; ++type) {
        bench.setGraphType(type);
        std::printf("benchmark graph type %d redraw: %.2f ms\n", type, medianMs(runs, [&] {
                        bench.render(&image);
                    }));
    }
    return 0;
}
