#pragma once

// RepartitionDelegate: the Repartition tool's pane. It shows the selected
// drive as a pie with a partition menu and the type and size of the selected
// partition, offers Add or Delete, Hide or Reveal, Shift, Resize, Customize
// and Reset, collects an action's settings in a strip that slides in under
// the pie, and hands the work to the repartition engine, which owns the
// rules and the order of the daemon's steps. The pane makes the partition
// manager both share when the engine delivers the first table.
//
// The tool's ordinary Start path is not used: the pane's own Start button
// runs the prepared action. Main thread only.

#include "app/tooldelegate.h"
#include "app/tools/repartition/partitionmanager.h"
#include "app/tools/repartition/repartitioncontroller.h"
#include "app/tools/repartitionpane/repartitionwindowcontroller.h"
#include "platform/notificationcenter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>

#include <functional>
#include <memory>

namespace kr::ui {
class PieChartDriveView;
class ProgressbarWithPercentage;
class QMProgressSpinner;
} // namespace kr::ui

namespace kr::app {

// Whether free space of `freeBlocks` after a shrunk partition is worth the
// offer of a new volume: more than 20 MiB once a 128 MiB reserve (when there
// is that much) is taken off.
bool offersNewVolume(int64_t freeBlocks);

class RepartitionDelegate : public ToolDelegate, public tools::RepartitionEngineDelegate
{
    Q_OBJECT
    Q_PROPERTY(QString selectedVolumeName READ selectedVolumeName NOTIFY selectedVolumeNameChanged)
    Q_PROPERTY(QImage volumeIcon READ volumeIcon NOTIFY volumeIconChanged)

public:
    // Action codes shared with the engine.
    enum Action {
        None = 0,
        Add = 3,
        Delete = 4,
        Shift = 9,
        Resize = 11,
        Shrunk = 13,
        Customize = 15
    };

    // Builds the pane's controls in `view` (owned by its caller).
    explicit RepartitionDelegate(QWidget *view, QObject *parent = nullptr);
    ~RepartitionDelegate() override;

    // --- Outlets ------------------------------------------------------------
    QPointer<QWidget> repartitionView;
    QPointer<ui::PieChartDriveView> pieChart;
    QPointer<QComboBox> tvName;
    QPointer<QLabel> tvPartitionType, tvSize, tvSpaceUsed;
    // The row of the five action buttons.
    QPointer<QWidget> rpToolButtons;
    QPointer<QPushButton> tvAddButton, tvHideButton, tvShiftButton, tvResizeButton,
        tvCustomizeButton;
    QPointer<QPushButton> resetButton, cancelButton, startButton;
    QPointer<QWidget> settingsStrip;
    QPointer<QWidget> addToolView, shiftToolView, resizeToolView, customizeToolView;
    QPointer<QLineEdit> nameText, sizeText, resizeText, miscVolumeName;
    QPointer<QSlider> sizeSlider, resizeSlider, shiftSlider;
    QPointer<QComboBox> formatType;
    QPointer<QLabel> shiftSliderText, creatingSpaceText;
    // The selected partition's icon beside the partition menu.
    QPointer<QLabel> volumeIconView;
    // Add: the new volume's icon with the buttons that step through the
    // volume icons; Resize: the volume's icon; Customize: the same icon
    // controls as Add.
    QPointer<QWidget> addIcon;
    QPointer<QLabel> iconView, resizeIcon, miscIconView;
    QPointer<QPushButton> addPreviousIconButton, addNextIconButton;
    QPointer<QPushButton> miscPreviousIconButton, miscNextIconButton;
    QPointer<QCheckBox> bootCapableButton, miscBootCapableButton;
    // The unit of the size fields.
    QPointer<QLabel> sizeUnitLabel, resizeUnitLabel;
    // Shift: to the start or the end of the free space.
    QPointer<QPushButton> moveToStartButton, moveToEndButton;
    QPointer<ui::QMProgressSpinner> addSpinner, resizeSpinner, customizeSpinner;
    // The strip's progress line while an action runs: its title and bar.
    QPointer<QWidget> progressLine;
    QPointer<QLabel> progressName;
    QPointer<ui::ProgressbarWithPercentage> progressBar;

    // The tool's controller in the main window, which shows the settings
    // strip and runs the Defragment tool (none: the pane lays the strip out
    // in its own view).
    void setWindowController(RepartitionController *controller);
    RepartitionController *windowController() const { return m_windowController; }

    // --- Tool life ------------------------------------------------------------
    void prepareTool() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    void leavingTool() override;
    bool shouldPerformAction(ToolController *) override { return false; }
    void runTool() override {}
    bool cancel() override { return false; }
    void reinitializeOperation() override {}
    bool supportsVolume(const media::MediaPtr &) const override { return false; }

