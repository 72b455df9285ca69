/*
 * Builds a one-label window, fits it to its text and brings it to the screen. The label's object
 * name ties the functions together: makeNotice sets it and setNoticeText finds the label by it.
 * Showing runs the event loop from inside the call, so timers and queued calls of the program can
 * fire before showNotice returns.
 */
#include "app/launchnotice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

namespace kr::app {

namespace {

constexpr int kMinimumWidth = 320;
constexpr int kMinimumHeight = 80;

void fit(QWidget *notice)
{
    notice->setMinimumSize(0, 0);
    notice->adjustSize();
    // A short text still gets a window of 320 by 80.
    const QSize size = notice->size().expandedTo(QSize(kMinimumWidth, kMinimumHeight));
    notice->setFixedSize(size);
    QScreen *screen = notice->screen() ? notice->screen() : QGuiApplication::primaryScreen();
    if (screen)
        notice->move(screen->availableGeometry().center() - notice->rect().center());
}

} // namespace

QWidget *makeNotice(const QString &text, const QString &title)
{
    auto *notice = new QWidget(nullptr, Qt::Dialog);
    notice->setObjectName(QStringLiteral("Init"));
    notice->setWindowTitle(title);
    auto *layout = new QVBoxLayout(notice);
    layout->setContentsMargins(24, 16, 24, 16);
    auto *label = new QLabel(text, notice);
    label->setObjectName(QStringLiteral("noticeText"));
    label->setAlignment(Qt::AlignCenter);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    fit(notice);
    return notice;
}

void setNoticeText(QWidget *notice, const QString &text)
{
    if (!notice)
        return;
    if (auto *label = notice->findChild<QLabel *>(QStringLiteral("noticeText")))
        label->setText(text);
    fit(notice);
}

void showNotice(QWidget *notice)
{
    if (!notice)
        return;
    notice->show();
    notice->raise();
    // The window system maps the window, then asks for its contents.
    QElapsedTimer waited;
    waited.start();
    // Ends when the window is exposed or after two seconds, so a window system that does not
    // answer cannot hold up the start. User input stays queued meanwhile.
    while (!(notice->windowHandle() && notice->windowHandle()->isExposed())
           && waited.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
    // Paints at once instead of queueing a paint event that a blocked main thread would not
    // deliver.
    notice->repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

} // namespace kr::app
