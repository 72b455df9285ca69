#pragma once

// URL and bundle helpers: whether a connection to a URL's host is possible,
// persistent-access bookmarks, and the places of helpers and login items
// inside a bundle.
//
// A connection is possible when the URL's host resolves and the kernel has
// a route to one of its addresses (nothing is sent); the interaction
// argument has no meaning on Linux. The check blocks while the name is
// looked up. Security-scoped bookmarks have no Linux meaning:
// making one answers none, resolving one answers none, and starting access
// answers false.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// Whether a connection to the URL's host is possible, allowing (or not) the
// system to ask the user to bring one up.
bool connectionPossibleWithInteraction(const std::string &url, bool allowInteraction);
bool connectionPossible(const std::string &url);

// Runs work on a queue (the caller's choice: the main queue, a serial one).
using Dispatcher = std::function<void(std::function<void()>)>;

// Evaluates connectionPossible on `background` and calls `handler` with the
// answer on `target`. An exception from the handler is caught and logged.
void connectionPossibleWithHandler(const std::string &url,
                                   std::function<void(bool)> handler,
                                   const Dispatcher &background,
                                   Dispatcher target);

using BookmarkData = std::vector<uint8_t>;
std::optional<BookmarkData> persistentAccessBookmark(const std::string &path);
std::optional<BookmarkData> persistentAccessReadOnlyBookmark(const std::string &path);
std::optional<BookmarkData>
persistentAccessBookmarkContainedInDocument(const std::string &path, const std::string &document);
std::optional<std::string>
URLWithPersistentAccessBookmark(const std::optional<BookmarkData> &bookmark,
                                const std::string &document);
bool startAccessingSecurityScopedResource(const std::string &path);
void stopAccessingSecurityScopedResource(const std::string &path);

// <bundle>/Contents/Helpers/<name>
std::string pathForHelper(const std::string &bundlePath, const std::string &name);
// <bundle>/Contents/Library/LoginItems/<name>
std::string URLForLoginItem(const std::string &bundlePath, const std::string &name);

} // namespace kr
