#pragma once

// What a tool controller uses of the window that holds its tool: the pane
// host, plus the window's layout services (the container, the device list
// and the status bar's side bars and their frames) and the tool table.
// The main window is the one host; it is handed to each tool controller as
// an opaque window handle that hostOf() turns into this interface, so a
// controller never includes the window. Main thread only.

#include "app/panehost.h"

#include <QRectF>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

namespace kr::app {

class MainWindowController;

// The tool the user picks from a file-operation chooser for dropped items:
// the tool, or none.
using FileOperationChooser = std::function<ToolController *(
    const QStringList &paths, const std::vector<ToolController *> &tools)>;

class ToolHost : public PaneHost
{
public:
    virtual const std::vector<ToolController *> &tools() const = 0;

    // --- Layout services -----------------------------------------------------
    virtual QWidget *containerView() const = 0;
    virtual QWidget *statusBarLeft() const = 0;
    virtual QWidget *statusBarRight() const = 0;
    virtual QWidget *deviceListView() const = 0;
    virtual QWidget *statusInfo() const = 0;
    virtual QRectF hideDevices() const = 0;
    virtual QRectF showDevices(uint32_t mask) = 0;
    virtual void removeDeviceList() = 0;
    virtual QRectF frameForStatusContent(bool statusContent,
                                         bool withDeviceList,
                                         bool wideLeft,
                                         bool wideRight,
                                         bool inPlace,
                                         QWidget *view)
        = 0;
    virtual void slideStatusInfoIn(
        QWidget *view, bool withDeviceList, bool wideLeft, bool wideRight, bool blocking)
        = 0;
    virtual void slideStatusInfoOutBlocking(bool blocking) = 0;
};

// The host behind a window handle (none for none).
ToolHost *hostOf(MainWindowController *window);

// Installs the chooser of windows that were given none (the program's own).
void setDefaultFileOperationChooser(FileOperationChooser chooser);

} // namespace kr::app
