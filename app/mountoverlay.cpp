/*
 * Shows a small panel while a medium is being mounted or unmounted and takes it away when the
 * operation ends or fails. Notifications drive it: a "will" notice leads through displayOverlay()
 * to a new panel, a result notice to closeWindowForMedia(). Two collections share the panels:
 * m_overlays finds one by the medium's BSD name, while m_showing holds those standing in the row,
 * from left to right. A panel that finds the row full is in the first but not in the second.
 */
#include "app/mountoverlay.h"

#include "app/medianames.h"
#include "media/extfsmediacontroller.h"
#include "media/gui/mediaicons.h"
#include "uikit/imageview.h"
#include "uikit/kitservices.h"
#include "uikit/viewanimation.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <cmath>

namespace kr::app {

// Lays two translucent fills over the same rounded shape: an even dark tint, then a faint
// gradient. Nothing is painted outside the corners, where the panel's translucent background lets
// the screen show through.
void KROverlayView::drawRect(QPainter &painter, const QRectF &)
{
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(bounds(), 25, 25);
    painter.fillPath(path, QColor::fromRgbF(0, 0, 0, 0.38f));
    // 270 degrees: from the top (white) down to the bottom (black), y-up.
    QLinearGradient gradient(bounds().center().x(), bounds().height(), bounds().center().x(), 0);
    gradient.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.1f));
    gradient.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0.1f));
    painter.fillPath(path, gradient);
}

// The first call builds the controller and with it the observers, so notifications posted before
// that call get no panel from it.
KRMountOverlayController &KRMountOverlayController::shared()
{
    static KRMountOverlayController *s_shared = new KRMountOverlayController; // lives until exit
    return *s_shared;
}

KRMountOverlayController::KRMountOverlayController()
{
    auto &center = NotificationCenter::defaultCenter();
    for (const char *name :
         {media::kMediaApplicationWillMount, media::kMediaApplicationWillUnmount}) {
        m_observers.push_back(center.addObserver(name, [this](const Notification &n) {
            // The pointer form of any_cast gives null for an object of another type instead of
            // throwing; the second test drops an empty media pointer.
            if (auto m = std::any_cast<media::MediaPtr>(&n.object); m && *m)
                displayOverlay(n.name, *m);
        }));
    }
    for (const char *name :
         {media::kMediaMounted, media::kMediaUnmounted, media::kMediaOpFailure}) {
        m_observers.push_back(center.addObserver(name, [this](const Notification &n) {
            if (auto m = std::any_cast<media::MediaPtr>(&n.object); m && *m)
                closeOverlay(*m);
        }));
    }
}

// A frame supplied through m_visibleFrame wins over the screen's. Otherwise Qt's y-down area is
// turned over: on a screen 1080 high, an area starting at 30 and 1010 high gets y = 1080 - 30 -
// 1010 = 40, the gap at its bottom.
QRectF KRMountOverlayController::visibleFrame() const
{
    if (m_visibleFrame)
        return m_visibleFrame();
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QRectF(0, 0, 1024, 768);
    const QRect available = screen->availableGeometry();
    const QRect whole = screen->geometry();
    // y-up from the bottom of the screen.
    return QRectF(available.x(),
                  whole.height() - available.y() - available.height(),
                  available.width(),
                  available.height());
}

// Tries one panel per 200 of width, then gives one up if the steps and margin do not fit. With a
// kStep of 210, a width of 1024 gives n = 5 and 1060, too wide, so the answer is 4 with a row
// width of 850; 1920 gives 9 and 1900 at once.
int KRMountOverlayController::rowCapacity(double width, double *rowWidth)
{
    int n = int(std::floor(width * double(0.005f)));
    double total = n * kStep + 10;
    if (total > width) {
        total = n * kStep - 200;
        n -= 1;
    }
    if (rowWidth)
        *rowWidth = total;
    return n;
}

void KRMountOverlayController::displayOverlay(const std::string &name,
                                              const media::MediaPtr &medium)
{
    if (!medium || medium->suppressedUI())
        return;
    const QString key = QString::fromStdString(medium->bsdName());
    // A repeated notice for a medium whose panel is still alive changes nothing. An entry whose
    // panel is already gone is null and gets replaced below.
    if (m_overlays.contains(key) && m_overlays.value(key))
        return;
    QWidget *panel
        = createWindowWithMedia(medium, name == media::kMediaApplicationWillMount ? 0 : 1);
    m_overlays.insert(key, panel);
    showWindow(panel);
}

