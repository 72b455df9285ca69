/*
 * Runs a disk benchmark as a chain of helper commands and shows the timings in a graph beside a
 * stored profile. Four tests at ten block sizes make 40 steps; each reply stores one sample,
 * advances the test and block size indexes and starts the next command, so just one step is under
 * way at a time. Whether a reply still counts depends on the running flag and the helper command
 * number, which the stop, close and finish paths reset. The pop-ups choose the graph type, the
 * test and the profile or saved set to compare with.
 */
#include "app/tools/engines/benchtestcontroller.h"

#include "app/localized.h"
#include "framework/bundleinfo.h"
#include "framework/product/standarddefaults.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "uikit/graphview.h"

#include <QCoreApplication>

#include <algorithm>

#include <dirent.h>

namespace kr::tools {

namespace {

// Full paths of the visible ".txt" entries, in descending name order; a folder that cannot be
// opened gives an empty list. The size test comes first because size() - 4 would wrap round on a
// shorter name.
std::vector<std::string> profilesIn(const std::string &folder)
{
    std::vector<std::string> paths;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0
                && name.front() != '.')
                paths.push_back(paths::join(folder, name));
        }
        ::closedir(dir);
    }
    std::sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) {
        return paths::baseName(a) > paths::baseName(b);
    });
    return paths;
}

// Marks the pop-up's edit entry. It is kept under Qt::UserRole + 1, apart from the profile path in
// the default user role.
constexpr const char *kEditRole = "editResults";

} // namespace

KRBenchtestController::KRBenchtestController(QObject *parent)
    : KROperationController(parent)
{}

KRBenchtestController::~KRBenchtestController()
{
    for (auto &c : m_connections)
        QObject::disconnect(c);
}

void KRBenchtestController::setGraphView(ui::KRGraphView *view)
{
    m_graphView = view;
}

void KRBenchtestController::awakeFromNib()
{
    if (m_graphTypePopup)
        ui::KRGraphMenus::initGraphTypePopup(m_graphTypePopup);
    if (m_testTypePopup)
        ui::KRGraphMenus::initTestTypePopup(m_testTypePopup);

    // The sets of older versions, kept in the settings, move into the file.
    if (auto settings = standardUserDefaults()) {
        const Value old = settings->value("Saved Benchtests");
        if (old.isDictionary()) {
            // The settings entry is removed only after a successful save, so a failed one leaves
            // the sets there for the next start.
            if (saveUserResults(old.asDictionary())) {
                settings->remove("Saved Benchtests");
                (void) settings->synchronize();
            }
        }
    }

    // A list that is already filled is kept, and a set profile folder takes precedence over the
    // bundle's own.
    if (m_benchPaths.empty()) {
        std::string folder = m_profileFolder;
        if (folder.empty()) {
            if (auto bundle = QMBundleInfo::mainBundle())
                folder = paths::join(bundle->resourcePath(), "Benchtests");
        }
        m_benchPaths = profilesIn(folder);
    }
    populateSavedResultsMenu();

    // Dropping the earlier connections lets this method run again without each choice in a pop-up
    // being handled twice.
    for (auto &c : m_connections)
        QObject::disconnect(c);
    m_connections.clear();
    if (m_graphTypePopup)
        m_connections.push_back(connect(
            m_graphTypePopup, &QComboBox::activated, this, [this](int) { displayGraph(); }));
    if (m_testTypePopup)
        m_connections.push_back(
            connect(m_testTypePopup, &QComboBox::activated, this, [this](int) { displayGraph(); }));
    if (m_systemTypePopup)
        m_connections.push_back(
            connect(m_systemTypePopup, &QComboBox::activated, this, [this](int index) {
                // The edit entry is an action and not a profile, so it returns before the graph is
                // redrawn.
                if (m_systemTypePopup->itemData(index, Qt::UserRole + 1).toString()
                    == QLatin1String(kEditRole)) {
                    if (auto *pane = dynamic_cast<BenchtestPaneDelegate *>(delegate()))
                        pane->editResults();
                    return;
                }
                displayGraph();
            }));
}

void KRBenchtestController::populateSavedResultsMenu()
{
    fillSavedResultsMenu();
    // The graph shows the profile the pop-up now names, from the start.
    displayGraph();
}

