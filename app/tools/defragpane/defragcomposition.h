#pragma once

// The Defragment tool's animation ("defrag"): the volume as a spinning
// platter (the first image of "ImageArray") with, beside it, the latest
// move's source and destination windows before and after (the other four),
// and a progress ring from "Percentage".

#include "uikit/composition.h"

namespace kr::app {

inline constexpr const char *kDefragCompositionName = "defrag";

class DefragComposition : public ui::Composition
{
public:
    DefragComposition();
    void renderFrame(QPainter &painter, const QSizeF &size, double time) override;
};

} // namespace kr::app
