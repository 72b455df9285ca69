#pragma once

// The process skeleton of every program except the defragmenter: the shared
// start function QMApplicationMain and the application object QMApplication
// with the process arguments and options, launch date, support folders,
// machine facts, log file, the start-up and termination sequence with its
// hooks, the framework's own run loop (waits in slices of 5 seconds until
// told to exit), signal observers and power events.
//
// The first application object constructed while QMApp() is empty becomes
// the shared one. Application objects are never freed.
//
// Threads: construction, run(), the hooks, signal observers and terminate's
// body run on the main thread; terminate() from another thread hops to the
// main queue. Logging and the fact getters may be used from any thread.
//
// Steps the framework runs on behalf of other code (start-up steps, run-loop
// passes, signal and power callbacks, queued blocks) catch what they throw,
// log it at level 1 as "Exception @ <location>: <what> Backtrace: (...)" or
// "<name>::<location> Exception: <what> Backtrace: (...)", and go on.

#include "framework/logfile.h"
#include "framework/machinefacts.h"
#include "framework/options.h"
#include "framework/power.h"
#include "platform/queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class QMApplication;
class QMSignalProxy;

// The shared application object; null before the first one is made.
QMApplication *QMApp();

// Makes a new application object of some class (never freed).
using ApplicationClass = std::function<QMApplication *()>;

// Makes a class findable by name, as the start function finds
// "QMGUIApplication" when it is given no class.
void registerApplicationClass(std::string name, ApplicationClass make);

// The shared start function: keeps argv (up to the first word that is not
// valid UTF-8) as the argument array, makes one application object of
// `applicationClass` (none: the class registered as "QMGUIApplication";
// answers 22 when there is none), and returns what its main() returns.
// When the class was looked up, QMApp() is cleared again so that the next
// application object made becomes the shared one.
int QMApplicationMain(const ApplicationClass &applicationClass, int argc, char **argv);

// Notification names the framework posts (object none).
inline constexpr const char *kApplicationWillFinishLaunchingNotification
    = "NSApplicationWillFinishLaunchingNotification";
inline constexpr const char *kApplicationDidFinishLaunchingNotification
    = "NSApplicationDidFinishLaunchingNotification";
inline constexpr const char *kApplicationWillTerminateNotification
    = "NSApplicationWillTerminateNotification";
// Object: kPowerSourceBattery or kPowerSourceAC (std::string).
inline constexpr const char *kPowerSourceDidChangeNotification
    = "QMPowerSourceDidChangeNotification";
inline constexpr const char *kPowerSourceBattery = "QMPowerSourceBattery";
inline constexpr const char *kPowerSourceAC = "QMPowerSourceAC";

// Logs the exception being handled (call it in a catch block) at level 1
// through QMApp(): "Exception @ <location>: ..." without a name,
// "<name>::<location> Exception: ..." with one. Never throws.
void QMLogCaughtException(const char *name, unsigned location) noexcept;

// Identifies a power assertion; none when it could not be made.
using PowerAssertion = std::optional<uint64_t>;

class QMApplication
{
public:
    QMApplication();
    virtual ~QMApplication();
    QMApplication(const QMApplication &) = delete;
    QMApplication &operator=(const QMApplication &) = delete;

    // --- Overridable operations ---------------------------------------
    // The shared (root-owned) support folder for applicationSupportLeaf().
    virtual std::string sharedApplicationSupportPath();
    // Whether the system runs in its single-user form (cached).
    virtual bool minimalSystem();
    // Logs at level 3.
    virtual void log(const std::string &text);
    // To the log file when there is one, else to the system log (dropped in
    // the minimal system).
    virtual void logWithLevel(unsigned level, const std::string &text);
    // Once, on the main thread: will-terminate notification, hook, then the
    // process exits with `status`.
    virtual void terminate(int status = 0);
    // Options, launch hooks and notifications, then waits in 5-second slices
    // until terminate().
    virtual void run();
    // Runs the current thread's loop for `seconds`.
    virtual void waitInEventLoopFor(double seconds);
    // run(), then 0.
    virtual int main(int argc, char **argv);

    virtual void applicationWillFinishLaunching() {}
    // Sets launchComplete and posts the power-source notice.
    virtual void applicationDidFinishLaunching();
    virtual void applicationWillTerminate() {}
    virtual bool systemShouldSleep() { return true; }
    virtual void systemWillSleep() {}
    // The system is about to restart or shut down (after systemWillSleep).
    virtual void systemWillPowerOff() {}
    virtual void systemWillWake() {}
    virtual void systemDidWake() {}

