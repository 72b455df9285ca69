#pragma once

// Heads-up panels while the application mounts or unmounts media: one small
// translucent panel per medium (icon, name, mount or unmount badge), shown
// from the medium's will-mount or will-unmount notice until it is reported
// mounted, unmounted or failed, laid out in a centred row. A panel closes
// for its own medium or for a medium below it in the media tree (a whole
// disk's panel when one of its volumes is reported). Main thread.

#include "media/extfsmedia.h"
#include "platform/notificationcenter.h"
#include "uikit/kitview.h"

#include <QImage>
#include <QMap>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace kr::app {

// The panel's background: a rounded rectangle (radius 25) of black at alpha
// 0.38 under a white-to-black gradient at alpha 0.1.
class KROverlayView : public ui::KitView
{
public:
    using ui::KitView::KitView;

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
};

class KRMountOverlayController
{
public:
    static constexpr double kPanelSize = 200;
    static constexpr double kStep = 210;

    // The process's controller, observing the media notices from its first
    // use on.
    static KRMountOverlayController &shared();

    // How many panels a row can hold on a screen `width` points wide, and
    // the row's width.
    static int rowCapacity(double width, double *rowWidth = nullptr);

    // Where screens are (tests set their own): the visible frame, y-up.
    void setVisibleFrame(std::function<QRectF()> frame) { m_visibleFrame = std::move(frame); }

    void displayOverlay(const std::string &name, const media::MediaPtr &medium);
    void closeOverlay(const media::MediaPtr &medium);
    QWidget *createWindowWithMedia(const media::MediaPtr &medium, int op);
    void showWindow(QWidget *panel);
    void closeWindow(QWidget *panel);
    void closeWindowForMedia(const media::MediaPtr &medium);

    // The panels: by BSD name, and the row left to right.
    const QMap<QString, QPointer<QWidget>> &overlays() const { return m_overlays; }
    const std::vector<QPointer<QWidget>> &showing() const { return m_showing; }
    // Closes every panel (tests).
    void closeAll();

private:
    KRMountOverlayController();
    QRectF visibleFrame() const;

    QMap<QString, QPointer<QWidget>> m_overlays;
    std::vector<QPointer<QWidget>> m_showing;
    std::vector<NotificationCenter::Observer> m_observers;
    std::function<QRectF()> m_visibleFrame;
};

} // namespace kr::app
