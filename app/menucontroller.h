#pragma once

// The two sides of the tool arena: the tool menus (static or animated) and
// the main window that hosts them. A menu shows the tools given to it,
// reports hovers and choices to its delegate, and hands the chosen tool to
// the delegate when it has finished its own transition. Main thread.

#include <QString>

#include <vector>

class QWidget;

namespace kr::app {

class ToolController;
class MenuController;

// Hover codes besides tool indexes.
inline constexpr int kMenuNothing = -1;
inline constexpr int kMenuMore = -2;
inline constexpr int kMenuBack = -3;

class MenuControllerDelegate
{
public:
    virtual ~MenuControllerDelegate() = default;
    virtual void menuControllerWillStart(MenuController *menu) = 0;
    virtual void menuControllerDidSelectTool(MenuController *menu, int tool) = 0;
    virtual void menuControllerDidHoverTool(MenuController *menu, int tool) = 0;
    virtual void menuControllerDidShowMenu(MenuController *menu) = 0;
    virtual void menuControllerShouldRunTool(MenuController *menu, int tool) = 0;
};

class MenuController
{
public:
    virtual ~MenuController() = default;

    // "StaticMenuController" or "MenuAnimationController".
    virtual QString className() const = 0;
    virtual void setTools(const std::vector<ToolController *> &tools) = 0;
    virtual void setDelegate(MenuControllerDelegate *delegate) = 0;
    virtual QWidget *view() const = 0;
    virtual void startMenu() = 0;
    // Stops and takes the menu out of the window for good.
    virtual void destroy() = 0;
    // The choice of tool `index` from outside (the history, the pop-up).
    virtual void toolSelected(int index) = 0;
    // Comes back from `tool`: starts again and takes the tool's views away.
    virtual void returnToMenuFromTool(ToolController *tool) = 0;
    // YES: the first page; NO: the second.
    virtual void showMainMenu(bool firstPage) = 0;
    virtual bool viewingMainMenu() const = 0;
    virtual int mainEntriesCount() const = 0;
    virtual int selectedTool() const = 0;
    // Pointer tracking (off while a modal chooser runs).
    virtual void setTracking(bool on) = 0;
    // Still fading out after a choice (the animated menu only).
    virtual bool isFadingOut() const { return false; }
};

} // namespace kr::app
