#pragma once

// The backdrop the perform animation puts in the tool area when it shows no
// composition. It follows the setting "UseAnimatedMenu" live: with it on the
// view is plain black; with it off it shows a dark grey gradient and, while a
// tool operation runs, its one content subview. It reads only the setting,
// not whether the machine can animate. Unflipped; main thread.

#include "uikit/kitview.h"
#include "uikit/style.h"

#include <QMetaObject>
#include <QPointer>

namespace kr::ui {

class UserDefaultsController;

class AniPlaceholderView : public KitView
{
public:
    explicit AniPlaceholderView(QWidget *parent = nullptr);
    ~AniPlaceholderView() override;

    // Called once the view's children are in place: takes the last child
    // as the content subview and follows the setting through `defaults`
    // (the shared controller when null).
    void awakeFromInterface(UserDefaultsController *defaults = nullptr);

    // Reads the setting, shows the subview only when animations are off and
    // the view runs, and redisplays.
    void reconfigure();
    void start();
    void stop();

    bool animationsOn() const { return m_animationsOn; }
    bool isRunning() const { return m_running; }
    QWidget *subview() const { return m_subview; }

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;

private:
    Gradient m_gradient;
    bool m_animationsOn = false;
    QPointer<QWidget> m_subview;
    bool m_running = false;
    QPointer<UserDefaultsController> m_defaults;
    QMetaObject::Connection m_observation;
};

} // namespace kr::ui
