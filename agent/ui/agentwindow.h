#pragma once

// KRAgentWindow: the agent's window for desktops without a status area (no
// tray host answers, as on a stock GNOME session). It holds what the tray
// icon would: the status menu (each medium's submenu, the event viewer,
// preferences, opening Korvane, disabling or quitting) behind one button,
// and the event viewer and the preferences as buttons of their own. The
// user's closing only minimizes it, so that it stays reachable while the
// agent runs.
//
// Threads: main thread only.

#include <QImage>
#include <QWidget>

#include <functional>

class QLabel;
class QMenu;
class QPushButton;

namespace kr::agent {

class KRAgentWindow : public QWidget
{
public:
    struct Commands
    {
        std::function<void()> showEventViewer;
        std::function<void()> showPreferences;
    };

    // `menu` stays the caller's.
    KRAgentWindow(QMenu *menu, const QImage &badge, Commands commands, QWidget *parent = nullptr);

    QPushButton *menuButton() const { return m_menuButton; }
    QPushButton *eventViewerButton() const { return m_eventViewer; }
    QPushButton *preferencesButton() const { return m_preferences; }
    // The line that says why the window is there.
    QLabel *explanation() const { return m_explanation; }
    // The picture of the worst finding (as the tray icon would show it).
    void setStatusImage(const QImage &image);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    Commands m_commands;
    QLabel *m_status = nullptr;
    QLabel *m_explanation = nullptr;
    QPushButton *m_menuButton = nullptr;
    QPushButton *m_eventViewer = nullptr;
    QPushButton *m_preferences = nullptr;
};

} // namespace kr::agent
