/*
 * Paints icons for drives, volumes, partitions, plans and files, and picks the one that fits a
 * file's path. The drawing functions take a name and a pixel size, return a null image for an
 * unknown name or a size of 0 or less, and otherwise paint on a transparent square in fractions of
 * that size. drawDrive, drawSheet and drawSign paint the parts they share. fileIconForPath
 * classifies the path, prefers an icon of the desktop theme and falls back to drawnFileIcon. Its
 * two static caches have no lock, so it must be called from one thread.
 */
#include "uikit/mediaiconart.h"

#include "uikit/style.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QLinearGradient>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace kr::ui {

namespace {

// A drive box in the unit square scaled to the image: body, face plate and
// a small light; `top` and `bottom` colour the body's gradient.
void drawDrive(QPainter &p, const QRectF &box, const QColor &top, const QColor &bottom)
{
    // Line widths and corners are fractions of the box's height, so a drive looks alike at each
    // size. A box 50 high gets an outline of 1.5 and corners of radius 6.
    QLinearGradient body(box.topLeft(), box.bottomLeft());
    body.setColorAt(0, top);
    body.setColorAt(1, bottom);
    p.setPen(QPen(bottom.darker(160), box.height() * 0.03));
    p.setBrush(body);
    p.drawRoundedRect(box, box.height() * 0.12, box.height() * 0.12);
    // The plate covers the box from 62% to 88% of its height. The part above it stays free for a
    // label or a mark.
    const QRectF face(box.left() + box.width() * 0.06,
                      box.top() + box.height() * 0.62,
                      box.width() * 0.88,
                      box.height() * 0.26);
    p.setPen(Qt::NoPen);
    p.setBrush(bottom.darker(130));
    p.drawRoundedRect(face, face.height() * 0.3, face.height() * 0.3);
    p.setBrush(calibratedRgb(0.3, 0.9, 0.4));
    const double r = face.height() * 0.22;
    // The light's centre lies half a plate height from the right end and its radius is 0.22 of
    // that height, so it stays inside the plate.
    p.drawEllipse(QPointF(face.right() - face.height() * 0.5, face.center().y()), r, r);
}

// The file system's name on the case; text needs the window system's
// fonts, so without a GUI application the colours alone tell the kinds.
void drawLabel(QPainter &p, const QRectF &box, const QString &text, const QColor &color)
{
    // The cast gives null for a plain QCoreApplication and also when no application object exists,
    // so both cases skip the text.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(int(box.height() * 0.26));
    p.setFont(font);
    p.setPen(color);
    // The text area runs from 8% to 58% of the box's height and so ends just above the face plate,
    // which starts at 62%.
    p.drawText(QRectF(box.left(), box.top() + box.height() * 0.08, box.width(), box.height() * 0.5),
               Qt::AlignCenter,
               text);
}

} // namespace

