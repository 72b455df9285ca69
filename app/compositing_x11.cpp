/*
 * Asks the X server who owns the compositing selection of the default screen; nothing is cached,
 * so the answer follows a manager that starts or stops between calls.
 */
#include "app/compositing.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <string>

#include <X11/Xlib.h>

namespace kr::app {

bool windowsCanBeTranslucent()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return true;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    if (!display)
        return false;
    // A compositing manager owns _NET_WM_CM_S<screen>.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    // False creates a missing atom, so a name unknown to the server simply has no owner.
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return XGetSelectionOwner(display, selection) != 0;
}

} // namespace kr::app
