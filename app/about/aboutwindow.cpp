/*
 * Builds, sizes, draws and shows the About window, whose content view is also the window itself.
 * AboutController makes the controller through withViewClass, gives it its colours and leaves the
 * showing to the event loop; layout() sizes the window from the bundle's texts and runs again when
 * a setting changes them. The background views paint colour, gradient and icon in that order, and
 * the turning view starts its animation from its first drawing. Closing reaches the controller
 * through its event filter, whose signal makes AboutController drop the shared pointer and free
 * controller and window.
 */
#include "app/about/aboutwindow.h"

#include "app/localized.h"
#include "framework/bundleinfo.h"
#include "uikit/kitservices.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVariantAnimation>

#include <chrono>
#include <cmath>
#include <numbers>

namespace kr::app {

// ---- QMAboutBackgroundView -------------------------------------------------

QMAboutBackgroundView::QMAboutBackgroundView(QWidget *parent)
    : KitView(parent)
{}

void QMAboutBackgroundView::setDrawsIcon(bool draws)
{
    m_drawsIcon = draws;
    update();
}

void QMAboutBackgroundView::setGradient(const QGradientStops &stops)
{
    m_gradient = stops;
    update();
}

void QMAboutBackgroundView::setBackgroundColor(const QColor &color)
{
    m_backgroundColor = color;
    update();
}

void QMAboutBackgroundView::setIcon(const QImage &icon)
{
    m_icon = icon;
    update();
}

void QMAboutBackgroundView::setSpacing(double spacing)
{
    m_spacing = spacing;
    update();
}

void QMAboutBackgroundView::setGradientAngle(double degrees)
{
    m_gradientAngle = degrees;
    update();
}

// At the controller's sizes a 192-point icon in a view 232 high gets y = (232 - 192) / 2 = 20, and
// the move to the spacing gives x = 20 however wide the text makes the window.
QRectF QMAboutBackgroundView::imageRect() const
{
    QRectF r = kr::ui::rectCenteredInRect(QSizeF(m_icon.size()), bounds(), false);
    if (r.width() > bounds().width() || r.height() > bounds().height())
        r = kr::ui::rectCenteredInRect(QSizeF(m_icon.size()), bounds(), true);
    r.moveLeft(bounds().x() + m_spacing);
    return r;
}

void QMAboutBackgroundView::drawRect(QPainter &painter, const QRectF &)
{
    const QRectF b = bounds();
    // Painted first, so gradient stops that are not opaque let this colour through. A default
    // QColor is invalid, and then nothing is filled.
    if (m_backgroundColor.isValid())
        painter.fillRect(b, m_backgroundColor);
    if (m_gradient && !m_gradient->isEmpty()) {
        // The gradient's axis runs through the centre at the angle, long
        // enough for its ends to reach the farthest corners.
        const double a = m_gradientAngle * std::numbers::pi / 180.0;
        const QPointF d(std::cos(a), std::sin(a));
        // This is half the view's extent along d. A 100 x 100 view at 45 degrees gives 35.4 + 35.4
        // = 70.7, the distance to its corner. At 180 degrees it is half the width and d points
        // left, so stop 0 lies on the right edge.
        const double half = std::abs(b.width() / 2 * d.x()) + std::abs(b.height() / 2 * d.y());
        QLinearGradient g(b.center() - d * half, b.center() + d * half);
        g.setStops(*m_gradient);
        painter.fillRect(b, g);
    }
    if (!m_icon.isNull() && m_drawsIcon)
        kr::ui::drawImageUpright(painter, imageRect(), m_icon);
}

// ---- KRAboutBackgroundView -------------------------------------------------

namespace {

double steadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A quarter turn a minute.
constexpr double kTurnPerSecond = (std::numbers::pi / 2) / 60.0;

} // namespace

KRAboutBackgroundView::KRAboutBackgroundView(QWidget *parent)
    : QMAboutBackgroundView(parent)
    , m_clock(steadySeconds)
{}

KRAboutBackgroundView::~KRAboutBackgroundView() = default;

void KRAboutBackgroundView::setClock(Clock clock)
{
    // An empty function puts the default back, so m_clock can be called at any time. The start
    // time is not taken again, so a clock set after the start must continue the old one's time.
    m_clock = clock ? std::move(clock) : Clock(steadySeconds);
}

void KRAboutBackgroundView::startAnimation()
{
    if (icon().isNull() || m_started)
        return;
    setDrawsIcon(false);
    // A 192 x 192 icon at (20, 20) gives a 184 x 184 rectangle at (24, 24). Rectangle and frame
    // stay fixed from here on, so icon and spacing must be set before the first drawing.
    m_animationRect = imageRect().adjusted(4, 4, -4, -4);
    const QSizeF fit = kr::ui::sizeScaledToFit(QSizeF(icon().size()), m_animationRect.size());
    m_frame = icon().scaled(fit.toSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    m_started = true;
    m_startTime = m_clock();
    // The animation only paces the redrawing; the angles come from the clock.
    m_animation = new QVariantAnimation(this);
    // Nothing reads this value; its changes only ask for a redraw. The endless loop can therefore
    // fall back to 0 once a minute without a jump in the angles.
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(60000);
    m_animation->setLoopCount(-1);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
    m_animation->start();
}

double KRAboutBackgroundView::baseAngle() const
{
    if (!m_started)
        return 0.0;
    return -kTurnPerSecond * (m_clock() - m_startTime);
}

double KRAboutBackgroundView::overlayAngle() const
{
    if (!m_started)
        return 0.0;
    // The lead over baseAngle() starts at pi and grows by pi a minute, so after 60 seconds it is 2
    // pi and the copies lie exactly on each other.
    return std::numbers::pi + kTurnPerSecond * (m_clock() - m_startTime);
}

void KRAboutBackgroundView::drawRect(QPainter &painter, const QRectF &dirtyRect)
{
    // Must come before the base class draws: starting turns the still icon off, which would
    // otherwise appear under the copies in the first drawing.
    startAnimation();
    QMAboutBackgroundView::drawRect(painter, dirtyRect);
    if (!m_started || m_frame.isNull())
        return;
    const QPointF c = m_animationRect.center();
    const QRectF target(
        -m_frame.width() / 2.0, -m_frame.height() / 2.0, m_frame.width(), m_frame.height());
    const auto drawTurned = [&](double radians, double opacity) {
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setOpacity(opacity);
        // The painter applies these to the image in reverse: flip, turn about its centre, then
        // move to the centre of the animation rectangle. save() and restore() keep the second copy
        // from inheriting the first one's turn.
        painter.translate(c);
        painter.rotate(radians * 180.0 / std::numbers::pi); // y-up: counter-clockwise
        painter.scale(1, -1);                               // the image's rows run downwards
        painter.drawImage(target, m_frame);
        painter.restore();
    };
    drawTurned(baseAngle(), 1.0);
    drawTurned(overlayAngle(), 0.95);
}

// ---- QMAboutController -----------------------------------------------------

std::unique_ptr<QMAboutController> QMAboutController::withViewClass(const QMetaObject *viewClass)
{
    if (!viewClass || !viewClass->inherits(&QWidget::staticMetaObject))
        return nullptr;
    // newInstance() finds only constructors marked Q_INVOKABLE whose argument types match.
    // Otherwise it gives null, the cast keeps it null, and the caller gets no controller.
    QObject *made = viewClass->newInstance(Q_ARG(QWidget *, nullptr));
    auto *view = qobject_cast<QWidget *>(made);
    if (!view) {
        delete made;
        return nullptr;
    }
    std::unique_ptr<QMAboutController> c(new QMAboutController);
    const int side = int(2 * c->m_spacing + c->m_iconSize);

    c->m_infoField = new QLabel(view);
    c->m_infoField->setTextFormat(Qt::RichText);
    c->m_infoField->setTextInteractionFlags(Qt::NoTextInteraction);
    c->m_infoField->setAutoFillBackground(false);
    c->m_infoField->setAttribute(Qt::WA_TranslucentBackground);

    view->setParent(nullptr);
    view->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                         | Qt::WindowSystemMenuHint);
    // Closing must only hide the view: m_contentView and m_infoField are raw pointers that would
    // dangle if it deleted itself. The destructor deletes it, and the label with it.
    view->setAttribute(Qt::WA_DeleteOnClose, false);
    view->setWindowTitle(QString());
    view->resize(side, side);
    c->m_window = view;
    c->m_contentView = view;
    view->installEventFilter(c.get());

    if (auto *bg = qobject_cast<QMAboutBackgroundView *>(view)) {
        // At -90 degrees the axis points down, so black is at the top edge and the grey at the
        // bottom.
        bg->setGradient({{0.0, QColor(0, 0, 0)}, {1.0, QColor::fromRgbF(0.6f, 0.6f, 0.6f)}});
        bg->setGradientAngle(-90);
        QImage icon = AboutController::applicationIcon();
        if (!icon.isNull())
            bg->setIcon(icon.scaled(side - 2 * int(c->m_spacing),
                                    side - 2 * int(c->m_spacing),
                                    Qt::IgnoreAspectRatio,
                                    Qt::SmoothTransformation));
        bg->setSpacing(c->m_spacing);
    }
    c->layout();
    return c;
}

std::unique_ptr<QMAboutController> QMAboutController::create()
{
    return withViewClass(&QMAboutBackgroundView::staticMetaObject);
}

QMAboutController::~QMAboutController()
{
    delete m_window.data();
}

namespace {

QString aboutFontFamily()
{
    for (const char *family : {"Arial", "Helvetica Neue"})
        if (QFontDatabase::hasFamily(QString::fromLatin1(family)))
            return QString::fromLatin1(family);
    return QApplication::font().family();
}

QString processName()
{
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty())
        name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return name;
}

QString infoValue(const char *key)
{
    const auto bundle = QMBundleInfo::mainBundle();
    return bundle ? QString::fromStdString(bundle->infoString(key)) : QString();
}

} // namespace

