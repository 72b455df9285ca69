/*
 * Turns an account file into a checked MailAccount and works out which file to use.
 * compileMailAccount reads the property list, checks one key after the other and returns at the
 * first fault, so the server of an account it returns can be split again by host() and loopback().
 * defaultMailtoHandler looks through the desktop's list files for an application id, and
 * mailAccountPath takes such an id to a readable file. No result is kept between calls: files and
 * environment are read afresh.
 */
#include "app/notify/mailaccount.h"

#include "app/notify/mailmessage.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/value.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

namespace kr::notify {

namespace {

Error accountError(const std::string &path, const std::string &message)
{
    return Error::make(ErrorDomain::Korvane, EINVAL, message, path);
}

std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// The authority of "scheme://authority[/...]", or none.
std::optional<std::string> authorityOf(const std::string &url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::nullopt;
    const size_t start = scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Host and port of an authority: "host", "host:port", "[v6]", "[v6]:port".
bool splitAuthority(const std::string &authority, std::string &host, std::string &port)
{
    if (authority.empty())
        return false;
    // An IPv6 address has colons of its own, so only the brackets tell where it ends and the port
    // begins. A colon with no port after it is refused here as well as in the plain form below.
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        port = rest.empty() ? "" : rest.substr(1);
        in6_addr address{};
        return inet_pton(AF_INET6, host.c_str(), &address) == 1 && (rest.empty() || !port.empty());
    }
    // The first colon splits. An unbracketed "::1" therefore gets an empty host and is refused,
    // and "a:b:c" gets the port "b:c", which validPort turns down.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    if (colon != std::string::npos && port.empty())
        return false;
    return !host.empty();
}

// Borrows the domain check of isPlainAddress by putting a valid local part in front. IPv6 needs
// its own test first, since a host label may not hold a colon; the brackets are already gone by
// then.
bool validHost(const std::string &host)
{
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return true;
    // A host name or a dotted IPv4 address: letters, digits, '-', '.'.
    return isPlainAddress("x@" + host);
}

bool validPort(const std::string &port)
{
    // No port is fine: the account may leave it out.
    if (port.empty())
        return true;
    // Five digits at most keep strtol far from overflow; the range check then drops "0" and
    // "65536" to "99999".
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    return value > 0 && value < 65536;
}

bool readable(const std::string &path)
{
    return ::access(path.c_str(), R_OK) == 0;
}

// The mailto entry of the [Default Applications] group of one list.
std::optional<std::string> handlerInList(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Comes after the CR is removed, so that a blank line of a CR LF file counts as empty, and
        // before line.front() is read again.
        if (line.empty() || line.front() == '#')
            continue;
        // Every group header switches the flag, so entries after the next group no longer count.
        if (line.front() == '[') {
            inGroup = line == "[Default Applications]";
            continue;
        }
        if (!inGroup)
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        if (key != "x-scheme-handler/mailto")
            continue;
        std::string value = line.substr(equals + 1);
        const size_t start = value.find_first_not_of(' ');
        value = start == std::string::npos ? "" : value.substr(start);
        // Only the first id of the list is used: "mailer.desktop;other.desktop;" gives "mailer".
        // Without a semicolon the whole value is taken.
        const size_t semicolon = value.find(';');
        std::string first = value.substr(0, semicolon);
        const std::string suffix = ".desktop";
        if (first.size() > suffix.size()
            && first.compare(first.size() - suffix.size(), suffix.size(), suffix) == 0)
            first.resize(first.size() - suffix.size());
        // An entry with an empty first id does not end the search; a later one in the same group
        // may still answer.
        if (!first.empty())
            return first;
    }
    return std::nullopt;
}

// An unset and an empty variable both mean the fallback. Empty parts are dropped, so "/a::/b"
// gives two folders.
std::vector<std::string> splitColons(const char *value, const char *fallback)
{
    std::string text = value && *value ? value : fallback;
    std::vector<std::string> out;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ':'))
        if (!part.empty())
            out.push_back(part);
    return out;
}

} // namespace

bool MailAccount::implicitTls() const
{
    return lower(server).rfind("smtps://", 0) == 0;
}

// Empty when the server cannot be split. Lower case lets loopback() compare names directly.
std::string MailAccount::host() const
{
    std::string host;
    std::string port;
    const auto authority = authorityOf(server);
    if (!authority || !splitAuthority(*authority, host, port))
        return {};
    return lower(host);
}

