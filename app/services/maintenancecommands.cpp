/*
 * Carries out the menu commands by asking the host for state, dialogs and outside work, and the
 * process's workspace to open or recycle files. Commands on media start from the host's selected
 * medium and stop when there is none. Saving support information runs from the candidates through
 * the save panel and the volume report to writeSupportArchive. Uninstalling goes from the
 * confirmation to the helper, and only after its success to the user's own files and settings.
 */
#include "app/services/maintenancecommands.h"

#include "app/localized.h"
#include "app/services/workspace.h"
#include "framework/product/supportarchive.h"
#include "platform/paths.h"

#include <QWidget>

namespace kr::app {

namespace {

constexpr Qt::KeyboardModifiers kLoggingModifiers
    = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// Alerts take std::string while localized() gives a QString, so this hands back the translation as
// UTF-8.
std::string text(const char *english)
{
    return localized(english).toStdString();
}

} // namespace

const std::vector<std::string> &MaintenanceCommands::uninstalledDomains()
{
    static const std::vector<std::string> domains{
        "com.quenmoor.Korvane3LE", "com.quenmoor.KRAgent", "com.quenmoor.KRLEAgent"};
    return domains;
}

// Only a reference to the host is kept, so the host must outlive this object.
MaintenanceCommands::MaintenanceCommands(MaintenanceHost &host, QObject *parent)
    : QObject(parent)
    , m_host(host)
{}

MaintenanceCommands::~MaintenanceCommands() = default;

void MaintenanceCommands::setSupportCandidates(std::vector<std::string> candidates)
{
    m_candidates = std::move(candidates);
}

std::vector<std::string> MaintenanceCommands::supportCandidates() const
{
    // A list that was set counts even when it is empty, which leaves nothing to save; otherwise
    // the defaults are worked out afresh from the support folder on each call.
    if (m_candidates)
        return *m_candidates;
    return defaultSupportCandidates(m_host.userSupportFolder());
}

bool MaintenanceCommands::hasAllModifiers(Qt::KeyboardModifiers mask) const
{
    // Comparing with the mask, not with zero, demands every bit: Shift alone against Shift and Alt
    // leaves Shift, which is not the mask. Further keys held do not matter, and an empty mask
    // gives true.
    return (m_host.keyboardModifiers() & mask) == mask;
}

// --- About and logging ---------------------------------------------------------

void MaintenanceCommands::aboutAction()
{
    if (!hasAllModifiers(kLoggingModifiers)) {
        m_host.showAbout();
        return;
    }
    // Only exactly 10 counts as logging on; a level of 5, say, is raised to 10 rather than
    // switched off.
    if (m_host.settings().integer("log_level") == 10)
        stopLogging();
    else
        startLogging();
}

void MaintenanceCommands::startLogging()
{
    m_host.settings().set("log_level", Value(int64_t(10)));
    (void) m_host.settings().synchronize();
    // The daemon gets the whole dictionary, read after the set so that it carries the new level.
    m_host.setPreferences(m_host.settings().dictionaryRepresentation());
    m_host.alert(
        gui::AlertStyle::Informational, text("Logging Activated"), {}, {text("OK"), {}, {}});
}

void MaintenanceCommands::stopLogging()
{
    m_host.settings().set("log_level", Value(int64_t(0)));
    (void) m_host.settings().synchronize();
    m_host.setPreferences(m_host.settings().dictionaryRepresentation());
    m_host.alert(
        gui::AlertStyle::Informational, text("Logging Deactivated"), {}, {text("OK"), {}, {}});
}

void MaintenanceCommands::saveDocument()
{
    (void) m_host.saveDocument();
}

void MaintenanceCommands::showHelp()
{
    if (m_host.limitedSystem()) {
        m_host.showHelpViewer();
        return;
    }
    const QString index = m_host.helpIndexPath();
    if (index.isEmpty()) {
        m_host.beep();
        return;
    }
    // A desktop without an opener for the page: the built-in viewer shows it.
    if (!workspace().openUrl(QUrl::fromLocalFile(index)))
        m_host.showHelpViewer();
}

// --- Support archive -------------------------------------------------------------

std::string MaintenanceCommands::volumeReport() const
{
    std::string report;
    auto add = [&](const media::MediaPtr &medium) {
        if (!medium)
            return;
        // Anything but a string goes into the entry as an empty serial number.
        const Value serial = medium->valueForKey("e_SerialNumber_");
        report += volumeReportEntry(m_host.detailsForMedia(medium),
                                    serial.isString() ? serial.asString() : std::string(),
                                    medium->persistentID());
    };
    // Drives come before volumes, and duplicates are kept: a medium in both lists gets two
    // entries.
    for (const media::MediaPtr &medium : m_host.devices())
        add(medium);
    for (const media::MediaPtr &medium : m_host.volumes())
        add(medium);
    return report;
}

void MaintenanceCommands::saveSupportInformation(bool atQuit)
{
    // Only candidates that exist go on, and with none the command ends before any panel comes up.
    const std::vector<std::string> items = existingSupportCandidates(supportCandidates());
    if (items.empty()) {
        if (atQuit)
            return;
        m_host.beep();
        m_host.alert(gui::AlertStyle::Informational,
                     text("Save Error"),
                     text("Could not find any support files to save."),
                     {text("OK"), {}, {}});
        return;
    }

    SavePanelRequest panel;
    panel.proposedName = localized("Korvane Support") + QStringLiteral(".zip");
    panel.allowedTypes = {QStringLiteral("zip")};
    if (m_host.limitedSystem()) {
        panel.accessoryText = localized(
            "Please choose a location to save the Korvane support logs. You may insert a "
            "Flash/Thumb drive if no other writable volumes are available.");
        if (atQuit)
            panel.accessoryText = QStringLiteral("%1 %2").arg(
                panel.accessoryText,
                localized("Saving the support logs can be helpful if you need to contact "
                          "technical support."));
    } else {
        panel.message = localized("Please choose a location to save the Korvane support logs.");
    }
    std::optional<QString> chosen = m_host.runSavePanel(panel);
    if (!chosen || chosen->isEmpty())
        return;
    QString destination = *chosen;
    // The check ignores case: "logs.ZIP" stays as it is, "logs" becomes "logs.zip" and "logs.tar"
    // becomes "logs.tar.zip".
    if (!destination.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive))
        destination += QStringLiteral(".zip");

