/*
 * Carries a program from its start function through construction of the application object, the
 * launch steps and the event loop to process exit, and serves logging, support paths and machine
 * facts on the way. QMApplicationMain stores the arguments, sets up the crash log and calls main()
 * on the new object, whose run() loops until terminate() ends the process. Data common to the
 * process sits in one ProcessState behind a non-recursive mutex, so code that holds it must not
 * call a getter that locks it again. The shared application pointer, the log handle and the exit
 * flag are atomics outside that lock.
 */
#include "framework/application.h"

#include "framework/bundleinfo.h"
#include "framework/crashlog.h"
#include "platform/backtrace.h"
#include "platform/bytecount.h"
#include "platform/callbackguard.h"
#include "platform/fileio.h"
#include "platform/hooks.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/runloop.h"
#include "platform/strings.h"
#include "platform/uuid.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include <syslog.h>
#include <unistd.h>

namespace kr {

namespace {

std::atomic<QMApplication *> g_app{nullptr};

// What the process keeps beside the application objects.
struct ProcessState
{
    // Guards the members below and also the support leaf that lives in the application object
    // itself.
    std::mutex mutex;
    std::map<std::string, ApplicationClass> classes;
    std::vector<std::string> arguments;
    // Stays empty until a parse succeeds.
    std::optional<OptionDictionary> options;
    // Written by every QMApplication constructor, so a later object moves the date forward.
    std::chrono::system_clock::time_point launchDate;
    std::optional<std::string> supportPath;
    std::optional<std::string> sharedSupportPath;
    MachineFacts facts;
};

// Made on first use, so a class can be registered even from a static initializer. It is never
// deleted, so threads and static destructors that run during exit still find a valid mutex.
ProcessState &state()
{
    static ProcessState *s = new ProcessState; // lives until exit
    return *s;
}

// Machine facts, read once (on the main thread, while the first application
// object is made) and only read afterwards.
struct FactCache
{
    uint64_t memory = 536870912;
    unsigned physicalCPUs = 1;
    unsigned logicalCPUs = 1;
    uint64_t frequency = 0;
    std::optional<std::string> model;
    bool singleUser = false;
};

std::once_flag g_factsOnce;
FactCache g_facts;

// The lambda locks the state mutex, so call this without holding it. The lock covers only the copy
// of the source; the reading itself runs unlocked. Values that the source cannot supply get the
// same fallbacks as the members' initializers, and a source set after the first call no longer
// changes these facts.
const FactCache &facts()
{
    std::call_once(g_factsOnce, [] {
        MachineFacts source;
        {
            std::lock_guard lock(state().mutex);
            source = state().facts;
        }
        g_facts.memory = source.physicalMemory().value_or(536870912);
        g_facts.physicalCPUs = source.physicalCPUCount().value_or(1);
        g_facts.logicalCPUs = source.logicalCPUCount().value_or(1);
        g_facts.frequency = source.cpuFrequency().value_or(0);
        g_facts.model = source.modelName();
        g_facts.singleUser = source.singleUser().value_or(false);
    });
    return g_facts;
}

// Needs a non-null pointer, because rethrowing a null one is undefined. Rethrowing is the way to
// get at the message: types not derived from std::exception have none and get a fixed text.
std::string describeException(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Two addresses give "(a, b)", an empty call stack gives "()".
std::string backtraceText()
{
    std::string text = "(";
    bool first = true;
    for (const auto &address : qm_formattedCallStackReturnAddresses()) {
        text += first ? "" : ", ";
        text += address;
        first = false;
    }
    return text + ")";
}

// Levels 0 to 3 have priorities of their own, 4 to 9 become LOG_INFO and 10 upwards LOG_DEBUG. The
// text is passed as an argument to "%s", so percent signs in it are not read as conversions.
void logToSystem(unsigned level, const std::string &text)
{
    int priority = LOG_DEBUG;
    switch (level) {
    case 0:
        priority = LOG_CRIT;
        break;
    case 1:
        priority = LOG_ERR;
        break;
    case 2:
        priority = LOG_WARNING;
        break;
    case 3:
        priority = LOG_NOTICE;
        break;
    default:
        priority = level < 10 ? LOG_INFO : LOG_DEBUG;
        break;
    }
    ::syslog(priority, "%s", text.c_str());
}

// Measures first, then writes. An output of "12 items" measures 8, so the buffer gets 9 bytes for
// the terminator and is cut back to 8. An empty result and a formatting error both give an empty
// string.
std::string vformat(const char *format, va_list args)
{
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves `args` for
    // the second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(size_t(n));
    return text;
}

// Exceptions that the core layer caught in callbacks (run-loop sources,
// queued blocks, observers) are logged through the shared object.
void installExceptionLoggers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        setCallbackExceptionHandler([](std::exception_ptr error, std::string_view where) {
            // A string_view need not end in a zero byte, and the logger takes a C string, hence
            // the copy.
            const std::string name(where);
            try {
                // QMLogCaughtException reads the exception being handled, so the stored one has to
                // be thrown again to become current.
                std::rethrow_exception(error);
            } catch (...) {
                QMLogCaughtException(name.c_str(), 901);
            }
        });
        setExceptionLogHook([](std::string_view where, std::string_view what) {
            const std::string name(where);
            try {
                // This hook receives only text. Throwing it as a runtime_error sends it down the
                // same path as a real exception, and 902 tells the two hooks apart in the log.
                throw std::runtime_error(std::string(what));
            } catch (...) {
                QMLogCaughtException(name.c_str(), 902);
            }
        });
    });
}

} // namespace

