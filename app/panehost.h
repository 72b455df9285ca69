#pragma once

// What a tool pane may use of the window that shows it: the selection, the
// window and its outlets for sheets and layout, the device information panel
// and its spinner, and the navigation lock while the pane is busy. A pane is
// handed its host when its tool is made and never names the window class;
// the main window is the one host. Main thread only.

#include "app/aniui.h"
#include "media/extfsmedia.h"

#include <QImage>
#include <QMetaObject>
#include <QString>

#include <functional>

class QObject;
class QWidget;

namespace kr::app {

class ToolController;

class PaneHost
{
public:
    virtual ~PaneHost() = default;

    // --- Selection -----------------------------------------------------------
    virtual media::MediaPtr selectedMedia() const = 0;
    virtual void deselectAll() = 0;
    // Calls `changed` on the context's thread whenever the selection changes,
    // until the connection is broken or the context is gone.
    virtual QMetaObject::Connection observeSelectedMedia(QObject *context,
                                                         std::function<void()> changed)
        = 0;

    // --- Window --------------------------------------------------------------
    virtual QWidget *window() const = 0;
    virtual const AniUIOutlets &outlets() const = 0;
    virtual QWidget *statusBarMain() const = 0;
    // The tool on show (none on the tool arena).
    virtual ToolController *currentTool() const = 0;

    // --- Device information panel --------------------------------------------
    virtual QWidget *deviceInfoView() const = 0;
    virtual QWidget *mainSpinner() const = 0;
    virtual void updateWithMedia(const media::MediaPtr &medium) = 0;
    virtual void setOverview(const QString &text, const QImage &icon, const QString &toolTip) = 0;
    virtual void darkenDeviceInfoBackground(bool dark) = 0;

    // --- Navigation while a pane is busy -------------------------------------
    virtual void disableNavigation() = 0;
    virtual void restoreNavigation() = 0;
};

// A medium's icon as the window's source list shows it in a row.
QImage sourceListIcon(const media::MediaPtr &medium);

// The title of the tool a pane belongs to (empty for none).
QString titleOfTool(const ToolController *tool);

} // namespace kr::app
