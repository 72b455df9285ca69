#pragma once

// KRDefragError: the error value every layer of krdefrag returns, and the
// message table its texts are looked up in.
//
// A message is made from an English format that doubles as the key of the
// strings table (given with "-s"). The table comes from the client, so its
// texts are never used as printf formats: a translation is taken only when
// its placeholders name the same arguments with the same kinds as the
// English format, and it is then filled by this module's own formatter.
// Placeholders: "%@" and "%s" (text), "%d"/"%i" (signed), "%u"/"%x"/"%X"
// (unsigned), with optional position ("%2$u"), flags, width and length
// modifiers.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

class KRFormatArg
{
public:
    KRFormatArg(int v)
        : m_v(int64_t(v))
    {}
    KRFormatArg(long v)
        : m_v(int64_t(v))
    {}
    KRFormatArg(long long v)
        : m_v(int64_t(v))
    {}
    KRFormatArg(unsigned v)
        : m_v(uint64_t(v))
    {}
    KRFormatArg(unsigned long v)
        : m_v(uint64_t(v))
    {}
    KRFormatArg(unsigned long long v)
        : m_v(uint64_t(v))
    {}
    KRFormatArg(const char *v)
        : m_v(std::string(v ? v : ""))
    {}
    KRFormatArg(std::string v)
        : m_v(std::move(v))
    {}
    KRFormatArg(std::string_view v)
        : m_v(std::string(v))
    {}
    const std::variant<int64_t, uint64_t, std::string> &value() const { return m_v; }

private:
    std::variant<int64_t, uint64_t, std::string> m_v;
};

// Fills a format of this program with the values. Unknown conversions are
// copied as they stand.
std::string KRFormat(std::string_view format, std::initializer_list<KRFormatArg> args);

// Whether `translation` uses the same arguments in the same kinds as
// `english` (and nothing a formatter could misuse).
bool KRFormatsCompatible(std::string_view english, std::string_view translation);

// The process-wide strings table (empty: keys are used as they stand).
class KRDefragStrings
{
public:
    static void setTable(std::map<std::string, std::string> table);
    static void clear();
    // The table's entry for the key, or the key itself.
    static std::string localizedStringForKey(std::string_view key);
    // The key's format (its translation when that one is safe) filled in.
    static std::string localizedFormat(std::string_view key,
                                       std::initializer_list<KRFormatArg> args);
};

// Makes any text safe inside a comma-separated record: a backslash is
// doubled, a comma gets a backslash before it, and a NUL character becomes
// the text "\xC0\x80" (in that order).
std::string KROutputSafeString(std::string_view s);

class KRDefragError
{
public:
    KRDefragError() = default;
    explicit KRDefragError(std::string description, bool userCancelled = false)
        : m_description(std::move(description))
        , m_userCancelled(userCancelled)
    {}

    // A new error from a looked-up, filled-in format.
    static KRDefragError withFormat(std::string_view key,
                                    std::initializer_list<KRFormatArg> args = {});
    // The same without the look-up (the messages of "-s" itself).
    static KRDefragError unlocalized(std::string_view format,
                                     std::initializer_list<KRFormatArg> args = {});
    static KRDefragError userCancelled();
    // "Internal error: %1$s:%2$u" for the source file and line.
    static KRDefragError internal(const char *file, unsigned line);

    const std::string &description() const { return m_description; }
    bool isUserCancelled() const { return m_userCancelled; }

private:
    std::string m_description;
    bool m_userCancelled = false;
};

#define KR_INTERNAL_ERROR() KRDefragError::internal(__FILE__, __LINE__)

// A value or a KRDefragError.
template<class T>
class KRResult
{
public:
    KRResult(T v)
        : m_v(std::in_place_index<0>, std::move(v))
    {}
    KRResult(KRDefragError e)
        : m_v(std::in_place_index<1>, std::move(e))
    {}
    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    T &value() { return std::get<0>(m_v); }
    const T &value() const { return std::get<0>(m_v); }
    T *operator->() { return &std::get<0>(m_v); }
    T &operator*() { return std::get<0>(m_v); }
    const KRDefragError &error() const { return std::get<1>(m_v); }

private:
    std::variant<T, KRDefragError> m_v;
};

// Success or a KRDefragError.
class KRStatus
{
public:
    KRStatus() = default;
    KRStatus(KRDefragError e)
        : m_error(std::move(e))
    {}
    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const KRDefragError &error() const { return *m_error; }

private:
    std::optional<KRDefragError> m_error;
};
