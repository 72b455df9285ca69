#pragma once

// The space-recovery pane's runner of layout transitions; private to the
// pane (its constructor and destructor need the whole type).

#include "app/autoresize.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "uikit/viewanimation.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace kr::app {

// Runs a transition's stages one after the other: each stage's frames and
// fades (computed when the stage begins) in one animation, then its
// afterward step. Without animation every stage is applied at once.
class AniRecoverSpaceDelegate::TransitionRunner : public QObject
{
public:
    using Descriptions = QList<ui::ViewAnimationDescription>;

    struct Stage
    {
        std::function<Descriptions()> frames;
        std::function<void()> after;
    };

    void run(std::vector<Stage> stages, bool animated)
    {
        finishNow();
        m_stages.assign(stages.begin(), stages.end());
        m_animated = animated;
        next();
    }

    void finishNow()
    {
        if (m_current) {
            QPointer<ui::KRViewAnimation> animation = m_current;
            m_current = nullptr;
            disconnect(animation, nullptr, this, nullptr);
            animation->stopAnimation();
            if (auto after = std::exchange(m_after, {}))
                after();
        }
        m_animated = false;
        next();
    }

    ui::KRViewAnimation *current() const { return m_current; }

private:
    static void applyAtOnce(const Descriptions &descriptions)
    {
        for (const ui::ViewAnimationDescription &d : descriptions) {
            auto *view = qobject_cast<QWidget *>(d.target.data());
            if (!view)
                continue;
            if (d.endFrame)
                setViewFrame(view, *d.endFrame);
            if (d.effect)
                view->setVisible(*d.effect == ui::ViewAnimationEffect::FadeIn);
        }
    }

    void next()
    {
        while (!m_current && !m_stages.empty()) {
            Stage stage = std::move(m_stages.front());
            m_stages.pop_front();
            Descriptions descriptions = stage.frames ? stage.frames() : Descriptions();
            // Views out of any window take their end state at once.
            Descriptions animated;
            for (const ui::ViewAnimationDescription &d : descriptions) {
                auto *view = qobject_cast<QWidget *>(d.target.data());
                if (!view)
                    continue;
                if (m_animated && view->parentWidget())
                    animated.append(d);
                else
                    applyAtOnce({d});
            }
            if (animated.isEmpty()) {
                if (stage.after)
                    stage.after();
                continue;
            }
            // Views placed first go to their start frame now.
            for (const ui::ViewAnimationDescription &d : animated)
                if (d.startFrame)
                    setViewFrame(qobject_cast<QWidget *>(d.target.data()), *d.startFrame);
            // Owned by the runner as well, so that one still running when
            // the pane goes (or stopped, its deletion not yet come) goes
            // with it.
            auto *animation = new ui::KRViewAnimation(animated, this);
            animation->setDuration(0.5);
            animation->setAnimationBlockingMode(ui::AnimationBlockingMode::NonBlocking);
            animation->setDeletesWhenFinished(true);
            m_current = animation;
            m_after = std::move(stage.after);
            connect(animation, &QObject::destroyed, this, [this] {
                m_current = nullptr;
                if (auto after = std::exchange(m_after, {}))
                    after();
                next();
            });
            animation->startAnimation();
        }
    }

    std::deque<Stage> m_stages;
    QPointer<ui::KRViewAnimation> m_current;
    std::function<void()> m_after;
    bool m_animated = false;
};

} // namespace kr::app
