#include "krdefrag/Tasks/krdefragtoolapplication.h"

#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/HFSPlus/krdefragerror.h"
#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"
#include "krdefrag/Tasks/hfsplusbitmaptask.h"
#include "krdefrag/Tasks/hfsplusdefragtask.h"
#include "krdefrag/Tasks/hfsplusmaptask.h"
#include "krdefrag/Tasks/hfsplusscantask.h"
#include "krdefrag/Tasks/hfsplusvolumedefrageditor.h"
#include "krdefrag/Tasks/kroutput.h"
#include "krdefrag/Tasks/parentcheck.h"
#include "krdefrag/Tasks/stringsfile.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

KRDefragToolApplication *g_app = nullptr;

// The whole process's disk I/O goes to the idle class.
void lowerIOPriority()
{
    constexpr int kIoprioWhoProcess = 1;
    constexpr int kIoprioClassIdle = 3;
    constexpr int kIoprioClassShift = 13;
    syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

} // namespace

int KRDefragLaunchGuard()
{
    if (geteuid() != 0)
        return 1;
    if (!KRParentProcessIsDaemon())
        return 57;
    return 0;
}

KRDefragToolApplication::KRDefragToolApplication(int argc,
                                                 const char *const *argv,
                                                 int inputFd,
                                                 bool installSignalHandlers)
    : QFToolApplication(argc, argv, inputFd)
{
    g_app = this;
    setEventInputType(QFToolEventType::String);
    if (installSignalHandlers && !QFIsBeingDebugged()) {
        for (int sig : {SIGINT, SIGQUIT, SIGTERM})
            addSignalHandler(sig, [this](int) { terminate(); });
        addSignalHandler(SIGHUP, [](int) {});
    }
    QFToolTask::addTerminationObserver([this](const std::shared_ptr<QFToolTask> &task) {
        performOnMainThread([this, task] { taskDidTerminate(task); });
    });
}

KRDefragToolApplication::~KRDefragToolApplication()
{
    QFToolTask::removeAllTerminationObservers();
    m_tasks.clear();
    m_volume.reset();
    if (g_app == this)
        g_app = nullptr;
}

KRDefragToolApplication *KRDefragToolApplication::shared()
{
    return g_app;
}

std::string KRDefragToolApplication::localizedStringForKey(const std::string &key) const
{
    return KRDefragStrings::localizedStringForKey(key);
}

bool KRDefragToolApplication::setLocalizedStringsFile(const std::string &path)
{
    auto table = KRLoadStringsFile(path);
    if (!table)
        return false;
    KRDefragStrings::setTable(std::move(*table));
    return true;
}

void KRDefragToolApplication::startupFailed(const QFToolEventRef &event, const std::string &message)
{
    KROutput::writeLine("ERROR," + KROutputSafeString(message));
    event->complete();
    terminate();
}

void KRDefragToolApplication::argumentsEvent(const QFToolEventRef &event)
{
    const auto &words = event->words();
    std::vector<std::string> operands;
    bool quit = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w == "-h" || w == "--help") {
            event->complete();
            terminate();
            return;
        }
        if (w == "-i" || w == "--interval") {
            if (i + 1 >= words.size())
                return startupFailed(
                    event,
                    KRDefragStrings::localizedFormat("Option %1$@ requires an argument.", {w}));
            const std::string &v = words[++i];
            char *end = nullptr;
            double d = strtod(v.c_str(), &end);
            if (v.empty() || !(d > 0) || d != d)
                return startupFailed(event,
                                     KRDefragStrings::localizedFormat(
                                         "Option %1$@ requires a positive time interval.", {w}));
            m_progressInterval = d;
        } else if (w == "-q" || w == "--quit") {
            quit = true;
        } else if (w == "-s" || w == "--strings") {
            if (i + 1 >= words.size())
                return startupFailed(event, KRFormat("Option %1$@ requires an argument.", {w}));
            const std::string &path = words[++i];
            if (!setLocalizedStringsFile(path))
                return startupFailed(event, KRFormat("Strings file %1$@ is invalid.", {path}));
        } else if (w == "-L" || w == "--lowpri") {
            lowerIOPriority();
        } else if (w == "--safe-boot") {
            KRDefragVolume::setSafeBoot(true);
        } else if (w == "--claim-held") {
            KRDefragVolume::setClaimHeld(true);
        } else {
            operands.push_back(w);
        }
    }
    if (operands.empty())
        return startupFailed(event, KRDefragStrings::localizedFormat("No device specified.", {}));
    auto volume = KRDefragVolume::initWithDevice(operands.front());
    if (!volume)
        return startupFailed(event, volume.error().description());
    m_volume = std::move(volume.value());
    event->complete();
    if (quit) {
        terminate();
        return;
    }
    KROutput::writeLine("READY");
}

void KRDefragToolApplication::stringEvent(const QFToolEventRef &event)
{
    if (m_terminateRequestPending) {
        event->complete();
        return;
    }
    std::string word = QFFirstComponent(event->text(), " \t");
    if (word.empty()) {
        event->complete();
        return;
    }
    std::string upper = word;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
        return char(toupper(c));
    });

    std::shared_ptr<KRDefragTask> task;
    if (upper == "SCAN")
        task = std::make_shared<HFSPlusScanTask>(*m_volume, event);
    else if (upper == "FRAGINFO")
        task = std::make_shared<HFSPlusFragInfoTask>(*m_volume, event);
    else if (upper == "BITMAP")
        task = std::make_shared<HFSPlusBitmapTask>(*m_volume, event);
    else if (upper == "MAP")
        task = std::make_shared<HFSPlusMapTask>(*m_volume, event);
    else if (upper == "DEFRAG" || upper == "COMPACT")
        task = std::make_shared<HFSPlusDefragTask>(
            *m_volume,
            event,
            upper == "COMPACT",
            std::make_unique<HFSPlusVolumeDefragEditor>(*m_volume));
    else if (upper == "QUIT") {
        terminate();
        event->complete();
        return;
    } else {
        KROutput::writeLine("ERROR,"
                            + KROutputSafeString(KRDefragStrings::localizedFormat(
                                "%1$@ is not a recognized command.", {word})));
        event->complete();
        return;
    }
    m_tasks.insert(task);
    task->start();
}

void KRDefragToolApplication::taskDidTerminate(const std::shared_ptr<QFToolTask> &task)
{
    // What is left on the task's thread hands its event back without
    // waiting; the thread is gone before the volume or the application is.
    task->join();
    m_tasks.erase(task);
    if (m_terminateRequestPending)
        terminate();
}

void KRDefragToolApplication::terminate()
{
    m_terminateRequestPending = true;
    if (!m_aborted) {
        m_aborted = true;
        for (auto &t : m_tasks)
            t->abort();
    }
    if (!m_tasks.empty())
        return;
    m_volume.reset();
    QFToolApplication::terminate();
}
