/*
 * Copies the selected drive or volume through KRDuplicateController, which is steered by a combo
 * box kept outside the view. A change of source lets the engine fill that menu, and m_validMedia
 * and the list rows are built from it, so one index names the same destination in all three.
 * Choosing a row stores the menu index and, for a new image, its path. A start then runs in
 * stages: the source is unmounted, prepareTargetDevice() settles the target, a target device is
 * unmounted too, and performOnNextTurn() begins the copy. prepareTool() has to run before a source
 * can be taken, and leavingTool() takes down what it built.
 */
#include "app/tools/duplicate/duplicatepane.h"

#include "app/applicationside.h"
#include "app/autoresize.h"
#include "app/localized.h"
#include "app/medianames.h"
#include "app/mediatablemodel.h"
#include "app/panehost.h"
#include "app/toolcontroller.h"
#include "app/toolinterface.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/filetexts/filetextscomposition.h"
#include "framework/gui/guiapplication.h"
#include "framework/product/productlogger.h"
#include "platform/bytecount.h"
#include "platform/queue.h"
#include "uikit/kitview.h"
#include "uikit/mediaiconart.h"
#include "uikit/placeholders.h"
#include "uikit/sourcelist.h"
#include "uikit/style.h"
#include "uikit/tablecells.h"
#include "uikit/textfield.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QWidget>

#include <cerrno>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace kr::app {

namespace {

constexpr uint64_t kImageSlack = 10485760;       // 10 MiB beyond the source's size
// Compared with the source's size plus kImageSlack, so a source of 2038 MiB already reaches this
// limit.
constexpr uint64_t kLargeFileSize = 2147483648u; // images from 2 GiB on

// One chooser for the whole process, created on first use. While it is empty, askImagePath() asks
// the user.
AniDuplicateDelegate::ImageChooser &imageChooser()
{
    static AniDuplicateDelegate::ImageChooser s_chooser;
    return s_chooser;
}

// Shared by the whole process like the chooser. While it is empty, statfs() decides.
std::function<bool(const QString &)> &largeFilesProbe()
{
    static std::function<bool(const QString &)> s_probe;
    return s_probe;
}

QString duplicateBytes(uint64_t count)
{
    return QString::fromStdString(humanReadableStringFromByteCount(count));
}

// The save panel: a ".dmg" file; a refused place shows its reason and the
// panel comes back.
std::optional<QString>
askImagePath(const QString &proposedName,
             const std::function<std::optional<ImageLocationRefusal>(const QString &)> &check)
{
    QString start = proposedName;
    // Ends only when the user cancels or when check() accepts the path.
    for (;;) {
        QFileDialog panel(nullptr, QString(), start, QStringLiteral("*.dmg"));
        panel.setAcceptMode(QFileDialog::AcceptSave);
        // Added when the user types a name without a suffix.
        panel.setDefaultSuffix(QStringLiteral("dmg"));
        panel.setOption(QFileDialog::ShowDirsOnly, false);
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
            return std::nullopt;
        const QString path = panel.selectedFiles().front();
        const std::optional<ImageLocationRefusal> refusal = check(path);
        if (!refusal)
            return path;
        QMessageBox::warning(nullptr, localized("Duplicate"), refusal->reason);
        // The next round opens at the refused path, so the user corrects the choice instead of
        // starting from the proposed name.
        start = path;
    }
}

// Whether the file system holding `folder` takes files of 4 GiB and more.
bool volumeSupportsLargeFiles(const QString &folder)
{
    if (largeFilesProbe())
        return largeFilesProbe()(folder);
    struct statfs fs
    {};
    // When the file system can't be queried the answer is yes: an unknown type is no reason to
    // refuse the folder.
    if (::statfs(folder.toUtf8().constData(), &fs) != 0)
        return true;
    return fs.f_type != MSDOS_SUPER_MAGIC;
}

} // namespace

AniDuplicateDelegate::AniDuplicateDelegate()
    : DuplicatePaneBase({"duplicating", "copied", "Copied %@ of %@", "Copy rate = %@/second"})
{}

// Applies to every pane from now on. An empty function brings the save dialog back, so whoever
// sets a chooser has to clear it again.
void AniDuplicateDelegate::setImageChooser(ImageChooser chooser)
{
    imageChooser() = std::move(chooser);
}

