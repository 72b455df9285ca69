#include "uikit/progressbar.h"

#include "uikit/kitservices.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <algorithm>
#include <cmath>

namespace kr::ui {

namespace {

// The Qt bar's integer range: the fraction in ten-thousandths.
constexpr int kSteps = 10000;

} // namespace

ProgressbarWithPercentage::ProgressbarWithPercentage(QWidget *parent)
    : QProgressBar(parent)
{
    setTextVisible(false);
    setRange(0, kSteps);
    setValue(0);
}

void ProgressbarWithPercentage::setPerformAC(std::shared_ptr<PerformAnimationController> controller)
{
    m_performAC = std::move(controller);
}

void ProgressbarWithPercentage::setPercentage(float fraction)
{
    m_percentage = fraction;
    if (m_percentageTF)
        m_percentageTF->setAttributedStringValue(
            TextFormat::attributedProgressNormalString(percentStringFromFloat(fraction)));
    if (m_performAC)
        m_performAC->setPercentage(m_percentage);
}

void ProgressbarWithPercentage::updatePercentage()
{
    const double span = m_max - m_min;
    if (!m_indeterminate && span > 0) {
        // Measured from the minimum, so that a range not starting at 0 still
        // runs from 0 to 100 %.
        setPercentage(float((m_value - m_min) / span));
    } else if (m_percentage > 0.0f) {
        setPercentage(0.0f);
    }
    showFraction();
}

void ProgressbarWithPercentage::showFraction()
{
    if (m_indeterminate)
        return;
    const double fraction = std::clamp(double(m_percentage), 0.0, 1.0);
    const int value = int(std::lround(fraction * kSteps));
    if (value == this->value())
        return;
    // The Qt bar repaints at once on a change of value: the bar, and the
    // views under it with their shadows. A run reports its progress many
    // times a second, and such reports come faster than a slow machine
    // paints: the window would do nothing else. The new value is painted
    // with the window's next update instead, once however many came.
    const bool updates = updatesEnabled();
    setUpdatesEnabled(false);
    setValue(value);
    setUpdatesEnabled(updates);
    update();
}

void ProgressbarWithPercentage::setDoubleValue(double value)
{
    m_value = value;
    updatePercentage();
}

void ProgressbarWithPercentage::setMinValue(double value)
{
    m_min = value;
    updatePercentage();
}

void ProgressbarWithPercentage::setMaxValue(double value)
{
    m_max = value;
    updatePercentage();
}

void ProgressbarWithPercentage::setIndeterminate(bool on)
{
    if (on == m_indeterminate)
        return;
    m_indeterminate = on;
    if (on) {
        setRange(0, 0); // Qt's busy bar
        if (m_percentageTF)
            m_percentageTF->setAttributedStringValue(AttributedString());
    } else {
        setRange(0, kSteps);
        showFraction();
    }
}

void ProgressbarWithPercentage::startAnimation()
{
    m_animating = true;
}

void ProgressbarWithPercentage::stopAnimation()
{
    m_animating = false;
}

} // namespace kr::ui
