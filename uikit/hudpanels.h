#pragma once

// The dark, translucent heads-up (HUD) look: the floating HUD panel and its
// content view (rounded body, title bar with centred title and a round close
// button), a one-line separator box, and the window and background view of
// the HUD confirmation sheets. Unflipped views; main thread.

#include "uikit/kitview.h"
#include "uikit/kitwindow.h"

#include <QImage>

namespace kr::ui {

class ImageView;
class QMStopButton;

// Whether the machine can run the animated interface. The application sets
// it once at start-up; NO until then.
bool machineSupportsAnimation();
void setMachineSupportsAnimation(bool supported);

// A floating, frameless HUD panel: stays above the application's windows as
// a tool window and hides while the application is inactive.
class QMHUDWindow : public KitWindow
{
    Q_OBJECT

public:
    QMHUDWindow(const QRectF &contentRect, unsigned styleMask, QWidget *parent = nullptr);
    bool hidesOnDeactivate() const { return true; }

protected:
    void contentViewPlaced(QWidget *view) override;

private:
    void applicationStateChanged(Qt::ApplicationState state);

    bool m_hiddenByDeactivation = false;
};

class QMHUDContentView : public KitView
{
    Q_OBJECT

public:
    static constexpr double kTitleBarHeight = 19.0;

    explicit QMHUDContentView(QWidget *parent = nullptr);

    QRectF titleBarRect() const;
    // Adds the close button; the window calls it when the view is placed in
    // it (and a caller that places the view by hand does too).
    void viewDidMoveToWindow();
    QMStopButton *closeButton() const { return m_closeButton; }

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
    void drawBackgroundInRect(QPainter &painter, const QRectF &rect);
    void drawTitleBarInRect(QPainter &painter, const QRectF &rect);
    void drawTitleInTitleBar(QPainter &painter, const QRectF &titleBar);

private:
    QMStopButton *m_closeButton = nullptr;
};

// A separator: one white line along the box's lower edge.
class QMHUDBox : public KitView
{
public:
    explicit QMHUDBox(QWidget *parent = nullptr);

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
};

// The frameless window the HUD sheets are shown in. It is see-through
// where its content leaves it clear, unless it is given a backdrop: without
// a compositing manager a see-through window shows black there, so the
// window is then opaque and paints the backdrop (the picture of what lies
// under it) behind its content.
class KRAlertHUDWindow : public KitWindow
{
    Q_OBJECT

public:
    KRAlertHUDWindow(const QRectF &contentRect, unsigned styleMask, QWidget *parent = nullptr);

    // Before the window is first shown; a null picture changes nothing.
    void setBackdrop(const QImage &picture);
    const QImage &backdrop() const { return m_backdrop; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_backdrop;
};

// The background of a HUD sheet: the image "alerthud" centred under all its
// subviews, with "alerthudshadow" along its top 32 points.
class KRAlertView : public KitView
{
public:
    // `frame` in the parent's coordinates. The view asks for a backing
    // layer only when `withCALayer` is set and the machine supports
    // animation; it draws the same either way.
    explicit KRAlertView(const QRectF &frame, bool withCALayer = true, QWidget *parent = nullptr);

    bool wantsLayer() const { return m_wantsLayer; }
    ImageView *backgroundImageView() const { return m_background; }
    ImageView *shadowImageView() const { return m_shadow; }

    // The size of "alerthud", or the zero size when there is none.
    static QSize backgroundImageSize();

protected:
    void drawRect(QPainter &, const QRectF &) override {}

private:
    bool m_wantsLayer = false;
    ImageView *m_background = nullptr;
    ImageView *m_shadow = nullptr;
};

} // namespace kr::ui
