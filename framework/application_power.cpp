// Power events of the application object: system sleep and wake messages
// turned into hook calls, power-source notices and sleep assertions.

#include "framework/application.h"
#include "platform/notificationcenter.h"

#include <mutex>

namespace kr {

namespace {

std::mutex g_backendMutex;
std::unique_ptr<PowerBackend> g_backend;

} // namespace

void QMApplication::setPowerBackend(std::unique_ptr<PowerBackend> backend)
{
    std::lock_guard lock(g_backendMutex);
    g_backend = std::move(backend);
}

// Creates the system backend on first use unless setPowerBackend() supplied one. The lock covers
// the creation, so two first callers get the same object. The reference carries no ownership: it
// ends when setPowerBackend() puts another backend in place.
PowerBackend &QMApplication::powerBackend()
{
    std::lock_guard lock(g_backendMutex);
    if (!g_backend)
        g_backend = makeSystemPowerBackend();
    return *g_backend;
}

void QMApplication::handlePowerMessage(PowerMessage message, const PowerBackend::Reply &reply)
{
    QMApplication *app = QMApp();
    if (!app)
        app = this;
    guardedNamed("iokpm_callback", 951, [&] {
        switch (message) {
        case PowerMessage::CanSleep:
            reply(app->systemShouldSleep());
            break;
        case PowerMessage::WillSleep:
            // The answer goes out before the hook, so the time the hook takes does not delay it.
            // CanSleep alone waits for its hook, since the hook's result is the answer.
            reply(true);
            app->systemWillSleep();
            break;
        case PowerMessage::WillRestart:
            reply(true);
            app->systemWillSleep();
            app->systemWillPowerOff();
            break;
        case PowerMessage::WillPowerOn:
            reply(true);
            app->systemWillWake();
            break;
        case PowerMessage::HasPoweredOn:
            reply(true);
            app->systemDidWake();
            break;
        // Unlisted messages get no reply and reach no hook.
        case PowerMessage::Other:
            break;
        }
    });
}

void QMApplication::registerForPowerEvents()
{
    PowerBackend &backend = powerBackend();
    auto status
        = backend.registerForSystemPower([this](PowerMessage message, PowerBackend::Reply reply) {
              handlePowerMessage(message, reply);
          });
    if (!status)
        logWithLevelf(3, "no system power events: %s", status.error().describe().c_str());
    // The two registrations are independent: a failure of the first is logged and the second is
    // still tried.
    if (machineHasBattery()) {
        auto sources = backend.registerForPowerSourceChanges([this] { postPowerSourceNotice(); });
        if (!sources)
            logWithLevelf(3, "no power-source events: %s", sources.error().describe().c_str());
    }
}

void QMApplication::postPowerSourceNotice()
{
    // Exceptions end here, so neither the battery query nor the posting of the notice can unwind
    // into the backend that made the call.
    try {
        QMApplication *app = QMApp();
        const bool battery = (app ? app : this)->isMachineOnBatteryPower();
        NotificationCenter::defaultCenter().post(
            kPowerSourceDidChangeNotification,
            std::string(battery ? kPowerSourceBattery : kPowerSourceAC));
    } catch (...) {
    }
}

PowerAssertion
QMApplication::preventSleep(const std::string &type, const std::string &reason, double timeout)
{
    auto id = powerBackend().createAssertion(type, reason);
    if (!id)
        return std::nullopt;
    // Zero or less sets no timer, and the assertion then lasts until allowSleep(). With 2.5 the
    // release is queued on the main queue 2.5 seconds from now; the lambda holds the id and not
    // this object, so it may outlive it.
    if (timeout > 0) {
        const uint64_t assertion = *id;
        Queue::main().after(std::chrono::duration_cast<Queue::Clock::duration>(
                                std::chrono::duration<double>(timeout)),
                            [assertion] { (void) powerBackend().releaseAssertion(assertion); });
    }
    return *id;
}

PowerAssertion QMApplication::preventSystemIdleSleep(const std::string &reason)
{
    return preventSleep("PreventUserIdleSystemSleep", reason, 0);
}

PowerAssertion QMApplication::preventDisplaySleep(const std::string &reason)
{
    return preventSleep("PreventUserIdleDisplaySleep", reason, 0);
}

void QMApplication::allowSleep(PowerAssertion assertion)
{
    // An empty assertion is what preventSleep() returns on failure, so callers can pass its result
    // back unchecked.
    if (!assertion)
        return;
    const uint32_t code = powerBackend().releaseAssertion(*assertion);
    if (code != 0)
        logWithLevelf(2, "allow sleep failed with 0x%X", code);
}

} // namespace kr
