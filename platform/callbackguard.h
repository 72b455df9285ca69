#pragma once

// What happens to an exception that escapes a callback run on behalf of other
// code (run-loop sources and timers, queued blocks, notification observers):
// it is caught where the callback was called and handed to one process-wide
// handler, and the caller goes on with its next piece of work. The framework
// installs a handler that logs the exception; the default one writes a line
// to standard error.

#include <exception>
#include <functional>
#include <string_view>

namespace kr {

// `where` names the caller (a queue's label, "RunLoop timer", ...).
using CallbackExceptionHandler = std::function<void(std::exception_ptr, std::string_view where)>;

// Replaces the handler; an empty function restores the default. Thread-safe.
void setCallbackExceptionHandler(CallbackExceptionHandler handler);

// Hands `error` to the handler. An exception thrown by the handler itself is
// swallowed.
void reportCallbackException(std::exception_ptr error, std::string_view where) noexcept;

// While it lives, exceptions reported on this thread go to `handler` instead
// of the process-wide handler (a caller that posts to observers and logs
// their failures in its own words). Scopes nest; the innermost wins.
class CallbackExceptionScope
{
public:
    explicit CallbackExceptionScope(CallbackExceptionHandler handler);
    ~CallbackExceptionScope();
    CallbackExceptionScope(const CallbackExceptionScope &) = delete;
    CallbackExceptionScope &operator=(const CallbackExceptionScope &) = delete;
    const CallbackExceptionHandler &handler() const { return m_handler; }

private:
    CallbackExceptionHandler m_handler;
    CallbackExceptionScope *m_outer;
};

// Runs `f`, reporting whatever it throws.
template<class F>
void guardedCall(std::string_view where, F &&f) noexcept
{
    try {
        f();
    } catch (...) {
        reportCallbackException(std::current_exception(), where);
    }
}

} // namespace kr