void AniDuplicateDelegate::setLargeFilesProbe(std::function<bool(const QString &)> probe)
{
    largeFilesProbe() = std::move(probe);
}

QString AniDuplicateDelegate::welcomeText()
{
    return localized("Welcome to the Duplication tool. Please select a drive or volume to copy.");
}

// The returned view has no parent, so the caller takes it over; the list and the text field are
// its children and go with it. The members are QPointers that turn null at that moment, which is
// why the other methods test them before use.
QWidget *AniDuplicateDelegate::makeToolView()
{
    auto *view = new QWidget;
    view->setObjectName("duplicateView");
    view->resize(700, 360);
    m_destinationDevices = new QListWidget(view);
    m_destinationDevices->setObjectName("destinationDevices");
    m_destinationDevices->setStyleSheet(QStringLiteral("QListWidget { background: white; }"));
    // The selection handler in prepareTool() looks at the current row alone, so there must not be
    // more than one selected row.
    m_destinationDevices->setSelectionMode(QAbstractItemView::SingleSelection);
    // Each destination as the source list shows a medium: its icon, its
    // name and size below it, centred.
    auto *cell = new ui::DeviceListCellDelegate(m_destinationDevices);
    cell->cell().setAlignment(Qt::AlignHCenter);
    m_destinationDevices->setItemDelegate(cell);
    m_destinationDevices->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_destinationDevices->setResizeMode(QListView::Adjust);
    // The destinations in the panel on the right, under the tool's header
    // height; the copy's details at the left.
    ui::setFrame(m_destinationDevices, QRectF(380, 20, 300, 260));
    // The text spans x 20 to 360 and the list 380 to 680 of the 700 wide view, which leaves gaps
    // of 20. The masks let the text take up extra width while the list keeps its own.
    setResizeMask(m_destinationDevices, Resize::LeftMargin | Resize::Height);
    m_infoText = new ui::TextField(view);
    m_infoText->setWraps(true);
    ui::setFrame(m_infoText, QRectF(20, 20, 340, 200));
    setResizeMask(m_infoText, Resize::Width | Resize::Height);
    m_view = view;
    return view;
}

void AniDuplicateDelegate::awakeFromNib()
{
    ToolDelegate::awakeFromNib();
    m_uiStrings.clear();
}

void AniDuplicateDelegate::setHelp(const QString &text)
{
    if (helpDescription)
        helpDescription->setStringValue(text);
}

// Each flag is stored before its signal goes out, so a slot that reads the property gets the new
// value. A call that changes nothing emits nothing.
void AniDuplicateDelegate::setSelectedMediaState(bool canMount, bool isMounted)
{
    if (canMount != m_selectedMediaCanMount) {
        m_selectedMediaCanMount = canMount;
        emit selectedMediaCanMountChanged(canMount);
    }
    if (isMounted != m_selectedMediaIsMounted) {
        m_selectedMediaIsMounted = isMounted;
        emit selectedMediaIsMountedChanged(isMounted);
    }
}

// An empty text removes the current warning.
void AniDuplicateDelegate::showInfo(const QString &text)
{
    if (!m_infoText)
        return;
    m_infoText->setStringValue(text);
    m_infoText->setTextColor(gui::errorTextColor());
}

