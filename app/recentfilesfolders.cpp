/*
 * Builds the main window's list of recent items and ties the two together. The window takes the
 * list over when it is made, so the list's selection handler can only be connected afterwards.
 */
#include "app/recentfilesfolders.h"

#include "app/applicationside.h"

namespace kr::app {

RecentFilesFolders::RecentFilesFolders(std::shared_ptr<Defaults> defaults)
    : m_controller(std::move(defaults))
{
    m_controller.setChooseButtonAction([] { applicationSide().openDocument(); });
}

RecentFilesFolders::~RecentFilesFolders() = default;

void RecentFilesFolders::attach(MainWindowController &window)
{
    m_controller.setSelectionChangeHandler([&window](const std::optional<QString> &path) {
        window.filesFoldersSelectionChanged(path.value_or(QString()));
    });
}

std::unique_ptr<MainWindowController> makeMainWindowWithRecentItems()
{
    auto recent = std::make_unique<RecentFilesFolders>();
    // Taken while `recent` still points to the list; the move empties that pointer.
    RecentFilesFolders &list = *recent;
    auto window = std::make_unique<MainWindowController>(std::move(recent));
    list.attach(*window);
    return window;
}

} // namespace kr::app