// Builds the panel hidden; showWindow() places it in the row. It has no parent and frees itself
// when closed, which is why the controller keeps guarded pointers. An op of 1 picks the unmount
// badge, any other value the mount badge.
QWidget *KRMountOverlayController::createWindowWithMedia(const media::MediaPtr &medium, int op)
{
    auto *panel = new KROverlayView;
    panel->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                          | Qt::WindowDoesNotAcceptFocus);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    // Together with WindowDoesNotAcceptFocus this keeps the keyboard focus where the user is
    // working when a panel appears.
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setObjectName("KROverlayPanel");
    panel->resize(int(kPanelSize), int(kPanelSize));
    // Centred on the screen when made.
    const QRectF screen = visibleFrame();
    // A panel that is alone, or for which the row has no room, stays at this place.
    ui::setFrame(panel,
                 QRectF(screen.x() + std::round((screen.width() - kPanelSize) / 2),
                        screen.y() + std::round((screen.height() - kPanelSize) / 2),
                        kPanelSize,
                        kPanelSize));

    auto *icon = new ui::ImageView(panel);
    ui::setFrame(icon, QRectF((kPanelSize - 92) / 2, 88, 92, 92));
    QImage image = media::MediaIcons::shared().icon(medium);
    if (!image.isNull())
        icon->setImage(image.scaled(92, 92, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    // The name the medium's row shows, for a mount as for an unmount.
    const QString name = mediumTitle(*medium);
    auto *label = new QLabel(name, panel);
    label->setObjectName("name");
    QFont font = QApplication::font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(p);
    // The fixed numbers here and for the badge centre their views in a width of 200 (10 + 180 + 10
    // and 84 + 32 + 84); unlike the icon's, they do not follow kPanelSize.
    ui::setFrame(label, QRectF(10, 62, 180, 16));

    const QImage badge = ui::kitImageNamed(op == 1 ? "unmount" : "mount");
    if (!badge.isNull()) {
        auto *view = new ui::ImageView(panel);
        view->setObjectName("badge");
        view->setImage(badge.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        ui::setFrame(view, QRectF(84, 20, 32, 32));
    }
    return panel;
}

void KRMountOverlayController::showWindow(QWidget *panel)
{
    // Closed panels delete themselves and leave null pointers behind; these must go before the row
    // is counted.
    std::erase_if(m_showing, [](const QPointer<QWidget> &p) { return !p; });
    if (m_showing.empty()) {
        m_showing.push_back(panel);
        panel->show();
        panel->raise();
        return;
    }
    const double W = visibleFrame().width();
    double T = 0;
    const int capacity = rowCapacity(W, &T);
    const int c = int(m_showing.size()) + 1;
    // With the row full the panel is shown where it was made and stays out of m_showing, so
    // closing it later moves no other panel.
    if (c > capacity) {
        panel->show();
        panel->raise();
        return;
    }
    // Left edge of a row of c panels, the new one included, centred in W. With a kStep of 210, W =
    // 1024, T = 850 and c = 2 this is 425 - 215 + 87 = 297, and the second panel stands at 507.
    double x = std::round(T * 0.5) - std::floor((c * kStep + 10) / 2) + std::round((W - T) * 0.5);
    QList<QWidget *> views;
    QList<QRectF> frames;
    QRectF last;
    for (const QPointer<QWidget> &shown : m_showing) {
        QRectF f = ui::frameOf(shown);
        f.moveLeft(x);
        views.append(shown);
        frames.append(f);
        last = f;
        x += kStep;
    }
    ui::AnimationHelper::scrollViews(views, frames);
    // The new panel takes its height and size from the last one shown and goes one step to its
    // right, without sliding.
    last.moveLeft(last.x() + kStep);
    ui::setFrame(panel, last);
    m_showing.push_back(panel);
    panel->show();
    panel->raise();
}

void KRMountOverlayController::closeWindow(QWidget *panel)
{
    std::erase_if(m_showing, [](const QPointer<QWidget> &p) { return !p; });
    // The position is looked up before close(), while the panel is still certain to exist.
    const auto it = std::find(m_showing.begin(), m_showing.end(), QPointer<QWidget>(panel));
    const int c = int(m_showing.size());
    const int i = it == m_showing.end() ? -1 : int(it - m_showing.begin());
    panel->close();
    if (i < 0)
        return;
    // Closing a panel at either end leaves no gap, so the others stay put. Otherwise one side
    // moves a step to close it: of five panels, closing index 3 moves panel 4 left, while closing
    // index 1 moves panel 0 right. The middle one, index 2, moves panels 0 and 1 right.
    if (i != 0 && i != c - 1) {
        QList<QWidget *> views;
        QList<QRectF> frames;
        if (i > int(std::floor(c * 0.5))) {
            for (int k = i + 1; k < c; ++k) {
                QRectF f = ui::frameOf(m_showing[size_t(k)]);
                f.moveLeft(f.x() - kStep);
                views.append(m_showing[size_t(k)]);
                frames.append(f);
            }
        } else {
            for (int k = 0; k < i; ++k) {
                QRectF f = ui::frameOf(m_showing[size_t(k)]);
                f.moveLeft(f.x() + kStep);
                views.append(m_showing[size_t(k)]);
                frames.append(f);
            }
        }
        ui::AnimationHelper::scrollViews(views, frames);
    }
    m_showing.erase(m_showing.begin() + i);
}

void KRMountOverlayController::closeOverlay(const media::MediaPtr &medium)
{
    closeWindowForMedia(medium);
}

void KRMountOverlayController::closeWindowForMedia(const media::MediaPtr &medium)
{
    if (m_overlays.isEmpty() || !medium)
        return;
    // The medium's own panel, else the panel of the nearest ancestor in the
    // media tree (never a panel whose name merely begins the same way).
    QString key = QString::fromStdString(medium->bsdName());
    if (!m_overlays.contains(key)) {
        key.clear();
        // Walks up the parents and stops at the first with a panel, so a result reported for a
        // partition can close the panel of its disk. If none has one, nothing is closed.
        for (media::MediaPtr m = medium->parent(); m && key.isEmpty(); m = m->parent()) {
            const QString name = QString::fromStdString(m->bsdName());
            if (m_overlays.contains(name))
                key = name;
        }
    }
    if (key.isEmpty())
        return;
    // Taken out of the table before closing, so a further result for the same medium finds no
    // entry of its own.
    QPointer<QWidget> panel = m_overlays.take(key);
    if (panel)
        closeWindow(panel);
}

void KRMountOverlayController::closeAll()
{
    // Goes through m_overlays rather than the row, so panels shown beyond the row's capacity are
    // closed too. Nothing slides, as the whole row goes.
    for (const QPointer<QWidget> &panel : m_overlays)
        if (panel)
            panel->close();
    m_overlays.clear();
    m_showing.clear();
}

} // namespace kr::app
