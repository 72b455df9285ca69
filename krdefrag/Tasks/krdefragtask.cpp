/*
 * Gives the tool's commands their common frame: arguments cut from the event's text, elapsed time,
 * and the start, progress, error and done records. A task calls reportTaskStart first and
 * reportTaskDone last, because the sign of the time spent tells the progress code whether the task
 * is still running. Progress may be updated on one thread and printed on the main one, so that
 * state is kept under the task's lock.
 */
#include "krdefrag/Tasks/krdefragtask.h"

#include "krdefrag/QFKit/qflog.h"
#include "krdefrag/QFKit/qfstring.h"
#include "krdefrag/Tasks/krdefragtoolapplication.h"
#include "krdefrag/Tasks/kroutput.h"
#include "tools/hfs/hfsnames.h"

#include <chrono>

double KRNow()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string KRStringWithHFSUniStr255(const uint8_t *stored)
{
    // The stored length is capped at the size of the array below: a damaged length of 300 reads
    // 255 units.
    const uint16_t length = std::min<uint16_t>(hfs::be16(stored), 255);
    uint16_t units[255];
    for (uint16_t i = 0; i < length; ++i)
        units[i] = hfs::be16(stored + 2 + 2 * i);
    return hfsunicode::toUtf8(units, length, true);
}

KRDefragTask::KRDefragTask(HFSPlusVolume &volume)
    : m_volume(volume)
{
    if (auto *app = KRDefragToolApplication::shared())
        m_progressInterval = app->progressInterval();
}

void KRDefragTask::setUpWithEvent(const QFToolEventRef &event,
                                  const std::string &name,
                                  std::function<void()> work)
{
    setArguments(QFTrimmedComponents(event ? event->text() : std::string(), " \t"));
    setEvent(event);
    setName(name);
    setWork(std::move(work));
}

double KRDefragTask::progressReportInterval() const
{
    std::lock_guard l(m_lock);
    return m_progressInterval;
}

void KRDefragTask::setProgressReportInterval(double seconds)
{
    std::lock_guard l(m_lock);
    m_progressInterval = seconds;
}

// While the task runs this is the negated start time; it becomes a duration in reportTaskDone.
double KRDefragTask::timeSpent() const
{
    std::lock_guard l(m_lock);
    return m_timeSpent;
}

void KRDefragTask::reportTaskStart()
{
    {
        std::lock_guard l(m_lock);
        const double now = KRNow();
        m_progressReported = now;
        // A start at 1000.0 stores -1000.0, and adding the time at the end, say 1012.5, leaves
        // 12.5.
        m_timeSpent = -now;
    }
    KROutput::writeLine(name() + ",START");
}

void KRDefragTask::updateTaskProgress(int value)
{
    bool post = false;
    {
        std::lock_guard l(m_lock);
        if (value == m_progressValue)
            return;
        m_progressValue = value;
        m_progressUpdated = true;
        // One report at most is waiting at a time. If 5 is queued and 6 and 7 arrive before it
        // runs, it prints 7, the newest value.
        if (!m_progressPending && KRNow() - m_progressReported > m_progressInterval) {
            m_progressPending = true;
            post = true;
        }
    }
    if (!post)
        return;
    // The shared pointer keeps the task alive until the main thread has run the report, so the
    // task must itself be owned by a shared pointer. The lock is already released, as
    // reportTaskProgress takes it again.
    auto self = std::static_pointer_cast<KRDefragTask>(shared_from_this());
    if (QFToolApplication *app = QFToolApplication::sharedToolApplication())
        app->performOnMainThread([self] { self->reportTaskProgress(); });
    else
        reportTaskProgress();
}

void KRDefragTask::reportTaskProgress()
{
    // Printed under the task's lock, so it can never follow the done record.
    std::lock_guard l(m_lock);
    if (m_timeSpent >= 0)
        return; // the done record is out: too late
    m_progressReported = KRNow();
    m_progressUpdated = false;
    m_progressPending = false;
    if (m_progressValue >= 0)
        KROutput::writeLine(QFFormat("%s,PROGRESS,%d", name().c_str(), m_progressValue));
}

void KRDefragTask::reportTaskError(const std::optional<KRDefragError> &error)
{
    // A cancelled task prints no error record, only its done record.
    if (!error || error->isUserCancelled())
        return;
    KROutput::writeLine(name() + ",ERROR," + KROutputSafeString(error->description()));
}

void KRDefragTask::reportTaskDone()
{
    double spent;
    {
        std::lock_guard l(m_lock);
        // Ends the negative state and prints the done record under one lock, so a report still
        // queued finds the task finished.
        m_timeSpent += KRNow();
        spent = m_timeSpent;
        KROutput::writeLine(name() + ",DONE");
    }
    QFLog(QFLogDebug, "%s,DEBUG,Elapsed time %.03fs\n", name().c_str(), spent);
}
