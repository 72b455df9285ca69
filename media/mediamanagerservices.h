#pragma once

// The media manager's services in a running front end: the media
// controller for the root media, the daemon (through the helper proxy) for
// the programs that hold a path, the application for the failure alert and
// its launch state, and the standard preferences for the user's settings.
// Mounting goes to the media controller (at the default place) unless a
// hook replaces it; the manager mounts on the program's own account, so a
// failure is logged rather than shown. What belongs to other parts of the front end (the
// forced probe, icons, the informational alert of the window system) comes
// in as hooks; a hook left empty does nothing.
//
// Threads: as MediaManagerServices.

#include "media/extfsmediacontroller.h"
#include "media/mediamanager.h"

#include <functional>

namespace kr {
class KRApplication;
}

namespace kr::media {

class FrontEndMediaServices final : public MediaManagerServices
{
public:
    using MediumHook = std::function<void(const MediaPtr &)>;
    struct Hooks
    {
        MediumHook mount;
        MediumHook forceProbe;
        MediumHook loadIcon;
        std::function<void(const std::string &, const std::string &, const std::string &)> alert;
    };

    // `application` shows the failure alerts and, unless the alert hook
    // replaces it, the informational ones; it may be null (no alerts, launch
    // taken as complete).
    FrontEndMediaServices(std::shared_ptr<ExtFSMediaController> controller,
                          KRApplication *application,
                          Hooks hooks);

    void mount(const MediaPtr &medium) override;
    // The medium's own forced probe unless a hook replaces it.
    void forceProbe(const MediaPtr &medium) override
    {
        if (m_hooks.forceProbe)
            m_hooks.forceProbe(medium);
        else if (medium)
            medium->forceProbe();
    }
    void loadIcon(const MediaPtr &medium) override { call(m_hooks.loadIcon, medium); }
    std::vector<MediaPtr> rootMedia() override;
    // The daemon's answer; empty without a daemon connection.
    std::vector<std::string> applicationsUsingPath(const std::string &path) override;
    void mediaErrorAlert(const MediaPtr &medium, const Value::Dictionary &userInfo) override;
    bool launchComplete() const override;
    void
    alert(const std::string &title, const std::string &message, const std::string &button) override;
    bool userDefaultBool(const std::string &key) const override;
    void setUserDefaultBool(const std::string &key, bool value) override;

private:
    static void call(const MediumHook &hook, const MediaPtr &medium)
    {
        if (hook)
            hook(medium);
    }

    std::shared_ptr<ExtFSMediaController> m_controller;
    KRApplication *m_application;
    Hooks m_hooks;
};

} // namespace kr::media
