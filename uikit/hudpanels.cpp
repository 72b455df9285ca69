/*
 * Builds the dark floating panels and the alert window with its picture background. A panel window
 * hands its content view the moment of being placed, upon which the view adds a close button; the
 * view then paints a translucent body and a title bar with the window's title. The panel also
 * hides while the application is inactive and comes back with it. Rectangles are in y-up
 * coordinates, so a title bar lies at the high end of y.
 */
#include "uikit/hudpanels.h"

#include "uikit/drawinghelpers.h"
#include "uikit/imagestore.h"
#include "uikit/imageview.h"
#include "uikit/stopbutton.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>

namespace kr::ui {

namespace {

bool g_machineSupportsAnimation = false;

} // namespace

bool machineSupportsAnimation()
{
    return g_machineSupportsAnimation;
}

// To be called before an alert view is built, since the view reads the value once, in its
// constructor.
void setMachineSupportsAnimation(bool supported)
{
    g_machineSupportsAnimation = supported;
}

QMHUDWindow::QMHUDWindow(const QRectF &contentRect, unsigned styleMask, QWidget *parent)
    : KitWindow(contentRect, styleMask, parent)
{
    // Replaces the whole set of window flags, including those the base class may have set from the
    // style mask.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // Needs the application object to exist already. With this window as context, the connection
    // ends when the window is destroyed.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        applicationStateChanged(s);
    });
}

void QMHUDWindow::contentViewPlaced(QWidget *view)
{
    // Any other kind of content, or null, gets no close button.
    if (auto *content = qobject_cast<QMHUDContentView *>(view))
        content->viewDidMoveToWindow();
}

void QMHUDWindow::applicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive) {
        // Only a panel hidden by the branch below returns; one that was closed while the
        // application was active stays closed.
        if (m_hiddenByDeactivation)
            show();
        m_hiddenByDeactivation = false;
    } else if (isVisible()) {
        // A further inactive state finds the panel no longer visible and leaves the flag alone, so
        // going inactive, then hidden, then active still shows it again.
        m_hiddenByDeactivation = true;
        hide();
    }
}

QMHUDContentView::QMHUDContentView(QWidget *parent)
    : KitView(parent)
{}

QRectF QMHUDContentView::titleBarRect() const
{
    const QRectF b = bounds();
    return QRectF(b.x(), b.y() + b.height() - kTitleBarHeight, b.width(), kTitleBarHeight);
}

// To be called once for a view and at its proper size: each call adds another button, placed from
// the bounds of that moment.
void QMHUDContentView::viewDidMoveToWindow()
{
    const QRectF t = titleBarRect();
    auto *button = new QMStopButton(this);
    QMStopButtonCell *cell = button->stopCell();
    cell->setFillColor(calibratedWhite(0.828));
    cell->setHighlightedFillColor(calibratedWhite(0.628));
    cell->setStrokeColor(calibratedWhite(0.23));
    // Centres the 13-point button in the bar's height: a bar 19 high would leave 3 above and
    // below.
    setFrame(button, QRectF(bounds().x() + 4, t.y() + (t.height() - 13) / 2, 13, 13));
    // The window is looked up at the click, so the button closes whichever window holds the view
    // by then.
    connect(button, &QAbstractButton::clicked, this, [this] { window()->close(); });
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    button->show();
    m_closeButton = button;
}

void QMHUDContentView::drawRect(QPainter &painter, const QRectF &)
{
    painter.setRenderHint(QPainter::Antialiasing);
    drawBackgroundInRect(painter, bounds());
    drawTitleBarInRect(painter, bounds());
}

void QMHUDContentView::drawBackgroundInRect(QPainter &painter, const QRectF &r)
{
    // The body stops where the title bar begins. Overlapping the two 0.8 fills would give an
    // opacity of 0.96 and a visible darker band.
    const QRectF body(r.x(), r.y(), r.width(), r.height() - kTitleBarHeight);
    painter.fillPath(RoundRectAdditions::bezierPathWithRoundRectInRect(
                         body, 7, RoundRectMinXMinY | RoundRectMaxXMinY),
                     calibratedWhite(0.1, 0.8));
}

