#pragma once

// Frameless, see-through windows of the kit (HUD panels, callouts, the HUD
// sheets). Whatever window style a caller asks for, the window has no frame
// and a transparent background that its content view paints; it can become
// the active window and moves when its background is dragged. Main thread.

#include <QPoint>
#include <QWidget>

namespace kr::ui {

// The window styles callers may ask for; the kit's windows ignore them.
enum WindowStyleMask : unsigned {
    BorderlessWindowMask = 0,
    TitledWindowMask = 1,
    ClosableWindowMask = 2,
    MiniaturizableWindowMask = 4,
    ResizableWindowMask = 8,
};

class KitWindow : public QWidget
{
    Q_OBJECT

public:
    // `contentRect` in screen coordinates, y-up (as frameOf gives them).
    KitWindow(const QRectF &contentRect, unsigned styleMask, QWidget *parent = nullptr);

    // Always borderless: 0.
    unsigned styleMask() const { return 0; }
    bool canBecomeKeyWindow() const { return true; }
    bool isMovableByWindowBackground() const { return true; }

    // Fills the window with `view` and redraws it on title changes.
    void setContentView(QWidget *view);
    QWidget *contentView() const { return m_contentView; }
    void setTitle(const QString &title);

protected:
    // Called once `view` fills the window.
    virtual void contentViewPlaced(QWidget *) {}
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *m_contentView = nullptr;
    bool m_dragging = false;
    QPoint m_grab;
};

} // namespace kr::ui