// Builds what one stay in the tool needs: the menu, the entry for a new image and the engine. The
// menu has to exist before the engine is given a pointer to it.
void AniDuplicateDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    setHelp(welcomeText());
    setAbortDoneMessageText({});
    m_endText.clear();
    m_uiStrings.clear();
    showInfo({});
    m_classicPopupMenu = std::make_unique<QComboBox>();
    m_classicPopupMenu->resize(20, 20);
    // Stands for the "New Disk Image" row. The other methods recognise it by comparing pointers,
    // so this one object must be used for the whole stay.
    m_newDiskImage = std::make_shared<media::ExtFSMedia>("newDiskImage");
    m_newDiskImage->setSMARTStatus(-2);
    m_newDiskImage->setValueForKey("e_smartStatus", Value(int64_t(-2)));
    // setSelectedMedia() uses the same 512 for a new image when it compares block sizes; keep the
    // two equal.
    m_newDiskImage->setValueForKey("e_devBlockSize", Value(uint64_t(512)));
    m_classic = std::make_unique<tools::KRDuplicateController>();
    m_classic->setDelegate(this);
    // The engine gets a plain pointer while the pane keeps ownership, so the menu has to outlive
    // the engine's use of it.
    m_classic->setDevicePopup(m_classicPopupMenu.get());
    m_classic->setProgressBar(progressIndicator);
    m_classic->setCompletedText({});
    // leavingTool() cuts this connection. Without that, each further prepareTool() would add
    // another handler and one click would run setSelectedMedia() several times.
    if (m_destinationDevices)
        connect(m_destinationDevices, &QListWidget::itemSelectionChanged, this, [this] {
            // Changes the pane makes itself are not a choice by the user. Passing them on would
            // call setSelectedMedia(), which clears m_endText.
            if (m_reloading || !m_destinationDevices)
                return;
            const int row = m_destinationDevices->currentRow();
            // The current row can remain set after the selection is cleared, so the item's own
            // state is asked as well.
            const bool selected = row >= 0 && m_destinationDevices->item(row)->isSelected();
            // Row numbers are indices into m_validMedia because reloadList() adds the rows in that
            // order.
            setSelectedMedia(selected && size_t(row) < m_validMedia.size()
                                 ? m_validMedia[size_t(row)]
                                 : nullptr);
        });
}

QImage AniDuplicateDelegate::rowIcon(const media::MediaPtr &medium) const
{
    if (!medium)
        return {};
    if (medium == m_newDiskImage) {
        // Drawn once and then shared by all later calls.
        static const QImage image = ui::drawnMediaIcon(QStringLiteral("DiskImage"), 64);
        return image;
    }
    return sourceListIcon(medium);
}

QString AniDuplicateDelegate::rowName(const media::MediaPtr &medium) const
{
    if (!medium)
        return {};
    // The name is the menu's last entry, so the row reads as the engine worded it; the localized
    // text serves only while the menu is empty.
    if (medium == m_newDiskImage)
        return m_classicPopupMenu && m_classicPopupMenu->count() > 0
                   ? m_classicPopupMenu->itemText(m_classicPopupMenu->count() - 1)
                   : localized("New Disk Image");
    return mediumTitle(*medium);
}

// Rebuilds the rows from m_validMedia in order, one for each medium. m_reloading is set throughout
// so that clear() does not count as a choice.
void AniDuplicateDelegate::reloadList()
{
    if (!m_destinationDevices)
        return;
    m_reloading = true;
    m_destinationDevices->clear();
    // Rows get a width of at least 120 even while the viewport is narrower.
    const int width = std::max(m_destinationDevices->viewport()->width(), 120);
    for (const media::MediaPtr &medium : m_validMedia) {
        // A new image has no size, so its row text is the name alone, without a second line.
        const QString size = medium == m_newDiskImage ? QString() : duplicateBytes(medium->size());
        const QString name = rowName(medium);
        const QString text = size.isEmpty() ? name : QStringLiteral("%1\n%2").arg(name, size);
        auto *item = new QListWidgetItem(text);
        // The name as the source list sets it (bold; red on a failing
        // drive, black when mounted, a legible grey otherwise).
        ui::AttributedString title;
        if (medium == m_newDiskImage) {
            // A new image: no size yet, nothing mounted or failing.
            title = ui::AttributedString(text);
            ui::TextAttributes nameAttributes;
            QFont bold = QApplication::font();
            bold.setBold(true);
            nameAttributes.font = bold;
            nameAttributes.foregroundColor = QColor(Qt::black);
            nameAttributes.paragraphStyle = middleTruncatingParagraphStyle();
            title.addAttributes(nameAttributes, 0, int(name.size()));
        } else {
            title = MediaTableModel::rowTitle(name, *medium);
        }
        item->setData(ui::AttributedTitleRole, QVariant::fromValue(title));
        item->setData(ui::SelectableRole, true);
        item->setData(ui::IconRole, rowIcon(medium));
        item->setSizeHint(QSize(width, kDestinationRowHeight));
        // The list takes ownership of the item here.
        m_destinationDevices->addItem(item);
    }
    m_reloading = false;
}

