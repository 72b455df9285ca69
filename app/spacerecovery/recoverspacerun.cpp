/*
 * Drives one run of the space-recovery tool: it starts the item searches of the enabled plans,
 * adds up what they find and moves the view from welcome through searching to results, marking and
 * the end. performAction() stores each enabled plan's searches as prepared calls in the plan's
 * represented object, and incoming reports find their plan by looking for the search in there.
 * Once a plan's searches have finished, that object is cleared, and checkIfDoneWorking() ends the
 * run when no plan has prepared calls or a busy worker left. m_searchState decides which events
 * count, and m_cancelled whether the end shows results.
 */
#include "app/spacerecovery/recoverspacerun.h"

#include "framework/bundleinfo.h"
#include "framework/product/krapplication.h"
#include "framework/product/productlogger.h"
#include "platform/bytecount.h"
#include "platform/delayedcalls.h"
#include "platform/hooks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace kr {

namespace {

constexpr const char *kRunEllipsis = "\u2026";
constexpr const char *kTabStates = "RSTabStatesByTag";
constexpr const char *kExpertTools = "EnableExpertTools";
// Names the repeating delayed call; it has to be scheduled and cancelled under the same name.
constexpr const char *kWorkProgress = "updateSearchControllerWorkProgress";
constexpr double kOrphanAge = 15552000.0; // 180 days

std::string runText(const char *english)
{
    return localizedString(english);
}

// Fills only the first "%@", so nested calls fill a text from left to right, the innermost first:
// "%@ items (%@) found" takes the count, then the size. A text without a placeholder comes back
// unchanged.
std::string replaceFirst(std::string text, const std::string &with)
{
    if (auto at = text.find("%@"); at != std::string::npos)
        text.replace(at, 2, with);
    return text;
}

std::string count(uint64_t n)
{
    return KRIntegerFormatter().stringFromInteger(static_cast<long long>(n));
}

std::string bytes(uint64_t n)
{
    return humanReadableStringFromByteCount(n);
}

} // namespace

// The item searches hold their delegate weakly: this object, which the run
// owns, forwards to the run while it lives.
class RSRecoverSpaceRun::SearchDelegate : public KRItemSearchDelegate
{
public:
    explicit SearchDelegate(RSRecoverSpaceRun *run)
        : m_run(run)
    {}
    // Called when the run is destroyed. A message being delivered may hold this object a little
    // longer than the run does; it then finds no run and does nothing.
    void detach() { m_run = nullptr; }
    void itemSearchWillBegin(KRItemSearchController *s) override
    {
        if (m_run)
            m_run->itemSearchWillBegin(s);
    }
    void itemSearchFoundResults(KRItemSearchController *s, const Value::Array &r) override
    {
        if (m_run)
            m_run->itemSearchFoundResults(s, r);
    }
    void itemSearchFailedWithError(KRItemSearchController *s, const Error &e) override
    {
        if (m_run)
            m_run->itemSearchFailedWithError(s, e);
    }
    void itemSearchReplacedDuplicateMaster(KRItemSearchController *s,
                                           const std::string &o,
                                           const std::string &n) override
    {
        if (m_run)
            m_run->itemSearchReplacedDuplicateMaster(s, o, n);
    }
    void itemSearchDidComplete(KRItemSearchController *s) override
    {
        if (m_run)
            m_run->itemSearchDidComplete(s);
    }

private:
    // Not owned; null once detached.
    RSRecoverSpaceRun *m_run;
};

const std::vector<int32_t> &RSRecoverSpaceRun::tabOrder()
{
    // Plan tags by tab position, so an index here is not a tag: the third tab has tag 4, "Unused
    // Localizations". m_plans is built in this order and m_hidden uses the same indexes.
    static const std::vector<int32_t> order{0, 1, 4, 5, 3, 2};
    return order;
}

std::string RSRecoverSpaceRun::labelForTag(int32_t tag)
{
    // Indexed by tag, not by tab position. A further tag needs an entry here and in the images
    // below, and a higher bound in both range checks.
    static const char *labels[] = {"Large Files",
                                   "Duplicate Files",
                                   "Orphaned Files",
                                   "Cache/Temporary Items",
                                   "Unused Localizations",
                                   "Universal Binaries"};
    return tag >= 0 && tag < 6 ? runText(labels[tag]) : std::string();
}

