#pragma once

// Open requests between starts of Korvane in one login session. The first
// start owns the session-bus name "com.quenmoor.Korvane2" and serves, at
// path "/com/quenmoor/Korvane2" and interface "com.quenmoor.Korvane2":
//   OpenFiles(as paths) -> (b opened)   items to open, as the file manager
//                                       hands them over;
//   Activate()                          raise the main window.
// A later start finds the name taken, hands its path arguments over with
// OpenFiles (or, without paths, asks Activate) and ends: its exit status is
// 0 when the first start opened the items (or was raised), 1 otherwise.
//
// Without a session bus the program runs on its own and serves nothing.
//
// Threads: main thread; requests are served on the main run loop.

#include "framework/runloopbus.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kr::app {

inline constexpr const char *kKorvaneBusName = "com.quenmoor.Korvane2";
inline constexpr const char *kKorvaneBusPath = "/com/quenmoor/Korvane2";
inline constexpr const char *kKorvaneBusInterface = "com.quenmoor.Korvane2";

// The words of a command line (the program's name first) that name items
// to open: those after the options, in the option syntax every program of
// the product reads ("-key value", "key=value", "--" ending the options),
// made absolute against `workingFolder`.
std::vector<std::string> openArguments(const std::vector<std::string> &arguments,
                                       const std::string &workingFolder);

class OpenRequests
{
public:
    struct Handlers
    {
        // Answers whether the items were taken.
        std::function<bool(const std::vector<std::string> &paths)> openFiles;
        std::function<void()> activate;
    };

    enum class Claim {
        Owner, // this start serves the requests
        Taken, // another start owns the name: hand over
        NoBus, // no session bus: run alone
    };

    // The bus at `address` ("unix:path=..."); empty: the session bus.
    explicit OpenRequests(std::string address = {});
    ~OpenRequests();
    OpenRequests(const OpenRequests &) = delete;
    OpenRequests &operator=(const OpenRequests &) = delete;

    // Asks for the name; as its owner, serves requests with `handlers` on
    // the main run loop from now on.
    Claim claim(Handlers handlers);

    // As a later start: hands `paths` over (none: asks to be raised) and
    // answers the exit status, 0 when the owner took them, 1 otherwise.
    int handOver(const std::vector<std::string> &paths);

private:
    bool open();

    std::string m_address;
    Handlers m_handlers;
    std::unique_ptr<RunLoopBus> m_bus;
    // The served object's slot, kept by the bus.
    sd_bus_slot **m_object = nullptr;
};

} // namespace kr::app