QString QMAboutController::infoText() const
{
    const QString version = localized(m_show64Bit ? "version %@ (%@) / 64-bit" : "version %@ (%@)");
    // The first replace goes by position because replacing by text changes every match: "version
    // %@ (%@)" becomes "version 2.5 (%@)", then "version 2.5 (250)". A translation must keep the
    // short version's marker first.
    const QString versionLine
        = QString(version)
              .replace(version.indexOf("%@"), 2, infoValue("CFBundleShortVersionString"))
              .replace("%@", infoValue("CFBundleVersion"));
    const auto block = [](const QString &text, int points, bool bold) {
        return QStringLiteral("<span style=\"font-size:%1pt;%2\">%3</span>")
            .arg(points)
            .arg(bold ? QStringLiteral(" font-weight:bold;") : QString())
            .arg(text.toHtmlEscaped());
    };
    return QStringLiteral("<div style=\"font-family:'%1'; color:%2; white-space:pre;\">")
               .arg(aboutFontFamily(), m_textColor.name(QColor::HexArgb))
           + block(processName(), 24, true) + "<br>" + block(versionLine, 14, false) + "<br><br>"
           + block(infoValue("NSHumanReadableCopyright"), 11, false) + "<br>"
           + block(localized("All rights reserved."), 11, false) + "</div>";
}