std::string RSRecoverSpaceRun::imageForTag(int32_t tag)
{
    static const char *images[] = {"vesk_large.png",
                                   "vesk_dupes.png",
                                   "vesk_orphans.png",
                                   "vesk_temp.png",
                                   "vesk_local.png",
                                   "vesk_univ.png"};
    return tag >= 0 && tag < 6 ? images[tag] : "No Icon.png";
}

std::string RSRecoverSpaceRun::toolName()
{
    return "Lorvex\u2122";
}

double RSRecoverSpaceRun::centeredButtonX(double originX, double width)
{
    // Centres a button in a 127-point slot, rounded down to a whole offset: width 100 at origin 20
    // gives 20 + floor(13.5) = 33. A button wider than the slot sticks out on both sides: width
    // 130 gives an offset of -2.
    return originX + std::floor((127.0 - width) / 2.0);
}

RSRecoverSpaceRun::RSRecoverSpaceRun(Defaults &settings, RSRecoverSpaceView &view)
    : m_settings(settings)
    , m_view(view)
    , m_searchDelegate(std::make_shared<SearchDelegate>(this))
    , m_factory(&KRItemSearchController::searchWithSource)
    , m_now([] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    })
{
    for (int32_t tag : tabOrder()) {
        auto plan = std::make_unique<RSSearchController>();
        plan->setTag(tag);
        plan->setDelegate(this);
        m_plans.push_back(std::move(plan));
    }
    // Has to be sized before expertToolsDidChange(), which writes it by index. That call also
    // reaches the view, so the view must be ready for it before this constructor returns.
    m_hidden.assign(m_plans.size(), false);
    expertToolsDidChange();
}

RSRecoverSpaceRun::~RSRecoverSpaceRun()
{
    // The delayed calls capture this run, so they go first. Then the delegate is cut off, and the
    // searches still prepared are asked to stop, as they would otherwise walk on without anyone to
    // report to.
    DelayedCalls::main().cancelAll(this);
    m_searchDelegate->detach();
    for (const auto &plan : m_plans)
        if (const RSPreparedCalls *calls = preparedCalls(plan.get()))
            for (const auto &call : *calls)
                call.target->cancel();
}

// --- Plans ------------------------------------------------------------------------

RSSearchController *RSRecoverSpaceRun::searchControllerForTag(int32_t tag) const
{
    for (const auto &plan : m_plans)
        if (plan->tag() == tag)
            return plan.get();
    return nullptr;
}

const RSPreparedCalls *RSRecoverSpaceRun::preparedCalls(const RSSearchController *plan)
{
    // The pointer form of any_cast gives nullptr when the object is empty or holds another type,
    // so a non-null answer means the plan still has searches of a run. The pointer leads into the
    // plan's own object and dies with the next setRepresentedObject().
    return std::any_cast<RSPreparedCalls>(&plan->representedObject());
}

RSSearchController *
RSRecoverSpaceRun::searchControllerForItemSearch(const KRItemSearchController *search) const
{
    // Searches are matched by address among the prepared calls. A search whose calls were dropped
    // is found nowhere, which is how late reports of an earlier run are told apart.
    for (const auto &plan : m_plans)
        if (const RSPreparedCalls *calls = preparedCalls(plan.get()))
            for (const auto &call : *calls)
                if (call.target.get() == search)
                    return plan.get();
    return nullptr;
}

bool RSRecoverSpaceRun::hasUnfinishedSearch(const RSSearchController *plan)
{
    // A plan without prepared calls counts as having nothing unfinished.
    if (const RSPreparedCalls *calls = preparedCalls(plan))
        for (const auto &call : *calls)
            if (!call.target->finished())
                return true;
    return false;
}

bool RSRecoverSpaceRun::isHidden(const RSSearchController *plan) const
{
    for (size_t i = 0; i < m_plans.size(); ++i)
        if (m_plans[i].get() == plan)
            return m_hidden[i];
    return false;
}

int32_t RSRecoverSpaceRun::numberOfEnabledSearches() const
{
    return int32_t(std::count_if(
        m_plans.begin(), m_plans.end(), [](const auto &plan) { return plan->state(); }));
}

void RSRecoverSpaceRun::setPlanState(RSSearchController *plan, bool on)
{
    plan->setState(on);
    // Stores the states of all plans, not just this one, and lets the view update its button.
    searchControllerDidChangeState(plan);
}