bool MailAccount::loopback() const
{
    const std::string name = host();
    if (name == "localhost" || name == "::1")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

Result<MailAccount> compileMailAccount(const std::string &path)
{
    auto text = readFileText(path);
    if (!text)
        return text.error();
    auto decoded = decodePlist(*text);
    if (!decoded)
        return accountError(path, "not a property list: " + decoded.error().message);
    if (!decoded->isDictionary())
        return accountError(path, "not a dictionary");
    const Value &plist = *decoded;

    MailAccount account;
    account.path = path;
    const Value &server = plist["server"];
    if (!server.isString())
        return accountError(path, "no \"server\"");
    account.server = server.asString();
    // Without "://" the whole text stands as the scheme. A bare "smtp" passes this test and is
    // refused below for having no authority.
    const std::string scheme = lower(account.server.substr(0, account.server.find("://")));
    if (scheme != "smtp" && scheme != "smtps")
        return accountError(path, "\"server\" is neither smtp:// nor smtps://");
    // An '@' would put login data into the URL, where curl would pick it up; the login name has
    // its own key.
    const auto authority = authorityOf(account.server);
    std::string host;
    std::string port;
    if (!authority || authority->find('@') != std::string::npos
        || !splitAuthority(*authority, host, port) || !validHost(host) || !validPort(port))
        return accountError(path, "\"server\" names no host");
    // Nothing after the authority: curl would take a path as its greeting name.
    const size_t rest = account.server.find("://") + 3 + authority->size();
    if (rest < account.server.size() && account.server.substr(rest) != "/")
        return accountError(path, "\"server\" has more than a host and port");

    const Value &from = plist["from"];
    if (!from.isString() || !isPlainAddress(from.asString()))
        return accountError(path, "\"from\" is not one plain address");
    account.from = from.asString();

    if (const Value *user = plist.find("user")) {
        // If replacing control characters changes nothing, there were none.
        if (!user->isString() || singleLineText(user->asString()) != user->asString())
            return accountError(path, "\"user\" is not a line of text");
        account.user = user->asString();
    }
    if (const Value *file = plist.find("passwordFile")) {
        if (!file->isString() || file->asString().empty())
            return accountError(path, "\"passwordFile\" is not a path");
        std::string expanded = file->asString();
        // Only "~/" is expanded; "~name/file" stays as it is and fails the absolute path test.
        if (expanded.rfind("~/", 0) == 0)
            expanded = paths::join(paths::homeFolder(), expanded.substr(2));
        if (expanded.front() != '/')
            return accountError(path, "\"passwordFile\" is not an absolute path");
        account.passwordFile = expanded;
    }
    // Such a file is refused outright, even when all its other keys are good.
    if (plist.find("password"))
        return accountError(path, "a password has no place in an account file");
    return account;
}

std::optional<std::string> defaultMailtoHandler()
{
    // Names are lowered because they become file name prefixes: "GNOME" leads to
    // "gnome-mimeapps.list".
    std::vector<std::string> desktops;
    if (const char *current = std::getenv("XDG_CURRENT_DESKTOP")) {
        std::stringstream stream(current);
        std::string name;
        while (std::getline(stream, name, ':'))
            if (!name.empty())
                desktops.push_back(lower(name));
    }
    // The order is the precedence, as the first list with an answer wins: the user's
    // configuration, the system's, then the user's and the system's application data.
    std::vector<std::string> folders;
    folders.push_back(paths::configHome());
    for (const std::string &dir : splitColons(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg"))
        folders.push_back(dir);
    folders.push_back(paths::join(paths::dataHome(), "applications"));
    for (const std::string &dir :
         splitColons(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
        folders.push_back(paths::join(dir, "applications"));
    // Within a folder the desktop-specific lists go before the common one, but a common list in an
    // earlier folder still beats a specific one in a later folder.
    for (const std::string &folder : folders) {
        for (const std::string &desktop : desktops)
            if (auto id = handlerInList(paths::join(folder, desktop + "-mimeapps.list")))
                return id;
        if (auto id = handlerInList(paths::join(folder, "mimeapps.list")))
            return id;
    }
    return std::nullopt;
}

std::optional<std::string> mailAccountPath(const std::string &application,
                                           const std::string &emailFolder,
                                           const ResourceLookup &resource)
{
    // An id is one file name.
    const bool plainId = !application.empty() && application.find('/') == std::string::npos
                         && application.front() != '.';
    // An id with a slash or a leading dot could name a file outside the folder, so it is never
    // joined to a path and only the default account remains.
    if (plainId && !emailFolder.empty()) {
        const std::string own = paths::join(emailFolder, application + ".plist");
        if (readable(own))
            return own;
    }
    // The lookup may be an empty function; then only the user's own folder counts.
    if (resource) {
        if (plainId)
            if (auto path = resource(application, "plist", "Scripts"); path && readable(*path))
                return path;
        if (auto path = resource(kDefaultMailApplication, "plist", "Scripts");
            path && readable(*path))
            return path;
    }
    return std::nullopt;
}

} // namespace kr::notify
