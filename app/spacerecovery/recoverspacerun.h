#pragma once

// RSRecoverSpaceRun: the space-recovery pane's logic without its widgets.
// It owns the six plans (in tab order 0, 1, 4, 5, 3, 2), keeps which are on
// ("RSTabStatesByTag"), hides the expert plan unless "EnableExpertTools",
// knows the source (a folder, or a medium's mount point), prepares and
// starts a run's item searches from the settings, hands their results to
// the plans, keeps the counts, and drives the pane's state (0 welcome, 1
// searching, 2 results, 3 marked, 4 operating, 5 no items, 6 finished) and
// its texts. The pane's widgets listen through RSRecoverSpaceView.
//
// Main thread only: the item searches and the plans report there.

#include "app/spacerecovery/itemsearchcontroller.h"
#include "app/spacerecovery/searchplancontroller.h"
#include "platform/defaults.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// The widget side of the pane; the defaults do nothing.
class RSRecoverSpaceView
{
public:
    virtual ~RSRecoverSpaceView() = default;
    // The state text (message box, progress description or help line).
    virtual void setStateText(const std::string &text) {}
    virtual void setProgressText(const std::string &text) {}
    virtual void setProgressAnimating(bool animating) {}
    virtual void setActionButtonHidden(bool hidden) {}
    virtual void setMessageViewHidden(bool hidden) {}
    virtual void setTabsEnabled(bool enabled) {}
    virtual void setTabAnimating(RSSearchController *plan, bool animating) {}
    virtual void allowsPerformingChanged() {}
    // The framework's finish with a message (the pane's override follows).
    virtual void finishWithMessage(bool success, const std::string &message) {}
    // The framework's plain finish.
    virtual void operationDidFinish() {}
    // Opens the help at `anchor`; false when the help book is missing.
    virtual bool openHelp(const std::string &anchor) { return false; }
    // A layout transition by name ("transitionToSearchTabs", ...).
    virtual void transition(const std::string &name) {}
    // The first result of a batch flies to its plan's tab.
    virtual void animateFileToTab(const std::string &path, RSSearchController *plan) {}
    virtual bool showToolAnimations() const { return false; }
    // Every plan is idle: the flight of a found file's name ends.
    virtual void killFileAnimationHook() {}
    // A cancelled run ended: the search movie pauses.
    virtual void pauseSearchMovie() {}
};

// One prepared call of a run: the plan method to send to a new item search.
struct RSPreparedCall
{
    std::shared_ptr<KRItemSearchController> target;
    std::string selector;
    std::function<void()> send;
};
using RSPreparedCalls = std::vector<RSPreparedCall>;

class RSRecoverSpaceRun : public RSSearchControllerDelegate
{
public:
    enum SearchState {
        Welcome = 0,
        Searching = 1,
        Results = 2,
        Marked = 3,
        Operating = 4,
        NoItems = 5,
        Finished = 6,
    };
    using SearchFactory = std::function<std::shared_ptr<KRItemSearchController>(
        const std::string &source, bool ignoringSystemFiles)>;

    // `settings`: the user's settings (the RS keys, "AllowSystemFiles",
    // "EnableExpertTools", "RSTabStatesByTag", "HasSeenLXFileResultsHelp").
    RSRecoverSpaceRun(Defaults &settings, RSRecoverSpaceView &view);
    ~RSRecoverSpaceRun() override;

    static constexpr const char *kToolIdentifier = "8AFB0F51-E193-4DDA-B6AA-C1224789F555";
    // The plans' tags in tab order.
    static const std::vector<int32_t> &tabOrder();
    static std::string labelForTag(int32_t tag);
    static std::string imageForTag(int32_t tag);
    // The tool's name, "Lorvex" with the trademark sign.
    static std::string toolName();
    // The x of a button of `width` centred in the 127-point strip at the
    // left of a superview whose bounds begin at `originX`.
    static double centeredButtonX(double originX, double width);

    // --- Plans -----------------------------------------------------------------
    const std::vector<std::unique_ptr<RSSearchController>> &searchControllers() const
    {
        return m_plans;
    }
    RSSearchController *searchControllerForTag(int32_t tag) const;
    RSSearchController *searchControllerForItemSearch(const KRItemSearchController *search) const;
    bool isHidden(const RSSearchController *plan) const;
    int32_t numberOfEnabledSearches() const;
    void setPlanState(RSSearchController *plan, bool on);
    void loadTabStates();
    void saveTabStates();
    // "EnableExpertTools" changed.
    void expertToolsDidChange();
    void getTotalNumberOfMarkedFiles(uint32_t *count, uint64_t *size) const;