void RSRecoverSpaceRun::loadTabStates()
{
    // The setting maps tags written as text to on or off. Without a stored dictionary, the plans
    // with tags 0 and 1, large and duplicate files, start switched on.
    Value stored = m_settings.value(kTabStates);
    Value::Dictionary states;
    if (stored.isDictionary())
        states = stored.asDictionary();
    else
        states = {{"0", Value(true)}, {"1", Value(true)}};
    for (const auto &[key, on] : states) {
        char *end = nullptr;
        const long tag = std::strtol(key.c_str(), &end, 10);
        // No digits were read, so the key names no tag. Numbers without a plan are skipped below,
        // and a plan without a key keeps the state it has.
        if (end == key.c_str())
            continue;
        // A hidden plan is switched off whatever was stored, since the user could not see that it
        // runs.
        if (RSSearchController *plan = searchControllerForTag(int32_t(tag)))
            plan->setState(isHidden(plan) ? false : on.toBool());
    }
}

void RSRecoverSpaceRun::saveTabStates()
{
    Value::Dictionary states;
    // Keys are the decimal tags that loadTabStates() parses.
    for (const auto &plan : m_plans)
        states[std::to_string(plan->tag())] = Value(plan->state());
    m_settings.set(kTabStates, Value(std::move(states)));
}

void RSRecoverSpaceRun::expertToolsDidChange()
{
    const bool expert = m_settings.boolean(kExpertTools);
    // Only the orphaned-files plan depends on the expert setting. The hidden flags have to be set
    // before the states are loaded, because loading reads them.
    for (size_t i = 0; i < m_plans.size(); ++i)
        m_hidden[i] = m_plans[i]->tag() == RSOrphanedFilesPlan && !expert;
    loadTabStates();
    m_view.allowsPerformingChanged();
}

void RSRecoverSpaceRun::getTotalNumberOfMarkedFiles(uint32_t *count, uint64_t *size) const
{
    // Either pointer may be null when the caller needs just one figure. The figures start at zero
    // and are summed plan by plan, without matching items across plans.
    if (!count && !size)
        return;
    if (count)
        *count = 0;
    if (size)
        *size = 0;
    for (const auto &plan : m_plans) {
        const auto marked = plan->markedFiles();
        if (count)
            *count += uint32_t(marked.size());
        if (size)
            for (const auto &node : marked)
                *size += node->size();
    }
}

// --- Source and state -------------------------------------------------------------

void RSRecoverSpaceRun::prepareTool()
{
    // Clears results and run state but keeps the chosen source and the plans' on or off states.
    for (const auto &plan : m_plans)
        plan->clearResults();
    m_searchState = Welcome;
    m_uiState = 0;
    m_cancelled = false;
    m_view.allowsPerformingChanged();
    updateUIForSearchState();
}

bool RSRecoverSpaceRun::selectedMediaDidChange(const std::string &mediumName,
                                               const std::optional<std::string> &mountPoint,
                                               const std::string &volumeName)
{
    // Once a run has begun, a new medium is refused until the state is Welcome or Finished again;
    // false tells the caller that nothing was changed.
    if (m_searchState != Welcome && m_searchState != Finished) {
        KRLog("Lorvex: ignoring media change event during an active search (%s).",
              mediumName.c_str());
        return false;
    }
    // A chosen folder takes precedence in sourcePath(), so it has to go for the new volume to
    // count.
    m_folder.reset();
    m_searchState = Welcome;
    updateUIForSearchState();
    dropPreparedSearches();
    m_mountPoint = mountPoint;
    m_volumeName = volumeName;
    m_selectionIsVolume = true;
    for (const auto &plan : m_plans) {
        // A medium that is not mounted gives the plans an empty path.
        plan->setSourcePath(mountPoint.value_or(""));
        plan->clearResults();
    }
    m_view.allowsPerformingChanged();
    return true;
}

void RSRecoverSpaceRun::sourceVolumeNameDidChange(const std::string &volumeName)
{
    // With a folder chosen, the texts name the folder, so a renamed volume does not matter.
    if (m_selectionIsVolume && !m_folder)
        m_volumeName = volumeName;
}

void RSRecoverSpaceRun::setFile(const std::string &path)
{
    // Choosing a folder takes over from the volume in any state: the old searches lose their
    // plans, the mount point is forgotten, and the state goes back to Welcome.
    dropPreparedSearches();
    m_mountPoint.reset();
    m_selectionIsVolume = false;
    for (const auto &plan : m_plans) {
        plan->setSourcePath(path);
        plan->clearResults();
    }
    m_folder = path;
    m_view.allowsPerformingChanged();
    m_searchState = Welcome;
    updateUIForSearchState();
}

