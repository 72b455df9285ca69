#pragma once

// Error values that cross component boundaries, and Result<T>, which holds
// either a value or an Error. Nothing below the user interface throws across
// a component boundary; functions answer a Result instead.

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <variant>

namespace kr {

namespace ErrorDomain {
inline constexpr const char *Posix = "NSPOSIXErrorDomain";
inline constexpr const char *Korvane = "com.quenmoor.Korvane";
} // namespace ErrorDomain

// One failure: a domain, a stable code (the errno in the POSIX domain), a
// one-sentence message and what it concerns (a device, offset or path).
// `info` carries further string entries for callers that report them.
struct Error
{
    std::string domain = ErrorDomain::Posix;
    int code = 0;
    std::string message;
    std::string where;
    std::map<std::string, std::string> info;

    // A POSIX error with the given errno; the message defaults to strerror.
    static Error posix(int err, std::string message = {}, std::string where = {});
    // The current errno as a POSIX error.
    static Error fromErrno(std::string message = {}, std::string where = {});
    static Error make(std::string domain, int code, std::string message, std::string where = {});

    bool isPosix(int err) const { return domain == ErrorDomain::Posix && code == err; }
    // "message (where): strerror" style text for logs and tools.
    std::string describe() const;
};

template<class T>
class [[nodiscard]] Result
{
public:
    Result(const T &value)
        : m_v(std::in_place_index<0>, value)
    {}
    Result(T &&value)
        : m_v(std::in_place_index<0>, std::move(value))
    {}
    Result(const Error &error)
        : m_v(std::in_place_index<1>, error)
    {}
    Result(Error &&error)
        : m_v(std::in_place_index<1>, std::move(error))
    {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T &value() & { return std::get<0>(m_v); }
    const T &value() const & { return std::get<0>(m_v); }
    T &&value() && { return std::get<0>(std::move(m_v)); }
    T valueOr(T fallback) const { return ok() ? std::get<0>(m_v) : std::move(fallback); }
    T *operator->() { return &std::get<0>(m_v); }
    const T *operator->() const { return &std::get<0>(m_v); }
    T &operator*() & { return std::get<0>(m_v); }
    const T &operator*() const & { return std::get<0>(m_v); }

    const Error &error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

template<>
class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(const Error &error)
        : m_error(error)
        , m_failed(true)
    {}
    Result(Error &&error)
        : m_error(std::move(error))
        , m_failed(true)
    {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Error &error() const { return m_error; }

private:
    Error m_error;
    bool m_failed = false;
};

using Status = Result<void>;

} // namespace kr
