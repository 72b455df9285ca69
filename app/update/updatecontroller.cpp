/*
 * Ties the updater, the policy, the installer and the application's hooks together. A check runs
 * in the FeedUpdater and comes back through checkFinished, which passes a found release to the
 * offer hook; the answer then leads to install, to a stored skip or to nothing. An install ends in
 * the installer's finished signal, which leads to a relaunch or an alert. Updater and installer
 * are made on first use and then kept. A hook called here is tested first, so an unset one skips
 * its step or falls back to a default.
 */
#include "app/update/updatecontroller.h"

#include "app/localized.h"
#include "app/update/updatelog.h"
#include "framework/bundleinfo.h"
#include "platform/versions.h"

#include <QStandardPaths>

namespace kr::app::update {

// The policy is built from *m_settings and m_hooks.clock, so m_policy must stay declared after
// both members. `settings` must not be null, as it is dereferenced here.
UpdateController::UpdateController(std::shared_ptr<Defaults> settings,
                                   std::string bundlePath,
                                   UpdateHooks hooks,
                                   QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_bundlePath(std::move(bundlePath))
    , m_hooks(std::move(hooks))
    , m_policy(*m_settings, m_hooks.clock)
{}

UpdateController::~UpdateController() = default;

void UpdateController::configureUpdater()
{
    // Each check calls this, so a second call must leave the existing updater and its connection
    // alone.
    if (m_updater)
        return;
    // The controller hands itself in as the delegate; the updater's questions arrive in
    // itemIsValid and bestValidUpdate.
    m_updater = std::make_unique<FeedUpdater>(m_bundlePath, this, m_settings);
    if (m_hooks.clock)
        m_updater->setClock(m_hooks.clock);
    m_updater->setAutomaticallyChecksForUpdates(false);
    m_updater->setAutomaticallyDownloadsUpdates(false);
    m_updater->setSendsSystemProfile(false);
    connect(m_updater.get(), &FeedUpdater::checkFinished, this, &UpdateController::checkFinished);
}

void UpdateController::checkForUpdate(bool withUserInterface)
{
    configureUpdater();
    // Only ever raised here and cleared in checkFinished. If an automatic check is running and the
    // user asks too, its result is reported to the user; a later automatic call doesn't take that
    // back.
    m_userAsked = m_userAsked || withUserInterface;
    // Read before checkForUpdates(), which can change it. A call made while a check is running
    // sends no second signal.
    const bool wasRunning = m_updater->updateInProgress();
    m_updater->checkForUpdates();
    if (!wasRunning)
        emit versionCheckInProgressChanged();
    if (m_hooks.scheduleAppStats)
        m_hooks.scheduleAppStats();
}

bool UpdateController::versionCheckInProgress() const
{
    return (m_updater && m_updater->updateInProgress()) || isInstalling()
           || (m_hooks.isToolRunning && m_hooks.isToolRunning());
}

QString UpdateController::checkForUpdateTitle() const
{
    return localized("Check for updates automatically");
}

QString UpdateController::checkForUpdateToolTip() const
{
    (void) m_settings->synchronize();
    // The qualifier is needed: inside the class the plain name finds this method and not the free
    // function.
    return update::checkForUpdateToolTip(m_policy.lastCheck(),
                                         m_hooks.locale ? m_hooks.locale() : QLocale());
}

bool UpdateController::shouldPerformAutomaticUpdateCheck()
{
    const std::string version
        = m_hooks.applicationVersion ? m_hooks.applicationVersion() : std::string();
    return m_policy.shouldPerformAutomaticUpdateCheck(version);
}

void UpdateController::performAutomaticUpdateCheck()
{
    // The version question stands first so that it runs on each launch and records the major
    // version even when no check is due.
    if (shouldPerformAutomaticUpdateCheck() && m_policy.isAutomaticCheckDue())
        checkForUpdate(false);
}

bool UpdateController::automaticallyChecks() const
{
    return m_settings->boolean(kDontAskConnectKey);
}

void UpdateController::setAutomaticallyChecks(bool on)
{
    // An equal value is still written while the key is missing. Otherwise choosing "off" when
    // nothing is stored would leave no trace of the choice.
    if (on == automaticallyChecks() && m_settings->persistentDomain().count(kDontAskConnectKey))
        return;
    m_settings->set(kDontAskConnectKey, Value(on));
    (void) m_settings->synchronize();
    emit automaticallyChecksChanged();
}

// Measures the item against the host bundle's CFBundleVersion, the skipped version and the system
// version. The bundle is read again on each call; if that fails, the installed version is passed
// on as empty text.
bool UpdateController::itemIsValid(const UpdateItem &item, const std::string &hostBundle)
{
    std::string bundleVersion;
    if (auto bundle = QMBundleInfo::read(hostBundle))
        bundleVersion = bundle->infoString("CFBundleVersion");
    (void) m_settings->synchronize();
    return isReleaseValid(releaseFacts(item),
                          bundleVersion,
                          m_policy.skippedVersion(),
                          m_hooks.systemVersion ? m_hooks.systemVersion()
                                                : QMSystemVersionNumber());
}

std::optional<UpdateItem> UpdateController::bestValidUpdate(const std::vector<UpdateItem> &items,
                                                            const std::string &hostBundle)
{
    return bestValidItem(items,
                         [&](const UpdateItem &item) { return itemIsValid(item, hostBundle); });
}

void UpdateController::checkFinished(const std::optional<UpdateItem> &found, const QString &error)
{
    // Copied and cleared before any hook runs, so a hook that starts another check sets the flag
    // for that check and doesn't have it wiped here.
    const bool userAsked = m_userAsked;
    m_userAsked = false;
    announceProgressAndToolTip();
    if (!found) {
        // An automatic check that finds nothing stays silent, even when there is an error.
        if (userAsked && m_hooks.nothingFound)
            m_hooks.nothingFound(error);
        return;
    }
    const FeedRelease release = fromUpdateItem(*found);
    std::string installedVersion;
    if (auto bundle = QMBundleInfo::read(m_bundlePath))
        installedVersion = bundle->infoString("CFBundleShortVersionString");
    if (!m_hooks.offer)
        return;
    // The answer may come long after this method returned. The QPointer turns null if the
    // controller is gone by then, and the release is captured by value because the local one has
    // ended.
    QPointer<UpdateController> self(this);
    m_hooks.offer(release, installedVersion, [self, release](UpdateChoice choice) {
        if (!self)
            return;
        switch (choice) {
        case UpdateChoice::Install:
            self->install(release);
            break;
        case UpdateChoice::Skip:
            self->m_policy.skipVersion(release.version);
            break;
        // Nothing is stored, so a later check can offer the same release again. A skipped version
        // is refused by itemIsValid.
        case UpdateChoice::Later:
            break;
        }
    });
}

void UpdateController::announceProgressAndToolTip()
{
    emit versionCheckInProgressChanged();
    emit checkForUpdateToolTipChanged();
}

void UpdateController::install(const FeedRelease &release)
{
    if (isInstalling())
        return;
    // Made and connected once. Connecting on each install would run the handler below several
    // times for one result.
    if (!m_installer) {
        m_installer = std::make_unique<UpdateInstaller>();
        connect(m_installer.get(),
                &UpdateInstaller::finished,
                this,
                [this](UpdateInstaller::Outcome outcome, const QString &detail) {
                    emit versionCheckInProgressChanged();
                    emit installFinished(outcome, detail);
                    // The meaning of `detail` depends on the outcome: the bundle path to launch,
                    // the place of the saved archive, or the reason for the failure.
                    switch (outcome) {
                    case UpdateInstaller::Outcome::Installed:
                        if (m_hooks.quitSelfAndLaunchApp)
                            m_hooks.quitSelfAndLaunchApp(detail.toStdString());
                        break;
                    case UpdateInstaller::Outcome::SavedToDownloads:
                        if (m_hooks.alert)
                            m_hooks.alert(
                                localized("Update Downloaded"),
                                localized("Korvane cannot replace itself in its folder. The "
                                          "verified update was saved as \"%@\"; install it from "
                                          "there.")
                                    .replace(QStringLiteral("%@"), detail));
                        break;
                    case UpdateInstaller::Outcome::Failed:
                        if (m_hooks.alert)
                            m_hooks.alert(localized("Update Failed"),
                                          localized("The update could not be installed: %@")
                                              .replace(QStringLiteral("%@"), detail));
                        break;
                    }
                });
    }
    UpdateInstaller::Request request;
    request.release = release;
    request.bundlePath = m_bundlePath;
    // The key comes from the installed bundle and not from the release. It stays empty when the
    // bundle can't be read.
    if (auto bundle = QMBundleInfo::read(m_bundlePath))
        request.publicKey = QByteArray::fromStdString(bundle->infoString(kPublicKeyKey));
    request.downloadFolder
        = m_hooks.downloadFolder
              ? m_hooks.downloadFolder()
              : QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
    request.temporaryFolder = m_hooks.temporaryFolder;
    request.willInstall = m_hooks.killBackgroundMonitor;
    m_installer->start(std::move(request));
    // Sent after start(), because versionCheckInProgress() asks the installer whether it is
    // running.
    emit versionCheckInProgressChanged();
}

} // namespace kr::app::update