std::optional<std::string> RSRecoverSpaceRun::sourcePath() const
{
    return m_folder ? m_folder : m_mountPoint;
}

bool RSRecoverSpaceRun::allowsPerforming(bool baseAllows) const
{
    // A chosen folder makes up for a base that does not allow performing, but at least one plan
    // has to be on in either case.
    return (baseAllows || m_folder) && numberOfEnabledSearches() > 0;
}

std::string RSRecoverSpaceRun::recoverSpaceButtonTitle() const
{
    return m_selectionIsVolume ? runText("Vesk Drive") : runText("Vesk Folder");
}

// Starts with a space so that callers can append it directly, and is empty without a source.
std::string RSRecoverSpaceRun::quotedSourceName() const
{
    const std::optional<std::string> path = sourcePath();
    if (!path || path->empty())
        return {};
    // The folder a volume is mounted on may have any name.
    if (!m_folder && !m_volumeName.empty())
        return " \"" + m_volumeName + "\"";
    // Takes the last path component: "/data/Pics/" loses its final slash and gives "Pics". The
    // size checks keep the root whole, so "/" stays "/" instead of becoming empty.
    std::string name = *path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    if (auto slash = name.rfind('/'); slash != std::string::npos && name.size() > 1)
        name = name.substr(slash + 1);
    return " \"" + name + "\"";
}

std::string RSRecoverSpaceRun::searchingText() const
{
    return runText("Searching") + quotedSourceName() + kRunEllipsis;
}

std::optional<std::string> RSRecoverSpaceRun::stateText() const
{
    // No value means the shown text stays as it is, while an empty string clears it, as during
    // Operating.
    switch (m_searchState) {
    case Welcome:
        return replaceFirst(
            runText("Welcome to the %@ tool. Please select a volume or folder and a "
                    "vesking plan, then click Search to begin."),
            toolName());
    case Searching:
        return searchingText();
    case Results:
        // updateUIForSearchState() turns an empty result into NoItems with its own message, so no
        // text is needed here.
        if (m_foundItems == 0)
            return std::nullopt;
        if (m_foundItems == 1)
            return replaceFirst(runText("1 item (%@) found. Mark the item if you wish to remove or "
                                        "modify it, or click Cancel to start a new search."),
                                bytes(m_foundSize));
        return replaceFirst(
            replaceFirst(runText("%@ items (%@) found. Review the results in each search type and "
                                 "mark the items you wish to remove or modify, or click Cancel to "
                                 "start a new search."),
                         count(m_foundItems)),
            bytes(m_foundSize));
    case Marked: {
        uint32_t marked = 0;
        uint64_t size = 0;
        getTotalNumberOfMarkedFiles(&marked, &size);
        if (marked == 0)
            return runText("No items are marked, click Cancel to start a new search or mark some "
                           "items to continue.");
        if (marked == 1)
            return replaceFirst(replaceFirst(runText("1 item (%@) marked. Click %@ to continue; to "
                                                     "cancel, unmark all items."),
                                             bytes(size)),
                                recoverSpaceButtonTitle());
        return replaceFirst(
            replaceFirst(replaceFirst(runText("%@ items (%@) marked. Click %@ to "
                                              "continue; to cancel, unmark all items."),
                                      count(marked)),
                         bytes(size)),
            recoverSpaceButtonTitle());
    }
    case Operating:
        return std::string();
    default:
        return std::nullopt;
    }
}

void RSRecoverSpaceRun::updateUIForSearchState()
{
    switch (m_searchState) {
    case Welcome:
        m_view.setTabsEnabled(true);
        break;
    case Searching:
        m_view.setTabsEnabled(false);
        break;
    case Results:
        // Stops the "pending update" text, which would otherwise come back over the results a
        // second later.
        DelayedCalls::main().cancel(this, kWorkProgress);
        m_view.setTabsEnabled(true);
        if (m_foundItems == 0) {
            // Changes the state inside the update, so a caller that set Results has to look at
            // m_searchState again afterwards, as checkIfDoneWorking() does.
            m_searchState = NoItems;
            m_view.finishWithMessage(false,
                                     runText("No items found. Click Done to refine your search."));
            return;
        }
        m_view.setMessageViewHidden(false);
        break;
    case Marked: {
        uint32_t marked = 0;
        getTotalNumberOfMarkedFiles(&marked, nullptr);
        // The state stays Marked when the last mark is removed; the button then hides and the text
        // says that nothing is marked.
        m_view.setActionButtonHidden(marked == 0);
        break;
    }
    case Operating:
        m_view.setActionButtonHidden(true);
        m_view.setMessageViewHidden(true);
        break;
    default:
        return;
    }
    if (std::optional<std::string> text = stateText())
        m_view.setStateText(*text);
}

