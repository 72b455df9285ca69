/*
 * Ties the status menu to the running agent. One function fills a set of callbacks over the agent
 * and its shared controllers; the other installs the icon loader and a factory that the agent
 * calls when it wants its interface. Several callbacks hold the agent by reference, so it must
 * outlive the interface made from them. The factory puts the image and settings stores in place
 * before it builds the menu controller, because that constructor already loads pictures and makes
 * the event viewer.
 */
#include "agent/ui/agentui.h"

#include "agent/agenttaskcontroller.h"
#include "agent/alertnotifier.h"
#include "agent/emailnotifier.h"
#include "agent/eventviewer/eventviewer.h"
#include "agent/logmonitortask.h"
#include "agent/lognotifier.h"
#include "agent/secureeraseservice.h"
#include "agent/servicecontroller.h"
#include "agent/ui/agentprefs.h"
#include "framework/bundleinfo.h"
#include "framework/gui/settingsstore.h"
#include "framework/product/productlogger.h"
#include "media/gui/mediaicons.h"
#include "platform/queue.h"
#include "platform/runloop.h"
#include "uikit/imagestore.h"
#include "uikit/userdefaultscontroller.h"

#include <QLayout>
#include <QMenuBar>

namespace kr::agent {

AgentUIServices agentUIServices(KorvaneAgent &agent)
{
    AgentUIServices services;
    services.settings = &AgentSettings::shared();
    services.taskController = &KRAgentTaskController::taskController();
    services.workspaceCenter = &workspaceNotificationCenter();
    services.korvanePath = [&agent] { return agent.korvanePath(); };
    services.openApplication
        = [](const std::string &path) { (void) launchApplicationBundle(path); };
    services.toolSelectionWithID
        = [&agent](const std::string &id) { return agent.toolSelectionWithID(id, ToolResource{}); };
    services.launchKorvaneWithToolSelection
        = [&agent](const std::optional<Value::Dictionary> &selection) {
              return agent.controller()
                     && agent.controller()->launchKorvaneWithToolSelection(selection);
          };
    services.terminate = [&agent] { agent.terminate(0); };
    services.log = [](const std::string &line) { KRLogLine(line); };
    services.startKernelLogWatcher
        = [](const std::string &trigger, const std::string &explanation) {
              // No monitor means no watching, without an error. The trigger is added before run()
              // so that it is in place when the monitor starts.
              if (auto monitor = KRLogMonitorTask::kernelLogMonitor()) {
                  monitor->addTrigger(trigger, std::optional<std::string>(explanation));
                  monitor->run();
              }
          };
    services.serviceTasksRunning = [] {
        // A service controller that does not exist counts as having no tasks running.
        auto *service = KRAgentServiceController::sharedIfAny();
        return service && service->serviceTasksRunning();
    };
    services.startNotifiers = [] {
        (void) KRAgentLogNotificationController::logNotificationController();
        (void) KRAgentAlertNotificationController::alertNotificationController();
    };
    services.makeEventViewer = [] {
        // The viewer gets the agent's File and Edit menus.
        KREventLogViewer &viewer = KREventLogViewer::eventLogViewer();
        // The check for an existing menu bar makes a second call harmless: the viewer is shared
        // and keeps the bar it has.
        if (viewer.layout() && !viewer.layout()->menuBar())
            viewer.layout()->setMenuBar(KRAgentUIController::createMainMenu(&viewer));
    };
    services.showEventViewer = [] { KREventLogViewer::eventLogViewer().showWindow(); };
    services.startServices = startSecureEraseService;
    services.showPreferences = [] { KRAgentPrefsController::showWindow(); };
    services.image = [&agent](const QString &name) {
        const std::string file = name.toStdString();
        // Splits at the last dot: "vigilor.png" is looked up as "vigilor" of type "png", and a
        // name without a dot is taken as a png. The null image for a missing resource makes
        // KRAgentUIController::image() use the drawn picture.
        const auto dot = file.rfind('.');
        const auto path = dot == std::string::npos
                              ? agent.pathForResource(file, "png")
                              : agent.pathForResource(file.substr(0, dot), file.substr(dot + 1));
        return path ? QImage(QString::fromStdString(*path)) : QImage();
    };
    return services;
}

void installAgentUserInterface(KorvaneAgent &agent)
{
    // The manager asks from a worker thread; the pictures are drawn on the
    // main thread, in order before the manager announces the icons loaded,
    // so no worker thread keeps Qt's per-thread state until the process
    // ends.
    agent.setMediaIconLoader([load = media::FrontEndMediaIconHook::loadIconHook(
                                  media::MediaIcons::shared())](const media::MediaPtr &medium) {
        // On the main thread the picture is loaded before the call returns. From a worker the call
        // returns at once, and the queued copy of the shared pointer keeps the medium alive until
        // its turn comes.
        if (RunLoop::isMainThread())
            load(medium);
        else
            Queue::main().async([load, medium] { load(medium); });
    });
    // A volume's own icon is shown while it is mounted, for as long as the
    // agent runs.
    static media::MediaIcons::MountObservers mountIcons
        = media::MediaIcons::shared().followMounts();
    (void) mountIcons;
    // Nothing in here runs at installation; the stores are set only when the agent calls the
    // factory.
    agent.setUserInterfaceFactory([](KorvaneAgent &self) -> std::shared_ptr<AgentUI> {
        // The pictures the agent's bundle ships; the kit draws any it lacks.
        if (auto bundle = QMBundleInfo::mainBundle())
            ui::setImageStore(std::make_unique<ui::BundleImageStore>(
                QString::fromStdString(bundle->resourcePath())));
        // From here on, the preferences window's boxes read and write the agent's own settings.
        // The store is opened for writing at the next synchronize, which the window asks for when
        // it closes.
        ui::UserDefaultsController::shared().setStore(std::make_unique<SettingsDefaultsStore>(
            AgentSettings::shared().sharedDefaults(),
            SettingsDefaultsStore::Write::AtNextSynchronize));
        // Has to precede the menu controller, whose constructor makes the event viewer through
        // makeEventViewer.
        registerEventLogValueTransformers();
        auto ui = std::make_shared<KRAgentUIController>(agentUIServices(self));
        // The e-mail notifier comes after the status menu.
        (void) installAgentEmailNotifier();
        return ui;
    });
}

} // namespace kr::agent
