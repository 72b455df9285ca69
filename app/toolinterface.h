#pragma once

// The tools' interface builders. Each tool names an interface; one common
// builder makes every tool's shared outlets (header, help view, Start and
// Cancel/Done buttons, progress view, small icon, end message) and asks the
// interface's pane factory, registered by name, for the pane and the tool
// view. Panes register their factory with their own code; an interface
// without a registered factory gets the base pane and an empty tool view.
// A factory that fails (answers no pane and no view) makes the interface
// unreadable. Main thread.

#include "uikit/buttoncell.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace kr::ui {
class ImageView;
class ProgressbarWithPercentage;
class TextField;
} // namespace kr::ui

namespace kr::app {

class ToolDelegate;

struct ToolInterface
{
    QPointer<QWidget> toolView;
    QPointer<ui::TextField> toolTitle;
    QPointer<ui::ImageView> toolIcon;
    QPointer<QWidget> helpView;
    QPointer<ui::TextField> helpDescription;
    // The tool's help button, at the right end of the help view: it opens
    // the tool's help.
    QPointer<ui::CellButton> helpButton;
    QPointer<ui::CellButton> startPerform;
    QPointer<ui::CellButton> stopPerform;
    QPointer<QWidget> progressView;
    QPointer<ui::TextField> progressName;
    QPointer<ui::ProgressbarWithPercentage> percentageBar;
    QPointer<ui::TextField> progressPercentage;
    QPointer<ui::TextField> progressDescription;
    QPointer<ui::ImageView> smallIcon;
    QPointer<QWidget> abortDoneMessageView;
    QPointer<ui::TextField> abortDoneMessage;
    // The pane; owned by the tool controller.
    ToolDelegate *delegate = nullptr;
};

// What a pane factory hands back: the pane (none: the interface has no
// pane) and the tool view it fills (none: an empty view).
struct PaneParts
{
    ToolDelegate *pane = nullptr;
    QWidget *toolView = nullptr;
};

// Called with the shared outlets already made; answers the pane and tool
// view, or nothing when the interface cannot be made.
using PaneFactory = std::function<std::optional<PaneParts>(ToolInterface &shared)>;

class ToolInterfaceRegistry
{
public:
    static void registerInterface(const QString &name, PaneFactory factory);
    static void unregisterInterface(const QString &name);
    static bool contains(const QString &name);
    // Makes the interface `name`; nothing when its factory fails.
    static std::optional<ToolInterface> build(const QString &name);
};

} // namespace kr::app
