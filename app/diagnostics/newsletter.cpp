/*
 * Asks for a name and an e-mail address and keeps the outcome in a shared preferences domain. The
 * dialog's finished signal is the one path out of the window: it picks the target page and hands
 * the field values to the static answer function, which either stores NO or starts a post. The
 * post ends later in a callback that uses the preferences but not the dialog, so the window may be
 * gone by then. The preferences object is created on first use unless one was set before, and a
 * mutex guards the pointer to it.
 */
#include "app/diagnostics/newsletter.h"

#include "app/diagnostics/anonymousid.h"
#include "app/diagnostics/appstats.h"
#include "app/localized.h"
#include "app/web/serviceurl.h"
#include "app/web/uploader.h"
#include "framework/bundleinfo.h"
#include "platform/defaults.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include <mutex>

#include <pwd.h>
#include <unistd.h>

namespace kr::app {

namespace {

// Guards the g_global pointer, not the reads and writes made through it.
std::mutex g_prefsMutex;
std::shared_ptr<Defaults> g_global;

void storeAnswer(bool subscribed)
{
    const auto prefs = newsletterPreferences();
    // The domain is synchronized right after the change, because other programs read the same
    // answer. A failure to do so is ignored.
    prefs->set(kQMSubscribedResponseKey, Value(subscribed));
    (void) prefs->synchronize();
}

QString mainBundleString(const char *key)
{
    const auto bundle = QMBundleInfo::mainBundle();
    return bundle ? QString::fromStdString(bundle->infoString(key)) : QString();
}

} // namespace

void setNewsletterPreferences(std::shared_ptr<Defaults> global)
{
    // Passing null drops the current object, and the next newsletterPreferences call creates the
    // default one again.
    std::lock_guard lock(g_prefsMutex);
    g_global = std::move(global);
}

std::shared_ptr<Defaults> newsletterPreferences()
{
    std::lock_guard lock(g_prefsMutex);
    if (!g_global)
        g_global = std::make_shared<Defaults>(kQMGlobalPreferencesDomain);
    // The caller gets its own share of the object, so a later replacement cannot destroy it during
    // use.
    return g_global;
}

bool QMIsSubscribed()
{
    return newsletterPreferences()->boolean(kQMSubscribedResponseKey, false);
}

QUrl subscriptionURL(const QString &localized, const QUrl &defaultURL)
{
    const QUrl candidate(localized);
    // A bare word or a relative path has no https scheme and falls through to the default, which
    // is returned without these checks.
    if (candidate.isValid() && candidate.scheme() == QLatin1String("https")
        && !candidate.host().isEmpty())
        return candidate;
    return defaultURL;
}

QUrl defaultSubscriptionURL()
{
    return serviceURL(appStatsEnvironment().settings.get(), QString::fromLatin1(kQMSubscribePath));
}

bool isUsableEmailAddress(const QString &address)
{
    // "a@bc" passes with exactly four characters, "a@b" does not.
    return address.size() >= 4 && address.contains('@');
}

QString userFullName()
{
    const passwd *pw = ::getpwuid(::getuid());
    // An account without a passwd entry gives an empty name, and the field simply starts blank.
    if (!pw || !pw->pw_gecos)
        return {};
    const QString gecos = QString::fromLocal8Bit(pw->pw_gecos);
    // GECOS is a comma-separated list with the full name first: "Full Name,Room 4,555" gives "Full
    // Name".
    return gecos.section(',', 0, 0).trimmed();
}

void QMSubscribePrompt::answer(bool subscribe, const QStringList &values, const QUrl &url)
{
    // The values are the name and then the address; a list too short to hold both counts as a
    // refusal.
    if (!subscribe || values.size() < 2) {
        storeAnswer(false);
        return;
    }
    const QString name = values[0].trimmed();
    const QString address = values[1].trimmed();
    // An unusable address is also stored as NO, and nothing is posted.
    if (!isUsableEmailAddress(address)) {
        storeAnswer(false);
        return;
    }
    UploadForm form;
    form.append({QStringLiteral("name"), name});
    form.append({QStringLiteral("email"), address});
    const QLocale locale = QLocale::system();
    form.append({QStringLiteral("lang"),
                 locale.language() == QLocale::C ? QStringLiteral("")
                                                 : QLocale::languageToCode(locale.language())});
    form.append({QStringLiteral("cid"), mainBundleString("CFBundleIdentifier")});
    // The anonID part is left out altogether when there is no identifier.
    if (const auto id = QMCopyAnonymousID())
        form.append({QStringLiteral("anonID"), *id});
    // The callback captures nothing, so it stays valid after the dialog has been deleted. An empty
    // reply still counts as a reply.
    QMUploader::uploadPostData(form, url, [](const std::optional<QByteArray> &reply) {
        // Without a reply the answer stays as it was: the menu offers the
        // prompt again.
        if (reply)
            storeAnswer(true);
    });
}

QMSubscribePrompt::QMSubscribePrompt(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    // The dialog deletes itself once it is closed; QMSubscribePromptShow keeps no pointer and
    // relies on this.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setWindowTitle(localized("Subscribe to Quenmoor News & Offers"));
    const QString iconFile = mainBundleString("CFBundleIconFile");
    auto *icon = new QLabel;
    if (!iconFile.isEmpty()) {
        const auto bundle = QMBundleInfo::mainBundle();
        const QString folder = bundle ? QString::fromStdString(bundle->resourcePath()) : QString();
        // The bundle may give the icon's name with or without its extension, so the name is tried
        // as it stands and then with ".png". If neither is a file, the label stays empty.
        for (const QString &name : {iconFile, iconFile + QStringLiteral(".png")}) {
            const QString path = folder + '/' + name;
            if (!folder.isEmpty() && QFileInfo(path).isFile()) {
                icon->setPixmap(QIcon(path).pixmap(64, 64));
                break;
            }
        }
    }
    m_header = new QLabel(localized("Subscribe to Quenmoor News & Offers"));
    QFont bold = m_header->font();
    bold.setBold(true);
    m_header->setFont(bold);
    m_message = new QLabel(QStringLiteral("%1\n").arg(
        localized("Enter your email address to signup for the latest news and "
                  "special offers from Quenmoor.")));
    m_message->setWordWrap(true);
    m_name = new QLineEdit(userFullName());
    m_email = new QLineEdit(QString());
    auto *fields = new QFormLayout;
    fields->addRow(localized("Name:"), m_name);
    fields->addRow(localized("Email address:"), m_email);
    auto *buttons = new QDialogButtonBox;
    m_subscribe = buttons->addButton(localized("Subscribe"), QDialogButtonBox::AcceptRole);
    m_dontSubscribe
        = buttons->addButton(localized("Don't Subscribe"), QDialogButtonBox::RejectRole);
    m_subscribe->setDefault(true);
    auto *text = new QVBoxLayout;
    text->addWidget(m_header);
    text->addWidget(m_message);
    text->addLayout(fields);
    text->addWidget(buttons);
    // Installing this layout on the dialog makes the dialog the parent of the widgets created
    // above without one.
    auto *row = new QHBoxLayout(this);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(text, 1);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Both buttons, Escape and closing the window end in this signal, so every way out is answered
    // here.
    connect(this, &QDialog::finished, this, [this](int result) {
        if (m_answered)
            return;
        // Set before answering, so a second finished signal cannot store or post again.
        m_answered = true;
        // A translation may name another page, an https one only.
        const char *key = "https://www.quenmoor.com/resources/subscribe.php";
        const QString translated = localized(key);
        // A result equal to the key means that no translation exists.
        const QUrl url = translated == QLatin1String(key)
                             ? defaultSubscriptionURL()
                             : subscriptionURL(translated, defaultSubscriptionURL());
        answer(result == QDialog::Accepted, {m_name->text(), m_email->text()}, url);
    });
}

void QMSubscribePromptShow()
{
    auto *prompt = new QMSubscribePrompt;
    prompt->show();
    prompt->raise();
    prompt->activateWindow();
}

} // namespace kr::app
