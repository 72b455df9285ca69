#pragma once

// The Scan tool's animation ("scan"): a platter under a read head sweeping
// at the scan's progress, with a bad-block gauge that turns red while the
// pane flashes a bad block. The pane sets its inputs; "NextUpdate" tells it
// how long until the gauge next refreshes (every "UpdateInterval" seconds).

#include "uikit/composition.h"

namespace kr::app {

inline constexpr const char *kScanCompositionName = "scan";

class ScanComposition : public ui::Composition
{
public:
    ScanComposition();
    void renderFrame(QPainter &painter, const QSizeF &size, double time) override;
    // Seconds from `time` to the next update point.
    double nextUpdateAt(double time) const;

protected:
    void didStart() override;
};

} // namespace kr::app
