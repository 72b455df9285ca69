#pragma once

// The window-system helpers of the product layer: a window's frame in
// bottom-left screen coordinates, the two-colour gradient drawn at an
// angle, the blur views over a window, whether a view draws as inactive,
// and the rule that keeps code out of the system's graphics folder.
//
// Threads: main thread, except the code-loading rule, which is pure.

#include "platform/error.h"
#include "uikit/style.h"

#include <QRectF>

#include <string>

class QPainter;
class QWidget;

namespace kr {

// The window's frame (with its decoration) as the window system lists it,
// in bottom-left screen coordinates: x and size as they are, y = height of
// the primary screen - (top + height).
QRectF trueFrame(const QWidget *window);

// The product's gradient helpers, on the kit's gradient.
class GradientCompatibility
{
public:
    static ui::Gradient gradientWithBeginningColor(const QColor &beginning, const QColor &ending)
    {
        return ui::Gradient::gradientWithBeginningColor(beginning, ending);
    }
    // Fills `rect` with the gradient running at `angle` degrees.
    static void
    fillRect(const ui::Gradient &gradient, QPainter &painter, const QRectF &rect, double angle)
    {
        gradient.fillRect(painter, rect, angle);
    }
};

// The view forms of the window blur: what the kit's window blur answers for
// the same window.
QWidget *staticGaussianBlurForWindow(QWidget *window);
QWidget *gaussianBlurForWindow(QWidget *window);

// Whether `view` should draw as inactive: its window shows a window-modal
// dialog and the view is (or lies inside) a toolbar; or its window is not
// the active window.
bool isInactive(const QWidget *view);

// Error domain and code of a refused code bundle.
inline constexpr const char *kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr int kExecutableLoadError = 3587;

// Whether code from the bundle at `bundlePath` may be loaded: every bundle
// inside "/Library/Graphics/" is refused with the executable-load error.
// Any path that loads code (plug-ins, filters) asks this first.
Status mayLoadCodeBundle(const std::string &bundlePath);

} // namespace kr
