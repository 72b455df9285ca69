// Draws the application's icon at the sizes of the hicolor icon theme:
//
//   kr_korvane_icons <folder> <name> <size>...
//
// writes <folder>/<size>x<size>/apps/<name>.png for each size. The picture
// is a drive's platter seen from above, its tracks laid out in blocks of
// data, one arc of them set apart in red: the blocks the suite puts in
// order. Smaller sizes draw fewer tracks so the picture stays clear.

#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

QImage drawIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 256.0, size / 256.0);

    // The case: a rounded square, light at the top.
    QLinearGradient body(0, 8, 0, 248);
    body.setColorAt(0, QColor(92, 104, 124));
    body.setColorAt(1, QColor(34, 40, 52));
    painter.setPen(QPen(QColor(20, 24, 32), 4));
    painter.setBrush(body);
    painter.drawRoundedRect(QRectF(10, 10, 236, 236), 44, 44);

    // The platter.
    const QPointF centre(128, 128);
    QRadialGradient platter(QPointF(108, 100), 120);
    platter.setColorAt(0, QColor(236, 240, 246));
    platter.setColorAt(1, QColor(150, 160, 176));
    painter.setPen(QPen(QColor(24, 28, 36), 3));
    painter.setBrush(platter);
    painter.drawEllipse(centre, 100, 100);

    // Tracks of data blocks; the red arc is the one being put in order.
    const int tracks = size >= 64 ? 4 : 2;
    const int blocks = size >= 64 ? 16 : 8;
    for (int t = 0; t < tracks; ++t) {
        const double outer = 92 - t * (60.0 / tracks);
        const double inner = outer - (60.0 / tracks) + 4;
        for (int b = 0; b < blocks; ++b) {
            const double span = 360.0 / blocks;
            const double start = b * span + 2;
            QPainterPath block;
            block.arcMoveTo(QRectF(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer),
                            start);
            block.arcTo(QRectF(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer),
                        start,
                        span - 4);
            block.arcTo(QRectF(centre.x() - inner, centre.y() - inner, 2 * inner, 2 * inner),
                        start + span - 4,
                        -(span - 4));
            block.closeSubpath();
            const bool ordered = b < blocks / 4;
            const bool used = ordered || (b * 7 + t * 3) % 5 < 3;
            painter.setPen(Qt::NoPen);
            painter.setBrush(ordered ? QColor(214, 52, 48)
                             : used  ? QColor(58, 104, 180)
                                     : QColor(200, 206, 216));
            painter.drawPath(block);
        }
    }

    // The spindle.
    painter.setPen(QPen(QColor(24, 28, 36), 3));
    painter.setBrush(QColor(70, 78, 92));
    painter.drawEllipse(centre, 24, 24);
    painter.setBrush(QColor(230, 234, 240));
    painter.drawEllipse(centre, 8, 8);
    painter.end();
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <folder> <name> <size>...\n", argv[0]);
        return 64;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 16 || size > 1024) {
            std::fprintf(stderr, "%s: bad size '%s'\n", argv[0], argv[i]);
            return 64;
        }
        const QString apps = QStringLiteral("%1/%2x%2/apps").arg(folder).arg(size);
        if (!QDir().mkpath(apps)) {
            std::fprintf(stderr, "%s: cannot make %s\n", argv[0], qPrintable(apps));
            return 73;
        }
        const QString file = apps + QLatin1Char('/') + name + QStringLiteral(".png");
        if (!drawIcon(size).save(file, "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
            return 74;
        }
    }
    return 0;
}
