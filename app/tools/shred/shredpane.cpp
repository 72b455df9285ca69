/*
 * Lets the user erase a drive, a volume, its free space or chosen files, and steers the engine in
 * m_classic that does the work. registerShredPane() installs a factory that builds the view before
 * filling its strength menu; prepareTool() then creates the engine. The engine holds the device,
 * paths and free-space flag, and the check box shows and changes that flag. A new selection or
 * file list resets this state. On start, shouldPerformAction() asks where needed, then lets the
 * run begin or starts an unmount whose completion begins it; progressReport() turns the engine's
 * figures into amounts and a percentage.
 */
#include "app/tools/shred/shredpane.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/panehost.h"
#include "app/performanimationcontroller.h"
#include "app/toolcontroller.h"
#include "app/toolinterface.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/filetexts/filetextscomposition.h"
#include "framework/product/productlogger.h"
#include "media/extfsmediacontroller.h"
#include "platform/bytecount.h"
#include "uikit/beep.h"
#include "uikit/kitview.h"
#include "uikit/placeholders.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QWidget>

namespace kr::app {

namespace {

// One probe shared by every pane, built on first use. While it is empty, supportsVolumeFreeSpace()
// asks the media controller instead.
std::function<bool()> &exFATProbe()
{
    static std::function<bool()> s_probe;
    return s_probe;
}

QString shredBytes(uint64_t count)
{
    return QString::fromStdString(humanReadableStringFromByteCount(count));
}

// Kept untranslated; localized() is applied each time the tip is set.
const char *const kUnavailableTip = "This option is only available when a mounted volume is "
                                    "selected.";

} // namespace

AniShredDelegate::AniShredDelegate()
    : ShredPaneBase({"shredding", "shredded", "Shredded %@ of %@", "Shred rate = %@/second"})
{}

// Passing an empty function brings the media controller's answer back.
void AniShredDelegate::setExFATSupport(std::function<bool()> probe)
{
    exFATProbe() = std::move(probe);
}

QString AniShredDelegate::welcomeText()
{
    return localized("Welcome to the Shred tool. You can securely erase a drive, volume, file or "
                     "folder. Please select an item and press Start to begin.");
}

QString AniShredDelegate::longHelpText()
{
    return localized(
        "Korvane secures your information by performing an information wipe with a secure "
        "pattern strength of your choosing. By default, all the data on your drive will be "
        "erased and non-recoverable. However, if the volume is mounted you can elect to shred "
        "only free space by clicking on the \"Free Space Only\" checkbox above. If your startup "
        "volume is selected, you will only be allowed to shred free space. Click the Start "
        "button to begin.");
}

// The label, menu and box are children of the view, so Qt deletes them with it. The QPointer
// members then turn null, which is why the other methods test them before use.
QWidget *AniShredDelegate::makeToolView()
{
    auto *view = new QWidget;
    view->setObjectName("shredView");
    view->resize(700, 360);
    auto *label = new QLabel(localized("Strength:"), view);
    ui::setFrame(label, QRectF(150, 200, 120, 22));
    m_strength = new QComboBox(view);
    m_strength->setObjectName("strength");
    ui::setFrame(m_strength, QRectF(280, 198, 220, 26));
    m_freeSpaceOnly = new QCheckBox(localized("Free Space Only"), view);
    m_freeSpaceOnly->setObjectName("freeSpaceOnly");
    ui::setFrame(m_freeSpaceOnly, QRectF(280, 160, 220, 22));
    m_view = view;
    return view;
}

// Each item's data is the code that willStartEngine() hands to the engine. Going by the titles it
// is not simply a count: -1, 0 and 1 all stand for a single pass, while 3, 7 and 35 equal their
// number of passes.
void AniShredDelegate::buildStrengthMenu()
{
    if (!m_strength)
        return;
    // Clearing first keeps a second call from doubling the entries.
    m_strength->clear();
    const bool drc = ui::UserDefaultsController::shared().boolForKey("SEDRC");
    struct Item
    {
        const char *title;
        int code;
    };
    if (drc)
        m_strength->addItem(localized("1 Pass (DRC)"), -1);
    for (const Item &item : {Item{"1 Pass (Zeros)", 0},
                             Item{"1 Pass (Random)", 1},
                             Item{"3 Pass (Random)", 3},
                             Item{"7 Pass (DoD)", 7},
                             Item{"35 Pass (Gutmann)", 35}})
        m_strength->addItem(localized(item.title), item.code);
    // With the DRC entry on top, index 0 selects it. Without it the codes run 0, 1, 3, 7, 35, so
    // index 2 is "3 Pass (Random)".
    m_strength->setCurrentIndex(drc ? 0 : 2);
}

// Must follow makeToolView(): without a menu, buildStrengthMenu() returns and the strength stays
// unfilled.
void AniShredDelegate::awakeFromNib()
{
    ToolDelegate::awakeFromNib();
    m_uiStrings.clear();
    buildStrengthMenu();
}

// Makes the engine and the two connections that leavingTool() takes down again. Without an engine,
// selectedMediaDidChange() and setFiles() stop early.
void AniShredDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    if (helpDescription)
        helpDescription->setStringValue(welcomeText());
    setAbortDoneMessageText({});
    resetUiStrings();
    m_classic = std::make_unique<tools::KRShredController>();
    m_classic->setDelegate(this);
    m_classic->setProgressBar(progressIndicator);
    m_classic->setCompletedText({});
    m_classic->setTotalText({});
    m_classic->setFreeSpaceOnly(false);
    m_classic->setIsMounted(false);
    // The box follows the engine's "freeSpaceOnly" and is enabled while
    // free space can be chosen and nothing runs.
    if (m_freeSpaceOnly)
        connect(m_freeSpaceOnly, &QCheckBox::toggled, this, [this](bool on) {
            if (m_classic)
                m_classic->setFreeSpaceOnly(on);
        });
    // The handle is kept because this object is both sender and receiver: leavingTool() can end
    // this one connection and leave others on the same signal alone.
    m_runningObservation
        = connect(this, &ToolDelegate::isRunningChanged, this, [this] { syncFreeSpaceBox(); });
    syncFreeSpaceBox();
}

