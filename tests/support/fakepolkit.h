/*
 * Serves one D-Bus method from a background thread and lets a test script its replies. The thread
 * reads each call into a Question, stores it, wakes waitForQuestions(), then replies at once or
 * parks the message in m_held. A parked call is answered in two steps: answer() notes the verdict,
 * and the thread's next pass sends it from sendAnswered(). Until the thread is joined, it alone
 * uses the started connection; the test's methods exchange plain data with it under m_mutex.
 */
#pragma once

// A stand-in for the system's authority (polkit) on a private message bus
// (point DBUS_SYSTEM_BUS_ADDRESS at the bus): CheckAuthorization answers
// as the test sets (grant, deny, or a challenge the user did not meet) and
// records every question: the subject's kind, pid, start time and uid,
// the action, the details and the flags. With setHolding(true) questions
// wait unanswered, as while a person types a password, until the test
// answers each one (answer()). It serves on a thread of its own.
// Link libsystemd.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace kr::test {

class FakePolkit
{
public:
    // Grant sets the first boolean of the reply, Challenge the second, Deny neither; see reply().
    enum class Answer { Grant, Deny, Challenge };

    // One decoded call. A field keeps its default when the subject lacks that key, so a uid of -1
    // can mean that none was sent.
    struct Question
    {
        std::string subjectKind;
        uint32_t pid = 0;
        uint64_t startTime = 0;
        int32_t uid = -1;
        std::string action;
        std::map<std::string, std::string> details;
        uint32_t flags = 0;
    };

    explicit FakePolkit(const std::string &address)
    {
        sd_bus_new(&m_bus);
        sd_bus_set_address(m_bus, address.c_str());
        sd_bus_set_bus_client(m_bus, 1);
        // The chain stops at the first failure. The name is requested last, so a client that sees
        // it owned finds the object already in place.
        m_ok = sd_bus_start(m_bus) >= 0
               && sd_bus_add_object_vtable(m_bus,
                                           nullptr,
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority",
                                           kVtable,
                                           this)
                      >= 0
               && sd_bus_request_name(m_bus, "org.freedesktop.PolicyKit1", 0) >= 0;
        m_thread = std::thread([this] {
            while (!m_stop) {
                {
                    // Dispatch happens under the lock, so checkAuthorization() runs with it held
                    // and uses the shared fields directly.
                    std::lock_guard lock(m_mutex);
                    // A positive result means that something was processed and more may be queued,
                    // so the connection is drained before the wait.
                    while (sd_bus_process(m_bus, nullptr) > 0) {
                    }
                    sendAnswered();
                }
                // Waits up to 20,000 microseconds (20 ms) without the lock, so the test's calls
                // need not sit it out. Neither answer() nor m_stop wakes it; they take effect on
                // the next pass.
                sd_bus_wait(m_bus, 20 * 1000);
            }
        });
    }
    ~FakePolkit()
    {
        // Join first: after that no other thread uses m_held or m_bus, so both can be released
        // without the lock.
        m_stop = true;
        m_thread.join();
        // Calls still unanswered hold the reference taken in checkAuthorization(), which is
        // dropped here without a reply.
        for (auto &held : m_held)
            if (held.call)
                sd_bus_message_unref(held.call);
        sd_bus_flush_close_unref(m_bus);
    }
    // The vtable registration and the thread both hold this object's address, so it must stay
    // where it was built.
    FakePolkit(const FakePolkit &) = delete;
    FakePolkit &operator=(const FakePolkit &) = delete;

    bool ok() const { return m_ok; }
    void setAnswer(Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answer = answer;
    }
    std::vector<Question> questions()
    {
        std::lock_guard lock(m_mutex);
        return m_questions;
    }
    // Questions asked from now on wait for answer() (true) or are answered
    // at once as setAnswer says (false).
    void setHolding(bool holding)
    {
        std::lock_guard lock(m_mutex);
        // Questions already in m_held are not released by this; they still need answer().
        m_holding = holding;
    }
    // Answers the held question number `index` (in the order asked).
    void answer(size_t index, Answer answer)
    {
        std::lock_guard lock(m_mutex);
        // Entries stay in the list after their reply, so a second answer to one is ignored, and an
        // index that was not held matches nothing. The index counts all questions: if 0 and 1 were
        // answered at once and the next is held, its index is 2.
        for (auto &held : m_held)
            if (held.index == index && held.call && !held.answer)
                held.answer = answer;
    }
    // Waits until `count` questions have been asked; false when they have
    // not within `limit`.
    bool waitForQuestions(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_mutex);
        // The wait gives up the lock while it sleeps, which lets the thread store the next
        // question. The count runs from construction, so to wait for one more, pass the earlier
        // total plus one.
        return m_asked.wait_for(lock, limit, [&] { return m_questions.size() >= count; });
    }

