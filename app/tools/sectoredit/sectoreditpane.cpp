/*
 * Shows one 512-byte sector of a drive, volume or file as an editable hex table and writes it back
 * through the engine command port. Choosing a target sets the sector range; a device is also
 * unmounted and claimed before its first read, while a file is read directly. Navigation changes
 * the sector number and goes through reset(), which clamps it and schedules a delayed read into a
 * buffer. The table model keeps no bytes of its own: it shows and edits that buffer, and write()
 * sends it. Giving a device back undoes the claim and the mounting ban before its remount is
 * announced.
 */
#include "app/tools/sectoredit/sectoreditpane.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/medianames.h"
#include "app/panehost.h"
#include "app/toolcontroller.h"
#include "app/toolinterface.h"
#include "app/tools/engines/engineport.h"
#include "app/tools/engines/operationcontroller.h"
#include "media/extfsmediacontroller.h"
#include "media/mediareport.h"
#include "platform/delayedcalls.h"
#include "platform/notificationcenter.h"
#include "uikit/beep.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <QAbstractTableModel>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace kr::app {

namespace {

// Bytes per sector number, for offsets as well as lengths. A full sector fills 32 table rows of 16
// bytes, a figure numberOfRows() and cellText() rely on.
constexpr int64_t kSectorSize = 512;
// The two names are keys for delayed calls. Scheduling and cancelling must use the same key, or a
// pending read or write would outlive leavingTool().
constexpr const char *kReadSector = "readSector";
constexpr const char *kWritePhase = "writePhase";

bool isHexDigit(QChar c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives 0 for anything that is not a hex digit, so charFromHexBytes() has a defined result even
// for text that bypassed the validator.
int hexValue(QChar c)
{
    if (c >= '0' && c <= '9')
        return c.unicode() - '0';
    if (c >= 'a' && c <= 'f')
        return c.unicode() - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c.unicode() - 'A' + 10;
    return 0;
}

// The hex cells' editor: a line edit taking hexadecimal digits only.
class HexCellEditor : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget *createEditor(QWidget *parent,
                          const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override
    {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        // The base class picks the editor widget, hence the cast before a validator is set. The
        // line edit is the validator's parent, so both go away together.
        if (auto *line = qobject_cast<QLineEdit *>(editor))
            line->setValidator(new KRHexFormatter(line));
        return editor;
    }
};

} // namespace

// Invalid makes the line edit refuse the keystroke, so a wrong character never enters the cell.
// Length is not checked here and empty text passes; setCellText() deals with too few or too many
// digits.
QValidator::State KRHexFormatter::validate(QString &input, int &) const
{
    for (QChar c : input)
        if (!isHexDigit(c)) {
            ui::systemBeep();
            return Invalid;
        }
    return Acceptable;
}

// The table's data source: the pane's buffer, 16 bytes a row.
class SectorEditDelegate::TableModel : public QAbstractTableModel
{
public:
    // The pane is also the QObject parent, so the model is destroyed with it and m_pane does not
    // outlive its target.
    explicit TableModel(SectorEditDelegate *pane)
        : QAbstractTableModel(pane)
        , m_pane(pane)
    {}
    int rowCount(const QModelIndex &parent = {}) const override
    {
        // A table has no child rows, so a valid parent must give 0; the same holds for the
        // columns.
        return parent.isValid() ? 0 : m_pane->numberOfRows();
    }
    int columnCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : int(columnIdentifiers().size());
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole && role != Qt::EditRole)
            return {};
        return m_pane->cellText(index.row(), columnIdentifiers().at(index.column()));
    }
    bool setData(const QModelIndex &index, const QVariant &value, int role) override
    {
        if (role != Qt::EditRole)
            return false;
        m_pane->setCellText(index.row(), columnIdentifiers().at(index.column()), value.toString());
        const int row = index.row();
        // The whole row is announced, not just the edited cell, because the ascii column is drawn
        // from the same bytes.
        emit dataChanged(this->index(row, 0), this->index(row, columnCount() - 1));
        return true;
    }
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        Qt::ItemFlags f = QAbstractTableModel::flags(index);
        // The "hex" prefix of the identifier is what makes a column editable; address and ascii
        // stay read-only.
        if (columnIdentifiers().at(index.column()).startsWith("hex"))
            f |= Qt::ItemIsEditable;
        return f;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
            static const QStringList titles{"", "00", "04", "08", "0C", ""};
            return titles.value(section);
        }
        return {};
    }
    // A full reset rather than dataChanged, because the number of rows can differ between an empty
    // buffer, a short file tail and a full sector.
    void reload()
    {
        beginResetModel();
        endResetModel();
    }

