/*
 * Answers questions about windows and views for the product layer: where a window lies, whether a
 * view draws as inactive, and whether a bundle's code may be loaded. The functions keep no state;
 * the blur calls go straight to the kit.
 */
#include "framework/gui/productgui.h"

#include "uikit/imageview.h"
#include "uikit/windowblur.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QToolBar>
#include <QWidget>

namespace kr {

QRectF trueFrame(const QWidget *window)
{
    if (!window)
        return {};
    const QRect frame = window->frameGeometry();
    const QScreen *primary = QGuiApplication::primaryScreen();
    if (!primary)
        return QRectF(frame);
    const double screenHeight = primary->geometry().height();
    // Qt measures y downwards from the top: on a screen 1080 high, a frame at y 100 with height
    // 300 gets y 680.
    return QRectF(
        frame.x(), screenHeight - (frame.y() + frame.height()), frame.width(), frame.height());
}

QWidget *staticGaussianBlurForWindow(QWidget *window)
{
    return ui::QMBlurExtensions::staticGaussianBlurForWindow(window);
}

QWidget *gaussianBlurForWindow(QWidget *window)
{
    return ui::QMBlurExtensions::gaussianBlurForWindow(window);
}

namespace {

// A window-modal dialog shown over `window`.
bool hasSheet(const QWidget *window)
{
    // The dialog's parent may be a widget deep inside the window, so the parent's window is
    // compared, not the parent itself.
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top != window && top->isVisible() && top->windowModality() == Qt::WindowModal
            && top->parentWidget() && top->parentWidget()->window() == window)
            return true;
    }
    return false;
}

bool inToolbar(const QWidget *view)
{
    for (const QWidget *w = view; w && !w->isWindow(); w = w->parentWidget()) {
        if (qobject_cast<const QToolBar *>(w))
            return true;
    }
    return false;
}

} // namespace

bool isInactive(const QWidget *view)
{
    if (!view)
        return false;
    const QWidget *window = view->window();
    if (hasSheet(window) && inToolbar(view))
        return true;
    return !window->isActiveWindow();
}

Status mayLoadCodeBundle(const std::string &bundlePath)
{
    // Compared on the cleaned path, so "//Library/Graphics" or
    // "/Library/./Graphics" are no way around the rule.
    QString clean = QDir::cleanPath(QString::fromStdString(bundlePath));
    // cleanPath drops a trailing slash, so it is put back for the prefix test. The slash that ends
    // the prefix keeps "/Library/GraphicsOld/x" from matching.
    if (!bundlePath.empty() && bundlePath.back() == '/')
        clean += QLatin1Char('/');
    if (clean.startsWith(QLatin1String("/Library/Graphics/")))
        return Error::make(kCocoaErrorDomain,
                           kExecutableLoadError,
                           "code in the system's graphics folder is not loaded",
                           bundlePath);
    return {};
}

} // namespace kr
