#include "uikit/helpbutton.h"

#include "uikit/style.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kr::ui {

QMHelpButtonCell::QMHelpButtonCell()
{
    setImagePosition(CellImagePosition::ImageOnly);
    setBezelStyle(BezelRounded);
}

std::unique_ptr<ButtonCell> QMHelpButtonCell::clone() const
{
    return std::unique_ptr<ButtonCell>(new QMHelpButtonCell(*this));
}

void QMHelpButtonCell::drawBezelWithFrame(QPainter &painter,
                                          const QRectF &f,
                                          const CellContext &view)
{
    const double s = std::floor(std::min(f.width(), f.height())) - 1;
    if (s < 8)
        return;
    const QRectF disc(std::floor(f.x() + (f.width() - s) / 2) + 0.5,
                      std::floor(f.y() + (f.height() - s) / 2) + 0.5,
                      s,
                      s);
    // Positions measured from the disc's top edge as the eye reads them,
    // whichever way the painter's y runs.
    const auto at = [&](double x, double fromTop) {
        const double y = view.flipped ? disc.top() + fromTop : disc.bottom() - fromTop;
        return QPointF(disc.left() + x, y);
    };
    const bool pressed = isHighlighted();
    const double fade = isEnabled() ? 1.0 : 0.5;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient light(at(0, 0), at(0, s));
    light.setColorAt(0, calibratedWhite(pressed ? 0.78 : 1.0, fade));
    light.setColorAt(1, calibratedWhite(pressed ? 0.62 : 0.84, fade));
    painter.setBrush(light);
    painter.setPen(QPen(calibratedWhite(0.45, fade), 1));
    painter.drawEllipse(disc);

    // The question mark: a hook over a short stem, and a dot below, in a
    // box of 6 by 11 points at the disc's middle.
    const double u = s / 20.0;
    const double cx = s / 2;
    const double top = s / 2 - 5.5 * u;
    QPainterPath hook;
    const double r = 2.6 * u;
    const QPointF centre = at(cx, top + r + 0.4 * u);
    const QRectF round(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
    // From the left of the hook over its top to its right and round
    // towards the middle: clockwise on screen (Qt's angles run the other
    // way on a painter whose y runs down).
    hook.arcMoveTo(round, 180);
    hook.arcTo(round, 180, view.flipped ? -250 : 250);
    hook.lineTo(at(cx, top + 7.4 * u));
    painter.setBrush(Qt::NoBrush);
    QPen mark(calibratedWhite(0.2, fade), 2.0 * u);
    mark.setCapStyle(Qt::RoundCap);
    mark.setJoinStyle(Qt::RoundJoin);
    painter.setPen(mark);
    painter.drawPath(hook);
    painter.setPen(Qt::NoPen);
    painter.setBrush(calibratedWhite(0.2, fade));
    const QPointF dot = at(cx, top + 10.6 * u);
    painter.drawEllipse(dot, 1.5 * u, 1.5 * u);
    painter.restore();
}

QMHelpButton::QMHelpButton(QWidget *parent, BuildOrigin)
    : CellButton(std::make_unique<QMHelpButtonCell>(), parent)
{
    resize(QMHelpButtonCell::kSize, QMHelpButtonCell::kSize);
}

QSize QMHelpButton::sizeHint() const
{
    return {QMHelpButtonCell::kSize, QMHelpButtonCell::kSize};
}

} // namespace kr::ui