private:
    SectorEditDelegate *m_pane;
};

const QStringList &SectorEditDelegate::columnIdentifiers()
{
    // The order fixes the column positions and must match the titles in headerData(). The names
    // themselves are matched in cellText() and setCellText(), so renaming one here means renaming
    // it there.
    static const QStringList ids{"address", "hex00", "hex04", "hex08", "hex0C", "ascii"};
    return ids;
}

SectorEditDelegate::SectorEditDelegate()
    : m_model(new TableModel(this))
{}

SectorEditDelegate::~SectorEditDelegate() = default;

QString SectorEditDelegate::maxSectorText() const
{
    return QString::fromStdString(
        media::ReportFormatters::standard().integer(uint64_t(m_maxSector)));
}

void SectorEditDelegate::setMaxSector(int64_t value)
{
    // Callers pass the sector count minus one, which is -1 for an empty target. Holding it at 0
    // keeps the clamp in reset() valid, as its lower bound may not exceed the upper.
    m_maxSector = std::max<int64_t>(0, value);
    emit maxSectorChanged();
    updateControls();
}

void SectorEditDelegate::setInProgress(bool on)
{
    m_inProgress = on;
    emit stateChanged();
    updateControls();
}

void SectorEditDelegate::setDirty(bool on)
{
    m_dirty = on;
    emit stateChanged();
    updateControls();
}

void SectorEditDelegate::updateControls()
{
    // Moving and writing are both blocked while an unmount or a write is under way. Write also
    // needs an edit that has not been saved yet.
    const bool usable = isMediaSelected() && !m_inProgress;
    for (QPushButton *b : {previousButton.data(), nextButton.data()})
        if (b)
            b->setEnabled(usable);
    if (writeButton)
        writeButton->setEnabled(usable && m_dirty);
}

void SectorEditDelegate::showWelcome()
{
    if (!helpDescription)
        return;
    helpDescription->setStringValue(
        localized("Welcome to the Korvane Sector Edit tool. You can edit the raw data of your "
                  "drives, volumes and files. This tool is recommended for expert users only."));
    ui::TextFormat::assignDescriptionAttributes(helpDescription);
}

// --- Life cycle -------------------------------------------------------------

void SectorEditDelegate::awakeFromNib()
{
    ToolDelegate::awakeFromNib();
    showWelcome();
    // The widgets must already be assigned when this runs: each one is optional, and one that is
    // null here is left without its connection.
    if (sectorTable && sectorTable->model() != m_model) {
        sectorTable->setModel(m_model);
        setTableFont();
    }
    if (sectorSlider) {
        sectorSlider->setRange(0, kSliderMaximum);
        connect(sectorSlider, &QSlider::valueChanged, this, [this] {
            // Only a change made by the user may start a read. Values set by code while the slider
            // is neither held nor focused are ignored, such as the return to 0 on a new selection.
            if (sectorSlider->isSliderDown() || sectorSlider->hasFocus())
                sectorSliderAction();
        });
        // A drag can reach sectorSliderAction() through both signals. That costs no second read,
        // since reset() replaces the pending one.
        connect(sectorSlider, &QSlider::sliderMoved, this, [this] { sectorSliderAction(); });
    }
    if (sectorText)
        connect(sectorText, &QLineEdit::returnPressed, this, [this] { sectorTextAction(); });
    if (previousButton)
        connect(previousButton, &QPushButton::clicked, this, [this] { previous(); });
    if (nextButton)
        connect(nextButton, &QPushButton::clicked, this, [this] { next(); });
    if (writeButton)
        connect(writeButton, &QPushButton::clicked, this, [this] { write(); });
    if (sectorTable)
        connect(sectorTable, &QTableView::clicked, this, [this] { sectorTableAction(); });
    connect(this, &ToolDelegate::allowsPerformingChanged, this, [this] {
        if (toolController() && toolController()->outlets().startPerform)
            toolController()->outlets().startPerform->setEnabled(allowsPerforming());
    });
    updateControls();
}

