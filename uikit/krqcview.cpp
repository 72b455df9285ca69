/*
 * Plays a composition in a view and turns mouse and drag events into calls to a delegate or the
 * application. The composition holds the running and paused state; the view holds the time, as
 * seconds gathered before the last clock start plus what the clock has counted since. updateTimer
 * reads the composition's state, so it must follow each change of it. The timer only asks for
 * repaints, and drawRect works out the time afresh, so late or skipped frames do not slow the
 * animation.
 */
#include "uikit/krqcview.h"

#include "uikit/openfilesreceiver.h"
#include "uikit/style.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <algorithm>

namespace kr::ui {

namespace {
constexpr double kFastestFrameRate = 60.0;
}

KRQCView::KRQCView(QWidget *parent)
    : KitView(parent)
{
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_frameTimer, &QTimer::timeout, this, [this] { update(); });
    setupTrackingRect();
}

KRQCView::~KRQCView() = default;

void KRQCView::setupTrackingRect()
{
    removeTrackingRect();
    m_tracking = true;
    // Without this Qt sends movements only while a button is held, and the delegate would get no
    // hovering.
    setMouseTracking(true);
}

void KRQCView::removeTrackingRect()
{
    m_tracking = false;
    setMouseTracking(false);
}

bool KRQCView::reportsTracking() const
{
    // Guards hovering and leaving only; the end of a click is reported without asking this.
    return m_tracking && m_delegate && window()->isActiveWindow();
}

bool KRQCView::loadComposition(const QString &name)
{
    std::unique_ptr<Composition> composition = CompositionRegistry::create(name);
    if (!composition)
        return false;
    setComposition(std::move(composition));
    return true;
}

void KRQCView::setComposition(std::unique_ptr<Composition> composition)
{
    // Stopped while it still exists, since the assignment below destroys it.
    if (m_composition)
        m_composition->stop();
    m_composition = std::move(composition);
    // The limit belongs to the view and may have been set before there was a composition to take
    // it.
    if (m_composition)
        m_composition->setMaxFrameRate(m_maxFrameRate);
    m_time = 0.0;
    updateTimer();
    update();
}

void KRQCView::startRendering()
{
    // A second start while running must not set the time back to 0.
    if (!m_composition || m_composition->isRunning())
        return;
    m_time = 0.0;
    m_clock.start();
    m_composition->start();
    updateTimer();
}

void KRQCView::stopRendering()
{
    if (!m_composition)
        return;
    m_composition->stop();
    updateTimer();
}

void KRQCView::pauseRendering()
{
    if (!m_composition || !m_composition->isRunning() || m_composition->isPaused())
        return;
    // The clock cannot be paused, so its count is moved into m_time. After 2 seconds of play, a
    // pause of 5 and 1 more second of play, the frame drawn is the one at 3 seconds.
    m_time += m_clock.nsecsElapsed() / 1e9;
    m_composition->pause();
    updateTimer();
}

void KRQCView::resumeRendering()
{
    if (!m_composition || !m_composition->isPaused())
        return;
    // Restarting the clock drops the time spent paused.
    m_clock.start();
    m_composition->resume();
    updateTimer();
}

bool KRQCView::isRendering() const
{
    return m_composition && m_composition->isRunning();
}

void KRQCView::showStillFrame(double seconds)
{
    // While the composition runs, m_time is the base of its clock, and changing it would make the
    // animation jump.
    if (isRendering())
        return;
    m_time = std::max(0.0, seconds);
    update();
}

void KRQCView::setMaxRenderingFrameRate(double framesPerSecond)
{
    m_maxFrameRate = std::max(0.0, framesPerSecond);
    if (m_composition)
        m_composition->setMaxFrameRate(m_maxFrameRate);
    updateTimer();
}

int KRQCView::frameInterval() const
{
    const double rate
        = m_maxFrameRate > 0.0 ? std::min(m_maxFrameRate, kFastestFrameRate) : kFastestFrameRate;
    // A limit of 30 gives 33 ms and one of 0.1 gives 10000 ms. A limit of 0 means none, so the
    // fastest rate applies and gives 16 ms.
    return std::max(1, int(1000.0 / rate));
}

