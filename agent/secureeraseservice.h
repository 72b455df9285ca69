#pragma once

// The agent's secure-erase requests on the session bus. The running agent
// owns the name "com.quenmoor.KRAgent" and serves, at path
// "/com/quenmoor/KRAgent" and interface "com.quenmoor.KRAgent":
//   SecureErase(as items)   the items a file manager handed to
//                           "KRAgent --secure-erase %U" ("file:" URIs or
//                           paths); answered at once, served from the main
//                           run loop afterwards.
// The program started by the desktop entry hands its items over and ends;
// when no agent owns the name it starts as the agent and serves the items
// itself once the launch has completed.
//
// Without a session bus nothing is served and nothing is handed over.
//
// Threads: main thread.

#include "framework/runloopbus.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::agent {

class KRAgentServiceController;

inline constexpr const char *kAgentBusName = "com.quenmoor.KRAgent";
inline constexpr const char *kAgentBusPath = "/com/quenmoor/KRAgent";
inline constexpr const char *kAgentBusInterface = "com.quenmoor.KRAgent";
inline constexpr const char *kSecureEraseOption = "--secure-erase";
// The desktop entry file managers offer the service through.
inline constexpr const char *kSecureEraseDesktopEntry = "com.quenmoor.KRAgent.SecureErase.desktop";

// The words after "--secure-erase" on a command line (the program's name
// first); none when the option is not there.
std::optional<std::vector<std::string>> secureEraseArguments(const std::vector<std::string> &argv);

class SecureEraseRequests
{
public:
    enum class Claim {
        Owner, // this process serves the requests
        Taken, // another process owns the name
        NoBus, // no session bus
    };
    enum class HandOver {
        Taken,   // the running agent has the items
        NoAgent, // nobody owns the name (or it refused them)
        NoBus,
    };

    // The bus at `address` ("unix:path=..."); empty: the session bus.
    explicit SecureEraseRequests(std::string address = {});
    ~SecureEraseRequests();
    SecureEraseRequests(const SecureEraseRequests &) = delete;
    SecureEraseRequests &operator=(const SecureEraseRequests &) = delete;

    // Asks for the name; as its owner, hands every request's items to
    // `handler` on the main run loop from now on.
    Claim claim(std::function<void(std::vector<std::string> items)> handler);
    // As the program of the desktop entry: gives the items to the agent.
    HandOver handOver(const std::vector<std::string> &items);

private:
    bool open();

    std::string m_address;
    std::function<void(std::vector<std::string>)> m_handler;
    std::unique_ptr<RunLoopBus> m_bus;
    sd_bus_slot **m_object = nullptr;
};

// Serves the session bus's requests with `controller`, and `pending` (the
// items of this process's own "--secure-erase") once the launch has
// completed. The program calls it once, after making the controller.
void serveSecureEraseRequests(KRAgentServiceController &controller,
                              std::optional<std::vector<std::string>> pending);
// The program's start of the service: the shared controller serving the
// session bus and the items of this process's own start.
void startSecureEraseService();
// The items this program was started with, kept by main() until the
// service serves them.
void setPendingSecureErase(std::optional<std::vector<std::string>> items);
std::optional<std::vector<std::string>> takePendingSecureErase();

} // namespace kr::agent
