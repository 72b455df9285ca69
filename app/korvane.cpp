#include "app/korvane.h"

#include "app/mainwindowcontroller.h"
#include "app/menuanimationcontroller.h"
#include "app/mountoverlay.h"
#include "framework/gui/guiapplication.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helpersettings.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/gui/mediaicons.h"
#include "media/mediamanager.h"
#include "media/mediamanagerservices.h"
#include "platform/queue.h"
#include "platform/runloop.h"
#include "uikit/openfilesreceiver.h"

#include <QApplication>
#include <QMainWindow>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace kr::app {

std::shared_ptr<media::ExtFSMediaController> KorvaneSession::makeMediaController()
{
    if (const char *fixture = std::getenv("KORVANE_DEVICE_FIXTURE"); fixture && *fixture) {
        std::ifstream in(fixture, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "Korvane: cannot read the device fixture %s\n", fixture);
            return nullptr;
        }
        std::stringstream bytes;
        bytes << in.rdbuf();
        auto source = media::FakeDeviceSource::fromPlist(bytes.str());
        if (!source.ok()) {
            std::fprintf(stderr, "Korvane: the device fixture %s is not readable\n", fixture);
            return nullptr;
        }
        return media::ExtFSMediaController::create(std::move(*source));
    }
    return media::ExtFSMediaController::mediaController();
}

struct KorvaneSession::Receiver final : ui::OpenFilesReceiver
{
    explicit Receiver(MainWindowController *w)
        : window(w)
    {}
    void applicationOpenFiles(const QStringList &paths) override { window->openFiles(paths); }
    MainWindowController *window;
};

namespace {

KorvaneSession::WindowHook &windowHook()
{
    static KorvaneSession::WindowHook hook;
    return hook;
}

} // namespace

void KorvaneSession::setWindowHook(WindowHook hook)
{
    windowHook() = std::move(hook);
}

KorvaneSession::KorvaneSession(std::shared_ptr<media::ExtFSMediaController> controller)
    : m_controller(std::move(controller))
{
    media::installMediaEventPump();
    KRMountOverlayController::shared();
    m_window = std::make_unique<MainWindowController>();
    if (windowHook())
        windowHook()(m_window.get());
    m_receiver = std::make_unique<Receiver>(m_window.get());
    ui::setApplicationOpenFilesReceiver(m_receiver.get());
    m_window->window()->show();
    // The window belongs to the session; the manager keeps a non-owning
    // reference.
    std::shared_ptr<media::KorvaneUI> ui(std::shared_ptr<media::KorvaneUI>(), m_window.get());
    // The media icons are loaded with the first media lists, so the rows
    // show each medium's own picture.
    // The manager asks from a worker thread; the pictures are drawn on the
    // main thread, in order before the manager announces the icons loaded,
    // so no worker thread keeps Qt's per-thread state until the process
    // ends.
    media::FrontEndMediaServices::Hooks hooks;
    hooks.loadIcon = [load = media::FrontEndMediaIconHook::loadIconHook(
                          media::MediaIcons::shared())](const media::MediaPtr &medium) {
        if (RunLoop::isMainThread())
            load(medium);
        else
            Queue::main().async([load, medium] { load(medium); });
    };
    auto services
        = std::make_shared<media::FrontEndMediaServices>(m_controller, nullptr, std::move(hooks));
    m_manager = media::MediaManager::create(ui, services);
    m_manager->initializeMedia();
}

KorvaneSession::~KorvaneSession()
{
    ui::setApplicationOpenFilesReceiver(nullptr);
    if (windowHook())
        windowHook()(nullptr);
    m_manager.reset();
    m_window.reset();
}

namespace {

// SIGTERM and SIGINT end the event loop.
int s_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(s_signalPipe[1], &c, 1);
}

} // namespace

int runKorvane(int argc, char **argv)
{
    gui::ensureApplication(argc, argv);
    auto controller = KorvaneSession::makeMediaController();
    if (!controller) {
        std::fprintf(stderr, "Korvane: no media controller\n");
        return 1;
    }
    // The daemon only when one answers at its socket; nothing is installed
    // or started from here.
    if (std::filesystem::exists(helperSocketPath())) {
        HelperLaunchConfig config;
        config.polls = 0;
        const std::string bundle = gui::runningBundlePath();
        config.productBundle = [bundle] { return bundle; };
        launchHelperWithArgs(bundle.empty() ? std::string()
                                            : bundle + "/Contents/SharedSupport/korvaned",
                             {},
                             nullptr,
                             false,
                             config);
    }
    // The animated arena, when the machine and the setting allow it.
    MenuAnimationController::install();
    auto session = std::make_unique<KorvaneSession>(controller);
    if (::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
        auto *notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, qApp);
        QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] { QApplication::quit(); });
    }
    const int status = QApplication::exec();
    session.reset();
    return status;
}

} // namespace kr::app
