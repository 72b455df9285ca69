#pragma once

// The small window ("Init") that tells the user the application is busy: at
// start-up while it connects to (or installs) its daemon, and while the
// support information is gathered. One line of text, centred, in a window
// sized to show all of it, in the middle of the screen.
//
// showNotice returns once the window is on the screen and drawn: the work
// that follows blocks the main thread (an install waits for the installer
// helper and the administrator's prompt), and a window that is not drawn
// by then shows nothing readable until that work ends.

#include <QString>

class QWidget;

namespace kr::app {

// The notice with its text and title, not shown yet.
QWidget *makeNotice(const QString &text, const QString &title);
// Centres the notice on the screen, shows it and waits (a little, bounded)
// until it is drawn.
void showNotice(QWidget *notice);
// Gives a shown notice another text and fits the window to it.
void setNoticeText(QWidget *notice, const QString &text);

} // namespace kr::app
