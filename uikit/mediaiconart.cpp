#include "uikit/mediaiconart.h"

#include "uikit/style.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kr::ui {

namespace {

// A drive box in the unit square scaled to the image: body, face plate and
// a small light; `top` and `bottom` colour the body's gradient.
void drawDrive(QPainter &p, const QRectF &box, const QColor &top, const QColor &bottom)
{
    QLinearGradient body(box.topLeft(), box.bottomLeft());
    body.setColorAt(0, top);
    body.setColorAt(1, bottom);
    p.setPen(QPen(bottom.darker(160), box.height() * 0.03));
    p.setBrush(body);
    p.drawRoundedRect(box, box.height() * 0.12, box.height() * 0.12);
    const QRectF face(box.left() + box.width() * 0.06,
                      box.top() + box.height() * 0.62,
                      box.width() * 0.88,
                      box.height() * 0.26);
    p.setPen(Qt::NoPen);
    p.setBrush(bottom.darker(130));
    p.drawRoundedRect(face, face.height() * 0.3, face.height() * 0.3);
    p.setBrush(calibratedRgb(0.3, 0.9, 0.4));
    const double r = face.height() * 0.22;
    p.drawEllipse(QPointF(face.right() - face.height() * 0.5, face.center().y()), r, r);
}

// The file system's name on the case; text needs the window system's
// fonts, so without a GUI application the colours alone tell the kinds.
void drawLabel(QPainter &p, const QRectF &box, const QString &text, const QColor &color)
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(int(box.height() * 0.26));
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRectF(box.left(), box.top() + box.height() * 0.08, box.width(), box.height() * 0.5),
               Qt::AlignCenter,
               text);
}

} // namespace

QStringList mediaIconKinds()
{
    return {"Internal",
            "External",
            "Removable",
            "Optical",
            "DiskImage",
            "RAID",
            "VolumeHFS",
            "VolumeExt",
            "VolumeFAT",
            "Volume"};
}

