#pragma once

// RSArchiveAndRemove: what follows the removal sheet's continue. A state
// machine that, with an archive path, has the image tool ("hdiutil") make a
// working folder and check it, has the daemon copy the items into it and
// remove them (leaving links to kept duplicates where asked) and thin the
// marked universal binaries, then has the image tool convert the working
// folder into a read-only image at the archive path; without an archive
// path only the removal and the thinning run.
//
// Steps (`archiveState`): -1 finish, 0 create, 1 attach, 2 remove, 3 trim,
// 4 unmount (nothing is mounted here: it passes at once), 5 convert. At any
// time one task or one daemon command runs; each step starts from the end
// of the one before, or on the next pass of the main queue when it has
// nothing to do. A cancel or an error during steps 0 to 3 goes to the
// conversion when something may have been archived, else to the finish.
//
// Unlike a plain "delete what is there", an existing folder at the archive
// path is never deleted: the run then ends at once with "Failed to create
// the archive."; a regular file there is replaced. A failed conversion is
// reported, and a working folder items were archived into is deleted only
// after a conversion that succeeded (else it is kept at the archive path);
// one nothing was archived into (its making or checking failed) is
// removed, so that no empty archive takes the archive's place. Main
// thread.

#include "app/spacerecovery/searchplancontroller.h"
#include "platform/defaults.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// The pane's side of a run; the defaults do nothing.
class RSArchiveView
{
public:
    virtual ~RSArchiveView() = default;
    virtual void setProgressText(const std::string &text) {}
    // A value in percent; none: indeterminate and animating.
    virtual void setProgressValue(std::optional<double> percent) {}
    // The bar's value in percent, leaving it as it is (an indeterminate bar
    // stays so).
    virtual void setProgressBarValue(double percent) {}
    virtual void setStopEnabled(bool enabled) {}
    // The item in progress (the device-information panel, the animation).
    virtual void showItem(const std::string &path) {}
    // A daemon command ended: the device-information panel shows the
    // source again instead of the last item's overview.
    virtual void resetOverviewInfo() {}
    // The run ended: the error text, none on success.
    virtual void archiveDidFinish(const std::optional<std::string> &error) {}
};

// The daemon as the run sees it: an asynchronous start ("startRemoveFiles:",
// "startTrimUniversalBinaries:") answering the serial (< 1: not started),
// and the abort of a serial. The callbacks come back through
// progressReport(), endAsyncCommand() and commandDidCancel().
struct RSDaemonPort
{
    std::function<int32_t(const std::string &op, const Value &command)> start;
    std::function<void(int32_t serial)> abort;
};

// The image tool: runs `arguments` and calls `output` with each piece of
// its output (standard output and error together) and `done` with the exit
// status once it has ended.
using RSTaskRunner
    = std::function<void(const std::vector<std::string> &arguments,
                         std::function<void(const std::string &chunk)> output,
                         std::function<void(int status, const std::string &rest)> done)>;

class RSArchiveAndRemove
{
public:
    // Image size in megabytes for `total` archived bytes (a 20 % reserve
    // computed at single precision, plus 1) and its sparse band size.
    static uint64_t imageMegabytes(uint64_t total);
    static uint32_t bandSize(uint64_t megabytes) { return megabytes > 128 ? 32768 : 2048; }
    // The word size to thin away: "64", "32" or "".
    static std::string trimVariant(bool keep64, bool keep32, bool sixtyFourBitSystem);
    // The bar's value for a daemon report.
    static double progressValue(uint32_t current, uint32_t max);

    struct Request
    {
        // The items the sheet returned.
        std::vector<RSSearchController::NodePtr> files;
        // Marked results of the duplicates plan and of the universal-binaries
        // plan.
        std::vector<RSSearchController::NodePtr> markedDuplicates;
        std::vector<RSSearchController::NodePtr> markedBinaries;
        std::optional<std::string> archivePath;
    };

    RSArchiveAndRemove(Defaults &settings,
                       RSArchiveView &view,
                       RSDaemonPort daemon,
                       RSTaskRunner task);
    ~RSArchiveAndRemove();

    void start(Request request);
    int archiveState() const { return m_state; }
    int32_t helperCommand() const { return m_helperCommand; }
    bool isRunning() const { return m_running; }
    // Stops the daemon command in progress; the run then converts what was
    // archived. False when nothing could be stopped: also while the archive
    // is made, attached or finished (steps 0, 1, 4 and 5).
    bool cancel();
    void setSixtyFourBitSystem(bool yes) { m_sixtyFourBit = yes; }
    // "." + a unique name in the archive's folder (tests give their own).
    void setUUIDMaker(std::function<std::string()> make) { m_uuid = std::move(make); }

    // Daemon callbacks.
    void progressReport(const Value &progress);
    void endAsyncCommand(const Value &result);
    void commandDidCancel(const Value &result);

    // The removal's command and property list (for tests).
    Value removalList() const;
    Value trimList() const;
    const std::map<std::string, Value> &context() const { return m_context; }

private:
    void advance();
    void advanceLater();
    void finish();
    void runTask(std::vector<std::string> arguments, const char *failure);
    void taskOutput(const std::string &chunk);
    void setProgressText(const std::string &text);

    Defaults &m_settings;
    RSArchiveView &m_view;
    RSDaemonPort m_daemon;
    RSTaskRunner m_task;
    std::function<std::string()> m_uuid;
    Request m_request;
    std::map<std::string, Value> m_context;
    int m_state = -1;
    int m_next = -1;
    int32_t m_helperCommand = -1;
    int m_compressionStage = 0;
    bool m_cancelled = false;
    bool m_running = false;
    bool m_converted = false;
    // A daemon command was started with the working image as its archive:
    // items may have been copied into it.
    bool m_archiveFilled = false;
    bool m_sixtyFourBit = sizeof(void *) == 8;
    std::shared_ptr<bool> m_alive;
};

} // namespace kr
