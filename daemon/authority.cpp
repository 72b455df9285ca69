/*
 * Asks polkit over the system bus whether a process may perform an action, and turns the outcome
 * into Granted, Denied or Absent. Each check opens its own connection, builds one request, waits
 * for the reply and closes the connection again. Absent is kept for a bus or authority that cannot
 * be reached, so the caller can tell it from a refusal; failures while making the request or
 * reading the answer count as Denied.
 */
#include "daemon/authority.h"

#include <cstring>
#include <memory>

#include <systemd/sd-bus.h>

namespace kr {

namespace {

constexpr const char *kService = "org.freedesktop.PolicyKit1";
constexpr const char *kObject = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char *kInterface = "org.freedesktop.PolicyKit1.Authority";
// CheckAuthorization's flag: the authority may ask the user to
// authenticate.
constexpr uint32_t kAllowUserInteraction = 1;

// Flushes and closes as well as dropping the reference, which suits a connection that is opened
// for one check and shared with nobody.
struct BusUnref
{
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref
{
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Owns the error that sd_bus_call fills in and frees its strings at the end, so text() must be
// taken while the object lives.
class BusError
{
public:
    ~BusError() { sd_bus_error_free(&m_error); }
    sd_bus_error *get() { return &m_error; }
    bool is(const char *name) const { return sd_bus_error_has_name(&m_error, name); }
    std::string text() const
    {
        std::string s = m_error.name ? m_error.name : "";
        if (m_error.message)
            s += std::string(s.empty() ? "" : ": ") + m_error.message;
        return s;
    }

private:
    sd_bus_error m_error = SD_BUS_ERROR_NULL;
};

// Callers that do not want a reason pass null.
void note(std::string *why, const std::string &text)
{
    if (why)
        *why = text;
}

// The request's body: subject (unix-process), action, details, flags and an
// empty cancellation id.
int appendRequest(sd_bus_message *m,
                  const AuthoritySubject &subject,
                  const std::string &action,
                  const AuthorityDetails &details)
{
    // Builds "(sa{sv})sa{ss}us". Each step runs only while r is not negative, so the first failure
    // is kept and returned; the containers must be closed in the reverse order of opening.
    int r = sd_bus_message_open_container(m, 'r', "sa{sv}");
    if (r >= 0)
        r = sd_bus_message_append(m, "s", "unix-process");
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0)
        r = sd_bus_message_append(m, "{sv}", "pid", "u", uint32_t(subject.pid));
    // Process ids are reused; the start time together with the id names one particular process.
    if (r >= 0)
        r = sd_bus_message_append(m, "{sv}", "start-time", "t", uint64_t(subject.startTime));
    if (r >= 0)
        r = sd_bus_message_append(m, "{sv}", "uid", "i", int32_t(subject.uid));
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_append(m, "s", action.c_str());
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "{ss}");
    for (const auto &[key, value] : details)
        if (r >= 0)
            r = sd_bus_message_append(m, "{ss}", key.c_str(), value.c_str());
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_append(m, "us", kAllowUserInteraction, "");
    return r;
}

} // namespace

// Blocks the calling thread until the reply or the timeout. The user may be typing a password
// meanwhile, so the timeout must leave time for that.
AuthorityAnswer checkAuthorization(const AuthoritySubject &subject,
                                   const std::string &action,
                                   const AuthorityDetails &details,
                                   std::chrono::milliseconds timeout,
                                   std::string *why)
{
    sd_bus *raw = nullptr;
    if (int r = sd_bus_open_system(&raw); r < 0) {
        note(why, std::string("no system bus: ") + std::strerror(-r));
        return AuthorityAnswer::Absent;
    }
    BusPtr bus(raw);
    sd_bus_message *request = nullptr;
    if (int r = sd_bus_message_new_method_call(
            bus.get(), &request, kService, kObject, kInterface, "CheckAuthorization");
        r < 0) {
        note(why, std::string("cannot make the request: ") + std::strerror(-r));
        return AuthorityAnswer::Denied;
    }
    MessagePtr call(request);
    if (int r = appendRequest(call.get(), subject, action, details); r < 0) {
        note(why, std::string("cannot make the request: ") + std::strerror(-r));
        return AuthorityAnswer::Denied;
    }
    BusError error;
    sd_bus_message *answer = nullptr;
    // sd-bus counts in microseconds: 25000 ms become 25000000. Zero selects the library's default
    // timeout, not an immediate return.
    const uint64_t usec = uint64_t(timeout.count()) * 1000;
    if (int r = sd_bus_call(bus.get(), call.get(), usec, error.get(), &answer); r < 0) {
        // Prefers the bus's own error name and message; the errno text is used only when both are
        // empty.
        note(why, error.text().empty() ? std::string(std::strerror(-r)) : error.text());
        // Nobody owns the authority's name (and none can be started).
        if (error.is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.is(SD_BUS_ERROR_NAME_HAS_NO_OWNER)
            || r == -ECONNREFUSED || r == -ENOENT || r == -ECONNRESET)
            return AuthorityAnswer::Absent;
        // A timeout or an error sent by a running authority ends here, so an unclear outcome never
        // grants anything.
        return AuthorityAnswer::Denied;
    }
    MessagePtr reply(answer);
    // sd-bus writes a bus boolean as an int, so bool variables would be too small here.
    int authorized = 0, challenge = 0;
    if (sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}") < 0
        || sd_bus_message_read(reply.get(), "bb", &authorized, &challenge) < 0) {
        note(why, "the authority's answer cannot be read");
        return AuthorityAnswer::Denied;
    }
    // A challenge means that authentication could have given the right, which separates a
    // dismissed or failed prompt from a plain refusal.
    if (!authorized)
        note(why, challenge ? "authentication was not given" : "not authorized");
    return authorized ? AuthorityAnswer::Granted : AuthorityAnswer::Denied;
}

} // namespace kr
