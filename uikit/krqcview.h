#pragma once

// The view that renders the animated tool menu's composition. It reports
// mouse movement, clicks and the pointer leaving the view to a delegate in
// the view's own (y-up) coordinates, hands files dropped on it to the
// application, and slows rendering down while a drag is over it. Drops are
// local files (text/uri-list); the view's owner turns drops on with
// setAcceptDrops. Main thread.

#include "uikit/composition.h"
#include "uikit/kitview.h"

#include <QElapsedTimer>
#include <QPointF>
#include <QTimer>

#include <memory>

namespace kr::ui {

class KRQCViewDelegate
{
public:
    virtual ~KRQCViewDelegate() = default;
    // A movement (count 0) or a click ending (its count) at `point`.
    virtual void trackMouse(const QPointF &point, qint64 clickCount) = 0;
    // The view sends -1 when the pointer leaves it.
    virtual void updateHoverNumber(qint32 number) = 0;
};

class KRQCView : public KitView
{
public:
    // Rendering rates while a drag is over the view and otherwise.
    static constexpr double kDraggingFrameRate = 0.1;
    static constexpr double kNormalFrameRate = 30.0;

    explicit KRQCView(QWidget *parent = nullptr);
    ~KRQCView() override;

    KRQCViewDelegate *delegate() const { return m_delegate; }
    // Not owned.
    void setDelegate(KRQCViewDelegate *delegate) { m_delegate = delegate; }

    // Movements and leaving are reported while tracking is set up and the
    // view's window is active; set up on creation.
    void setupTrackingRect();
    void removeTrackingRect();
    bool isTracking() const { return m_tracking; }

    // Loads the composition registered under `name`; NO when there is none.
    bool loadComposition(const QString &name);
    void setComposition(std::unique_ptr<Composition> composition);
    Composition *composition() const { return m_composition.get(); }

    void startRendering();
    void stopRendering();
    void pauseRendering();
    void resumeRendering();
    bool isRendering() const;
    // Draws the frame at `seconds` once, for a composition that is not
    // rendering (a still picture); nothing else moves it.
    void showStillFrame(double seconds);
    double maxRenderingFrameRate() const { return m_maxFrameRate; }
    void setMaxRenderingFrameRate(double framesPerSecond);
    // Milliseconds between frames at the current rate.
    int frameInterval() const;

    // Hands `paths` to the application's open-files receiver.
    void openDraggedFiles(const QStringList &paths);

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    bool reportsTracking() const;
    void press(QMouseEvent *event);
    void updateTimer();

    KRQCViewDelegate *m_delegate = nullptr;
    bool m_tracking = false;
    std::unique_ptr<Composition> m_composition;
    double m_maxFrameRate = 0.0;
    QTimer m_frameTimer;
    QElapsedTimer m_clock;
    double m_time = 0.0; // composition seconds before the clock's start

    // Click counting: presses within the double-click interval and distance
    // count up; a press that moves beyond the drag distance ends at 0.
    qint64 m_clickCount = 0;
    quint64 m_lastPressTime = 0;
    QPointF m_pressPosition;
    bool m_hasPressed = false;
    bool m_dragged = false;
};

} // namespace kr::ui
