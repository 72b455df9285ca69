#pragma once

// The pane of the space-recovery tool (Lorvex): the plans to run with their
// on/off boxes, the plan tabs with their result counts, each plan's results
// as a list or an outline with marks, the state text and the action button
// ("Vesk Drive" / "Vesk Folder"). Its logic is RSRecoverSpaceRun; the pane
// turns the tool framework's calls into the run's and shows what the run
// reports. Main thread.

#include "app/spacerecovery/archiveandremove.h"
#include "app/spacerecovery/recoverspacerun.h"
#include "app/spacerecovery/removalsheet.h"
#include "app/tooldelegate.h"
#include "app/toolinterface.h"
#include "app/tools/recoverspace/rstabview.h"

#include <QImage>
#include <QPointer>
#include <QSize>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QMenu;
class QAction;
class QPushButton;
class QStackedWidget;
class QTableView;
class QTreeView;

namespace kr::ui {
class AniPlaceholderView;
class CellButton;
class ColorView;
class ImageView;
class KRQCView;
class KRViewAnimation;
class QMSegmentedControl;
class TextField;
} // namespace kr::ui

namespace kr::app {

class RSAniWindow;
class RSMovieView;
class RSSearchMovie;

class RCheckboxButton;
class RSResultListModel;
class RSResultOutlineModel;
class RSSearchOptionsView;

// One plan's result view: a two-segment switch (list, outline) over the two
// views.
class RSPlanResultView : public QWidget
{
    Q_OBJECT

public:
    // The switch's place in its row: 26 points in, two segments of 30.
    static constexpr int kSegmentedControlIndent = 26;
    static constexpr QSize kSegmentedControlSize{60, 22};

    RSPlanResultView(RSSearchController *plan, QWidget *parent = nullptr);
    ~RSPlanResultView() override;
    void reload();
    // Shows the list (segment 0) or the outline (1) and reloads it; the
    // switch follows.
    void selectTab(int segment);
    void showOutline(bool outline);
    ui::QMSegmentedControl *segmentedControl() const { return m_segmentedControl; }
    // The segments' pictures, 13 by 10: 0 the list's four full lines, 1 the
    // outline's indented ones.
    static QImage segmentImage(int segment);
    QTableView *listView() const { return m_list; }
    QTreeView *outlineView() const { return m_outline; }
    RSResultListModel *listModel() const { return m_listModel; }
    RSResultOutlineModel *outlineModel() const { return m_outlineModel; }

    // The columns the header menu hides and shows, and their titles.
    static QStringList allColumnIdentifiers();
    static QStringList allColumnNames();
    // The header's menu: one checkable item per column of
    // allColumnIdentifiers(), checked while the list shows it; its data is
    // the identifier. Owned by the view, deleted when closed.
    QMenu *tableViewHeaderMenu();
    // An item that was checked hides its column, an unchecked one shows it
    // again as a fresh column (createTableColumn()).
    void columnMenuItemSelected(QAction *item);
    // Shows `column` as a new column: "Size" right-aligned and 80 wide, the
    // dates and kind 140 wide; each sorts largest (latest) first on its
    // first header click.
    void createTableColumn(int column);
    // The order key of a list column, empty for "State" and "Main".
    static std::string sortKeyForColumn(int column);
    // A header click on a sortable column: that column's order, descending
    // first, reversed by a second click.
    void sortByColumn(int column);

private:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showHeaderMenu(const QPoint &pos);

