/*
 * Turns task messages posted on the default notification centre into desktop notices and opens the
 * main application when one is answered with its default action. Control runs from
 * startObserving() through taskMessage(), which stops exceptions, to
 * alertWithMessageNotification(), which picks the urgency, builds the notice and shows it; the
 * reply comes back to answered(). init() fills the one shared slot and starts the observing, so a
 * notifier built directly hears nothing until startObserving() is called. Calls on the running
 * application's object go through the Hooks, each of which may be empty. The mail notifier uses
 * some of the free message readers too.
 */
#include "agent/alertnotifier.h"

#include "agent/agentapplication.h"
#include "agent/agentchecks.h"
#include "agent/agentsettings.h"
#include "agent/agentupdate.h"
#include "framework/product/krapplication.h"
#include "framework/product/productlogger.h"
#include "platform/hooks.h"

#include <exception>

namespace kr::agent {

namespace {

// Hands out a reference to the pointer itself, so that init() can fill the slot; it is null until
// then.
KRAgentAlertNotificationController *&sharedAlertSlot()
{
    static KRAgentAlertNotificationController *shared = nullptr;
    return shared;
}

// Null when the key is absent or the stored type is not exactly T, as the pointer form of any_cast
// neither throws nor converts. The result points into the notification's own map and is good only
// while that lives.
template<class T>
const T *messageInfo(const Notification &notification, const char *key)
{
    const auto it = notification.userInfo.find(key);
    return it == notification.userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
}

// The default hooks: the running agent's application and controller.
KRAgentAlertNotificationController::Hooks agentAlertHooks()
{
    KRAgentAlertNotificationController::Hooks hooks;
    hooks.toolSelection = [](const std::string &toolID, const media::MediaPtr &medium) {
        // QMApp() is asked on each call, not when the hooks are built; a null or differently typed
        // application gives no selection.
        auto *app = dynamic_cast<KRApplication *>(QMApp());
        if (!app)
            return std::optional<Value::Dictionary>();
        ToolResource resource;
        if (medium)
            resource = std::shared_ptr<const ProductMedium>(medium);
        return app->toolSelectionWithID(toolID, resource);
    };
    hooks.launchKorvane = [](const std::optional<Value::Dictionary> &selection) {
        if (auto *agent = dynamic_cast<KorvaneAgent *>(QMApp()); agent && agent->controller())
            agent->controller()->launchKorvaneWithToolSelection(selection);
    };
    hooks.iconPath = [] {
        if (auto *app = dynamic_cast<KRApplication *>(QMApp()))
            return app->pathForResource("Korvane", "png").value_or(std::string());
        return std::string();
    };
    hooks.log = [](const std::string &line) { KRLogLine(line); };
    return hooks;
}

} // namespace

int taskMessageLevel(const Notification &notification)
{
    // any_cast matches exact types only, so a level posted as int64_t is missed by the int lookup;
    // each form is tried in turn.
    if (const auto *level = messageInfo<int>(notification, tasks::kTaskMessageLevelKey))
        return *level;
    if (const auto *level = messageInfo<int64_t>(notification, tasks::kTaskMessageLevelKey))
        return static_cast<int>(*level);
    if (const auto *level = messageInfo<Value>(notification, tasks::kTaskMessageLevelKey))
        return static_cast<int>(level->toInt64(0));
    return 0;
}

std::string taskMessageText(const Notification &notification)
{
    if (const auto *text = messageInfo<std::string>(notification, tasks::kTaskMessageKey))
        return *text;
    if (const auto *text = messageInfo<Value>(notification, tasks::kTaskMessageKey))
        return text->toString();
    return {};
}

std::optional<std::string> taskMessageHeader(const Notification &notification)
{
    if (const auto *text = messageInfo<std::string>(notification, kTaskMessageHeaderKey))
        return *text;
    // A Value that holds something other than a string counts as no header, unlike the text above,
    // which is converted.
    if (const auto *text = messageInfo<Value>(notification, kTaskMessageHeaderKey);
        text && text->isString())
        return text->asString();
    return std::nullopt;
}

std::optional<std::string> suggestedTitleForMessage(const Notification &notification)
{
    const tasks::TaskPtr task = tasks::taskOf(notification);
    return notify::KRUserNotificationController::suggestedTitleForTask(
        task ? std::optional<std::string>(task->name()) : std::nullopt,
        taskMessageLevel(notification));
}

KRAgentAlertNotificationController::KRAgentAlertNotificationController(
    std::shared_ptr<Defaults> settings,
    std::shared_ptr<DesktopNotifications> notifications,
    Hooks hooks)
    : m_settings(std::move(settings))
    , m_notifications(std::move(notifications))
    , m_hooks(std::move(hooks))
{}

KRAgentAlertNotificationController::~KRAgentAlertNotificationController() = default;

KRAgentAlertNotificationController *KRAgentAlertNotificationController::sharedIfAny()
{
    return sharedAlertSlot();
}

KRAgentAlertNotificationController &KRAgentAlertNotificationController::init(
    std::unique_ptr<KRAgentAlertNotificationController> candidate)
{
    auto *&shared = sharedAlertSlot();
    // A null candidate is acceptable only once a shared notifier exists, since the return
    // dereferences the slot.
    if (!shared && candidate) {
        // Lives until the process ends.
        shared = candidate.release();
        shared->startObserving();
    }
    return *shared;
}

KRAgentAlertNotificationController &
KRAgentAlertNotificationController::alertNotificationController()
{
    if (auto *shared = sharedAlertSlot())
        return *shared;
    // The process's backend, which lives as long as the process.
    std::shared_ptr<DesktopNotifications> notifications(&DesktopNotifications::shared(),
                                                        [](DesktopNotifications *) {});
    return init(std::make_unique<KRAgentAlertNotificationController>(
        AgentSettings::shared().sharedDefaults(), std::move(notifications), agentAlertHooks()));
}

void KRAgentAlertNotificationController::startObserving()
{
    m_observer = NotificationCenter::defaultCenter().addObserver(
        tasks::kTaskMessage, [this](const Notification &n) { taskMessage(n); });
}

void KRAgentAlertNotificationController::taskMessage(const Notification &notification)
{
    // Nothing thrown while building or showing a notice may travel back through the notification
    // centre into the code that posted the message. The second handler takes exceptions not
    // derived from std::exception.
    try {
        alertWithMessageNotification(notification);
    } catch (const std::exception &e) {
        if (m_hooks.log)
            m_hooks.log(std::string("alert for a task message failed: ") + e.what());
    } catch (...) {
        if (m_hooks.log)
            m_hooks.log("alert for a task message failed");
    }
}

void KRAgentAlertNotificationController::alertWithMessageNotification(
    const Notification &notification)
{
    if (!m_settings->boolean(kMonitorAlertNotificationsKey, true))
        return;
    const int level = taskMessageLevel(notification);
    DesktopNotification notice;
    // With neither setting stored, both reads fall back to true: an error still alerts, while a
    // warning stops at the final return. Only errors-only set to false lets a warning through, at
    // normal urgency.
    if (level > tasks::Level::Warning)
        notice.urgency = DesktopNotification::Urgency::Critical;
    else if (level == tasks::Level::Warning
             && !m_settings->boolean(kMonitorAlertErrorsOnlyKey, true))
        notice.urgency = DesktopNotification::Urgency::Normal;
    else
        return;

    // The selection: the check's tool on the task's medium.
    std::optional<Value::Dictionary> selection;
    const tasks::TaskPtr task = tasks::taskOf(notification);
    // Other kinds of task, or none, leave the selection empty, and the application is then opened
    // without one. It is worked out now, so the reply needs no access to the task.
    if (const auto *check = dynamic_cast<const KRAgentTask *>(task.get())) {
        const std::string toolID = check->toolID();
        if (!toolID.empty() && m_hooks.toolSelection)
            selection = m_hooks.toolSelection(toolID, check->media());
    }

    notice.applicationName = kAlertApplicationName;
    notice.iconPath = m_hooks.iconPath ? m_hooks.iconPath() : std::string();
    // The suggested title wins, then the poster's own header, then an empty summary.
    notice.summary = suggestedTitleForMessage(notification)
                         .value_or(taskMessageHeader(notification).value_or(std::string()));
    notice.body = taskMessageText(notification);
    notice.actions
        = {{"default", localizedString("Open Korvane")}, {"cancel", localizedString("Cancel")}};
    notice.expireTimeout = 0;
    // The callback carries its own copy of the selection, so with several notices open each reply
    // opens what its own message was about. It also holds a bare `this`, so the notifier must
    // outlive its open notices.
    const Status sent
        = m_notifications->show(notice, [this, selection](const DesktopNotificationResponse &r) {
              answered(r, selection);
          });
    // A refusal by show() itself is turned into a Failed response, so it takes the same log-once
    // path as a failure reported later through the callback.
    if (!sent) {
        DesktopNotificationResponse failed;
        failed.kind = DesktopNotificationResponse::Kind::Failed;
        failed.error = sent.error();
        answered(failed, selection);
    }
}

void KRAgentAlertNotificationController::answered(const DesktopNotificationResponse &response,
                                                  const std::optional<Value::Dictionary> &selection)
{
    switch (response.kind) {
    case DesktopNotificationResponse::Kind::Action:
        // "default" must match the key given to the first action in
        // alertWithMessageNotification(); "cancel" falls through to nothing.
        if (response.action == "default" && m_hooks.launchKorvane)
            m_hooks.launchKorvane(selection);
        break;
    case DesktopNotificationResponse::Kind::Closed:
        break;
    case DesktopNotificationResponse::Kind::Failed:
        if (!m_loggedNoServer && m_hooks.log)
            m_hooks.log("no alert shown: the desktop notification server could not be reached ("
                        + response.error.describe() + ")");
        // Set even when there is no log hook and not cleared again, so one notifier reports at
        // most one failure, whatever the later errors are.
        m_loggedNoServer = true;
        break;
    }
}

} // namespace kr::agent