QStringList mediaIconKinds()
{
    // These are the names drawnMediaIcon accepts. A name added here without a branch there is
    // drawn like "Volume", as a grey drive without a label.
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
    // A new QImage starts with undefined pixels, so it has to be cleared before anything is
    // painted over it.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // The box used for single drives: 8% free at either side, and from 30% to 74% of the height.
    // At size 100 it is 84 wide and 44 high, which leaves room below for the cable of "External".
    const QRectF drive(s * 0.08, s * 0.3, s * 0.84, s * 0.44);

    if (kind == u"Internal") {
        drawDrive(p, drive, calibratedWhite(0.85), calibratedWhite(0.55));
    } else if (kind == u"External") {
        drawDrive(p, drive, calibratedRgb(0.98, 0.7, 0.35), calibratedRgb(0.8, 0.45, 0.1));
        // The cable leaving the case.
        p.setPen(QPen(calibratedWhite(0.25), s * 0.04, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, drive.bottom()), QPointF(s * 0.5, s * 0.92));
    } else if (kind == u"Removable") {
        // An upright box. drawDrive measures its corners by the height, so they come out rounder
        // in proportion to the narrow width.
        const QRectF stick(s * 0.3, s * 0.12, s * 0.4, s * 0.76);
        drawDrive(p, stick, calibratedRgb(0.95, 0.85, 0.35), calibratedRgb(0.75, 0.6, 0.1));
        p.setBrush(calibratedWhite(0.8));
        p.setPen(QPen(calibratedWhite(0.4), s * 0.02));
        // The plug reaches down to 0.14 while the stick begins at 0.12. Painted last, it covers
        // the stick's top outline there, and the two look joined.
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
        // Clear mode makes the covered pixels transparent whatever the brush, so the background
        // shows through the disc's hole. It stays set on the painter, so anything drawn after it
        // would erase as well.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawEllipse(c, s * 0.04, s * 0.04);
    } else if (kind == u"DiskImage") {
        // A sheet with a folded corner, a drive on it.
        QPainterPath sheet;
        // The corner is cut by 0.18 in both directions, from x 0.64 to 0.82 and from y 0.06 to
        // 0.24, which makes the edge a 45 degree slope.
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
        // The two boxes take 0.12 to 0.48 and 0.52 to 0.88 of the height, leaving a gap of 0.04
        // between them, and are as wide as a single drive.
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
        // Stays empty for "Volume", which keeps the grey colours and gets no label.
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

// The size must be above 0, since a QImage of size 0 is null and cannot be painted on. The callers
// check that before they come here.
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
        // The ten corners are 36 degrees apart and alternate between the outer radius and 0.42 of
        // it. The first angle is -90 degrees, which points up because y grows downwards. With a
        // radius of 10, the star starts 10 above the centre and the next corner is 4.2 away from
        // it.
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
    // The signs are measured from the box's centre in units of its height, so 0.5 reaches the
    // upper or lower edge. The filled white brush without a pen is the starting state; branches
    // that draw lines set their own pen. A name without a branch paints nothing.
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
        // The door is cut out of the shape rather than painted over it, so the badge behind shows
        // through in its own colour.
        p.drawPath(house.subtracted(door));
    } else if (name == u"Music") {
        const double r = u * 0.16;
        // Each head is 0.192 wide from centre to side. The left one ends at -0.028 and the right
        // one at 0.452, so the stems at -0.05 and 0.45 stand on their right rims.
        p.drawEllipse(QPointF(c.x() - u * 0.22, c.y() + u * 0.3), r * 1.2, r);
        p.drawEllipse(QPointF(c.x() + u * 0.26, c.y() + u * 0.22), r * 1.2, r);
        p.setPen(QPen(white, u * 0.08, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        p.setBrush(Qt::NoBrush);
        QPolygonF beam;
        // One line goes up the left stem, along the slanted beam and down the right stem, and the
        // mitred joins keep its two upper corners sharp.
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
        // The hills stay 0.08 away from the frame's sides and bottom, so a gap remains beside the
        // frame's line, which reaches only 0.035 inwards.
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
        // The handle's lower edge lies at 0.15 above the centre and the bag's top at 0.2 above it.
        // Both are white, so that edge disappears in the bag and only the loop shows.
        p.drawRoundedRect(
            QRectF(c.x() - u * 0.18, c.y() - u * 0.45, u * 0.36, u * 0.3), u * 0.06, u * 0.06);
    } else if (name == u"Heart") {
        QPainterPath heart;
        // Two mirrored curves: from the tip up the left side to the notch 0.22 above the centre,
        // and back down the right side.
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
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so 180
        // * 16 is the upper half. It ends 0.2 above the centre, where the two straight lines take
        // over and run down to the lock's body.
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
        // The narrow ellipse stands for the meridians and has the full height of the globe, so the
        // two outlines meet at the top and bottom.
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
        // Qt measures dashes in pen widths, so the pattern grows with the icon along with the
        // line.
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
    // The arc starts at 160 degrees, on the upper left, and sweeps 250 degrees clockwise. It ends
    // at -90 degrees, the lowest point of the circle straight below the centre, and the stem goes
    // on down from there without a bend to the side.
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
    // The order matters: drawnVolumeIcon takes a colour by position in this list. A new name needs
    // its hue at the same position there and a branch in drawSign.
    return {"Star", "Home", "Music", "Photos", "Work", "Heart", "Lock", "Globe"};
}

QImage drawnVolumeIcon(const QString &name, int size)
{
    const int index = int(volumeIconNames().indexOf(name));
    if (size <= 0 || index < 0)
        return QImage();
    // One colour each, light at the top and dark at the bottom.
    static const double hues[] = {0.13, 0.58, 0.78, 0.36, 0.07, 0.97, 0.0, 0.5};
    // Hues are fractions of the colour circle: "Home", at index 1, has 0.58, which is about 209
    // degrees, a blue. "Lock", at index 6, is drawn in greys and its hue is not used.
    const double hue = hues[index];
    const QColor top
        = index == 6 ? calibratedWhite(0.7) : QColor::fromHsvF(float(hue), 0.45f, 1.0f);
    const QColor bottom
        = index == 6 ? calibratedWhite(0.3) : QColor::fromHsvF(float(hue), 0.9f, 0.7f);
    QImage image = blankSquare(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // Lower than the drive of the media icons, to make room for the badge. The badge reaches down
    // to 0.59 and overlaps the drive's top, but stays clear of the face plate, which starts at
    // about 0.75.
    const QRectF drive(s * 0.06, s * 0.5, s * 0.88, s * 0.4);
    drawDrive(p, drive, top, bottom);
    // The sign on a round badge in the drive's colour above the drive.
    const QPointF c(s * 0.5, s * 0.32);
    const double r = s * 0.27;
    // The light comes from above: the gradient's centre is 0.4 of the radius higher than the
    // badge's, and its radius of 1.4 ends exactly at the badge's lowest point.
    QRadialGradient badge(c - QPointF(0, r * 0.4), r * 1.4);
    badge.setColorAt(0, top);
    badge.setColorAt(1, bottom);
    p.setPen(QPen(bottom.darker(150), s * 0.02));
    p.setBrush(badge);
    p.drawEllipse(c, r, r);
    // The sign's box reaches 0.6 of the radius to each side. Its corners are about 0.85 of the
    // radius from the centre, so the whole box lies within the badge.
    drawSign(p, name, QRectF(c.x() - r * 0.6, c.y() - r * 0.6, r * 1.2, r * 1.2));
    return image;
}

namespace {

// A sheet of paper with a folded corner in `box`.
void drawSheet(QPainter &p, const QRectF &box, const QColor &fill)
{
    // The fold is measured by the width alone and used in both directions, so it is a 45 degree
    // cut whatever the sheet's shape: a sheet 40 wide loses 12 by 12.
    const double fold = box.width() * 0.3;
    QPainterPath sheet;
    sheet.moveTo(box.left(), box.top());
    sheet.lineTo(box.right() - fold, box.top());
    sheet.lineTo(box.right(), box.top() + fold);
    sheet.lineTo(box.right(), box.bottom());
    sheet.lineTo(box.left(), box.bottom());
    sheet.closeSubpath();
    p.setPen(QPen(calibratedWhite(0.45), box.width() * 0.04));
    p.setBrush(fill);
    p.drawPath(sheet);
    QPainterPath corner;
    corner.moveTo(box.right() - fold, box.top());
    corner.lineTo(box.right() - fold, box.top() + fold);
    corner.lineTo(box.right(), box.top() + fold);
    // Filling closes the open path along the cut edge, while the pen, still the sheet's, draws
    // only the two inner edges of the fold. Pen and brush stay changed afterwards, so callers set
    // their own before they draw on.
    p.setBrush(fill.darker(115));
    p.drawPath(corner);
}

} // namespace

QImage drawnPlanIcon(const QString &name, int size)
{
    // The names are matched whole, with their suffix. "No Icon.png" has no branch of its own and
    // takes the last one, a dashed empty frame, as would a name added here without a drawing.
    static const QStringList names = {"vesk_large.png",
                                      "vesk_dupes.png",
                                      "vesk_orphans.png",
                                      "vesk_temp.png",
                                      "vesk_local.png",
                                      "vesk_univ.png",
                                      "No Icon.png"};
    if (size <= 0 || !names.contains(name))
        return QImage();
    QImage image = blankSquare(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const QColor paper = calibratedWhite(0.97);
    if (name == u"vesk_large.png") {
        // A big sheet with arrows pulling its corners apart.
        drawSheet(p, QRectF(s * 0.16, s * 0.08, s * 0.62, s * 0.84), paper);
        p.setPen(QPen(calibratedRgb(0.85, 0.35, 0.1), s * 0.07, Qt::SolidLine, Qt::RoundCap));
        const QPointF a(s * 0.3, s * 0.72), b(s * 0.86, s * 0.16);
        // The shaft rises by 0.56 to the right over the same distance, so it runs at 45 degrees.
        // The strokes of its head go straight left and straight down from the tip.
        p.drawLine(a, b);
        p.drawLine(b, b + QPointF(-s * 0.2, 0));
        p.drawLine(b, b + QPointF(0, s * 0.2));
    } else if (name == u"vesk_dupes.png") {
        drawSheet(p, QRectF(s * 0.1, s * 0.06, s * 0.5, s * 0.66), calibratedRgb(0.85, 0.9, 1.0));
        // Painted second, so it covers part of the first sheet and reads as the one in front. The
        // lines of text below are placed on this sheet only.
        drawSheet(p, QRectF(s * 0.38, s * 0.28, s * 0.5, s * 0.66), calibratedRgb(0.85, 0.9, 1.0));
        p.setPen(QPen(calibratedRgb(0.2, 0.4, 0.8), s * 0.05));
        for (double y : {0.5, 0.62, 0.74})
            p.drawLine(QPointF(s * 0.46, s * y), QPointF(s * 0.72, s * y));
    } else if (name == u"vesk_orphans.png") {
        // A sheet whose link to its application is broken.
        drawSheet(p, QRectF(s * 0.12, s * 0.1, s * 0.56, s * 0.78), paper);
        p.setPen(QPen(calibratedRgb(0.75, 0.15, 0.15), s * 0.07, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Each arc covers 240 degrees and leaves 120 open. The first is open towards the lower
        // right and the second towards the upper left, so the two broken links face each other
        // with their gaps.
        p.drawArc(QRectF(s * 0.56, s * 0.5, s * 0.22, s * 0.22), 30 * 16, 240 * 16);
        p.drawArc(QRectF(s * 0.7, s * 0.64, s * 0.22, s * 0.22), 210 * 16, 240 * 16);
    } else if (name == u"vesk_temp.png") {
        // A clock: items left behind for a while.
        const QPointF c(s * 0.5, s * 0.5);
        p.setPen(QPen(calibratedWhite(0.35), s * 0.05));
        p.setBrush(calibratedRgb(1.0, 0.95, 0.75));
        p.drawEllipse(c, s * 0.4, s * 0.4);
        p.setPen(QPen(calibratedWhite(0.2), s * 0.06, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(c, c + QPointF(0, -s * 0.27));
        p.drawLine(c, c + QPointF(s * 0.2, s * 0.08));
    } else if (name == u"vesk_local.png") {
        // Speech bubbles of two languages.
        auto bubble = [&](const QRectF &box, const QColor &colour) {
            QPainterPath path;
            path.addRoundedRect(box, box.height() * 0.3, box.height() * 0.3);
            QPainterPath tail;
            // The tail begins one pixel inside the bubble, so the shapes overlap. That lets
            // united() merge them into one outline, with no line across the place where the tail
            // leaves the bubble.
            tail.moveTo(box.left() + box.width() * 0.25, box.bottom() - 1);
            tail.lineTo(box.left() + box.width() * 0.2, box.bottom() + box.height() * 0.35);
            tail.lineTo(box.left() + box.width() * 0.45, box.bottom() - 1);
            p.setPen(QPen(colour.darker(150), s * 0.03));
            p.setBrush(colour);
            p.drawPath(path.united(tail));
        };
        bubble(QRectF(s * 0.06, s * 0.1, s * 0.56, s * 0.38), calibratedRgb(0.55, 0.8, 1.0));
        bubble(QRectF(s * 0.38, s * 0.42, s * 0.56, s * 0.38), calibratedRgb(1.0, 0.75, 0.5));
        p.setPen(QPen(calibratedWhite(1.0), s * 0.05, Qt::SolidLine, Qt::RoundCap));
        for (double y : {0.24, 0.32})
            p.drawLine(QPointF(s * 0.16, s * y), QPointF(s * 0.5, s * y));
        for (double y : {0.56, 0.64})
            p.drawLine(QPointF(s * 0.5, s * y), QPointF(s * 0.84, s * y));
    } else if (name == u"vesk_univ.png") {
        // One chip made of two halves: code for two processors.
        const QRectF chip(s * 0.18, s * 0.18, s * 0.64, s * 0.64);
        p.setPen(QPen(calibratedWhite(0.35), s * 0.04));
        for (int i = 0; i < 4; ++i) {
            // The pins stand at 0.2, 0.4, 0.6 and 0.8 of the chip's width, evenly spaced and away
            // from its corners.
            const double t = chip.left() + chip.width() * (0.2 + 0.2 * i);
            p.drawLine(QPointF(t, chip.top() - s * 0.1), QPointF(t, chip.top()));
            p.drawLine(QPointF(t, chip.bottom()), QPointF(t, chip.bottom() + s * 0.1));
        }
        p.setBrush(calibratedRgb(0.35, 0.6, 0.95));
        // Each half is drawn with the pen on, so their outlines meet in the middle and form the
        // dividing line.
        p.drawRect(QRectF(chip.left(), chip.top(), chip.width() / 2, chip.height()));
        p.setBrush(calibratedRgb(0.95, 0.55, 0.25));
        p.drawRect(QRectF(chip.center().x(), chip.top(), chip.width() / 2, chip.height()));
    } else {
        p.setPen(QPen(calibratedWhite(0.55), s * 0.04, Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(s * 0.14, s * 0.14, s * 0.72, s * 0.72), s * 0.1, s * 0.1);
    }
    return image;
}

QStringList fileIconKinds()
{
    // Has to hold each answer of fileIconKind, because drawnFileIcon gives a null image for other
    // names. "Document" has no branch there and is left as the plain sheet.
    return {"Folder",
            "Application",
            "Image",
            "Audio",
            "Video",
            "Text",
            "Archive",
            "Binary",
            "Document"};
}

QImage drawnFileIcon(const QString &kind, int size)
{
    if (size <= 0 || !fileIconKinds().contains(kind))
        return QImage();
    QImage image = blankSquare(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    if (kind == u"Folder") {
        QPainterPath folder;
        folder.moveTo(s * 0.06, s * 0.2);
        folder.lineTo(s * 0.4, s * 0.2);
        // The tab's slope: the top edge falls from 0.2 to 0.3 between x 0.4 and 0.48, and the
        // folder's body goes on to the right at the lower height.
        folder.lineTo(s * 0.48, s * 0.3);
        folder.lineTo(s * 0.94, s * 0.3);
        folder.lineTo(s * 0.94, s * 0.84);
        folder.lineTo(s * 0.06, s * 0.84);
        folder.closeSubpath();
        QLinearGradient fill(0, s * 0.2, 0, s * 0.84);
        fill.setColorAt(0, calibratedRgb(0.55, 0.75, 0.98));
        fill.setColorAt(1, calibratedRgb(0.3, 0.55, 0.9));
        p.setPen(QPen(calibratedRgb(0.2, 0.4, 0.75), s * 0.04));
        p.setBrush(fill);
        p.drawPath(folder);
        return image;
    }
    if (kind == u"Application") {
        // A bundle: a rounded tile with a diamond on it.
        const QRectF tile(s * 0.1, s * 0.1, s * 0.8, s * 0.8);
        QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
        fill.setColorAt(0, calibratedRgb(0.5, 0.85, 0.7));
        fill.setColorAt(1, calibratedRgb(0.15, 0.55, 0.45));
        p.setPen(QPen(calibratedRgb(0.1, 0.4, 0.3), s * 0.04));
        p.setBrush(fill);
        p.drawRoundedRect(tile, s * 0.18, s * 0.18);
        QPolygonF diamond;
        diamond << QPointF(s * 0.5, s * 0.26) << QPointF(s * 0.74, s * 0.5)
                << QPointF(s * 0.5, s * 0.74) << QPointF(s * 0.26, s * 0.5);
        p.setPen(Qt::NoPen);
        p.setBrush(calibratedWhite(1.0));
        p.drawPolygon(diamond);
        return image;
    }
    // Files: a sheet with a mark of their kind.
    const QRectF sheet(s * 0.16, s * 0.06, s * 0.68, s * 0.88);
    drawSheet(p, sheet, calibratedWhite(0.98));
    // The area for the mark starts at 0.4 of the height. The sheet's fold, 0.3 of its width of
    // 0.68, ends at about 0.26, so marks kept in this area do not touch it.
    const QRectF mark(s * 0.28, s * 0.4, s * 0.44, s * 0.44);
    if (kind == u"Image") {
        p.setPen(Qt::NoPen);
        p.setBrush(calibratedRgb(0.95, 0.75, 0.2));
        p.drawEllipse(QPointF(mark.left() + mark.width() * 0.25, mark.top() + mark.height() * 0.25),
                      s * 0.05,
                      s * 0.05);
        QPolygonF hills;
        hills << mark.bottomLeft()
              << QPointF(mark.left() + mark.width() * 0.4, mark.top() + mark.height() * 0.4)
              << QPointF(mark.left() + mark.width() * 0.6, mark.top() + mark.height() * 0.65)
              << QPointF(mark.left() + mark.width() * 0.8, mark.top() + mark.height() * 0.45)
              << mark.bottomRight();
        p.setBrush(calibratedRgb(0.3, 0.65, 0.3));
        p.drawPolygon(hills);
    } else if (kind == u"Audio") {
        p.setPen(Qt::NoPen);
        p.setBrush(calibratedRgb(0.6, 0.3, 0.8));
        p.drawEllipse(QPointF(mark.left() + mark.width() * 0.3, mark.bottom() - s * 0.06),
                      s * 0.07,
                      s * 0.055);
        p.setPen(QPen(calibratedRgb(0.6, 0.3, 0.8), s * 0.04));
        // The stem stands 0.06 to the right of the head's centre. The head is 0.07 wide on that
        // side, so the stem's foot is joined to it.
        p.drawLine(QPointF(mark.left() + mark.width() * 0.3 + s * 0.06, mark.bottom() - s * 0.06),
                   QPointF(mark.left() + mark.width() * 0.3 + s * 0.06, mark.top()));
        p.drawLine(QPointF(mark.left() + mark.width() * 0.3 + s * 0.06, mark.top()),
                   QPointF(mark.right(), mark.top() + s * 0.06));
    } else if (kind == u"Video") {
        QPolygonF play;
        play << QPointF(mark.left() + mark.width() * 0.2, mark.top())
             << QPointF(mark.right(), mark.center().y())
             << QPointF(mark.left() + mark.width() * 0.2, mark.bottom());
        p.setPen(Qt::NoPen);
        p.setBrush(calibratedRgb(0.85, 0.25, 0.25));
        p.drawPolygon(play);
    } else if (kind == u"Text") {
        p.setPen(QPen(calibratedWhite(0.5), s * 0.035));
        for (int i = 0; i < 4; ++i) {
            // The lines are a quarter of the area apart, and the fourth stops in the middle, like
            // the last line of a paragraph.
            const double y = mark.top() + i * mark.height() / 4;
            p.drawLine(QPointF(mark.left(), y),
                       QPointF(i == 3 ? mark.center().x() : mark.right(), y));
        }
    } else if (kind == u"Archive") {
        // A zipper down the middle.
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 5; ++i) {
            p.setBrush(i % 2 ? calibratedWhite(0.35) : calibratedWhite(0.6));
            // Five teeth of 0.1 each, in alternating greys, run from 0.1 to 0.6. The slider below
            // them starts at 0.62.
            p.drawRect(QRectF(s * 0.44, s * 0.1 + i * s * 0.1, s * 0.12, s * 0.1));
        }
        p.setBrush(calibratedWhite(0.35));
        p.drawRoundedRect(QRectF(s * 0.41, s * 0.62, s * 0.18, s * 0.18), s * 0.03, s * 0.03);
    } else if (kind == u"Binary") {
        // A gear: code that runs.
        const QPointF c = mark.center();
        p.setPen(QPen(calibratedWhite(0.35), s * 0.07, Qt::SolidLine, Qt::RoundCap));
        for (int i = 0; i < 8; ++i) {
            const double a = i * M_PI / 4;
            // The teeth are 45 degrees apart and start at 0.12, just inside the wheel of radius
            // 0.13 that is painted over them, so no gap shows between wheel and teeth.
            p.drawLine(c + QPointF(std::cos(a), std::sin(a)) * s * 0.12,
                       c + QPointF(std::cos(a), std::sin(a)) * s * 0.19);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(calibratedWhite(0.35));
        p.drawEllipse(c, s * 0.13, s * 0.13);
        // The hole is painted, not cut out, so its white has to match the fill given to the sheet
        // above.
        p.setBrush(calibratedWhite(0.98));
        p.drawEllipse(c, s * 0.05, s * 0.05);
    }
    return image;
}

QString fileIconKind(const QString &path)
{
    const QFileInfo info(path);
    // Folders are told apart by suffix alone, in any case: "Tool.APP" gives "Application" and
    // "Tool" gives "Folder".
    if (info.isDir())
        return info.suffix().compare(QStringLiteral("app"), Qt::CaseInsensitive) == 0
                       || info.suffix().compare(QStringLiteral("bundle"), Qt::CaseInsensitive) == 0
                       || info.suffix().compare(QStringLiteral("framework"), Qt::CaseInsensitive)
                              == 0
                   ? QStringLiteral("Application")
                   : QStringLiteral("Folder");
    static const QMimeDatabase database;
    // The default matching may read the file's content as well as its name, which costs time. That
    // is why fileIconForPath remembers the answers.
    const QMimeType type = database.mimeTypeForFile(info, QMimeDatabase::MatchDefault);
    const QString name = type.name();
    if (name.startsWith(u"image/"))
        return QStringLiteral("Image");
    if (name.startsWith(u"audio/"))
        return QStringLiteral("Audio");
    if (name.startsWith(u"video/"))
        return QStringLiteral("Video");
    // inherits() also accepts types derived from the given one. The order of the tests therefore
    // decides: an SVG picture is derived from text but has been taken as "Image" already, and a
    // shell script, which counts as both text and executable, ends here as "Text".
    if (type.inherits(QStringLiteral("text/plain")))
        return QStringLiteral("Text");
    for (const char *archive : {"application/zip",
                                "application/x-tar",
                                "application/gzip",
                                "application/x-xz",
                                "application/x-bzip2",
                                "application/x-7z-compressed",
                                "application/vnd.rar",
                                "application/x-apple-diskimage",
                                "application/x-iso9660-image"})
        if (type.inherits(QString::fromLatin1(archive)))
            return QStringLiteral("Archive");
    // Tried after text and archives, so only types that matched neither get here. What fails this
    // test too is a "Document".
    for (const char *binary : {"application/x-executable",
                               "application/x-sharedlib",
                               "application/x-mach-binary",
                               "application/x-object"})
        if (type.inherits(QString::fromLatin1(binary)))
            return QStringLiteral("Binary");
    return QStringLiteral("Document");
}

QImage fileIconForPath(const QString &path, int size)
{
    // Lists ask for the same rows again and again: the kinds of the paths
    // seen last are kept.
    static QHash<QString, QString> kinds;
    QString kind = kinds.value(path);
    // An empty string means that the path is not in the cache, as fileIconKind never returns one.
    // A path keeps its first answer, even if the file behind it changes, until the cache grows
    // past 4096 entries and is emptied as a whole.
    if (kind.isEmpty()) {
        if (kinds.size() > 4096)
            kinds.clear();
        kind = fileIconKind(path);
        kinds.insert(path, kind);
    }
    // The theme's icon of the type, when the machine has an icon theme.
    QString themeName;
    // Bundles do not ask the theme: an "Application" always gets the kit's own drawing.
    if (kind != u"Folder" && kind != u"Application") {
        static const QMimeDatabase database;
        // Matching by name alone does not open the file, which matters because this runs on each
        // call, even when the kind is already known. The type found can differ from the one behind
        // the kind.
        const QMimeType type = database.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
        for (const QString &name : {type.iconName(), type.genericIconName()})
            if (QIcon::hasThemeIcon(name)) {
                // The type's own icon is tried before the generic one, and the first that the
                // theme has is taken.
                themeName = name;
                break;
            }
    } else if (kind == u"Folder" && QIcon::hasThemeIcon(QStringLiteral("folder"))) {
        themeName = QStringLiteral("folder");
    }
    static QHash<QString, QImage> cache;
    // Paths are left out, so files of one type share an image. The prefix keeps a theme's icon
    // apart from a drawn kind of the same name: "theme:folder@16" beside "Folder@16".
    const QString key
        = (themeName.isEmpty() ? kind : "theme:" + themeName) + "@" + QString::number(size);
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    QImage image;
    if (!themeName.isEmpty())
        image = QIcon::fromTheme(themeName).pixmap(size, size).toImage();
    // A theme can name an icon and still give no picture. The drawing then takes its place and is
    // stored under the theme's key, so the failed attempt is not repeated for that size.
    if (image.isNull())
        image = drawnFileIcon(kind, size);
    cache.insert(key, image);
    return image;
}

} // namespace kr::ui
