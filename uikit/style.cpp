/*
 * Builds the kit's fonts and colours from Qt's and paints two effects: angled linear gradients and
 * blurred drop shadows. The shadow code records a shape into an offscreen image at device
 * resolution, tints its coverage, passes it through the Gaussian blur and lays the result under a
 * second, normal drawing of the same shape. Nothing is kept between calls; the application font is
 * read each time a font is made.
 */
#include "uikit/style.h"

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace kr::ui {

namespace {

// Qt turns point sizes into pixels at 96 dots per inch for logical pixels.
constexpr double kPointsPerPixel = 72.0 / 96.0;

QFont fontAt(double pixelSize, bool bold)
{
    QFont font = QGuiApplication::font();
    // 13 pixels become 9.75 points, which Qt turns back into 13 pixels at 96 dots per inch.
    font.setPointSizeF(pixelSize * kPointsPerPixel);
    font.setBold(bold);
    return font;
}

} // namespace

QFont systemFont(double pixelSize)
{
    return fontAt(pixelSize, false);
}

QFont boldSystemFont(double pixelSize)
{
    return fontAt(pixelSize, true);
}

double fontPixelSize(const QFont &font)
{
    // Qt reports a pixel size of -1 for a font whose size was set in points, as the helpers above
    // do; such sizes are converted back, 9.75 points giving 13.
    if (font.pixelSize() > 0)
        return font.pixelSize();
    return font.pointSizeF() / kPointsPerPixel;
}

QColor calibratedWhite(double white, double alpha)
{
    return QColor::fromRgbF(white, white, white, alpha);
}

QColor calibratedRgb(double red, double green, double blue, double alpha)
{
    return QColor::fromRgbF(red, green, blue, alpha);
}

QColor blackColor()
{
    return calibratedWhite(0.0);
}

QColor whiteColor()
{
    return calibratedWhite(1.0);
}

QColor grayColor()
{
    return calibratedWhite(0.5);
}

QColor lightGrayColor()
{
    return calibratedWhite(2.0 / 3.0);
}

QColor clearColor()
{
    return calibratedWhite(0.0, 0.0);
}

void Gradient::fillRect(QPainter &painter, const QRectF &rect, double angle) const
{
    if (rect.width() <= 0 || rect.height() <= 0)
        return;
    const double radians = angle * M_PI / 180.0;
    const QPointF direction(std::cos(radians), std::sin(radians));
    const auto along
        = [&](const QPointF &p) { return p.x() * direction.x() + p.y() * direction.y(); };
    const std::array corners{
        rect.topLeft(), rect.topRight(), rect.bottomLeft(), rect.bottomRight()};
    double first = along(corners[0]);
    double last = first;
    for (const QPointF &corner : corners) {
        first = std::min(first, along(corner));
        last = std::max(last, along(corner));
    }
    const QPointF centre = rect.center();
    const double mid = along(centre);
    // The line passes through the centre and ends level with the outermost corners. For a
    // rectangle 100 wide and 50 high, angle 0 puts the ends 50 either side of the centre, and
    // angle 90 puts them 25 either side.
    QLinearGradient gradient(centre + direction * (first - mid), centre + direction * (last - mid));
    gradient.setColorAt(0.0, m_beginning);
    gradient.setColorAt(1.0, m_ending);
    painter.fillRect(rect, gradient);
}

// `draw` normally runs twice, first into the layer and then on the painter, so it must paint the
// same thing both times. With no device, a fully transparent shadow colour or an empty visible
// area, it runs just once.
void drawWithShadow(QPainter &painter,
                    const Shadow &shadow,
                    const std::function<void(QPainter &)> &draw)
{
    QPaintDevice *device = painter.device();
    if (!device || shadow.color.alpha() == 0) {
        draw(painter);
        return;
    }
    // From here lengths are in device pixels. The y offset changes sign because device y grows
    // downwards: at ratio 2, an offset of (0, -1) becomes (0, 2).
    const double ratio = device->devicePixelRatioF();
    const double sigma = shadow.blurRadius / 2.0 * ratio;
    const QPointF offset(shadow.offset.x() * ratio, -shadow.offset.y() * ratio);
    // A blur radius of 4 at ratio 2 gives sigma 4, so with that same offset the margin is ceil(12
    // + 0 + 2) + 1 = 15 pixels.
    const int margin
        = int(std::ceil(3.0 * sigma + std::abs(offset.x()) + std::abs(offset.y()))) + 1;
    // Only the part of the device that can show the shadow: the clip, or the
    // whole device, widened so that shapes just outside still cast their
    // shadow in.
    // (The device may be a widget painted into another target, so its
    // rectangle goes through the painter's redirection too.)
    const QTransform redirection = painter.worldTransform().inverted() * painter.deviceTransform();
    QRectF area = redirection.mapRect(QRectF(0, 0, device->width(), device->height()));
    if (painter.hasClipping())
        area &= painter.deviceTransform().mapRect(painter.clipBoundingRect());
    const QRect pixels = area.toAlignedRect().adjusted(-margin, -margin, margin, margin);
    if (area.isEmpty() || pixels.isEmpty()) {
        draw(painter);
        return;
    }
    QImage layer(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        // The clip is not copied, so shapes beyond it still reach the layer. The inner scope ends
        // this painter before the pixels are edited directly.
        QPainter layerPainter(&layer);
        layerPainter.setRenderHints(painter.renderHints());
        layerPainter.setPen(painter.pen());
        layerPainter.setBrush(painter.brush());
        layerPainter.setFont(painter.font());
        // Maps to device pixels first and then shifts, so that the layer's pixel (0, 0) is the top
        // left of `pixels`.
        layerPainter.setTransform(painter.deviceTransform()
                                  * QTransform::fromTranslate(-pixels.x(), -pixels.y()));
        draw(layerPainter);
    }
    // The shadow is the drawing's coverage in the shadow colour.
    const QRgb tint = shadow.color.rgba();
    const int tintAlpha = qAlpha(tint);
    for (int y = 0; y < layer.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(layer.scanLine(y));
        for (int x = 0; x < layer.width(); ++x) {
            // Coverage and tint opacity multiply: 128 of 255 under a tint alpha of 128 gives 64.
            // The drawing's own colours are dropped.
            const int a = qAlpha(line[x]) * tintAlpha / 255;
            line[x] = qPremultiply(qRgba(qRed(tint), qGreen(tint), qBlue(tint), a));
        }
    }
    layer = gaussianBlur(layer, sigma);

    painter.save();
    // Back to device pixels, keeping any redirection of the painter.
    painter.setWorldTransform(painter.deviceTransform().inverted() * painter.worldTransform());
    painter.drawImage(QPointF(pixels.topLeft()) + offset, layer);
    painter.restore();
    draw(painter);
}

QImage gaussianBlur(const QImage &source, double sigma)
{
    // Averaging premultiplied channels keeps the colour of transparent pixels from bleeding into
    // their neighbours.
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (sigma <= 0.0 || image.isNull())
        return image;
    // Three standard deviations hold nearly all of the curve's weight; sigma 1 gives radius 3 and
    // 7 weights.
    const int radius = int(std::ceil(3.0 * sigma));
    std::vector<float> kernel(2 * radius + 1);
    float sum = 0.0f;
    for (int i = -radius; i <= radius; ++i) {
        kernel[i + radius] = float(std::exp(-(i * i) / (2.0 * sigma * sigma)));
        sum += kernel[i + radius];
    }
    for (float &k : kernel)
        k /= sum;

    const int w = image.width();
    const int h = image.height();
    std::vector<float> pixels(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        float *out = &pixels[size_t(y) * w * 4];
        for (int x = 0; x < w; ++x) {
            out[4 * x + 0] = float(qAlpha(line[x]));
            out[4 * x + 1] = float(qRed(line[x]));
            out[4 * x + 2] = float(qGreen(line[x]));
            out[4 * x + 3] = float(qBlue(line[x]));
        }
    }
    // Holds the row-blurred values as floats, so that rounding to whole levels waits until after
    // the column pass.
    std::vector<float> pass(pixels.size());
    // Rows.
    for (int y = 0; y < h; ++y) {
        const float *in = &pixels[size_t(y) * w * 4];
        float *out = &pass[size_t(y) * w * 4];
        for (int x = 0; x < w; ++x) {
            float acc[4] = {0, 0, 0, 0};
            for (int k = -radius; k <= radius; ++k) {
                const int sx = std::clamp(x + k, 0, w - 1);
                const float weight = kernel[k + radius];
                for (int c = 0; c < 4; ++c)
                    acc[c] += weight * in[4 * sx + c];
            }
            for (int c = 0; c < 4; ++c)
                out[4 * x + c] = acc[c];
        }
    }
    // Columns, a row at a time so that memory is read in order.
    std::vector<float> row(size_t(w) * 4);
    for (int y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), 0.0f);
        for (int k = -radius; k <= radius; ++k) {
            const int sy = std::clamp(y + k, 0, h - 1);
            const float weight = kernel[k + radius];
            const float *in = &pass[size_t(sy) * w * 4];
            for (int i = 0; i < w * 4; ++i)
                row[i] += weight * in[i];
        }
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int a = std::clamp(int(std::lround(row[4 * x + 0])), 0, 255);
            // Each channel is rounded on its own; limiting the colours to the alpha keeps the
            // pixel valid as premultiplied.
            const auto channel
                = [&](int c) { return std::clamp(int(std::lround(row[4 * x + c])), 0, a); };
            line[x] = qRgba(channel(1), channel(2), channel(3), a);
        }
    }
    return image;
}

} // namespace kr::ui
