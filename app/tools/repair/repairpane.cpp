/*
 * Connects the repair engine to the pane's widgets and looks after the preference files a run
 * reports as damaged. awakeFromNib makes the engine and the bridge, so the other life-cycle calls
 * need it to have run; runTool then hands over the widgets and prepareTool attaches the bridge.
 * performActionWithAC starts a run, and operationDidFinishSuccessfully stores the damaged paths on
 * the two buttons as a property. A click reads that property back and filters it by the current
 * device's folders before it touches a file.
 */
#include "app/tools/repair/repairpane.h"

#include "app/localized.h"
#include "app/panehost.h"
#include "app/toolcontroller.h"
#include "app/toolinterface.h"
#include "framework/gui/extensions.h"
#include "framework/product/productlogger.h"
#include "uikit/beep.h"
#include "uikit/progressbar.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

namespace kr::app {

namespace {

// The hook is a static inside the function, built on first use and shared by every pane in the
// process. It is returned by reference so that setWorkspaceActiveHook can assign to it; an empty
// hook means the real check is used.
std::function<bool()> &workspaceHook()
{
    static std::function<bool()> hook;
    return hook;
}

std::function<void(const QString &)> &revealHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

bool repairWorkspaceActive()
{
    return workspaceHook() ? workspaceHook()() : isWorkspaceActive();
}

// Asks the desktop's file manager to show `path` selected in its folder.
void repairRevealOverSessionBus(const QString &path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the request is dropped silently; revealing is a convenience and has no
    // error to show.
    if (!bus.isConnected())
        return;
    QDBusMessage call
        = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                         QStringLiteral("/org/freedesktop/FileManager1"),
                                         QStringLiteral("org.freedesktop.FileManager1"),
                                         QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs, hence fromLocalFile, and a startup id, which is left empty.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // NoBlock sends the call without waiting for a reply, so a slow file manager cannot freeze the
    // main thread.
    bus.call(call, QDBus::NoBlock);
}

// The paths of `paths` that lie inside one of the folders Verify
// Preferences checked: only those are revealed or removed.
QStringList insideCheckedFolders(const QStringList &paths, const media::MediaPtr &medium)
{
    // The slash added to each folder makes the prefix test stop at a folder boundary: with
    // /home/a/prefs checked, /home/a/prefs/x.plist passes and /home/a/prefs-old/x.plist does not.
    // Empty folder names are skipped, since one would turn into a prefix that stands for no
    // checked folder.
    QStringList folders;
    for (const std::string &folder : tools::KRRepairController::preferenceFolders(medium))
        if (!folder.empty())
            folders << QDir::cleanPath(QString::fromStdString(folder)) + "/";
    QStringList inside;
    for (const QString &path : paths) {
        // cleanPath folds ".." before the comparison, so /home/a/prefs/../x is judged as /home/a/x
        // and left out. The cleaned path is also the one returned.
        const QString clean = QDir::cleanPath(path);
        for (const QString &folder : folders)
            if (clean.startsWith(folder) && clean.size() > folder.size()) {
                inside << clean;
                // Stops at the first match, so a path inside two nested folders is listed once.
                break;
            }
    }
    return inside;
}

void setRepresentedPaths(QPushButton *button, const QStringList &paths)
{
    // An invalid QVariant removes a dynamic property, so an empty list leaves nothing behind and
    // representedPaths then reads an empty list.
    if (button)
        button->setProperty("representedObject", paths.isEmpty() ? QVariant() : QVariant(paths));
}

} // namespace

RepairDelegate::RepairDelegate() = default;

RepairDelegate::~RepairDelegate()
{
    // The bridge is declared after the engine and so is destroyed before it. Detaching it here
    // keeps the engine from holding a dangling delegate while it is torn down. The engine is null
    // if awakeFromNib never ran.
    if (m_classic)
        m_classic->setDelegate(nullptr);
}

void RepairDelegate::setWorkspaceActiveHook(std::function<bool()> hook)
{
    workspaceHook() = std::move(hook);
}

void RepairDelegate::setRevealHook(std::function<void(const QString &)> hook)
{
    revealHook() = std::move(hook);
}

QStringList RepairDelegate::representedPaths(const QPushButton *button)
{
    return button ? button->property("representedObject").toStringList() : QStringList();
}

// --- Life cycle -------------------------------------------------------------

void RepairDelegate::awakeFromNib()
{
    ToolDelegate::awakeFromNib();
    if (helpDescription) {
        helpDescription->setStringValue(
            localized("Welcome to the Repair tool. You can Verify, Repair, and Rebuild your "
                      "volumes. Select a volume to repair then select the type of repair "
                      "function to perform from the popup menu above. Click Start to begin."));
        ui::TextFormat::assignDescriptionAttributes(helpDescription);
    }
    m_classic = std::make_unique<tools::KRRepairController>();
    m_bridge = std::make_unique<tools::ToolPaneBridge>(this);
    if (revealButton)
        connect(revealButton, &QPushButton::clicked, this, [this] { revealInFinder(); });
    if (removeButton)
        connect(removeButton, &QPushButton::clicked, this, [this] { removeFiles(); });
    if (resultText)
        resultText->verticalScrollBar()->setSingleStep(20);
    // Start is set again whenever the signal comes, for example at the end of prepareTool. The
    // controller may not be there yet, so it is tested on each call.
    connect(this, &ToolDelegate::allowsPerformingChanged, this, [this] {
        if (toolController() && toolController()->outlets().startPerform)
            toolController()->outlets().startPerform->setEnabled(canRun());
    });
}

void RepairDelegate::connectOutlets()
{
    // The outlets may be null here, and so may the parent window when the pane has no host.
    m_classic->setOperationPopup(operationPopup);
    m_classic->setResultText(resultText);
    m_classic->setProgressBar(progressIndicator);
    m_classic->setParentWindow(host() ? host()->window() : nullptr);
}

void RepairDelegate::runTool()
{
    // The widgets must be in place before windowDidLoad, which sets the engine up for its popup
    // and log.
    connectOutlets();
    m_classic->windowDidLoad();
}

void RepairDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    disableRevealRemoveButtons();
    if (operationPopup)
        operationPopup->setEnabled(true);
    // leavingTool detached the bridge, so each new visit has to attach it again before a run can
    // report back.
    m_classic->setDelegate(m_bridge.get());
    if (resultText)
        resultText->clear();
    // Comes last, so that Start is judged after the base class and the pane are ready.
    emit allowsPerformingChanged();
}