    // --- Source and state --------------------------------------------------------
    void prepareTool();
    // A medium became the source (its mount point, none when unmounted;
    // its volume name, empty when it has none); ignored (and logged) during
    // a run. False when ignored.
    bool selectedMediaDidChange(const std::string &mediumName,
                                const std::optional<std::string> &mountPoint,
                                const std::string &volumeName = {});
    // The source volume's name as known now (a probe may read it after the
    // volume was selected); a folder source keeps its own name.
    void sourceVolumeNameDidChange(const std::string &volumeName);
    // A folder became the source.
    void setFile(const std::string &path);
    const std::optional<std::string> &folder() const { return m_folder; }
    bool selectionIsVolume() const { return m_selectionIsVolume; }
    std::optional<std::string> sourcePath() const;
    // `baseAllows`: the framework's answer (a medium selected, idle).
    bool allowsPerforming(bool baseAllows) const;
    std::string recoverSpaceButtonTitle() const;
    int searchState() const { return m_searchState; }
    void setSearchState(int state) { m_searchState = state; }
    int uiState() const { return m_uiState; }
    void setUIState(int state) { m_uiState = state; }
    bool cancelled() const { return m_cancelled; }
    uint32_t foundItems() const { return m_foundItems; }
    uint64_t foundSize() const { return m_foundSize; }
    void updateUIForSearchState();
    // The text of the current state (what updateUIForSearchState shows).
    std::optional<std::string> stateText() const;
    // The quoted name of the source, with its leading blank; "" for none. A
    // volume is named by its name, wherever it is mounted.
    std::string quotedSourceName() const;

    // --- Run ---------------------------------------------------------------------
    // Before a run: the tag of the tab to select (the first plan on), -1.
    int32_t willPerformAction();
    void performAction();
    void startAnalyzation();
    // The stop button in states 1 to 3 (later states belong to removal).
    bool cancel();
    // The pane's finish override.
    void operationDidFinishSuccessfully(bool success);
    // Done: the transition to undo the layout, then the welcome state.
    std::string performDone(int archiveState = -1);
    void leavingTool();
    void updateSearchControllerWorkProgress();
    void checkIfDoneWorking();
    bool displayFileResultsHelp();

    // --- Item search reports --------------------------------------------------------
    void itemSearchWillBegin(KRItemSearchController *search);
    void itemSearchFoundResults(KRItemSearchController *search, const Value::Array &results);
    void itemSearchFailedWithError(KRItemSearchController *search, const Error &error);
    void itemSearchReplacedDuplicateMaster(KRItemSearchController *search,
                                           const std::string &oldMaster,
                                           const std::string &newMaster);
    void itemSearchDidComplete(KRItemSearchController *search);

    // --- Plan reports -------------------------------------------------------------
    void searchControllerDidChangeNumberOfMarkedFiles(RSSearchController *plan) override;
    void searchControllerDidChangeState(RSSearchController *plan) override;
    void searchControllerDidFinishWorking(RSSearchController *plan) override;

    // Seams: the item searches (KRItemSearchController::searchWithSource
    // unless replaced) and the clock (seconds since 1970).
    void setSearchFactory(SearchFactory factory) { m_factory = std::move(factory); }
    void setClock(std::function<double()> now) { m_now = std::move(now); }

private:
    class SearchDelegate;
    std::string searchingText() const;
    static const RSPreparedCalls *preparedCalls(const RSSearchController *plan);
    static bool hasUnfinishedSearch(const RSSearchController *plan);
    void dropPreparedSearches();
    void clearAll();
    std::optional<Value::Date> daysAgo(int64_t days) const;

    Defaults &m_settings;
    RSRecoverSpaceView &m_view;
    std::vector<std::unique_ptr<RSSearchController>> m_plans;
    std::vector<bool> m_hidden;
    std::shared_ptr<SearchDelegate> m_searchDelegate;
    SearchFactory m_factory;
    std::function<double()> m_now;
    std::optional<std::string> m_folder;
    std::optional<std::string> m_mountPoint;
    std::string m_volumeName;
    bool m_selectionIsVolume = false;
    int m_searchState = Welcome;
    int m_uiState = 0;
    bool m_cancelled = false;
    uint32_t m_foundItems = 0;
    uint64_t m_foundSize = 0;
};

} // namespace kr
