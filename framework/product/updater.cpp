/*
 * Holds one process-wide factory for updaters, orders version texts and reads the automatic-check
 * setting. makeUpdater copies what setUpdaterFactory stored, under a shared mutex, and returns
 * null while the slot is empty. Comparison cuts both texts into parts and lets the first differing
 * pair decide.
 */
#include "framework/product/updater.h"

#include <cctype>
#include <mutex>

namespace kr {

namespace {

std::mutex &factoryMutex()
{
    // Not freed, so it outlives static objects destroyed at exit.
    static auto *m = new std::mutex;
    return *m;
}

UpdaterFactory &factorySlot()
{
    static auto *slot = new UpdaterFactory;
    return *slot;
}

// Cuts at separators and where digits meet other characters: "1.0b1" gives 1, 0, b, 1. Empty parts
// are dropped, so the caller may read the first character of each.
std::vector<std::string> components(const std::string &text)
{
    std::vector<std::string> out;
    std::string part;
    for (char c : text) {
        if (c == '.' || c == '-' || c == ' ') {
            if (!part.empty())
                out.push_back(part);
            part.clear();
            continue;
        }
        if (!part.empty()
            && bool(std::isdigit(static_cast<unsigned char>(c)))
                   != bool(std::isdigit(static_cast<unsigned char>(part.back())))) {
            out.push_back(part);
            part.clear();
        }
        part.push_back(c);
    }
    if (!part.empty())
        out.push_back(part);
    return out;
}

} // namespace

void setUpdaterFactory(UpdaterFactory factory)
{
    std::lock_guard lock(factoryMutex());
    factorySlot() = std::move(factory);
}

std::unique_ptr<Updater> makeUpdater(const std::string &hostBundle, UpdaterDelegate *delegate)
{
    // The factory runs from a copy after the lock is released; one that calls setUpdaterFactory
    // would otherwise deadlock.
    UpdaterFactory factory;
    {
        std::lock_guard lock(factoryMutex());
        factory = factorySlot();
    }
    return factory ? factory(hostBundle, delegate) : nullptr;
}

int compareVersionTexts(const std::string &a, const std::string &b)
{
    const auto x = components(a);
    const auto y = components(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        // A missing part reads as "0": 1.0 equals 1.0.0, and against 1.0b1 the third pair is 0 and
        // b.
        const std::string p = i < x.size() ? x[i] : "0";
        const std::string q = i < y.size() ? y[i] : "0";
        const bool pn = std::isdigit(static_cast<unsigned char>(p[0]));
        const bool qn = std::isdigit(static_cast<unsigned char>(q[0]));
        if (pn && qn) {
            // Eighteen digits fit in 64 bits, so stoull cannot throw out_of_range.
            const auto pv = std::stoull(p.size() > 18 ? p.substr(0, 18) : p);
            const auto qv = std::stoull(q.size() > 18 ? q.substr(0, 18) : q);
            if (pv != qv)
                return pv < qv ? -1 : 1;
        } else if (pn != qn) {
            // A number is newer than a letter part (1.0 > 1.0b1).
            return pn ? 1 : -1;
        } else if (p != q) {
            return p < q ? -1 : 1;
        }
    }
    return 0;
}

bool automaticUpdateChecksFrom(const Value::Dictionary &mainSettings)
{
    auto it = mainSettings.find("BBNetUpdateDontAskConnect");
    if (it == mainSettings.end())
        return true;
    const Value &v = it->second;
    // Returned as stored, not inverted: false turns the checks off.
    if (v.type() == Value::Type::Bool || v.isNumber())
        return v.toBool();
    if (v.isString()) {
        const std::string s = v.toString();
        if (s == "YES" || s == "yes" || s == "true" || s == "1")
            return true;
        if (s == "NO" || s == "no" || s == "false" || s == "0")
            return false;
    }
    return true;
}

} // namespace kr
