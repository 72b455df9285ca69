#pragma once

// AniDefragDelegate: the Defragment tool's pane. For a selected HFS+ volume
// it lets its engine (KRDefragmentController) claim the volume and load its
// block map and fragmentation figures through the daemon, and shows them on
// two tabs: "Volume Fragmentation" (the block map with its scrub strip, the
// legend and a verdict line) and "File Fragmentation" (the fragmented
// files). It decides whether the volume may be defragmented, asks with or
// without a preceding disk check, unmounts the volume, runs the engine's
// defragmentation while feeding the animation with the platter and move
// images, and after the run waits for the volume to come back and shows its
// new map. It also serves runs the user did not start (the repartition
// tool's compaction before a resize).
//
// Main thread only; file reports are converted on the list's serial queue
// "defrag.files".

#include "app/tooldelegate.h"
#include "app/tools/defrag/defragimages.h"
#include "app/tools/defrag/defragview.h"
#include "app/tools/defrag/fragmentedlist.h"
#include "app/tools/engines/defragmentcontroller.h"
#include "media/extfsmediacontroller.h"
#include "platform/notificationcenter.h"

#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTableView>

#include <functional>
#include <memory>

namespace kr::ui {
class GradientTabBar;
class KRLegendColorView;
class QMProgressSpinner;
class TextField;
} // namespace kr::ui

namespace kr::app {

class AniDefragDelegate : public ToolDelegate,
                          public tools::DefragEngineDelegate,
                          public tools::DefragMapReceiver
{
    Q_OBJECT
    Q_PROPERTY(bool noFreeSpace READ noFreeSpace NOTIFY allowsPerformingChanged)
    Q_PROPERTY(bool isMediaMounted READ isMediaMounted NOTIFY allowsPerformingChanged)

public:
    // The defragment tool's identifier (the action playlist's tool).
    static constexpr const char *kToolIdentifier = "F3123E33-FD3C-4232-8E22-D67A9E507E05";

    // Builds the pane's view in `view` (owned by its caller).
    explicit AniDefragDelegate(QWidget *view, QObject *parent = nullptr);
    ~AniDefragDelegate() override;

    // --- Outlets ------------------------------------------------------------
    QPointer<KRDefragView> diskMapView;
    QPointer<KRDefragScrollView> scrollView;
    QPointer<DefragScrubView> scrubView;
    QPointer<ui::KRLegendColorView> colorFree, colorUsed, colorHeader, colorFragmented;
    QPointer<ui::QMProgressSpinner> loadProgress;
    QPointer<ui::TextField> loadProgressMsg;
    QPointer<QTableView> fileFragmentsTableView;
    QPointer<ui::GradientTabBar> tabBar;
    QPointer<QStackedWidget> tabView;
    QPointer<QWidget> volumeFragView, fileFragView;

    // --- Tool life ------------------------------------------------------------
    void awakeFromNib() override;
    void prepareTool() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    bool allowsPerforming() const override;
    bool shouldPerformAction(ToolController *tool) override;
    void unmount(const media::MediaPtr &medium);
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override;
    void runTool() override {}
    bool supportsVolume(const media::MediaPtr &medium) const override;
    QString unsupportedVolumeReason(const media::MediaPtr &medium) const override;
    void willPerformAction() override;
    void performActionWithAC(PerformAnimationController *controller) override;
    bool cancel() override;
    void leavingTool() override;
    void showScrubView(bool show);
    void volumeDidMount(const media::MediaPtr &medium);

    // --- Rules ----------------------------------------------------------------
    bool canDefragMedia(const media::MediaPtr &volume) const;
    bool allowDefragOfMedia(const media::MediaPtr &volume) const;
    static bool systemSupportsLiveDefrag();

    // --- From the engine ------------------------------------------------------
    ToolEngine *classic() const override { return m_classic.get(); }
    tools::KRDefragmentController *engine() const { return m_classic.get(); }
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;
    void reinitializeOperation() override;
    void unmountAllDidComplete(const media::MediaPtr &medium, bool failed)
    {
        unmountAllDidCompleteFor(medium, failed);
    }
    bool hasStopPerform() const override;
    bool stopPerformEnabled() const override;
    void setStopPerformEnabled(bool enabled) override;
    void fileFound(const Value &file) override;
    bool implementsDefragWillStart() const override { return true; }
    void defragWillStart() override;
    bool isRunByUser() const override { return ToolDelegate::isRunByUser(); }
    // Block moves of a run (the pane is then the engine's map receiver).
    void updateDiskMapFrom(qint64 from, qint64 to, qint64 blocks, bool update) override;

    void disableStopPerformButton() { setStopPerformEnabled(false); }
    void enableStopPerformButton() { setStopPerformEnabled(true); }
    bool isMediaMounted() const;

    // --- State ----------------------------------------------------------------
    bool noFreeSpace() const { return m_noFreeSpace; }
    bool unmountInProgress() const { return m_unmountInProgress; }
    bool wasMounted() const { return m_wasMounted; }
    double scrubDefragViewSpacing() const { return m_scrubDefragViewSpacing; }
    FragmentedFileList *fileList() const { return m_files; }
    uint64_t numberOfFragmentedFiles() const;
    DefragAnimationImages *images() const { return m_images; }
    bool waitingForMount() const { return m_waitingForMount; }
    QString verdict() const;

    // --- Services (replaceable by tests) --------------------------------------
    // Installed memory in bytes (the machine facts by default).
    std::function<uint64_t()> physicalMemory;
    // The media model the claims and unmounts go through (none: the
    // process's).
    void setMediaController(std::shared_ptr<media::ExtFSMediaController> controller);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void layoutViews();
    void setHelpText(const QString &text);
    void setVerdict(const QString &text);
    void loadingBitmapChanged(bool loading);
    void fragmentationLevelChanged();
    void observeMounts(bool on);
    void clearFiles();
    void setUnmountInProgress(bool on);

    QWidget *m_view;
    std::unique_ptr<tools::KRDefragmentController> m_classic;
    std::shared_ptr<media::ExtFSMediaController> m_mediaController;
    FragmentedFileList *m_files = nullptr;
    DefragAnimationImages *m_images = nullptr;
    QPointer<QLabel> m_messageField;
    QPointer<QLabel> m_legendLabels[4];
    double m_scrubDefragViewSpacing = 0;
    bool m_unmountInProgress = false;
    bool m_wasMounted = false;
    bool m_noFreeSpace = false;
    bool m_waitingForMount = false;
    // The run began before the map had loaded: its pictures wait for it.
    bool m_imagesAwaitMap = false;
    NotificationCenter::Observer m_mountObservers[2];
    QMetaObject::Connection m_defaultsObservation;
};

// Registers the Defragment tool's interface ("AniDefrag") and its animation
// ("defrag") with the main application.
void registerDefragPane();

} // namespace kr::app