    // The QPointer turns null if the window is deleted elsewhere, so the close and delete below
    // cannot touch a dead widget.
    QPointer<QWidget> wait = m_host.showWaitWindow(
        localized("Please wait while the information is gathered") + QChar(0x2026));

    SupportArchiveRequest request;
    request.candidates = items;
    request.volumeReport = volumeReport();
    request.destination = destination.toStdString();
    request.zipProgram = m_zipProgram;
    SupportArchiveResult result = SupportArchiveResult::Failed;
    // An exception from the archive writer ends as Failed, so that the wait window still goes and
    // the user gets the same alert as for other failures.
    try {
        result = writeSupportArchive(request);
    } catch (...) {
        result = SupportArchiveResult::Failed;
    }

    if (wait) {
        wait->close();
        delete wait.data();
    }
    if (result == SupportArchiveResult::Saved)
        return;
    m_host.beep();
    if (result == SupportArchiveResult::NothingToSave) {
        m_host.alert(gui::AlertStyle::Informational,
                     text("Save Error"),
                     text("Could not find any support files to save."),
                     {text("OK"), {}, {}});
        return;
    }
    m_host.alert(gui::AlertStyle::Informational,
                 text("Save Error"),
                 text("The support information could not be compressed and saved."),
                 {text("OK"), {}, {}});
}

// --- Disk images and media ------------------------------------------------------------

void MaintenanceCommands::attachDiskImage()
{
    OpenPanelRequest panel;
    panel.allowedTypes = {QStringLiteral("dmg"), QStringLiteral("img"), QStringLiteral("iso")};
    QWidget *window = m_host.mainWindow();
    // A window that already has a sheet is not given a second one; the panel is then
    // application-modal.
    if (window && !m_host.mainWindowSheet())
        panel.sheetParent = window;
    // Set before the panel runs, because runOpenPanel returns only with the answer.
    // attachingDiskImage() is therefore true while the panel is up, and attachDiskImageDidEnd
    // clears it, cancelled or not.
    m_attachingDiskImage = true;
    attachDiskImageDidEnd(m_host.runOpenPanel(panel));
}

