// A small program started through the shared start function. The tests run
// it with real argument vectors; KR_APP_MODE picks what it does once it has
// started, and everything it has to tell goes to standard output.

#include "framework/application.h"
#include "framework/spawner.h"
#include "platform/notificationcenter.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

using namespace kr;

namespace {

std::string mode()
{
    const char *m = std::getenv("KR_APP_MODE");
    return m ? m : "options";
}

class TestApp : public QMApplication
{
public:
    // The createlog mode lets text through to the real log; the others print it for the test to
    // read. Flushing at once keeps lines from being lost in the buffer if the process ends
    // abruptly.
    void logWithLevel(unsigned level, const std::string &text) override
    {
        if (mode() == "createlog") {
            QMApplication::logWithLevel(level, text);
            return;
        }
        std::printf("LOG %u %s\n", level, text.c_str());
        std::fflush(stdout);
    }

    // Throws in the steps mode, as the observer set up in main does; the DID-FINISH line then
    // shows that the start went on past both.
    void applicationWillFinishLaunching() override
    {
        if (mode() == "steps")
            throw std::runtime_error("will-finish failed");
    }

    void applicationDidFinishLaunching() override
    {
        QMApplication::applicationDidFinishLaunching();
        const std::string m = mode();
        if (m == "createlog") {
            // Just the real user id changes. Effective and saved ids stay 0, so the process keeps
            // root's rights while getuid() names the other user.
            if (const char *ruid = std::getenv("KR_LOG_RUID")) {
                // Root on behalf of another user, as a daemon started by one.
                if (::setresuid(uid_t(std::atoi(ruid)), 0, 0) != 0)
                    std::perror("setresuid");
            }
            createLogFile("Korvane.log", std::getenv("KR_LOG_FOLDER"));
            log("after the machine line");
            // The exit status tells whether there is a log: 0 with a handle, 1 without.
            terminate(logHandle() ? 0 : 1);
        } else if (m == "facts") {
            auto model = machineModelName();
            std::printf("memory %llu\nphysical %u\nlogical %u\nactive %u\nmodel %s\nminimal %d\n"
                        "battery %d\nonbattery %d\nline %s\n",
                        static_cast<unsigned long long>(physicalMemory()),
                        physicalCPUCount(),
                        availableCPUCount(),
                        activeCPUCount(),
                        model ? model->c_str() : "<none>",
                        minimalSystem() ? 1 : 0,
                        machineHasBattery() ? 1 : 0,
                        isMachineOnBatteryPower() ? 1 : 0,
                        machineLine().c_str());
            terminate(0);
        } else if (m == "exec") {
            // Replaced by a shell that reports its signal state; this
            // process observes SIGINT and ignores SIGQUIT.
            addObserver(
                std::make_shared<int>(0), "interrupt:", [](int) {}, SIGINT);
            ::signal(SIGQUIT, SIG_IGN);
            // grep prints its own masks, inherited through the exec and the shell. In these
            // hexadecimal bit sets signal n is bit n-1: an ignored SIGQUIT (3) would add 4 to
            // SigIgn, a blocked SIGINT (2) would add 2 to SigBlk.
            char *argv[] = {const_cast<char *>("sh"),
                            const_cast<char *>("-c"),
                            const_cast<char *>("grep -E '^Sig(Blk|Ign)' /proc/self/status"),
                            nullptr};
            const int err = QMSpawnProcess("/bin/sh", argv, QMSpawnExec, nullptr, nullptr);
            std::printf("EXEC-FAILED %d\n", err);
            terminate(1);
        } else if (m == "options") {
            printOptions();
            terminate(0);
        } else if (m == "steps") {
            std::printf("DID-FINISH launchComplete=%d\n", launchComplete() ? 1 : 0);
            terminate(3);
        } else if (m == "defaulted") {
            // QMApp() is asked before and after more objects are made, to show whether a new one
            // becomes the shared one.
            std::printf("SHARED-NULL %d\n", QMApp() == nullptr ? 1 : 0);
            auto *second = new TestApp;
            std::printf("SECOND-SHARED %d\n", QMApp() == second ? 1 : 0);
            const auto launched = second->applicationLaunchDate();
            // The pause lets the clock move on, so that a launch date set again by the third
            // object compares as later when read through the second.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            auto *third = new TestApp;
            std::printf("THIRD-SHARED %d DATE-RESET %d\n",
                        QMApp() == third ? 1 : 0,
                        second->applicationLaunchDate() > launched ? 1 : 0);
            terminate(0);
        } else if (m == "terminate-worker") {
            // join blocks the main thread until the worker is done, so terminate must come back
            // here without waiting for the main loop; otherwise both would hang.
            std::thread([this] {
                terminate(5);
                std::printf("WORKER-RETURNED\n");
                std::fflush(stdout);
            }).join();
        } else if (m == "signals-external") {
            // Announced only after the observer is in place.
            addObserver(
                std::make_shared<int>(0),
                "usr1:",
                [this](int sig) {
                    std::printf("SIGNAL %d\n", sig);
                    std::fflush(stdout);
                    terminate(0);
                },
                SIGUSR1);
            // Tells the test that SIGUSR1 may now be sent; without an observer its default effect
            // would end the process.
            std::printf("READY\n");
            std::fflush(stdout);
        }
    }

    // Calls terminate again while the first call is under way. A second WILL-TERMINATE line or an
    // exit status of 9 would show that the nested call took effect.
    void applicationWillTerminate() override
    {
        std::printf("WILL-TERMINATE main=%d\n", RunLoop::isMainThread() ? 1 : 0);
        std::fflush(stdout);
        terminate(9); // already ending: no second run
    }

    void printOptions()
    {
        auto args = arguments();
        std::printf("ARGC %zu\n", args.size());
        auto opts = options();
        // After the ARGC line, having no options prints NO-OPTIONS without END, while an empty set
        // prints END alone, so the test can tell them apart.
        if (!opts) {
            std::printf("NO-OPTIONS\n");
            return;
        }
        for (const auto &[key, value] : *opts)
            std::printf("OPT [%s]=[%s]\n", key.c_str(), value.c_str());
        std::printf("END\n");
    }
};

} // namespace

int main(int argc, char **argv)
{
    const std::string m = mode();
    if (m == "steps") {
        // Static, so the observer handle outlives this block and is still held when
        // QMApplicationMain runs.
        static NotificationCenter::Observer observer
            = NotificationCenter::defaultCenter().addObserver(
                kApplicationWillFinishLaunchingNotification,
                [](const Notification &) { throw std::runtime_error("observer failed"); });
    }
    if (m == "signals-external") {
        // A thread that exists before any signal is observed: a signal the
        // kernel hands to it must still reach the observers.
        std::thread([] { ::pause(); }).detach();
    }
    if (m == "facts") {
        if (const char *root = std::getenv("KR_FACTS_ROOT"))
            QMApplication::setMachineFactsSource(MachineFacts(root));
    }
    // Passes an empty factory with no class registered here; the defaulted mode passes the same
    // but registers QMGUIApplication first.
    if (m == "noclass")
        return QMApplicationMain({}, argc, argv);
    if (m == "defaulted") {
        registerApplicationClass("QMGUIApplication", [] { return new TestApp; });
        return QMApplicationMain({}, argc, argv);
    }
    return QMApplicationMain([] { return new TestApp; }, argc, argv);
}