// Builds the menu from the bottom up: profiles first, then a separator, the edit entry and the
// saved names, each inserted at the top. Without saved sets only the profiles appear.
void KRBenchtestController::fillSavedResultsMenu()
{
    QComboBox *popup = m_systemTypePopup;
    if (!popup)
        return;
    popup->clear();
    for (const std::string &path : m_benchPaths) {
        std::string title = paths::baseName(path);
        // Cuts off ".txt"; profilesIn lets through only names longer than these four characters.
        title.erase(title.size() - 4);
        popup->addItem(QString::fromStdString(title), QString::fromStdString(path));
    }
    const Value::Dictionary saved = userResults();
    if (saved.empty())
        return;
    popup->insertSeparator(0);
    popup->insertItem(0, app::localized("Edit") + QChar(0x2026));
    popup->setItemData(0, QLatin1String(kEditRole), Qt::UserRole + 1);
    std::vector<std::string> names;
    for (const auto &[name, value] : saved)
        names.push_back(name);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return caseInsensitiveNumericCompare(a, b) < 0;
    });
    // Inserting at 0 in reverse keeps the sorted order: of A and B, B goes in first and A lands
    // above it.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        popup->insertItem(0, QString::fromStdString(*it));
    // Insertions above the current entry move its index along with it, so the first entry has to
    // be chosen again.
    popup->setCurrentIndex(0);
}

void KRBenchtestController::windowDidLoad()
{
    if (device())
        device()->setMountAllowed(false);
    displayGraph();
}

// Clearing the samples before displayResults empties the graph, and clearing m_running makes later
// replies do nothing.
void KRBenchtestController::windowWillClose(QWidget *closingWindow)
{
    closeDevice();
    clearSamples();
    displayResults();
    m_running = false;
    KROperationController::windowWillClose(closingWindow);
}

void KRBenchtestController::clearSamples()
{
    for (auto &row : m_samples)
        std::fill(std::begin(row), std::end(row), 0.0f);
    std::fill(std::begin(m_maxSamples), std::end(m_maxSamples), 0);
}

void KRBenchtestController::beginBenchtest()
{
    (void) openDevice();
    setProgressValue(0);
    m_iTest = 0;
    m_iBlockSize = 0;
    clearSamples();
    setAbort(false);
    setInProgress(true);
    // Must be set before the first command starts, because endAsyncCommand and commandDidCancel
    // ignore replies while it is false.
    m_running = true;
    newGraphType();
    startBenchTest();
}

// A type outside 0 to 3 falls back to "sustread".
const char *KRBenchtestController::testStringFromType(int64_t type)
{
    return type >= 0 && type <= 3 ? ui::KRGraphMenus::testTypeName(static_cast<int>(type))
                                  : "sustread";
}

void KRBenchtestController::startBenchTest()
{
    Value::Dictionary command{
        {"dev", Value(device() ? device()->bsdName() : std::string())},
        {"type", Value(testStringFromType(m_iTest))},
        {"size", Value(int64_t(ui::KRGraphMenus::blockSize(m_iBlockSize)))},
    };
    startCommand("startBenchTest:", std::move(command));
}

// setCurrentIndex does not emit activated, the signal connected in awakeFromNib, so this moves the
// pop-up without calling displayGraph.
void KRBenchtestController::newGraphType()
{
    if (m_testTypePopup)
        m_testTypePopup->setCurrentIndex(static_cast<int>(m_iTest));
}

void KRBenchtestController::displayGraph()
{
    if (!m_graphView)
        return;
    if (m_graphTypePopup)
        m_graphView->setGraphType(std::max(0, m_graphTypePopup->currentIndex()));
    const int test = m_testTypePopup ? std::clamp(m_testTypePopup->currentIndex(), 0, 3) : 0;
    if (m_systemTypePopup && m_systemTypePopup->currentIndex() >= 0) {
        const int index = m_systemTypePopup->currentIndex();
        const QString path = m_systemTypePopup->itemData(index).toString();
        std::string text;
        // Profiles carry their path as item data. Saved sets have none and are looked up by the
        // entry's text; an unknown name leaves the text empty, and parsing then fails.
        if (!path.isEmpty()) {
            if (auto read = readFileText(path.toStdString()))
                text = *read;
        } else {
            const Value::Dictionary saved = userResults();
            auto it = saved.find(m_systemTypePopup->itemText(index).toStdString());
            if (it != saved.end())
                text = it->second.toString();
        }
        float timings[40];
        // Each test owns ten consecutive timings, so test 2 draws numbers 20 to 29. Text that does
        // not parse draws no new profile, but the samples are still shown below.
        if (parseBenchmarkProfile(text, timings))
            m_graphView->drawBenchmark(timings + test * 10);
    }
    displayResults();
}

