#pragma once

// The main application's side of the software update: it owns the updater,
// answers its questions (which release is valid, which is offered), runs the
// automatic check at launch, keeps the check item's title, tool tip and
// "versionCheckInProgress" (Qt properties with change signals), offers a
// found release to the user and installs it when asked.
//
// Everything outside goes through UpdateHooks, so tests hand in fakes.
//
// Threads: main thread.

#include "app/update/feedupdater.h"
#include "app/update/updatefeed.h"
#include "app/update/updateinstaller.h"
#include "app/update/updatepolicy.h"

#include <QLocale>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace kr::app::update {

// The user's answer to an offered release.
enum class UpdateChoice { Install, Skip, Later };

struct UpdateHooks
{
    std::function<bool()> isToolRunning;
    // The usage-statistics report's schedule, after every check.
    std::function<void()> scheduleAppStats;
    // Ends the agent before a new version goes in.
    std::function<void()> killBackgroundMonitor;
    // Starts the application at the path once this one ended, then ends it.
    std::function<void(const std::string &bundlePath)> quitSelfAndLaunchApp;
    // Shows the release (versions, notes) and hands back the user's choice.
    std::function<void(const FeedRelease &release,
                       const std::string &installedVersion,
                       std::function<void(UpdateChoice)> answer)>
        offer;
    // A check the user asked for found nothing (`error`: why, when the feed
    // could not be read).
    std::function<void(const QString &error)> nothingFound;
    std::function<void(const QString &title, const QString &message)> alert;
    // The application's "CFBundleShortVersionString".
    std::function<std::string()> applicationVersion;
    std::function<QDateTime()> clock;
    std::function<QLocale()> locale;
    std::function<uint32_t()> systemVersion;
    // Where a verified archive goes when the bundle cannot be replaced.
    std::function<std::string()> downloadFolder;
    // Where the download's private folder is made ("" for the system's).
    std::string temporaryFolder;
};

class UpdateController : public QObject, public UpdaterDelegate
{
    Q_OBJECT
    Q_PROPERTY(bool versionCheckInProgress READ versionCheckInProgress NOTIFY
                   versionCheckInProgressChanged)
    Q_PROPERTY(QString checkForUpdateToolTip READ checkForUpdateToolTip NOTIFY
                   checkForUpdateToolTipChanged)
    Q_PROPERTY(bool automaticallyChecks READ automaticallyChecks WRITE setAutomaticallyChecks NOTIFY
                   automaticallyChecksChanged)
public:
    // `settings`: the application's settings; `bundlePath`: the running
    // bundle, which the update replaces.
    UpdateController(std::shared_ptr<Defaults> settings,
                     std::string bundlePath,
                     UpdateHooks hooks,
                     QObject *parent = nullptr);
    ~UpdateController() override;

    // Makes the updater: automatic checks, downloads and the system profile
    // off (the application decides when to check).
    void configureUpdater();
    FeedUpdater *updater() const { return m_updater.get(); }

    // A check; with user interface when the user asked for it.
    void checkForUpdate(bool withUserInterface);
    bool versionCheckInProgress() const;
    QString checkForUpdateTitle() const;
    QString checkForUpdateToolTip() const;
    bool shouldPerformAutomaticUpdateCheck();
    // The launch's check: when the major version was started before and a
    // day has passed since the last check.
    void performAutomaticUpdateCheck();

    // "Check for updates automatically": the stored
    // "BBNetUpdateDontAskConnect".
    bool automaticallyChecks() const;
    void setAutomaticallyChecks(bool on);

    // Delegate answers.
    bool itemIsValid(const UpdateItem &item, const std::string &hostBundle) override;
    std::optional<UpdateItem> bestValidUpdate(const std::vector<UpdateItem> &items,
                                              const std::string &hostBundle) override;

    // Installs `release` (the dialog's "Install Update").
    void install(const FeedRelease &release);
    bool isInstalling() const { return m_installer && m_installer->isRunning(); }

signals:
    void versionCheckInProgressChanged();
    void checkForUpdateToolTipChanged();
    void automaticallyChecksChanged();
    void installFinished(kr::app::update::UpdateInstaller::Outcome outcome, const QString &detail);

private:
    void checkFinished(const std::optional<UpdateItem> &found, const QString &error);
    void announceProgressAndToolTip();

    std::shared_ptr<Defaults> m_settings;
    std::string m_bundlePath;
    UpdateHooks m_hooks;
    UpdatePolicy m_policy;
    std::unique_ptr<FeedUpdater> m_updater;
    std::unique_ptr<UpdateInstaller> m_installer;
    bool m_userAsked = false;
};

} // namespace kr::app::update