// --- Run ------------------------------------------------------------------------------

int32_t RSRecoverSpaceRun::willPerformAction()
{
    // Answers the first enabled plan in tab order, not the lowest tag: with tags 2 and 4 on it
    // gives 4. Without an enabled plan it gives -1.
    for (const auto &plan : m_plans)
        if (plan->state())
            return plan->tag();
    return -1;
}

std::optional<Value::Date> RSRecoverSpaceRun::daysAgo(int64_t days) const
{
    // Counts days of 86400 seconds back from the run's clock, without regard to calendar days: 30
    // days are 2,592,000 seconds.
    return Value::Date::fromUnixTime(m_now() - double(days) * 86400.0);
}

void RSRecoverSpaceRun::performAction()
{
    const std::string source = sourcePath().value_or("");
    m_view.transition("transitionToSearchTabs");
    // The setting says the opposite of the argument: allowing system files means not ignoring
    // them.
    const bool ignoringSystem = !m_settings.boolean("AllowSystemFiles");
    for (const auto &plan : m_plans) {
        // A plan that is off keeps its represented object, so that has to be empty by now;
        // startAnalyzation() sends whatever prepared calls it finds.
        if (!plan->state())
            continue;
        // Each call makes a new search, because a search can be started just once. The delegate is
        // set before the search starts, so it gets the begin message too.
        auto make = [&] {
            std::shared_ptr<KRItemSearchController> search = m_factory(source, ignoringSystem);
            search->setDelegate(m_searchDelegate);
            return search;
        };
        std::shared_ptr<KRItemSearchController> search = make();
        RSPreparedCalls calls;
        auto add = [&](std::shared_ptr<KRItemSearchController> target,
                       const char *selector,
                       std::function<void(KRItemSearchController &)> call) {
            // The call captures a plain pointer, which stays valid because the target stored
            // beside it owns the search. The send must not be used after the prepared calls are
            // dropped.
            KRItemSearchController *raw = target.get();
            calls.push_back({target, selector, [raw, call] { call(*raw); }});
        };
        switch (plan->tag()) {
        case RSLargeFilesPlan: {
            // The setting counts decimal megabytes: 100 becomes 100,000,000 bytes.
            const uint64_t bound = uint64_t(m_settings.integer("RSLargeFileThreshold")) * 1000000;
            const auto before = daysAgo(m_settings.integer("RSLargeFileLastAccessedThreshold"));
            add(search, "findFilesLargerThan:accessedBefore:", [bound, before](auto &s) {
                s.findFilesLargerThan(bound, before);
            });
            break;
        }
        case RSDuplicateFilesPlan: {
            const uint64_t bound
                = uint64_t(m_settings.integer("RSDuplicateFileThreshold")) * 1000000;
            add(search, "findDuplicateFilesLargerThan:", [bound](auto &s) {
                s.findDuplicateFilesLargerThan(bound);
            });
            break;
        }
        case RSOrphanedFilesPlan: {
            // Uses the fixed age above, where the large-file and cache plans read theirs from the
            // settings.
            const auto before = Value::Date::fromUnixTime(m_now() - kOrphanAge);
            add(search, "findOrphanedItemsAccessedBefore:", [before](auto &s) {
                s.findOrphanedItemsAccessedBefore(before);
            });
            break;
        }
        // This plan runs two searches with the same date bound. It ends when both have finished,
        // which is why completions check hasUnfinishedSearch().
        case RSCacheItemsPlan: {
            const auto before = daysAgo(m_settings.integer("RSCacheFileLastAccessedThreshold"));
            add(search, "findTemporaryItemsAccessedBefore:", [before](auto &s) {
                s.findTemporaryItemsAccessedBefore(before);
            });
            add(make(), "findCacheItemsAccessedBefore:", [before](auto &s) {
                s.findCacheItemsAccessedBefore(before);
            });
            break;
        }
        case RSLocalizationsPlan: {
            std::vector<std::string> keep;
            for (const Value &code : m_settings.array("RSSkippedLocalizations"))
                keep.push_back(code.toString());
            add(search, "findLocalizations:", [keep](auto &s) { s.findLocalizations(keep); });
            break;
        }
        case RSUniversalBinariesPlan: {
            // True only when both settings are on; with just one of them the architecture variants
            // are not ignored.
            const bool ignore
                = m_settings.boolean("RSKeep64Bit") && m_settings.boolean("RSKeep32Bit");
            add(search, "findFatBinariesIgnoringArchVariants:excluding:", [ignore](auto &s) {
                s.findFatBinariesIgnoringArchVariants(ignore, {});
            });
            break;
        }
        default:
            break;
        }
        // Stored before anything is sent, since reports are matched to their plan through this
        // object.
        plan->setRepresentedObject(std::move(calls));
    }
    startAnalyzation();
}