void QMAboutController::layout()
{
    if (!m_window)
        return;
    m_infoField->setText(infoText());
    QPalette p = m_infoField->palette();
    p.setColor(QPalette::WindowText, m_textColor);
    m_infoField->setPalette(p);
    m_infoField->adjustSize();

    const QSizeF oldSize(m_window->size());
    const QSizeF field(m_infoField->size());
    // A field of 150 x 80 gives 150 + 192 + 60 = 402 by 232, and y = (232 - 80) / 2 = 76.
    const QSizeF content(field.width() + m_iconSize + 3 * m_spacing, 2 * m_spacing + m_iconSize);
    // Centred vertically right of the icon, in the view's y-up coordinates.
    const double y = std::floor((content.height() - field.height()) / 2);

    // The window grows by the change, keeping its (bottom-left) origin.
    QRectF frame = kr::ui::frameOf(m_window);
    frame.setWidth(frame.width() + content.width() - oldSize.width());
    frame.setHeight(frame.height() + content.height() - oldSize.height());
    // The frame is read before this call, which already resizes the window. The fixed size has to
    // change before setFrame(), as Qt holds a widget to its size limits.
    m_window->setFixedSize(content.toSize());
    kr::ui::setFrame(m_window, frame);
    kr::ui::setFrame(m_infoField,
                     QRectF(2 * m_spacing + m_iconSize, y, field.width(), field.height()));
    m_window->update();

    // Until the first showing each layout centres the window again; later ones leave it where the
    // user put it.
    if (!m_hasBeenVisible) {
        if (const QScreen *screen = QGuiApplication::primaryScreen()) {
            QRect g = m_window->geometry();
            g.moveCenter(screen->availableGeometry().center());
            m_window->move(g.topLeft());
        }
    }
}