void KRBenchtestController::displayResults()
{
    if (!m_graphView)
        return;
    const int test = m_testTypePopup ? std::clamp(m_testTypePopup->currentIndex(), 0, 3) : 0;
    m_graphView->resetSamples();
    // m_maxSamples counts the finished steps of this test, so block sizes not yet measured are not
    // plotted as zeros.
    for (int i = 0; i < m_maxSamples[test] && i < 10; ++i)
        m_graphView->setSample(m_samples[test][i]);
    m_graphView->update();
}

// The first step's sample is enough, so a run stopped later still counts as having results.
bool KRBenchtestController::hasResults() const
{
    return device() && m_samples[0][0] > 0;
}

void KRBenchtestController::saveResultsWithName(const std::string &name)
{
    Value::Dictionary results = userResults();
    const bool existed = results.count(name) != 0;
    results[name] = Value(benchmarkResultsString(m_samples));
    (void) saveUserResults(results);
    // An existing name only has its set replaced; the menu already lists it and needs no refill.
    if (!existed)
        populateSavedResultsMenu();
}

void KRBenchtestController::removeResultsWithName(const std::string &name)
{
    Value::Dictionary results = userResults();
    if (results.erase(name) == 0)
        return;
    (void) saveUserResults(results);
    populateSavedResultsMenu();
}

void KRBenchtestController::stopCommand()
{
    if (helperCommand() >= 1)
        abortCommand(helperCommand());
}

// While a command runs, this only asks it to stop and zeroes the command number; the late reply
// then ends the run through finishStopped. The close itself goes ahead only when no command is
// active.
void KRBenchtestController::performClose()
{
    if (helperCommand() >= 1) {
        setAbort(true);
        stopCommand();
        setHelperCommand(0);
        return;
    }
    KROperationController::performClose();
}

void KRBenchtestController::finishStopped()
{
    // A stopped run ends once, as cancelled ("abort" stays set for the
    // report).
    closeDevice();
    // Cleared before the report, so if both a cancel and an end reply arrive, the second is
    // ignored.
    m_running = false;
    setInProgress(false);
    setAbort(true);
    operationDidFinish();
}

void KRBenchtestController::commandDidCancel(const Value &)
{
    if (!m_running)
        return;
    finishStopped();
}

void KRBenchtestController::endAsyncCommand(const Value &result)
{
    if (!m_running)
        return;
    // A zero number during a run means performClose stopped it. This test must precede the reset
    // below, which zeroes the number after every normal step too.
    if (helperCommand() == 0) {
        finishStopped();
        return;
    }
    // An error ends the whole run before anything is stored for this step; samples from earlier
    // steps stay.
    const std::string error = result["error"].toString();
    if (!error.empty()) {
        m_running = false;
        setHelperCommand(0);
        setInProgress(false);
        operationDidFinishSuccessfully(false,
                                       QString::fromStdString(result["info"].toString()),
                                       app::localized("Bench Test Failed"));
        return;
    }
    setHelperCommand(0);
    // The first reply of each test switches the pop-up to that test, so the graph follows the run.
    if (m_iBlockSize == 0)
        newGraphType();
    m_samples[m_iTest][m_iBlockSize] = static_cast<float>(result["time"].toReal());
    ++m_iBlockSize;
    m_maxSamples[m_iTest] = m_iBlockSize;
    newData();
    // After the tenth size the next test begins at size 0: test 0 with index 10 becomes test 1
    // with index 0. The inner check keeps index 4 from reaching past the four tests.
    if (m_iBlockSize > 9) {
        m_iBlockSize = 0;
        ++m_iTest;
        if (m_iTest <= 3)
            m_maxSamples[m_iTest] = 0;
    }
    if (m_iTest > 3) {
        closeDevice();
        m_iTest = 0;
        setProgressValue(100);
        m_running = false;
        setInProgress(false);
        operationDidFinishSuccessfully(
            true, {}, app::localized("Bench Test Completed Successfully"));
        return;
    }
    // Each step is worth 2.5 percent: three sizes into test 1 gives (3 + 10) * 100 / 40 = 32.5.
    setProgressValue(static_cast<double>(m_iBlockSize + m_iTest * 10) * 100.0 / 40.0);
    startBenchTest();
}

} // namespace kr::tools
