#pragma once

// Window blur and image fitting.
//
// The blur views are laid over a window's content to show it blurred while a
// modal chooser, a confirmation sheet or a prompt is up. The caller adds the
// returned view as a child of the window's content view and removes it when
// done; it does not follow later changes of the content or of the size.
// Main thread.

#include <QImage>
#include <QRectF>

class QWidget;

namespace kr::ui {

class ImageView;

class QMBlurExtensions
{
public:
    // Standard deviation of the blur, in pixels.
    static constexpr double kBlurRadius = 5.0;

    // The view that holds a window's content: a main window's central
    // widget, else the window itself.
    static QWidget *contentView(QWidget *window);

    // A picture of the window's content, blurred once, in a view of the
    // content's size at (0, 0). Null without a window.
    static ImageView *staticGaussianBlurForWindow(QWidget *window);
    // The live blur needs layer-backed content, which Qt widgets do not
    // have; this answers the static blur.
    static QWidget *gaussianBlurForWindow(QWidget *window);
};

// `image` scaled by one factor in both directions so that it fits the size
// of `rect` (its origin is not used); the very same image (same cache key)
// when its size already equals the rectangle's, compared as whole numbers.
QImage scaledImageByPreservingAspectInRect(const QImage &image, const QRectF &rect);

} // namespace kr::ui