QMApplication *QMApp()
{
    return g_app.load();
}

// Registering a name again replaces the earlier maker.
void registerApplicationClass(std::string name, ApplicationClass make)
{
    std::lock_guard lock(state().mutex);
    state().classes[std::move(name)] = std::move(make);
}

int QMApplicationMain(const ApplicationClass &applicationClass, int argc, char **argv)
{
    ApplicationClass make = applicationClass;
    const bool defaulted = !make;
    if (defaulted) {
        std::lock_guard lock(state().mutex);
        auto it = state().classes.find("QMGUIApplication");
        if (it == state().classes.end())
            return 22;
        // Copied out so that the maker is called after the lock is released; the QMApplication
        // constructor takes the same mutex and would otherwise deadlock.
        make = it->second;
    }
    {
        // A word that is not valid UTF-8 ends the argument array.
        std::vector<std::string> arguments;
        // Stops at a null entry as well as at argc, and a null argv gives an empty array.
        for (int i = 0; i < argc && argv && argv[i]; ++i) {
            auto word = safeFileSystemRepresentation(argv[i]);
            if (!word)
                break;
            arguments.push_back(std::move(*word));
        }
        std::lock_guard lock(state().mutex);
        state().arguments = std::move(arguments);
    }
    // A fatal signal from here on leaves a crash log.
    if (argc > 0 && argv && argv[0]) {
        const std::string program = paths::baseName(argv[0]);
        installCrashLogWriter(program, crashLogRoleForProgram(program));
    }
    // By now the arguments are stored, so the constructor can already read them.
    QMApplication *app = make();
    if (defaulted)
        g_app.store(nullptr);
    return app->main(argc, argv);
}

QMApplication::QMApplication()
{
    QMApplication *expected = nullptr;
    // Succeeds only while no shared object exists, so later objects leave the first one in place.
    // The pointer is published before a derived class's constructor body has run.
    g_app.compare_exchange_strong(expected, this);
    {
        std::lock_guard lock(state().mutex);
        state().launchDate = std::chrono::system_clock::now();
    }
    installExceptionLoggers();
    (void) facts(); // filled before other threads ask
}

QMApplication::~QMApplication()
{
    QMApplication *expected = this;
    // Clears the shared pointer only if it refers to this object; destroying another one leaves it
    // alone.
    g_app.compare_exchange_strong(expected, nullptr);
}

