#pragma once

// The newsletter prompt: a window on top of the others, not modal, that
// asks for the user's name and e-mail address (the name filled in from the
// user's account) with Subscribe and Don't Subscribe. Subscribe with a
// usable address (at least 4 characters and an "@", surrounding spaces
// not counted) posts the name, address, language, the application's
// identifier and the anonymous machine identifier to the maker's
// subscription page over verified HTTPS, and a reply stores YES; every
// other answer stores NO. The answer is "quenmoorSubscribedResponse" of
// the "GlobalPreferences" domain, shared by the maker's programs; the menu
// offers the prompt while it does not hold YES.

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class QLineEdit;
class QPushButton;
class QLabel;

namespace kr {
class Defaults;
}

namespace kr::app {

inline constexpr const char *kQMSubscribedResponseKey = "quenmoorSubscribedResponse";
inline constexpr const char *kQMGlobalPreferencesDomain = "GlobalPreferences";
inline constexpr const char *kQMSubscribePath = "/resources/subscribe.php";

// The domain the answer is kept in (tests hand in their own).
void setNewsletterPreferences(std::shared_ptr<Defaults> global);
std::shared_ptr<Defaults> newsletterPreferences();

bool QMIsSubscribed();
// Shows the prompt and returns at once. Main thread.
void QMSubscribePromptShow();

// The page the form goes to: the localized address when it is an https
// one, else the default (the maker's service).
QUrl subscriptionURL(const QString &localized, const QUrl &defaultURL);
// The default subscription address (the service named in the settings).
QUrl defaultSubscriptionURL();
// Whether an address (already trimmed) may be posted.
bool isUsableEmailAddress(const QString &address);
// The user's full name from the account's GECOS field.
QString userFullName();

class QMSubscribePrompt : public QDialog
{
    Q_OBJECT
public:
    explicit QMSubscribePrompt(QWidget *parent = nullptr);

    QLineEdit *nameField() const { return m_name; }
    QLineEdit *emailField() const { return m_email; }
    QPushButton *subscribeButton() const { return m_subscribe; }
    QPushButton *dontSubscribeButton() const { return m_dontSubscribe; }
    QLabel *headerLabel() const { return m_header; }
    QLabel *messageLabel() const { return m_message; }

    // The answer: the default button with the two field values, or any
    // other way out.
    static void answer(bool subscribe, const QStringList &values, const QUrl &url);

private:
    QLineEdit *m_name = nullptr;
    QLineEdit *m_email = nullptr;
    QPushButton *m_subscribe = nullptr;
    QPushButton *m_dontSubscribe = nullptr;
    QLabel *m_header = nullptr;
    QLabel *m_message = nullptr;
    bool m_answered = false;
};

} // namespace kr::app
