#pragma once

// KRDefragTask: what every command task of krdefrag shares: how it is made
// from a command line, the records that frame its output ("NAME,START",
// throttled "NAME,PROGRESS,n", "NAME,ERROR,text", "NAME,DONE"), and the
// conversion of HFS Plus names into text. Progress records are printed on
// the main thread, all other records on the task's thread.

#include "krdefrag/HFSPlus/hfsplusformat.h"
#include "krdefrag/HFSPlus/krdefragerror.h"
#include "krdefrag/QFKit/qftoolapplication.h"

#include <optional>
#include <string>

class HFSPlusVolume;

class KRDefragTask : public QFToolTask
{
public:
    explicit KRDefragTask(HFSPlusVolume &volume);

    double progressReportInterval() const;
    void setProgressReportInterval(double seconds);

    void reportTaskStart();
    // Records the value and, once the interval has passed, hands a progress
    // record to the main thread.
    void updateTaskProgress(int value);
    void reportTaskProgress();
    // Nothing for no error or a user cancel.
    void reportTaskError(const std::optional<KRDefragError> &error);
    void reportTaskDone();

    // The elapsed time after the done record.
    double timeSpent() const;

protected:
    // Takes the words of the event's line as the arguments, the command name
    // and the work.
    void setUpWithEvent(const QFToolEventRef &event,
                        const std::string &name,
                        std::function<void()> work);

    HFSPlusVolume &m_volume;

private:
    double m_timeSpent = 0;
    double m_progressInterval = 1.0;
    double m_progressReported = 0;
    bool m_progressPending = false;
    bool m_progressUpdated = false;
    int m_progressValue = -1;
};

// Text of an HFSUniStr255 as stored on disk: "/" shows as ":", exactly
// `length` units, no normalization.
std::string KRStringWithHFSUniStr255(const uint8_t *stored);

// The current time in seconds.
double KRNow();
