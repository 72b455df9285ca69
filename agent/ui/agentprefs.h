#pragma once

// KRAgentPrefsController: the agent's preferences window, opened from the
// status menu. Its boxes and field follow the agent's settings through the
// shared user-defaults controller (changes take effect at once); closing
// the window writes the settings to disk. At most one window exists; the
// next opening after a close makes a new one.
//
// Threads: main thread only.

#include "platform/defaults.h"
#include "uikit/userdefaultscontroller.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QSpinBox;

namespace kr::agent {

// The switches the window offers, in order, with their titles.
struct AgentPreferenceSwitch
{
    const char *key;
    const char *title;
};
const std::vector<AgentPreferenceSwitch> &agentPreferenceSwitches();

inline constexpr const char *kPreferencesAutosaveName = "Preferences";

class KRAgentPrefsController : public QWidget
{
public:
    // Writes the settings to disk (the agent's settings by default).
    using Synchronize = std::function<void()>;

    // Shows the window, making it when none is open.
    static KRAgentPrefsController *showWindow(Synchronize synchronize = {});
    // The open window; none when closed.
    static KRAgentPrefsController *instance();

    QCheckBox *box(const QString &key) const;
    QSpinBox *idlePeriodField() const { return m_idle; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    explicit KRAgentPrefsController(Synchronize synchronize);
    void windowWillClose();

    Synchronize m_synchronize;
    std::vector<QCheckBox *> m_boxes;
    QSpinBox *m_idle = nullptr;
    static QPointer<KRAgentPrefsController> s_instance;
};

} // namespace kr::agent
