/*
 * Gives typed, forgiving access to a variant that holds one property-list value. Const reads leave
 * the value alone and answer a mismatch with a fallback, a shared empty object or a shared null,
 * so look-ups can be chained without checks. Mutable access works the other way: it turns the
 * value into the wanted container and drops what was there. Single look-ups rest on find() and
 * at(), atPath() strings them together, and entry(), set() and append() go through the mutable
 * accessors. The type tests cast the variant's index to Type, so both lists must keep the same
 * order.
 */
#include "platform/value.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace kr {

namespace {

const Value &nullValue()
{
    // The object is static, so the reference handed out stays good after the Value that was
    // searched is gone.
    static const Value null;
    return null;
}

// Integer as a sign and magnitude, for comparisons across both kinds.
struct Number
{
    // Set only for numbers below zero; zero has one form, {false, 0}, so comparing both fields is
    // enough.
    bool negative;
    uint64_t magnitude;
};

Number integerOf(const Value &v)
{
    if (v.isUnsigned())
        return {false, v.toUInt64()};
    int64_t s = v.toInt64();
    // Subtracting in unsigned arithmetic avoids the overflow of negating INT64_MIN: -5 gives 5 and
    // INT64_MIN gives 2^63.
    if (s < 0)
        return {true, uint64_t(0) - static_cast<uint64_t>(s)};
    return {false, static_cast<uint64_t>(s)};
}

} // namespace

Value::Date Value::Date::now()
{
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    return fromUnixTime(duration_cast<duration<double>>(since).count());
}

const char *Value::typeName(Type type)
{
    switch (type) {
    case Type::Null:
        return "null";
    case Type::String:
        return "string";
    case Type::Integer:
    case Type::UnsignedInteger:
        return "integer";
    case Type::Real:
        return "real";
    case Type::Bool:
        return "bool";
    case Type::Data:
        return "data";
    case Type::Date:
        return "date";
    case Type::Array:
        return "array";
    case Type::Dictionary:
        return "dict";
    }
    return "?";
}

const std::string &Value::asString() const
{
    static const std::string empty;
    const auto *p = std::get_if<std::string>(&m_v);
    return p ? *p : empty;
}

const Value::Data &Value::asData() const
{
    static const Data empty;
    const auto *p = std::get_if<Data>(&m_v);
    return p ? *p : empty;
}

const Value::Array &Value::asArray() const
{
    static const Array empty;
    const auto *p = std::get_if<Array>(&m_v);
    return p ? *p : empty;
}

const Value::Dictionary &Value::asDictionary() const
{
    static const Dictionary empty;
    const auto *p = std::get_if<Dictionary>(&m_v);
    return p ? *p : empty;
}

Value::Array &Value::asArray()
{
    // Any other content is destroyed here, together with references into it; an existing array is
    // kept as it is.
    if (!isArray())
        m_v = Array();
    return std::get<Array>(m_v);
}

Value::Dictionary &Value::asDictionary()
{
    if (!isDictionary())
        m_v = Dictionary();
    return std::get<Dictionary>(m_v);
}

std::string Value::toString(std::string fallback) const
{
    const auto *p = std::get_if<std::string>(&m_v);
    return p ? *p : std::move(fallback);
}

int64_t Value::toInt64(int64_t fallback) const
{
    if (const auto *s = std::get_if<int64_t>(&m_v))
        return *s;
    // 2^63 and above would not fit the signed type, so they give the fallback.
    if (const auto *u = std::get_if<uint64_t>(&m_v))
        return *u <= uint64_t(std::numeric_limits<int64_t>::max()) ? int64_t(*u) : fallback;
    return fallback;
}

uint64_t Value::toUInt64(uint64_t fallback) const
{
    if (const auto *u = std::get_if<uint64_t>(&m_v))
        return *u;
    if (const auto *s = std::get_if<int64_t>(&m_v))
        return *s >= 0 ? uint64_t(*s) : fallback;
    return fallback;
}

double Value::toReal(double fallback) const
{
    if (const auto *d = std::get_if<double>(&m_v))
        return *d;
    // Integers beyond 2^53 may be rounded to a nearby double: 2^53 + 1 reads as 2^53.
    if (const auto *s = std::get_if<int64_t>(&m_v))
        return double(*s);
    if (const auto *u = std::get_if<uint64_t>(&m_v))
        return double(*u);
    return fallback;
}

bool Value::toBool(bool fallback) const
{
    if (const auto *b = std::get_if<bool>(&m_v))
        return *b;
    if (const auto *s = std::get_if<int64_t>(&m_v))
        return *s != 0;
    if (const auto *u = std::get_if<uint64_t>(&m_v))
        return *u != 0;
    if (const auto *d = std::get_if<double>(&m_v))
        return *d != 0;
    return fallback;
}

Value::Date Value::toDate() const
{
    return toDate(Date{0});
}

Value::Date Value::toDate(Date fallback) const
{
    const auto *p = std::get_if<Date>(&m_v);
    return p ? *p : fallback;
}

Value::Data Value::toData(Data fallback) const
{
    const auto *p = std::get_if<Data>(&m_v);
    return p ? *p : std::move(fallback);
}

size_t Value::size() const
{
    if (const auto *a = std::get_if<Array>(&m_v))
        return a->size();
    if (const auto *d = std::get_if<Dictionary>(&m_v))
        return d->size();
    return 0;
}

const Value *Value::find(std::string_view key) const
{
    const auto *d = std::get_if<Dictionary>(&m_v);
    if (!d)
        return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

const Value &Value::operator[](std::string_view key) const
{
    const Value *v = find(key);
    return v ? *v : nullValue();
}

const Value &Value::at(size_t index) const
{
    const auto *a = std::get_if<Array>(&m_v);
    if (!a || index >= a->size())
        return nullValue();
    return (*a)[index];
}

const Value &Value::atPath(std::initializer_list<std::string_view> path) const
{
    const Value *v = this;
    for (std::string_view step : path) {
        if (v->isArray()) {
            size_t index = 0;
            // from_chars takes no sign or blanks for an unsigned target, and the end check makes
            // the whole step count: "1x" stops after the 1 and ends in null, as do "" and a number
            // too large for size_t.
            auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
            if (ec != std::errc() || end != step.data() + step.size())
                return nullValue();
            v = &v->at(index);
        } else {
            v = &(*v)[step];
        }
        if (v->isNull())
            return nullValue();
    }
    return *v;
}

Value &Value::entry(std::string_view key)
{
    Dictionary &d = asDictionary();
    auto it = d.find(key);
    if (it == d.end())
        it = d.emplace(std::string(key), Value()).first;
    return it->second;
}

void Value::set(std::string_view key, Value value)
{
    entry(key) = std::move(value);
}

bool Value::remove(std::string_view key)
{
    auto *d = std::get_if<Dictionary>(&m_v);
    if (!d)
        return false;
    auto it = d->find(key);
    if (it == d->end())
        return false;
    d->erase(it);
    return true;
}

void Value::append(Value value)
{
    // The parameter is a copy by now, so appending a string Value to itself leaves an array with
    // that string in it.
    asArray().push_back(std::move(value));
}

bool Value::operator==(const Value &other) const
{
    if (isInteger() && other.isInteger()) {
        Number a = integerOf(*this);
        Number b = integerOf(other);
        return a.negative == b.negative && a.magnitude == b.magnitude;
    }
    // Different alternatives are unequal here, so integer 1 differs from real 1.0; nested items
    // come back to this operator and get the integer rule too.
    return m_v == other.m_v;
}

} // namespace kr
