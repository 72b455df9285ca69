#pragma once

// KRRepartitionController: the repartition tool's engine. It takes one
// device over (unmounts its volumes, keeps them unmounted and claims the
// disk through the daemon), holds its partition rows, and carries out each
// edit through the daemon in an order that keeps the data whole:
//
// - no partition is ever left without its entry: an entry is removed only
//   right before the create that replaces it, and when that create fails the
//   old entry is made again, with the same unique GUID;
// - a shift moves the data first while the old entry stays; only a complete
//   move is followed by the delete and the create at the new start. When an
//   overlapping move fails or stops, or the map change after it fails, the
//   blocks already moved go back before the old entry is kept or re-created;
// - a shrink makes the file system smaller before the map, a grow enlarges
//   the map before the file system.
//
// The engine is used bare by the pane: no window of its own; the pane reads
// its results ("result_success", "result_msg", "result_info") in the finish
// report. Units as in layoutrules.h. Main thread only.

#include "app/tools/elapsedtime/elapsedtime.h"
#include "app/tools/engines/operationcontroller.h"
#include "app/tools/repartition/layoutrules.h"
#include "media/extfsmediacontroller.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kr::tools {

// What the engine asks of the repartition pane beyond the finish reports.
class RepartitionEngineDelegate : public OperationDelegate
{
public:
    // The daemon's table answer: the pane gives it to its partition manager,
    // which hands the rows back through setVolumes(). Answers whether a
    // manager took it (no: the engine makes the rows itself).
    virtual bool tableDidUpdate(const Value &answer)
    {
        (void) answer;
        return false;
    }
    virtual bool isBusy() const { return false; }
    virtual void setCompletedAction(int action) { (void) action; }
    virtual int completedAction() const { return 0; }
    // Runs the defragment tool on the selected volume before a shrink.
    virtual void doDefrag() {}
    virtual void mediaFailure() {}
    virtual void setProgressDescription(const QString &text) { (void) text; }
    virtual void startSpinner() {}
    virtual void stopSpinner() {}
    virtual void setRunning(bool running) { (void) running; }
    // The icon chosen for a volume changed (the device's own icon when no
    // volume icon is chosen): the pane shows it in its icon views.
    virtual void selectedIconDidChange(const QImage &icon) { (void) icon; }
};

class KRRepartitionController : public KROperationController
{
    Q_OBJECT

public:
    // Action codes.
    enum Action {
        Idle = 0,
        ResetWaiting = 1,
        Resetting = 2,
        Adding = 3,
        DeleteWaiting = 4,
        Hiding = 5,
        Revealing = 7,
        ShiftWaiting = 9,
        Moving = 10,
        ResizeAfterDefrag = 11,
        Defragmenting = 12,
        Shrinking = 13,
        Growing = 14,
        Stripping = 16,
    };

    explicit KRRepartitionController(QObject *parent = nullptr);
    ~KRRepartitionController() override;

    void setDelegate(OperationDelegate *delegate) override;
    RepartitionEngineDelegate *repartitionDelegate() const { return m_repDelegate; }

    // --- Life cycle ------------------------------------------------------
    void initInternals();
    // Takes the device over: unmounts its volumes, claims it, loads the rows.
    void windowDidLoad() override;
    void windowWillClose(QWidget *closingWindow) override;
    void cleanup();
    bool hasTakenOver() const { return m_tookOver; }

    // --- Model -------------------------------------------------------------
    bool getPartitionTable();
    void initVolumeInfo();
    void setVolumes(repartition::Rows rows);
    const repartition::Rows &volumes() const { return m_volumes; }
    repartition::Scheme scheme() const { return m_scheme; }
    bool isBootcamp() const { return m_bootcamp; }
    int selectedRow() const { return m_selectedRow; }
    void setSelectedRow(int row);
    void setUserSelectedRow(int row);
    int action() const { return m_action; }
    bool isBusy() const;
    // The new volume of an add is being made (the daemon works on it off
    // the main thread).
    bool isMakingVolume() const { return m_makingVolume; }
    repartition::ButtonStates buttonStates() const;
    std::vector<repartition::FormatItem> formatItems() const { return m_formatItems; }
    // The partition memory (shared entries with the manager's when given).
    repartition::DriveMemory &driveDictionary();
    void setManagerMemory(std::function<repartition::DriveMemory()> memory)
    {
        m_managerMemory = std::move(memory);
    }
    repartition::VolumeSummary getInfoSummary();
    int64_t selectedVolumeUsedSectors();

