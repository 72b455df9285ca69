// A top-level window for the restart's tests, on the X display:
//   tst_app_xwindow close    ends when asked to close its window
//   tst_app_xwindow ignore   ignores the request and stays
//   tst_app_xwindow dock     a dock (a desktop part), which ignores it too
// Prints "shown" once its window is mapped, and "refused" at each request it
// ignores.

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>

// Last: the X headers' macros (None, Status...) would break the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

class TestWindow : public QWidget
{
public:
    explicit TestWindow(bool ignore)
        : m_ignore(ignore)
    {}

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (m_ignore) {
            event->ignore();
            std::printf("refused\n");
            std::fflush(stdout);
        } else {
            event->accept();
        }
    }

private:
    bool m_ignore;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const bool dock = argc > 1 && std::strcmp(argv[1], "dock") == 0;
    const bool ignore = dock || (argc > 1 && std::strcmp(argv[1], "ignore") == 0);
    TestWindow window(ignore);
    window.setWindowTitle(dock ? "Dock" : ignore ? "Stubborn" : "Obliging");
    window.resize(200, 100);
    window.show();
    // Once the window system has the window (the event loop has run).
    QTimer::singleShot(0, [&window, dock] {
        if (dock) {
            // The window type a panel or dock of the desktop carries.
            if (Display *display = XOpenDisplay(nullptr)) {
                Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
                Atom value = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
                XChangeProperty(display,
                                ::Window(window.winId()),
                                type,
                                XA_ATOM,
                                32,
                                PropModeReplace,
                                reinterpret_cast<unsigned char *>(&value),
                                1);
                XSync(display, False);
                XCloseDisplay(display);
            }
        }
        std::printf("shown\n");
        std::fflush(stdout);
    });
    return app.exec();
}
