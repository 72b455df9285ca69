/*
 * Finds out whether a URL's host has a route by cutting host and port from the text, resolving
 * them and connecting a datagram socket. The handler variant runs this blocking check on one
 * dispatcher and delivers the answer on another. The bookmark functions give fixed answers, and
 * the last two build paths inside a bundle.
 */
#include "platform/urls.h"

#include "platform/hooks.h"
#include "platform/paths.h"

#include <exception>
#include <memory>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kr {

namespace {

// The host of "scheme://[user@]host[:port]/...", without the brackets of
// an IPv6 literal; empty when the text has no host.
std::string hostOfURL(const std::string &url, std::string *port)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    std::string rest = url.substr(scheme + 3);
    // The path, query and fragment go first, so that an '@' or ':' in them is not taken for part
    // of the host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest.erase(0, at + 1);
    std::string host;
    // An IPv6 literal has colons of its own, so it is split at the bracket: "[::1]:8080" gives
    // host "::1" and port "8080".
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            return {};
        host = rest.substr(1, close - 1);
        rest.erase(0, close + 1);
        if (!rest.empty() && rest[0] == ':')
            *port = rest.substr(1);
        return host;
    }
    const auto colon = rest.find(':');
    // Without a colon the position is npos, so the whole rest is the host and the port stays
    // untouched.
    host = rest.substr(0, colon);
    if (colon != std::string::npos)
        *port = rest.substr(colon + 1);
    return host;
}

} // namespace

bool connectionPossibleWithInteraction(const std::string &url, bool allowInteraction)
{
    // Linux has no dial-up prompt: the interaction argument changes nothing.
    // The host must resolve and the kernel must have a route to one of its
    // addresses; a UDP connect asks for the route and sends nothing.
    (void) allowInteraction;
    std::string port;
    const std::string host = hostOfURL(url, &port);
    if (host.empty())
        return false;
    // A missing or non-numeric port becomes 80 after a lower-case "http:" and 443 otherwise; rfind
    // from position 0 tests the prefix only.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        port = url.rfind("http:", 0) == 0 ? "80" : "443";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return false;
    bool routed = false;
    // One routed address is enough. An address family for which no socket can be made is skipped,
    // as a later address may still work.
    for (addrinfo *a = found; a && !routed; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        routed = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return routed;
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
    // Mutable, because running the work moves the handler into the inner function; background must
    // therefore run it just once.
    auto work = [url, handler = std::move(handler), target = std::move(target)]() mutable {
        const bool possible = connectionPossible(url);
        target([handler = std::move(handler), possible] {
            // Caught here so that the handler's exception does not escape into the queue behind
            // target.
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
