#pragma once

// Where the password of a mail account comes from when a mail is sent. It
// is never kept in settings, account files, logs, mail or the daemon:
//   - the Secret Service on the session bus (libsecret), an item with the
//     attributes "service" "com.quenmoor.Korvane2", "server" (the account's
//     server URL) and "user", put there by the user (`secret-tool store`);
//   - else the account's password file, only when this process's user owns
//     it, it is a regular file (not a link) and no one else may read or
//     write it (mode 0600 or stricter). The first line is the password.
// A Secret wipes its bytes when it goes.
//
// Threads: any; a lookup may wait for the session bus.

#include "platform/error.h"

#include <memory>
#include <optional>
#include <string>

namespace kr::notify {

inline constexpr const char *kSecretServiceName = "com.quenmoor.Korvane2";

// Bytes wiped on destruction and on move.
class Secret
{
public:
    Secret() = default;
    explicit Secret(std::string text)
        : m_text(std::move(text))
    {}
    Secret(Secret &&other) noexcept;
    Secret &operator=(Secret &&other) noexcept;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret() { wipe(); }

    const std::string &text() const { return m_text; }
    bool empty() const { return m_text.empty(); }
    void wipe();

private:
    std::string m_text;
};

// Wipes a string's bytes, then empties it.
void wipeString(std::string &text);

class SecretStore
{
public:
    virtual ~SecretStore() = default;
    // The password for `user` at `server`; none when this store has none.
    // An error tells why a present secret was refused.
    virtual Result<std::optional<Secret>> password(const std::string &server,
                                                   const std::string &user)
        = 0;
};

// The Secret Service of the session bus; answers none without a session
// bus or when no service answers on it.
std::unique_ptr<SecretStore> makeSecretServiceStore();

// Reads a password file with the rules above.
Result<Secret> readPasswordFile(const std::string &path);

// The Secret Service first, then the account's password file.
class AccountSecrets
{
public:
    explicit AccountSecrets(std::shared_ptr<SecretStore> service = makeSecretServiceStore())
        : m_service(std::move(service))
    {}
    // Error when no password can be had (no store has one, or the file was
    // refused).
    Result<Secret>
    password(const std::string &server, const std::string &user, const std::string &passwordFile);

private:
    std::shared_ptr<SecretStore> m_service;
};

// A store filled by tests; counts its lookups.
class FakeSecretStore : public SecretStore
{
public:
    void set(std::string server, std::string user, std::string password);
    Result<std::optional<Secret>> password(const std::string &server,
                                           const std::string &user) override;
    int lookups() const { return m_lookups; }

private:
    std::string m_server;
    std::string m_user;
    std::optional<std::string> m_password;
    int m_lookups = 0;
};

} // namespace kr::notify