void QMHUDContentView::drawTitleBarInRect(QPainter &painter, const QRectF &)
{
    const QRectF t = titleBarRect();
    // Rounds only the upper corners, as the body rounds only the lower ones, so the two join in a
    // straight edge.
    painter.fillPath(RoundRectAdditions::bezierPathWithRoundRectInRect(
                         t, 7, RoundRectMinXMaxY | RoundRectMaxXMaxY),
                     calibratedWhite(0.25, 0.8));
    drawTitleInTitleBar(painter, t);
}

void QMHUDContentView::drawTitleInTitleBar(QPainter &painter, const QRectF &t)
{
    const QString title = window() ? window()->windowTitle() : QString();
    if (title.isEmpty())
        return;
    QFont font = systemFont(11);
    font.setFamilies({QStringLiteral("Lucida Grande"), font.family()});
    // Measured with the very font the painter gets, or the centring would be off: a title 80 wide
    // in a bar 200 wide starts at 60.
    const QFontMetricsF metrics(font);
    const QSizeF size(metrics.horizontalAdvance(title), metrics.height());
    painter.save();
    painter.setFont(font);
    painter.setPen(whiteColor());
    // Plain drawText would come out upside down in y-up coordinates.
    drawTextUpright(painter,
                    QRectF((t.width() - size.width()) / 2 + t.x(),
                           (t.height() - size.height()) / 2 + t.y(),
                           size.width(),
                           size.height()),
                    Qt::AlignCenter,
                    title);
    painter.restore();
}

QMHUDBox::QMHUDBox(QWidget *parent)
    : KitView(parent)
{}

void QMHUDBox::drawRect(QPainter &painter, const QRectF &)
{
    const QRectF b = bounds();
    painter.setPen(QPen(whiteColor(), 1));
    // The half point puts the 1-point line wholly inside the lowest row of the bounds instead of
    // across their edge.
    painter.drawLine(QPointF(b.x(), b.y() + 0.5), QPointF(b.x() + b.width(), b.y() + 0.5));
}

KRAlertHUDWindow::KRAlertHUDWindow(const QRectF &contentRect, unsigned styleMask, QWidget *parent)
    : KitWindow(contentRect, styleMask, parent)
{}

void KRAlertHUDWindow::setBackdrop(const QImage &picture)
{
    // A null picture changes nothing, so an earlier backdrop stays in place.
    if (picture.isNull())
        return;
    m_backdrop = picture;
    setAttribute(Qt::WA_TranslucentBackground, false);
    // Every pixel is painted here: the backdrop, then the content over it.
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    update();
}

void KRAlertHUDWindow::paintEvent(QPaintEvent *event)
{
    if (m_backdrop.isNull()) {
        KitWindow::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // Stretches the picture to the window's size, whatever its proportions.
    painter.drawImage(QRectF(rect()), m_backdrop);
}

KRAlertView::KRAlertView(const QRectF &frame, bool withCALayer, QWidget *parent)
    : KitView(parent)
    , m_wantsLayer(withCALayer && machineSupportsAnimation())
{
    // The frame comes first, because the sizes of both pictures below are taken from it.
    setFrame(this, frame);
    m_background = new ImageView(this);
    m_background->setGeometry(rect());
    m_background->setImage(imageNamed(QStringLiteral("alerthud")));
    m_background->lower();
    m_shadow = new ImageView(m_background);
    // A strip 32 high along the top edge: in a view 200 high it spans y 168 to 200.
    setFrame(m_shadow, QRectF(0, height() - 32, width(), 32));
    m_shadow->setImage(imageNamed(QStringLiteral("alerthudshadow")));
}

// Static, so the size can be asked for before a view exists; a picture that cannot be found gives
// 0 by 0.
QSize KRAlertView::backgroundImageSize()
{
    const QImage image = imageNamed(QStringLiteral("alerthud"));
    return image.isNull() ? QSize(0, 0) : image.size();
}

} // namespace kr::ui
