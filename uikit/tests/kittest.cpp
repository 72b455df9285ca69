/*
 * Sets up one QApplication for the whole test program and supplies the steps that turn a widget
 * into pixels and compare them. A global environment is registered while statics are initialised,
 * so googletest runs its SetUp before the first test and its TearDown after the last. Tests then
 * render a view into an image, read a pixel and compare its colour.
 */
#include "kittest.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <memory>

namespace kr::ui::test {

namespace {

class KitEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Qt picks its platform and scaling while QApplication is built, so these must be set
        // first.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
        qputenv("QT_SCALE_FACTOR", "1");
        // No accessibility bridge or session bus for the tests.
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "0");
        qputenv("NO_AT_BRIDGE", "1");
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
        QFont font(QStringLiteral("DejaVu Sans"));
        // 13 pixels at 96 dpi are 13 * 72 / 96 = 9.75 points.
        font.setPointSizeF(13 * 0.75);
        QApplication::setFont(font);
    }
    void TearDown() override { m_app.reset(); }

private:
    // QApplication keeps referring to argc and argv, so both are members and outlive `m_app`.
    int m_argc = 1;
    char m_name[16] = "tst_uikit";
    char *m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_app;
};

[[maybe_unused]] ::testing::Environment *const environment
    = ::testing::AddGlobalTestEnvironment(new KitEnvironment);

} // namespace

QImage renderView(QWidget *view)
{
    QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Without DrawWindowBackground, what the view does not paint stays transparent.
    view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QColor pixelAt(const QImage &image, const QPointF &p, bool yUp)
{
    const int x = int(std::floor(p.x()));
    int y = int(std::floor(p.y()));
    // In an image 40 high, y = 39.5 floors to 39 and becomes row 0; y = 40 would give row -1,
    // outside the image.
    if (yUp)
        y = image.height() - 1 - y;
    return image.pixelColor(x, y);
}

::testing::AssertionResult colorNear(const QColor &actual, const QColor &expected, int tolerance)
{
    const QColor a = actual.toRgb();
    const QColor e = expected.toRgb();
    const bool ok = std::abs(a.red() - e.red()) <= tolerance
                    && std::abs(a.green() - e.green()) <= tolerance
                    && std::abs(a.blue() - e.blue()) <= tolerance
                    && std::abs(a.alpha() - e.alpha()) <= tolerance;
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "colour (" << a.red() << ", " << a.green() << ", " << a.blue() << ", " << a.alpha()
           << ") is not within " << tolerance << " of (" << e.red() << ", " << e.green() << ", "
           << e.blue() << ", " << e.alpha() << ")";
}

bool activate(QWidget *window)
{
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window, 2000);
}

} // namespace kr::ui::test
