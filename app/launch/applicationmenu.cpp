/*
 * Builds the application's own menu items and opens what they stand for. Each item made here
 * carries its target as the action's data; in the items that open something, a click hands the
 * action itself to a callback from the context, and openMenuItemURL can read that target back from
 * such an action. The limited-system flag splits both halves: normally the items hold web
 * addresses for a URL opener, while on a limited system they hold local file URLs that are
 * resolved to a program and started directly. Menus and items are found by an integer tag kept as
 * a dynamic property on the object.
 */
#include "app/launch/applicationmenu.h"

#include "app/localized.h"
#include "framework/bundleinfo.h"
#include "platform/paths.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QVariant>

#include <sys/stat.h>
#include <unistd.h>

namespace kr::app {

namespace {

// The menu owns the item from the start, but the item shows only once it is inserted or added. The
// handler keeps its own copy of the callback, and an empty callback makes the click do nothing.
QAction *makeMenuItem(QMenu *menu,
                      const QString &title,
                      const QVariant &represented,
                      const std::function<void(QAction *)> &action)
{
    auto *item = new QAction(title, menu);
    item->setData(represented);
    QObject::connect(item, &QAction::triggered, item, [item, action] {
        if (action)
            action(item);
    });
    return item;
}

// An index outside the present items, negative or past the end, appends instead of failing, so
// callers may compute positions without checking the menu's length.
void insertMenuItem(QMenu *menu, int index, QAction *item)
{
    const QList<QAction *> items = menu->actions();
    if (index >= 0 && index < items.size())
        menu->insertAction(items[index], item);
    else
        menu->addAction(item);
}

// The regular-file test matters because directories usually carry execute permission too and would
// pass access() alone. Symbolic links are followed.
bool isExecutableFile(const std::string &path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
           && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

// Null and untagged objects both give 0, so 0 cannot tell a tagged item from an untagged one.
int menuTag(const QObject *item)
{
    return item ? item->property("tag").toInt() : 0;
}

void setMenuTag(QObject *item, int tag)
{
    if (item)
        item->setProperty("tag", tag);
}

QMenu *menuWithTag(const QMenuBar *bar, int tag)
{
    if (!bar)
        return nullptr;
    for (QAction *item : bar->actions())
        if (item->menu() && menuTag(item) == tag)
            return item->menu();
    return nullptr;
}

QUrl faqPageURL()
{
    return QUrl(localized("https://www.quenmoor.com/korvane/faq/"));
}

QUrl referralPageURL()
{
    return QUrl(localized("https://www.quenmoor.com/korvane/refer/"));
}

// Nothing checks for items added earlier, so a second call on the same menus adds them again.
// Either menu may be null and is then skipped.
void addApplicationMenuItems(QMenu *applicationMenu,
                             QMenu *helpMenu,
                             const ApplicationMenuContext &context)
{
    if (helpMenu && !context.limitedSystem)
        insertMenuItem(helpMenu,
                       1,
                       makeMenuItem(helpMenu,
                                    localized("Korvane F.A.Q."),
                                    QVariant(faqPageURL()),
                                    context.openMenuItemURL));
    if (applicationMenu && !context.limitedSystem) {
        const QList<QAction *> items = applicationMenu->actions();
        int at = -1;
        for (int i = 0; i < items.size(); ++i)
            if (menuTag(items[i]) == kApplicationMenuInsertionTag) {
                at = i;
                break;
            }
        // A missing marker leaves -1 and adds nothing, as does a marker in the first two places.
        // With the marker at 2, the referral item goes to 5, the newsletter item to 6 and the
        // separator to 7, or to 6 when already subscribed.
        if (at >= 2) {
            int index = at + 3;
            QAction *refer = makeMenuItem(applicationMenu,
                                          localized("Refer a Friend"),
                                          QVariant(referralPageURL()),
                                          context.openMenuItemURL);
            setMenuTag(refer, kReferFriendItemTag);
            insertMenuItem(applicationMenu, index++, refer);
            if (!context.newsletterSubscribed) {
                // Copied so that the click handler does not depend on the context, which may be
                // gone by then.
                auto prompt = context.newsletterPrompt;
                QAction *news = makeMenuItem(applicationMenu,
                                             localized("Subscribe to News and Special Offers")
                                                 + QChar(0x2026),
                                             QVariant(),
                                             [prompt](QAction *) {
                                                 if (prompt)
                                                     prompt();
                                             });
                insertMenuItem(applicationMenu, index++, news);
            }
            auto *separator = new QAction(applicationMenu);
            separator->setSeparator(true);
            insertMenuItem(applicationMenu, index, separator);
        }
    }
    if (helpMenu && context.limitedSystem) {
        const auto exists = [&context](const std::string &path) {
            return context.fileExists ? context.fileExists(path) : isExecutableFile(path);
        };
        if (exists(context.consoleProgram))
            helpMenu->addAction(makeMenuItem(
                helpMenu,
                localized("Open Console"),
                QVariant(QUrl::fromLocalFile(QString::fromStdString(context.consoleProgram))),
                context.openMenuItemURL));
        if (exists(context.terminalProgram))
            helpMenu->addAction(makeMenuItem(
                helpMenu,
                localized("Open Terminal"),
                QVariant(QUrl::fromLocalFile(QString::fromStdString(context.terminalProgram))),
                context.openMenuItemURL));
    }
}

// Meant to run once per menu: with the bundle name "Korvane 3", a second pass would turn "Korvane
// 3" into "Korvane 3 3". In the Help menu only the first item is renamed.
void replaceProductNameInMenus(QMenu *applicationMenu, QMenu *helpMenu, const QString &bundleName)
{
    const QString product = QStringLiteral("Korvane");
    if (applicationMenu) {
        applicationMenu->setTitle(applicationMenu->title().replace(product, bundleName));
        for (QAction *item : applicationMenu->actions())
            item->setText(item->text().replace(product, bundleName));
    }
    if (helpMenu && !helpMenu->actions().isEmpty()) {
        QAction *first = helpMenu->actions().first();
        first->setText(first->text().replace(product, bundleName));
    }
}

// Accepts a bundle folder or a plain executable, and answers an empty string when neither yields a
// runnable file. A bundle at "/A/Foo.app" whose executable is "Foo" gives
// "/A/Foo.app/Contents/MacOS/Foo".
std::string programForApplicationPath(const std::string &path)
{
    if (path.empty())
        return {};
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    if (S_ISDIR(st.st_mode)) {
        const auto bundle = QMBundleInfo::bundleWithPath(path);
        if (!bundle)
            return {};
        const std::string name = bundle->executablePath();
        // A name with a slash could lead out of the bundle's program folder, so it is refused.
        if (name.empty() || name.find('/') != std::string::npos)
            return {};
        const std::string program
            = paths::join(paths::join(bundle->bundlePath(), "Contents/MacOS"), name);
        return isExecutableFile(program) ? program : std::string();
    }
    return isExecutableFile(path) ? path : std::string();
}

void openMenuItemURL(QAction *sender, const MenuItemOpener &opener)
{
    if (!sender)
        return;
    const QVariant represented = sender->data();
    // Items without a URL, such as the newsletter item with its empty data, are ignored here.
    if (represented.typeId() != QMetaType::QUrl)
        return;
    const QUrl url = represented.toUrl();
    if (!opener.limitedSystem) {
        if (opener.openURL)
            opener.openURL(url);
        return;
    }
    const std::string path = url.path().toStdString();
    const std::string program = programForApplicationPath(path);
    // The order matters: startProgram is called only with a resolved program, and its false result
    // shares the log line with a path that did not resolve.
    if (program.empty() || !opener.startProgram || !opener.startProgram(program)) {
        if (opener.log)
            opener.log("Could not open " + path + ", it does not appear to be a valid bundle.");
    }
}

} // namespace kr::app