void AniShredDelegate::syncFreeSpaceBox()
{
    if (!m_freeSpaceOnly)
        return;
    const bool on = m_classic && m_classic->freeSpaceOnly();
    // Without the blocker setChecked() could emit toggled(), and the handler from prepareTool()
    // would write the value just read back into the engine.
    const QSignalBlocker block(m_freeSpaceOnly);
    m_freeSpaceOnly->setChecked(on);
    m_freeSpaceOnly->setEnabled(m_classic && m_classic->isMounted() && !isRunning());
}

// HFS, UFS and MSDOS qualify outright, exFAT only where the probe or the media controller says so.
// Any other type gives false, and so does a null medium.
bool AniShredDelegate::supportsVolumeFreeSpace(const media::MediaPtr &medium) const
{
    if (!medium)
        return false;
    if (medium->isHFS())
        return true;
    const int32_t type = medium->fsType();
    if (type == media::FSType::UFS || type == media::FSType::MSDOS)
        return true;
    if (type == media::FSType::ExFAT)
        return exFATProbe() ? exFATProbe()() : media::ExtFSMediaController::hasExFATSupport();
    return false;
}

// A file system that cannot take a free-space erase is still accepted while it is mounted. The
// null test is needed in the second half because the first half merely returns false for null.
bool AniShredDelegate::supportsVolume(const media::MediaPtr &medium) const
{
    return supportsVolumeFreeSpace(medium) || (medium && medium->isMounted());
}

QString AniShredDelegate::unsupportedVolumeReason(const media::MediaPtr &) const
{
    // Volumes of other file systems are erased through their mount point.
    return localized("The volume is not mounted.");
}

void AniShredDelegate::selectedMediaDidChange(const media::MediaPtr &medium)
{
    ToolDelegate::selectedMediaDidChange(medium);
    if (!m_classic)
        return;
    // An unmount begun for the former selection must not hold back the new one: allowsPerforming()
    // refuses as long as this flag is set.
    setUnmountInProgress(false);
    m_willPerform = false;
    m_classic->windowWillClose(nullptr);
    m_classic->setDevice(medium);
    m_classic->setCompletedText({});
    setProgressMessageText({});
    // With no medium both engine flags go false, so syncFreeSpaceBox() unticks and disables the
    // box.
    if (!medium) {
        m_sampling.cancel();
        if (m_freeSpaceOnly)
            m_freeSpaceOnly->setToolTip(localized(kUnavailableTip));
        m_classic->setIsMounted(false);
        m_classic->setFreeSpaceOnly(false);
        m_classic->setTotalText({});
        syncFreeSpaceBox();
        if (helpDescription)
            helpDescription->setStringValue(welcomeText());
        return;
    }
    if (helpDescription)
        helpDescription->setStringValue(longHelpText());
    const bool mounted = medium->isMounted();
    if (m_freeSpaceOnly)
        m_freeSpaceOnly->setToolTip(mounted ? QString() : localized(kUnavailableTip));
    m_classic->setTotalText(QLocale().toString(qulonglong(medium->blockCount())));
    m_classic->setFreeSpaceOnly(mounted);
    // Here the engine's "mounted" flag means that the user may change the box, not just that the
    // volume is mounted. A mounted startup volume gets freeSpaceOnly true and this flag false, so
    // the box is ticked and locked; a mounted MSDOS data volume without sparse backing gets both
    // true; an unmounted volume gets both false.
    m_classic->setIsMounted(mounted && !medium->isRoot() && !medium->isAppRoot()
                            && supportsVolumeFreeSpace(medium) && !medium->hasSparseBackingStore());
    syncFreeSpaceBox();
    m_classic->windowDidLoad();
    // The reset comes before the "shredding" entry is written, so the text naming this medium and
    // its size is the last one set.
    resetUiStrings();
    const QString format = m_classic->freeSpaceOnly() ? localized("Shredding %@'s free space (%@)")
                                                      : localized("Shredding %@ (%@)");
    m_uiStrings["shredding"] = ui::fillPlaceholders(
        format, {QString::fromStdString(medium->displayName()), shredBytes(medium->size())});
}

