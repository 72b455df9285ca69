#pragma once

// One tool of the main window: owns the tool's interface (views and pane),
// computes where those views and the window's shared panels sit in each
// layout, plays the transitions between the main menu, the tool's main view
// and its perform view, and carries Start, Cancel and Done to the pane. The
// main window creates the thirteen tools of the tool table once; the pane
// reports back through its "isRunning" (bound to this controller's) and its
// busy state. Frames are y-up (uikit/kitview.h). Main thread.

#include "app/toolinterface.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace kr::app {

class MainWindowController;
class ToolHost;
class PerformAnimationController;
class ToolDelegate;

// Posted on the main queue (object: the ToolController) when the tool's main
// view has come in and after Done has brought it back.
inline constexpr const char *kToolDidTransitionToMainViewNotification
    = "KRToolDidTransitionToMainViewNotification";

class ToolController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning WRITE setIsRunning NOTIFY isRunningChanged)
    Q_PROPERTY(QString cancelDoneTitle READ cancelDoneTitle NOTIFY isRunningChanged)

public:
    // Height of the device information panel.
    static constexpr double kDeviceInfoHeight = 168;

    ToolController(const QString &title,
                   const QString &icon,
                   const QString &nibName,
                   const QString &description,
                   uint32_t deviceMask,
                   const QString &uuid,
                   std::shared_ptr<PerformAnimationController> performAC,
                   MainWindowController *mainWindowController);
    ~ToolController() override;

    virtual void awakeFromNib() {}

    // --- Frames ------------------------------------------------------------
    virtual QRectF frameForContainerView(bool deviceListShown) const;
    // Layout 0 (menu), 1 (main view) or 2 (perform view).
    virtual QRectF frameForDeviceInfo(int layout) const;
    virtual QRectF frameForToolView(bool shown) const;
    virtual QRectF frameForPerformView(bool shown, QWidget *view);
    virtual QRectF frameForLeftSB(bool wide) const;
    virtual QRectF frameForRightSB(bool wide, bool withDeviceList) const;

    // --- Life cycle ---------------------------------------------------------
    virtual bool loadNib();
    virtual void toolIsDone() {}
    virtual void
    animatePerform(bool toPerform, const QList<QWidget *> &extraViews, const QList<QRectF> &frames);
    void animatePerform(bool toPerform) { animatePerform(toPerform, {}, {}); }
    virtual bool isRunning() const { return m_isRunning; }
    ToolDelegate *toolDelegate();
    virtual void setIsRunning(bool running);
    QString cancelDoneTitle() const;
    bool disabled() const;
    void setDisabled(bool disabled);
    virtual void performAction();
    virtual void cancelDone();
    virtual void openHelp();
    virtual void prepareMainview();
    virtual void runMainview();
    virtual bool quitTool();
    virtual void remove();

    // --- Accessors ------------------------------------------------------------
    const QString &title() const { return m_title; }
    const QImage &icon() const { return m_icon; }
    const QString &description() const { return m_description; }
    uint32_t deviceMask() const { return m_deviceMask; }
    const QString &uuid() const { return m_uuid; }
    const QString &nibName() const { return m_nibName; }
    bool isNibLoaded() const { return m_isNibLoaded; }
    bool isPerformViewVisible() const { return m_isPerformViewVisible; }
    bool userCanceled() const { return m_userCanceled; }
    PerformAnimationController *performAC() const { return m_performAC.get(); }
    const std::shared_ptr<PerformAnimationController> &sharedPerformAC() const
    {
        return m_performAC;
    }
    // The window that holds the tool (none for a tool made without one).
    ToolHost *host() const { return m_host; }
    ToolDelegate *delegate() const { return m_outlets.delegate; }
    const ToolInterface &outlets() const { return m_outlets; }
    QWidget *toolView() const { return m_outlets.toolView; }

    // A tool that ran this one on its behalf ("callbackTool").
    ToolController *callbackTool() const { return m_callbackTool; }
    void setCallbackTool(ToolController *tool) { m_callbackTool = tool; }

signals:
    void isRunningChanged(bool running);

protected:
    // Moves several views to their frames in one 0.5 s animation, blocking
    // until it ends unless `wait` is false; views that are missing or out of
    // any window are left out.
    static void
    moveViews(const QList<QWidget *> &views, const QList<QRectF> &frames, bool wait = true);

    // A tool with more than one animation chooses the one of the next run.
    void setPerformAC(std::shared_ptr<PerformAnimationController> ac)
    {
        m_performAC = std::move(ac);
    }

private:
    void bindToPane();
    void scheduleCancelDone();

    QString m_uuid;
    QString m_nibName;
    QString m_title;
    QString m_description;
    QImage m_icon;
    bool m_isNibLoaded = false;
    bool m_isPerformViewVisible = false;
    bool m_isRunning = false;
    uint32_t m_deviceMask;
    MainWindowController *m_window; // outlives its tools; handed to the pane
    ToolHost *m_host;               // the same window
    std::shared_ptr<PerformAnimationController> m_performAC;
    ToolController *m_callbackTool = nullptr; // a tool of the same table
    ToolInterface m_outlets;
    bool m_userCanceled = false;
};

// A tool whose controller is its own subclass registers a maker under its
// interface name; the main window asks for it when it makes the tool table
// (the tools before it in the table are already made). Main thread.
struct ToolEntry;
using ToolControllerFactory = std::function<std::unique_ptr<ToolController>(
    const ToolEntry &entry,
    std::shared_ptr<PerformAnimationController> performAC,
    MainWindowController *mainWindowController)>;

class ToolControllerRegistry
{
public:
    static void registerController(const QString &nibName, ToolControllerFactory factory);
    static void unregisterController(const QString &nibName);
    // The registered maker's controller; none when no maker is registered.
    static std::unique_ptr<ToolController> make(const ToolEntry &entry,
                                                std::shared_ptr<PerformAnimationController> ac,
                                                MainWindowController *mainWindowController);
};

} // namespace kr::app
