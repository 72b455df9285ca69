#pragma once

// ErasePane: what the Duplicate and Shred panes share, the two tools that
// overwrite a whole drive or volume (Duplicate its destination, Shred its
// target). The pane holds its engine, starts the engine's run after the
// question and the unmount, shows the engine's status line, and feeds the
// tool's file-texts animation: three status lines (what runs, how much is
// done, the rate) and then names of files of the medium, sampled while no
// run has started.
//
// `Engine` is the tool's engine (a KROperationController with start() and a
// completedTextChanged() signal); `EngineDelegate` is what that engine asks
// of its pane (OperationDelegate or a kind of it). The panes keep their own
// questions, views and finish reports.
//
// The test seams (clock, unmount-all) are the pane class's own: each engine
// type has its own.
//
// Main thread.

#include "app/tooldelegate.h"
#include "app/tools/engines/paneunmount.h"
#include "app/tools/filesampler/filesampler.h"
#include "platform/value.h"

#include <QMap>
#include <QMetaObject>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>

namespace kr::tools {

// A tool's status lines in its animation: the keys of what runs and of how
// much is done (the third line is always "rate"), and the English texts of
// the last two.
struct EraseTexts
{
    const char *titleKey; // set by the pane
    const char *doneKey;
    const char *doneFormat; // "%@ of %@" in bytes
    const char *rateFormat; // "%@/second"
};

template<class Engine, class EngineDelegate>
class ErasePane : public app::ToolDelegate, public EngineDelegate
{
public:
    ~ErasePane() override;

    Engine *engine() const { return m_classic.get(); }
    app::ToolEngine *classic() const override { return m_classic.get(); }
    // The animation's texts by key (the three status lines, "fileNames").
    const QMap<QString, QVariant> &uiStrings() const { return m_uiStrings; }
    bool unmountInProgress() const { return m_unmountInProgress; }

    // Starts the engine's run: the progress marks of the last run are
    // forgotten and the engine's status line is shown.
    void performActionWithAC(app::PerformAnimationController *controller) override;
    // Asks the engine to stop; whether it stops.
    bool cancel() override;

    // --- From the engine ---------------------------------------------------
    bool implementsProgressReport() const override { return true; }
    bool hasStopPerform() const override;
    bool stopPerformEnabled() const override;
    void setStopPerformEnabled(bool enabled) override;

    // --- Seams for tests -----------------------------------------------------
    // Seconds on a monotonic clock (none: the steady clock).
    static void setClock(std::function<double()> clock);
    // Starts an unmount of every volume of a medium (none: the sequencer).
    using UnmountAll = PaneUnmountAll;
    static void setUnmountAll(UnmountAll unmountAll);

protected:
    explicit ErasePane(const EraseTexts &texts);

    // Called by performActionWithAC() just before the engine starts.
    virtual void willStartEngine() {}

    // While set, the tool cannot be started.
    void setUnmountInProgress(bool pending);
    // Unmounts every volume of `medium`; the pane's unmountAllDidCompleteFor()
    // hears the end.
    void startUnmount(const media::MediaPtr &medium);
    // After a good unmount: shows the tool as performing and starts the run
    // on the main loop's next turn, unless the pane or its tool is gone by
    // then. Nothing without a tool.
    void performOnNextTurn();
    // Forgets the texts and samples names of files of the engine's device.
    void resetUiStrings();
    // Shows the engine's status line as the progress text, or stops.
    void observeCompletedText(bool on);
    // A progress report of `done` of `total` bytes: the run's first report
    // only sets the mark; then, at most every 30 seconds, the done and rate
    // lines change and the texts go to the animation, the file names only
    // with `withFileNames`.
    void reportProgress(uint64_t done, uint64_t total, bool withFileNames);
    // The pane's tear-down of its engine: no more texts, no sampling, the
    // engine closed and freed.
    void releaseEngine();

    static double now();

    std::unique_ptr<Engine> m_classic;
    QMap<QString, QVariant> m_uiStrings;
    PaneSampling m_sampling;

private:
    EraseTexts m_texts;
    double m_lastUiUpdate = 0;
    double m_lastProgress = 0;
    uint64_t m_lastOffset = 0;
    bool m_unmountInProgress = false;
    QMetaObject::Connection m_completedObservation;
};

} // namespace kr::tools