void SectorEditDelegate::setTableFont()
{
    if (!sectorTable)
        return;
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(10);
    sectorTable->setFont(font);
    // One delegate is made per hex column, with the table as parent, because a view does not take
    // ownership of its delegates.
    for (int c = 0; c < columnIdentifiers().size(); ++c)
        if (columnIdentifiers().at(c).startsWith("hex"))
            sectorTable->setItemDelegateForColumn(c, new HexCellEditor(sectorTable));
}

void SectorEditDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    // Nothing has changed by itself; the signal makes the handler connected in awakeFromNib()
    // bring the Start button up to date.
    emit allowsPerformingChanged();
}

bool SectorEditDelegate::allowsPerforming() const
{
    if (isRunning() || disabled())
        return false;
    return host() && host()->selectedMedia();
}

// Claims the current device, or releases the one claimed earlier. The claimed medium is remembered
// apart from m_device, and releasing with nothing claimed does nothing, so the release paths may
// overlap.
void SectorEditDelegate::claim(bool on)
{
    if (on) {
        m_claimed = m_device;
        if (m_claimHook)
            m_claimHook(m_device, true);
        else if (auto controller = media::ExtFSMediaController::mediaController())
            controller->claimMedia(m_device);
        return;
    }
    if (!m_claimed)
        return;
    // The claim is granted on the whole disk: release it where it was
    // granted (the medium itself or the disk above it).
    media::MediaPtr holder = m_claimed;
    // Walks from the medium up through its parents to the first one the application holds. For a
    // claimed volume this may end at its disk; if none is marked as claimed, the medium itself is
    // released.
    for (media::MediaPtr m = m_claimed; m; m = m->parent())
        if (m->claimedByApplication()) {
            holder = m;
            break;
        }
    if (m_claimHook)
        m_claimHook(holder, false);
    else if (auto controller = media::ExtFSMediaController::mediaController())
        controller->releaseClaimOnMedia(holder);
    m_claimed.reset();
}

void SectorEditDelegate::releaseDevice()
{
    claim(false);
    if (m_device)
        m_device->setMountAllowed(true);
}

void SectorEditDelegate::giveBackDevice()
{
    // Both values are taken first, because the flag is cleared below and the notification needs
    // the device. The release has to precede the post: a mount started by it would otherwise meet
    // the ban still in force.
    const media::MediaPtr device = m_device;
    const bool remount = device && m_queuedForRemount;
    releaseDevice();
    m_queuedForRemount = false;
    if (!remount)
        return;
    // The application mounts what it queued once an operation is over: the
    // editing of this device is, now that mounting is allowed again.
    Notification n;
    n.name = kOperationDidFinishNotification;
    n.object = static_cast<ToolDelegate *>(this);
    n.userInfo["cancelled"] = false;
    n.userInfo["media"] = device;
    NotificationCenter::defaultCenter().post(n);
}

void SectorEditDelegate::selectedMediaDidChange(const media::MediaPtr &medium)
{
    // Selecting the same medium again must not restart the unmounting or throw away the sector
    // being edited.
    if (medium == m_device)
        return;
    // The old device is let go while m_device still points to it. The remount flag is dropped
    // without a notification, unlike in giveBackDevice().
    releaseDevice();
    m_queuedForRemount = false;
    operationDidFinish();
    ToolDelegate::selectedMediaDidChange(medium);
    m_device = medium;
    m_sector = 0;
    setMaxSector(0);
    if (sectorText)
        sectorText->setText("0");
    if (sectorSlider)
        sectorSlider->setValue(0);
    mediaChanged();
}

void SectorEditDelegate::mediaChanged()
{
    // A medium and a file exclude each other, so the path goes before reinit() looks at what is
    // selected.
    m_filePath.clear();
    emit stateChanged();
    clear();
    reinit();
}

