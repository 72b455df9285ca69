#include "platform/urls.h"

#include "platform/hooks.h"
#include "platform/paths.h"

#include <exception>
#include <memory>

namespace kr {

bool connectionPossibleWithInteraction(const std::string &url, bool allowInteraction)
{
    // No reachability object can be made here: answer the argument.
    (void) url;
    return allowInteraction;
}

bool connectionPossible(const std::string &url)
{
    return connectionPossibleWithInteraction(url, false);
}

void connectionPossibleWithHandler(const std::string &url,
                                   std::function<void(bool)> handler,
                                   const Dispatcher &background,
                                   Dispatcher target)
{
    auto work = [url, handler = std::move(handler), target = std::move(target)]() mutable {
        const bool possible = connectionPossible(url);
        target([handler = std::move(handler), possible] {
            try {
                handler(possible);
            } catch (const std::exception &e) {
                logCaughtException("connectionPossibleWithHandler", e.what());
            } catch (...) {
                logCaughtException("connectionPossibleWithHandler", "unknown exception");
            }
        });
    };
    background(std::move(work));
}

std::optional<BookmarkData> persistentAccessBookmark(const std::string &)
{
    return std::nullopt;
}

std::optional<BookmarkData> persistentAccessReadOnlyBookmark(const std::string &)
{
    return std::nullopt;
}

std::optional<BookmarkData> persistentAccessBookmarkContainedInDocument(const std::string &,
                                                                        const std::string &)
{
    return std::nullopt;
}

std::optional<std::string> URLWithPersistentAccessBookmark(const std::optional<BookmarkData> &,
                                                           const std::string &)
{
    return std::nullopt;
}

bool startAccessingSecurityScopedResource(const std::string &)
{
    return false;
}

void stopAccessingSecurityScopedResource(const std::string &) {}

std::string pathForHelper(const std::string &bundlePath, const std::string &name)
{
    return paths::join(paths::join(bundlePath, "Contents/Helpers"), name);
}

std::string URLForLoginItem(const std::string &bundlePath, const std::string &name)
{
    return paths::join(paths::join(bundlePath, "Contents/Library/LoginItems"), name);
}

} // namespace kr