    // --- Row text and icon ----------------------------------------------------
    // A row as the partition list shows it: its name (in `colour`, bold) and
    // BSD name over its type and size.
    struct RowString
    {
        QString name;
        QString firstLine;  // "<name> (<bsd name>)"
        QString secondLine; // "<type> : <size>"
        repartition::RowColour colour = repartition::RowColour::Disabled;
    };
    RowString partitionRowString(int row);
    // The row's icon: free space's picture; else the icon given to the
    // volume here, the medium's own icon, the unknown partition's picture.
    // Null outside the rows.
    QImage partitionRowIcon(int row);

    // --- Volume icons ------------------------------------------------------------
    // The icon files offered (".icns" in the bundle's "Icons" folder, by
    // name), loaded once.
    const QStringList &icons();
    // The folder the icons come from (none: the bundle's).
    void setIconsFolder(const QString &folder) { m_iconsFolder = folder; }
    // The chosen icon's index into icons(); -1 for the device's own icon.
    int selectedIcon() const { return m_selectedIcon; }
    void nextIcon();
    void previousIcon();
    // Wraps the choice into the icons and shows it (selectedIconDidChange).
    void setSelectedIcon();
    QImage selectedIconImage();
    // Writes the chosen icon onto the volume `bsdName` (an HFS Plus volume
    // the engine holds unmounted) and remembers it for the selected row;
    // false when no icon is chosen or the daemon refused (prevInfo tells).
    bool set_custom_icon(const std::string &bsdName);
    // The end of Customize: a changed icon goes onto the volume; reload.
    // False when the icon was refused (the result tells why, as for any
    // other operation).
    bool misc_done_action();
    // Whether the selected row's volume can be renamed and given an icon
    // (set by prepareMisc).
    bool miscEditable() const { return m_miscEditable; }

    // --- Settings of the operations -----------------------------------------
    void setMaxMinMediaSize(bool resize);
    const repartition::SizeLimits &limits() const { return m_limits; }
    void setSize(double gb);
    void setResize(double gb);
    void setFormatIndex(int index) { m_formatIndex = index; }
    void setVolumeName(const QString &name) { m_volumeName = name; }
    const repartition::ShiftLimits &shiftLimits() const { return m_shift; }
    QString operation() const { return m_operation; }

    // --- Operations (the pane's order: prepare, then start) ------------------
    bool prepareAddDelete();
    bool prepareAdd();
    bool prepareDelete();
    bool prepareHide();
    bool prepareShift();
    bool prepareShiftUp();
    bool prepareShiftDown();
    bool prepareResize();
    bool prepareResize2();
    bool prepareReset();
    bool prepareMisc();
    // Mounts the device and its volumes (the device's mounting allowed
    // again).
    void mountAll();
    // On a free row prepares the add settings; on a partition deletes it.
    void showDelete();
    void add();
    void hide();
    void shiftUp();
    void shiftDown();
    // Asks for the confirmation first (prepareResize2) unless `confirmed`:
    // the caller's own prepareResize2 has just agreed.
    void resize(bool confirmed = false);
    void reset();
    // Renames the selected volume at once; false (the result recorded as
    // for any other operation) when it could not be renamed.
    bool renameVolume(const QString &name);

    // The defragmentation before a shrink ended: the resize goes on.
    void defragDidEnd();

    // Stopping.
    void cancelWindow();
    void performClose() override;
    void stopCommand() override;

    // --- Results -----------------------------------------------------------
    bool resultSuccess() const { return m_resultSuccess; }
    QString resultMsg() const { return m_resultMsg; }
    QString resultInfo() const { return m_resultInfo; }
    void setResults(bool success, const QString &msg, const QString &info);
    void displayFailure(const QString &title, const std::optional<QString> &info = {});
    void displayResults(const Value &result);
    // Shows an alert and answers the index of the button clicked (0: the
    // first); a message box in the program, a recorder in tests.
    using AlertHook = std::function<int(
        const QString &title, const QString &message, const QStringList &buttons)>;
    static int alert(const QString &title, const QString &message, const QStringList &buttons);
    static void setAlertHook(AlertHook hook);

    // Whether "mkfs.exfat" is at hand (the "Extended FAT" item); tests set it.
    void setExFATMakerAvailable(std::optional<bool> available) { m_exfatMaker = available; }
    // The media controller (none: the process's).
    void setMediaController(std::shared_ptr<media::ExtFSMediaController> controller)
    {
        m_mediaController = std::move(controller);
    }
    std::shared_ptr<media::ExtFSMediaController> mediaController() const;
    // The clock of the shift's time estimate (none: the monotonic clock).
    void setEstimateClock(app::KRElapsedTime::Clock clock) { m_clock = std::move(clock); }

