#include "uikit/mediaiconart.h"

#include "uikit/style.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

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

} // namespace kr::ui