// Files and a medium exclude each other, so any selection is dropped before the paths go in. That
// order also matters for the help text: selectedMediaDidChange(nullptr) shows the welcome, which
// the long help below then replaces. An empty list leaves the welcome in place.
void AniShredDelegate::setFiles(const QStringList &paths)
{
    if (m_classic && m_classic->device()) {
        if (host())
            host()->deselectAll();
    } else {
        selectedMediaDidChange(nullptr);
    }
    if (!m_classic)
        return;
    std::vector<std::string> list;
    for (const QString &path : paths)
        list.push_back(path.toStdString());
    m_classic->setPaths(std::move(list));
    emit allowsPerformingChanged();
    ToolDelegate::setFiles(paths);
    if (!paths.isEmpty()) {
        if (helpDescription)
            helpDescription->setStringValue(longHelpText());
        m_classic->windowDidLoad();
    }
}

// Start needs either a selected medium or at least one path, and is refused during a run or an
// unmount.
bool AniShredDelegate::allowsPerforming() const
{
    if (isRunning())
        return false;
    const bool medium = host() && host()->selectedMedia();
    const bool paths = m_classic && !m_classic->paths().empty();
    if (!medium && !paths)
        return false;
    return !unmountInProgress();
}

// True lets the run start now. False means either that it was refused or cancelled, or that an
// unmount is under way and unmountAllDidCompleteFor() will go on from there.
bool AniShredDelegate::shouldPerformAction(ToolController *)
{
    if (!m_classic)
        return false;
    const media::MediaPtr medium = m_classic->device();
    m_willPerform = true;
    m_sampling.setPerforming(true);
    // Free space goes ahead without a question or an unmount. This test stands before the
    // containsRoot() one, which is what lets the startup volume have its free space erased.
    if (medium && m_classic->freeSpaceOnly())
        return true;
    if (!medium && m_classic->paths().empty())
        return false;
    // Never the whole of the system's or the application's drive or volume.
    if (medium && medium->containsRoot()) {
        ui::systemBeep();
        return false;
    }
    PaneQuestion question{localized("Continue With Shred?"), medium, {}, localized("Shred"), {}};
    if (!medium)
        for (const std::string &path : m_classic->paths())
            question.paths << QString::fromStdString(path);
    const std::optional<int> answer = askPaneQuestion(host(), question);
    if (paneQuestionCancelled(answer))
        return false;
    // The answer holds only for the medium the question named. If the engine has another device by
    // now, nothing is erased.
    if (m_classic->device() != medium) {
        KRLog("shred: invalid device");
        return false;
    }
    if (medium) {
        // The volume made again after the erase: the medium's own kind and
        // name, or for a whole drive those of its first volume (a drive
        // whose volumes have none gets the product's volume).
        media::MediaPtr former = medium->hasFileSystem() ? medium : nullptr;
        // The first child with a file system wins. For a drive whose children are one without a
        // file system and then an HFS volume "Data", former becomes "Data" and the engine is given
        // its type and name.
        if (!former && medium->isWholeDisk())
            for (const media::MediaPtr &child : medium->children())
                if (child && child->hasFileSystem()) {
                    former = child;
                    break;
                }
        const std::optional<std::string> name
            = former ? former->volumeName() : std::optional<std::string>();
        m_classic->setFstype(former ? former->fsType() : media::FSType::Unknown);
        // Stays 0 when there is no former volume or its probe recorded no "fatBits".
        int fatBits = 0;
        if (former) {
            const Value::Dictionary probed = former->probedAttributes();
            if (auto it = probed.find("fatBits"); it != probed.end())
                fatBits = int(it->second.toInt64(0));
        }
        m_classic->setFatbits(fatBits);
        // A nameless volume erased by itself becomes "Untitled". For a whole drive without a
        // usable name the engine gets an empty string.
        if (name && !name->empty())
            m_classic->setVolname(QString::fromStdString(*name));
        else
            m_classic->setVolname(former == medium ? localized("Untitled") : QString());
    }
    // Files and unmounted partitions can start at once. A whole drive takes the unmount route even
    // when it is not mounted itself, since volumes on it may be.
    if (!medium || (!medium->isMounted() && !medium->isWholeDisk()))
        return true;
    setUnmountInProgress(true);
    if (helpDescription)
        helpDescription->setStringValue(localized(
            "Korvane is attempting to unmount the volume in preparation for the shred. Please "
            "wait."));
    startUnmount(medium);
    return false;
}