void RepairDelegate::leavingTool()
{
    // The engine is closed while its delegate is still attached; from the next line on it can no
    // longer report to the pane.
    m_classic->windowWillClose(nullptr);
    m_classic->setDelegate(nullptr);
    disableRevealRemoveButtons();
    if (resultText)
        resultText->clear();
    ToolDelegate::leavingTool();
}

void RepairDelegate::selectedMediaDidChange(const media::MediaPtr &medium)
{
    ToolDelegate::selectedMediaDidChange(medium);
    // The same medium again is a refresh and keeps the log and the buttons. Another medium makes
    // both stale: the stored paths belong to the old device, while a click filters by the folders
    // of the new one.
    if (medium != m_media) {
        m_media = medium;
        if (resultText)
            resultText->clear();
        disableRevealRemoveButtons();
    }
    mediaChanged();
}

void RepairDelegate::mediaChanged()
{
    // Reloading the engine puts the popup back to its first entry, so the index and the old device
    // are read beforehand. The choice is restored for the same medium alone; a new one starts at
    // Verify. The index is -1 while the engine has no popup.
    const int index
        = m_classic->operationPopup() ? m_classic->operationPopup()->currentIndex() : -1;
    const media::MediaPtr previous = m_classic->device();
    m_classic->windowWillClose(nullptr);
    m_classic->setDevice(m_media);
    m_classic->windowDidLoad();
    if (index >= 0 && m_media && m_media == previous && m_classic->operationPopup())
        m_classic->operationPopup()->setCurrentIndex(index);
}

bool RepairDelegate::canRun() const
{
    if (isRunning())
        return false;
    return host() && host()->selectedMedia();
}

bool RepairDelegate::allowsPerforming() const
{
    return !disabled() && canRun();
}

bool RepairDelegate::shouldPerformAction(ToolController *)
{
    // Entry 0 is Verify. The question is asked just for a device that contains the root volume;
    // without a popup or a device the action goes ahead unasked.
    const bool verify = operationPopup && operationPopup->currentIndex() == 0;
    media::MediaPtr device = m_classic->device();
    if (!verify || !device || !device->containsRoot())
        return true;
    return tools::askBeforeRun(
        localized("Continue With Verify?"),
        localized("Verify"),
        localized("Verifying a volume that is in use by the system may lead to the system (or "
                  "applications) becoming unresponsive for an extended period. The system will "
                  "eventually recover, but to minimize the chance of this occurring the computer "
                  "should not be used while a Verify is in progress."));
}

void RepairDelegate::performActionWithAC(PerformAnimationController *)
{
    // What the last run left is cleared before the engine starts: the buttons with their paths,
    // and the cancelled flag that operationDidFinishSuccessfully tests. Marking the pane as
    // running also makes canRun refuse a second start.
    disableRevealRemoveButtons();
    cancelled = false;
    setProperty("isRunning", true);
    KRLog("** Selected op: %ld **", long(operationPopup ? operationPopup->currentIndex() : -1));
    m_classic->start();
    if (operationPopup)
        operationPopup->setEnabled(false);
    setProgressMessageText(localized("Running %@").replace("%@", m_classic->opTitle()));
}

