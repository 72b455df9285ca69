#include "app/backgroundmonitor.h"

#include "app/applicationside.h"
#include "app/launch/bootenvironment.h"
#include "app/registereddefaults.h"
#include "framework/bundleinfo.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/spawn.h"
#include "uikit/onoffbutton.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"
#include "uikit/userdefaultscontroller.h"

#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::app {

namespace {

constexpr const char *kMonitorEntryName = "com.quenmoor.KRMonitor.desktop";

std::string identifierOfBundle(const std::string &bundle)
{
    auto text = readFileText(paths::join(bundle, "Contents/Info.plist"));
    if (!text)
        return {};
    auto info = decodePlist(*text);
    if (!info || !info->isDictionary())
        return {};
    return (*info)["CFBundleIdentifier"].toString();
}

// The Exec= program of a desktop entry (its first word).
std::string execOfEntry(const std::string &entry)
{
    std::ifstream in(entry);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Exec=", 0) == 0) {
            std::string exec = line.substr(5);
            const auto space = exec.find(' ');
            return space == std::string::npos ? exec : exec.substr(0, space);
        }
    }
    return {};
}

class RealBackgroundMonitorSystem : public BackgroundMonitorSystem
{
public:
    explicit RealBackgroundMonitorSystem(std::string mainBundle)
        : m_mainBundle(std::move(mainBundle))
    {}

    std::vector<pid_t> processesOfBundle(const std::string &bundleID) override
    {
        return processesOfApplication(bundleID);
    }

    void terminate(const std::vector<pid_t> &pids, double seconds) override
    {
        std::vector<UniqueFd> handles;
        for (pid_t pid : pids) {
            auto handle = openProcessHandle(pid);
            if (!handle)
                continue;
            if (signalProcessHandle(handle->get(), SIGTERM))
                handles.push_back(std::move(*handle));
        }
        const auto deadline
            = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
        for (UniqueFd &handle : handles) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{handle.get(), POLLIN, 0};
            (void) ::poll(&p, 1, int(left.count()));
        }
    }

    std::string installedApplicationExecutable(const std::string &bundleID) override
    {
        if (m_mainBundle.empty())
            return {};
        std::error_code ec;
        for (const auto &entry :
             std::filesystem::directory_iterator(paths::dirName(m_mainBundle), ec)) {
            const std::string path = entry.path().string();
            if (path.size() < 4 || path.compare(path.size() - 4, 4, ".app") != 0)
                continue;
            if (identifierOfBundle(path) != bundleID)
                continue;
            auto bundle = QMBundleInfo::bundleWithPath(path);
            const std::string name
                = bundle ? bundle->infoString("CFBundleExecutable") : std::string();
            if (!name.empty())
                return paths::join(path, "Contents/MacOS/" + name);
        }
        return {};
    }

    int runAndWait(const std::string &program, const std::vector<std::string> &args) override
    {
        SpawnOptions options;
        options.argv = {program};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.stdinMode = ChildIo::Null;
        auto child = spawnProcess(options);
        if (!child)
            return -1;
        auto status = waitForExit(child->pid);
        return status && status->success() ? 0 : 1;
    }

    bool startEntry(const std::string &entryPath) override
    {
        const std::string program = execOfEntry(entryPath);
        if (program.empty())
            return false;
        SpawnOptions options;
        options.argv = {program};
        // The agent belongs to this session as the session's own start would
        // run it: with the session's environment (its display, bus and
        // folders), whoever the user is.
        std::vector<std::string> environment;
        for (char **entry = environ; entry && *entry; ++entry)
            environment.emplace_back(*entry);
        options.environment = std::move(environment);
        options.stdinMode = ChildIo::Null;
        options.newProcessGroup = true;
        auto child = spawnProcess(options);
        if (!child)
            return false;
        // Reaped when it ends, so it never lingers as a zombie.
        std::thread([pid = child->pid] { (void) waitForExit(pid); }).detach();
        return true;
    }

    bool fileExists(const std::string &path) override
    {
        struct stat st
        {};
        return ::stat(path.c_str(), &st) == 0;
    }

    bool installBackgroundMonitor() override
    {
        auto proxy = KRHelperProxy::sharedHelperProxy();
        return proxy && proxy->call("installBackgroundMonitor", {}).toBool();
    }
    void uninstallBackgroundMonitor() override
    {
        if (auto proxy = KRHelperProxy::sharedHelperProxy())
            (void) proxy->call("uninstallBackgroundMonitor", {});
    }
    void wait(double seconds) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
    }
    void runInBackground(std::function<void()> work) override
    {
        Queue::global().async(std::move(work));
    }

private:
    std::string m_mainBundle;
};

} // namespace

std::unique_ptr<BackgroundMonitorSystem> makeBackgroundMonitorSystem(std::string mainBundlePath)
{
    return std::make_unique<RealBackgroundMonitorSystem>(std::move(mainBundlePath));
}

// --- Controller -------------------------------------------------------------------

BackgroundMonitorController::BackgroundMonitorController(std::shared_ptr<Defaults> settings,
                                                         BackgroundMonitorSystem &system,
                                                         std::string autostartFolder,
                                                         std::function<bool()> limitedSystem)
    : m_settings(std::move(settings))
    , m_system(system)
    , m_autostart(std::move(autostartFolder))
    , m_limited(std::move(limitedSystem))
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, [this] { initializeBackgroundMonitor_(); });
}

BackgroundMonitorController::~BackgroundMonitorController()
{
    std::unique_lock lock(m_workMutex);
    m_workDone.wait(lock, [this] { return m_working == 0; });
}

