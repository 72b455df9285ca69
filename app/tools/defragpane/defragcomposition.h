#pragma once

// The Defragment tool's animation ("defrag"): the volume as a spinning
// platter (the first image of "ImageArray") with, beside it, the latest
// move's source and destination windows before and after (the other four),
// and a progress ring from "Percentage" (0 to 1). An image set is shown for
// "CycleLength" seconds; "NextUpdate" tells how long the current one has
// left.

#include "uikit/composition.h"

namespace kr::app {

inline constexpr const char *kDefragCompositionName = "defrag";

class DefragComposition : public ui::Composition
{
public:
    static constexpr double kCycleLength = 2.0;

    DefragComposition();
    void renderFrame(QPainter &painter, const QSizeF &size, double time) override;
};

} // namespace kr::app
