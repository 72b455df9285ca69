/*
 * Routes an exception caught around a callback to the innermost scope on the current thread, or
 * else to the process-wide handler. Scopes form a per-thread chain through `t_scope`, so they must
 * be destroyed on their own thread in reverse order of creation.
 */
#include "platform/callbackguard.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace kr {

namespace {

std::mutex g_handlerMutex;
// Shared so that a call in progress keeps its handler while another thread
// replaces it.
std::shared_ptr<const CallbackExceptionHandler> g_handler;
thread_local CallbackExceptionScope *t_scope = nullptr;

void defaultHandler(std::exception_ptr error, std::string_view where)
{
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(
        stderr, "%.*s: uncaught exception: %s\n", int(where.size()), where.data(), what.c_str());
}

} // namespace

void setCallbackExceptionHandler(CallbackExceptionHandler handler)
{
    // An empty function is stored as a null pointer, which selects defaultHandler() at report
    // time.
    auto next
        = handler ? std::make_shared<const CallbackExceptionHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(g_handlerMutex);
    g_handler = std::move(next);
}

CallbackExceptionScope::CallbackExceptionScope(CallbackExceptionHandler handler)
    : m_handler(std::move(handler))
    , m_outer(t_scope)
{
    t_scope = this;
}

CallbackExceptionScope::~CallbackExceptionScope()
{
    t_scope = m_outer;
}

void reportCallbackException(std::exception_ptr error, std::string_view where) noexcept
{
    // If the innermost scope's handler is empty, the process-wide one is used, not that of an
    // outer scope.
    if (t_scope && t_scope->handler()) {
        try {
            t_scope->handler()(error, where);
        } catch (...) {
        }
        return;
    }
    std::shared_ptr<const CallbackExceptionHandler> handler;
    {
        // Only the pointer is copied under the lock. The handler runs after its release and may
        // therefore replace the handler itself without deadlock.
        std::lock_guard lock(g_handlerMutex);
        handler = g_handler;
    }
    try {
        if (handler)
            (*handler)(error, where);
        else
            defaultHandler(error, where);
    } catch (...) {
    }
}

} // namespace kr
