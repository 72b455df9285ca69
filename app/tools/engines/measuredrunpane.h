#pragma once

// MeasuredRunPane: what the panes of the two speed-measuring tools
// (Benchtest, Integrity Check) share. Such a pane owns one engine and the
// engine's view of the pane, follows the selected medium, is startable while
// a medium is selected and nothing runs or unmounts, asks before a run
// where its tool says so, unmounts the medium's volumes first (the run
// follows once they are unmounted) and starts and stops the engine's run
// with a progress line.
//
// It does not make the engine (a pane hands it in with setEngine()), build
// the interface or decide when to ask: the pane's shouldPerformAction() does,
// with confirmRun() and unmountBeforeRun(). Main thread.

#include "app/tooldelegate.h"
#include "app/tools/engines/operationcontroller.h"
#include "app/tools/engines/paneunmount.h"

#include <memory>

namespace kr::tools {

class MeasuredRunPane : public app::ToolDelegate
{
    Q_OBJECT

public:
    // The pane's names, fixed for its life.
    struct Names
    {
        const char *performCall; // the delayed call that starts a run after an unmount
        const char *logName;     // the log lines' prefix
        const char *running;     // the progress line while the engine runs
        const char *canceling;   // the progress line after Stop
    };

    explicit MeasuredRunPane(Names names);
    ~MeasuredRunPane() override;

    app::ToolEngine *classic() const override { return m_engine.get(); }
    bool unmountInProgress() const { return m_unmountInProgress; }

    // --- Life cycle ----------------------------------------------------------
    void awakeFromNib() override;
    void leavingTool() override;
    bool allowsPerforming() const override;
    bool canRun() const { return allowsPerforming(); }
    bool supportsVolume(const media::MediaPtr &) const override { return true; }
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override;
    void performActionWithAC(app::PerformAnimationController *controller) override;
    bool cancel() override;

    // The unmount-all before a run (the sequencer unless replaced; tests).
    using UnmountAll = PaneUnmountAll;
    void setUnmountAll(UnmountAll unmountAll) { m_unmountAll = std::move(unmountAll); }

protected:
    // Takes the engine and the delegate the pane hands it (the delegate is
    // not set on the engine here).
    void setEngine(std::unique_ptr<KROperationController> engine,
                   std::unique_ptr<OperationDelegate> bridge);
    KROperationController *measuredEngine() const { return m_engine.get(); }
    OperationDelegate *bridge() const { return m_bridge.get(); }

    // Hands `medium` to the engine unless it has it already; true when the
    // engine's medium changed.
    bool setEngineDevice(const media::MediaPtr &medium);

    // Asks with the confirmation sheet before a run on `device`; `target`
    // holds a %1 for the device's name. False when the user declines, or
    // when the engine's medium is no longer `device` (or none) afterwards.
    bool confirmRun(const media::MediaPtr &device,
                    const QString &title,
                    const QString &okTitle,
                    const QString &target);

    // True when nothing of `device` is mounted (or there is none): the run
    // may start now. Otherwise starts unmounting its volumes, says so in the
    // help text and returns false; unmountAllDidCompleteFor() starts the run
    // or reports the failure.
    bool unmountBeforeRun(const media::MediaPtr &device);

    // Starts the engine's run; the pane is already marked running.
    virtual void startRun() = 0;

private:
    void setUnmountInProgress(bool on);

    Names m_names;
    std::unique_ptr<KROperationController> m_engine;
    std::unique_ptr<OperationDelegate> m_bridge;
    bool m_unmountInProgress = false;
    UnmountAll m_unmountAll;
};

} // namespace kr::tools
