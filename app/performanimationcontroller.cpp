#include "app/performanimationcontroller.h"

#include "app/applicationside.h"
#include "uikit/aniplaceholderview.h"
#include "uikit/composition.h"
#include "uikit/kitview.h"
#include "uikit/krqcview.h"

#include <QWidget>

namespace kr::app {

namespace {

constexpr double kRunningFrameRate = 30.0;
constexpr int kDefaultLogLines = 100;
constexpr float kDefaultCycleLength = 60.0f;

} // namespace

ui::AniPlaceholderView *buildAnimationsOff()
{
    auto *placeholder = new ui::AniPlaceholderView;
    placeholder->resize(600, 300);
    auto *content = new QWidget(placeholder);
    content->setObjectName("AnimationsOffContent");
    content->setGeometry(0, 0, 600, 300);
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    placeholder->awakeFromInterface();
    return placeholder;
}

PerformAnimationController::PerformAnimationController(const QString &compositionName)
    : m_qcName(compositionName)
    , m_placeholder(buildAnimationsOff())
{}

PerformAnimationController::~PerformAnimationController()
{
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

QWidget *PerformAnimationController::start()
{
    if (applicationSide().showToolAnimations()) {
        QRectF frame = m_placeholder ? ui::frameOf(m_placeholder) : QRectF(0, 0, 600, 300);
        if (!m_qcAnimation) {
            m_qcAnimation = new ui::KRQCView;
            ui::setFrame(m_qcAnimation, frame);
            m_qcAnimation->loadComposition(m_qcName);
            checkAvailableInputs();
        } else {
            ui::setFrame(m_qcAnimation, frame);
        }
        sendPercentage();
        sendStringArray();
        sendImageArray();
        sendNumberArray();
        updateBaseValues();
        m_qcAnimation->setMaxRenderingFrameRate(kRunningFrameRate);
        if (m_placeholder && m_placeholder->parentWidget()) {
            QWidget *super = m_placeholder->parentWidget();
            m_qcAnimation->setParent(super);
            ui::setFrame(m_qcAnimation, ui::frameOf(m_placeholder));
            m_qcAnimation->stackUnder(m_placeholder);
            m_qcAnimation->raise();
            m_placeholder->hide();
            m_qcAnimation->show();
        }
        m_qcAnimation->startRendering();
    }
    m_isRunning = true;
    m_logStrings.clear();
    if (m_placeholder)
        m_placeholder->start();
    return m_qcAnimation;
}

QWidget *PerformAnimationController::stop()
{
    m_isRunning = false;
    if (m_qcAnimation) {
        m_qcAnimation->stopRendering();
        if (m_placeholder && m_qcAnimation->parentWidget()) {
            QWidget *super = m_qcAnimation->parentWidget();
            if (m_placeholder->parentWidget() != super)
                m_placeholder->setParent(super);
            ui::setFrame(m_placeholder, ui::frameOf(m_qcAnimation));
            m_placeholder->show();
            m_placeholder->raise();
            m_qcAnimation->hide();
            m_qcAnimation->setParent(nullptr);
        }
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
    if (m_isRunning)
        stop();
    if (m_placeholder) {
        m_placeholder->hide();
        m_placeholder->setParent(nullptr);
    }
}

void PerformAnimationController::setPercentage(float fraction)
{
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

void PerformAnimationController::appendLog(const QString &line)
{
    if (!m_isRunning)
        return;
    m_logStrings.append(line);
    sendLog();
}

void PerformAnimationController::resetLog()
{
    m_logStrings.clear();
}

float PerformAnimationController::cycleLength() const
{
    float length = kDefaultCycleLength;
    if (m_hasCycleLength && m_qcAnimation && m_qcAnimation->composition())
        length = m_qcAnimation->composition()->valueForOutputKey("CycleLength").toFloat();
    if (!(length > 1.0f))
        length = kDefaultCycleLength;
    return length;
}

float PerformAnimationController::nextUpdate() const
{
    if (m_hasNextUpdate && m_qcAnimation && m_qcAnimation->composition())
        return m_qcAnimation->composition()->valueForOutputKey("NextUpdate").toFloat();
    return cycleLength();
}

void PerformAnimationController::checkAvailableInputs()
{
    ui::Composition *c = m_qcAnimation ? m_qcAnimation->composition() : nullptr;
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
    ui::Composition *c = m_qcAnimation ? m_qcAnimation->composition() : nullptr;
    if (c && c->outputKeys().contains("LogCount"))
        m_maxLogLines = c->valueForOutputKey("LogCount").toInt();
    else
        m_maxLogLines = kDefaultLogLines;
}

bool PerformAnimationController::sendInput(bool has, const char *key, const QVariant &value)
{
    ui::Composition *c = m_qcAnimation ? m_qcAnimation->composition() : nullptr;
    if (!has || !c)
        return false;
    return c->setValueForInputKey(key, value);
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
    const qsizetype keep = std::min<qsizetype>(n, std::max(m_maxLogLines, 0));
    sendInput(m_hasLog, "Log", QVariant(m_logStrings.mid(n - keep)));
}

} // namespace kr::app
