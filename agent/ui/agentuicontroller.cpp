/*
 * Runs the agent's status menu, its tray icon and, on desktops without a tray, a window in its
 * place; the rest of the agent is reached through callbacks that may be empty. The constructor
 * builds the fixed entries once and counts them, and updateStatusMenu() later places device and
 * volume submenus above them, telling the two parts apart by that count alone. Notices from the
 * task controller choose the icon, which setImage() passes to the tray and the window. A rebuild
 * asked for while the menu is open waits until it has closed.
 */
#include "agent/ui/agentuicontroller.h"

#include "app/localized.h"
#include "platform/defaults.h"
#include "uikit/imagestore.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenuBar>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWidgetAction>

#include <set>

namespace kr::agent {

namespace {

// Paints a parent entry's title in the colour its action holds.
class TitleColorStyle : public QProxyStyle
{
public:
    // The style option carries no action, so the entry is found by its text among the menu's
    // actions. The first one with that text and a valid colour property supplies both colour and
    // font; all other entries and controls are drawn by the base style.
    void drawControl(ControlElement element,
                     const QStyleOption *option,
                     QPainter *painter,
                     const QWidget *widget) const override
    {
        const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
        const auto *menu = qobject_cast<const QMenu *>(widget);
        if (element == CE_MenuItem && item && menu) {
            for (QAction *action : menu->actions()) {
                const QVariant color = action->property(kTitleColorProperty);
                if (!color.isValid() || action->text() != item->text)
                    continue;
                QStyleOptionMenuItem coloured(*item);
                // Three roles are set because styles differ in which of them they use for menu
                // text.
                coloured.palette.setColor(QPalette::Text, color.value<QColor>());
                coloured.palette.setColor(QPalette::WindowText, color.value<QColor>());
                coloured.palette.setColor(QPalette::ButtonText, color.value<QColor>());
                coloured.font = action->font();
                QProxyStyle::drawControl(element, &coloured, painter, widget);
                return;
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

QString menuTitle(const char *english)
{
    return app::localized(english);
}

// The queue of a menu made without a scheduler: no tasks.
tasks::KRTaskController &noTaskController()
{
    // Never deleted, so the reference stays valid for submenus that are destroyed late in the
    // program's exit.
    static tasks::KRTaskController *none = new tasks::KRTaskController;
    return *none;
}

} // namespace

QImage agentStatusImage(const QString &name)
{
    // The pictures the agent's bundle ships, as the kit draws them.
    return ui::BundleImageStore::drawnImage(name);
}

KRAgentUIController::KRAgentUIController(AgentUIServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    // A device's overview names its volumes when it is in the device list.
    if (!m_services.media.overview)
        m_services.media.overview = [this](const media::MediaPtr &medium) {
            // Looks at m_devices when the overview is asked for, not now, so it follows later
            // setDevices() calls. Devices are compared with isEqual, since the medium may be
            // another object for the same device. An overview supplied by the caller is kept.
            return mediaOverviewHtml(medium, [this](const media::ExtFSMedia &m) {
                for (const auto &device : m_devices)
                    if (device && device->isEqual(m))
                        return true;
                return false;
            });
        };
    m_services.media = MediaMenuServices::completed(std::move(m_services.media));
    // Mirroring of the main application's settings: now, on its settings
    // notices and at its end.
    if (m_services.settings) {
        // Done before the menu is built, because createStatusMenu() reads the settings to decide
        // on the badge and the Quit entry.
        updateSelf();
        if (m_services.workspaceCenter)
            m_services.settings->startMirroring(NotificationCenter::defaultCenter(),
                                                *m_services.workspaceCenter);
    }
    if (m_services.startNotifiers)
        m_services.startNotifiers();
    if (m_services.startKernelLogWatcher)
        m_services.startKernelLogWatcher(kKernelLogTrigger,
                                         app::localized(kKernelLogExplanation).toStdString());
    for (const char *name : {tasks::kTaskControllerHasError,
                             tasks::kTaskControllerHasWarning,
                             tasks::kTaskControllerHasNoError}) {
        m_observers.push_back(
            NotificationCenter::defaultCenter().addObserver(name, [this](const Notification &n) {
                // The pointer form of any_cast gives null for a notice whose object has another
                // type instead of throwing. The comparison then drops notices from other task
                // controllers.
                const auto *object = std::any_cast<tasks::KRTaskController *>(&n.object);
                if (object && *object == m_services.taskController)
                    taskControllerStateDidUpdate();
            }));
    }
    createStatusMenu();
    // Only the name is recorded here, as there is no tray icon yet. showWindow() draws whichever
    // name is current by then, so a change before that call is not lost.
    m_imageName = QString::fromLatin1(kMenuImage);
    if (m_services.startServices)
        m_services.startServices();
}

KRAgentUIController::~KRAgentUIController()
{
    // First, so that no notice reaches a controller that is partly taken down.
    m_observers.clear();
    if (m_services.settings)
        m_services.settings->stopMirroring();
    // The window and the tray icon both hold a plain pointer to the menu, so they go while it
    // still exists.
    m_window.reset();
    delete m_statusItem;
    m_statusItem = nullptr;
    // The submenus go before the menu that shows them.
    m_items.clear();
}

void KRAgentUIController::updateSelf()
{
    if (m_services.settings)
        m_services.settings->mirrorMainSettings();
}

QImage KRAgentUIController::image(const QString &name) const
{
    if (m_services.image) {
        // A null picture counts as not found, which is why the callback may return one for names
        // it does not know.
        QImage found = m_services.image(name);
        if (!found.isNull())
            return found;
    }
    return agentStatusImage(name);
}

// Builds the fixed part of the menu, top to bottom in the order of the calls. It runs once, from
// the constructor, so settings read here take effect at the next start.
void KRAgentUIController::createStatusMenu()
{
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QStringLiteral("KRAgentStatusMenu"));
    auto *style = new TitleColorStyle;
    // setStyle() does not take ownership; the parent makes the menu delete the style.
    style->setParent(m_menu.get());
    m_menu->setStyle(style);
    // Owned by the menu but not inserted here: updateStatusMenu() places it between devices and
    // volumes and takes it out again at each rebuild.
    m_mediaSeparator = new QAction(m_menu.get());
    m_mediaSeparator->setSeparator(true);
    connect(m_menu.get(), &QMenu::aboutToShow, this, [this] {
        // These two flags do different work: the first holds back rebuilds, the second stops
        // setImage() from replacing the highlighted icon.
        m_menuOpen = true;
        m_highlighted = true;
        if (m_statusItem)
            m_statusItem->setIcon(QIcon(QPixmap::fromImage(image(kMenuHighlightImage))));
    });
    connect(m_menu.get(), &QMenu::aboutToHide, this, [this] {
        m_menuOpen = false;
        // Must be false before setImage(), which otherwise leaves the tray icon alone. The name
        // passed is the latest one, including any set while the menu was open.
        m_highlighted = false;
        setImage(m_imageName);
        // The changes held while the menu was open, once the item chosen
        // (if any) has done its work.
        if (m_rebuildPending)
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Checked again because the queued call runs later: another update may have
                    // done the work, or the menu may be open again, in which case its next closing
                    // queues a new call.
                    if (m_rebuildPending && !m_menuOpen)
                        updateStatusMenu();
                },
                Qt::QueuedConnection);
    });
    auto add = [this](const QString &title, const char *name, auto slot) {
        QAction *action = m_menu->addAction(title);
        // The name is what staticItem() searches for. The slot receives the action itself, so
        // handlers can read its data or disable it.
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, [this, action, slot] { slot(action); });
        return action;
    };
    const Defaults *settings = m_services.settings ? &m_services.settings->defaults() : nullptr;
    // Without settings each entry takes its fallback: badge shown, Quit not offered.
    auto setting = [settings](const char *key, bool fallback) {
        return settings ? settings->boolean(key, fallback) : fallback;
    };
    if (m_services.makeEventViewer)
        m_services.makeEventViewer();
    // Divides the media part from the fixed part and is counted with the latter. QMenu hides a
    // separator at the top, so it does not show while there are no media.
    m_menu->addSeparator();
    add(QStringLiteral("%1").arg(menuTitle("Event Viewer")), "eventViewer", [this](QAction *) {
        if (m_services.showEventViewer)
            m_services.showEventViewer();
    });
    QAction *reset = add(QStringLiteral("%1").arg(menuTitle("Reset Errors and Warnings")),
                         "resetErrors",
                         [this](QAction *item) { resetErrors(item); });
    // Stays off until taskControllerStateDidUpdate() sees an error or a warning.
    reset->setEnabled(false);
    // The path is asked for once and stored in the entry as a URL for openKorvane(). Without a
    // path the entry does not exist, and staticItem("openKorvane") gives null.
    if (const auto path = m_services.korvanePath ? m_services.korvanePath() : std::nullopt) {
        m_menu->addSeparator();
        QAction *open = add(
            menuTitle("Open Korvane"), "openKorvane", [this](QAction *item) { openKorvane(item); });
        open->setData(QUrl::fromLocalFile(QString::fromStdString(*path)));
    }
    m_menu->addSeparator();
    add(QStringLiteral("%1%2").arg(menuTitle("Preferences")).arg(QChar(0x2026)),
        "preferences",
        [this](QAction *) { orderFrontPreferencePanel(); });
    if (setting(kMonitorHasBadgeItemKey, true)) {
        m_menu->addSeparator();
        auto *badge = new KRMediaMenuItemView;
        badge->setIcon(image(QStringLiteral("vigilor.png")));
        QFont font = QApplication::font("QMenuBar");
        // Qt reports -1 for a font sized in pixels, so only a font with a point size is adjusted.
        // An application font of 10 points gives 11 here.
        if (font.pointSizeF() > 0)
            font.setPointSizeF(QApplication::font().pointSizeF() + 1);
        // The titles are escaped because the string is rich text, where a plain < or & would be
        // read as markup.
        badge->setAttributedString(
            QStringLiteral("<span style=\"font-family:'%1'; font-size:%2pt\"><br>%3 %4</span>")
                .arg(font.family())
                .arg(font.pointSizeF())
                .arg(menuTitle("Korvane 3").toHtmlEscaped(),
                     menuTitle("Vigilor™").toHtmlEscaped()));
        auto *action = new QWidgetAction(m_menu.get());
        action->setObjectName(QStringLiteral("badge"));
        // The action takes ownership of the badge widget, and the menu owns the action.
        action->setDefaultWidget(badge);
        action->setText(QStringLiteral("%1 %2").arg(menuTitle("Korvane 3"), menuTitle("Vigilor™")));
        m_menu->addAction(action);
    }
    m_menu->addSeparator();
    // The menu ends with either Quit or the disable entry, not both.
    if (setting(kMonitorHasQuitItemKey, false)) {
        add(menuTitle("Quit"), "quit", [this](QAction *) {
            if (m_services.terminate)
                m_services.terminate();
        });
    } else {
        QAction *disable = add(menuTitle("Disable Vigilor™"), "disable", [this](QAction *item) {
            launchKRTool(item);
        });
        // launchKRTool() reads the tool's ID back from here.
        disable->setData(QString::fromLatin1(kMonitorToolID));
    }
    // Must follow the last fixed entry, because updateStatusMenu() treats whatever exceeds this
    // count as media. With a path, the badge and no Quit it is 11: six entries and five
    // separators. An entry appended later without raising the count would push the boundary off by
    // one.
    m_staticItems = size_t(m_menu->actions().size());
}

QAction *KRAgentUIController::staticItem(const QString &name) const
{
    for (QAction *action : m_menu->actions())
        if (action->objectName() == name)
            return action;
    return nullptr;
}

void KRAgentUIController::showWindow()
{
    // Makes repeated calls harmless: an existing icon or window is kept.
    if (m_statusItem || m_window)
        return;
    // With the setting off neither icon nor window appears, though the menu itself exists and goes
    // on being updated.
    if (m_services.settings && !m_services.settings->defaults().boolean(kMonitorShowMenuKey, true))
        return;
    m_statusItem = new QSystemTrayIcon;
    m_statusItem->setToolTip(menuTitle("Vigilor™"));
    // The tray icon does not own the menu, which stays with this controller.
    m_statusItem->setContextMenu(m_menu.get());
    setImage(m_imageName);
    // A click on the icon opens the menu as a right click does.
    connect(m_statusItem, &QSystemTrayIcon::activated, this, [this](auto reason) {
        // Trigger is the plain click; the context click is handled by Qt through setContextMenu().
        // A menu already on screen is not opened twice.
        if (reason == QSystemTrayIcon::Trigger && m_menu && !m_menu->isVisible())
            m_menu->popup(QCursor::pos());
    });
    m_statusItem->show();
    // The callback, when set, replaces Qt's own check. The icon object is kept either way, and Qt
    // adds it to a tray that turns up later.
    const bool tray = m_services.trayAvailable ? m_services.trayAvailable()
                                               : QSystemTrayIcon::isSystemTrayAvailable();
    if (tray)
        return;
    // No tray host answers (a desktop without a status area): the menu,
    // the event viewer and the preferences are reached from a window.
    KRAgentWindow::Commands commands;
    commands.showEventViewer = [this] {
        if (m_services.showEventViewer)
            m_services.showEventViewer();
    };
    commands.showPreferences = [this] { orderFrontPreferencePanel(); };
    m_window = std::make_unique<KRAgentWindow>(
        m_menu.get(), image(QStringLiteral("vigilor.png")), std::move(commands));
    // Needed here because the setImage() call above ran before the window existed.
    m_window->setStatusImage(image(m_imageName));
    m_window->show();
}

bool KRAgentUIController::applicationShouldTerminate()
{
    // The result is ignored, so settings that cannot be written do not keep the program from
    // ending.
    if (m_services.settings)
        (void) m_services.settings->defaults().synchronize();
    return true;
}

bool KRAgentUIController::isToolRunning() const
{
    // Counts active tasks in the agent's own controller first, and asks the services only when
    // there are none. A missing source counts as idle.
    if (m_services.taskController && !m_services.taskController->activeTasks().empty())
        return true;
    return m_services.serviceTasksRunning && m_services.serviceTasksRunning();
}

void KRAgentUIController::orderFrontPreferencePanel()
{
    if (m_services.showPreferences)
        m_services.showPreferences();
}

void KRAgentUIController::launchKRTool(QAction *item)
{
    if (!item || !m_services.launchKorvaneWithToolSelection)
        return;
    const std::string id = item->data().toString().toStdString();
    // With a lookup callback its answer is passed on as it is, even when empty. Only without the
    // callback is a selection made up, holding nothing but the ID.
    std::optional<Value::Dictionary> selection;
    if (m_services.toolSelectionWithID)
        selection = m_services.toolSelectionWithID(id);
    else
        selection = Value::Dictionary{{"ID", Value(id)}};
    (void) m_services.launchKorvaneWithToolSelection(selection);
}

void KRAgentUIController::openKorvane(QAction *item)
{
    if (!item || !m_services.openApplication)
        return;
    const QUrl url = item->data().toUrl();
    // A missing or different kind of data gives an empty or non-local URL, and nothing is opened.
    if (url.isLocalFile())
        m_services.openApplication(url.toLocalFile().toStdString());
}

void KRAgentUIController::resetErrors(QAction *item)
{
    if (m_services.log)
        m_services.log(kResetErrorsLogLine);
    // Null names no single task. The icon is not touched here; it changes when the task controller
    // posts its next state notice.
    tasks::KRTaskController::acknowledgeErrorForTask(nullptr);
    if (item)
        item->setEnabled(false);
}

void KRAgentUIController::setImage(const QString &name)
{
    // Kept even while the menu is open, so the right icon returns when it closes. The window has
    // no highlighted state and changes at once.
    m_imageName = name;
    if (m_statusItem && !m_highlighted)
        m_statusItem->setIcon(QIcon(QPixmap::fromImage(image(name))));
    if (m_window)
        m_window->setStatusImage(image(name));
}

void KRAgentUIController::taskControllerStateDidUpdate()
{
    tasks::KRTaskController *controller = m_services.taskController;
    if (!controller)
        return;
    // An error outranks a warning when both are present. The reset entry enabled here is turned
    // off again by resetErrors().
    if (controller->hasError() || controller->hasWarning()) {
        setImage(QString::fromLatin1(controller->hasError() ? kMenuErrorImage : kMenuWarningImage));
        if (QAction *reset = staticItem(QStringLiteral("resetErrors")))
            reset->setEnabled(true);
        return;
    }
    setImage(QString::fromLatin1(kMenuImage));
}

void KRAgentUIController::setDevices(const std::vector<media::MediaPtr> &devices)
{
    // Stored even if the menu is open; the held rebuild then reads the newest list.
    m_devices = devices;
    updateStatusMenu();
}

void KRAgentUIController::setVolumes(const std::vector<media::MediaPtr> &volumes)
{
    m_volumes = volumes;
    updateStatusMenu();
}

QAction *KRAgentUIController::itemForMedia(const media::MediaPtr &medium) const
{
    KRMediaMenu *menu = menuForMedia(medium);
    return menu ? menu->menuAction() : nullptr;
}

KRMediaMenu *KRAgentUIController::menuForMedia(const media::MediaPtr &medium) const
{
    if (!medium)
        return nullptr;
    auto it = m_items.find(medium.get());
    // Entries are keyed by address, and a new medium may get the address of one that was freed.
    // The weak pointer tells them apart: an expired or different medium counts as no entry.
    if (it == m_items.end() || it->second.medium.lock() != medium)
        return nullptr;
    return it->second.menu.get();
}

void KRAgentUIController::mediaInfoDidChange(const media::MediaPtr &medium)
{
    if (KRMediaMenu *menu = menuForMedia(medium)) {
        // The submenu and its view are refreshed at once, even in an open menu; the rebuild below
        // may have to wait.
        menu->update();
        if (KRMediaMenuItemView *view = menu->mediaItemView())
            view->mediaDidChange();
    }
    updateStatusMenu();
}

// Rebuilds the media part: takes out the old entries, drops submenus whose media are gone, then
// inserts devices followed by volumes. Submenus of media that remain are reused, so their actions
// stay the same objects.
void KRAgentUIController::updateStatusMenu()
{
    if (m_menuOpen) {
        m_rebuildPending = true;
        return;
    }
    m_rebuildPending = false;
    // The media part is everything above the static part.
    QList<QAction *> actions = m_menu->actions();
    // With 11 fixed entries and 15 in all, 4 belong to media and indexes 3 to 0 are removed.
    // removeAction() only detaches an action; the submenus and the separator live on.
    const qsizetype mediaItems = actions.size() - qsizetype(m_staticItems);
    for (qsizetype i = mediaItems - 1; i >= 0; --i)
        m_menu->removeAction(actions[i]);
    // Submenus of media that have disappeared go with them.
    for (auto it = m_items.begin(); it != m_items.end();) {
        // Done after the old actions are detached and before new ones are placed, so a medium at a
        // reused address gets a fresh entry.
        if (it->second.medium.expired() || !it->second.menu->media())
            it = m_items.erase(it);
        else
            ++it;
    }
    // With the media part gone, the first action left is the top of the fixed part, where the new
    // entries go in.
    QAction *staticStart = m_menu->actions().value(0, nullptr);
    std::set<std::string> placed;
    size_t index = 0;
    std::vector<QAction *> media;
    auto place = [&](const media::MediaPtr &medium) {
        // The names already placed are remembered, so a medium in both lists appears once, among
        // the devices. Null media are passed over.
        if (!medium || !placed.insert(medium->bsdName()).second)
            return;
        // With two devices placed at indexes 0 and 1, the first volume finds index 2, so the
        // separator goes in ahead of it and the volume is counted after that. Without devices the
        // separator comes first.
        if (index == m_devices.size()) {
            media.push_back(m_mediaSeparator);
            ++index;
        }
        KRMediaMenu *menu = menuForMedia(medium);
        if (menu) {
            // The entry is kept; its title follows the medium's name.
            menu->update();
        } else {
            auto &entry = m_items[medium.get()];
            // The table holds the medium weakly, so this entry by itself does not count as an
            // owner.
            entry.medium = medium;
            entry.menu = std::make_unique<KRMediaMenu>(
                medium,
                m_services.taskController ? *m_services.taskController : noTaskController(),
                m_services.media);
            menu = entry.menu.get();
        }
        media.push_back(menu->menuAction());
        ++index;
    };
    for (const auto &device : m_devices)
        place(device);
    for (const auto &volume : m_volumes)
        place(volume);
    // A single insertion keeps the collected order.
    m_menu->insertActions(staticStart, QList<QAction *>(media.begin(), media.end()));
}

QMenuBar *KRAgentUIController::createMainMenu(QWidget *parent)
{
    auto *bar = new QMenuBar(parent);
    QMenu *file = bar->addMenu(menuTitle("File"));
    QAction *close = file->addAction(menuTitle("Close Window"));
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    QObject::connect(close, &QAction::triggered, bar, [bar] {
        // Looked up when the entry is chosen, so the bar closes whichever top-level window it then
        // sits in.
        if (QWidget *window = bar->window())
            window->close();
    });
    QMenu *edit = bar->addMenu(menuTitle("Edit"));
    // The slots are called by name on the widget that has the focus. A line edit has all four; a
    // check box has none of them, and the call then does nothing to it.
    const struct
    {
        const char *title;
        const char *slot;
        Qt::Key key;
    } commands[] = {{"Copy", "copy", Qt::Key_C},
                    {"Cut", "cut", Qt::Key_X},
                    {"Paste", "paste", Qt::Key_V},
                    {"Select All", "selectAll", Qt::Key_A}};
    for (const auto &command : commands) {
        QAction *action = edit->addAction(menuTitle(command.title));
        action->setShortcut(QKeySequence(Qt::CTRL | command.key));
        // Copies the pointer to the literal, which lasts as long as the program, so the handler
        // does not refer to this local table after the function returns.
        const char *slot = command.slot;
        QObject::connect(action, &QAction::triggered, bar, [slot] {
            if (QWidget *focus = QApplication::focusWidget())
                QMetaObject::invokeMethod(focus, slot);
        });
    }
    return bar;
}

} // namespace kr::agent