void SectorEditDelegate::setFile(const QString &path)
{
    // The device must be gone before the path counts: read(), write() and initInternals() look at
    // m_device first and use the path only without one.
    if (m_device) {
        giveBackDevice();
        if (host())
            host()->deselectAll();
        m_device.reset();
    }
    reinit();
    setFilePath(path);
    ToolDelegate::setFiles(path.isEmpty() ? QStringList() : QStringList{path});
    if (!path.isEmpty()) {
        showWelcome();
        setDeviceDetails();
    }
    emit stateChanged();
    updateControls();
    // Clearing last does not lose the new file's first sector, since reset() only scheduled that
    // read and it runs later.
    clear();
}

void SectorEditDelegate::setFilePath(const QString &path)
{
    if (!path.isEmpty()) {
        m_fileSize = uint64_t(std::max<qint64>(0, QFileInfo(path).size()));
        // Rounds up so that a partial last sector can be reached: 1000 bytes give (1000 + 511) /
        // 512 = 2 sectors, numbered 0 and 1.
        const int64_t sectors = int64_t((m_fileSize + kSectorSize - 1) / kSectorSize);
        setMaxSector(sectors - 1);
        m_sector = 0;
    }
    m_filePath = path;
}

void SectorEditDelegate::reinit()
{
    cancelled = false;
    if (m_device || !m_filePath.isEmpty()) {
        initInternals();
        showWelcome();
        setDeviceDetails();
    }
}

void SectorEditDelegate::initInternals()
{
    const uint64_t size = m_device ? m_device->size() : m_fileSize;
    // Counts whole sectors only and turns the count into the last index: 1,048,576 bytes are 2048
    // sectors, so the highest is 2047.
    setMaxSector(int64_t(size / kSectorSize) - 1);
}

void SectorEditDelegate::setDeviceDetails()
{
    // A medium of one sector leaves nothing to move to.
    const bool movable = m_maxSector >= 1;
    if (sectorSlider)
        sectorSlider->setEnabled(movable);
    if (sectorText)
        sectorText->setEnabled(movable);
    // A file needs no unmounting, so its first read is scheduled right away. For a device the read
    // waits for unmountAllDidCompleteFor().
    if (!m_device) {
        if (!m_filePath.isEmpty())
            reset(nullptr);
        return;
    }
    // The mounted state has to be noted before the unmount, as afterwards there is nothing left to
    // tell whether a remount is due. Mounting is forbidden before the request so that no volume
    // comes back in between.
    m_wasMounted = m_device->isMounted() || m_device->containsMountedVolumes();
    m_device->setMountAllowed(false);
    setInProgress(true);
    tools::unmountForPane(*this, m_device, m_unmountAll);
}

void SectorEditDelegate::unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
{
    // The comparison with m_device drops a late answer for a medium that is no longer selected. On
    // failure only the busy state ends: nothing is claimed, queued or read.
    if (!failed && medium && medium == m_device) {
        if (m_wasMounted) {
            applicationSide().queueMediaForRemount(m_device);
            m_queuedForRemount = true;
        }
        // The disk is claimed for the editor; a refused claim leaves it
        // working with mounting forbidden.
        claim(true);
        setInProgress(false);
        reset(nullptr);
    } else if (failed && medium == m_device) {
        setInProgress(false);
    }
    ToolDelegate::unmountAllDidCompleteFor(medium, failed);
}

bool SectorEditDelegate::cancel()
{
    setProperty("isRunning", false);
    return false;
}

void SectorEditDelegate::leavingTool()
{
    // Forgetting the confirmation makes the next session ask again. m_doWrite is cleared along
    // with the delayed call below; left set, the next press of Write would skip the question and
    // go straight to writing.
    m_warningDidDisplay = false;
    m_doWrite = false;
    DelayedCalls::main().cancel(this, kReadSector);
    DelayedCalls::main().cancel(this, kWritePhase);
    m_filePath.clear();
    m_fileSize = 0;
    m_sectorData.reset();
    reloadTable();
    m_sector = 0;
    setMaxSector(0);
    if (sectorText)
        sectorText->setText("0");
    if (sectorSlider)
        sectorSlider->setValue(0);
    // Must come before m_device is reset, because the release and the remount notification both
    // work on that pointer.
    giveBackDevice();
    m_device.reset();
    setDirty(false);
    setInProgress(false);
    ToolDelegate::leavingTool();
}

