/*
 * Two process-wide callback slots, one for translating text and one for caught exceptions, share a
 * single mutex. A caller copies the slot's shared_ptr under the lock and runs the hook after
 * releasing it, so a hook may call these functions itself, and a replaced hook lives until its
 * last running call ends.
 */
#include "platform/hooks.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace kr {

namespace {

std::mutex g_hookMutex;
std::shared_ptr<const LocalizedStringHook> g_localizedHook;
std::shared_ptr<const ExceptionLogHook> g_exceptionHook;

template<class Hook>
std::shared_ptr<const Hook> current(const std::shared_ptr<const Hook> &slot)
{
    std::lock_guard lock(g_hookMutex);
    return slot;
}

} // namespace

void setLocalizedStringHook(LocalizedStringHook hook)
{
    // An empty function becomes a null slot, which restores the default behaviour.
    auto p = hook ? std::make_shared<const LocalizedStringHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(g_hookMutex);
    g_localizedHook = std::move(p);
}

std::string localizedString(std::string_view english)
{
    auto hook = current(g_localizedHook);
    return hook ? (*hook)(english) : std::string(english);
}

std::string formatCount(std::string_view templ, long long count)
{
    std::string out(templ);
    auto at = out.find("%d");
    if (at != std::string::npos)
        out.replace(at, 2, std::to_string(count));
    return out;
}

void setExceptionLogHook(ExceptionLogHook hook)
{
    auto p = hook ? std::make_shared<const ExceptionLogHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(g_hookMutex);
    g_exceptionHook = std::move(p);
}

void logCaughtException(std::string_view where, std::string_view what)
{
    auto hook = current(g_exceptionHook);
    if (hook) {
        (*hook)(where, what);
        return;
    }
    // A string_view need not end in a zero byte, so each is printed with an explicit length.
    std::fprintf(stderr,
                 "exception in %.*s: %.*s\n",
                 int(where.size()),
                 where.data(),
                 int(what.size()),
                 what.data());
}

} // namespace kr
