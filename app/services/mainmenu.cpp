/*
 * Builds the menu bar's four menus and finds their entries again by the number each carries in its
 * "tag" property. Choosing an item runs a small handler that calls either MaintenanceCommands or
 * one of the caller's callbacks, which the handlers hold through one shared pointer. Opening a
 * menu asks the caller's validate callback, tag by tag, which items are enabled.
 */
#include "app/services/mainmenu.h"

#include "app/localized.h"
#include "app/services/maintenancecommands.h"

#include <QMenu>
#include <QMenuBar>

#include <memory>

namespace kr::app {

namespace {

QMenu *addTaggedMenu(QMenuBar *bar, const QString &title, int tag)
{
    QMenu *menu = bar->addMenu(title);
    menu->menuAction()->setProperty("tag", tag);
    return menu;
}

QAction *addItem(QMenu *menu,
                 const QString &title,
                 int tag,
                 std::function<void()> action,
                 const QKeySequence &shortcut = {})
{
    QAction *item = menu->addAction(title);
    item->setProperty("tag", tag);
    if (!shortcut.isEmpty())
        item->setShortcut(shortcut);
    // The item is also the connection's context object, so the handler goes when the item is
    // destroyed. An empty action does nothing.
    QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] {
        if (action)
            action();
    });
    return item;
}

QAction *findTagged(const QList<QAction *> &actions, int tag)
{
    // Depth first: an action is tested before its own submenu, and the first match wins. The
    // isValid test matters for tag 0, since toInt() of a missing property also gives 0.
    for (QAction *action : actions) {
        if (action->property("tag").isValid() && action->property("tag").toInt() == tag)
            return action;
        if (QMenu *menu = action->menu())
            if (QAction *found = findTagged(menu->actions(), tag))
                return found;
    }
    return nullptr;
}

} // namespace

void buildMainMenu(QMenuBar *bar, MaintenanceCommands &commands, MainMenuActions actions)
{
    using namespace menutags;
    // The handlers outlive this call, so those that use the callbacks each hold a share of them;
    // the commands are captured as a bare pointer.
    auto shared = std::make_shared<MainMenuActions>(std::move(actions));
    MaintenanceCommands *c = &commands;

    QMenu *application = addTaggedMenu(bar, localized("Korvane"), kApplicationMenu);
    addItem(application, localized("About Korvane"), kAbout, [c] { c->aboutAction(); });
    application->addSeparator();
    addItem(application, localized("Save Support Information\u2026"), kInsertionPoint, [c] {
        c->saveSupportInformation();
    });
    addItem(application, localized("Uninstall Korvane\u2026"), kUninstall, [c] { c->uninstall(); });
    application->addSeparator();
    addItem(
        application,
        localized("Quit Korvane"),
        kQuit,
        [shared] {
            if (shared->quit)
                shared->quit();
        },
        QKeySequence::Quit);

    QMenu *file = addTaggedMenu(bar, localized("File"), kFileMenu);
    addItem(
        file,
        localized("Open\u2026"),
        kOpen,
        [shared] {
            if (shared->openItem)
                shared->openItem();
        },
        QKeySequence::Open);
    addItem(
        file, localized("Open Disk Image\u2026"), kAttachDiskImage, [c] { c->attachDiskImage(); });
    file->addSeparator();
    addItem(
        file, localized("Save"), kSave, [c] { c->saveDocument(); }, QKeySequence::Save);

    QMenu *disk = addTaggedMenu(bar, localized("Disk"), kDiskMenu);
    addItem(disk, localized("Mount"), kMount, [c] { c->mount(); });
    // Held Alt makes it the forced unmount.
    addItem(disk, localized("Unmount"), kUnmount, [c, shared] {
        // Read when the item is chosen, not when the menu is built. Alt with Shift still leaves
        // the Alt bit after the mask and forces the unmount; without a modifiers callback it is a
        // plain one.
        const Qt::KeyboardModifiers held
            = shared->modifiers ? shared->modifiers() : Qt::KeyboardModifiers();
        c->unmount(held & Qt::AltModifier);
    });
    addItem(
        disk, localized("Eject"), kEject, [c] { c->eject(); }, QKeySequence(Qt::CTRL | Qt::Key_E));

    QMenu *help = addTaggedMenu(bar, localized("Help"), kHelpMenu);
    addItem(
        help, localized("Korvane Help"), kHelp, [c] { c->showHelp(); }, QKeySequence::HelpContents);

    for (QMenu *menu : {application, file, disk, help}) {
        // The items are listed at each opening, so those added after the build are asked about
        // too, one without a tag as 0. With no validate callback the states stay as they are.
        QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, shared] {
            if (!shared->validate)
                return;
            for (QAction *item : menu->actions())
                if (!item->isSeparator())
                    item->setEnabled(shared->validate(item->property("tag").toInt()));
        });
    }
}

QAction *menuItemWithTag(QMenuBar *bar, int tag)
{
    return bar ? findTagged(bar->actions(), tag) : nullptr;
}

} // namespace kr::app