void QMAboutController::setIcon(const QImage &icon)
{
    if (auto *bg = qobject_cast<QMAboutBackgroundView *>(m_contentView))
        bg->setIcon(icon.scaled(
            int(m_iconSize), int(m_iconSize), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

void QMAboutController::setGradient(const QGradientStops &stops, double angle)
{
    auto *bg = qobject_cast<QMAboutBackgroundView *>(m_contentView);
    if (!bg)
        return;
    bg->setGradient(stops);
    // Zero means "keep the angle", which is what the one-argument overload passes, so an angle of
    // 0 cannot be set through here.
    if (angle != 0.0)
        bg->setGradientAngle(angle);
}

void QMAboutController::setBackgroundColor(const QColor &color)
{
    if (auto *bg = qobject_cast<QMAboutBackgroundView *>(m_contentView))
        bg->setBackgroundColor(color);
}

void QMAboutController::setTextColor(const QColor &color)
{
    m_textColor = color;
    layout();
}

void QMAboutController::setShows64Bit(bool shows)
{
    m_show64Bit = shows;
    layout();
}

void QMAboutController::showWindow(QObject *)
{
    // With `this` as context the call is dropped if the controller goes first; the window is
    // checked separately, since it may have been deleted by then.
    QTimer::singleShot(0, this, [this] {
        if (!m_window)
            return;
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
        m_hasBeenVisible = true;
    });
}

bool QMAboutController::eventFilter(QObject *watched, QEvent *event)
{
    // Runs before the window handles the event and does not consume it, so the window still closes
    // as usual.
    if (watched == m_window && event->type() == QEvent::Close)
        emit windowWillClose();
    return QObject::eventFilter(watched, event);
}

// ---- AboutController -------------------------------------------------------

namespace {

// Owns the controller from its making in showWindow() until its window closes; null otherwise.
QMAboutController *g_shared = nullptr;

} // namespace

QMAboutController *AboutController::sharedWindowController()
{
    return g_shared;
}

QImage AboutController::applicationIcon()
{
    if (const auto bundle = QMBundleInfo::mainBundle()) {
        const QString name = QString::fromStdString(bundle->infoString("CFBundleIconFile"));
        if (!name.isEmpty()) {
            const QString resources = QString::fromStdString(bundle->resourcePath());
            // For "Korvane" these are "Korvane", "Korvane.png" and "Korvane.icns". QImage is null
            // for a file that is absent or unreadable, so the first readable one wins.
            for (const QString &candidate : {name, name + ".png", name + ".icns"}) {
                QImage image(resources + "/" + candidate);
                if (!image.isNull())
                    return image;
            }
        }
    }
    const QIcon icon = QApplication::windowIcon();
    return icon.isNull() ? QImage() : icon.pixmap(512, 512).toImage();
}

void AboutController::showWindow(QObject *sender)
{
    static const QColor background = QColor::fromRgbF(200 / 255.0f, 200 / 255.0f, 200 / 255.0f);
    // The middle stop's alpha is lround(229.5) = 230, so a little of the grey background shows
    // through it. At 180 degrees the stops run from right to left.
    static const QGradientStops gradient = {
        {0.0, QColor(40, 120, 190)},
        {0.58, QColor(230, 240, 248, int(std::lround(0.9 * 255)))},
        {0.85, QColor(40, 120, 190)},
    };
    if (!g_shared) {
        g_shared
            = QMAboutController::withViewClass(&KRAboutBackgroundView::staticMetaObject).release();
        g_shared->setBackgroundColor(background);
        g_shared->setTextColor(Qt::black);
        g_shared->setGradient(gradient, 180);
        QObject::connect(g_shared, &QMAboutController::windowWillClose, g_shared, [] {
            // The signal comes from the controller's own event filter, in the middle of the close
            // event, so deletion has to wait for deleteLater(). Clearing g_shared first lets the
            // next showWindow() build a new window, and disconnect() keeps a second close event
            // from running this with a null pointer.
            QMAboutController *closing = g_shared;
            g_shared = nullptr;
            closing->disconnect();
            closing->deleteLater();
        });
        if (QWidget *w = g_shared->window()) {
            if (const QScreen *screen = QGuiApplication::primaryScreen()) {
                QRect g = w->geometry();
                g.moveCenter(screen->availableGeometry().center());
                w->move(g.topLeft());
            }
        }
    }
    g_shared->showWindow(sender);
}

} // namespace kr::app
