#pragma once

// In-process notifications: observers register for a name and get every
// notification posted under it. post() calls the observers on the posting
// thread before it returns, in the order they registered; postOnMain()
// queues the same on the main queue.
//
// Threads: every member function may be called from any thread. An observer
// removed before a post starts is not called by it, nor by the rest of a
// post in progress on the removing thread; a call already running on another
// thread may finish. An exception escaping an observer is handed to the
// callback exception handler (platform/callbackguard.h) and the next
// observer is called.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kr {

struct Notification
{
    std::string name;
    std::any object; // the sender, or whatever the poster says it concerns
    std::map<std::string, std::any> userInfo;
};

class NotificationCenter
{
public:
    struct State;

    // Keeps an observer registered while it lives; reset() or destruction
    // removes it. It may outlive its center.
    class Observer
    {
    public:
        Observer() = default;
        Observer(Observer &&other) noexcept;
        Observer &operator=(Observer &&other) noexcept;
        Observer(const Observer &) = delete;
        Observer &operator=(const Observer &) = delete;
        ~Observer() { reset(); }
        void reset();
        bool active() const { return m_id != 0; }

    private:
        friend class NotificationCenter;
        Observer(std::weak_ptr<State> center, std::uint64_t id)
            : m_center(std::move(center))
            , m_id(id)
        {}
        std::weak_ptr<State> m_center;
        std::uint64_t m_id = 0;
    };

    NotificationCenter();
    ~NotificationCenter();

    // The process's center (lives until exit).
    static NotificationCenter &defaultCenter();

    // Calls `handler` for each notification named `name`; an empty name
    // observes every notification.
    [[nodiscard]] Observer addObserver(std::string name,
                                       std::function<void(const Notification &)> handler);
    void removeObserver(Observer &observer) { observer.reset(); }

    void post(const Notification &notification);
    void
    post(std::string name, std::any object = {}, std::map<std::string, std::any> userInfo = {});
    // Posts on the main thread, from the main queue.
    void postOnMain(Notification notification);

private:
    std::shared_ptr<State> m_state;
};

} // namespace kr
