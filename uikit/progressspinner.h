#pragma once

// An indeterminate spinner: a ring of rounded poles around the centre, the
// brightest one stepping clockwise every 0.05 s and the others fading
// behind it. Its timer keeps running while a menu is open or a modal dialog
// runs (Qt timers fire in nested event loops). Unflipped; main thread.

#include "uikit/kitview.h"
#include "uikit/style.h"

#include <QTimer>

#include <cstdint>
#include <memory>

namespace kr::ui {

class QMProgressSpinner : public KitView
{
public:
    static constexpr int kTickInterval = 50; // milliseconds

    explicit QMProgressSpinner(QWidget *parent = nullptr);
    ~QMProgressSpinner() override;

    uint64_t numberOfPoles() const { return m_numPoles; }
    void setNumberOfPoles(uint64_t count);
    // Kept as RGB with its alpha; the poles draw with their own alphas.
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    bool isDisplayedWhenStopped() const { return m_displayedWhenStopped; }
    void setDisplayedWhenStopped(bool displayed);
    // Drawing always runs on the main thread; accepted for callers.
    void setUsesThreadedAnimation(bool) {}

    double startAngle() const { return m_startAngle; }
    bool isAnimating() const { return bool(m_timer); }
    const QTimer *timer() const { return m_timer.get(); }

    void startAnimation();
    void stopAnimation();
    // One tick: progressAngle, then redisplay.
    void timerAction();
    // Steps the angle back by one pole; below 0 it wraps to 2π.
    void progressAngle();

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;

private:
    QColor m_color;
    uint64_t m_numPoles = 12;
    double m_startAngle = 0.0;
    std::unique_ptr<QTimer> m_timer;
    bool m_displayedWhenStopped = true;
};

} // namespace kr::ui