// Starts over for a new source: drops the destination, hands the source to the engine and rebuilds
// the list from the engine's menu. With no source the pane goes back to its welcome text.
void AniDuplicateDelegate::selectedMediaDidChange(const media::MediaPtr &source)
{
    ToolDelegate::selectedMediaDidChange(source);
    // Without an engine there is nothing to load, so a call before prepareTool() ends here.
    if (!m_classic)
        return;
    if (m_destinationDevices) {
        // Keeps the selection handler quiet; it would clear m_endText before the test below can
        // decide whether to keep it.
        m_reloading = true;
        m_destinationDevices->clearSelection();
        m_reloading = false;
    }
    m_selectedMedia = nullptr;
    setUnmountInProgress(false);
    m_willPerform = false;
    if (m_classicPopupMenu)
        m_classicPopupMenu->clear();
    m_validMedia.clear();
    // The same source again (the engine's return to the window's selection
    // after a run, a refreshed media list): how the last run ended stays in
    // view.
    const media::MediaPtr previous = m_classic->device();
    // The previous source has to be read before setDevice() replaces it. isEqual() covers a
    // refreshed media list in which the same medium is a different object.
    const bool keepEndText = !m_endText.isEmpty() && source && previous
                             && (source == previous || source->isEqual(*previous));
    if (!keepEndText)
        m_endText.clear();
    // The engine's window calls frame each source: the old one is closed before setDevice(), and
    // windowDidLoad() follows only when there is a new source.
    m_classic->windowWillClose(nullptr);
    m_classic->setDevice(source);
    m_classic->setCompletedText({});
    setProgressMessageText({});
    if (source) {
        // The menu was emptied above, so the entries read below are those the engine adds for this
        // source.
        m_classic->windowDidLoad();
        resetUiStrings();
        m_uiStrings["duplicating"]
            = ui::fillPlaceholders(localized("Duplicating %@ (%@)"),
                                   {mediumTitle(*source), duplicateBytes(source->size())});
        QComboBox *menu = m_classicPopupMenu.get();
        // The engine's menu ends in a separator and "New Disk Image"; with
        // fewer items there is nothing to offer.
        if (menu && menu->count() >= 2) {
            // Takes out the separator so that menu indices match m_validMedia. With three devices
            // the menu has five entries; removing index 3 leaves the devices at 0 to 2 and "New
            // Disk Image" at 3. With no devices the two entries shrink to one, and only the new
            // image is offered.
            menu->removeItem(menu->count() - 2);
            m_newDiskImage->setValueForKey("e_volName",
                                           Value(menu->itemText(menu->count() - 1).toStdString()));
            const std::vector<media::MediaPtr> &devices = m_classic->devices();
            // Stops before the last entry, the new image, and also at the end of the engine's
            // devices, should that list be shorter than the menu.
            for (int i = 0; i + 1 < menu->count() && size_t(i) < devices.size(); ++i)
                m_validMedia.push_back(devices[size_t(i)]);
            m_validMedia.push_back(m_newDiskImage);
        }
        // The end of the last run takes precedence over the prompt when the same source comes
        // back.
        setHelp(keepEndText ? m_endText
                            : localized("Please select a destination drive or volume in the "
                                        "panel on the right."));
    } else {
        m_sampling.cancel();
        m_uiStrings.clear();
        setHelp(welcomeText());
    }
    showInfo({});
    reloadList();
    emit allowsPerformingChanged();
}

