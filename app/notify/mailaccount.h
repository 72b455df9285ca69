#pragma once

// Mail accounts: how notification e-mail leaves this machine. An account is
// a property-list file of the user's ("<user support>/Email/<id>.plist") or
// of the application ("Scripts/<id>.plist", "Scripts/default.plist" in its
// resources), chosen by the user's mail application <id>, the desktop-file
// id of the default "mailto" handler. Reading and checking an account file
// is "compiling" it. Keys:
//   "server"        "smtp://host[:port]" or "smtps://host[:port]"
//   "from"          the sender, one plain address
//   "user"          optional login name
//   "passwordFile"  optional; a file of the user's holding the password
//                   (absolute, or "~/" for the home folder)
// A password never appears in an account file: it comes from the Secret
// Service or the password file when the mail is sent (secretstore.h).
//
// Pure functions over files and the environment; any thread.

#include "platform/error.h"

#include <functional>
#include <optional>
#include <string>

namespace kr::notify {

// The mail application when no "mailto" handler is set or installed.
inline constexpr const char *kDefaultMailApplication = "default";

struct MailAccount
{
    std::string path; // the account file it came from
    std::string server;
    std::string from;
    std::string user;         // empty: no login
    std::string passwordFile; // empty: none; expanded

    // "smtps://": TLS from the first byte; else STARTTLS.
    bool implicitTls() const;
    // The host of "server" (without brackets for IPv6).
    std::string host() const;
    // The host is this machine's loopback ("localhost", 127.0.0.0/8, ::1):
    // the only place mail may go without TLS.
    bool loopback() const;
};

// Reads and checks an account file; the error tells what is wrong.
Result<MailAccount> compileMailAccount(const std::string &path);

// The desktop-file id (without ".desktop") of the default handler of
// "mailto" in the user's and the system's mimeapps.list files (XDG order,
// desktop-specific lists first); none when no list names one.
std::optional<std::string> defaultMailtoHandler();

// Where an application's resource is: (name, type, folder) -> path.
using ResourceLookup = std::function<std::optional<std::string>(
    const std::string &name, const std::string &type, const std::string &folder)>;

// The first readable account file for `application`: "<emailFolder>/<id>.plist",
// then the resource "Scripts/<id>.plist", then "Scripts/default.plist".
std::optional<std::string> mailAccountPath(const std::string &application,
                                           const std::string &emailFolder,
                                           const ResourceLookup &resource);

} // namespace kr::notify
