/*
 * Turns media requests into dictionaries sent to the daemon, keeps the run loop timers of mount
 * requests, and hands the daemon's callbacks back to the controllers. A request fetches the
 * connection anew and returns an error number at once; its outcome comes later through the handler
 * that attachDaemonArbitration installs. That function also keeps a process-wide list of attached
 * controllers, guarded by a mutex and ordered by attachment, from which the receiver of a callback
 * is picked.
 */
#include "media/mediaarbitration.h"

#include "media/daemonclient/helperconnection.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "media/extfsmediacontroller.h"
#include "platform/notificationcenter.h"
#include "platform/runloop.h"

#include <map>
#include <mutex>
#include <vector>

namespace kr::media {

namespace {

// A request waits this long for the daemon to take it.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

class DaemonMediaArbitration final : public MediaArbitration
{
public:
    // Takes a function instead of a connection, so that a request made after a reconnect goes over
    // the new connection.
    explicit DaemonMediaArbitration(std::function<std::shared_ptr<HelperConnection>()> connection)
        : m_connection(std::move(connection))
    {}

    int mount(const std::string &bsdName, const std::optional<std::string> &path) override
    {
        Value request = Value::dictionary({{"dev", bsdName}});
        // Without a path the key is left out altogether, so the daemon can tell "no path given"
        // from an empty one.
        if (path)
            request.set("path", *path);
        return ask("mountMedia:", std::move(request));
    }

    int unmount(const std::string &bsdName, bool force, bool eject) override
    {
        return ask("unmountMedia:",
                   Value::dictionary({{"dev", bsdName}, {"force", force}, {"eject", eject}}));
    }

    int eject(const std::string &bsdName) override
    {
        return ask("ejectMedia:", Value::dictionary({{"dev", bsdName}}));
    }

    int claim(const std::string &bsdName) override
    {
        return ask("claimMedia:", Value::dictionary({{"dev", bsdName}}));
    }

    int release(const std::string &bsdName) override
    {
        return ask("releaseClaimOnMedia:", Value::dictionary({{"dev", bsdName}}));
    }

    bool isClaimed(const std::string &bsdName) override
    {
        // Does not go through ask(), whose 45 for a failure would read as true here; a question
        // that cannot be put counts as not claimed. The function is tested first because calling
        // an empty std::function throws.
        auto conn = m_connection ? m_connection() : nullptr;
        if (!conn)
            return false;
        auto answer = conn->call(
            "isMediaClaimed:", {Value::dictionary({{"dev", bsdName}})}, kRequestTimeout);
        return answer && answer->toBool();
    }

    int setMountRefused(const std::string &bsdName, bool refused) override
    {
        return ask("setMountRefused:", Value::dictionary({{"dev", bsdName}, {"refused", refused}}));
    }

private:
    // The daemon's answer; 45 when it cannot be asked.
    int ask(const char *op, Value request)
    {
        auto conn = m_connection ? m_connection() : nullptr;
        if (!conn)
            return 45;
        auto answer = conn->call(op, {std::move(request)}, kRequestTimeout);
        if (!answer)
            return 45;
        return static_cast<int>(answer->toInt64(45));
    }

    std::function<std::shared_ptr<HelperConnection>()> m_connection;
};

// An entry in m_timers means the timer is still due. Firing and cancelling both begin by erasing
// the entry under the mutex, so whichever comes first wins and the other does nothing.
class RunLoopMediaTimers final : public MediaTimers
{
public:
    uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        RunLoop &loop = RunLoop::current();
        uint64_t id;
        {
            std::lock_guard guard(m_mutex);
            id = ++m_next;
        }
        // The callback holds a plain `this`; the weak pointer tells it when the object has been
        // destroyed before the timer went off.
        std::weak_ptr<bool> alive = m_alive;
        auto source = loop.addTimer(delay, {}, [this, alive, id, fire = std::move(fire)] {
            if (alive.expired())
                return;
            {
                std::lock_guard guard(m_mutex);
                if (!m_timers.erase(id))
                    return;
            }
            // Runs without the mutex, so that `fire` may itself call schedule() or cancel();
            // std::mutex cannot be locked twice by one thread.
            fire();
        });
        if (source) {
            // The loop is the calling thread's own, so the timer cannot go off before this entry
            // is stored.
            std::lock_guard guard(m_mutex);
            m_timers[id] = {&loop, *source};
        }
        return id;
    }

