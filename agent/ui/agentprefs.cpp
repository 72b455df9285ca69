/*
 * Builds the preferences window and keeps its widgets and the shared user-defaults controller in
 * step in both directions. A setting's key is also its widget's object name, which is how a change
 * announced by the controller finds the box to update. User input is written to the controller at
 * once, while changes from elsewhere are put in the widget with its signals blocked, so they are
 * not written back. Closing stores the window's geometry, runs the synchronize callback and gives
 * up the static pointer, after which the next showWindow() builds a new window.
 */
#include "agent/ui/agentprefs.h"

#include "agent/agentsettings.h"
#include "agent/ui/agentuicontroller.h"
#include "app/localized.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kr::agent {

namespace {

// The window's frame under its autosave name, as "x y width height".
QString frameKey()
{
    // Gives "NSWindow Frame Preferences" with the present autosave name.
    return QStringLiteral("NSWindow Frame %1").arg(QLatin1String(kPreferencesAutosaveName));
}

} // namespace

// The constructor makes one check box per row, in this order, so a new row is enough for a new
// switch.
const std::vector<AgentPreferenceSwitch> &agentPreferenceSwitches()
{
    static const std::vector<AgentPreferenceSwitch> switches = {
        {"monitorPhysical", "Scan drives for bad blocks"},
        {"monitorVolumes", "Verify volumes"},
        {"monitorFrag", "Check fragmentation"},
        {"monitorExternalDrives", "Check external drives"},
        {"monitorIgnoreReadOnly", "Leave read-only media alone"},
        {"monitorBatterySuspend", "No checks on battery power"},
        {"monitorPreventSleep", "Keep the computer awake while a check runs"},
        {"monitorAlertNotifications", "Show alerts for findings"},
        {"monitorAlertErrorsOnly", "Alerts for errors only"},
        {"monitorShowMenu", "Show the status menu (at the next start)"},
        {"monitorHasBadgeItem", "Show the badge in the menu (at the next start)"},
        {"monitorHasQuitItem", "Offer Quit in the menu (at the next start)"},
    };
    return switches;
}

// A QPointer turns null when its widget is deleted, so instance() cannot return a dangling
// pointer.
QPointer<KRAgentPrefsController> KRAgentPrefsController::s_instance;

KRAgentPrefsController *KRAgentPrefsController::instance()
{
    return s_instance.data();
}

KRAgentPrefsController *KRAgentPrefsController::showWindow(Synchronize synchronize)
{
    if (!s_instance) {
        // The callback matters only when a window is made; one that is already open keeps the
        // callback it was built with.
        if (!synchronize)
            synchronize = [] { (void) AgentSettings::shared().defaults().synchronize(); };
        s_instance = new KRAgentPrefsController(std::move(synchronize));
    }
    KRAgentPrefsController *window = s_instance.data();
    // A menu-bar program is not in front by itself.
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

KRAgentPrefsController::KRAgentPrefsController(Synchronize synchronize)
    : m_synchronize(std::move(synchronize))
{
    // The window has no parent and no other owner, so closing it also deletes it.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("KRAgentPrefs"));
    setWindowTitle(app::localized("Vigilor™ Preferences"));
    auto &defaults = ui::UserDefaultsController::shared();
    auto *layout = new QVBoxLayout(this);
    layout->setMenuBar(KRAgentUIController::createMainMenu(this));
    for (const auto &entry : agentPreferenceSwitches()) {
        auto *box = new QCheckBox(app::localized(entry.title), this);
        const QString key = QString::fromLatin1(entry.key);
        box->setObjectName(key);
        // Set before the signal is connected, so loading the stored value does not write it again.
        // The idle field below follows the same order.
        box->setChecked(defaults.boolForKey(key));
        connect(box, &QCheckBox::toggled, this, [key](bool on) {
            ui::UserDefaultsController::shared().setValue(key, on);
        });
        layout->addWidget(box);
        m_boxes.push_back(box);
    }
    auto *form = new QFormLayout;
    m_idle = new QSpinBox(this);
    m_idle->setObjectName(QStringLiteral("monitorSystemIdlePeriod"));
    // setValue clamps to this range: a stored 90000 is shown as 86400. A missing setting reads as
    // 0.
    m_idle->setRange(0, 24 * 3600);
    m_idle->setSuffix(QStringLiteral(" s"));
    m_idle->setValue(int(defaults.value(m_idle->objectName()).toLongLong()));
    connect(m_idle, &QSpinBox::valueChanged, this, [this](int seconds) {
        ui::UserDefaultsController::shared().setValue(m_idle->objectName(), qlonglong(seconds));
    });
    form->addRow(app::localized("Idle time before checks run:"), m_idle);
    layout->addLayout(form);
    // The boxes follow changes made elsewhere.
    connect(&defaults, &ui::UserDefaultsController::valueChanged, this, [this](const QString &key) {
        const QVariant value = ui::UserDefaultsController::shared().value(key);
        // A widget that already shows the value is left alone, which also covers the notice of its
        // own write.
        if (QCheckBox *changed = box(key); changed && changed->isChecked() != value.toBool()) {
            const QSignalBlocker block(changed);
            changed->setChecked(value.toBool());
        } else if (key == m_idle->objectName() && m_idle->value() != value.toInt()) {
            const QSignalBlocker block(m_idle);
            m_idle->setValue(value.toInt());
        }
    });
    // Where the window was last time.
    adjustSize();
    // Four fields are needed, as in "100 80 420 360". A missing setting splits into a single empty
    // field, and the size from adjustSize() stays.
    const QStringList frame = defaults.value(frameKey()).toString().split(QLatin1Char(' '));
    if (frame.size() == 4)
        setGeometry(frame[0].toInt(), frame[1].toInt(), frame[2].toInt(), frame[3].toInt());
}

QCheckBox *KRAgentPrefsController::box(const QString &key) const
{
    for (QCheckBox *box : m_boxes)
        if (box->objectName() == key)
            return box;
    // Reached for keys without a check box, such as the idle period's.
    return nullptr;
}

void KRAgentPrefsController::closeEvent(QCloseEvent *event)
{
    // Runs first, while the window still has the geometry to be stored.
    windowWillClose();
    QWidget::closeEvent(event);
}

void KRAgentPrefsController::windowWillClose()
{
    // geometry() leaves out the window manager's frame just as setGeometry() does, so the window
    // does not drift with each opening.
    const QRect frame = geometry();
    ui::UserDefaultsController::shared().setValue(frameKey(),
                                                  QStringLiteral("%1 %2 %3 %4")
                                                      .arg(frame.x())
                                                      .arg(frame.y())
                                                      .arg(frame.width())
                                                      .arg(frame.height()));
    // Comes after the frame is stored, so the same write covers it.
    if (m_synchronize)
        m_synchronize();
    // Qt deletes the closed window later, from the event loop. Without this a showWindow() in
    // between would bring back the window about to be deleted.
    if (s_instance == this)
        s_instance = nullptr;
}

} // namespace kr::agent