bool RepairDelegate::cancel()
{
    // The title fills both placeholders, since replace changes every occurrence.
    const QString title = m_classic->opTitle();
    setProgressMessageText(
        localized("Canceling %@. This may take a while, please wait while %@ is safely stopped.")
            .replace("%@", title));
    // Stop stays disabled until operationDidFinishSuccessfully enables it again, so one run is not
    // cancelled twice. The method returns without waiting for the engine, and the pane counts as
    // running until the engine reports its end.
    tools::setPaneStopPerformEnabled(this, false);
    m_classic->performClose();
    cancelled = true;
    return true;
}

void RepairDelegate::performDone()
{
    // The popup stays locked after the run has ended and is released here, when the user is done
    // with the result.
    if (operationPopup)
        operationPopup->setEnabled(true);
    ToolDelegate::performDone();
}

void RepairDelegate::operationDidFinishSuccessfully(bool success,
                                                    const QString &message,
                                                    const QString &messageTitle)
{
    ToolDelegate::operationDidFinishSuccessfully(success, message, messageTitle);
    // Comes before the early returns, because a cancelled run has left Stop disabled.
    tools::setPaneStopPerformEnabled(this, true);
    if (cancelled)
        return;
    const QStringList bad = m_classic->badPrefs();
    if (bad.isEmpty())
        return;
    // Both buttons receive the full list; the filter by folder is applied at the click. Remove
    // works with or without a file manager, Reveal needs one.
    setRepresentedPaths(revealButton, bad);
    setRepresentedPaths(removeButton, bad);
    if (removeButton) {
        removeButton->setVisible(true);
        removeButton->setEnabled(true);
    }
    if (revealButton && repairWorkspaceActive()) {
        revealButton->setVisible(true);
        revealButton->setEnabled(true);
    }
}

// --- Damaged preference files ------------------------------------------------

void RepairDelegate::disableRevealRemoveButtons()
{
    for (QPushButton *button : {revealButton.data(), removeButton.data()}) {
        if (!button)
            continue;
        // The paths go along with the visibility, so a hidden button holds no list from an earlier
        // run.
        setRepresentedPaths(button, {});
        button->setEnabled(false);
        button->setVisible(false);
    }
}

void RepairDelegate::revealInFinder()
{
    for (const QString &path :
         insideCheckedFolders(representedPaths(revealButton), m_classic->device())) {
        if (revealHook())
            revealHook()(path);
        else
            repairRevealOverSessionBus(path);
    }
}

void RepairDelegate::removeFiles()
{
    const QStringList paths
        = insideCheckedFolders(representedPaths(removeButton), m_classic->device());
    // A file in the Trash can be brought back, so that way asks nothing. Without a file manager
    // the files are erased for good, and declining the question returns early with the buttons and
    // their paths intact.
    if (repairWorkspaceActive()) {
        for (const QString &path : paths)
            QFile::moveToTrash(path);
    } else {
        if (!tools::askBeforeRun(localized("Remove Files?"),
                                 localized("Remove Files"),
                                 localized("The files will be permanently erased.")))
            return;
        for (const QString &path : paths)
            QFile::remove(path);
    }
    disableRevealRemoveButtons();
}

// --- Interface --------------------------------------------------------------------

void registerRepairPane()
{
    // The function runs for each pane that is built. The widgets are children of the view and the
    // outlets are QPointers, so they turn null when the view is deleted. Clicks are connected
    // later in awakeFromNib, and prepareTool hides the two buttons.
    ToolInterfaceRegistry::registerInterface("AniRepair", [](ToolInterface &) {
        auto *pane = new RepairDelegate;
        auto *view = new QWidget;
        view->setObjectName("repairView");
        view->resize(700, 360);
        auto *layout = new QVBoxLayout(view);
        layout->setContentsMargins(20, 76, 20, 12);
        pane->operationPopup = new QComboBox(view);
        pane->operationPopup->setObjectName("operationPopup");
        layout->addWidget(pane->operationPopup, 0, Qt::AlignLeft);
        pane->resultText = new QTextEdit(view);
        pane->resultText->setObjectName("resultText");
        pane->resultText->setReadOnly(true);
        layout->addWidget(pane->resultText, 1);
        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        pane->revealButton = new QPushButton(localized("Reveal in Finder"), view);
        pane->revealButton->setObjectName("revealButton");
        pane->removeButton = new QPushButton(localized("Remove Files"), view);
        pane->removeButton->setObjectName("removeButton");
        buttons->addWidget(pane->revealButton);
        buttons->addWidget(pane->removeButton);
        layout->addLayout(buttons);
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
