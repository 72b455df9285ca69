#pragma once

// The main window's recent files and folders: the list of
// FilesFoldersController in the window's "Files/Folders" section. A chosen
// row goes to the window (filesFoldersSelectionChanged, which hands the item
// to the tools), the choose button opens the application's panel. Main
// thread; lives as long as its window.

#include "app/mainwindowcontroller.h"
#include "app/recent/filesfolders.h"

#include <memory>

namespace kr::app {

class RecentFilesFolders final : public FilesFoldersList
{
public:
    // Over the settings in `defaults` (the application's preferences when
    // none is given).
    explicit RecentFilesFolders(std::shared_ptr<Defaults> defaults = {});
    ~RecentFilesFolders() override;

    // Sends the list's selection changes to `window`.
    void attach(MainWindowController &window);
    FilesFoldersController &controller() { return m_controller; }

    QWidget *view() override { return m_controller.view(); }
    void addPaths(const QStringList &paths) override { m_controller.addPaths(paths); }
    void removePaths(const QStringList &paths) override { m_controller.removePaths(paths); }
    void setFlags(uint32_t mask) override { m_controller.setFlags(mask); }
    void deselectAll() override { m_controller.deselectAll(); }

private:
    FilesFoldersController m_controller;
};

// A main window with its recent list attached, as the program shows it.
std::unique_ptr<MainWindowController> makeMainWindowWithRecentItems();

} // namespace kr::app