    RSSearchController *m_plan;
    QStackedWidget *m_stack = nullptr;
    QTableView *m_list = nullptr;
    QTreeView *m_outline = nullptr;
    RSResultListModel *m_listModel = nullptr;
    RSResultOutlineModel *m_outlineModel = nullptr;
    ui::QMSegmentedControl *m_segmentedControl = nullptr;
};

class AniRecoverSpaceDelegate : public ToolDelegate,
                                public RSRecoverSpaceView,
                                public RSArchiveView,
                                public RSTabViewDelegate
{
    Q_OBJECT

public:
    // The removal sheet's answer: the items to act on and the archive path
    // (none: remove only); no answer when the user cancelled.
    struct SheetAnswer
    {
        std::vector<RSSearchController::NodePtr> files;
        std::optional<std::string> archivePath;
    };
    using SheetRunner = std::function<std::optional<SheetAnswer>(RSRemovalSheetModel &sheet,
                                                                 const QString &okTitle)>;

    // Builds the tool view into `shared.toolView` (made when absent).
    explicit AniRecoverSpaceDelegate(ToolInterface &shared, QObject *parent = nullptr);
    ~AniRecoverSpaceDelegate() override;

    RSRecoverSpaceRun &run() { return *m_run; }
    QWidget *toolView() const { return m_toolView; }

    // --- Tool framework ----------------------------------------------------------
    void prepareTool() override;
    bool allowsPerforming() const override;
    bool shouldPerformAction(ToolController *) override { return true; }
    bool supportsVolume(const media::MediaPtr &) const override { return true; }
    void willPerformAction() override;
    void performActionWithAC(PerformAnimationController *controller) override;
    bool cancel() override;
    void performDone() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    void setFile(const QString &path) override;
    QString itemDescription() const override;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;
    void leavingTool() override;
    void didLeave() override;

    // --- Parts (tests and the gallery) -----------------------------------------------
    // The message box and its text (the box has no superview while it is
    // hidden).
    QWidget *messageView() const { return m_messageView; }
    ui::TextField *messageText() const { return m_messageText; }
    // The action button ("Vesk Drive" / "Vesk Folder"): in the stop
    // button's place while marked results can be removed, else outside any
    // window.
    ui::CellButton *rsButton() const { return m_rsButton; }
    // Centres a button in the 127-point strip at the left edge of its
    // superview, keeping its vertical position and size; a button outside
    // any view stays where it is.
    static void centerButton(QWidget *button);
    QCheckBox *planBox(int32_t tag) const;
    RSTabView *rsTabView() const { return m_rsTabView; }
    RSTabViewItem *tabItem(int32_t tag) const;
    RSTabButtonView *tabButton(int32_t tag) const;
    RSPlanResultView *resultView(int32_t tag) const;
    // The tag of the plan whose tab is selected (-1: none).
    int32_t selectedTag() const;
    void selectTab(int32_t tag);
    QString stateText() const { return m_stateText; }
    QString progressText() const { return m_progressText; }

    // --- Archive and remove ----------------------------------------------------------
    // The action button: the marked results of every plan go to the sheet,
    // then to the archive-and-remove run.
    void recoverSpace();
    void setSheetRunner(SheetRunner runner) { m_sheetRunner = std::move(runner); }
    RSArchiveAndRemove &archiveRun() { return *m_archive; }
    RSSearchOptionsView *optionsView() const { return m_options; }
    // RSArchiveView
    void setProgressValue(std::optional<double> percent) override;
    void setProgressBarValue(double percent) override;
    // The tool's Stop button follows the run's steps.
    void setStopEnabled(bool enabled) override;
    bool stopEnabled() const { return m_stopEnabled; }
    void archiveDidFinish(const std::optional<std::string> &error) override;
    // The item in progress: its overview in the device panel, its name in
    // the archive animation.
    void showItem(const std::string &path) override;
    // The device panel after the per-item overviews: the source folder
    // (its name, icon and overview), else the selected medium.
    void resetOverviewInfo() override;

    // --- Transitions and animations ----------------------------------------------------
    // The layout moves of a run (T the tool view, D the device panel; the
    // backdrops of the search movie and the archive animation), animated in
    // 0.5 s when tool animations are shown, else set at once. A transition
    // started while another runs first finishes that one at its end state.
    void transitionToOptionsView();
    void transitionToSummaryView();
    void transitionToSearchTabs();
    void transitionContentUp();
    void transitionToMainView();
    void transitionToArchive();
    void transitionToMainViewFromArchive();
    void transitionToDelete();
    void transitionToMainViewFromDelete();
    // Ends the running transition now at its end state (also its later
    // stages and afterward steps).
    void finishTransitions();
    // The running stage's animation (null when none runs).
    ui::KRViewAnimation *runningTransition() const;

    void tryToPlaySearchMovie();
    void searchMovieLoadStateDidChange();
    // The found file's name flies from the search movie to `tabButton`.
    void animateFile(const QString &path, QWidget *tabButton);
    void updateAniWindow();
    QPointF originForProgress(double progress);
    double movieLoopTime();
    void killFileAnimation();
    void aniPopArchivedFile(const QString &path);
    // The paths whose names the archive animation shows (the first eight).
    const QStringList &aniArchivedFiles() const { return m_aniArchivedFiles; }
    void setAniArchivedFiles(const QStringList &paths) { m_aniArchivedFiles = paths; }
    double aniArchiveCycle() const { return m_aniArchiveCycle; }
    // The pseudo-random loop time of the next flight (tests fix it).
    void setMovieLoopTimeSource(std::function<double()> source)
    {
        m_loopTimeSource = std::move(source);
    }
    // The shared search movie (none until a run shows it).
    static RSSearchMovie *searchMovie();
    static void releaseSearchMovie();

    QWidget *summaryView() const { return m_summaryView; }
    QWidget *tabsView() const { return m_tabsView; }
    ui::ColorView *aniMovieSuperview() const;
    RSMovieView *aniMovieView() const;
    ui::ImageView *aniStillView() const;
    ui::ColorView *aniArchiveSuperview() const;
    ui::KRQCView *aniArchiveView() const;
    ui::AniPlaceholderView *aniPlaceholder() const;
    RSAniWindow *aniWindow() const;
    QLabel *aniTextField() const;
    bool isFlying() const { return m_flightTimer; }

    // --- RSRecoverSpaceView ----------------------------------------------------------
    void setStateText(const std::string &text) override;
    void setProgressText(const std::string &text) override;
    void setProgressAnimating(bool animating) override;
    void setActionButtonHidden(bool hidden) override;
    // A new source (or none): Start becomes "Search" and the buttons are
    // centred in their strip.
    void updateUIForItem();
    void setMessageViewHidden(bool hidden) override;
    void setTabsEnabled(bool enabled) override;
    void setTabAnimating(RSSearchController *plan, bool animating) override;
    void allowsPerformingChanged() override { emit ToolDelegate::allowsPerformingChanged(); }
    void finishWithMessage(bool success, const std::string &message) override;
    void operationDidFinish() override { ToolDelegate::operationDidFinish(); }
    bool openHelp(const std::string &anchor) override;
    void transition(const std::string &name) override;
    void animateFileToTab(const std::string &path, RSSearchController *plan) override;
    bool showToolAnimations() const override;
    void killFileAnimationHook() override { killFileAnimation(); }
    void pauseSearchMovie() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildToolView(QWidget *toolView);
    void updateViews();
    QWidget *deviceView() const;
    void releaseMovieView();
    void releaseArchiveViews();
    double now() const;

    class DaemonForwarder;
    std::shared_ptr<Defaults> m_settings;
    std::shared_ptr<DaemonForwarder> m_forwarder;
    std::unique_ptr<RSArchiveAndRemove> m_archive;
    SheetRunner m_sheetRunner;
    bool m_stopEnabled = true;
    std::unique_ptr<RSRecoverSpaceRun> m_run;
    QPointer<QWidget> m_toolView;
    QPointer<QWidget> m_messageView;
    ui::TextField *m_messageText = nullptr;
    QPointer<QWidget> m_progressView;
    bool m_messageShown = false;
    QPointer<ui::CellButton> m_rsButton;
    QPointer<ui::CellButton> m_startPerform;
    QPointer<ui::CellButton> m_stopPerform;
    std::vector<QCheckBox *> m_planBoxes;
    RSSearchOptionsView *m_options = nullptr;
    RSTabView *m_rsTabView = nullptr;
    std::vector<RSTabViewItem *> m_tabItems;
    std::vector<RSPlanResultView *> m_views;
    QString m_stateText;
    QString m_progressText;

    // Transitions and animations.
    class TransitionRunner;
    std::unique_ptr<TransitionRunner> m_transitions;
    QWidget *m_stage = nullptr;
    QPointer<QWidget> m_summaryView;
    QPointer<QWidget> m_tabsView;
    QPointer<ui::ColorView> m_aniMovieSuperview;
    QPointer<RSMovieView> m_aniMovieView;
    QPointer<ui::ImageView> m_aniStillView;
    QPointer<ui::ColorView> m_aniArchiveSuperview;
    QPointer<ui::KRQCView> m_aniArchiveView;
    QPointer<ui::AniPlaceholderView> m_aniPlaceholder;
    QPointer<RSAniWindow> m_aniWindow;
    QPointer<QLabel> m_aniTextField;
    bool m_flightTimer = false;
    bool m_isWhite = false;
    double m_aniStartTime = 0;
    QPointF m_aniStart, m_aniEnd;
    QStringList m_aniArchivedFiles;
    double m_aniArchiveCycle = 0;
    std::function<double()> m_loopTimeSource;
};

// Registers the interface "AniRecoverSpace".
void registerRecoverSpacePane();

} // namespace kr::app