private:
    // Reads the subject structure and leaves the message just behind it, where the action string
    // begins. The first step that fails returns its negative error.
    static int readSubject(sd_bus_message *m, Question &q)
    {
        int r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
        const char *kind = nullptr;
        if (r >= 0)
            r = sd_bus_message_read(m, "s", &kind);
        if (r < 0)
            return r;
        q.subjectKind = kind;
        if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
            return r;
        // Entering an entry gives 0 at the end of the array, which ends the loop.
        while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char *key = nullptr;
            if ((r = sd_bus_message_read(m, "s", &key)) < 0)
                return r;
            const std::string k = key;
            // Keys may come in any order. An unknown one has its value skipped, because an entry
            // can be left only when it has been read to its end.
            if (k == "pid")
                r = sd_bus_message_read(m, "v", "u", &q.pid);
            else if (k == "start-time")
                r = sd_bus_message_read(m, "v", "t", &q.startTime);
            else if (k == "uid")
                r = sd_bus_message_read(m, "v", "i", &q.uid);
            else
                r = sd_bus_message_skip(m, "v");
            if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
                return r;
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
        return sd_bus_message_exit_container(m);
    }

    static int checkAuthorization(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        auto *self = static_cast<FakePolkit *>(userdata);
        Question q;
        int r = readSubject(m, q);
        const char *action = nullptr;
        if (r >= 0)
            r = sd_bus_message_read(m, "s", &action);
        if (r < 0)
            return r;
        q.action = action;
        if ((r = sd_bus_message_enter_container(m, 'a', "{ss}")) < 0)
            return r;
        const char *key = nullptr, *value = nullptr;
        while ((r = sd_bus_message_read(m, "{ss}", &key, &value)) > 0)
            q.details[key] = value;
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
        const char *cancellation = nullptr;
        if ((r = sd_bus_message_read(m, "us", &q.flags, &cancellation)) < 0)
            return r;
        // Stored only once the whole call has been read, so a malformed one leaves no partial
        // question; its negative return makes sd-bus send an error reply.
        self->m_questions.push_back(q);
        self->m_asked.notify_all();
        if (self->m_holding) {
            // The extra reference keeps the call alive after this handler returns. Returning 1
            // tells sd-bus that the call is handled although no reply has gone out.
            self->m_held.push_back({self->m_questions.size() - 1, sd_bus_message_ref(m), {}});
            return 1;
        }
        return reply(m, self->m_answer);
    }

    static int reply(sd_bus_message *call, Answer answer)
    {
        const bool granted = answer == Answer::Grant;
        const bool challenge = answer == Answer::Challenge;
        sd_bus_message *reply = nullptr;
        int r = sd_bus_message_new_method_return(call, &reply);
        if (r < 0)
            return r;
        // The final 0 is the number of entries in the details dictionary. Booleans are passed as
        // int, the type sd-bus reads for "b".
        r = sd_bus_message_append(reply, "(bba{ss})", int(granted), int(challenge), 0);
        // With a null bus, sd-bus sends on the connection the message belongs to.
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    // On the bus's thread: the replies the test has given.
    void sendAnswered()
    {
        for (auto &held : m_held)
            if (held.call && held.answer) {
                (void) reply(held.call, *held.answer);
                // Clearing the pointer after the release keeps later passes and the destructor
                // from releasing the call again.
                sd_bus_message_unref(held.call);
                held.call = nullptr;
            }
    }

    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CheckAuthorization",
                      "(sa{sv})sa{ss}us",
                      "(bba{ss})",
                      &FakePolkit::checkAuthorization,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus *m_bus = nullptr;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::recursive_mutex m_mutex;
    // The _any form is needed because std::condition_variable works only with a plain std::mutex.
    std::condition_variable_any m_asked;
    Answer m_answer = Answer::Deny;
    std::vector<Question> m_questions;
    struct Held
    {
        size_t index = 0;
        sd_bus_message *call = nullptr;
        std::optional<Answer> answer;
    };
    bool m_holding = false;
    std::vector<Held> m_held;
    std::thread m_thread;
};

} // namespace kr::test