// --- Reading and navigation ------------------------------------------------------

void SectorEditDelegate::reloadTable()
{
    m_model->reload();
}

void SectorEditDelegate::clear()
{
    m_sectorData.reset();
    reloadTable();
}

// The common end of every move. Callers may leave m_sector out of range, and the clamp here
// corrects it. The sender matters only when it is the slider, whose handle is then left where the
// user put it.
void SectorEditDelegate::reset(QObject *sender)
{
    m_sector = std::clamp<int64_t>(m_sector, 0, m_maxSector);
    if (sectorText)
        sectorText->setText(QString::number(m_sector));
    if (sectorSlider && sender != sectorSlider) {
        // Blocks valueChanged, which would otherwise lead back here through sectorSliderAction()
        // when the slider has the focus.
        const QSignalBlocker quiet(sectorSlider);
        // Scales the sector to the slider's range, rounding down; a last sector of 0 is handled
        // apart to avoid dividing by zero. With a slider maximum of 1000 and last sector 1999,
        // sector 500 puts the handle at 250.
        sectorSlider->setValue(
            m_maxSector == 0 ? 0 : int(m_sector * sectorSlider->maximum() / m_maxSector));
    }
    // Each move cancels the read still waiting, so a drag or quick clicks read just the sector
    // where they pause for 0.1 seconds. The guarded pointer covers a pane deleted in the meantime.
    DelayedCalls::main().cancel(this, kReadSector);
    QPointer<SectorEditDelegate> self(this);
    DelayedCalls::main().perform(this, kReadSector, 0.1, [self] {
        if (self)
            self->readSector();
    });
}

void SectorEditDelegate::readSector()
{
    read();
    reloadTable();
    // The buffer has just been replaced, so no edit is pending any more. An edit not written
    // before moving on is gone with the old buffer.
    setDirty(false);
}

void SectorEditDelegate::read()
{
    // Emptied first, so that every early return below leaves an empty table instead of the
    // previous sector's bytes under a new number.
    m_sectorData.reset();
    Value::Dictionary args;
    const int64_t offset = m_sector * kSectorSize;
    if (m_device) {
        args = {{"dev", Value(m_device->bsdName())},
                {"addr", Value(offset)},
                {"size", Value(kSectorSize)}};
    } else if (!m_filePath.isEmpty()) {
        // The last sector of a file may be short: with 1000 bytes, sector 1 starts at 512 and only
        // 488 bytes are asked for. An empty file has nothing left and is not read.
        const int64_t left = int64_t(m_fileSize) - offset;
        if (left <= 0)
            return;
        args = {{"dev", Value(m_filePath.toStdString())},
                {"addr", Value(offset)},
                {"size", Value(std::min(kSectorSize, left))}};
    } else {
        return;
    }
    const Value answer
        = tools::EngineCommandPort::current().call("readSector:", {Value(std::move(args))});
    if (!answer["error"].toString().empty() || !answer.isDictionary()) {
        ui::systemBeep();
        return;
    }
    m_sectorData = answer["data"].toData();
}

void SectorEditDelegate::next()
{
    if (cancelled) {
        ui::systemBeep();
        return;
    }
    // No range check is needed here or in previous(): reset() turns a step past the last sector,
    // or down to -1, into the nearest valid one.
    ++m_sector;
    reset(nextButton);
}

void SectorEditDelegate::previous()
{
    if (cancelled) {
        ui::systemBeep();
        return;
    }
    --m_sector;
    reset(previousButton);
}

void SectorEditDelegate::sectorTextAction()
{
    if (cancelled) {
        ui::systemBeep();
        return;
    }
    // Text that is not a number converts to 0 and so leads to the first sector; a number too high
    // for the target ends at the last one.
    m_sector = sectorText ? sectorText->text().trimmed().toLongLong() : 0;
    reset(sectorText);
}

