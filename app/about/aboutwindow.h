#pragma once

// The About window: the application's icon on the left, and right of it its
// name (bold 24 pt), "version <short> (<build>)", the copyright line and
// "All rights reserved.", read from the main bundle's information
// dictionary.
//
// QMAboutController is the kit's general About window; its content view is
// a QMAboutBackgroundView (background colour, gradient, icon) or a class
// derived from it. AboutController is the application's own: one shared
// window with the application's colours and KRAboutBackgroundView, whose two
// copies of the icon turn a quarter turn a minute in opposite directions.
// Main thread only.

#include "uikit/kitview.h"

#include <QColor>
#include <QGradientStops>
#include <QImage>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QVariantAnimation;

namespace kr::app {

class QMAboutBackgroundView : public kr::ui::KitView
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit QMAboutBackgroundView(QWidget *parent = nullptr);

    bool drawsIcon() const { return m_drawsIcon; }
    void setDrawsIcon(bool draws);
    // Stops from the left (0) to the right (1) edge before turning by the
    // angle; none until one is set.
    const std::optional<QGradientStops> &gradient() const { return m_gradient; }
    void setGradient(const QGradientStops &stops);
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor &color);
    const QImage &icon() const { return m_icon; }
    void setIcon(const QImage &icon);
    double spacing() const { return m_spacing; }
    void setSpacing(double spacing);
    // Degrees, counter-clockwise (the view's y-up coordinates).
    double gradientAngle() const { return m_gradientAngle; }
    void setGradientAngle(double degrees);

    // The icon's size centred in the bounds (scaled down to fit when
    // larger), moved to x = spacing. View coordinates.
    QRectF imageRect() const;

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;

private:
    bool m_drawsIcon = true;
    std::optional<QGradientStops> m_gradient;
    QColor m_backgroundColor;
    QImage m_icon;
    double m_spacing = 0.0;
    double m_gradientAngle = 0.0;
};

// The background view whose icon turns: at its first drawing the still icon
// is replaced by two copies in a rectangle 8 points smaller than imageRect;
// the lower one turns by -pi/2 a minute, the upper one (95 % opaque) starts
// at pi and turns by +pi/2 a minute. One animation drives both; the time
// comes from a clock that tests may replace.
class KRAboutBackgroundView : public QMAboutBackgroundView
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit KRAboutBackgroundView(QWidget *parent = nullptr);
    ~KRAboutBackgroundView() override;

    // Seconds on a steady clock; the default is the monotonic clock.
    using Clock = std::function<double()>;
    void setClock(Clock clock);

    // Replaces the still icon by the turning copies; nothing without an
    // icon or once started.
    void startAnimation();
    bool isAnimating() const { return m_started; }
    // The rectangle the copies turn in (view coordinates); empty before.
    QRectF animationRect() const { return m_animationRect; }
    // The copies' angles in radians (counter-clockwise) at the clock's time.
    double baseAngle() const;
    double overlayAngle() const;

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;

private:
    Clock m_clock;
    bool m_started = false;
    double m_startTime = 0.0;
    QRectF m_animationRect;
    QImage m_frame; // the icon scaled to fit the animation rectangle
    QVariantAnimation *m_animation = nullptr;
};

// The kit's About window controller. Its window is not destroyed when it
// closes; the owner decides (AboutController frees it).
class QMAboutController : public QObject
{
    Q_OBJECT
public:
    // The controller with a content view of `viewClass`; none when that is
    // not a widget class that can be made with a parent argument.
    static std::unique_ptr<QMAboutController> withViewClass(const QMetaObject *viewClass);
    // withViewClass of QMAboutBackgroundView.
    static std::unique_ptr<QMAboutController> create();
    ~QMAboutController() override;

    QWidget *window() const { return m_window; }
    QWidget *contentView() const { return m_contentView; }
    QLabel *infoField() const { return m_infoField; }
    double spacing() const { return m_spacing; }
    double iconSize() const { return m_iconSize; }
    bool hasBeenVisible() const { return m_hasBeenVisible; }

    // Rebuilds the text from the main bundle and sizes the window to it.
    void layout();

    void setIcon(const QImage &icon);
    void setGradient(const QGradientStops &stops, double angle);
    // Keeps the angle.
    void setGradient(const QGradientStops &stops) { setGradient(stops, 0.0); }
    void setBackgroundColor(const QColor &color);
    void setTextColor(const QColor &color);
    QColor textColor() const { return m_textColor; }
    void setShows64Bit(bool shows);
    // Shows the window from the main event loop.
    void showWindow(QObject *sender = nullptr);

    // The text block as rich text (for tests and the layout).
    QString infoText() const;

signals:
    // The window is about to close.
    void windowWillClose();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QMAboutController() = default;

    QPointer<QWidget> m_window;
    QWidget *m_contentView = nullptr;
    QLabel *m_infoField = nullptr;
    double m_spacing = 20.0;
    double m_iconSize = 192.0;
    bool m_hasBeenVisible = false;
    bool m_show64Bit = false;
    QColor m_textColor = Qt::white;
};

// The application's About command: a fresh controller on every call, all
// showing one shared window while it is open.
class AboutController
{
public:
    static AboutController sharedController() { return {}; }
    // Shows the shared window, building it when none is open.
    void showWindow(QObject *sender = nullptr);

    // The open window's controller; none when no About window is open.
    static QMAboutController *sharedWindowController();
    // The application's icon: the main bundle's "CFBundleIconFile" in its
    // resources, else the application's window icon.
    static QImage applicationIcon();
};

} // namespace kr::app
