#pragma once

// The notification controllers. KRUserNotificationController is the base of
// every notifier of the suite (this e-mail notifier, and the agent's alert,
// event-log and e-mail notifiers); it gives a message its suggested title.
// Notifiers live until the process ends.
//
// KREmailNotificationController mails the user about finished work: in the
// main application when a tool's operation finishes, in the agent (a
// subclass that observes something else) when a task reports. A mail goes
// out only outside the limited system, when "EmailTo" holds recipients and
// the user has been away at least "monitorSystemIdlePeriod" seconds (or the
// period is below 1). It goes through the account of the user's mail
// application (mailaccount.h, the "script") on the serial queue "kremail",
// one mail at a time in the order sent; a failure is logged as "sending
// email generated an exception: <reason>".
//
// Threads: the controller is used on the main thread; the transport runs
// on the "kremail" queue. The account cache is touched on the main thread
// only.

#include "app/notify/mailaccount.h"
#include "app/notify/mailtransport.h"
#include "platform/defaults.h"
#include "platform/notificationcenter.h"
#include "platform/queue.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::notify {

// Posted when a tool's operation ends (userInfo "operation" and "message"
// std::string, "cancelled" bool, "media" the medium). The name keeps its
// established spelling.
inline constexpr const char *kToolOperationDidFinish = "KRToolOperationDidFinishNotificaiton";

class KRUserNotificationController
{
public:
    KRUserNotificationController() = default;
    KRUserNotificationController(const KRUserNotificationController &) = delete;
    KRUserNotificationController &operator=(const KRUserNotificationController &) = delete;
    virtual ~KRUserNotificationController() = default;

    // None without a task (`taskName`: the name of the task's class).
    // Otherwise "Vigilor™ " and, below level 4, the task's name; from
    // level 4 (errors and critical messages) "Drive Integrity Warning".
    static std::optional<std::string>
    suggestedTitleForTask(const std::optional<std::string> &taskName, int level);
};

// What the e-mail notifier asks of its program.
class EmailNotificationHost
{
public:
    virtual ~EmailNotificationHost() = default;
    virtual bool limitedSystem() = 0;
    // "EmailTo" as stored.
    virtual std::vector<std::string> emailTo() = 0;
    // "monitorSystemIdlePeriod" in seconds.
    virtual double systemIdlePeriod() = 0;
    virtual bool hasSystemBeenIdleFor(double seconds) = 0;
    // The default "mailto" handler's desktop-file id, and whether an
    // application of that id is installed.
    virtual std::optional<std::string> mailtoHandler() = 0;
    virtual bool applicationInstalled(const std::string &identifier) = 0;
    // "<user support>/Email".
    virtual std::string emailFolder() = 0;
    virtual std::optional<std::string>
    pathForResource(const std::string &name, const std::string &type, const std::string &folder)
        = 0;
    virtual std::string hostName() = 0;
    virtual std::string systemDescription() = 0;
    // The application's description ("Korvane 3.0/300 (x86_64)").
    virtual std::string applicationDescription() = 0;
    // A product log line (any thread).
    virtual void log(const std::string &line) = 0;
};

// The host of a running program: its standard preferences (or `settings`),
// the shared application object's identity and resources, the shared idle
// watcher, the product log. `limitedSystem` answers whether the program
// runs in the limited system (none: never).
class ApplicationEmailHost : public EmailNotificationHost
{
public:
    explicit ApplicationEmailHost(std::shared_ptr<Defaults> settings = {},
                                  std::function<bool()> limitedSystem = {});
    void setLimitedSystem(std::function<bool()> limitedSystem);

    bool limitedSystem() override;
    std::vector<std::string> emailTo() override;
    double systemIdlePeriod() override;
    bool hasSystemBeenIdleFor(double seconds) override;
    std::optional<std::string> mailtoHandler() override;
    bool applicationInstalled(const std::string &identifier) override;
    std::string emailFolder() override;
    std::optional<std::string> pathForResource(const std::string &name,
                                               const std::string &type,
                                               const std::string &folder) override;
    std::string hostName() override;
    std::string systemDescription() override;
    std::string applicationDescription() override;
    void log(const std::string &line) override;

private:
    std::shared_ptr<Defaults> m_settings;
    std::function<bool()> m_limitedSystem;
};

class KREmailNotificationController : public KRUserNotificationController
{
public:
    KREmailNotificationController(std::shared_ptr<EmailNotificationHost> host,
                                  std::shared_ptr<MailTransport> transport);

    // The shared notifier; the first call makes one over the running
    // program (ApplicationEmailHost, SMTP transport).
    static KREmailNotificationController &emailNotificationController();
    // Makes `candidate` the shared notifier and starts its observing when
    // there is none yet; otherwise `candidate` is dropped. Answers the
    // shared one.
    static KREmailNotificationController &
    init(std::unique_ptr<KREmailNotificationController> candidate);
    // The shared notifier, or null before the first init.
    static KREmailNotificationController *sharedIfAny();

    // Observes finished tool operations (toolDidFinish) from any object.
    // Subclasses observe what their program announces instead.
    virtual void startObserving();

    bool emailEnabled();
    // The account of the user's mail application; none when no account
    // file can be read ("failed to compile email script <path>" is logged
    // for a file that cannot be compiled).
    std::optional<MailAccount> loadScript();
    // Queues one notification mail (see the class comment); nothing when a
    // condition fails or the body is missing.
    void sendEmailWithSubject(const std::optional<std::string> &subject,
                              const std::optional<std::string> &body);
    void toolDidFinish(const Notification &notification);

    // The serial queue every notifier sends on; waitForQueue() returns when
    // the mails queued so far have been handled.
    static Queue emailQueue();
    static void waitForQueue();

    EmailNotificationHost &host() const { return *m_host; }

private:
    std::shared_ptr<EmailNotificationHost> m_host;
    std::shared_ptr<MailTransport> m_transport;
    std::map<std::string, MailAccount> m_scriptCache;
    NotificationCenter::Observer m_observer;
};

} // namespace kr::notify
