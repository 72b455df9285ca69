#pragma once

// The main application's menu bar. The menus and their items carry tags
// (the QAction property "tag") that the application's code finds them by:
// the application menu 100 with the insertion point 110 for the items the
// start-up adds, Open 201, Open Disk Image 210, the Help menu 9900.
// Each menu asks `validate` for its items' enabled state as it opens.
//
// Main thread.

#include <QString>

#include <functional>

class QAction;
class QMenu;
class QMenuBar;

namespace kr::app {

class MaintenanceCommands;

namespace menutags {
inline constexpr int kApplicationMenu = 100;
inline constexpr int kAbout = 101;
inline constexpr int kInsertionPoint = 110;
inline constexpr int kUninstall = 120;
inline constexpr int kQuit = 130;
inline constexpr int kFileMenu = 200;
inline constexpr int kOpen = 201;
inline constexpr int kSave = 202;
inline constexpr int kSaveSupportInformation = 203;
inline constexpr int kAttachDiskImage = 210;
inline constexpr int kDiskMenu = 300;
inline constexpr int kMount = 301;
inline constexpr int kUnmount = 302;
inline constexpr int kEject = 303;
inline constexpr int kHelpMenu = 9900;
inline constexpr int kHelp = 9901;
} // namespace menutags

struct MainMenuActions
{
    std::function<void()> openItem;
    std::function<void()> quit;
    // Whether the item with this tag is enabled now.
    std::function<bool(int tag)> validate;
    // The modifiers held as an item is chosen (Alt makes Unmount forced).
    std::function<Qt::KeyboardModifiers()> modifiers;
};

// Fills `bar` with the application, File, Disk and Help menus; `commands`
// must outlive the bar.
void buildMainMenu(QMenuBar *bar, MaintenanceCommands &commands, MainMenuActions actions);

// The action (item or menu) with `tag` in `bar`; none when there is none.
QAction *menuItemWithTag(QMenuBar *bar, int tag);

} // namespace kr::app