// Takes over the chosen destination, or none for null. m_selectedMedia stays set only if the copy
// may go ahead, and allowsPerforming() relies on that; a refusal therefore clears it and explains
// itself in the info text.
void AniDuplicateDelegate::setSelectedMedia(const media::MediaPtr &medium)
{
    m_endText.clear();
    m_selectedMedia = medium;
    // What the chosen destination allows: the root volume and hidden HFS
    // partitions are never mounted.
    setSelectedMediaState(medium && !medium->isRoot() && !medium->isHiddenHFS()
                              && medium->canMount(),
                          medium && medium->isMounted());
    showInfo({});
    const media::MediaPtr source = m_classic ? m_classic->device() : nullptr;
    if (medium && m_classicPopupMenu) {
        const auto it = std::find(m_validMedia.begin(), m_validMedia.end(), medium);
        const int index = int(it - m_validMedia.begin());
        // prepareTargetDevice() reads this index later to find the target, so menu and list must
        // agree from here on.
        m_classicPopupMenu->setCurrentIndex(index);
        if (medium == m_newDiskImage && !chooseDiskImageLocation()) {
            m_selectedMedia = nullptr;
            QPointer<AniDuplicateDelegate> self(this);
            // This can run inside the list's own selection signal, so the row is deselected on a
            // later turn. The handler then calls this method again with null, which puts the
            // prompt back. The QPointer covers a pane deleted in between.
            Queue::main().async([self] {
                if (self && self->m_destinationDevices)
                    self->m_destinationDevices->clearSelection();
            });
            emit allowsPerformingChanged();
            return;
        }
        // Drops the path of an image chosen earlier. A path that is not empty marks a run into an
        // image.
        if (medium != m_newDiskImage && m_classic)
            m_classic->setTargetPath({}); // a device, no image
    }
    // Provisional: the prompt at the end replaces it when no destination is left.
    setHelp(localized(
        "Korvane is now ready to copy your drive or volume; please click the Start button to "
        "begin."));
    if (medium && source) {
        const int scheme = source->possiblePartitionTableType();
        const uint32_t sourceBlock = source->devBlockSize();
        const uint32_t destinationBlock = medium == m_newDiskImage ? 512u : medium->devBlockSize();
        // With this scheme, unequal block sizes rule the destination out. Its row stays selected,
        // but clearing m_selectedMedia keeps the start disallowed.
        if (scheme == 2 && sourceBlock != destinationBlock) {
            m_selectedMedia = nullptr;
            showInfo(localized("Due to the disk format, duplicating to the selected destination "
                               "will result in your data not being accessible. Please use "
                               "Volume duplication instead."));
        } else if (scheme == 1 && sourceBlock < destinationBlock
                   && uint64_t(0xFFFFFFFFu) * sourceBlock
                          < uint64_t(destinationBlock) * medium->devBlockCount()) {
            // A warning only, and the destination stays chosen. With source blocks of 512 bytes
            // the limit is 4294967295 * 512 = 2199023255040 bytes, so a destination with 4096-byte
            // blocks is warned about from 536870912 blocks on. The products are formed in 64 bits
            // because they don't fit in 32.
            showInfo(localized("Duplicating to the selected destination may result in usable "
                               "space that is less than the total size of the destination. "
                               "Please use Volume duplication if possible."));
        }
    }
    if (!m_selectedMedia)
        setHelp(
            localized("Please select a destination drive or volume in the panel on the right."));
    emit allowsPerformingChanged();
}

// Tests in turn whether the folder lies on the source, whether there is room, and whether large
// files are supported; the first refusal wins and no value means the folder will do. A stat() or
// statvfs() that fails skips its own test only.
std::optional<ImageLocationRefusal>
AniDuplicateDelegate::validateImageFolder(const QString &folder) const
{
    const media::MediaPtr source = m_classic ? m_classic->device() : nullptr;
    const QByteArray where = folder.toUtf8();
    if (source) {
        // Never on the source: it is unmounted before the copy, and the image
        // would land in a bare mount-point folder or inside the source.
        struct stat st
        {};
        if (::stat(where.constData(), &st) == 0) {
            // If the source is a whole drive, the folder may lie on one of its volumes, so the
            // direct children are compared too.
            std::vector<media::MediaPtr> parts{source};
            for (const auto &child : source->children())
                parts.push_back(child);
            // st_dev is the device of the file system that holds the folder, so an equal major and
            // minor number means the folder is on that part. Parts that are not mounted are passed
            // over.
            for (const media::MediaPtr &part : parts)
                if (part->isMounted()
                    && st.st_dev == makedev(part->deviceMajor(), part->deviceMinor()))
                    return ImageLocationRefusal{
                        EINVAL,
                        localized("The selected destination is on the drive being duplicated. "
                                  "Please select a destination on another drive.")};
        }
    }
    // Without a source only the 10 MiB of slack are asked for.
    const uint64_t need = (source ? source->size() : 0) + kImageSlack;
    struct statvfs vfs
    {};
    if (::statvfs(where.constData(), &vfs) == 0) {
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize, so space
        // reserved for root is not included.
        const uint64_t available = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
        // A full volume is refused like any other that is too small.
        if (available == 0 || available - 1 < need) {
            // One byte has to stay free beyond the need. For a need of 100, 101 available bytes
            // pass, 100 give 1 missing and 60 give 41. Zero is handled apart because 0 - 1 would
            // wrap around in unsigned arithmetic.
            const uint64_t missing = available == 0 ? need : need - (available - 1);
            return ImageLocationRefusal{
                ENOSPC,
                ui::fillPlaceholders(localized("The selected destination is not large enough; "
                                               "another %@ is needed. Please select another "
                                               "destination."),
                                     {duplicateBytes(missing)})};
        }
    }
    if (need >= kLargeFileSize && !volumeSupportsLargeFiles(folder))
        return ImageLocationRefusal{EPERM,
                                    localized("The selected destination does not support large "
                                              "files. Please select a destination on another "
                                              "volume.")};
    return std::nullopt;
}

