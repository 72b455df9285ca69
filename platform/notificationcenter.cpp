/*
 * Delivers notifications to handlers registered by name, either at once or through the main queue.
 * A center and its queued posts share one State, which keeps the records under a mutex, while an
 * Observer holds just a weak reference and an id. A post copies the matching records under the
 * lock and calls the handlers after releasing it, so a handler may add or remove observers or post
 * again.
 */
#include "platform/notificationcenter.h"

#include "platform/callbackguard.h"
#include "platform/queue.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace kr {

namespace {

struct Record
{
    std::uint64_t id;
    std::string name;
    std::function<void(const Notification &)> handler;
    // Cleared on removal, so that a post which has already copied this record skips it.
    std::atomic<bool> active{true};
};

} // namespace

struct NotificationCenter::State
{
    void post(const Notification &notification)
    {
        // The shared pointers keep records alive through the loop below even when they are removed
        // meanwhile. An observer added during the post is not in this copy and waits for the next
        // one.
        std::vector<std::shared_ptr<Record>> matching;
        {
            std::lock_guard lock(mutex);
            for (const auto &record : records) {
                if (record->name.empty() || record->name == notification.name)
                    matching.push_back(record);
            }
        }
        for (const auto &record : matching) {
            if (!record->active.load())
                continue;
            guardedCall(notification.name, [&] { record->handler(notification); });
        }
    }

    void remove(std::uint64_t id)
    {
        // Declared before the lock so that it is destroyed after the unlock: releasing the last
        // reference destroys the handler, whose captures may own an Observer that calls back into
        // this function and would deadlock on the mutex.
        std::shared_ptr<Record> removed;
        std::lock_guard lock(mutex);
        for (auto it = records.begin(); it != records.end(); ++it) {
            if ((*it)->id == id) {
                (*it)->active.store(false);
                removed = std::move(*it);
                records.erase(it);
                break;
            }
        }
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<Record>> records; // in registration order
    // Starts at 1 because an Observer uses id 0 for "not registered".
    std::uint64_t nextId = 1;
};

NotificationCenter::Observer::Observer(Observer &&other) noexcept
    : m_center(std::move(other.m_center))
    , m_id(std::exchange(other.m_id, 0))
{}

NotificationCenter::Observer &NotificationCenter::Observer::operator=(Observer &&other) noexcept
{
    if (this != &other) {
        // The old registration has to go first, since overwriting the id would leave nothing able
        // to remove it.
        reset();
        m_center = std::move(other.m_center);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void NotificationCenter::Observer::reset()
{
    if (m_id == 0)
        return;
    if (auto center = m_center.lock())
        center->remove(m_id);
    m_center.reset();
    m_id = 0;
}

NotificationCenter::NotificationCenter()
    : m_state(std::make_shared<State>())
{}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter &NotificationCenter::defaultCenter()
{
    // Never destroyed: posts queued on the main queue may outlive static
    // destruction.
    static auto *center = new NotificationCenter;
    return *center;
}

NotificationCenter::Observer
NotificationCenter::addObserver(std::string name, std::function<void(const Notification &)> handler)
{
    auto record = std::make_shared<Record>();
    record->name = std::move(name);
    record->handler = std::move(handler);
    std::lock_guard lock(m_state->mutex);
    record->id = m_state->nextId++;
    m_state->records.push_back(record);
    return Observer(m_state, record->id);
}

void NotificationCenter::post(const Notification &notification)
{
    m_state->post(notification);
}

void NotificationCenter::post(std::string name,
                              std::any object,
                              std::map<std::string, std::any> userInfo)
{
    m_state->post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

void NotificationCenter::postOnMain(Notification notification)
{
    // The lambda owns the State, so the post still goes out if the center is destroyed first.
    // Observers are matched when it runs, not when it is queued.
    Queue::main().async(
        [state = m_state, notification = std::move(notification)] { state->post(notification); });
}

} // namespace kr
