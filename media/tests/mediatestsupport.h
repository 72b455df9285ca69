#pragma once

// Shared helpers of the media tests: a recorder of media notifications that
// runs the main loop while it waits.

#include "media/extfsmediacontroller.h"
#include "platform/notificationcenter.h"
#include "platform/runloop.h"
#include "platform/value.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kr::media::test {

struct Seen
{
    std::string name;
    std::string bsdName; // of the object (or the object text)
    std::string childAdd;
    std::string childRemove;
    MediaPtr medium;
    std::chrono::steady_clock::time_point when;
};

class NotificationRecorder
{
public:
    NotificationRecorder()
    {
        for (const char *name : {kMediaAppeared,
                                 kMediaDisappeared,
                                 kMediaCreationFailed,
                                 kMediaUpdatedInfo,
                                 kMediaChildChange,
                                 kMediaProbed,
                                 kMediaMounted,
                                 kMediaUnmounted}) {
            m_observers.push_back(NotificationCenter::defaultCenter().addObserver(
                name, [this](const Notification &n) { record(n); }));
        }
    }

    // Runs the main loop until `done` answers true or the time is up.
    bool waitFor(const std::function<bool()> &done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            RunLoop::main().runOnce(std::chrono::milliseconds(20));
        }
        return true;
    }
    void pump(std::chrono::milliseconds duration)
    {
        auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline)
            RunLoop::main().runOnce(std::chrono::milliseconds(20));
    }

    bool has(const std::string &name, const std::string &bsd) const { return count(name, bsd) > 0; }
    size_t count(const std::string &name, const std::string &bsd) const
    {
        size_t n = 0;
        for (const Seen &s : seen)
            if (s.name == name && s.bsdName == bsd)
                ++n;
        return n;
    }
    // Index of the first notification matching, or -1.
    int
    indexOf(const std::string &name, const std::string &bsd, const std::string &child = {}) const
    {
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i].name == name && seen[i].bsdName == bsd
                && (child.empty() || seen[i].childAdd == child || seen[i].childRemove == child))
                return int(i);
        return -1;
    }

    std::vector<Seen> seen;

private:
    void record(const Notification &n)
    {
        Seen s;
        s.name = n.name;
        s.when = std::chrono::steady_clock::now();
        if (auto m = std::any_cast<MediaPtr>(&n.object); m && *m) {
            s.medium = *m;
            s.bsdName = (*m)->bsdName();
        } else if (auto t = std::any_cast<std::string>(&n.object)) {
            s.bsdName = *t;
        }
        for (const auto &[key, value] : n.userInfo) {
            if (auto c = std::any_cast<MediaPtr>(&value); c && *c)
                (key == "add" ? s.childAdd : s.childRemove) = (*c)->bsdName();
        }
        seen.push_back(std::move(s));
    }

    std::vector<NotificationCenter::Observer> m_observers;
};

// Ends a test's media model before what its probes use goes: the
// application object they log through, the test's loop device. No probe
// starts any more and the running ones are waited for (a running probe holds
// the model, so letting go of it alone leaves the probe running on); then
// the model is let go. False when a probe still ran after `limit`.
inline bool endMediaModel(std::shared_ptr<ExtFSMediaController> &model,
                          std::chrono::milliseconds limit = std::chrono::minutes(2))
{
    if (!model)
        return true;
    const bool ended = model->stopProbing(limit);
    model.reset();
    return ended;
}

// Ends the model held in `model` (a test fixture's member, maybe made
// later) when it goes out of scope: declared right after a test's
// application object, it ends the model before that object goes.
class MediaModelEnd
{
public:
    explicit MediaModelEnd(std::shared_ptr<ExtFSMediaController> &model)
        : m_model(model)
    {}
    MediaModelEnd(const MediaModelEnd &) = delete;
    MediaModelEnd &operator=(const MediaModelEnd &) = delete;
    ~MediaModelEnd() { (void) endMediaModel(m_model); }

private:
    std::shared_ptr<ExtFSMediaController> &m_model;
};

// One medium of the fake device source's fixture: `props` are its
// registry properties (size, block size and writability filled in),
// `extra` further top-level keys.
inline Value fakeDevice(const std::string &name,
                        uint32_t minor,
                        uint64_t size,
                        Value::Dictionary props,
                        Value::Dictionary extra = {})
{
    props["Size"] = Value(size);
    if (!props.count("Preferred Block Size"))
        props["Preferred Block Size"] = Value(512u);
    if (!props.count("Writable"))
        props["Writable"] = Value(true);
    Value d = Value::dictionary({{"name", Value(name)},
                                 {"major", Value(8u)},
                                 {"minor", Value(minor)},
                                 {"properties", Value(std::move(props))}});
    for (auto &[k, v] : extra)
        d.set(k, v);
    return d;
}

inline Value::Dictionary fakeDisk(const char *content, bool leaf = false)
{
    return {{"Whole", Value(true)},
            {"Leaf", Value(leaf)},
            {"Content", Value(content)},
            {"Content Hint", Value("")}};
}

inline Value::Dictionary fakePart(const char *content)
{
    return {{"Whole", Value(false)},
            {"Leaf", Value(true)},
            {"Content", Value(content)},
            {"Content Hint", Value(content)}};
}

} // namespace kr::media::test
