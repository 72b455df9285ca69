#pragma once

// The application's menus as start-up completes them: the maker's F.A.Q.
// in the Help menu, the referral and newsletter items after the insertion
// point of the application menu, the Console and Terminal items of the
// limited system, and the bundle's name in place of the product's in the
// menu titles.
//
// A menu or item carries its tag in the QObject property "tag" (a menu by
// its menuAction()); an item's represented object is its data().

#include <QString>
#include <QUrl>

#include <functional>
#include <string>

class QAction;
class QMenu;
class QMenuBar;

namespace kr::app {

inline constexpr int kApplicationMenuTag = 100;
inline constexpr int kApplicationMenuInsertionTag = 110;
inline constexpr int kReferFriendItemTag = 103;
inline constexpr int kHelpMenuTag = 9900;

// The programs behind "Open Console" and "Open Terminal".
inline constexpr const char *kConsoleProgram = "/usr/bin/gnome-logs";
inline constexpr const char *kTerminalProgram = "/usr/bin/x-terminal-emulator";

// The tag of an item or menu (0 when it has none).
int menuTag(const QObject *item);
void setMenuTag(QObject *item, int tag);
// The menu of `bar` whose item carries `tag`; none when there is none.
QMenu *menuWithTag(const QMenuBar *bar, int tag);

struct ApplicationMenuContext
{
    bool limitedSystem = false;
    // The newsletter answer recorded as subscribed.
    bool newsletterSubscribed = false;
    std::function<void()> newsletterPrompt;
    // The action of the added items that open a URL.
    std::function<void(QAction *)> openMenuItemURL;
    std::function<bool(const std::string &path)> fileExists;
    std::string consoleProgram = kConsoleProgram;
    std::string terminalProgram = kTerminalProgram;
};

// The maker's pages (localizable resources).
QUrl faqPageURL();
QUrl referralPageURL();

// Adds the items to the application menu and the Help menu (either may be
// none).
void addApplicationMenuItems(QMenu *applicationMenu,
                             QMenu *helpMenu,
                             const ApplicationMenuContext &context);

// Replaces "Korvane" by `bundleName` in the title of the application menu,
// every item's of it, and the first item's of the Help menu.
void replaceProductNameInMenus(QMenu *applicationMenu, QMenu *helpMenu, const QString &bundleName);

// What an item that opens a URL does, given what the system offers.
struct MenuItemOpener
{
    bool limitedSystem = false;
    std::function<void(const QUrl &)> openURL;
    // Starts a program without arguments and without waiting for it.
    std::function<bool(const std::string &program)> startProgram;
    std::function<void(const std::string &line)> log;
};
// The item's data must be a URL, else nothing happens. Outside the limited
// system the URL is opened; in it the URL's path is started: a bundle's
// executable, or the program itself; otherwise "Could not open <path>, it
// does not appear to be a valid bundle." is logged.
void openMenuItemURL(QAction *sender, const MenuItemOpener &opener);
// The program a path stands for: a bundle's "Contents/MacOS/<executable>"
// or an executable file itself; empty when it is neither.
std::string programForApplicationPath(const std::string &path);

} // namespace kr::app
