/*
 * Paints a backdrop whose look and child visibility follow one boolean setting and the running
 * state. A change of the key, start and stop all lead to reconfigure, which stores the setting in
 * m_animationsOn; drawRect paints from that stored value and does not read the setting itself.
 */
#include "uikit/aniplaceholderview.h"

#include "uikit/userdefaultscontroller.h"

#include <QPainter>

namespace kr::ui {

namespace {
const QString kUseAnimatedMenu = QStringLiteral("UseAnimatedMenu");
}

AniPlaceholderView::AniPlaceholderView(QWidget *parent)
    : KitView(parent)
    , m_gradient(calibratedWhite(0.1), calibratedWhite(0.2))
{}

AniPlaceholderView::~AniPlaceholderView()
{
    QObject::disconnect(m_observation);
}

void AniPlaceholderView::awakeFromInterface(UserDefaultsController *defaults)
{
    const QList<QWidget *> children = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    m_subview = children.isEmpty() ? nullptr : children.last();
    m_defaults = defaults ? defaults : &UserDefaultsController::shared();
    reconfigure();
    // Dropping the earlier connection first keeps a second call from leaving two, or one to a
    // former controller.
    QObject::disconnect(m_observation);
    m_observation = QObject::connect(
        m_defaults, &UserDefaultsController::valueChanged, this, [this](const QString &key) {
            if (key == kUseAnimatedMenu)
                reconfigure();
        });
}

void AniPlaceholderView::reconfigure()
{
    // The QPointer is null before awakeFromInterface and after the controller is destroyed; the
    // shared one then serves.
    const UserDefaultsController &defaults
        = m_defaults ? *m_defaults : UserDefaultsController::shared();
    m_animationsOn = defaults.boolForKey(kUseAnimatedMenu);
    if (m_subview)
        m_subview->setHidden(m_animationsOn || !m_running);
    update();
}

void AniPlaceholderView::start()
{
    m_running = true;
    reconfigure();
}

void AniPlaceholderView::stop()
{
    m_running = false;
    reconfigure();
}

void AniPlaceholderView::drawRect(QPainter &painter, const QRectF &)
{
    if (m_animationsOn)
        painter.fillRect(bounds(), blackColor());
    else
        m_gradient.fillRect(painter, bounds(), 90.0);
}

} // namespace kr::ui
