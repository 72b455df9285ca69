/*
 * Finds a mail account's password when it is asked for. AccountSecrets::password() asks its store
 * first, by default one over libsecret, and turns to the account's password file when that yields
 * nothing. The file is opened once, then judged and read through that one descriptor. The result
 * travels in a Secret, which can be moved but not copied, so a password has one owner at a time.
 */
#include "app/notify/secretstore.h"

#include "platform/fileio.h"
#include "platform/paths.h"

#include <cstdlib>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// libsecret's headers bring GLib's.
#include <libsecret/secret.h>

namespace kr::notify {

void wipeString(std::string &text)
{
    // The bytes must go before clear(), which sets the size to 0. explicit_bzero is used because a
    // plain memset on memory about to be given up may be optimized away.
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
    text.shrink_to_fit();
}

Secret::Secret(Secret &&other) noexcept
    : m_text(std::move(other.m_text))
{
    other.wipe();
}

Secret &Secret::operator=(Secret &&other) noexcept
{
    // Without this test, moving a Secret onto itself would wipe the password it is meant to keep.
    if (this != &other) {
        wipe();
        m_text = std::move(other.m_text);
        other.wipe();
    }
    return *this;
}

void Secret::wipe()
{
    wipeString(m_text);
}

namespace {

// The attribute names here must match those passed to the lookup; the null name ends the list. The
// schema is static, so the returned pointer stays valid.
const SecretSchema *accountSchema()
{
    // Matched by attributes alone, so items stored with secret-tool (which
    // names no schema) are found.
    static const SecretSchema schema = {
        kSecretServiceName,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// A session bus is there to ask: never start one (no autolaunch).
bool sessionBusPresent()
{
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    // Without an address variable, the bus is expected as a socket in the runtime directory:
    // /run/user/1000 leads to /run/user/1000/bus.
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat st
    {};
    return ::stat(paths::join(runtime, "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SecretServiceStore : public SecretStore
{
public:
    Result<std::optional<Secret>> password(const std::string &server,
                                           const std::string &user) override
    {
        // No bus is answered as "none" rather than as an error, like a failed lookup below, so the
        // caller simply goes on to the password file.
        if (!sessionBusPresent())
            return std::optional<Secret>();
        GError *error = nullptr;
        gchar *found = secret_password_lookup_sync(accountSchema(),
                                                   nullptr,
                                                   &error,
                                                   "service",
                                                   kSecretServiceName,
                                                   "server",
                                                   server.c_str(),
                                                   "user",
                                                   user.c_str(),
                                                   nullptr);
        if (error) {
            // No service on the bus: the password file is the other way.
            g_error_free(error);
            return std::optional<Secret>();
        }
        if (!found)
            return std::optional<Secret>();
        Secret secret{std::string(found)};
        // Frees libsecret's buffer only after the copy is made, and clears it first, which g_free
        // would not do.
        secret_password_free(found);
        return std::optional<Secret>(std::move(secret));
    }
};

} // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore()
{
    return std::make_unique<SecretServiceStore>();
}

Result<Secret> readPasswordFile(const std::string &path)
{
    // Opening comes before the checks so that they apply to the very file that is read; a path
    // checked first could point elsewhere by then. O_NOFOLLOW makes open() fail with ELOOP when
    // the last part of the path is a link.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return Error::fromErrno(errno == ELOOP ? "the password file is a link"
                                               : "the password file cannot be opened",
                                path);
    struct stat st
    {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::fromErrno("the password file cannot be read", path);
    if (!S_ISREG(st.st_mode))
        return Error::make(
            ErrorDomain::Korvane, EINVAL, "the password file is no plain file", path);
    if (st.st_uid != ::geteuid())
        return Error::make(ErrorDomain::Korvane, EPERM, "the password file is not yours", path);
    // The mask keeps the group and other bits: 0640 leaves 040 and is refused, 0400 leaves 0 and
    // passes.
    if ((st.st_mode & 077) != 0)
        return Error::make(ErrorDomain::Korvane,
                           EPERM,
                           "others may read or change the password file (it must be mode 0600)",
                           path);
    // Bounds the buffer allocated next.
    if (st.st_size > 4096)
        return Error::make(ErrorDomain::Korvane, EFBIG, "the password file is too long", path);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    auto read = readFull(fd.get(), text.data(), text.size());
    if (!read) {
        wipeString(text);
        return read.error();
    }
    // "abc\r\n" has its first line end at 3 and 5 bytes read, so 3 are kept. Without a line end
    // the search gives npos and the count read decides, which also keeps out the buffer's zero
    // filling after a short read.
    const size_t end = std::min(text.find_first_of("\r\n"), *read);
    Secret secret{text.substr(0, end)};
    // Wiped before the empty check, so both returns below leave no file text in this buffer.
    wipeString(text);
    if (secret.empty())
        return Error::make(ErrorDomain::Korvane, ENODATA, "the password file is empty", path);
    return secret;
}

Result<Secret> AccountSecrets::password(const std::string &server,
                                        const std::string &user,
                                        const std::string &passwordFile)
{
    if (m_service) {
        auto found = m_service->password(server, user);
        // An error from the store is treated like "none": the password file still gets its chance.
        if (found && found->has_value())
            return std::move(**found);
    }
    // Without a file path the error names both sources, which tells the user more than a failed
    // open of an empty path.
    if (passwordFile.empty())
        return Error::make(ErrorDomain::Korvane,
                           ENOENT,
                           "no password for the account in the Secret Service and no password "
                           "file",
                           server);
    return readPasswordFile(passwordFile);
}

} // namespace kr::notify
