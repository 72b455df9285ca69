/*
 * Gives the default answers of the application side and keeps the side in use. Settings go through
 * the shared defaults controller, while overviews, icons and playlists come from free functions,
 * with QString turned into std::string and back on the way. Callers reach the current side through
 * applicationSide(); setApplicationSide() swaps the shared pointer behind it.
 */
#include "app/applicationside.h"

#include "app/compositing.h"
#include "app/minimalrestart.h"
#include "framework/gui/itemicons.h"
#include "framework/product/standarddefaults.h"
#include "media/mediareport.h"
#include "uikit/userdefaultscontroller.h"

#include <QFileInfo>

namespace kr::app {

namespace {

std::vector<std::string> toStd(const QStringList &paths)
{
    std::vector<std::string> out;
    for (const QString &p : paths)
        out.push_back(p.toStdString());
    return out;
}

// Made on first use and never empty, since setApplicationSide() puts a default in for null. It
// returns the pointer itself by reference so that the side can be swapped.
std::shared_ptr<ApplicationSide> &installed()
{
    static std::shared_ptr<ApplicationSide> s_side = std::make_shared<ApplicationSide>();
    return s_side;
}

} // namespace

ApplicationSideNotifier &ApplicationSideNotifier::shared()
{
    static ApplicationSideNotifier s_notifier;
    return s_notifier;
}

bool ApplicationSide::windowTranslucency() const
{
    return windowsCanBeTranslucent();
}

// The signal carries no value: listeners have to ask the side again, so its answer must have
// changed before this call.
void ApplicationSide::machineSupportsAnimationDidChange()
{
    emit ApplicationSideNotifier::shared().machineSupportsAnimationChanged();
}

bool ApplicationSide::showAnimatedMenu() const
{
    return machineSupportsAnimation() && userDefaultBool("UseAnimatedMenu");
}

// The animated menu's setting is enough by itself: with "DisplayAnimations" off and
// "UseAnimatedMenu" on, a capable machine still animates the tools.
bool ApplicationSide::showToolAnimations() const
{
    return machineSupportsAnimation()
           && (userDefaultBool("DisplayAnimations") || userDefaultBool("UseAnimatedMenu"));
}

bool ApplicationSide::userDefaultBool(const QString &key) const
{
    return ui::UserDefaultsController::shared().boolForKey(key);
}

void ApplicationSide::setUserDefaultBool(const QString &key, bool value)
{
    ui::UserDefaultsController::shared().setValue(key, value);
}

QString ApplicationSide::overviewForMedia(const media::MediaPtr &medium) const
{
    if (!medium)
        return {};
    auto report = media::overviewForMedia(
        *medium, [](const media::ExtFSMedia &m) { return m.isKRDevice(); });
    return QString::fromStdString(report.text);
}

QString ApplicationSide::overviewForPath(const QString &path) const
{
    return QString::fromStdString(media::overviewForPath(path.toStdString()).text);
}

QImage ApplicationSide::iconForPath(const QString &path) const
{
    // The desktop's icon of the file or folder (one item's "stack" is its
    // own icon); nothing for an item that is gone.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return {};
    return kr::fancyIconForMultipleItems({path.toStdString()});
}

QImage ApplicationSide::iconForMultipleItems(const QStringList &paths) const
{
    return kr::iconForMultipleItems(toStd(paths));
}

QString ApplicationSide::overviewForMultipleItems(const QStringList &paths) const
{
    return QString::fromStdString(media::overviewForMultipleItems(toStd(paths)).text);
}

QString ApplicationSide::descriptionForMultipleItems(const QStringList &paths) const
{
    return QString::fromStdString(media::descriptionForMultipleItems(toStd(paths)));
}

Value ApplicationSide::actionPlaylistForTool(const QString &toolID) const
{
    // The namespace is needed: the bare name would find this method, not the free function.
    auto playlist = app::actionPlaylistForTool(toolID.toStdString());
    return playlist ? Value(std::move(*playlist)) : Value();
}

bool ApplicationSide::promptUserAndRebootToMinimalSystem(const Value &playlist)
{
    MinimalRestartPrompt *prompt = minimalRestart();
    if (!prompt)
        return false;
    // A missing playlist is one without a description: the prompt says so.
    return prompt->promptUserAndRebootToMinimalSystem(
        playlist.isDictionary() ? playlist.asDictionary() : Value::Dictionary{},
        minimalSystemSettings());
}

Value::Dictionary ApplicationSide::minimalSystemSettings() const
{
    auto defaults = standardUserDefaults();
    return defaults ? defaults->persistentDomain() : Value::Dictionary{};
}

const ui::ParagraphStyle &middleTruncatingParagraphStyle()
{
    // Changes a copy, so the default style keeps its own line breaking.
    static const ui::ParagraphStyle s_style = [] {
        ui::ParagraphStyle style = ui::ParagraphStyle::defaultParagraphStyle();
        style.lineBreakMode = ui::LineBreakMode::TruncatingMiddle;
        return style;
    }();
    return s_style;
}

// The reference holds only while this side is kept alive; don't store it across
// setApplicationSide().
ApplicationSide &applicationSide()
{
    return *installed();
}

// Copies the old pointer before replacing it, so the old side lives on for as long as the caller
// keeps the result. Passing that result back in restores it.
std::shared_ptr<ApplicationSide> setApplicationSide(std::shared_ptr<ApplicationSide> side)
{
    auto previous = installed();
    installed() = side ? std::move(side) : std::make_shared<ApplicationSide>();
    return previous;
}

} // namespace kr::app
