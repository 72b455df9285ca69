#pragma once

// How the kit's sizes, fonts, colours, gradients and shadows map onto Qt.
//
// One point of the kit is one device-independent pixel. Font sizes are pixel
// sizes: systemFont(13) is 13 pixels high whatever the screen, because Qt's
// point sizes assume 96 dots per inch and the helper converts once here.
// The system font is the application font.
//
// "Calibrated" and "device" colours are both sRGB. Components outside 0..1
// are kept (Qt's extended RGB), so a colour darkened below black or
// brightened above white stays what the drawing code computed.

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRectF>

#include <functional>

class QPainter;
class QImage;

namespace kr::ui {

// The platform's standard and small system font sizes, in pixels.
inline constexpr double kSystemFontSize = 13.0;
inline constexpr double kSmallSystemFontSize = 11.0;

// The application font at the given pixel size (fractions allowed).
QFont systemFont(double pixelSize);
QFont boldSystemFont(double pixelSize);
// The font's size in kit pixels, the inverse of the helpers above.
double fontPixelSize(const QFont &font);

// A grey level (0 black, 1 white) with alpha.
QColor calibratedWhite(double white, double alpha = 1.0);
QColor calibratedRgb(double red, double green, double blue, double alpha = 1.0);

// The platform's named standard colours.
QColor blackColor();     // white 0
QColor whiteColor();     // white 1
QColor grayColor();      // white 0.5
QColor lightGrayColor(); // white 2/3
QColor clearColor();     // white 0, alpha 0

// A two-colour linear gradient.
class Gradient
{
public:
    Gradient() = default;
    Gradient(const QColor &beginning, const QColor &ending)
        : m_beginning(beginning)
        , m_ending(ending)
    {}
    static Gradient gradientWithBeginningColor(const QColor &beginning, const QColor &ending)
    {
        return Gradient(beginning, ending);
    }

    const QColor &beginningColor() const { return m_beginning; }
    const QColor &endingColor() const { return m_ending; }

    // Fills `rect` with the gradient running at `angle` degrees, measured in
    // the painter's current coordinates: 0 runs from the minimum-x edge to
    // the maximum-x edge, 90 from the minimum-y edge to the maximum-y edge.
    // The beginning colour touches the rectangle's first corner along that
    // direction and the ending colour the last one.
    void fillRect(QPainter &painter, const QRectF &rect, double angle) const;

private:
    QColor m_beginning;
    QColor m_ending;
};

// A drop shadow: colour, offset and blur radius in kit points. The offset
// is in y-up terms whatever the view's flippedness (a negative y falls
// downwards on screen), as the platform's shadows are.
struct Shadow
{
    QColor color;
    QPointF offset;
    double blurRadius = 0.0;

    bool operator==(const Shadow &) const = default;
};

// Runs `draw` on `painter` with `shadow` cast beneath what it draws. The
// shadow of shapes that lie outside the painter's clip still falls into it.
void drawWithShadow(QPainter &painter,
                    const Shadow &shadow,
                    const std::function<void(QPainter &)> &draw);

// Blurs an image with a Gaussian of standard deviation `sigma` pixels,
// separably, extending the edge pixels outwards. The image is converted to
// premultiplied ARGB; sigma <= 0 returns it unchanged.
QImage gaussianBlur(const QImage &image, double sigma);

} // namespace kr::ui
