#pragma once

// KRDefragmentController: loads the block map and fragmentation figures of
// one HFS+ volume for the Defragment pane, and runs its defragmentation
// through the daemon (which runs krdefrag under this client's claim),
// optionally after a quick boot-zone surface check and a verification.
// While it defragments, every extent move becomes a sentence with a time
// estimate and a map update. Run for the repartition tool (not by the user)
// it compacts the volume instead and loads no map by itself.
//
// It asks for an exclusive claim on the volume when a medium is set up and
// releases it at tear-down; when the claim goes through the daemon, the
// medium's first load waits until the claim is answered.

#include "app/tools/elapsedtime/elapsedtime.h"
#include "app/tools/engines/operationcontroller.h"
#include "media/extfsmediacontroller.h"

#include <QByteArray>
#include <QLabel>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kr::tools {

// Posted by the map view when its size changed (object: the view's
// DefragMapReceiver pointer).
inline constexpr const char *kDiskMapViewDidChange = "KRDiskMapViewDidChange";

// Whatever the engine's "diskMapView" is: the block map view (which takes
// whole maps), or during a defragmentation the pane (which takes moves).
class DefragMapReceiver
{
public:
    virtual ~DefragMapReceiver() = default;
    // True for the block map view.
    virtual bool isDefragView() const { return false; }
    virtual void setData(const QByteArray &data) { (void) data; }
    virtual void setTotalBlocks(qint64 blocks) { (void) blocks; }
    virtual void setReservedZoneLastBlock(qint64 block) { (void) block; }
    virtual void adjustDiskMapViewSize() {}
    // Scrolls to the view's own origin and redraws.
    virtual void scrollToOrigin() {}
    virtual void redisplay() {}
    // One move during a defragmentation, in map cells.
    virtual void updateDiskMapFrom(qint64 from, qint64 to, qint64 cells, bool update)
    {
        (void) from;
        (void) to;
        (void) cells;
        (void) update;
    }
};

// What the defragment engine asks of its pane beyond the finish report.
class DefragEngineDelegate : public OperationDelegate
{
public:
    // One fragmented file of a load with figures (the daemon's record).
    virtual void fileFound(const Value &file) { (void) file; }
    virtual bool implementsDefragWillStart() const { return false; }
    virtual void defragWillStart() {}
    // False when the pane runs for the repartition tool.
    virtual bool isRunByUser() const { return true; }
};

// The time-remaining estimate of a run: a percentage of a total of 100 in,
// a sentence out.
class DefragTimeEstimate
{
public:
    virtual ~DefragTimeEstimate() = default;
    virtual void reset() = 0;
    virtual void setUnitSample(uint64_t done, uint64_t total) = 0;
    virtual QString sentenceValue() const = 0;
};

// The estimate over the application's time-remaining estimator: the overall
// rate since the first sample of the run.
class ElapsedTimeEstimate : public DefragTimeEstimate
{
public:
    // `clock` as the estimator takes it (none: the monotonic clock).
    explicit ElapsedTimeEstimate(app::KRElapsedTime::Clock clock = {});
    void reset() override;
    void setUnitSample(uint64_t done, uint64_t total) override;
    QString sentenceValue() const override;

private:
    app::KRElapsedTime m_time;
};

class KRDefragmentController : public KROperationController
{
    Q_OBJECT
    Q_PROPERTY(bool loadingBitmap READ loadingBitmap NOTIFY loadingBitmapChanged)
    Q_PROPERTY(
        double fragmentationLevel READ usedSpaceFragmentation NOTIFY fragmentationLevelChanged)
    Q_PROPERTY(qulonglong totalBlocks READ totalBlocks WRITE setTotalBlocks)
    Q_PROPERTY(int zoom READ zoom WRITE setZoom)
    Q_PROPERTY(bool fsck READ fsck WRITE setFsck)
    Q_PROPERTY(QWidget *scrollView READ scrollView WRITE setScrollView)
    Q_PROPERTY(QLabel *messageField READ messageField WRITE setMessageField)

public:
    using KROperationController::KROperationController;
    ~KRDefragmentController() override;