void SectorEditDelegate::sectorSliderAction()
{
    if (cancelled) {
        ui::systemBeep();
        return;
    }
    if (!sectorSlider)
        return;
    // The reverse of the scaling in reset(), also rounding down, so the two do not always agree.
    // With maximum 1000 and last sector 1999, position 250 gives sector 499, which would scale
    // back to 249 and pull the handle from under the mouse.
    m_sector = int64_t(sectorSlider->value()) * m_maxSector / std::max(1, sectorSlider->maximum());
    reset(sectorSlider);
}

void SectorEditDelegate::sectorTableAction()
{
    if (cancelled)
        ui::systemBeep();
}

// --- Writing ----------------------------------------------------------------------

void SectorEditDelegate::write()
{
    if (cancelled) {
        ui::systemBeep();
        return;
    }
    // Runs in two passes. The first asks for confirmation, shows the busy state and schedules this
    // method again; the second, told apart by m_doWrite, makes the call. Declining leaves
    // m_warningDidDisplay unset, so the next press asks again.
    if (!m_doWrite) {
        if (!m_warningDidDisplay) {
            // What the edit writes to: the drive or volume, or the file.
            const QString target
                = m_device ? localized("Continuing will write to %1.").arg(targetPhrase(*m_device))
                           : localized("Continuing will write to the file '%1'.")
                                 .arg(QFileInfo(m_filePath).fileName());
            if (!tools::askBeforeRun(
                    localized("Continue With Sector Edit?"),
                    localized("Edit"),
                    localized("Editing raw disk sectors may lead to significant data corruption. "
                              "Please make sure you have a current backup of your data. (This "
                              "confirmation will appear only once per editing session.)"),
                    target))
                return;
            m_warningDidDisplay = true;
        }
        // The busy state shows before the daemon call.
        m_doWrite = true;
        setInProgress(true);
        QPointer<SectorEditDelegate> self(this);
        // The zero delay returns to the event loop first, which lets the window draw the busy
        // state before the port call.
        DelayedCalls::main().perform(this, kWritePhase, 0.0, [self] {
            if (self)
                self->write();
        });
        return;
    }
    // Cleared before anything can fail, so the next press starts with the first pass again.
    m_doWrite = false;
    if (!m_sectorData) {
        ui::systemBeep();
    } else {
        const std::string dev = m_device ? m_device->bsdName() : m_filePath.toStdString();
        const Value answer = tools::EngineCommandPort::current().call(
            "writeSector:",
            {Value::dictionary({{"dev", Value(dev)},
                                {"addr", Value(m_sector * kSectorSize)},
                                {"data", Value(*m_sectorData)}})});
        // After an error the sector stays dirty, which keeps Write enabled for another try without
        // retyping the edit.
        if (!answer.isDictionary() || !answer["error"].toString().empty())
            ui::systemBeep();
        else
            setDirty(false);
    }
    setInProgress(false);
}

// --- Table ------------------------------------------------------------------------

int SectorEditDelegate::numberOfRows() const
{
    // A sector of 512 bytes or more shows 32 rows. Less gives size / 16 + 1, so 100 bytes take 7
    // rows and an empty buffer still shows one blank row.
    const size_t size = m_sectorData ? m_sectorData->size() : 0;
    return size >= size_t(kSectorSize) ? 32 : int(size / 16 + 1);
}