// Stores the path in the engine only after a choice was made; on false the engine's target path is
// left as it was.
bool AniDuplicateDelegate::chooseDiskImageLocation()
{
    const media::MediaPtr source = m_classic ? m_classic->device() : nullptr;
    if (!source)
        return false;
    const QString proposed = QString::fromStdString(source->displayName()) + ".dmg";
    // The folder is tested rather than the path, since the image file need not exist yet.
    auto check = [this](const QString &path) {
        return validateImageFolder(QFileInfo(path).absolutePath());
    };
    const std::optional<QString> path
        = imageChooser() ? imageChooser()(proposed, check) : askImagePath(proposed, check);
    if (!path)
        return false;
    m_classic->setTargetPath(path->toStdString());
    return true;
}

// A running unmount blocks a second start, and a destination that was ruled out counts as none.
bool AniDuplicateDelegate::allowsPerforming() const
{
    return ToolDelegate::allowsPerforming() && m_selectedMedia && !unmountInProgress();
}

// Returns false in every case, because the copy can't begin before the source is unmounted.
// unmountAllDidCompleteFor() carries on from there and starts the run itself.
bool AniDuplicateDelegate::shouldPerformAction(ToolController *)
{
    if (!m_classic || !m_classic->device())
        return false;
    const media::MediaPtr source = m_classic->device();
    m_willPerform = true;
    m_endText.clear();
    m_sampling.setPerforming(true);
    // Has to be noted before the unmount, which removes the very state it records; it decides
    // later whether the source is queued for remounting.
    m_sourceWasMounted = source->isMounted() || source->containsMountedVolumes();
    if (m_sourceWasMounted) {
        setUnmountInProgress(true);
        setHelp(localized("Korvane is attempting to unmount the volume in preparation for "
                          "duplication. Please wait."));
        startUnmount(source);
    } else {
        QPointer<AniDuplicateDelegate> self(this);
        // With nothing to unmount, the same completion is called on a later turn, so both cases
        // take one path and it never runs inside this method.
        Queue::main().async([self, source] {
            if (self)
                self->unmountAllDidCompleteFor(source, false);
        });
    }
    return false;
}