    // --- Keys ------------------------------------------------------------------
    DefragMapReceiver *diskMapView() const { return m_diskMapView; }
    void setDiskMapView(DefragMapReceiver *receiver) { m_diskMapView = receiver; }
    QWidget *scrollView() const { return m_scrollView; }
    void setScrollView(QWidget *view) { m_scrollView = view; }
    QLabel *messageField() const { return m_messageField; }
    void setMessageField(QLabel *field) { m_messageField = field; }
    uint64_t totalBlocks() const { return m_totalBlocks; }
    void setTotalBlocks(uint64_t blocks) { m_totalBlocks = blocks; }
    int zoom() const { return m_zoom; }
    void setZoom(int zoom) { m_zoom = zoom; }
    int targetZoom() const { return m_targetZoom; }
    bool fsck() const { return m_fsck; }
    void setFsck(bool on) { m_fsck = on; }
    bool loadingBitmap() const { return m_loadingBitmap; }
    double usedSpaceFragmentation() const { return m_fragmentationLevel; }
    double totalSpaceFragmentation() const { return m_fragTotalLevel; }
    bool repartActive() const { return m_repartActive; }
    bool waitingForClaim() const { return m_waitingForClaim; }

    // The media controller that grants the claim (none: the process's).
    void setMediaController(std::shared_ptr<media::ExtFSMediaController> controller)
    {
        m_mediaController = std::move(controller);
    }

    // The estimate of each run: made by the installed maker, else the
    // default one over the time-remaining estimator.
    using EstimateMaker = std::function<std::unique_ptr<DefragTimeEstimate>()>;
    static void setEstimateMaker(EstimateMaker maker);
    static std::unique_ptr<DefragTimeEstimate> defaultEstimate(app::KRElapsedTime::Clock clock
                                                               = {});

    // --- Operations --------------------------------------------------------
    void windowDidLoad() override;
    void loadBitmap(bool withFigures);
    // Stops a running load (waiting a moment), then loads without figures.
    void loadBitmap();
    void stopBitmapLoad();
    void doDefragment();
    void stopCommand() override;
    void performClose() override;
    void windowWillClose(QWidget *closingWindow) override;
    // The map view's size changed: a new load when `view` is the map view.
    void diskMapViewChanged(DefragMapReceiver *view);

    void progressReport(const Value &progress) override;
    void endAsyncCommand(const Value &result) override;
    void commandDidCancel(const Value &result) override;

signals:
    void loadingBitmapChanged(bool loading);
    void fragmentationLevelChanged(double level);

private:
    void setLoadingBitmap(bool loading);
    void setLevels(double used, double total);
    void startDefrag();
    void startScan();
    void continueDefrag();
    void startFsck();
    void runDefrag();
    void displayBitmapWithResults(const Value &results);
    void endWith(const Value &result);
    void volumeWillUnmount(const media::MediaPtr &medium);
    void claimDidComplete(const media::MediaPtr &medium);
    void setStopEnabled(bool enabled);
    void showMessage(const QString &text);
    std::shared_ptr<media::ExtFSMediaController> mediaController() const;
    DefragEngineDelegate *defragDelegate() const;

    DefragMapReceiver *m_diskMapView = nullptr;
    QPointer<QWidget> m_scrollView;
    QPointer<QLabel> m_messageField;
    std::unique_ptr<DefragTimeEstimate> m_elapsedTime;
    uint64_t m_totalBlocks = 0;
    double m_fragmentationLevel = 0;
    double m_fragTotalLevel = 0;
    int m_targetZoom = 0;
    int m_zoom = 0;
    bool m_loadingBitmap = false;
    bool m_repartActive = false;
    bool m_waitingForClaim = false;
    // The first load of a medium waits for its claim.
    bool m_loadAfterClaim = false;
    bool m_claimed = false;
    bool m_fsck = false;
    bool m_waitingForFsck = false;
    bool m_fsckFailed = false;
    bool m_scanCheck = false;
    media::MediaPtr m_claimedMedium;
    std::shared_ptr<media::ExtFSMediaController> m_mediaController;
    NotificationCenter::Observer m_mapObserver;
    NotificationCenter::Observer m_unmountObserver;
    NotificationCenter::Observer m_claimObserver;
};

} // namespace kr::tools