// Battery state and the active CPU count are asked of the source at each call, so they follow a
// later change; the cached facts do not.
void QMApplication::setMachineFactsSource(MachineFacts facts)
{
    std::lock_guard lock(state().mutex);
    state().facts = std::move(facts);
}

// --- Guards -------------------------------------------------------------

void QMLogCaughtException(const char *name, unsigned location) noexcept
{
    // Building the text allocates and can throw itself. The function is noexcept, so an exception
    // leaving it would end the process; the outer catch drops the message instead.
    try {
        const std::string what = describeException(std::current_exception());
        // A long name is cut to fit. The exception text and the backtrace are appended as strings
        // and keep their full length.
        char head[256];
        if (name)
            std::snprintf(head, sizeof head, "%s::%u Exception: ", name, location);
        else
            std::snprintf(head, sizeof head, "Exception @ %u: ", location);
        const std::string text = head + what + " Backtrace: " + backtraceText();
        if (QMApplication *app = QMApp())
            app->logWithLevel(1, text);
        else
            std::fprintf(stderr, "%s\n", text.c_str());
    } catch (...) {
    }
}

void QMApplication::guarded(unsigned location, const std::function<void()> &step) noexcept
{
    try {
        step();
    } catch (...) {
        QMLogCaughtException(nullptr, location);
    }
}

void QMApplication::guardedNamed(const char *name,
                                 unsigned location,
                                 const std::function<void()> &step) noexcept
{
    try {
        step();
    } catch (...) {
        QMLogCaughtException(name, location);
    }
}

// --- Logging ------------------------------------------------------------

void QMApplication::log(const std::string &text)
{
    logWithLevel(3, text);
}

void QMApplication::logWithLevel(unsigned level, const std::string &text)
{
    // With a log file the message goes there alone, in the minimal system too; that check matters
    // only for the system log.
    if (qmlog_handle *handle = m_logHandle.load()) {
        QMLogFileWrite(handle, level, text);
        return;
    }
    if (minimalSystem())
        return;
    logToSystem(level, text);
}

void QMApplication::logf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    log(text);
}

void QMApplication::logWithLevelf(unsigned level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    logWithLevel(level, text);
}

// --- Start-up, loop and termination ---------------------------------------

int QMApplication::main(int, char **)
{
    run();
    return 0;
}

// Each step has its own guard, so one that throws is logged under its number and the next still
// runs. Options are parsed first so that the launch hooks can read them.
void QMApplication::run()
{
    guarded(457, [this] { parseOptions(); });
    guarded(459, [this] { applicationWillFinishLaunching(); });
    guarded(461, [] {
        NotificationCenter::defaultCenter().post(kApplicationWillFinishLaunchingNotification);
    });
    guarded(463, [this] { applicationDidFinishLaunching(); });
    guarded(465, [] {
        NotificationCenter::defaultCenter().post(kApplicationDidFinishLaunchingNotification);
    });
    while (!m_shouldExit.load())
        waitInEventLoopFor(5.0);
}

void QMApplication::waitInEventLoopFor(double seconds)
{
    using Clock = RunLoop::Clock;
    const auto limit
        = Clock::now()
          + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    RunLoop &loop = RunLoop::current();
    // The body runs before the test, so even a wait of zero seconds makes one pass of the loop.
    do {
        const auto now = Clock::now();
        // A pass may return early, and the next gets only what is left: after 1.5 of 5 seconds it
        // may wait 3.5. Past the limit the wait is zero, not negative.
        const auto left = now < limit ? limit - now : Clock::duration::zero();
        guardedNamed("-[QMApplication waitInEventLoopFor:]", 551, [&] { loop.runOnce(left); });
    } while (Clock::now() < limit && !m_shouldExit.load());
}

// Makes a single pass and may return before the timeout, unlike waitInEventLoopFor, which repeats
// passes until its time is up.
void QMApplication::waitForEventWithTimeout(double seconds)
{
    using Clock = RunLoop::Clock;
    const auto timeout
        = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    guardedNamed("-[QMApplication waitForEventWithTimeout:]", 567, [&] {
        RunLoop::current().runOnce(timeout);
    });
}