void AniShredDelegate::unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
{
    ToolDelegate::unmountAllDidCompleteFor(medium, failed);
    // Cleared before anything else, because allowsPerforming() refuses while it is set and
    // performOnNextTurn() is about to start the run.
    setUnmountInProgress(false);
    if (failed) {
        tools::reportUnmountFailure(*this);
        return;
    }
    performOnNextTurn();
}

// With no menu or no current item, passes stays empty, which is different from the code 0 of the
// zeros entry.
void AniShredDelegate::willStartEngine()
{
    std::optional<int> passes;
    if (m_strength && m_strength->currentIndex() >= 0)
        passes = m_strength->currentData().toInt();
    m_classic->setPasses(passes);
}

// "max" and "current" count blocks over all passes, while the amounts shown are those of one pass.
// With 3 passes, max 3000, current 1500 and size 512, that gives 500 * 512 = 256000 of 512000
// bytes, and a percentage of 0.5. A report without passes is dropped, as the divisions need at
// least one.
void AniShredDelegate::progressReport(const Value &progress)
{
    const uint64_t passes = progress["totalpasses"].toUInt64();
    if (passes < 1)
        return;
    const uint64_t blockSize = progress["size"].toUInt64();
    const uint64_t perPass = progress["max"].toUInt64() / passes;
    const uint64_t shredded = progress["current"].toUInt64() / passes * blockSize;
    const uint64_t total = perPass * blockSize;
    // The composition pictures how far the erase has come over all passes.
    if (PerformAnimationController *ac = animationController(); ac && progress["max"].toUInt64())
        ac->setPercentage(
            float(double(progress["current"].toUInt64()) / double(progress["max"].toUInt64())));
    // The names of files only where the whole volume goes.
    reportProgress(shredded, total, m_classic && !m_classic->freeSpaceOnly());
}

void AniShredDelegate::operationDidFinishSuccessfully(bool success,
                                                      const QString &message,
                                                      const QString &messageTitle)
{
    // Read before the base call, which may end the run and so change the answer.
    const bool wasRunning = isRunning();
    ToolDelegate::operationDidFinishSuccessfully(success, message, messageTitle);
    if (m_classic && !m_classic->device() && m_classic->paths().empty() && host())
        host()->updateWithMedia(nullptr);
    if (!wasRunning)
        return; // a failure before the run keeps its reason in view
    observeCompletedText(false);
    if (helpDescription)
        helpDescription->setStringValue(localized("Please select another drive to shred."));
}

// The paths are copied out first because setFiles() replaces the engine's own list. Without paths
// the base's handling applies.
void AniShredDelegate::reinitializeOperation()
{
    if (m_classic && !m_classic->paths().empty()) {
        QStringList paths;
        for (const std::string &path : m_classic->paths())
            paths << QString::fromStdString(path);
        setFiles(paths);
        return;
    }
    ToolDelegate::reinitializeOperation();
}

// The connections go before the engine, so no toggle or change of the running state reaches the
// pane while the engine is being released.
void AniShredDelegate::leavingTool()
{
    if (m_freeSpaceOnly)
        disconnect(m_freeSpaceOnly, nullptr, this, nullptr);
    QObject::disconnect(m_runningObservation);
    releaseEngine();
    ToolDelegate::leavingTool();
}

void registerShredPane()
{
    registerFileTextsCompositions();
    // The factory's order matters: makeToolView() creates the menu that awakeFromNib() fills.
    ToolInterfaceRegistry::registerInterface("AniShred", [](ToolInterface &) {
        auto *pane = new AniShredDelegate;
        QWidget *view = pane->makeToolView();
        pane->awakeFromNib();
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
