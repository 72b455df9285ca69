/*
 * Draws the scan's platter, head and bad-block gauge from named input values, read afresh for each
 * frame so that a changed input shows in the next one. The single output, "NextUpdate", is
 * published at the start and again with each frame, which lets a reader time its own changes to
 * the gauge's rhythm.
 */
#include "app/tools/scanpane/scancomposition.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kr::app {

ScanComposition::ScanComposition()
{
    addInputPort("Percentage", 0.0);
    addInputPort("IsOk", true);
    addInputPort("BadSectors", 0);
    addInputPort("MaxBadSectors", 50);
    addInputPort("BadBlocksString", QString());
    addInputPort("UpdateInterval", 1.0);
    addOutputPort("NextUpdate", 1.0);
}

double ScanComposition::nextUpdateAt(double time) const
{
    const double interval = valueForInputKey("UpdateInterval").toDouble();
    // Written as a negation so that a NaN interval ends here too; a zero interval would make the
    // fmod below NaN.
    if (!(interval > 0))
        return 0;
    // With an interval of 1, time 2.3 leaves 0.7. A time exactly on an update point, such as 2.0,
    // gives the full 1.0 rather than 0.
    const double left = interval - std::fmod(std::max(time, 0.0), interval);
    return left > 0 ? left : interval;
}

void ScanComposition::didStart()
{
    setOutputValue("NextUpdate", nextUpdateAt(0));
}

void ScanComposition::renderFrame(QPainter &p, const QSizeF &size, double time)
{
    setOutputValue("NextUpdate", nextUpdateAt(time));
    // A fraction despite the port's name: 0.25 sweeps 90 degrees of the platter.
    const double fraction = std::clamp(valueForInputKey("Percentage").toDouble(), 0.0, 1.0);
    const bool ok = valueForInputKey("IsOk").toBool();
    const qlonglong bad = valueForInputKey("BadSectors").toLongLong();
    // At least 1, because the gauge divides by it. 10 bad of 50 fills a fifth of the gauge, and 80
    // of 50 is clamped to full.
    const qlonglong most = std::max<qlonglong>(valueForInputKey("MaxBadSectors").toLongLong(), 1);

    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(QRectF(QPointF(0, 0), size), QColor(24, 26, 30));
    // y-up canvas: flip once so the drawing reads top-down.
    p.translate(0, size.height());
    p.scale(1, -1);

    const double r = std::min(size.width() * 0.6, size.height()) * 0.4;
    const QPointF c(size.width() * 0.4, size.height() / 2);
    QRadialGradient platter(c, r);
    platter.setColorAt(0, QColor(200, 204, 210));
    platter.setColorAt(1, QColor(120, 126, 136));
    p.setPen(Qt::NoPen);
    p.setBrush(platter);
    p.drawEllipse(c, r, r);
    // The scanned part of the platter, as a ring swept clockwise from the top.
    QPainterPath swept;
    swept.moveTo(c);
    swept.arcTo(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 90, -360.0 * fraction);
    swept.closeSubpath();
    p.setBrush(ok ? QColor(90, 170, 90, 150) : QColor(210, 60, 50, 170));
    p.drawPath(swept);
    p.setBrush(QColor(40, 40, 44));
    p.drawEllipse(c, r * 0.12, r * 0.12);
    // The head swings a little while it reads.
    const double swing = 0.35 + 0.5 * fraction + 0.02 * std::sin(time * 6.0);
    const QPointF pivot(c.x() + r * 1.15, c.y() - r * 0.9);
    // Progress turns the arm from 121.5 degrees at 0 to 166.5 at 1; the sine adds at most 1.8
    // degrees either way.
    const double angle = M_PI * (0.5 + swing * 0.5);
    const QPointF tip(pivot.x() + std::cos(angle) * r * 1.3, pivot.y() + std::sin(angle) * r * 1.3);
    p.setPen(QPen(QColor(230, 230, 235), std::max(2.0, r * 0.04), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(pivot, tip);

    // The bad-block gauge at the right.
    const QRectF gauge(
        size.width() * 0.78, size.height() * 0.2, size.width() * 0.06, size.height() * 0.6);
    p.setPen(QPen(QColor(160, 160, 170), 1));
    p.setBrush(QColor(50, 52, 58));
    p.drawRect(gauge);
    const double filled = std::clamp(double(bad) / double(most), 0.0, 1.0);
    p.setPen(Qt::NoPen);
    p.setBrush(ok ? QColor(220, 170, 60) : QColor(230, 50, 40));
    p.drawRect(QRectF(gauge.x(), gauge.y(), gauge.width(), gauge.height() * filled));
    p.restore();

    // The count under the gauge, upright.
    p.save();
    // Drawn after the restore, since the flip above would mirror the letters.
    p.setPen(ok ? QColor(220, 220, 225) : QColor(255, 90, 80));
    const QString label
        = QString::number(bad) + QLatin1Char(' ') + valueForInputKey("BadBlocksString").toString();
    p.drawText(QRectF(size.width() * 0.62, size.height() * 0.82, size.width() * 0.36, 24),
               Qt::AlignCenter,
               label);
    p.restore();
}

} // namespace kr::app
