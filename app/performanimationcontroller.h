#pragma once

// The animation at the top of a tool's perform layout: a registered
// composition fed with the tool's progress while it runs, or, with tool
// animations off, the kit's placeholder view showing the composition's
// picture as a still, drawn anew as the values come. The placeholder is the
// controller's public view; while a composition runs, the composition view
// takes the placeholder's place in its superview (same frame) and gives it
// back when stopped. Main thread.

#include "uikit/aniplaceholderview.h"
#include "uikit/krqcview.h"
#include "uikit/progressbar.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

class QWidget;

namespace kr::app {

// The "AnimationsOff" view: the placeholder with its one content subview,
// shown while a tool runs with animations off: a still picture of the
// composition `compositionName` (when one is registered under it), which
// its owner feeds as it would the composition. Owned by the caller.
ui::AniPlaceholderView *buildAnimationsOff(const QString &compositionName = {});
// The still picture of a placeholder from buildAnimationsOff, or null.
ui::KRQCView *stillViewOf(const ui::AniPlaceholderView *placeholder);

class PerformAnimationController : public ui::PerformAnimationController
{
public:
    explicit PerformAnimationController(const QString &compositionName);
    ~PerformAnimationController() override;

    const QString &qcName() const { return m_qcName; }
    bool isRunning() const { return m_isRunning; }

    // Stops a running animation and answers the placeholder.
    QWidget *getView();
    ui::AniPlaceholderView *placeholder() const { return m_placeholder; }
    ui::KRQCView *compositionView() const { return m_qcAnimation; }
    // The placeholder's still picture of the composition.
    ui::KRQCView *stillView() const;

    QWidget *start();
    QWidget *stop();
    void pause();
    void resume();
    void remove();

    void setPercentage(float fraction) override;
    float percentage() const { return m_percentage; }
    void setStringArray(const QVariantList &array);
    void setImageArray(const QVariantList &array);
    void setNumberArray(const QVariantList &array);
    const QVariantList &stringArray() const { return m_stringArray; }
    const QVariantList &imageArray() const { return m_imageArray; }
    const QVariantList &numberArray() const { return m_numberArray; }
    void appendLog(const QString &line);
    void resetLog();
    const QStringList &logStrings() const { return m_logStrings; }
    int maxLogLines() const { return m_maxLogLines; }

    float cycleLength() const;
    float nextUpdate() const;

    bool hasPercentage() const { return m_hasPercentage; }
    bool hasLog() const { return m_hasLog; }

private:
    void checkAvailableInputs();
    void updateBaseValues();
    void sendPercentage();
    void sendStringArray();
    void sendImageArray();
    void sendNumberArray();
    void sendLog();
    bool sendInput(bool has, const char *key, const QVariant &value);
    // The composition view's composition, or without one the still's.
    ui::Composition *shownComposition() const;

    QString m_qcName;
    QPointer<ui::AniPlaceholderView> m_placeholder;
    QPointer<ui::KRQCView> m_qcAnimation;
    bool m_isRunning = false;
    bool m_hasPercentage = false;
    bool m_hasStringArray = false;
    bool m_hasImageArray = false;
    bool m_hasNumberArray = false;
    bool m_hasLog = false;
    bool m_hasCycleLength = false;
    bool m_hasNextUpdate = false;
    float m_percentage = 0.0f;
    int m_maxLogLines = 1;
    QVariantList m_stringArray;
    QVariantList m_imageArray;
    QVariantList m_numberArray;
    QStringList m_logStrings;
    QElapsedTimer m_stillClock; // since the start of a run shown as a still
};

} // namespace kr::app
