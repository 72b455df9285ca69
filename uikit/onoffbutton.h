#pragma once

// A sliding on/off switch for settings: a grey recessed track with a light
// tab at the left end when off and at the right end when on. A click on the
// track slides the tab over (0.25 s); a dragged tab snaps to the nearer end.
// Its state "on" can be bound to a setting of the shared defaults
// controller or to a property of any object with a change signal: the switch
// then shows the bound value and writes each change the user makes back.
// Unflipped (y-up); the switch is meant for widths of 40 points and more.
// Main thread.

#include "uikit/style.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

#include <functional>
#include <optional>

namespace kr::ui {

class UserDefaultsController;

class QMOnOffButton : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double tabX READ tabX WRITE setTabX)
    Q_PROPERTY(bool on READ isOn WRITE setOn NOTIFY onChanged)

public:
    static constexpr double kSlideDuration = 0.25; // seconds

    explicit QMOnOffButton(QWidget *parent = nullptr);
    ~QMOnOffButton() override;

    bool isOn() const { return m_on; }
    // Sets the state without moving the tab or animating.
    void setOn(bool on);
    // Sets the state and moves the tab to its end, sliding when `animated`.
    void setOnAnimated(bool on, bool animated);

    double tabX() const { return m_tabX; }
    void setTabX(double x);
    bool isAnimating() const { return m_animating; }
    bool isDraggingTab() const { return m_draggingTab; }
    // The running slide, or null.
    QPropertyAnimation *slideAnimation() const { return m_animation; }

    // (x, y + 1, w, h - 1) and (tabX, y + 1, min(40, w), h - 1) of the
    // bounds, y-up. An on switch at rest has its tab at the right end.
    QRectF offsettedBounds() const;
    QRectF tabRect();

    // Binds "on" to `key` of `defaults`, or to the property `property` of
    // `object` (its notify signal tells the switch of changes). A new
    // binding replaces the old one.
    void bindOn(UserDefaultsController *defaults, const QString &key);
    void bindOn(QObject *object, const char *property);
    void unbindOn();
    QObject *observedObjectForOn() const { return m_boundObject; }
    QString observedKeyPathForOn() const { return m_boundKey; }

public slots:
    // Sets "on" from the bound value (nothing without a binding).
    void updateOnFromBindings();

signals:
    void onChanged(bool on);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void drawSwitch(QPainter &painter);
    QPointF viewPoint(const QMouseEvent *event) const;

    bool m_draggingTab = false;
    bool m_animating = false;
    double m_tabX = 0.0;
    bool m_on = false;
    QPointer<QPropertyAnimation> m_animation;

    // The press being tracked.
    bool m_tracking = false;
    bool m_pressInTab = false;
    double m_grab = 0.0;
    double m_pressTabX = 0.0;

    QPointer<QObject> m_boundObject;
    QString m_boundKey;
    std::function<QVariant()> m_readBound;
    std::function<void(const QVariant &)> m_writeBound;
    QMetaObject::Connection m_boundConnection;
    bool m_updatingFromBinding = false;
};

// Turns an "on" state into a colour for other views: (0.2, 0.6, 0.8) for
// YES, white 0.25 otherwise (also for no value).
class OnColorTransformer
{
public:
    static QColor transformedValue(const QVariant &value);
};

} // namespace kr::ui