// Settles the target once the source is unmounted. True means the run can go on, either at once
// into an image or after the unmount started here for a device. False means it stops, and the
// caller ends the unmount state.
bool AniDuplicateDelegate::prepareTargetDevice()
{
    if (!m_classic || !m_classicPopupMenu)
        return false;
    const int index = m_classicPopupMenu->currentIndex();
    const media::MediaPtr source = m_classic->device();
    // The target of an earlier attempt may be mounted again before the engine lets go of it.
    if (media::MediaPtr previous = m_classic->targetDevice())
        previous->setMountAllowed(true);
    m_classic->setTargetDevice(nullptr);
    m_classic->setAbort(false);
    m_classic->setResize(false);
    const std::vector<media::MediaPtr> &devices = m_classic->devices();
    // An index within the engine's devices is a real drive or volume, which needs the user's
    // consent before it is overwritten.
    if (index >= 0 && size_t(index) < devices.size()) {
        const media::MediaPtr destination = devices[size_t(index)];
        if (!destination)
            return false;
        PaneQuestion question{
            localized("Continue With Duplication?"), destination, {}, localized("Duplicate"), {}};
        if (source && source->isEmbeddedHFSPlus())
            question.extraDescription = localized(
                "In addition the destination volume will no longer be able to start Mac OS 9. "
                "If you'd like to retain Mac OS 9 startup support, please Duplicate the "
                "complete hard disk instead of a single volume.");
        const std::optional<int> answer = askPaneQuestion(host(), question);
        // The abort flag is set before the base is told that the operation is over; nothing has
        // been unmounted on the destination yet.
        if (paneQuestionCancelled(answer)) {
            m_classic->setAbort(true);
            ToolDelegate::operationDidFinish();
            return false;
        }
        // The source may have changed while the question was open, and the consent was given for
        // the earlier one.
        if (m_classic->device() != source) {
            KRLog("dupe: invalid device");
            return false;
        }
        // Equal sizes count as well; a smaller destination, or a source without a file system,
        // leaves the flag at the false set above.
        if (source && destination->size() >= source->size() && source->hasFileSystem())
            m_classic->setResize(true);
        // The empty path tells unmountAllDidCompleteFor() to wait for the destination's unmount,
        // which comes back to it with the destination as the medium.
        m_classic->setTargetPath({});
        m_classic->setTargetDevice(destination);
        startUnmount(destination);
        return true;
    }
    // The last entry is the new image. Its path was stored when the row was chosen, so nothing is
    // left to ask or unmount.
    if (index >= 0 && index == m_classicPopupMenu->count() - 1)
        return true;
    if (index != -1)
        return false;
    // An index of -1 means the menu has no current entry, and the user is told so; other indices
    // that don't fit end quietly above.
    operationDidFinishSuccessfully(false,
                                   localized("Please select a destination and try again."),
                                   localized("Duplication Cannot Continue"));
    return false;
}

// Runs once for the source and, when copying to a device, again for the destination. The first
// pass picks the target, and the last one starts the copy.
void AniDuplicateDelegate::unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
{
    ToolDelegate::unmountAllDidCompleteFor(medium, failed);
    if (failed) {
        setUnmountInProgress(false);
        // The reason is the end text, so it stays in view.
        tools::reportUnmountFailure(*this);
        return;
    }
    const media::MediaPtr source = m_classic ? m_classic->device() : nullptr;
    if (source && medium == source) {
        // Queued before the user is asked about the destination, so a source that was mounted is
        // queued for remounting even when the answer is no.
        if (m_sourceWasMounted)
            applicationSide().queueMediaForRemount(source);
        if (!prepareTargetDevice()) {
            setUnmountInProgress(false);
            return;
        }
        if (m_classic->targetPath().empty())
            return; // the destination's unmount goes on; its end continues
    }
    // Reached when the source is unmounted and the target is an image, or when a medium other than
    // the source, such as the destination, has been unmounted.
    performOnNextTurn();
    setUnmountInProgress(false);
}

void AniDuplicateDelegate::progressReport(const Value &progress)
{
    reportProgress(progress["current"].toUInt64(), uint64_t(progress["max"].toReal()), true);
}

void AniDuplicateDelegate::operationDidFinishSuccessfully(bool success,
                                                          const QString &message,
                                                          const QString &messageTitle)
{
    if (isRunning())
        observeCompletedText(false);
    ToolDelegate::operationDidFinishSuccessfully(success, message, messageTitle);
    // Kept so that selectedMediaDidChange() can show it again when the same source returns after
    // the run.
    m_endText = endText(message, messageTitle);
}

// The engine goes first because it was given plain pointers to the menu and to this pane; the menu
// is destroyed only afterwards.
void AniDuplicateDelegate::leavingTool()
{
    releaseEngine();
    if (m_destinationDevices)
        disconnect(m_destinationDevices, nullptr, this, nullptr);
    m_newDiskImage.reset();
    m_selectedMedia.reset();
    m_validMedia.clear();
    m_classicPopupMenu.reset();
    ToolDelegate::leavingTool();
}

// The factory builds the view before awakeFromNib() and hands pane and view on together in
// PaneParts.
void registerDuplicatePane()
{
    registerFileTextsCompositions();
    ToolInterfaceRegistry::registerInterface("AniDuplicate", [](ToolInterface &) {
        auto *pane = new AniDuplicateDelegate;
        QWidget *view = pane->makeToolView();
        pane->awakeFromNib();
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