void RSRecoverSpaceRun::startAnalyzation()
{
    m_cancelled = false;
    m_foundItems = 0;
    m_foundSize = 0;
    // Makes the new searches walk the disk again instead of replaying caches filled by an earlier
    // run.
    KRItemSearchController::flushCache();
    m_view.setProgressText(searchingText());
    m_view.setProgressAnimating(true);
    // The calls are copied out before the first is made, so a send that changes a plan's
    // represented object can't break the loop over it.
    std::vector<std::function<void()>> sends;
    for (const auto &plan : m_plans)
        if (const RSPreparedCalls *calls = preparedCalls(plan.get()))
            for (const auto &call : *calls)
                sends.push_back(call.send);
    for (const auto &send : sends)
        send();
    // The searches report through the main queue, so when this runs on the main thread the state
    // is set before their first report arrives.
    m_searchState = Searching;
    updateUIForSearchState();
}

bool RSRecoverSpaceRun::cancel()
{
    // Only asks the searches and plans to stop. The state stays Searching until their completions
    // lead checkIfDoneWorking() to Finished, so the user sees "Canceling" in between.
    if (m_searchState == Searching) {
        m_view.setProgressText(runText("Canceling") + kRunEllipsis);
        m_view.setProgressAnimating(false);
        m_view.killFileAnimationHook();
        m_cancelled = true;
        for (const auto &plan : m_plans) {
            if (const RSPreparedCalls *calls = preparedCalls(plan.get()))
                for (const auto &call : *calls)
                    call.target->cancel();
            plan->cancelSearch();
        }
        return true;
    }
    if (m_searchState == Results || m_searchState == Marked) {
        m_cancelled = true;
        // Delayed by zero seconds so that the view hears of the end after this call has returned.
        // m_cancelled is already set by then, which makes operationDidFinishSuccessfully() clear
        // the results.
        DelayedCalls::main().perform(
            this, "operationDidFinish", 0.0, [this] { m_view.operationDidFinish(); });
        return true;
    }
    return false;
}

void RSRecoverSpaceRun::operationDidFinishSuccessfully(bool)
{
    m_view.setActionButtonHidden(true);
    m_view.setMessageViewHidden(true);
    // Prepared calls go in either case, but the results stay unless the run was cancelled.
    for (const auto &plan : m_plans) {
        plan->setRepresentedObject({});
        if (m_cancelled)
            plan->clearResults();
    }
    m_searchState = Finished;
}

std::string RSRecoverSpaceRun::performDone(int archiveState)
{
    std::string transition = "transitionToMainView";
    // The special transitions need a finished run and an archive state of -1. With m_uiState 2
    // that gives the one from the delete view; any other archive state gives the plain
    // "transitionToMainView".
    if (m_searchState == Finished && archiveState == -1) {
        if (m_uiState == 2)
            transition = "transitionToMainViewFromDelete";
        else if (m_uiState == 1)
            transition = "transitionToMainViewFromArchive";
    }
    m_view.transition(transition);
    m_searchState = Welcome;
    updateUIForSearchState();
    return transition;
}

void RSRecoverSpaceRun::dropPreparedSearches()
{
    // Lets go of the searches without cancelling them. One that still runs keeps itself alive, but
    // its reports no longer find a plan.
    for (const auto &plan : m_plans)
        plan->setRepresentedObject({});
}