QImage drawnMediaIcon(const QString &kind, int size)
{
    if (size <= 0 || !mediaIconKinds().contains(kind))
        return QImage();
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const QRectF drive(s * 0.08, s * 0.3, s * 0.84, s * 0.44);

    if (kind == u"Internal") {
        drawDrive(p, drive, calibratedWhite(0.85), calibratedWhite(0.55));
    } else if (kind == u"External") {
        drawDrive(p, drive, calibratedRgb(0.98, 0.7, 0.35), calibratedRgb(0.8, 0.45, 0.1));
        // The cable leaving the case.
        p.setPen(QPen(calibratedWhite(0.25), s * 0.04, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, drive.bottom()), QPointF(s * 0.5, s * 0.92));
    } else if (kind == u"Removable") {
        const QRectF stick(s * 0.3, s * 0.12, s * 0.4, s * 0.76);
        drawDrive(p, stick, calibratedRgb(0.95, 0.85, 0.35), calibratedRgb(0.75, 0.6, 0.1));
        p.setBrush(calibratedWhite(0.8));
        p.setPen(QPen(calibratedWhite(0.4), s * 0.02));
        p.drawRect(QRectF(s * 0.38, s * 0.02, s * 0.24, s * 0.12));
    } else if (kind == u"Optical") {
        const QPointF c(s * 0.5, s * 0.5);
        QRadialGradient disc(c, s * 0.42);
        disc.setColorAt(0.0, calibratedRgb(0.85, 0.9, 1.0));
        disc.setColorAt(0.6, calibratedRgb(0.95, 0.8, 0.95));
        disc.setColorAt(1.0, calibratedRgb(0.75, 0.85, 0.95));
        p.setPen(QPen(calibratedWhite(0.5), s * 0.02));
        p.setBrush(disc);
        p.drawEllipse(c, s * 0.42, s * 0.42);
        p.setBrush(calibratedWhite(0.95));
        p.drawEllipse(c, s * 0.1, s * 0.1);
        p.setBrush(Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawEllipse(c, s * 0.04, s * 0.04);
    } else if (kind == u"DiskImage") {
        // A sheet with a folded corner, a drive on it.
        QPainterPath sheet;
        sheet.moveTo(s * 0.18, s * 0.06);
        sheet.lineTo(s * 0.64, s * 0.06);
        sheet.lineTo(s * 0.82, s * 0.24);
        sheet.lineTo(s * 0.82, s * 0.94);
        sheet.lineTo(s * 0.18, s * 0.94);
        sheet.closeSubpath();
        p.setPen(QPen(calibratedWhite(0.5), s * 0.02));
        p.setBrush(calibratedWhite(0.98));
        p.drawPath(sheet);
        drawDrive(p,
                  QRectF(s * 0.26, s * 0.44, s * 0.48, s * 0.26),
                  calibratedWhite(0.85),
                  calibratedWhite(0.55));
    } else if (kind == u"RAID") {
        drawDrive(p,
                  QRectF(s * 0.08, s * 0.12, s * 0.84, s * 0.36),
                  calibratedRgb(0.7, 0.8, 0.95),
                  calibratedRgb(0.35, 0.45, 0.7));
        drawDrive(p,
                  QRectF(s * 0.08, s * 0.52, s * 0.84, s * 0.36),
                  calibratedRgb(0.7, 0.8, 0.95),
                  calibratedRgb(0.35, 0.45, 0.7));
    } else {
        // Volumes: a drive in the file system's colour with its name.
        QColor top = calibratedWhite(0.8), bottom = calibratedWhite(0.5);
        QString text;
        if (kind == u"VolumeHFS") {
            top = calibratedRgb(0.6, 0.75, 1.0);
            bottom = calibratedRgb(0.2, 0.4, 0.8);
            text = QStringLiteral("HFS+");
        } else if (kind == u"VolumeExt") {
            top = calibratedRgb(0.6, 0.9, 0.6);
            bottom = calibratedRgb(0.2, 0.6, 0.25);
            text = QStringLiteral("ext");
        } else if (kind == u"VolumeFAT") {
            top = calibratedRgb(0.85, 0.85, 0.95);
            bottom = calibratedRgb(0.5, 0.5, 0.65);
            text = QStringLiteral("FAT");
        }
        drawDrive(p, drive, top, bottom);
        if (!text.isEmpty())
            drawLabel(p, drive, text, calibratedWhite(0.1));
    }
    return image;
}

namespace {

QImage blankSquare(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A five-pointed star around `c` with outer radius `r`.
QPainterPath starPath(const QPointF &c, double r)
{
    QPainterPath path;
    for (int i = 0; i < 10; ++i) {
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double radius = i % 2 ? r * 0.42 : r;
        const QPointF p(c.x() + radius * std::cos(a), c.y() + radius * std::sin(a));
        if (i == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

// The white sign of a volume icon in the box `b` (the upper part of the
// picture, above the drive's face).
void drawSign(QPainter &p, const QString &name, const QRectF &b)
{
    const QColor white = calibratedWhite(1.0);
    const double u = b.height();
    const QPointF c = b.center();
    p.setPen(Qt::NoPen);
    p.setBrush(white);
    if (name == u"Star") {
        p.drawPath(starPath(c, u * 0.5));
    } else if (name == u"Home") {
        QPainterPath house;
        house.moveTo(c.x(), c.y() - u * 0.5);
        house.lineTo(c.x() + u * 0.5, c.y() - u * 0.05);
        house.lineTo(c.x() + u * 0.36, c.y() - u * 0.05);
        house.lineTo(c.x() + u * 0.36, c.y() + u * 0.45);
        house.lineTo(c.x() - u * 0.36, c.y() + u * 0.45);
        house.lineTo(c.x() - u * 0.36, c.y() - u * 0.05);
        house.lineTo(c.x() - u * 0.5, c.y() - u * 0.05);
        house.closeSubpath();
        QPainterPath door;
        door.addRect(QRectF(c.x() - u * 0.1, c.y() + u * 0.12, u * 0.2, u * 0.33));
        p.drawPath(house.subtracted(door));
    } else if (name == u"Music") {
        const double r = u * 0.16;
        p.drawEllipse(QPointF(c.x() - u * 0.22, c.y() + u * 0.3), r * 1.2, r);
        p.drawEllipse(QPointF(c.x() + u * 0.26, c.y() + u * 0.22), r * 1.2, r);
        p.setPen(QPen(white, u * 0.08, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        p.setBrush(Qt::NoBrush);
        QPolygonF beam;
        beam << QPointF(c.x() - u * 0.05, c.y() + u * 0.3)
             << QPointF(c.x() - u * 0.05, c.y() - u * 0.4)
             << QPointF(c.x() + u * 0.45, c.y() - u * 0.5)
             << QPointF(c.x() + u * 0.45, c.y() + u * 0.22);
        p.drawPolyline(beam);
    } else if (name == u"Photos") {
        const QRectF frame(c.x() - u * 0.5, c.y() - u * 0.4, u, u * 0.8);
        p.setPen(QPen(white, u * 0.07));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(frame, u * 0.06, u * 0.06);
        p.setPen(Qt::NoPen);
        p.setBrush(white);
        p.drawEllipse(QPointF(frame.left() + u * 0.27, frame.top() + u * 0.25), u * 0.09, u * 0.09);
        QPainterPath hills;
        hills.moveTo(frame.left() + u * 0.08, frame.bottom() - u * 0.08);
        hills.lineTo(frame.left() + u * 0.38, frame.top() + u * 0.38);
        hills.lineTo(frame.left() + u * 0.55, frame.top() + u * 0.55);
        hills.lineTo(frame.left() + u * 0.72, frame.top() + u * 0.3);
        hills.lineTo(frame.right() - u * 0.08, frame.bottom() - u * 0.08);
        hills.closeSubpath();
        p.drawPath(hills);
    } else if (name == u"Work") {
        const QRectF bag(c.x() - u * 0.5, c.y() - u * 0.2, u, u * 0.65);
        p.drawRoundedRect(bag, u * 0.08, u * 0.08);
        p.setPen(QPen(white, u * 0.08));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(
            QRectF(c.x() - u * 0.18, c.y() - u * 0.45, u * 0.36, u * 0.3), u * 0.06, u * 0.06);
    } else if (name == u"Heart") {
        QPainterPath heart;
        heart.moveTo(c.x(), c.y() + u * 0.45);
        heart.cubicTo(
            c.x() - u * 0.7, c.y(), c.x() - u * 0.35, c.y() - u * 0.6, c.x(), c.y() - u * 0.22);
        heart.cubicTo(
            c.x() + u * 0.35, c.y() - u * 0.6, c.x() + u * 0.7, c.y(), c.x(), c.y() + u * 0.45);
        p.drawPath(heart);
    } else if (name == u"Lock") {
        p.drawRoundedRect(
            QRectF(c.x() - u * 0.36, c.y() - u * 0.05, u * 0.72, u * 0.5), u * 0.06, u * 0.06);
        p.setPen(QPen(white, u * 0.1));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(c.x() - u * 0.24, c.y() - u * 0.5, u * 0.48, u * 0.6), 0, 180 * 16);
        p.drawLine(QPointF(c.x() - u * 0.24, c.y() - u * 0.2),
                   QPointF(c.x() - u * 0.24, c.y() - u * 0.05));
        p.drawLine(QPointF(c.x() + u * 0.24, c.y() - u * 0.2),
                   QPointF(c.x() + u * 0.24, c.y() - u * 0.05));
    } else if (name == u"Globe") {
        p.setPen(QPen(white, u * 0.07));
        p.setBrush(Qt::NoBrush);
        const double r = u * 0.47;
        p.drawEllipse(c, r, r);
        p.drawEllipse(c, r * 0.45, r);
        p.drawLine(QPointF(c.x() - r, c.y()), QPointF(c.x() + r, c.y()));
        p.drawLine(QPointF(c.x(), c.y() - r), QPointF(c.x(), c.y() + r));
    }
}

} // namespace

QImage drawnPartitionIcon(const QString &name, int size)
{
    if (size <= 0 || (name != u"Apple_Free" && name != u"Apple_Unknown"))
        return QImage();
    QImage image = blankSquare(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const QRectF drive(s * 0.08, s * 0.3, s * 0.84, s * 0.44);
    if (name == u"Apple_Free") {
        // Room for a volume: the drive's outline, dashed, over a faint ground.
        p.setBrush(QColor(255, 255, 255, 40));
        QPen pen(calibratedWhite(0.55), s * 0.035, Qt::DashLine, Qt::RoundCap);
        p.setPen(pen);
        p.drawRoundedRect(drive, drive.height() * 0.12, drive.height() * 0.12);
        return image;
    }
    drawDrive(p, drive, calibratedWhite(0.7), calibratedWhite(0.4));
    // The question mark as a path, so it needs no font.
    const QPointF c(s * 0.5, drive.top() + drive.height() * 0.32);
    const double r = drive.height() * 0.17;
    p.setPen(QPen(calibratedWhite(0.1), s * 0.045, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath mark;
    mark.arcMoveTo(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 160);
    mark.arcTo(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 160, -250);
    mark.lineTo(c.x(), c.y() + r * 1.6);
    p.drawPath(mark);
    p.setPen(Qt::NoPen);
    p.setBrush(calibratedWhite(0.1));
    p.drawEllipse(QPointF(c.x(), c.y() + r * 2.4), s * 0.028, s * 0.028);
    return image;
}

QStringList volumeIconNames()
{
    return {"Star", "Home", "Music", "Photos", "Work", "Heart", "Lock", "Globe"};
}

QImage drawnVolumeIcon(const QString &name, int size)
{
    const int index = int(volumeIconNames().indexOf(name));
    if (size <= 0 || index < 0)
        return QImage();
    // One colour each, light at the top and dark at the bottom.
    static const double hues[] = {0.13, 0.58, 0.78, 0.36, 0.07, 0.97, 0.0, 0.5};
    const double hue = hues[index];
    const QColor top
        = index == 6 ? calibratedWhite(0.7) : QColor::fromHsvF(float(hue), 0.45f, 1.0f);
    const QColor bottom
        = index == 6 ? calibratedWhite(0.3) : QColor::fromHsvF(float(hue), 0.9f, 0.7f);
    QImage image = blankSquare(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const QRectF drive(s * 0.06, s * 0.5, s * 0.88, s * 0.4);
    drawDrive(p, drive, top, bottom);
    // The sign on a round badge in the drive's colour above the drive.
    const QPointF c(s * 0.5, s * 0.32);
    const double r = s * 0.27;
    QRadialGradient badge(c - QPointF(0, r * 0.4), r * 1.4);
    badge.setColorAt(0, top);
    badge.setColorAt(1, bottom);
    p.setPen(QPen(bottom.darker(150), s * 0.02));
    p.setBrush(badge);
    p.drawEllipse(c, r, r);
    drawSign(p, name, QRectF(c.x() - r * 0.6, c.y() - r * 0.6, r * 1.2, r * 1.2));
    return image;
}

} // namespace kr::ui
