/*
 * Connects an erasing engine to its tool pane: it starts the run, turns the engine's reports into
 * status lines for the animation, and passes Stop on to the engine. performActionWithAC resets the
 * progress marks and starts the engine, whose reports then reach reportProgress. The clock and the
 * unmount function are static per engine type, so all panes of one type share them. The pane holds
 * the engine until releaseEngine, and callbacks that may arrive later check that the pane still
 * exists.
 */
#include "app/tools/engines/erasepane.h"

#include "app/localized.h"
#include "app/performanimationcontroller.h"
#include "app/toolcontroller.h"
#include "app/tools/engines/duplicatecontroller.h"
#include "app/tools/engines/shredcontroller.h"
#include "platform/bytecount.h"
#include "platform/queue.h"
#include "uikit/placeholders.h"

#include <QPointer>
#include <QStringList>

#include <chrono>

namespace kr::tools {

namespace {

QString byteText(uint64_t count)
{
    return QString::fromStdString(humanReadableStringFromByteCount(count));
}

// One clock and one unmount-all per pane class.
template<class Engine, class EngineDelegate>
std::function<double()> &clockSeam()
{
    static std::function<double()> s_clock;
    return s_clock;
}

template<class Engine, class EngineDelegate>
PaneUnmountAll &unmountAllSeam()
{
    static PaneUnmountAll s_unmountAll;
    return s_unmountAll;
}

} // namespace

template<class Engine, class EngineDelegate>
ErasePane<Engine, EngineDelegate>::ErasePane(const EraseTexts &texts)
    : m_texts(texts)
{}

template<class Engine, class EngineDelegate>
ErasePane<Engine, EngineDelegate>::~ErasePane()
{
    // Neither the sampler nor the engine may call back into a pane that is being destroyed.
    m_sampling.cancel();
    if (m_classic)
        m_classic->setDelegate(nullptr);
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::setClock(std::function<double()> clock)
{
    clockSeam<Engine, EngineDelegate>() = std::move(clock);
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::setUnmountAll(UnmountAll unmountAll)
{
    unmountAllSeam<Engine, EngineDelegate>() = std::move(unmountAll);
}

template<class Engine, class EngineDelegate>
double ErasePane<Engine, EngineDelegate>::now()
{
    if (const auto &clock = clockSeam<Engine, EngineDelegate>())
        return clock();
    // The added second keeps the time above zero, because reportProgress takes a zero mark to mean
    // that no report has come yet.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
               .count()
           + 1.0;
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::setUnmountInProgress(bool pending)
{
    // The signal goes out only on a real change, so listeners are not woken for nothing.
    if (m_unmountInProgress == pending)
        return;
    m_unmountInProgress = pending;
    emit allowsPerformingChanged();
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::startUnmount(const media::MediaPtr &medium)
{
    unmountForPane(
        static_cast<app::ToolDelegate &>(*this), medium, unmountAllSeam<Engine, EngineDelegate>());
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::performOnNextTurn()
{
    app::ToolController *tool = toolController();
    if (!tool)
        return;
    tool->animatePerform(true);
    QPointer<ErasePane> self(this);
    // The animation starts now and the engine on the next turn of the main queue. The pane may be
    // gone or have lost its tool by then, so both are tested again.
    Queue::main().async([self] {
        if (self && self->toolController())
            self->performActionWithAC(self->toolController()->performAC());
    });
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::resetUiStrings()
{
    m_uiStrings.clear();
    if (!m_classic || !m_classic->device()) {
        // Without a medium, a sampling still under way would deliver names that belong to the
        // previous one.
        m_sampling.cancel();
        return;
    }
    QPointer<ErasePane> self(this);
    m_sampling.start(m_classic->device(), [self](std::vector<std::string> names) {
        if (!self)
            return;
        QStringList list;
        for (const std::string &name : names)
            list << QString::fromStdString(name);
        self->m_uiStrings["fileNames"] = list;
    });
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::observeCompletedText(bool on)
{
    // Disconnecting first keeps repeated runs from stacking connections, which would set the same
    // text several times.
    QObject::disconnect(m_completedObservation);
    if (on && m_classic)
        m_completedObservation = connect(
            m_classic.get(), &Engine::completedTextChanged, this, [this](const QString &text) {
                setProgressMessageText(text);
            });
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::performActionWithAC(
    app::PerformAnimationController *controller)
{
    cancelled = false;
    // Each run's texts start from its own first report.
    m_lastUiUpdate = 0;
    m_lastProgress = 0;
    m_lastOffset = 0;
    ToolDelegate::performActionWithAC(controller);
    if (!m_classic)
        return;
    // The text is observed before start, so that nothing the engine reports while starting is
    // lost.
    observeCompletedText(true);
    willStartEngine();
    m_classic->start();
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::reportProgress(uint64_t done,
                                                       uint64_t total,
                                                       bool withFileNames)
{
    const double time = now();
    const double previousTime = m_lastProgress;
    const uint64_t previousOffset = m_lastOffset;
    // The marks move with each report, even when no text is shown. The rate therefore covers only
    // the span since the report before: 100 MB at 10 s and 160 MB at 12 s give 30 MB per second.
    m_lastProgress = time;
    m_lastOffset = done;
    if (previousTime <= 0)
        return; // the first report only sets the mark
    // The texts change at most every 30 seconds. m_lastUiUpdate is 0 at the start of a run, so the
    // second report shows them without that wait.
    if (m_lastUiUpdate > 0 && time - m_lastUiUpdate < 30.0)
        return;
    m_lastUiUpdate = time;
    m_uiStrings[m_texts.doneKey] = ui::fillPlaceholders(app::localized(m_texts.doneFormat),
                                                        {byteText(done), byteText(total)});
    // Equal times would divide by zero, and a count that fell back would wrap around in the
    // unsigned subtraction. In those cases the previous rate text stays.
    if (total != 0 && time > previousTime && done >= previousOffset) {
        const auto rate = uint64_t(double(done - previousOffset) / (time - previousTime));
        m_uiStrings["rate"]
            = ui::fillPlaceholders(app::localized(m_texts.rateFormat), {byteText(rate)});
    }
    QVariantList strings;
    // Always three status lines (the animation counts them), then names.
    for (const char *key : {m_texts.titleKey, m_texts.doneKey, "rate"})
        strings << m_uiStrings.value(key, QString());
    if (withFileNames)
        for (const QString &name : m_uiStrings.value("fileNames").toStringList())
            strings << name;
    if (app::PerformAnimationController *ac = animationController())
        ac->setStringArray(strings);
}

template<class Engine, class EngineDelegate>
bool ErasePane<Engine, EngineDelegate>::cancel()
{
    if (!m_classic)
        return false;
    m_classic->performClose();
    // Leaving the tool while the question was up freed the engine.
    if (!m_classic)
        return false;
    // performClose sets the abort flag only if the user chose to stop, so the flag tells whether
    // the run is really being cancelled.
    cancelled = m_classic->abort();
    return cancelled;
}

template<class Engine, class EngineDelegate>
bool ErasePane<Engine, EngineDelegate>::hasStopPerform() const
{
    return paneHasStopPerform(this);
}

template<class Engine, class EngineDelegate>
bool ErasePane<Engine, EngineDelegate>::stopPerformEnabled() const
{
    return paneStopPerformEnabled(this);
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::setStopPerformEnabled(bool enabled)
{
    setPaneStopPerformEnabled(this, enabled);
}

template<class Engine, class EngineDelegate>
void ErasePane<Engine, EngineDelegate>::releaseEngine()
{
    observeCompletedText(false);
    m_sampling.cancel();
    if (m_classic) {
        // The engine closes while its delegate is still set, then is detached, and only then
        // freed.
        m_classic->windowWillClose(nullptr);
        m_classic->setDelegate(nullptr);
        m_classic.reset();
    }
}

// The two tools that use it.
template class ErasePane<KRDuplicateController, OperationDelegate>;
// The template bodies live in this source file, so a pane for another engine needs its own line
// here or it will not link.
template class ErasePane<KRShredController, ShredEngineDelegate>;

} // namespace kr::tools
