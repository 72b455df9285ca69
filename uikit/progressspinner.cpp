/*
 * Animates a ring of fading poles. A timer exists just while the spinner runs, so its presence is
 * the running state; a tick moves m_startAngle by one pole and asks for a redraw, and drawRect
 * builds the ring from that angle.
 */
#include "uikit/progressspinner.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kr::ui {

QMProgressSpinner::QMProgressSpinner(QWidget *parent)
    : KitView(parent)
    , m_color(blackColor())
{}

QMProgressSpinner::~QMProgressSpinner() = default;

void QMProgressSpinner::setNumberOfPoles(uint64_t count)
{
    m_numPoles = count;
    update();
}

void QMProgressSpinner::setColor(const QColor &color)
{
    m_color = color.toRgb();
    update();
}

void QMProgressSpinner::setDisplayedWhenStopped(bool displayed)
{
    m_displayedWhenStopped = displayed;
    update();
}

void QMProgressSpinner::startAnimation()
{
    if (m_timer)
        return;
    m_timer = std::make_unique<QTimer>();
    m_timer->setInterval(kTickInterval);
    QObject::connect(m_timer.get(), &QTimer::timeout, this, [this] { timerAction(); });
    m_timer->start();
}

void QMProgressSpinner::stopAnimation()
{
    if (!m_timer)
        return;
    m_timer.reset();
    // The redraw clears the ring when it is not displayed while stopped. m_startAngle stays, so a
    // restart continues from there.
    update();
}

void QMProgressSpinner::timerAction()
{
    progressAngle();
    update();
}

void QMProgressSpinner::progressAngle()
{
    if (m_numPoles == 0) {
        m_startAngle = 2 * M_PI;
        return;
    }
    // With 12 poles a step is 30 degrees. From 0 the first tick wraps to 360, which looks the
    // same, and the next gives 330.
    m_startAngle -= 2 * M_PI / double(m_numPoles);
    if (m_startAngle < 0)
        m_startAngle = 2 * M_PI;
}

void QMProgressSpinner::drawRect(QPainter &painter, const QRectF &)
{
    if (!isAnimating() && !m_displayedWhenStopped)
        return;
    if (m_numPoles == 0)
        return;
    const QRectF b = bounds();
    QColor base = m_color;
    base.setAlphaF(1.0f);
    const double step = 1.0 / double(m_numPoles);
    const double pw = 0.09 * b.height();
    const double pl = 0.27 * b.height();
    const QRectF pole(b.x() + b.width() / 2 - pw / 2, b.y() + b.height() - pl, pw, pl);
    QPainterPath path;
    path.addRoundedRect(pole, pw / 2, pw / 2);
    const QPointF centre(b.width() / 2, b.height() / 2);
    painter.setRenderHint(QPainter::Antialiasing);
    double alpha = 1.0;
    for (uint64_t i = 0; i < m_numPoles; ++i) {
        // Rotations accumulate in the painter, so the first turn is the start angle and later ones
        // add a single step. With 12 poles the alphas run 1, 11/12 and so on to 1/12.
        const double angle = i == 0 ? m_startAngle : 2 * M_PI / double(m_numPoles);
        painter.translate(centre);
        painter.rotate(angle * 180.0 / M_PI);
        painter.translate(-centre);
        QColor shade = base;
        shade.setAlphaF(float(std::max(0.0, alpha)));
        painter.fillPath(path, shade);
        alpha -= step;
    }
}

} // namespace kr::ui
