/*
 * Puts one application-wide banner over a view and keeps it centred there while the view or its
 * main window moves or resizes. showAboveView sets text and icon, fits the content to the text,
 * then makes, reparents or reuses the window, and installs the event filters through which later
 * moves reach parentWindowDidResize. The content view starts without a parent and belongs to the
 * window from the first show on. close removes the filters and hides the window but keeps it for
 * the next show.
 */
#include "uikit/completionbanner.h"

#include "uikit/drawinghelpers.h"
#include "uikit/imageview.h"
#include "uikit/kitservices.h"
#include "uikit/textfield.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <limits>

namespace kr::ui {

namespace {

// Null until the first sharedAlert call and again after destroyShared, so closeShared can tell
// whether there is a banner without making one.
KRSuccessAlert *g_sharedAlert = nullptr;

// A widget's rectangle in y-up screen coordinates.
QRectF screenRectOf(const QWidget *view)
{
    const QPoint topLeft = view->mapToGlobal(QPoint(0, 0));
    double span = 0.0;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        span = screen->geometry().top() + screen->geometry().height();
    // Flips y against the primary screen's bottom edge: with a screen of top 0 and height 1080, a
    // view 300 high whose top is at 200 gets y = 1080 - 200 - 300 = 580, its lower edge counted
    // upwards.
    return QRectF(topLeft.x(), span - topLeft.y() - view->height(), view->width(), view->height());
}

} // namespace

KRSuccessView::KRSuccessView(QWidget *parent)
    : KitView(parent)
{}

void KRSuccessView::drawRect(QPainter &painter, const QRectF &)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path
        = RoundRectAdditions::bezierPathWithRoundRectInRect(bounds(), 10, RoundRectAllCorners);
    painter.fillPath(path, calibratedWhite(0.0, 0.9));
    // The pen must be set before strokeInside, which takes the outline's width and colour from the
    // painter.
    painter.setPen(QPen(whiteColor(), 2.0));
    RoundRectAdditions::strokeInside(painter, path);
}

