// The gallery's graphs: the benchmark graph as bars, lines and table at its
// loaded size and grown, and the integrity graph with few and many samples.

#include "gallery.h"
#include "uikit/graphview.h"
#include "uikit/integrityview.h"

#include <array>
#include <cmath>

using namespace kr::ui;

namespace {

// Each view is filled once and then pictured under graph types 0 to 2, and the type number also
// indexes the names in `types`. The samples carry over from one picture to the next.
void writeGraphs()
{
    const char *const types[] = {"Bars", "Lines", "Table"};

    KRGraphView bench;
    bench.resize(500, 200);
    bench.awakeFromNib();
    const std::array<float, 10> profile{
        2.1f, 1.5f, 1.1f, 0.9f, 0.8f, 0.75f, 0.7f, 0.7f, 0.7f, 0.7f};
    bench.drawBenchmark(profile.data());
    const float measured[] = {180, 120, 90, 70, 60, 55, 52, 50};
    for (float timing : measured) {
        bench.setSample(timing);
    }
    for (int type = 0; type < 3; ++type) {
        bench.setGraphType(type);
        gallery::save(&bench, QStringLiteral("KRGraphView%1").arg(QLatin1String(types[type])));
    }
    bench.resize(700, 320);
    // The loop above ends on type 2, so the type must go back to 0 before the larger picture.
    bench.setGraphType(0);
    gallery::save(&bench, QStringLiteral("KRGraphViewBarsGrown"));

    KRIntegrityView integrity;
    integrity.resize(500, 200);
    integrity.awakeFromNib();
    integrity.resetSamples(40);
    // Only 23 samples follow a reset for 40, so the series stops short of the number given.
    for (int i = 0; i < 23; ++i) {
        integrity.setSample(160.0f + 40.0f * static_cast<float>(std::sin(i * 0.7)));
    }
    for (int type = 0; type < 3; ++type) {
        integrity.setGraphType(type);
        gallery::save(&integrity,
                      QStringLiteral("KRIntegrityView%1").arg(QLatin1String(types[type])));
    }
    integrity.resetSamples(10000);
    // The view is 500 pixels wide, so 20 samples fall on each pixel. The `i % 7` term adds a
    // sawtooth of 0 to 6, which keeps the values between 120 and 186.
    for (int i = 0; i < 10000; ++i) {
        integrity.setSample(150.0f + 30.0f * static_cast<float>(std::sin(i * 0.01))
                            + static_cast<float>(i % 7));
    }
    integrity.setGraphType(0);
    gallery::save(&integrity, QStringLiteral("KRIntegrityViewManySamples"));
    integrity.setGraphType(1);
    gallery::save(&integrity, QStringLiteral("KRIntegrityViewManySamplesLines"));
}

// Constructing this object during static initialisation puts writeGraphs() in the list that main()
// walks.
const gallery::Section section(writeGraphs);

} // namespace
