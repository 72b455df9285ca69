/*
 * Answers the scheduler's questions by forwarding them to the idle detector, the application
 * object, the erase service's controller and the C library. It keeps no state of its own, so
 * separate instances behave alike. Where the application or the controller does not exist, the
 * methods fall back to a neutral answer or do nothing, apart from termination, which still ends
 * the process.
 */
#include "agent/schedulerenvironment.h"
#include "agent/servicecontroller.h"
#include "framework/application.h"
#include "framework/gui/extensions.h"
#include "framework/gui/systemidle.h"
#include "framework/product/krapplication.h"
#include "framework/product/productlogger.h"

#include <cstdlib>

namespace kr::agent {

namespace {

class SystemSchedulerEnvironment : public SchedulerEnvironment
{
public:
    bool hasSystemBeenIdleFor(double seconds) override
    {
        return QMSystemIdle::hasSystemBeenIdleFor(seconds);
    }
    void addIdleThreshold(uint64_t seconds) override
    {
        (void) QMSystemIdle::shared().addThreshold(double(seconds));
    }
    void removeIdleThreshold(uint64_t seconds) override
    {
        QMSystemIdle::shared().removeThreshold(double(seconds));
    }
    std::optional<double> loadAverage() override
    {
        double load[1] = {0};
        // getloadavg() returns the number of samples it got, or -1. A failure must not come out as
        // 0, which would look like an idle machine.
        if (::getloadavg(load, 1) < 1)
            return std::nullopt;
        return load[0];
    }
    uint64_t machineSleepTimer() override
    {
        auto *app = QMApp();
        return app ? app->machineSleepTimer() : 0;
    }
    bool isApplicationActive(const std::string &bundleID) override
    {
        return kr::isApplicationActive({}, bundleID);
    }
    void monitorProcess(const std::string &path) override
    {
        // The cast gives null both without an application and for one of another type; the request
        // is then dropped.
        if (auto *app = dynamic_cast<KRApplication *>(QMApp()))
            app->monitorProcess(path);
    }
    void ignoreProcess(const std::string &path) override
    {
        if (auto *app = dynamic_cast<KRApplication *>(QMApp()))
            app->ignoreProcess(path);
    }
    // The secure-erase service's erases (none before it exists).
    bool serviceTasksRunning() override
    {
        // Asking must not create the controller, hence sharedIfAny().
        auto *service = KRAgentServiceController::sharedIfAny();
        return service && service->serviceTasksRunning();
    }
    void terminateApplication() override
    {
        if (auto *app = QMApp())
            app->terminate(0);
        else
            std::exit(0);
    }
    void log(const std::string &text, bool debug) override
    {
        if (debug)
            KRDebugLog("%s", text.c_str());
        else
            KRLog("%s", text.c_str());
    }
};

} // namespace

std::shared_ptr<SchedulerEnvironment> systemSchedulerEnvironment()
{
    return std::make_shared<SystemSchedulerEnvironment>();
}

} // namespace kr::agent