    void cancel(uint64_t id) override
    {
        std::pair<RunLoop *, RunLoop::SourceId> timer;
        {
            std::lock_guard guard(m_mutex);
            auto it = m_timers.find(id);
            if (it == m_timers.end())
                return;
            timer = it->second;
            m_timers.erase(it);
        }
        RunLoop *loop = timer.first;
        const RunLoop::SourceId source = timer.second;
        // The source is removed on the loop that owns it, whichever thread cancels. Should the
        // timer go off before that, its callback finds no entry and returns.
        loop->perform([loop, source] { loop->remove(source); });
    }

private:
    std::mutex m_mutex;
    // Incremented before use, so the first id is 1.
    uint64_t m_next = 0;
    std::map<uint64_t, std::pair<RunLoop *, RunLoop::SourceId>> m_timers;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace

std::shared_ptr<MediaArbitration>
makeDaemonMediaArbitration(std::function<std::shared_ptr<HelperConnection>()> connection)
{
    return std::make_shared<DaemonMediaArbitration>(std::move(connection));
}

void attachDaemonArbitration(const std::shared_ptr<ExtFSMediaController> &controller)
{
    // Every controller attached over the process's one daemon connection
    // shares its callbacks: a claim's outcome goes to the controller that
    // asked for that claim (its holder, which must be able to give it up),
    // everything else to the controller attached last.
    static std::mutex attachedMutex;
    // Weak, so that being attached does not keep a controller alive.
    static std::vector<std::weak_ptr<ExtFSMediaController>> attached;
    controller->setArbitration(makeDaemonMediaArbitration([] { return helperRootProxy(); }));
    {
        std::lock_guard guard(attachedMutex);
        // Attaching a controller again moves it to the end instead of listing it twice; dead
        // entries go at the same time.
        std::erase_if(attached, [&](const std::weak_ptr<ExtFSMediaController> &w) {
            auto c = w.lock();
            return !c || c == controller;
        });
        attached.push_back(controller);
    }
    KRHelperProxy::setMediaCallbackHandler([](const std::string &op, const Value &argument) {
        // Strong references are collected under the lock and used after it is released, so a
        // controller may attach another one from within its callback.
        std::vector<std::shared_ptr<ExtFSMediaController>> live;
        {
            std::lock_guard guard(attachedMutex);
            for (const auto &w : attached)
                if (auto c = w.lock())
                    live.push_back(std::move(c));
        }
        if (live.empty())
            return;
        std::shared_ptr<ExtFSMediaController> target = live.back();
        if (op == "mediaOperationDidComplete:" && argument["op"].toString() == "claim") {
            const std::string dev = argument["dev"].toString();
            // Searched from the newest back. With A and B attached in that order and only A
            // waiting for "sdb", B is asked first and A gets the outcome; if none waits, the last
            // one attached keeps it.
            for (auto it = live.rbegin(); it != live.rend(); ++it)
                if ((*it)->awaitsClaim(dev)) {
                    target = *it;
                    break;
                }
        }
        target->handleArbitrationCallback(op, argument);
    });
    // A new daemon knows nothing of the refusals the dead one held.
    static NotificationCenter::Observer reconnected
        = NotificationCenter::defaultCenter().addObserver(
            kHelperDidReconnectNotification, [](const Notification &) {
                // The observer is a function-local static, registered at the first attachment
                // only, so a reconnect makes each live controller resend once however many have
                // been attached.
                std::vector<std::shared_ptr<ExtFSMediaController>> live;
                {
                    std::lock_guard guard(attachedMutex);
                    for (const auto &w : attached)
                        if (auto c = w.lock())
                            live.push_back(std::move(c));
                }
                for (const auto &c : live)
                    c->resendMountRefusals();
            });
}

std::shared_ptr<MediaTimers> makeRunLoopMediaTimers()
{
    return std::make_shared<RunLoopMediaTimers>();
}

} // namespace kr::media
