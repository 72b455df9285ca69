// A top-level window for the restart's tests, on the X display:
//   tst_app_xwindow close    ends when asked to close its window
//   tst_app_xwindow ignore   ignores the request and stays
// Prints "shown" once its window is mapped.

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>

namespace {

class Window : public QWidget
{
public:
    explicit Window(bool ignore)
        : m_ignore(ignore)
    {}

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (m_ignore)
            event->ignore();
        else
            event->accept();
    }

private:
    bool m_ignore;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const bool ignore = argc > 1 && std::strcmp(argv[1], "ignore") == 0;
    Window window(ignore);
    window.setWindowTitle(ignore ? "Stubborn" : "Obliging");
    window.resize(200, 100);
    window.show();
    QTimer::singleShot(0, [] {
        std::printf("shown\n");
        std::fflush(stdout);
    });
    return app.exec();
}