void MaintenanceCommands::attachDiskImageDidEnd(const std::optional<QString> &chosen)
{
    if (chosen && !chosen->isEmpty())
        (void) workspace().openFile(*chosen);
    m_attachingDiskImage = false;
}

void MaintenanceCommands::mount()
{
    if (media::MediaPtr medium = m_host.selectedMedia())
        (void) m_host.mount(medium);
}

void MaintenanceCommands::unmount(bool alternate)
{
    if (media::MediaPtr medium = m_host.selectedMedia())
        (void) m_host.unmount(medium, alternate, false);
}

void MaintenanceCommands::eject()
{
    media::MediaPtr medium = m_host.selectedMedia();
    if (!medium)
        return;
    // The request goes to the progenitor when there is one, else to the selected medium itself,
    // with force off and eject on.
    media::MediaPtr whole = medium->progenitor();
    (void) m_host.unmount(whole ? whole : medium, false, true);
}

// --- Uninstall ----------------------------------------------------------------------------

void MaintenanceCommands::uninstall()
{
    const std::string message
        = text("Click \"Uninstall\" to quit Korvane and remove its support files, or click "
               "\"Uninstall All\" to remove the support files and move the application to the "
               "trash.")
          + "\n\n" + text("A logout may be required to finalize the uninstall.");
    std::string title = text("Uninstall %@");
    // The placeholder is replaced by hand: in "Uninstall %@" find() gives 10, and the two
    // characters there become the product name. A translation without it is shown unchanged.
    if (const size_t at = title.find("%@"); at != std::string::npos)
        title.replace(at, 2, "Korvane 3");
    // The answer follows the button order: 1 is Uninstall, 0 is Cancel and -1 is Uninstall All.
    const int answer = m_host.alert(gui::AlertStyle::Informational,
                                    title,
                                    message,
                                    {text("Uninstall"), text("Cancel"), text("Uninstall All")});
    if (answer == 0)
        return;
    const bool all = answer == -1;

    m_host.killBackgroundMonitor();
    m_host.uninstallBackgroundMonitor();
    // The move to the trash is asked for only with Uninstall All, and not when the application
    // lies on a read-only volume.
    const int result = m_host.uninstallHelper(all && !m_host.readOnlyInstall());
    if (result == kUserCanceled)
        return;
    // The user's own files and settings go only with Uninstall All, and before terminate, while
    // this code can still reach the settings.
    if (result == 0) {
        m_host.waitInEventLoop(0.2);
        m_host.refreshSystemServices();
        if (all)
            (void) uninstallSelf();
        m_host.terminate();
        return;
    }
    const std::string reason
        = result == kResourcesNotFound
              ? text("some resources were not found. Please re-launch Korvane and try again")
              : text("an error occurred");
    // The helper's code closes the text: for 2 it gives the reason about resources not found, then
    // the support sentence, then "(2)".
    const std::string failure = text("Uninstall failed because") + " " + reason + ". "
                                + m_host.supportSentence() + " (" + std::to_string(result) + ")";
    m_host.alert(gui::AlertStyle::Critical,
                 text("Korvane Uninstall Failure"),
                 failure,
                 {text("OK"), {}, {}});
}

// The result of each step is discarded, so one file or domain that cannot be removed does not hold
// up the rest.
int MaintenanceCommands::uninstallSelf()
{
    (void) workspace().recycle(QString::fromStdString(m_host.benchmarkResultsFile()));
    (void) workspace().recycle(QString::fromStdString(m_host.userSupportFolder()));
    // The application's own settings: the unsaved changes go too, so nothing
    // writes the file back.
    Defaults &settings = m_host.settings();
    for (const auto &entry : settings.persistentDomain())
        settings.remove(entry.first);
    (void) settings.synchronize();
    (void) m_host.removePersistentDomain(m_host.bundleIdentifier());
    for (const std::string &domain : uninstalledDomains())
        (void) m_host.removePersistentDomain(domain);
    return 0;
}

} // namespace kr::app
