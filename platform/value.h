#pragma once

// Value: one property-list value, the data model of settings, daemon
// frames, bundle information and tool output. It holds a string, a signed or
// unsigned 64-bit integer, a real, a bool, data (bytes), a date, an array or
// a dictionary; a default-constructed Value holds nothing (isNull()), which
// is what look-ups answer for a missing key and what the encoders refuse.
//
// Integers: the signed and the unsigned kind compare equal when they hold the
// same number, so 5 read from a file equals Value(5u). Values above INT64_MAX
// only fit the unsigned kind; the decoders answer the signed kind otherwise.
//
// Dictionaries keep their keys sorted (std::map), so encoding is
// deterministic. A Value is a plain value type: copies are deep, no sharing,
// no locking; guard a shared one yourself.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kr {

class Value
{
public:
    // A point in time as seconds since 2001-01-01 00:00:00 UTC, the
    // property-list reference date. Fractions are kept as given; the XML
    // form stores whole seconds only.
    struct Date
    {
        // Seconds from 1970-01-01 (Unix) to 2001-01-01.
        static constexpr double kUnixOffset = 978307200.0;

        double sinceReferenceDate = 0;

        static Date fromUnixTime(double unixSeconds) { return Date{unixSeconds - kUnixOffset}; }
        static Date now();
        double unixTime() const { return sinceReferenceDate + kUnixOffset; }

        bool operator==(const Date &) const = default;
        auto operator<=>(const Date &) const = default;
    };

    using Data = std::vector<uint8_t>;
    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value, std::less<>>;

    enum class Type {
        Null,
        String,
        Integer,         // signed 64-bit
        UnsignedInteger, // unsigned 64-bit
        Real,
        Bool,
        Data,
        Date,
        Array,
        Dictionary,
    };

    Value() = default;
    Value(const char *text)
        : m_v(std::string(text))
    {}
    Value(std::string text)
        : m_v(std::move(text))
    {}
    Value(std::string_view text)
        : m_v(std::string(text))
    {}
    Value(bool flag)
        : m_v(flag)
    {}
    template<class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
        Value(T number)
        : m_v(static_cast<int64_t>(number))
    {}
    template<class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
        Value(T number)
        : m_v(static_cast<uint64_t>(number))
    {}
    Value(double number)
        : m_v(number)
    {}
    Value(float number)
        : m_v(static_cast<double>(number))
    {}
    Value(Data bytes)
        : m_v(std::move(bytes))
    {}
    Value(Date date)
        : m_v(date)
    {}
    Value(Array items)
        : m_v(std::move(items))
    {}
    Value(Dictionary entries)
        : m_v(std::move(entries))
    {}

    // Value::array({1, "two", 3.0}) and Value::dictionary({{"a", 1}}).
    static Value array(std::initializer_list<Value> items) { return Value(Array(items)); }
    static Value dictionary(std::initializer_list<Dictionary::value_type> entries)
    {
        return Value(Dictionary(entries));
    }
    static Value data(std::string_view bytes) { return Value(Data(bytes.begin(), bytes.end())); }

    Type type() const { return static_cast<Type>(m_v.index()); }
    // The type's name as the XML form spells it ("string", "integer", ...).
    static const char *typeName(Type type);

    bool isNull() const { return type() == Type::Null; }
    bool isString() const { return type() == Type::String; }
    // Either integer kind.
    bool isInteger() const { return type() == Type::Integer || type() == Type::UnsignedInteger; }
    bool isSigned() const { return type() == Type::Integer; }
    bool isUnsigned() const { return type() == Type::UnsignedInteger; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isBool() const { return type() == Type::Bool; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }

    // Direct access to the held alternative; a shared empty one when the
    // Value holds another type.
    const std::string &asString() const;
    const Data &asData() const;
    const Array &asArray() const;
    const Dictionary &asDictionary() const;
    // Mutable access; a Value of another type (including Null) becomes an
    // empty array or dictionary first.
    Array &asArray();
    Dictionary &asDictionary();

    // Typed reads with a fallback for a missing or mismatched value.
    // Integers convert only when the number fits; toReal takes integers;
    // toBool takes bools and numbers (non-zero is true).
    std::string toString(std::string fallback = {}) const;
    int64_t toInt64(int64_t fallback = 0) const;
    uint64_t toUInt64(uint64_t fallback = 0) const;
    double toReal(double fallback = 0) const;
    bool toBool(bool fallback = false) const;
    Date toDate() const;
    Date toDate(Date fallback) const;
    Data toData(Data fallback = {}) const;

    // Number of items of an array or entries of a dictionary, 0 otherwise.
    size_t size() const;

    // Dictionary look-up: nullptr when not a dictionary or no such key.
    const Value *find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Like find(), but answers a Null Value when missing.
    const Value &operator[](std::string_view key) const;
    // Array item, or a Null Value when out of range or not an array.
    const Value &at(size_t index) const;
    // Walks nested dictionaries and arrays: each step is a key, or for an
    // array a decimal index ("Volumes", "0", "Name"). Null when any step
    // is missing.
    const Value &atPath(std::initializer_list<std::string_view> path) const;

    // Mutation (a Null Value becomes the container first). entry() answers
    // the value for `key`, added as Null when missing.
    Value &entry(std::string_view key);
    void set(std::string_view key, Value value);
    bool remove(std::string_view key);
    void append(Value value);

    // Deep equality; integers compare by number across both kinds.
    bool operator==(const Value &other) const;

private:
    std::variant<std::monostate,
                 std::string,
                 int64_t,
                 uint64_t,
                 double,
                 bool,
                 Data,
                 Date,
                 Array,
                 Dictionary>
        m_v;
};

} // namespace kr