void RSRecoverSpaceRun::leavingTool()
{
    // A run under way gets a moment to wind down before its results go.
    if (m_searchState >= 1 && m_searchState <= 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A search left while it runs (cancelled first) ends now, as cancelled:
    // the searches and workers it had still end in the background, but the
    // tool is no longer running when it is entered again.
    if (m_searchState == Searching) {
        // Set before the view is told, so that whatever it asks of the run in return sees a
        // cancelled one.
        m_cancelled = true;
        m_searchState = Finished;
        m_view.setProgressAnimating(false);
        m_view.killFileAnimationHook();
        m_view.operationDidFinish();
    }
    for (const auto &plan : m_plans) {
        plan->clearResults();
        plan->setRepresentedObject({});
    }
    m_folder.reset();
    KRItemSearchController::flushCache();
    QMBundleInfo::flushCache();
    // The run is over for the pane: the searches and workers it cancelled
    // end in the background, and their late reports end nothing (not the
    // tool left, nor a run started when it is entered again).
    DelayedCalls::main().cancelAll(this);
    // Set directly, without updateUIForSearchState(), so the view being left is not changed again.
    m_searchState = Welcome;
    m_cancelled = false;
}

void RSRecoverSpaceRun::updateSearchControllerWorkProgress()
{
    uint64_t pending = 0;
    for (const auto &plan : m_plans)
        pending += plan->nodesToProcessCount();
    // Nothing is left to process, so the call is not scheduled again. checkIfDoneWorking() starts
    // it anew when needed.
    if (pending == 0)
        return;
    m_view.setProgressText(
        replaceFirst(runText("Finishing, %@ items pending update") + kRunEllipsis, count(pending)));
    // Repeats every second while items are pending, until the Results state or leaving the tool
    // cancels it.
    DelayedCalls::main().perform(
        this, kWorkProgress, 1.0, [this] { updateSearchControllerWorkProgress(); });
}

void RSRecoverSpaceRun::checkIfDoneWorking()
{
    // Only a search run ends here; a worker of a run left behind that
    // ends later changes nothing.
    if (m_searchState != Searching)
        return;
    bool busy = false;
    int searching = 0;
    for (const auto &plan : m_plans) {
        // Prepared calls mean that searches have not all completed; isWorking() covers a plan
        // still processing what its searches found. Either one keeps the run open.
        busy = busy || plan->isWorking() || preparedCalls(plan.get()) != nullptr;
        searching += plan->isSearching();
    }
    if (busy) {
        if (m_cancelled)
            m_view.setProgressText(runText("Canceling") + kRunEllipsis);
        else if (searching < 1)
            DelayedCalls::main().perform(
                this, kWorkProgress, 0.0, [this] { updateSearchControllerWorkProgress(); });
        m_view.setProgressAnimating(true);
        return;
    }
    m_view.setProgressAnimating(false);
    m_view.killFileAnimationHook();
    // A cancelled run goes straight to Finished and never shows the Results state, even when items
    // were found.
    if (m_cancelled) {
        m_searchState = Finished;
        m_view.operationDidFinish();
        m_view.pauseSearchMovie();
        return;
    }
    m_searchState = Results;
    updateUIForSearchState();
    // The update moved on to NoItems because nothing was found, and the view already has its
    // closing message.
    if (m_searchState != Results)
        return;
    // Items can be marked while the search still runs, which does not change the state at that
    // time, so the marks are counted here.
    uint32_t marked = 0;
    getTotalNumberOfMarkedFiles(&marked, nullptr);
    if (marked > 0) {
        m_searchState = Marked;
        updateUIForSearchState();
    }
    m_view.allowsPerformingChanged();
    m_view.transition("transitionContentUp");
}

bool RSRecoverSpaceRun::displayFileResultsHelp()
{
    if (m_settings.boolean("HasSeenLXFileResultsHelp"))
        return false;
    // Remembered only when the help did open; otherwise the next first result tries again.
    if (m_view.openHelp("lxfiletips"))
        m_settings.set("HasSeenLXFileResultsHelp", Value(true));
    return true;
}

// --- Item search reports ------------------------------------------------------------

void RSRecoverSpaceRun::itemSearchWillBegin(KRItemSearchController *search)
{
    // The cache plan gets a begin message from each of its two searches. The second is ignored
    // while the plan is searching, because clearing the results again would drop what the first
    // one found.
    RSSearchController *plan = searchControllerForItemSearch(search);
    if (!plan || plan->isSearching())
        return;
    plan->beginSearch();
    m_view.setTabAnimating(plan, true);
    plan->clearResults();
    plan->setCheckboxesEnabled(true);
}

void RSRecoverSpaceRun::itemSearchFoundResults(KRItemSearchController *search,
                                               const Value::Array &results)
{
    // Results already on their way when the user cancelled are dropped, so the totals and the
    // "Canceling" text stay as they are.
    if (m_cancelled)
        return;
    RSSearchController *plan = searchControllerForItemSearch(search);
    if (!plan)
        return;
    // Kept to notice the step from nothing to the first items, which is when the help is offered.
    const uint32_t before = m_foundItems;
    m_foundItems += uint32_t(plan->addSearchResults(results));
    for (const Value &result : results)
        m_foundSize += result["NSFileSize"].toUInt64();
    const std::string found
        = m_foundItems == 1
              ? replaceFirst(runText("1 item (%@) found"), bytes(m_foundSize))
              : replaceFirst(replaceFirst(runText("%@ items (%@) found"), count(m_foundItems)),
                             bytes(m_foundSize));
    m_view.setProgressText(searchingText() + " " + found);
    if (m_view.showToolAnimations() && !results.empty())
        m_view.animateFileToTab(results.front()["path"].toString(), plan);
    if (before == 0 && m_foundItems > 0)
        displayFileResultsHelp();
}

void RSRecoverSpaceRun::itemSearchFailedWithError(KRItemSearchController *, const Error &error)
{
    // An error is only logged and does not end the search; its completion still follows and does
    // that.
    auto path = error.info.find("path");
    KRDebugLog("'%s' failed with error: %s",
               path == error.info.end() ? "" : path->second.c_str(),
               error.describe().c_str());
}

void RSRecoverSpaceRun::itemSearchReplacedDuplicateMaster(KRItemSearchController *search,
                                                          const std::string &oldMaster,
                                                          const std::string &newMaster)
{
    if (RSSearchController *plan = searchControllerForItemSearch(search))
        plan->replaceDuplicateMaster(oldMaster, newMaster);
}

void RSRecoverSpaceRun::itemSearchDidComplete(KRItemSearchController *search)
{
    // A search that never started sends no completion, but cancelling it marks it finished at
    // once, so the checks below don't wait for it.
    if (m_cancelled)
        for (const auto &plan : m_plans)
            if (const RSPreparedCalls *calls = preparedCalls(plan.get()))
                for (const auto &call : *calls)
                    call.target->cancel();
    RSSearchController *plan = searchControllerForItemSearch(search);
    if (plan) {
        // The plan's other search is still under way, and its completion will come through here
        // again.
        if (hasUnfinishedSearch(plan))
            return;
        // Cleared before the plan is told of the end, because checkIfDoneWorking() counts a plan
        // with prepared calls as busy. The search itself is held by the message being delivered.
        plan->setRepresentedObject({});
        if (m_cancelled)
            plan->cancelSearch();
        else
            plan->endSearch();
    }
    // Reached for a search without a plan too, so a late completion can still close a run whose
    // searches have all finished.
    for (const auto &p : m_plans)
        if (hasUnfinishedSearch(p.get()))
            return;
    // A plan whose searches ended without a completion of their own (a
    // search cancelled before it started) ends here, so that its worker
    // stops too.
    for (const auto &p : m_plans) {
        if (!preparedCalls(p.get()))
            continue;
        p->setRepresentedObject({});
        if (m_cancelled)
            p->cancelSearch();
        else
            p->endSearch();
    }
    // A plan's worker may still be busy now; in that case searchControllerDidFinishWorking() makes
    // this check again later.
    checkIfDoneWorking();
}

// --- Plan reports ---------------------------------------------------------------------

void RSRecoverSpaceRun::searchControllerDidChangeNumberOfMarkedFiles(RSSearchController *)
{
    // Marks made during a search leave the state alone and are counted when the run ends.
    // Afterwards each change refreshes the text and the button, also when the number falls to
    // zero.
    if (m_searchState != Results && m_searchState != Marked)
        return;
    m_searchState = Marked;
    updateUIForSearchState();
}

void RSRecoverSpaceRun::searchControllerDidChangeState(RSSearchController *)
{
    saveTabStates();
    m_view.allowsPerformingChanged();
}

void RSRecoverSpaceRun::searchControllerDidFinishWorking(RSSearchController *plan)
{
    // The tab stops animating when the plan's processing ends, which may be later than its last
    // search. This may also be the last thing the run was waiting for.
    m_view.setTabAnimating(plan, false);
    checkIfDoneWorking();
}

} // namespace kr