void KRQCView::updateTimer()
{
    if (m_composition && m_composition->isRunning() && !m_composition->isPaused()) {
        // A new interval takes effect on a timer that is already active, so start is needed only
        // for an idle one.
        m_frameTimer.setInterval(frameInterval());
        if (!m_frameTimer.isActive())
            m_frameTimer.start();
    } else {
        m_frameTimer.stop();
    }
}

void KRQCView::drawRect(QPainter &painter, const QRectF &)
{
    painter.fillRect(bounds(), blackColor());
    if (!m_composition)
        return;
    double time = m_time;
    // The clock is invalid until first started, which matters if the composition was set running
    // from outside through composition().
    if (m_composition->isRunning() && !m_composition->isPaused() && m_clock.isValid())
        time += m_clock.nsecsElapsed() / 1e9;
    painter.setRenderHint(QPainter::Antialiasing);
    m_composition->renderFrame(painter, bounds().size(), time);
}

void KRQCView::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF position = event->position();
    // With a button held, a movement only decides whether the press has become a drag; the
    // delegate hears nothing of it.
    if (event->buttons() != Qt::NoButton) {
        if ((position - m_pressPosition).manhattanLength() > QApplication::startDragDistance())
            m_dragged = true;
    } else if (reportsTracking()) {
        m_delegate->trackMouse(convertFromWidget(position), 0);
    }
    KitView::mouseMoveEvent(event);
}

void KRQCView::press(QMouseEvent *event)
{
    const QPointF position = event->position();
    const quint64 time = event->timestamp();
    // Each press is compared with the one before it, not with the first of the series, so a third
    // quick press counts 3.
    const bool again
        = m_hasPressed && time - m_lastPressTime <= quint64(QApplication::doubleClickInterval())
          && (position - m_pressPosition).manhattanLength() <= QApplication::startDragDistance();
    m_clickCount = again ? m_clickCount + 1 : 1;
    m_lastPressTime = time;
    m_pressPosition = position;
    m_hasPressed = true;
    m_dragged = false;
}

void KRQCView::mousePressEvent(QMouseEvent *event)
{
    press(event);
    KitView::mousePressEvent(event);
}

void KRQCView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Qt sends this after the second press, which has been counted already;
    // the base class would count it once more as a press.
    event->accept();
}

void KRQCView::mouseReleaseEvent(QMouseEvent *event)
{
    // A drag gives 0, and the delegate is then not called, because it would take a count of 0 for
    // a movement.
    const qint64 count = m_dragged ? 0 : m_clickCount;
    if (m_dragged)
        m_hasPressed = false; // a drag starts no multiple click
    if (count > 0 && m_delegate)
        m_delegate->trackMouse(convertFromWidget(event->position()), count);
    KitView::mouseReleaseEvent(event);
}

void KRQCView::leaveEvent(QEvent *event)
{
    if (reportsTracking())
        m_delegate->updateHoverNumber(-1);
    KitView::leaveEvent(event);
}

void KRQCView::dragEnterEvent(QDragEnterEvent *event)
{
    if (!event->mimeData() || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    // At this rate the timer leaves 10 seconds between frames.
    setMaxRenderingFrameRate(kDraggingFrameRate);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void KRQCView::dragMoveEvent(QDragMoveEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void KRQCView::dragLeaveEvent(QDragLeaveEvent *event)
{
    setMaxRenderingFrameRate(kNormalFrameRate);
    event->accept();
}

void KRQCView::dropEvent(QDropEvent *event)
{
    QStringList paths;
    if (const QMimeData *data = event->mimeData()) {
        for (const QUrl &url : data->urls()) {
            // Other links are dropped one by one; the drop is refused only when no local path is
            // left.
            if (url.isLocalFile() && !url.toLocalFile().isEmpty())
                paths.append(url.toLocalFile());
        }
    }
    // The drag is over either way: back to the normal rate.
    setMaxRenderingFrameRate(kNormalFrameRate);
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    // Not during the drop: the application may run a modal chooser.
    QTimer::singleShot(0, this, [this, paths] { openDraggedFiles(paths); });
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void KRQCView::openDraggedFiles(const QStringList &paths)
{
    if (OpenFilesReceiver *receiver = applicationOpenFilesReceiver())
        receiver->applicationOpenFiles(paths);
}

} // namespace kr::ui
