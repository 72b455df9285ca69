#pragma once

// The two pictures the shift animation plays between: the disk before and
// after a shift as concentric rings around a white hub, one ring per row
// (free space faint, the moving partition solid, other rows half), and the
// moving ring's radii in each picture.

#include "app/tools/repartition/layoutrules.h"

#include <QImage>

#include <array>

namespace kr::repartition {

inline constexpr int kShiftImageSide = 512;
inline constexpr double kShiftHubRadius = 87;
inline constexpr double kShiftRingSpan = 168;

struct ShiftImages
{
    QImage before;
    QImage after;
    // Inner and outer radius of the moving ring before, then after, each
    // divided by 255.
    std::array<double, 4> numbers{};
};

// `deviceBlocks`: the device's size in 512-byte blocks.
ShiftImages createShiftAnimationImages(const Rows &rows,
                                       int selectedRow,
                                       int64_t deviceBlocks,
                                       bool up,
                                       const ShiftLimits &limits,
                                       const ShiftPreview &preview);

} // namespace kr::repartition
