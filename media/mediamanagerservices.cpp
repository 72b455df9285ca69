#include "media/mediamanagerservices.h"

#include "framework/product/krapplication.h"
#include "framework/product/standarddefaults.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/defaults.h"

namespace kr::media {

std::vector<std::string> applicationsUsingPathFromDaemon(const std::string &path)
{
    std::vector<std::string> programs;
    auto proxy = KRHelperProxy::sharedHelperProxy();
    if (!proxy)
        return programs;
    Value answer
        = proxy->call("applicationsUsingPath:", {Value::dictionary({{"path", Value(path)}})});
    if (!answer.isArray())
        return programs;
    for (const Value &item : answer.asArray())
        if (item.isString())
            programs.push_back(item.asString());
    return programs;
}

FrontEndMediaServices::FrontEndMediaServices(std::shared_ptr<ExtFSMediaController> controller,
                                             KRApplication *application,
                                             Hooks hooks)
    : m_controller(std::move(controller))
    , m_application(application)
    , m_hooks(std::move(hooks))
{}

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
    if (m_hooks.alert)
        m_hooks.alert(title, message, button);
}

bool FrontEndMediaServices::userDefaultBool(const std::string &key) const
{
    auto defaults = standardUserDefaults();
    return defaults && defaults->boolean(key);
}

void FrontEndMediaServices::setUserDefaultBool(const std::string &key, bool value)
{
    if (auto defaults = standardUserDefaults()) {
        defaults->set(key, Value(value));
        (void) defaults->synchronize();
    }
}

} // namespace kr::media