    // printf-style forms of log and logWithLevel.
    void logf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void logWithLevelf(unsigned level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));

    // --- Arguments and options ----------------------------------------
    std::vector<std::string> arguments() const;
    // None before the first parse.
    std::optional<OptionDictionary> options() const;
    // Parses the argument array; a successful parse replaces the options.
    void parseOptions();

    // --- Support folders ------------------------------------------------
    // The shared (/var/lib) or user ($XDG_DATA_HOME) support folder with
    // `leaf` (none: the bundle's name, else "Korvane"), created with its
    // parents (errors ignored). The shared domain uses the leaf in lower case.
    std::string applicationSupportPathWithLeaf(const std::optional<std::string> &leaf, bool shared);
    // The user-domain folder for applicationSupportLeaf(), cached.
    std::string applicationSupportPath();
    std::string applicationSupportLeaf() const;
    // Set it before the first path query; the paths are cached.
    void setApplicationSupportLeaf(std::string leaf);

    // --- Facts ----------------------------------------------------------
    std::chrono::system_clock::time_point applicationLaunchDate() const;
    bool machineHasBattery();
    bool isMachineOnBatteryPower();
    // The system's sleep timer in minutes; 0 (not known on Linux).
    uint64_t machineSleepTimer() { return 0; }
    // Bytes; 512 MiB when unknown.
    uint64_t physicalMemory();
    // 1 when unknown.
    unsigned physicalCPUCount();
    unsigned availableCPUCount();
    unsigned activeCPUCount();
    // Hertz; 0 when unknown.
    uint64_t cpuFrequency();
    bool sixtyFourBitSystem() const { return sizeof(void *) == 8; }
    std::optional<std::string> machineModelName();
    std::string universallyUniqueString() const;

    // Where machine facts come from; set before the first application
    // object is made (tests hand in a folder tree).
    static void setMachineFactsSource(MachineFacts facts);

    // --- Log file -------------------------------------------------------
    qmlog_handle *logHandle() const;
    void setLogHandle(qmlog_handle *handle);
    // Opens `name` in `folder` (created root-owned, mode 0755) with header,
    // rotation, byte-order mark and `extraFlags` (framework/logfile.h),
    // rotated again whenever it reaches `sizeLimit` bytes (0: never), keeps
    // the handle and writes the machine line. Nothing happens when the file
    // cannot be opened.
    void createLogFile(const std::string &name,
                       const std::string &folder,
                       uint32_t extraFlags = 0,
                       uint64_t sizeLimit = 0);
    // "**** <model>: <cpus> CPUs @ <MHz> Mhz, <memory> RAM ****"
    std::string machineLine();

    // One pass of the current run loop, up to `seconds`.
    void waitForEventWithTimeout(double seconds);

    bool launchComplete() const { return m_launchComplete.load(); }
    void setLaunchComplete(bool complete) { m_launchComplete.store(complete); }
    bool shouldExit() const { return m_shouldExit.load(); }

    // --- Signals --------------------------------------------------------
    // Calls `method` with the signal number for each delivery of `signal`
    // (below 1: ignored). `target` identifies the observer and is kept alive
    // by it; a second registration with the same target and name is ignored.
    // Observers of one signal are called last registered first. Signals are
    // read on the run loop of the thread that registered first; several
    // arrivals between two passes give one delivery.
    void addObserver(std::shared_ptr<void> target,
                     std::string selname,
                     std::function<void(int)> method,
                     int signal);
    // Removes the target's records for `signal` (-1: every signal), only the
    // one named `selname` when given.
    void removeObserver(const void *target, const std::optional<std::string> &selname, int signal);
    // Runs `handler` on `queue` (none: the main queue) for each delivery.
    std::shared_ptr<QMSignalProxy>
    addObserverForSignal(int signal, std::optional<Queue> queue, std::function<void(int)> handler);
    void addObserverForSignal(int signal, const std::shared_ptr<QMSignalProxy> &proxy);
    void removeObserverForSignal(int signal, const std::shared_ptr<QMSignalProxy> &proxy);
    // Counted: each disable needs an enable. Signals that arrive while
    // delivery is off are delivered once each when it is on again.
    bool disableSignals();
    bool enableSignals();
    void setDeliverSignals(bool deliver);
    bool deliverSignals() const { return m_signalsDisabled.load() <= 0; }
    // Delivers one signal to its observers.
    void signalDidFire(int signal);

    // --- Power ----------------------------------------------------------
    // The backend for power events and assertions; set before
    // registerForPowerEvents (tests hand in a fake). Default: the system's.
    static void setPowerBackend(std::unique_ptr<PowerBackend> backend);
    static PowerBackend &powerBackend();
    // Registers for system power messages (hooks above) and, with a
    // battery, for power-source changes.
    void registerForPowerEvents();
    // Posts kPowerSourceDidChangeNotification for the current power source.
    void postPowerSourceNotice();
    // Keeps the system (or display) awake; timeout 0 means none.
    PowerAssertion preventSleep(const std::string &type, const std::string &reason, double timeout);
    PowerAssertion preventSystemIdleSleep(const std::string &reason);
    PowerAssertion preventDisplaySleep(const std::string &reason);
    void allowSleep(PowerAssertion assertion);

protected:
    // Runs one guarded step; what it throws is logged with the location.
    void guarded(unsigned location, const std::function<void()> &step) noexcept;
    void
    guardedNamed(const char *name, unsigned location, const std::function<void()> &step) noexcept;

private:
    friend int QMApplicationMain(const ApplicationClass &, int, char **);
    void handlePowerMessage(PowerMessage message, const PowerBackend::Reply &reply);
    void signalSourceFired(int signal);

    std::string m_applicationSupportLeaf;
    std::atomic<int64_t> m_signalsDisabled{0};
    std::atomic<bool> m_launchComplete{false};
    std::atomic<bool> m_shouldExit{false};
    std::atomic<qmlog_handle *> m_logHandle{nullptr};
};

// Stands as a signal observer for a handler run on a queue.
class QMSignalProxy
{
public:
    QMSignalProxy(std::function<void(int)> handler, std::optional<Queue> queue);
    // Queues the handler with the signal number.
    void signalHandler(int signal);
    const Queue &queue() const { return m_queue; }

private:
    std::function<void(int)> m_handler;
    Queue m_queue;
};

} // namespace kr
