/*
 * Turns a finished tool operation into one queued mail, and answers the notifier's questions from
 * the running program. A posted notification reaches toolDidFinish(), which builds the text for
 * sendEmailWithSubject(); that checks the conditions, loads the account and composes the message
 * on the calling thread, then leaves recipient filtering and sending to the serial queue. The
 * shared slot and the account cache have no lock, so the calls that touch them belong on one
 * thread, while the queued block works on its own copies and shared pointers. Observing starts
 * when init() installs the shared notifier, not on construction.
 */
#include "app/notify/notificationcontrollers.h"

#include "framework/gui/systemidle.h"
#include "framework/product/krapplication.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "media/extfsmedia.h"
#include "platform/appregistry.h"
#include "platform/hooks.h"
#include "platform/paths.h"
#include "uikit/placeholders.h"

#include <climits>
#include <ctime>
#include <exception>

#include <unistd.h>

namespace kr::notify {

namespace {

// A line of outside text fit for the log: control characters shown escaped.
std::string loggableText(const std::string &text)
{
    std::string out;
    // Bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass through
    // unchanged instead of comparing as negative. A newline, 0x0a, becomes the four characters
    // \x0a: the high half 0 picks '0', the low half 10 picks 'a'. With no raw newline left,
    // outside text cannot begin a log line of its own.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

// Null both for a missing key and for a value of another type: any_cast wants the exact stored
// type and converts nothing, which is why callers try one type after another. The pointer looks
// into `info`, so it must not outlive that entry.
template<class T>
const T *anyValue(const std::map<std::string, std::any> &info, const char *key)
{
    const auto it = info.find(key);
    return it == info.end() ? nullptr : std::any_cast<T>(&it->second);
}

std::optional<std::string> stringValue(const std::map<std::string, std::any> &info, const char *key)
{
    if (const auto *text = anyValue<std::string>(info, key))
        return *text;
    // A string literal put into a std::any is held as const char *, not std::string, so it needs
    // its own try; a null pointer counts as absent.
    if (const auto *text = anyValue<const char *>(info, key); text && *text)
        return std::string(*text);
    return std::nullopt;
}

// The medium's display name, whatever form of medium the poster used.
std::string mediumName(const std::map<std::string, std::any> &info)
{
    // A shared_ptr to a const medium and one to a non-const medium are different types to
    // std::any, so each form is tried by itself. A null pointer falls through to the next try, and
    // the last resort is a plain string, or an empty name.
    if (const auto *medium = anyValue<media::MediaPtr>(info, "media"); medium && *medium)
        return (*medium)->displayName();
    if (const auto *medium = anyValue<std::shared_ptr<const ProductMedium>>(info, "media");
        medium && *medium)
        return (*medium)->displayName();
    if (const auto *medium = anyValue<std::shared_ptr<ProductMedium>>(info, "media");
        medium && *medium)
        return (*medium)->displayName();
    return stringValue(info, "media").value_or(std::string());
}

bool flagValue(const std::map<std::string, std::any> &info, const char *key)
{
    // A missing key, or a value that is neither bool nor int, reads as false; a notification
    // without "cancelled" therefore counts as finished.
    if (const auto *flag = anyValue<bool>(info, key))
        return *flag;
    if (const auto *number = anyValue<int>(info, key))
        return *number != 0;
    return false;
}

KRApplication *productApplication()
{
    // Null without an application object or with one of another class; callers must test it and
    // have a fallback.
    return dynamic_cast<KRApplication *>(QMApp());
}

KREmailNotificationController *&sharedSlot()
{
    // The reference is to the pointer itself, so init() can fill the same slot that the other
    // functions read.
    static KREmailNotificationController *shared = nullptr;
    return shared;
}

} // namespace

// --- KRUserNotificationController --------------------------------------------

std::optional<std::string>
KRUserNotificationController::suggestedTitleForTask(const std::optional<std::string> &taskName,
                                                    int level)
{
    if (!taskName)
        return std::nullopt;
    const std::string brand = "Vigilor\u2122";
    if (level < 4)
        return brand + " " + *taskName;
    return brand + " " + localizedString("Drive Integrity Warning");
}

// --- ApplicationEmailHost -------------------------------------------------------

ApplicationEmailHost::ApplicationEmailHost(std::shared_ptr<Defaults> settings,
                                           std::function<bool()> limitedSystem)
    : m_settings(std::move(settings))
    , m_limitedSystem(std::move(limitedSystem))
{}

void ApplicationEmailHost::setLimitedSystem(std::function<bool()> limitedSystem)
{
    m_limitedSystem = std::move(limitedSystem);
}

bool ApplicationEmailHost::limitedSystem()
{
    return m_limitedSystem && m_limitedSystem();
}

std::vector<std::string> ApplicationEmailHost::emailTo()
{
    // Chosen at each call, so a host made without settings reads whatever the standard defaults
    // hold by then. Entries that are not strings are skipped below.
    const auto settings = m_settings ? m_settings : standardUserDefaults();
    std::vector<std::string> out;
    for (const Value &item : settings->array("EmailTo"))
        if (item.isString())
            out.push_back(item.asString());
    return out;
}

double ApplicationEmailHost::systemIdlePeriod()
{
    const auto settings = m_settings ? m_settings : standardUserDefaults();
    return settings->real("monitorSystemIdlePeriod", 300);
}

bool ApplicationEmailHost::hasSystemBeenIdleFor(double seconds)
{
    return QMSystemIdle::hasSystemBeenIdleFor(seconds);
}

std::optional<std::string> ApplicationEmailHost::mailtoHandler()
{
    return defaultMailtoHandler();
}

bool ApplicationEmailHost::applicationInstalled(const std::string &identifier)
{
    return AppRegistry::system()->hasBundleIdentifier(identifier);
}

std::string ApplicationEmailHost::emailFolder()
{
    if (QMApplication *app = QMApp())
        return paths::join(app->applicationSupportPath(), "Email");
    return paths::join(paths::userSupportFolder(), "Email");
}

std::optional<std::string> ApplicationEmailHost::pathForResource(const std::string &name,
                                                                 const std::string &type,
                                                                 const std::string &folder)
{
    if (auto *app = productApplication())
        return app->pathForResource(name, type, folder);
    return std::nullopt;
}

std::string ApplicationEmailHost::hostName()
{
    // The array is zeroed and gethostname() is told one byte less than its size, so the text stays
    // terminated even if a long name is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

std::string ApplicationEmailHost::systemDescription()
{
    if (auto *app = productApplication())
        return app->systemDescription();
    return "Linux";
}

std::string ApplicationEmailHost::applicationDescription()
{
    if (auto *app = productApplication())
        return app->description();
    return {};
}

void ApplicationEmailHost::log(const std::string &line)
{
    KRLogLine(line);
}

// --- KREmailNotificationController ---------------------------------------------

KREmailNotificationController::KREmailNotificationController(
    std::shared_ptr<EmailNotificationHost> host, std::shared_ptr<MailTransport> transport)
    : m_host(std::move(host))
    , m_transport(std::move(transport))
{}

KREmailNotificationController *KREmailNotificationController::sharedIfAny()
{
    return sharedSlot();
}

KREmailNotificationController &
KREmailNotificationController::init(std::unique_ptr<KREmailNotificationController> candidate)
{
    KREmailNotificationController *&shared = sharedSlot();
    if (!shared && candidate) {
        // Lives until the process ends.
        shared = candidate.release();
        // A virtual call on the finished object, so a subclass starts its own observing; from the
        // base constructor it would reach only the base version.
        shared->startObserving();
    }
    // While no notifier is shared, the caller must pass a non-null candidate, because the slot is
    // dereferenced here.
    return *shared;
}

KREmailNotificationController &KREmailNotificationController::emailNotificationController()
{
    if (auto *shared = sharedSlot())
        return *shared;
    // A program with its own notifier has to call init() before anything gets here; once this
    // default one is in the slot, a later candidate is dropped.
    return init(std::make_unique<KREmailNotificationController>(
        std::make_shared<ApplicationEmailHost>(), std::make_shared<SmtpMailTransport>()));
}

void KREmailNotificationController::startObserving()
{
    // The callback holds a bare `this`, which relies on the notifier outliving its observing.
    m_observer = NotificationCenter::defaultCenter().addObserver(
        kToolOperationDidFinish, [this](const Notification &n) { toolDidFinish(n); });
}

Queue KREmailNotificationController::emailQueue()
{
    // Being static, the queue is shared by all notifiers, so mails from different instances also
    // go out one after another.
    static const Queue queue = Queue::serial("kremail", Queue::global(Queue::Priority::Low));
    return queue;
}

void KREmailNotificationController::waitForQueue()
{
    // On a serial queue an empty block gets its turn only after the blocks queued before it.
    emailQueue().sync([] {});
}

bool KREmailNotificationController::emailEnabled()
{
    // A period of 0 allows mail at once without asking the idle watcher; 300 demands five minutes
    // without activity.
    const double period = m_host->systemIdlePeriod();
    if (period < 1)
        return true;
    return m_host->hasSystemBeenIdleFor(period);
}

std::optional<MailAccount> KREmailNotificationController::loadScript()
{
    std::string identifier = m_host->mailtoHandler().value_or(kDefaultMailApplication);
    // Looked up before the installed check, so a known application costs no further query. Entries
    // are not dropped, so an edited account file takes effect only in a new process.
    if (const auto it = m_scriptCache.find(identifier); it != m_scriptCache.end())
        return it->second;
    // The default application is not checked for being installed, as there is nothing further to
    // fall back to.
    if (identifier != kDefaultMailApplication && !m_host->applicationInstalled(identifier))
        identifier = kDefaultMailApplication;
    const auto path = mailAccountPath(
        identifier,
        m_host->emailFolder(),
        [this](const std::string &name, const std::string &type, const std::string &folder) {
            return m_host->pathForResource(name, type, folder);
        });
    if (!path)
        return std::nullopt;
    auto account = compileMailAccount(*path);
    // A failure is logged but not cached, so the next mail tries the file again.
    if (!account) {
        m_host->log("failed to compile email script " + *path + ": "
                    + loggableText(account.error().message));
        return std::nullopt;
    }
    // Stored under the identifier the file was chosen by, after any fallback.
    m_scriptCache[identifier] = *account;
    return *account;
}

void KREmailNotificationController::sendEmailWithSubject(const std::optional<std::string> &subject,
                                                         const std::optional<std::string> &body)
{
    if (m_host->limitedSystem())
        return;
    const std::vector<std::string> recipients = m_host->emailTo();
    // A mail that fails a condition is dropped, not kept until the user goes away. Only a missing
    // body stops it; an empty one is still sent with the host lines.
    if (recipients.empty() || !emailEnabled() || !body)
        return;
    const std::optional<MailAccount> account = loadScript();
    if (!account)
        return;

    MailMessage message;
    message.from = account->from;
    message.subject = "Korvane: " + subject.value_or(std::string());
    message.body = *body + "\n\n" + m_host->hostName() + "\n" + m_host->systemDescription() + "\n"
                   + m_host->applicationDescription();
    // Date and message id are fixed here, before queueing, so a mail that waits behind others
    // still carries the time of the event.
    message.date = std::time(nullptr);
    message.messageId = newMessageId(m_host->hostName());

    // The block owns copies of the account, recipients and message and shares the host and
    // transport, so it touches neither `this` nor the account cache from the queue's thread. It is
    // mutable because the recipients are filled in there.
    emailQueue().async([host = m_host,
                        transport = m_transport,
                        account = *account,
                        recipients,
                        message = std::move(message)]() mutable {
        try {
            std::vector<std::string> refused;
            message.to = plainRecipients(recipients, &refused);
            for (const std::string &address : refused)
                host->log("left out a recipient that is not one plain address: \""
                          + loggableText(address) + "\"");
            // With all recipients refused there is nobody to send to; the refusals are already in
            // the log.
            if (message.to.empty())
                return;
            const Status sent = transport->send(account, message);
            // Thrown so that a refused send and an exception from any step above end in the same
            // log line.
            if (!sent)
                throw std::runtime_error(sent.error().message);
        } catch (const std::exception &e) {
            host->log(std::string("sending email generated an exception: ")
                      + loggableText(e.what()));
        }
    });
}

void KREmailNotificationController::toolDidFinish(const Notification &notification)
{
    const auto &info = notification.userInfo;
    if (flagValue(info, "cancelled"))
        return;
    const std::string operation = stringValue(info, "operation").value_or(std::string());
    const std::string text = stringValue(info, "message").value_or(std::string());
    const QString body
        = ui::fillPlaceholders(QString::fromStdString(localizedString("%@ finished on \"%@\"\n%@")),
                               {QString::fromStdString(operation),
                                QString::fromStdString(mediumName(info)),
                                QString::fromStdString(text)});
    // The operation also serves as subject: "Surface scan" gives "Korvane: Surface scan". Missing
    // values became empty strings above, so a sparse notification is still mailed.
    sendEmailWithSubject(operation, body.toStdString());
}

} // namespace kr::notify
