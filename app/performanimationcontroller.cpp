/*
 * Runs a named composition as the picture of a tool at work, either as a live view or, when tool
 * animations are off, as a still inside a placeholder. Setters store the values and pass them on
 * only during a run; start() sends whatever was stored before it. All values go through
 * sendInput() to the composition chosen by shownComposition(). In an animated run the live view
 * and the placeholder trade places under one parent widget, and stop() trades them back and clears
 * the values. A valid m_stillClock marks a run without the live view.
 */
#include "app/performanimationcontroller.h"

#include "app/applicationside.h"
#include "app/autoresize.h"
#include "uikit/aniplaceholderview.h"
#include "uikit/composition.h"
#include "uikit/kitview.h"
#include "uikit/krqcview.h"

#include <QPainter>
#include <QWidget>

namespace kr::app {

namespace {

constexpr double kRunningFrameRate = 30.0;
// Used when the composition takes a log but gives no "LogCount" output.
constexpr int kDefaultLogLines = 100;
constexpr float kDefaultCycleLength = 60.0f;

} // namespace

namespace {

// The placeholder's content: the composition's picture, drawn anew when the
// run's values change and never on a clock, over the placeholder's own
// backdrop where there is no composition to draw.
class StillCompositionView : public ui::KRQCView
{
public:
    explicit StillCompositionView(QWidget *parent)
        : ui::KRQCView(parent)
    {
        removeTrackingRect();
    }

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override
    {
        if (composition())
            ui::KRQCView::drawRect(painter, dirtyRect);
    }
};

} // namespace

// The result has no parent, so it belongs to the caller until it is put into a window.
ui::AniPlaceholderView *buildAnimationsOff(const QString &compositionName)
{
    auto *placeholder = new ui::AniPlaceholderView;
    placeholder->resize(600, 300);
    auto *content = new StillCompositionView(placeholder);
    content->setObjectName("AnimationsOffContent");
    content->setGeometry(0, 0, 600, 300);
    // Mouse events pass through the picture to the placeholder beneath it.
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    setResizeMask(content, Resize::Width | Resize::Height);
    // Loading may fail here without harm: start() tries again in a still run if there is no
    // composition yet.
    if (!compositionName.isEmpty())
        (void) content->loadComposition(compositionName);
    placeholder->awakeFromInterface();
    return placeholder;
}

// Null for a null placeholder or when its subview is not a composition view; callers must check.
ui::KRQCView *stillViewOf(const ui::AniPlaceholderView *placeholder)
{
    return placeholder ? dynamic_cast<ui::KRQCView *>(placeholder->subview()) : nullptr;
}

PerformAnimationController::PerformAnimationController(const QString &compositionName)
    : m_qcName(compositionName)
    , m_placeholder(buildAnimationsOff(compositionName))
{}

ui::KRQCView *PerformAnimationController::stillView() const
{
    return stillViewOf(m_placeholder);
}

// The live view may survive from an earlier animated run, so its existence alone does not decide:
// during a still run the valid clock sends values to the placeholder's picture instead.
ui::Composition *PerformAnimationController::shownComposition() const
{
    if (m_qcAnimation && m_qcAnimation->composition() && !m_stillClock.isValid())
        return m_qcAnimation->composition();
    ui::KRQCView *still = stillView();
    return still ? still->composition() : nullptr;
}

PerformAnimationController::~PerformAnimationController()
{
    // A view with a parent is deleted by that parent under Qt's ownership; only views without one
    // are deleted here.
    if (m_qcAnimation && !m_qcAnimation->parent())
        delete m_qcAnimation.data();
    if (m_placeholder && !m_placeholder->parent())
        delete m_placeholder.data();
}

QWidget *PerformAnimationController::getView()
{
    if (m_isRunning)
        stop();
    return m_placeholder;
}

// Returns the live view, which is null as long as no animated run has created it.
QWidget *PerformAnimationController::start()
{
    const bool animated = applicationSide().showToolAnimations();
    if (animated) {
        QRectF frame = m_placeholder ? ui::frameOf(m_placeholder) : QRectF(0, 0, 600, 300);
        if (!m_qcAnimation) {
            m_qcAnimation = new ui::KRQCView;
            ui::setFrame(m_qcAnimation, frame);
            m_qcAnimation->loadComposition(m_qcName);
            // The m_has flags decide what sendInput() lets through, so they must be set before the
            // first values are sent.
            checkAvailableInputs();
        } else {
            ui::setFrame(m_qcAnimation, frame);
        }
        // The send methods are called directly because m_isRunning is still false and the setters
        // would only store.
        sendPercentage();
        sendStringArray();
        sendImageArray();
        sendNumberArray();
        updateBaseValues();
        m_qcAnimation->setMaxRenderingFrameRate(kRunningFrameRate);
        if (m_placeholder && m_placeholder->parentWidget()) {
            QWidget *super = m_placeholder->parentWidget();
            m_qcAnimation->setParent(super);
            // QWidget::setParent() moves the widget to (0, 0) and hides it, so the frame is set
            // again and show() is needed below.
            ui::setFrame(m_qcAnimation, ui::frameOf(m_placeholder));
            m_qcAnimation->stackUnder(m_placeholder);
            m_qcAnimation->raise();
            m_placeholder->hide();
            m_qcAnimation->show();
        }
        m_qcAnimation->startRendering();
    }
    m_isRunning = true;
    // Log lines belong to one run, while values set before the start are kept and sent.
    m_logStrings.clear();
    // Without the composition view, the placeholder shows the composition's
    // picture as the run's values come (the tool's panes may register its
    // drawing after this controller was made).
    if (!animated) {
        // The clock must start before the checks and sends: shownComposition() reads its validity,
        // and would otherwise pick a live view left from an earlier run.
        m_stillClock.start();
        ui::KRQCView *still = stillView();
        if (still && !still->composition())
            (void) still->loadComposition(m_qcName);
        checkAvailableInputs();
        sendPercentage();
        sendStringArray();
        sendImageArray();
        sendNumberArray();
        updateBaseValues();
    }
    if (m_placeholder)
        m_placeholder->start();
    return m_qcAnimation;
}

QWidget *PerformAnimationController::stop()
{
    // Cleared first so that the setters below only store the empty values and do not send them.
    // Since stop() resets them, values meant for the next run must be set after it.
    m_isRunning = false;
    if (m_qcAnimation) {
        m_qcAnimation->stopRendering();
        // The placeholder takes the live view's present parent and frame, so a move or resize
        // during the run is kept.
        if (m_placeholder && m_qcAnimation->parentWidget()) {
            QWidget *super = m_qcAnimation->parentWidget();
            if (m_placeholder->parentWidget() != super)
                m_placeholder->setParent(super);
            ui::setFrame(m_placeholder, ui::frameOf(m_qcAnimation));
            m_placeholder->show();
            m_placeholder->raise();
            m_qcAnimation->hide();
            // Without a parent the live view is the controller's again, kept for the next start()
            // or deleted by the destructor.
            m_qcAnimation->setParent(nullptr);
        }
        setPercentage(0);
        setStringArray({});
        setImageArray({});
        setNumberArray({});
    }
    if (m_stillClock.isValid()) {
        // The still goes with its run: the next run shows its own values.
        m_stillClock.invalidate();
        setPercentage(0);
        setStringArray({});
        setImageArray({});
        setNumberArray({});
    }
    m_logStrings.clear();
    if (m_placeholder)
        m_placeholder->stop();
    return m_placeholder;
}

void PerformAnimationController::pause()
{
    if (!m_qcAnimation || !m_qcAnimation->isRendering())
        return;
    m_qcAnimation->pauseRendering();
}

// Unlike pause(), this does not ask whether the view is rendering. A frame rate limit below 1 is
// put back to 30.
void PerformAnimationController::resume()
{
    if (!m_qcAnimation)
        return;
    m_qcAnimation->resumeRendering();
    if (m_qcAnimation->maxRenderingFrameRate() < 1.0)
        m_qcAnimation->setMaxRenderingFrameRate(kRunningFrameRate);
}

void PerformAnimationController::remove()
{
    // Stopping first brings the placeholder back in place of the live view, so that taking it out
    // below leaves neither in the window.
    if (m_isRunning)
        stop();
    if (m_placeholder) {
        m_placeholder->hide();
        m_placeholder->setParent(nullptr);
    }
}

void PerformAnimationController::setPercentage(float fraction)
{
    // Written as a negated comparison so that NaN also becomes 0; -0.5 gives 0 and 1.7 gives 1.
    if (!(fraction > 0.0f))
        fraction = 0.0f;
    else if (fraction > 1.0f)
        fraction = 1.0f;
    m_percentage = fraction;
    if (m_isRunning)
        sendPercentage();
}

void PerformAnimationController::setStringArray(const QVariantList &array)
{
    m_stringArray = array;
    if (m_isRunning)
        sendStringArray();
}

void PerformAnimationController::setImageArray(const QVariantList &array)
{
    m_imageArray = array;
    if (m_isRunning)
        sendImageArray();
}

void PerformAnimationController::setNumberArray(const QVariantList &array)
{
    m_numberArray = array;
    if (m_isRunning)
        sendNumberArray();
}

// Lines that arrive outside a run are dropped, not kept for the next one as the other values are.
void PerformAnimationController::appendLog(const QString &line)
{
    if (!m_isRunning)
        return;
    m_logStrings.append(line);
    sendLog();
}

// Nothing is sent here, so the composition keeps the lines it has until the next appendLog().
void PerformAnimationController::resetLog()
{
    m_logStrings.clear();
}

float PerformAnimationController::cycleLength() const
{
    float length = kDefaultCycleLength;
    if (ui::Composition *c = shownComposition(); m_hasCycleLength && c)
        length = c->valueForOutputKey("CycleLength").toFloat();
    // Also catches NaN and an output that does not convert to a number, which reads as 0. A length
    // of 1 becomes 60, while 1.5 stays.
    if (!(length > 1.0f))
        length = kDefaultCycleLength;
    return length;
}

// The composition's own "NextUpdate" is returned without a range check; only the fallback has the
// lower bound of cycleLength().
float PerformAnimationController::nextUpdate() const
{
    if (ui::Composition *c = shownComposition(); m_hasNextUpdate && c)
        return c->valueForOutputKey("NextUpdate").toFloat();
    return cycleLength();
}

// Without a composition all flags become false, and sendInput() then ignores every value.
void PerformAnimationController::checkAvailableInputs()
{
    ui::Composition *c = shownComposition();
    const QStringList inputs = c ? c->inputKeys() : QStringList();
    const QStringList outputs = c ? c->outputKeys() : QStringList();
    m_hasPercentage = inputs.contains("Percentage");
    m_hasStringArray = inputs.contains("StringArray");
    m_hasImageArray = inputs.contains("ImageArray");
    m_hasNumberArray = inputs.contains("NumberArray");
    m_hasLog = inputs.contains("Log");
    m_hasCycleLength = outputs.contains("CycleLength");
    m_hasNextUpdate = outputs.contains("NextUpdate");
    if (c && inputs.contains("TestMode"))
        c->setValueForInputKey("TestMode", false);
}

void PerformAnimationController::updateBaseValues()
{
    if (!m_hasLog)
        return;
    // Read after the inputs were sent, and only for a composition that takes a log; for others the
    // limit is not used.
    ui::Composition *c = shownComposition();
    if (c && c->outputKeys().contains("LogCount"))
        m_maxLogLines = c->valueForOutputKey("LogCount").toInt();
    else
        m_maxLogLines = kDefaultLogLines;
}

// Returns whether the composition accepted the value; false also when it lacks the input or there
// is no composition.
bool PerformAnimationController::sendInput(bool has, const char *key, const QVariant &value)
{
    ui::Composition *c = shownComposition();
    if (!has || !c)
        return false;
    const bool taken = c->setValueForInputKey(key, value);
    // The still picture is drawn again for the new value, at the run's time.
    if (ui::KRQCView *still = stillView(); still && m_stillClock.isValid())
        still->showStillFrame(m_stillClock.elapsed() / 1000.0);
    return taken;
}

void PerformAnimationController::sendPercentage()
{
    sendInput(m_hasPercentage, "Percentage", double(m_percentage));
}

void PerformAnimationController::sendStringArray()
{
    sendInput(m_hasStringArray, "StringArray", m_stringArray);
}

void PerformAnimationController::sendImageArray()
{
    sendInput(m_hasImageArray, "ImageArray", m_imageArray);
}

void PerformAnimationController::sendNumberArray()
{
    sendInput(m_hasNumberArray, "NumberArray", m_numberArray);
}

void PerformAnimationController::sendLog()
{
    const qsizetype n = m_logStrings.size();
    // Only the newest lines are sent: with 120 lines and a limit of 100, mid(20) gives the last
    // 100. A negative "LogCount" is treated as 0 and sends an empty list.
    const qsizetype keep = std::min<qsizetype>(n, std::max(m_maxLogLines, 0));
    sendInput(m_hasLog, "Log", QVariant(m_logStrings.mid(n - keep)));
}

} // namespace kr::app
