/*
 * Turns a failed unmount into a background lookup of the programs holding the volume. The failure
 * check picks out the medium and queues the report, which puts the mount point and then both
 * device paths to the lookup function it was given and logs the answers. The daemon's lookup is
 * one such function.
 */
#include "media/mediausers.h"

#include "media/daemonclient/helperproxy.h"
#include "media/extfsmediacontroller.h"
#include "media/medialog.h"
#include "platform/queue.h"

namespace kr::media {

namespace {

// The array as a list: "(\n    a,\n    b\n)".
std::string describeList(const std::vector<std::string> &items)
{
    std::string text = "(";
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? ",\n    " : "\n    ") + items[i];
    // An empty list closes on the same line and reads "()".
    text += items.empty() ? ")" : "\n)";
    return text;
}

} // namespace

ApplicationsUsingPath daemonApplicationsUsingPath()
{
    return [](const std::string &path) {
        std::vector<std::string> users;
        auto proxy = KRHelperProxy::sharedHelperProxy();
        // No proxy and an answer that is no array both give an empty list, so callers cannot tell
        // "nobody" from "could not ask".
        if (!proxy)
            return users;
        Value answer = proxy->call("applicationsUsingPath:", {Value::dictionary({{"path", path}})});
        if (answer.isArray())
            for (const Value &item : answer.asArray())
                users.push_back(item.toString());
        return users;
    };
}

void reportApplicationsUsingMedia(const MediaPtr &medium, const ApplicationsUsingPath &users)
{
    if (!medium || !users)
        return;
    // Without a mount point the lookup is not asked about an empty path; the first log line still
    // appears, with "()".
    const std::string where = medium->mountPoint().value_or("");
    mediaLog("Applications that appear to be using (%s-'%s'):\n%s",
             medium->description().c_str(),
             where.c_str(),
             describeList(where.empty() ? std::vector<std::string>{} : users(where)).c_str());
    std::vector<std::string> ofDevice = users("/dev/r" + medium->bsdName());
    for (const std::string &user : users("/dev/" + medium->bsdName()))
        ofDevice.push_back(user);
    mediaLog("Applications that appear to be using (%s):\n%s",
             medium->description().c_str(),
             describeList(ofDevice).c_str());
}

bool reportApplicationsUsingMediaAfterFailure(const Notification &failure,
                                              const ApplicationsUsingPath &users)
{
    // The pointer form of any_cast gives null for another type instead of throwing.
    auto medium = std::any_cast<MediaPtr>(&failure.object);
    if (!medium || !*medium)
        return false;
    auto id = failure.userInfo.find(kOpFailureID);
    if (id == failure.userInfo.end())
        return false;
    auto name = std::any_cast<std::string>(&id->second);
    if (!name || *name != kMediaUnmounted || !(*medium)->isMounted())
        return false;
    // The medium and the lookup are captured by copy because the notification may be gone when the
    // task runs.
    Queue::global(Queue::Priority::Background).async([m = *medium, users] {
        reportApplicationsUsingMedia(m, users);
    });
    return true;
}

} // namespace kr::media