KRSuccessWindow::KRSuccessWindow(QWidget *parentWindow)
    : QWidget(parentWindow,
              Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint
                  | Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

bool KRSuccessWindow::event(QEvent *event)
{
    // The window asks for no focus, but if activation arrives all the same it is passed on to the
    // parent's window; the event still gets its normal handling below.
    if (event->type() == QEvent::WindowActivate && parentWidget())
        parentWidget()->window()->activateWindow();
    return QWidget::event(event);
}

CompleteAlertOutlets buildCompleteAlert()
{
    CompleteAlertOutlets outlets;
    // Made without a parent, so whoever holds the outlets must delete the view or give it to a
    // window. The icon and text field are its children and go with it.
    outlets.contentView = new KRSuccessView;
    outlets.contentView->resize(300, 48);
    outlets.contentView->setAttribute(Qt::WA_TransparentForMouseEvents);
    outlets.imageView = new ImageView(outlets.contentView);
    setFrame(outlets.imageView, QRectF(12, 8, 32, 32));
    outlets.textField = new TextField(outlets.contentView);
    // The field starts 8 after the icon (12 + 32 + 8 = 52) and ends at 288, which leaves the
    // icon's margin of 12 on the right of the 300-wide view.
    setFrame(outlets.textField, QRectF(52, 14, 236, 20));
    outlets.textField->setCellFont(boldSystemFont(kSystemFontSize));
    outlets.textField->setTextColor(whiteColor());
    return outlets;
}

KRSuccessAlert::KRSuccessAlert()
    : m_outlets(buildCompleteAlert())
{}

KRSuccessAlert::~KRSuccessAlert()
{
    if (m_observed)
        m_observed->removeEventFilter(this);
    if (m_aboveView)
        m_aboveView->removeEventFilter(this);
    if (m_window) {
        // Cut before the delete: the destroyed handler would otherwise build a new set of outlets
        // that nothing frees.
        disconnect(m_window, nullptr, this, nullptr);
        delete m_window.data(); // holds the content view
    } else
        delete m_outlets.contentView;
}

void KRSuccessAlert::destroyShared()
{
    delete g_sharedAlert;
    // Cleared so that a later sharedAlert call builds a new banner and does not return the deleted
    // one.
    g_sharedAlert = nullptr;
}

KRSuccessAlert &KRSuccessAlert::sharedAlert()
{
    if (!g_sharedAlert) {
        g_sharedAlert = new KRSuccessAlert;
        // Windows must go before the application does.
        qAddPostRoutine(&KRSuccessAlert::destroyShared);
    }
    return *g_sharedAlert;
}

void KRSuccessAlert::closeShared()
{
    if (g_sharedAlert)
        g_sharedAlert->close();
}

QString KRSuccessAlert::textForType(int type, const QString &toolTitle)
{
    // A type other than Success and Canceled reads as failed; imageNameForType falls back to the
    // stop icon in the same way, so text and icon agree.
    const char *key = type == Success    ? "%@ completed successfully"
                      : type == Canceled ? "%@ canceled"
                                         : "%@ failed";
    QString format = QCoreApplication::translate("KRSuccessAlert", key);
    // The title goes in literally, whatever it holds.
    const qsizetype at = format.indexOf(QStringLiteral("%@"));
    // Just the first placeholder is replaced and the result is not searched again, so a title that
    // itself holds %@ keeps it. A translation without the placeholder is returned unchanged.
    if (at >= 0)
        format.replace(at, 2, toolTitle);
    return format;
}

QString KRSuccessAlert::imageNameForType(int type)
{
    if (type == Success)
        return QStringLiteral("success.png");
    if (type == Canceled)
        return QStringLiteral("warning.png");
    return QStringLiteral("stop.png");
}

void KRSuccessAlert::showAboveView(QWidget *view, const QString &toolTitle, int type)
{
    if (!view)
        return;
    // The old view has to lose its filter before m_aboveView is overwritten, as no other pointer
    // to it is kept for this purpose.
    if (m_aboveView && m_aboveView != view)
        m_aboveView->removeEventFilter(this);
    m_aboveView = view;
    // The view moves and resizes with the main window's layout after the
    // window's own resize, so both are watched.
    view->installEventFilter(this);
    m_outlets.textField->setStringValue(textForType(type, toolTitle));
    m_outlets.imageView->setImage(kitImageNamed(imageNameForType(type)));

    // The text field as wide as its text on one line; the content as wide
    // as the field's right edge plus the icon's left margin.
    const QRectF field = frameOf(m_outlets.textField);
    const double textWidth = sizeForWidth(m_outlets.textField->attributedStringValue(),
                                          m_outlets.textField->cellFont(),
                                          std::numeric_limits<float>::max())
                                 .width();
    setFrame(m_outlets.textField, QRectF(field.x(), field.y(), textWidth, field.height()));
    const QRectF content = frameOf(m_outlets.contentView);
    // For a text 150 wide this gives 52 + 150 + 12 = 214.
    const double width = field.x() + textWidth + frameOf(m_outlets.imageView).x();
    m_outlets.contentView->resize(int(std::lround(width)), int(std::lround(content.height())));

    QWidget *parentWindow = view->window();
    // m_window is a QPointer and turns null when the main window takes the banner window down with
    // it, which leads back into this branch with the freshly built outlets.
    if (!m_window) {
        m_window = new KRSuccessWindow(parentWindow);
        // The window goes with its main window; the next show builds anew.
        connect(m_window, &QObject::destroyed, this, [this] { m_outlets = buildCompleteAlert(); });
        m_outlets.contentView->setParent(m_window);
        // Qt hides a widget when its parent changes, so the content view has to be shown
        // explicitly.
        m_outlets.contentView->show();
    } else if (m_window->parentWidget() != parentWindow) {
        // The flags are passed along because setParent without them would reset the window type
        // and turn the banner into an ordinary child widget. Reparenting also hides it; the show
        // below brings it back.
        m_window->setParent(parentWindow, m_window->windowFlags());
    }
    // Needs the content view resized and m_aboveView set already, since calculateWindowFrame reads
    // both.
    setFrame(m_window, calculateWindowFrame());
    m_outlets.contentView->setGeometry(m_window->rect());
    m_window->show();
    m_window->raise();
    m_window->update();

    if (m_observed != parentWindow) {
        if (m_observed)
            m_observed->removeEventFilter(this);
        m_observed = parentWindow;
        parentWindow->installEventFilter(this);
    }
}

QRectF KRSuccessAlert::calculateWindowFrame() const
{
    const QSizeF size = m_outlets.contentView->size();
    // With no view to centre on, the window's present frame stands; before there is a window, the
    // content's size at the origin.
    if (!m_aboveView)
        return m_window ? frameOf(m_window) : QRectF(QPointF(), size);
    return rectCenteredInRect(size, screenRectOf(m_aboveView), false);
}

void KRSuccessAlert::parentWindowDidResize()
{
    // Resize and Move events can arrive when the banner window or the view is already gone; there
    // is nothing to place then.
    if (!m_window || !m_aboveView)
        return;
    setFrame(m_window, calculateWindowFrame());
    m_window->update();
}

bool KRSuccessAlert::eventFilter(QObject *watched, QEvent *event)
{
    const bool ours = watched == m_observed || watched == m_aboveView;
    if (ours && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        parentWindowDidResize();
    // The base class returns false, so the watched widget still receives its own event.
    return QObject::eventFilter(watched, event);
}

void KRSuccessAlert::close()
{
    // Filters come off while the pointers still lead to their widgets; both pointers are
    // QPointers, so a widget destroyed in the meantime is skipped.
    if (m_observed)
        m_observed->removeEventFilter(this);
    m_observed = nullptr;
    if (m_aboveView)
        m_aboveView->removeEventFilter(this);
    m_aboveView = nullptr;
    if (m_window)
        m_window->hide();
}

} // namespace kr::ui
