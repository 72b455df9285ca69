#pragma once

// Power events and assertions behind one interface: the system's sleep,
// wake and shutdown messages, power-source changes and assertions that keep
// the system or the display awake. The Linux backend speaks to logind over
// the system bus and watches the kernel's power-supply events; the fake lets
// tests send messages and see assertions. Without logind the backend answers
// "not available" and the program runs without power events.
//
// Threads: the backend is used from the thread whose run loop it was
// registered on (the main thread in practice).

#include "platform/error.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

enum class PowerMessage {
    CanSleep,     // the system asks whether it may sleep (answer through the reply)
    WillSleep,    // the system is about to sleep
    WillRestart,  // the system is about to restart or shut down
    WillPowerOn,  // the system is waking
    HasPoweredOn, // the system is awake again
    Other,
};

class PowerBackend
{
public:
    virtual ~PowerBackend() = default;

    // Acknowledges a message; `allow` answers CanSleep (false cancels the
    // sleep) and is true for the others. Call it once.
    using Reply = std::function<void(bool allow)>;
    using MessageHandler = std::function<void(PowerMessage, Reply)>;

    // Starts delivering system power messages on the current thread's run
    // loop. Fails when the system has no power manager to speak to.
    virtual Status registerForSystemPower(MessageHandler handler) = 0;
    // Starts delivering power-source change notices (a supply plugged in,
    // unplugged, or a battery changing state) on the current run loop.
    virtual Status registerForPowerSourceChanges(std::function<void()> handler) = 0;

    // Takes an assertion of `type` ("PreventUserIdleSystemSleep",
    // "PreventUserIdleDisplaySleep") named by `reason`; it lasts until
    // released. Answers its identifier.
    virtual Result<uint64_t> createAssertion(const std::string &type, const std::string &reason)
        = 0;
    // Releases an assertion; answers a non-zero platform code on failure.
    virtual uint32_t releaseAssertion(uint64_t id) = 0;

    // Asks the system to restart now (the login manager's Reboot, allowed
    // to ask the user for authorisation); answers once the request is sent.
    virtual Status restartSystem() { return Error::posix(ENOTSUP, "no power manager"); }
};

// The machine's backend: logind when the system bus answers, otherwise one
// that reports every registration and assertion as unavailable.
std::unique_ptr<PowerBackend> makeSystemPowerBackend();

// A backend for tests: messages and source changes are sent by the test,
// assertions are recorded.
class FakePowerBackend : public PowerBackend
{
public:
    struct Assertion
    {
        uint64_t id;
        std::string type;
        std::string reason;
    };

    Status registerForSystemPower(MessageHandler handler) override;
    Status registerForPowerSourceChanges(std::function<void()> handler) override;
    Result<uint64_t> createAssertion(const std::string &type, const std::string &reason) override;
    uint32_t releaseAssertion(uint64_t id) override;
    Status restartSystem() override;

    // Sends a message; answers the reply given for it (none when the handler
    // did not reply).
    std::optional<bool> send(PowerMessage message);
    void sendPowerSourceChange();

    // What the fake refuses.
    bool failSystemPower = false;
    bool failAssertions = false;
    bool failRelease = false;

    std::vector<Assertion> assertions; // the ones held now
    int restartRequests = 0;           // restartSystem calls
    bool failRestart = false;

private:
    MessageHandler m_handler;
    std::function<void()> m_sourceHandler;
    uint64_t m_nextId = 1;
};

} // namespace kr