    // --- Daemon callbacks ---------------------------------------------------
    void endAsyncCommand(const Value &result) override;
    void progressReport(const Value &progress) override;
    void commandDidCancel(const Value &result) override;

private:
    // Steps.
    void startAdd();
    void continueAdd(int row);
    void continueAdd2(const Value &answer);
    bool m_makingVolume = false;
    void addFailed(const QString &title, const std::optional<QString> &info);
    void startDelete();
    void continueDelete(bool ok);
    void startHideReveal();
    void continueHideReveal(int outcome);
    void startShift();
    void startBlockMove(int64_t from, int64_t to, int64_t nblocks);
    void endShift();
    void shiftFailed(const QString &info);
    void moveBack(const QString &why);
    void endMoveBack(const Value &result);
    void startResize();
    void continueResize();
    // A shrink cannot go on when the file system answers no used space:
    // ends the operation and tells the user.
    void endWithInvalidUsedSpace();
    bool doResize();
    void continueShrink();
    void endResize(const Value &result);
    void startReset();
    void endReset(const Value &result);
    void endCommand(const Value &result);
    void operationFinished();

    // Map edits.
    bool deletePartition(int64_t number, bool update);
    bool createPartition(const std::string &name,
                         const std::string &type,
                         int64_t start,
                         int64_t nblocks,
                         const std::string &uuid = {});
    // Makes the selected row's old entry again after its replacement failed;
    // answers whether it is back.
    bool recreateOldEntry(const repartition::PartitionRow &old);
    // Has the media model probe the disk's partitions, made again under
    // the claim, as they appear.
    void probeNewPartitions();

    // Starts the daemon command `op` on `args` with this engine as its
    // delegate; its end, even that of a refused start, comes through
    // endAsyncCommand().
    void startDaemonCommand(const std::string &op, Value::Dictionary args);
    void beep();
    // A request made while the engine is `busy` is refused with a beep;
    // answers whether it was.
    bool refusedWhile(bool busy);
    void log(int level, const std::string &line);
    void unmountAll();
    void unmountAllDidComplete(const media::MediaPtr &medium, bool failure);
    void childChanged();
    void claimDidComplete(bool granted);
    // Asks before the operation; `target` says what it changes ("Continuing
    // will resize the volume 'Travel' on the drive 'Backup Disk'.").
    bool confirm(const QString &target, const QString &message, bool ignorePreference = false);
    // What the operation on the selected row changes: the row's volume and
    // its drive.
    QString selectedTarget() const;
    repartition::PartitionRow *selected();
    QString deviceName() const;

    RepartitionEngineDelegate *m_repDelegate = nullptr;
    repartition::Rows m_volumes;
    repartition::Scheme m_scheme = repartition::Scheme::None;
    bool m_bootcamp = false;
    std::vector<repartition::FormatItem> m_formatItems;
    std::optional<bool> m_exfatMaker;
    int m_selectedRow = 0;
    int m_childEvents = 0;
    int m_action = Idle;
    QString m_operation;
    std::optional<repartition::DriveMemory> m_driveInfo;
    std::function<repartition::DriveMemory()> m_managerMemory;
    repartition::SizeLimits m_limits;
    repartition::ShiftLimits m_shift;
    repartition::VolumeSummary m_summary;
    int m_formatIndex = 0;
    QString m_volumeName;
    int m_shiftDirection = 0;
    int64_t m_oldStart = 0, m_oldSize = 0, m_newStart = 0, m_newSize = 0;
    uint64_t m_pflags = 0;
    int32_t m_partno = 0;
    // The unique GUID the last delete answered.
    std::string m_removedUuid;
    QString m_prevInfo;
    bool m_resultSuccess = false;
    QString m_resultMsg, m_resultInfo;
    bool m_waitingForUnmount = false;
    bool m_exclusive = false;
    bool m_waitingForClaim = false;
    bool m_volumesWereMounted = false;
    bool m_tookOver = false;
    media::MediaPtr m_claimed;
    // The shift under way.
    repartition::PartitionRow m_shiftRow;
    int64_t m_moved = 0;
    bool m_movingBack = false;
    bool m_entryRemoved = false; // the old entry was deleted after the move
    QString m_shiftFailure;
    std::unique_ptr<app::KRElapsedTime> m_elapsed;
    std::shared_ptr<media::ExtFSMediaController> m_mediaController;
    app::KRElapsedTime::Clock m_clock;
    NotificationCenter::Observer m_claimObserver, m_childObserver, m_finishObserver;
    // Volume icons.
    QString m_iconsFolder;
    std::optional<QStringList> m_icons;
    int m_selectedIcon = -1;
    int m_savedIconIndex = -1;
    bool m_miscEditable = false;
    // Partition start to the icon given to the partition's volume here.
    std::map<int64_t, QImage> m_iconCache;
};

} // namespace kr::tools