bool BackgroundMonitorController::machineSupportsBackgroundMonitor() const
{
    return !(m_limited && m_limited());
}

std::string BackgroundMonitorController::backgroundMonitorPath() const
{
    return paths::join(m_autostart, kMonitorEntryName);
}

std::string BackgroundMonitorController::systemBackgroundMonitorPath()
{
    return paths::join(paths::systemPath("/etc/xdg/autostart"), kMonitorEntryName);
}

void BackgroundMonitorController::unloadBackgroundMonitor()
{
    const std::string light = m_system.installedApplicationExecutable(kKorvaneLEBundleID);
    if (!light.empty())
        m_system.runAndWait(light, {"-U"});
    // Whether started from the system-wide or the user's entry, the agent
    // is this user's process of its bundle.
    const std::vector<pid_t> agents = m_system.processesOfBundle(kKRAgentBundleID);
    if (!agents.empty())
        m_system.terminate(agents, 5.0);
}

void BackgroundMonitorController::launchBackgroundMonitor()
{
    if (!machineSupportsBackgroundMonitor())
        return;
    if (!m_system.processesOfBundle(kKRAgentBundleID).empty())
        return;
    unloadBackgroundMonitor();
    m_system.startEntry(backgroundMonitorPath());
}

void BackgroundMonitorController::quitBackgroundMonitor()
{
    unloadBackgroundMonitor();
    const auto light = m_system.processesOfBundle(kKRLEAgentBundleID);
    if (!light.empty())
        m_system.terminate({light.front()}, 5.0);
}

void BackgroundMonitorController::killBackgroundMonitor()
{
    quitBackgroundMonitor();
    m_system.wait(0.1);
    const auto agents = m_system.processesOfBundle(kKRAgentBundleID);
    if (!agents.empty())
        m_system.terminate({agents.front()}, 5.0);
}

void BackgroundMonitorController::initializeBackgroundMonitor()
{
    m_timer->start();
}

void BackgroundMonitorController::initializeBackgroundMonitor_()
{
    if (!machineSupportsBackgroundMonitor())
        return;
    const bool on = m_settings->boolean("BackgroundMonitor");
    {
        std::lock_guard lock(m_workMutex);
        ++m_working;
    }
    m_system.runInBackground([this, on] {
        struct Done
        {
            BackgroundMonitorController *self;
            ~Done()
            {
                std::lock_guard lock(self->m_workMutex);
                --self->m_working;
                self->m_workDone.notify_all();
            }
        } done{this};
        try {
            if (on) {
                if (m_system.installBackgroundMonitor())
                    launchBackgroundMonitor();
            } else {
                if (!m_system.processesOfBundle(kKRAgentBundleID).empty())
                    quitBackgroundMonitor();
                m_system.uninstallBackgroundMonitor();
            }
        } catch (...) {
        }
    });
}

// --- Monitor pane ---------------------------------------------------------------------

AniVigilorDelegate::AniVigilorDelegate(
    std::shared_ptr<Defaults> settings,
    std::string agentFolder,
    std::function<void(const std::string &, const Value::Dictionary &)> post,
    QObject *parent)
    : ToolDelegate(parent)
    , m_settings(std::move(settings))
    , m_agentFolder(std::move(agentFolder))
    , m_post(std::move(post))
{}

QString AniVigilorDelegate::welcomeText()
{
    return QStringLiteral(
        "Welcome to the Vigilor\u2122 tool. Vigilor\u2122 will continually monitor your drives "
        "and volumes in the background for reliability and performance, alerting you of "
        "possible issues before they become problems. Drives will only be processed after a "
        "period of computer inactivity has elapsed.");
}

QString AniVigilorDelegate::unavailableText()
{
    return QStringLiteral("Vigilor\u2122 is not available while running from the DVD; you may "
                          "configure Vigilor\u2122 when your computer starts from its normal "
                          "disk.");
}

void AniVigilorDelegate::awakeFromNib()
{
    awakeFromNib(!applicationSide().limitedSystem());
}

void AniVigilorDelegate::awakeFromNib(bool machineSupportsBackgroundMonitor)
{
    if (machineSupportsBackgroundMonitor) {
        if (onOffButton)
            onOffButton->bindOn(&ui::UserDefaultsController::shared(),
                                QStringLiteral("BackgroundMonitor"));
        m_text = welcomeText();
    } else {
        if (onOffButton)
            onOffButton->setEnabled(false);
        m_text = unavailableText();
    }
    if (description) {
        description->setStringValue(m_text);
        ui::TextFormat::assignDescriptionAttributes(description);
    }
}

void AniVigilorDelegate::leavingTool()
{
    Defaults agent(kAgentDomain, m_agentFolder);
    const Value::Dictionary stored = m_settings->persistentDomain();
    for (const std::string &key : synchronisedMonitorKeys()) {
        if (const auto it = stored.find(key); it != stored.end())
            agent.set(key, it->second);
        else if (m_settings->boolean(key, true))
            // Never set away from its default (YES): nothing to keep.
            agent.remove(key);
        // Otherwise the agent's own stored value is what the application
        // read; it stays.
    }
    (void) agent.synchronize();
    (void) m_settings->synchronize();
    if (m_post)
        m_post(kKRSharedSettingsDidChangeNotification,
               {{kKRSharedSettingsDidChangeNotification, Value(kKorvaneDomain)}});
    ToolDelegate::leavingTool();
}

} // namespace kr::app