void QMApplication::applicationDidFinishLaunching()
{
    // Set before the notice, so whoever receives it already sees launchComplete() as true. An
    // override that skips this base version has to do both steps itself.
    setLaunchComplete(true);
    postPowerSourceNotice();
}

void QMApplication::terminate(int status)
{
    if (!RunLoop::isMainThread()) {
        // The calling thread gets control back at once; the exit happens when the main queue runs
        // this block.
        Queue::main().async([this, status] {
            try {
                terminate(status);
            } catch (...) {
            }
        });
        return;
    }
    bool expected = false;
    // The first call wins and its status is used. A further call, for instance from the
    // will-terminate hook or an observer, returns here, so the sequence cannot start over.
    if (!m_shouldExit.compare_exchange_strong(expected, true))
        return;
    guarded(446, [] {
        NotificationCenter::defaultCenter().post(kApplicationWillTerminateNotification);
    });
    guarded(447, [this] { applicationWillTerminate(); });
    // Entries still queued for the log file are written before the end.
    QMLogFileFlush(m_logHandle.load());
    std::fflush(nullptr);
    std::exit(status);
}

// --- Arguments and options ------------------------------------------------

std::vector<std::string> QMApplication::arguments() const
{
    std::lock_guard lock(state().mutex);
    return state().arguments;
}

std::optional<OptionDictionary> QMApplication::options() const
{
    std::lock_guard lock(state().mutex);
    return state().options;
}

// A failed parse keeps the earlier options. The lock is taken only after arguments() has released
// it, and the kr:: prefix is needed because this method hides the free function of the same name.
void QMApplication::parseOptions()
{
    auto parsed = kr::parseOptions(arguments());
    if (!parsed)
        return;
    std::lock_guard lock(state().mutex);
    state().options = std::move(parsed);
}

// --- Support folders ------------------------------------------------------

