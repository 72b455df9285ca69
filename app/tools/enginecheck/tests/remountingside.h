#pragma once

// The application side as the program has it for remounting, for the
// end-to-end checks: what a tool queues for remounting goes to a media
// manager's remount queue over the test's media model, which runs when an
// operation is over (the application controller's part, shortened).

#include "app/applicationside.h"
#include "app/tooldelegate.h"
#include "media/extfsmediacontroller.h"
#include "media/mediamanager.h"
#include "media/mediamanagerservices.h"
#include "platform/notificationcenter.h"

#include <memory>
#include <string>
#include <vector>

namespace kr::tools::test {

// The window a media manager reports to: none here.
struct NoMediaWindow : media::KorvaneUI
{
    void setDevices(const std::vector<media::MediaPtr> &) override {}
    void setVolumes(const std::vector<media::MediaPtr> &) override {}
    void volumeInfoDidChange(const media::MediaPtr &) override {}
    void deviceInfoDidChange(const media::MediaPtr &) override {}
    void allMediaInfoDidChange() override {}
    void removeCachedInfoForMedia(const media::MediaPtr &) override {}
    void setBusy(bool) override {}
    media::MediaPtr selectedMedia() const override { return nullptr; }
    void updateSelectedMediaOverview() override {}
    void setSelectedMediaIsMounted(bool) override {}
    bool windowIsKey() const override { return false; }
};

class RemountingSide : public app::ApplicationSide
{
public:
    explicit RemountingSide(const std::shared_ptr<media::ExtFSMediaController> &controller)
        : m_manager(media::MediaManager::create(
            std::make_shared<NoMediaWindow>(),
            std::make_shared<media::FrontEndMediaServices>(
                controller, nullptr, media::FrontEndMediaServices::Hooks{})))
    {
        m_finished = NotificationCenter::defaultCenter().addObserver(
            app::kOperationDidFinishNotification, [this](const Notification &) {
                ++finishes;
                m_manager->processRemountQueue();
            });
    }
    void queueMediaForRemount(const media::MediaPtr &medium) override
    {
        queued.push_back(medium ? medium->bsdName() : "");
        m_manager->queueMediaForRemount(medium);
    }
    std::vector<std::string> queued;
    int finishes = 0;

private:
    std::shared_ptr<media::MediaManager> m_manager;
    NotificationCenter::Observer m_finished;
};

} // namespace kr::tools::test
