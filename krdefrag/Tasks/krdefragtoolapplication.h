#pragma once

// KRDefragToolApplication: the application object of krdefrag. It parses
// the command line, opens the volume, prints "READY" and turns each input
// line into a command task; commands run one at a time. QUIT, INT, QUIT (the
// signal), TERM and the end of input abort the running task and end the
// tool once it has stopped. Start-up failures print one "ERROR," line.
//
// usage: krdefrag [-i seconds] [-q] [-s strings-file] [-L] [--safe-boot]
//                 [--claim-held] device
//   -i, --interval   seconds between progress lines (default 1)
//   -q, --quit       open the volume, then end
//   -s, --strings    the localized strings file for messages
//   -L, --lowpri     disk I/O at idle priority
//   --safe-boot      the minimal system: a read-only mount is never written
//   --claim-held     korvaned holds the disk's exclusive open (its claim)
//                    for this run: the device is opened without O_EXCL; a
//                    mounted volume is still opened read-only

#include "krdefrag/QFKit/qftoolapplication.h"

#include <map>
#include <memory>
#include <set>
#include <string>

class HFSPlusVolume;
class KRDefragTask;

class KRDefragToolApplication : public QFToolApplication
{
public:
    KRDefragToolApplication(int argc,
                            const char *const *argv,
                            int inputFd = 0,
                            bool installSignalHandlers = true);
    ~KRDefragToolApplication() override;

    static KRDefragToolApplication *shared();

    double progressInterval() const { return m_progressInterval; }
    std::string localizedStringForKey(const std::string &key) const;
    bool setLocalizedStringsFile(const std::string &path);

    void terminate() override;
    void argumentsEvent(const QFToolEventRef &event) override;
    void stringEvent(const QFToolEventRef &event) override;

    HFSPlusVolume *volume() const { return m_volume.get(); }

private:
    void taskDidTerminate(const std::shared_ptr<QFToolTask> &task);
    void startupFailed(const QFToolEventRef &event, const std::string &message);

    double m_progressInterval = 1.0;
    std::unique_ptr<HFSPlusVolume> m_volume;
    std::set<std::shared_ptr<QFToolTask>> m_tasks;
    bool m_terminateRequestPending = false;
    bool m_aborted = false;
};

// The launch guard: 0 to go on, 1 when the effective user is not root, 57
// when the parent process is not korvaned.
int KRDefragLaunchGuard();