std::string QMApplication::applicationSupportPathWithLeaf(const std::optional<std::string> &leaf,
                                                          bool shared)
{
    // An empty leaf or an empty bundle name ends up at the default name as well.
    std::string name;
    if (leaf)
        name = *leaf;
    else if (auto bundle = QMBundleInfo::mainBundle())
        name = bundle->infoString("CFBundleName");
    if (name.empty())
        name = "Korvane";
    std::string folder;
    if (shared) {
        for (auto &c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        folder = paths::join(paths::systemPath("/var/lib"), name);
    } else {
        const std::string home = paths::dataHome();
        // Without a data home there is no user folder, so the answer is empty and nothing is
        // created.
        if (home.empty())
            return {};
        folder = paths::join(home, name);
    }
    (void) makeDirectories(folder, 0755);
    return folder;
}

// The cache belongs to the process, so the leaf at the first query decides for all objects; an
// empty answer is kept too. The folder is made without the lock. Two threads may both get that
// far, but the first to store wins and both return its path.
std::string QMApplication::applicationSupportPath()
{
    const std::string leaf = applicationSupportLeaf();
    {
        std::lock_guard lock(state().mutex);
        if (state().supportPath)
            return *state().supportPath;
    }
    std::string path = applicationSupportPathWithLeaf(leaf, false);
    std::lock_guard lock(state().mutex);
    if (!state().supportPath)
        state().supportPath = path;
    return *state().supportPath;
}

std::string QMApplication::sharedApplicationSupportPath()
{
    const std::string leaf = applicationSupportLeaf();
    {
        std::lock_guard lock(state().mutex);
        if (state().sharedSupportPath)
            return *state().sharedSupportPath;
    }
    // Made unlocked for the same reason as the user path: the helper does file work, and the
    // second check below settles a race.
    std::string path = applicationSupportPathWithLeaf(leaf, true);
    std::lock_guard lock(state().mutex);
    if (!state().sharedSupportPath)
        state().sharedSupportPath = path;
    return *state().sharedSupportPath;
}

std::string QMApplication::applicationSupportLeaf() const
{
    std::lock_guard lock(state().mutex);
    return m_applicationSupportLeaf.empty() ? std::string("Korvane") : m_applicationSupportLeaf;
}

void QMApplication::setApplicationSupportLeaf(std::string leaf)
{
    std::lock_guard lock(state().mutex);
    m_applicationSupportLeaf = std::move(leaf);
}

// --- Facts ----------------------------------------------------------------

std::chrono::system_clock::time_point QMApplication::applicationLaunchDate() const
{
    std::lock_guard lock(state().mutex);
    return state().launchDate;
}

bool QMApplication::machineHasBattery()
{
    std::lock_guard lock(state().mutex);
    return state().facts.hasBattery();
}

bool QMApplication::isMachineOnBatteryPower()
{
    std::lock_guard lock(state().mutex);
    return state().facts.onBatteryPower();
}

uint64_t QMApplication::physicalMemory()
{
    return facts().memory;
}

unsigned QMApplication::physicalCPUCount()
{
    return facts().physicalCPUs;
}

unsigned QMApplication::availableCPUCount()
{
    return facts().logicalCPUs;
}

// Read afresh at each call, since the number of active CPUs can change while the program runs. The
// source is copied so that the reading does not hold up other users of the lock.
unsigned QMApplication::activeCPUCount()
{
    MachineFacts source;
    {
        std::lock_guard lock(state().mutex);
        source = state().facts;
    }
    return source.activeCPUCount().value_or(1);
}

uint64_t QMApplication::cpuFrequency()
{
    return facts().frequency;
}

std::optional<std::string> QMApplication::machineModelName()
{
    return facts().model;
}

bool QMApplication::minimalSystem()
{
    return facts().singleUser;
}

std::string QMApplication::universallyUniqueString() const
{
    return Uuid::random().toString();
}

// --- Log file -------------------------------------------------------------

qmlog_handle *QMApplication::logHandle() const
{
    return m_logHandle.load();
}

void QMApplication::setLogHandle(qmlog_handle *handle)
{
    // Retain comes before release, so setting the handle that is already held cannot drop its last
    // reference.
    QMLogFileRetain(handle);
    QMLogFileRelease(m_logHandle.exchange(handle));
}

// With 4 physical and 8 logical CPUs the count reads "4 (8)", with 4 and 4 just "4". A frequency
// of 2400000000 Hz prints as 2400.
std::string QMApplication::machineLine()
{
    const unsigned physical = physicalCPUCount();
    const unsigned logical = availableCPUCount();
    char cpus[64];
    if (logical > physical)
        std::snprintf(cpus, sizeof cpus, "%u (%u)", physical, logical);
    else
        std::snprintf(cpus, sizeof cpus, "%u", physical);
    const auto model = machineModelName();
    char line[512];
    std::snprintf(line,
                  sizeof line,
                  "**** %s: %s CPUs @ %llu Mhz, %s RAM ****",
                  model ? model->c_str() : "(null)",
                  cpus,
                  static_cast<unsigned long long>(cpuFrequency() / 1000000),
                  binaryHumanReadableStringFromByteCount(physicalMemory()).c_str());
    return line;
}

void QMApplication::createLogFile(const std::string &name,
                                  const std::string &folder,
                                  uint32_t extraFlags,
                                  uint64_t sizeLimit)
{
    // The folder belongs to whoever runs the program (root for the daemon);
    // it is never handed to the real user, who could then swap names in it.
    (void) makeDirectories(folder, 0755);
    qmlog_handle *handle
        = QMLogFileCreate(paths::join(folder, name).c_str(),
                          QMLogOpenHeader | QMLogOpenRotate | QMLogOpenByteOrderMark | extraFlags);
    if (!handle)
        return;
    if (sizeLimit != 0)
        QMLogFileSetSizeLimit(handle, sizeLimit);
    setLogHandle(handle);
    // setLogHandle took its own reference, so the one from QMLogFileCreate is given back and the
    // application object keeps the file open.
    QMLogFileRelease(handle);
    // Written after the handle is set, so the line lands in the new file and not in the earlier
    // log.
    logWithLevel(3, machineLine());
}

} // namespace kr
