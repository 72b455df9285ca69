#pragma once

// The progress bar of every tool pane. Whenever its value or range changes
// it works out the fraction done, writes it as a percentage into its label
// and hands the same fraction to the tool's perform animation, so that bar,
// text and animation agree. Value, minimum and maximum are doubles (Qt's bar
// counts in integers, so the bar shows the fraction in ten-thousandths).
// Main thread.

#include <QProgressBar>

#include <memory>

namespace kr::ui {

class StylableTextField;

// What the bar needs of the animation that plays while a tool runs.
class PerformAnimationController
{
public:
    virtual ~PerformAnimationController() = default;
    virtual void setPercentage(float fraction) = 0;
};

class ProgressbarWithPercentage : public QProgressBar
{
public:
    explicit ProgressbarWithPercentage(QWidget *parent = nullptr);

    // The label that shows the percentage (not owned; may be null).
    void setPercentageTF(StylableTextField *field) { m_percentageTF = field; }
    StylableTextField *percentageTF() const { return m_percentageTF; }

    // The animation that receives the fraction (shared; may be null).
    void setPerformAC(std::shared_ptr<PerformAnimationController> controller);
    const std::shared_ptr<PerformAnimationController> &performAC() const { return m_performAC; }

    // Stores the fraction, shows it in the label and sends it to the
    // animation.
    void setPercentage(float fraction);
    float percentage() const { return m_percentage; }
    // Recomputes the fraction from value and range.
    void updatePercentage();

    double doubleValue() const { return m_value; }
    void setDoubleValue(double value);
    double minValue() const { return m_min; }
    void setMinValue(double value);
    double maxValue() const { return m_max; }
    void setMaxValue(double value);

    // Indeterminate empties the label; the fraction and the animation stay.
    bool isIndeterminate() const { return m_indeterminate; }
    void setIndeterminate(bool on);

    // The platform indicator's animation switches (the kit draws the bar
    // itself; an indeterminate bar moves while started).
    void setUsesThreadedAnimation(bool) {}
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_animating; }

private:
    void showFraction();

    StylableTextField *m_percentageTF = nullptr;
    std::shared_ptr<PerformAnimationController> m_performAC;
    float m_percentage = 0.0f;
    double m_value = 0.0;
    double m_min = 0.0;
    double m_max = 100.0;
    bool m_indeterminate = false;
    bool m_animating = false;
};

} // namespace kr::ui
