/*
 * Runs a frameless, translucent window around one content view, which it owns, resizes with itself
 * and repaints on a new title. A left press that reaches the window stores the pointer's offset
 * from the window's corner, and movements keep that offset until the left button is released.
 */
#include "uikit/kitwindow.h"

#include "uikit/kitview.h"

#include <QMouseEvent>

namespace kr::ui {

KitWindow::KitWindow(const QRectF &contentRect, unsigned, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    if (!contentRect.isEmpty())
        setFrame(this, contentRect);
}

void KitWindow::setContentView(QWidget *view)
{
    if (m_contentView == view)
        return;
    // The earlier view is destroyed here, so callers must not keep using it. Passing the present
    // view again returns above and leaves it alone.
    delete m_contentView;
    m_contentView = view;
    if (!view)
        return;
    view->setParent(this);
    view->setGeometry(rect());
    view->show();
    // Called last, when the view already has its parent and size.
    contentViewPlaced(view);
}

void KitWindow::setTitle(const QString &title)
{
    setWindowTitle(title);
    if (m_contentView)
        m_contentView->update();
}

void KitWindow::resizeEvent(QResizeEvent *)
{
    if (m_contentView)
        m_contentView->setGeometry(rect());
}

// Presses that no control took land here (the content view passes them
// on): the background moves the window.
void KitWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_dragging = true;
    m_grab = event->globalPosition().toPoint() - pos();
    event->accept();
}

void KitWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragging)
        move(event->globalPosition().toPoint() - m_grab);
}

void KitWindow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_dragging = false;
}

} // namespace kr::ui
