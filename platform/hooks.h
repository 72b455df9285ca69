#pragma once

// Points where the framework plugs in what the core layer cannot know by
// itself: the string tables of the user's language and the exception logger.
// Until something is plugged in, texts are the English defaults and
// exceptions are written to standard error.
//
// Install hooks at start-up, before other threads use them; calls are safe
// from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace kr {

// Answers the translation of an English text, or the text itself.
using LocalizedStringHook = std::function<std::string(std::string_view english)>;
void setLocalizedStringHook(LocalizedStringHook hook);
// The user's word for `english` ("bytes", "1 second", "%d minutes", ...).
std::string localizedString(std::string_view english);

// Replaces the first "%d" of a localized template with `count`. Templates
// come from string tables, so they are never handed to printf.
std::string formatCount(std::string_view templ, long long count);

// Receives the description of an exception that a callback threw and that
// the core layer caught (`where` names the callback).
using ExceptionLogHook = std::function<void(std::string_view where, std::string_view what)>;
void setExceptionLogHook(ExceptionLogHook hook);
void logCaughtException(std::string_view where, std::string_view what);

} // namespace kr
