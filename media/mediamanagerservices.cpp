/*
 * Answers the media manager's requests by handing each one to a hook, the media controller, the
 * daemon, the application or the preferences. For mounting and alerts a hook that is set wins over
 * the built-in route. Where a collaborator is absent, the call does nothing or returns a neutral
 * value, so callers need no checks of their own.
 */
#include "media/mediamanagerservices.h"

#include "framework/product/krapplication.h"
#include "framework/product/standarddefaults.h"
#include "framework/userinteraction.h"
#include "media/mediausers.h"
#include "platform/defaults.h"

namespace kr::media {

// The application is held as a plain pointer and not owned, so it must outlive this object.
FrontEndMediaServices::FrontEndMediaServices(std::shared_ptr<ExtFSMediaController> controller,
                                             KRApplication *application,
                                             Hooks hooks)
    : m_controller(std::move(controller))
    , m_application(application)
    , m_hooks(std::move(hooks))
{}

void FrontEndMediaServices::mount(const MediaPtr &medium)
{
    if (m_hooks.mount)
        m_hooks.mount(medium);
    else if (m_controller)
        (void) m_controller->mount(medium, std::nullopt, MountAsker::Program);
}

std::vector<std::string> FrontEndMediaServices::applicationsUsingPath(const std::string &path)
{
    return daemonApplicationsUsingPath()(path);
}

std::vector<MediaPtr> FrontEndMediaServices::rootMedia()
{
    return m_controller ? m_controller->rootMedia() : std::vector<MediaPtr>{};
}

void FrontEndMediaServices::mediaErrorAlert(const MediaPtr &medium,
                                            const Value::Dictionary &userInfo)
{
    if (m_application && medium)
        m_application->mediaError(*medium, userInfo);
}

bool FrontEndMediaServices::launchComplete() const
{
    return !m_application || m_application->launchComplete();
}

void FrontEndMediaServices::alert(const std::string &title,
                                  const std::string &message,
                                  const std::string &button)
{
    // The cast also copes with a null application: it then yields null and the alert is dropped.
    if (m_hooks.alert)
        m_hooks.alert(title, message, button);
    else if (auto *user = dynamic_cast<QMUserInteraction *>(m_application))
        user->alertWithTitle(title, message, button);
}

bool FrontEndMediaServices::userDefaultBool(const std::string &key) const
{
    auto defaults = standardUserDefaults();
    // Without a preferences store every setting reads as false, the same as one never set.
    return defaults && defaults->boolean(key);
}

void FrontEndMediaServices::setUserDefaultBool(const std::string &key, bool value)
{
    if (auto defaults = standardUserDefaults()) {
        // Synchronized at once so that the setting does not wait for a later write; the result is
        // ignored.
        defaults->set(key, Value(value));
        (void) defaults->synchronize();
    }
}

} // namespace kr::media