    // --- The engine's reports ---------------------------------------------------
    ToolEngine *classic() const override { return m_classic.get(); }
    tools::KRRepartitionController *engine() const { return m_classic.get(); }
    repartition::PartitionManager *manager() const { return m_pm.get(); }
    bool tableDidUpdate(const Value &answer) override;
    bool isBusy() const override { return ToolDelegate::isBusy(); }
    void setCompletedAction(int action) override { m_completedAction = action; }
    int completedAction() const override { return m_completedAction; }
    void doDefrag() override;
    void mediaFailure() override;
    void setProgressDescription(const QString &text) override;
    void startSpinner() override;
    void stopSpinner() override;
    void setRunning(bool running) override { setIsRunning(running); }
    void selectedIconDidChange(const QImage &icon) override;
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;

    // --- Actions ------------------------------------------------------------------
    void addDeleteAction(bool fromButton = true);
    void showHideAction();
    void shiftAction();
    void resizeAction();
    void customizeAction();
    void resetAction();
    void cancelAction();
    void performAction();
    void shiftSliderAction();
    void moveToStartAction();
    void moveToEndAction();
    void nextIcon();
    void previousIcon();
    // The unit label of the size fields.
    static QString resizeLabel();
    // The Defragment tool's run before a resize ended.
    void defragDone();

    // --- State ----------------------------------------------------------------------
    int action() const { return m_action; }
    bool inSubview() const { return m_inSubview; }
    bool shiftUp() const { return m_shiftUp; }
    QString helpText() const;
    QString endMessage() const { return m_endMessage; }
    QString selectedVolumeName() const { return m_selectedVolumeName; }
    QImage volumeIcon() const { return m_volumeIcon; }
    // The title of the strip's progress line ("Add Progress:", ...).
    QString progressTitle() const;
    void mediaChanged(int64_t row);
    void updateTvFields();

    // --- Services (replaceable by tests) ---------------------------------------
    // The failure alert (title, text).
    std::function<void(const QString &, const QString &)> alert;
    // A question with two buttons; answers whether the first was clicked.
    std::function<bool(const QString &, const QString &, const QString &, const QString &)> ask;
    // The media model the engine and manager use (none: the process's).
    std::shared_ptr<media::ExtFSMediaController> mediaController;
    // The memory file (empty: the application's).
    std::string driveInfoFile;
    // The folder of the volume icons (empty: the bundle's).
    QString iconsFolder;
    // Runs the Defragment tool on a volume before a shrink; answers whether
    // it started (none: no defragmentation here, the resize stops).
    std::function<bool(const media::MediaPtr &)> runDefragment;

    void awakeFromNib() override;

signals:
    void selectedVolumeNameChanged(const QString &name);
    void volumeIconChanged(const QImage &icon);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Places the pane's views for its view's size (without a window
    // controller).
    void layOutViews();
    void initClassic();
    void dropClassic();
    void dropManager();
    QRectF pieFrame(bool raised) const;
    void enterSubview(QWidget *view);
    // Takes the settings strip away, then shows a table read while it was
    // up.
    void exitSubview();
    void leaveSubview();
    void setHelp();
    void updateButtons();
    void updateShiftUI();
    void resizePieChartUpdate();
    void syncSizeControls();
    void defaultAddOption();
    void pmDidUpdate();

    void createShiftAnimationImages();
    void setVolumeIcon(const QImage &icon);
    void setSelectedVolumeName(const QString &name);
    void fillPartitionMenu(const repartition::Rows &rows);
    // The spinner of the action under way (the main window's for the rest).
    ui::QMProgressSpinner *spinnerForAction() const;
    void setProgressTitle(const QString &title);

    QWidget *m_view;
    QPointer<RepartitionController> m_windowController;
    std::unique_ptr<tools::KRRepartitionController> m_classic;
    std::shared_ptr<repartition::PartitionManager> m_pm;
    NotificationCenter::Observer m_pmObserver;
    media::MediaPtr m_media;
    int m_action = None;
    int m_completedAction = 0;
    bool m_inSubview = false;
    // The disk's table was read again while an action's settings showed.
    bool m_tableReadInSubview = false;
    bool m_shiftUp = true;
    bool m_syncing = false;
    QString m_savedVolumeName;
    QString m_endMessage;
    QString m_selectedVolumeName;
    QImage m_volumeIcon;
    bool m_awoken = false;
    int64_t m_partitionToSelect = -1;
};

// Registers the Repartition tool's interface ("AniRepartition").
void registerRepartitionPane();

} // namespace kr::app
