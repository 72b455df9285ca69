/*
 * Builds error values and renders them as one line of text, adding the system's reason for POSIX
 * codes.
 */
#include "platform/error.h"

#include <cstring>

namespace kr {

Error Error::posix(int err, std::string message, std::string where)
{
    Error e;
    e.domain = ErrorDomain::Posix;
    e.code = err;
    e.message = message.empty() ? std::string(std::strerror(err)) : std::move(message);
    e.where = std::move(where);
    return e;
}

Error Error::fromErrno(std::string message, std::string where)
{
    // errno is read only here, so nothing that may change it can come between the failing call and
    // this one.
    return posix(errno, std::move(message), std::move(where));
}

Error Error::make(std::string domain, int code, std::string message, std::string where)
{
    Error e;
    e.domain = std::move(domain);
    e.code = code;
    e.message = std::move(message);
    e.where = std::move(where);
    return e;
}

std::string Error::describe() const
{
    std::string text = message;
    if (!where.empty())
        text += " (" + where + ")";
    if (domain == ErrorDomain::Posix && code != 0) {
        const char *reason = std::strerror(code);
        // Avoids saying the reason twice when posix() already used it as the message.
        if (message != reason)
            text += std::string(": ") + reason;
    }
    return text;
}

} // namespace kr
