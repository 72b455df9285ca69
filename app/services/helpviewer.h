#pragma once

// The application's help and licence windows.
//
// QMHelpViewer shows the help book (the main bundle's
// "CFBundleHelpBookFolder", the user's language first) in a text browser:
// links inside the book navigate in the window, web links go to the
// desktop's browser, a two-segment control goes back (0) and forward (1).
// Each viewer owns itself and is freed when its window closes; every
// showHelp() makes a new one. It serves the limited system, where the
// desktop's help viewer is not at hand.
//
// QMLicenseViewer shows the licence agreement (HTML, or plain text for
// other files) in a modal window; the accept button has tag 1, the decline
// button tag 0, and the modal run answers the tag of the button pressed.
//
// Main thread.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QAbstractButton;
class QTextBrowser;
class QWidget;

namespace kr::ui {
class QMSegmentedControl;
}

namespace kr::app {

class QMHelpViewer : public QObject
{
    Q_OBJECT

public:
    // Makes a new viewer and shows it; answers it (none when it has no
    // window).
    static QMHelpViewer *showHelp(QObject *sender = nullptr);
    // A viewer on the help book's page `page` (a tool's page is named after
    // its icon, "shred"); the start page when the book has no such page.
    static QMHelpViewer *showHelpPage(const QString &page);
    // The help book's start page ("index.htm", else "index.html") in the
    // main bundle; empty when there is none.
    static QString helpIndexPath();
    // The book's page `page` (".htm", else ".html"); empty when there is
    // none or the name is not a plain one.
    static QString helpPagePath(const QString &page);
    // The book's page that holds the anchor `anchor` (an element named or
    // identified so), with the anchor as the address's fragment; empty when
    // no page holds it or the name is not a plain one (letters, digits,
    // "-" and "_").
    static QUrl helpAnchorUrl(const QString &anchor);
    // A viewer on the page of the anchor `anchor`, scrolled to it (the start
    // page when no page holds it); none, and no window, when the main
    // bundle has no help book.
    static QMHelpViewer *showHelpAnchor(const QString &anchor);
    // The window title: "<bundle name> Help".
    static QString windowTitleForBundle();

    QWidget *window() const { return m_window; }
    QTextBrowser *webView() const { return m_wv; }
    ui::QMSegmentedControl *navControl() const { return m_navControl; }

    void showWindow();
    // Loads the start page; the system beep when the book has none.
    void goHome();
    // Loads the page `page` of the book; nothing when it has none.
    void goToPage(const QString &page);
    // 0: back, 1: forward; other segments nothing.
    void goBackForward(int segment);

private:
    QMHelpViewer();
    ~QMHelpViewer() override;
    void updateNavigation();
    void linkClicked(const QUrl &url);

    QPointer<QWidget> m_window;
    QTextBrowser *m_wv = nullptr;
    ui::QMSegmentedControl *m_navControl = nullptr;
};

class QMLicenseViewer : public QDialog
{
    Q_OBJECT

public:
    static constexpr int kAcceptTag = 1;
    static constexpr int kDeclineTag = 0;

    explicit QMLicenseViewer(QWidget *parent = nullptr);
    ~QMLicenseViewer() override;

    // HTML files load as rich text, other files as plain text; false when
    // the file cannot be read.
    bool setLicense(const QString &path);
    QTextBrowser *textView() const { return m_textView; }
    QAbstractButton *acceptButton() const { return m_accept; }
    QAbstractButton *declineButton() const { return m_decline; }
    // Closes the window; the modal run answers the button's tag.
    void buttonAction(QAbstractButton *sender);

private:
    QTextBrowser *m_textView = nullptr;
    QAbstractButton *m_accept = nullptr;
    QAbstractButton *m_decline = nullptr;
};

} // namespace kr::app
