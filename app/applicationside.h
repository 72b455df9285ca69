#pragma once

// What the main window, the tools and the menus need of the application
// controller: animation switches and settings, help and document actions,
// overviews of items and media, the remount queue. The application
// controller implements it; until one is installed (and in tests) a plain
// default answers: animations off, no help, overviews from the media
// report. Main thread.

#include "media/extfsmedia.h"
#include "platform/value.h"
#include "uikit/attributedstring.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kr::app {

class MinimalRestartPrompt;

class ApplicationSide
{
public:
    virtual ~ApplicationSide() = default;

    // Whether the machine can show the animated parts. A side whose answer
    // changes announces it with machineSupportsAnimationDidChange().
    virtual bool machineSupportsAnimation() const { return false; }
    void machineSupportsAnimationDidChange();
    // The animated menu and view animations: machine support and the
    // setting "UseAnimatedMenu".
    virtual bool showAnimatedMenu() const;
    // Tool animations: machine support and "DisplayAnimations" or
    // "UseAnimatedMenu".
    virtual bool showToolAnimations() const;
    virtual bool userDefaultBool(const QString &key) const;
    virtual void setUserDefaultBool(const QString &key, bool value);
    virtual bool limitedSystem() const { return false; }
    // Layer effects (blurs, glows, layer transitions) of the sheets and
    // panels; off on machines that can't composite them.
    virtual bool layerEffectsEnabled() const { return false; }
    // Whether see-through windows show what lies behind them (see
    // windowsCanBeTranslucent).
    virtual bool windowTranslucency() const;

    virtual void openDocument() {}
    virtual void showHelp(QObject *sender) { (void) sender; }
    // Opens the help book at the anchor `anchor`; false when there is no
    // help book to open.
    virtual bool showHelpAnchor(const QString &anchor)
    {
        (void) anchor;
        return false;
    }

    // Overviews shown in the device information panel.
    virtual QString overviewForMedia(const media::MediaPtr &medium) const;
    virtual QString overviewForPath(const QString &path) const;
    virtual QImage iconForPath(const QString &path) const;
    virtual QImage iconForMultipleItems(const QStringList &paths) const;
    virtual QString overviewForMultipleItems(const QStringList &paths) const;
    virtual QString descriptionForMultipleItems(const QStringList &paths) const;

    virtual void queueMediaForRemount(const media::MediaPtr &medium) { (void) medium; }

    // Work on the startup volume restarts into the minimal environment: the
    // tool's action playlist (Null for a tool without one), and the user's
    // consent with the hand-over of the playlist and the settings snapshot,
    // answering YES when the restart is under way. The default asks through
    // minimalRestart(); without one nothing restarts.
    virtual Value actionPlaylistForTool(const QString &toolID) const;
    virtual bool promptUserAndRebootToMinimalSystem(const Value &playlist);
    // The prompt over the daemon's minimal-environment operations (none
    // until the application controller has one), and the settings the
    // environment gets (the application's stored settings by default).
    virtual MinimalRestartPrompt *minimalRestart() { return nullptr; }
    virtual Value::Dictionary minimalSystemSettings() const;
};

// Announces changes of the application side's keys to whoever shows
// something that depends on them (the main window swaps its tool menu).
class ApplicationSideNotifier : public QObject
{
    Q_OBJECT

public:
    static ApplicationSideNotifier &shared();

signals:
    void machineSupportsAnimationChanged();
};

// The process-wide paragraph style of list names: the default style,
// truncating in the middle.
const ui::ParagraphStyle &middleTruncatingParagraphStyle();

// The installed side (a default until one is installed).
ApplicationSide &applicationSide();
// Installs `side` (none: back to the default); answers the previous one.
std::shared_ptr<ApplicationSide> setApplicationSide(std::shared_ptr<ApplicationSide> side);

} // namespace kr::app