QString SectorEditDelegate::cellText(int row, const QString &column) const
{
    const size_t size = m_sectorData ? m_sectorData->size() : 0;
    if (row < 0 || row > 31 || size_t(row) * 16 >= size)
        return {};
    // Zero-filled, so a row that the data ends in is padded: the positions past the end show as 00
    // in the hex columns and as dots in the ascii column.
    uint8_t bytes[16] = {};
    for (size_t i = 0; i < 16 && size_t(row) * 16 + i < size; ++i)
        bytes[i] = (*m_sectorData)[size_t(row) * 16 + i];
    // The offset of the row's first byte within the sector, in hexadecimal: row 31 gives 31 * 16 =
    // 496, shown as 1f0.
    if (column == "address")
        return QString::asprintf("%3x", row * 16);
    if (column == "ascii") {
        QString text;
        for (uint8_t b : bytes)
            text += b >= 32 && b <= 127 ? QChar(b) : QChar('.');
        return text;
    }
    static const QStringList groups{"hex00", "hex04", "hex08", "hex0C"};
    const int group = int(groups.indexOf(column));
    if (group < 0)
        return {};
    // Each hex column covers four bytes: hex08 is group 2 and starts at byte 8 of the row.
    const uint8_t *b = bytes + group * 4;
    return QString::asprintf("%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
}

uint8_t SectorEditDelegate::charFromHexBytes(QChar high, QChar low)
{
    // The high digit fills the upper four bits: 'a' and 'F' give 10 << 4 | 15 = 175, or 0xaf.
    return uint8_t(hexValue(high) << 4 | hexValue(low));
}

void SectorEditDelegate::setCellText(int row, const QString &column, const QString &text)
{
    static const QStringList groups{"hex00", "hex04", "hex08", "hex0C"};
    const int group = int(groups.indexOf(column));
    if (group < 0)
        return;
    // Position of the group's first byte in the buffer: row 2, column hex08 is 2 * 16 + 2 * 4 =
    // 40. The max keeps a negative row from wrapping in the unsigned type before it is refused
    // below.
    const size_t offset = size_t(std::max(0, row)) * 16 + size_t(group) * 4;
    if (!m_sectorData || row < 0 || offset >= m_sectorData->size()) {
        ui::systemBeep();
        return;
    }
    setDirty(true);
    int digit = 0;
    // Takes two digits per byte and fills up with zeros, beeping for each byte that lacked digits:
    // "12345" stores 12 34 50 00. The buffer is never extended, so a group cut off by the end of a
    // file changes only the bytes that exist.
    for (size_t i = 0; i < 4 && offset + i < m_sectorData->size(); ++i) {
        const int left = int(text.size()) - digit;
        uint8_t byte = 0;
        if (left >= 2) {
            byte = charFromHexBytes(text[digit], text[digit + 1]);
            digit += 2;
        } else if (left == 1) {
            byte = charFromHexBytes(text[digit], QChar('0'));
            digit += 1;
            ui::systemBeep();
        } else {
            ui::systemBeep();
        }
        (*m_sectorData)[offset + i] = byte;
    }
    // Digits beyond the eight of a full group are ignored with a beep. A group cut short by the
    // end of the data stays silent, as its cell shows eight digits anyway.
    if (digit < text.size() && offset + 4 <= m_sectorData->size())
        ui::systemBeep();
}

// --- Interface --------------------------------------------------------------------

void registerSectorEditPane()
{
    // The factory only builds the widgets and hands them to the pane's pointers. Signals, model
    // and font follow in awakeFromNib(), so a control added here also needs its connection there.
    ToolInterfaceRegistry::registerInterface("AniSectedit", [](ToolInterface &) {
        auto *pane = new SectorEditDelegate;
        auto *view = new QWidget;
        view->setObjectName("sectorEditView");
        view->resize(700, 360);
        auto *layout = new QVBoxLayout(view);
        layout->setContentsMargins(20, 76, 20, 12);
        pane->sectorTable = new QTableView(view);
        pane->sectorTable->setObjectName("sectorTable");
        pane->sectorTable->verticalHeader()->setVisible(false);
        pane->sectorTable->verticalHeader()->setDefaultSectionSize(16);
        pane->sectorTable->horizontalHeader()->setStretchLastSection(true);
        layout->addWidget(pane->sectorTable, 1);
        auto *row = new QHBoxLayout;
        pane->previousButton = new QPushButton(localized("Previous"), view);
        pane->nextButton = new QPushButton(localized("Next"), view);
        pane->sectorText = new QLineEdit("0", view);
        pane->sectorText->setObjectName("sectorText");
        pane->sectorText->setMaximumWidth(140);
        pane->sectorSlider = new QSlider(Qt::Horizontal, view);
        pane->sectorSlider->setObjectName("sectorSlider");
        pane->writeButton = new QPushButton(localized("Write"), view);
        row->addWidget(pane->previousButton);
        row->addWidget(pane->sectorText);
        row->addWidget(pane->nextButton);
        row->addWidget(pane->sectorSlider, 1);
        row->addWidget(pane->writeButton);
        layout->addLayout(row);
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
