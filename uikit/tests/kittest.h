#pragma once

// The headless harness of the kit's widget tests: a QApplication on the
// offscreen platform with scaling off, DejaVu Sans as the application font
// and an English locale (set up once per test program), and pixel probes.

#include <QColor>
#include <QImage>
#include <QPointF>

#include <gtest/gtest.h>

class QWidget;

namespace kr::ui::test {

// `view` and its children rendered into a transparent ARGB image of its size.
QImage renderView(QWidget *view);

// The pixel holding the point `p`, given in y-up coordinates (origin at the
// bottom left of the image) unless `yUp` is false.
QColor pixelAt(const QImage &image, const QPointF &p, bool yUp = true);

// Colour and alpha within `tolerance` levels per channel.
::testing::AssertionResult
colorNear(const QColor &actual, const QColor &expected, int tolerance = 2);

// Shows `window` and waits until it is the active window.
bool activate(QWidget *window);

} // namespace kr::ui::test
