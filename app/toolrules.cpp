/*
 * Decides from a signed set of rules which named items stay enabled. verifiedToolRules() decodes
 * the stored bytes and accepts them only if the stamp inside equals the one recomputed from the
 * rules and the secret-like constant; evaluateToolRules() then turns each remaining entry into a
 * decision by comparing version codes. Both walk the keys in the same case-insensitive order,
 * which for the stamp is part of the format. Rules about loaded libraries take a separate path
 * that finds the library's version in its file name. Verification does not happen inside
 * evaluateToolRules(), so callers must run it first.
 */
#include "app/toolrules.h"

#include "app/registereddefaults.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/versions.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <link.h>
#include <openssl/sha.h>
#include <sys/stat.h>

namespace kr::app {

// Repeats the text without its terminating zero until the array is full, and mixes each byte with
// the low eight bits of its index times 37; at index 7 that is 259, so 3. Any change to the text
// or the factor changes the stamps, and rule sets stamped before no longer verify.
const ToolRulesConstant &builtInToolRulesConstant()
{
    static const ToolRulesConstant constant = [] {
        static const char text[] = "Korvane tool rules: the stamp of a rule set is the SHA-256 of "
                                   "its keys and values followed by these 128 bytes.";
        ToolRulesConstant c{};
        for (size_t i = 0; i < c.size(); ++i)
            c[i] = static_cast<uint8_t>(text[i % (sizeof(text) - 1)] ^ (i * 37));
        return c;
    }();
    return constant;
}

std::string toolRulesSettingsPath()
{
    return paths::join(paths::systemSettingsFolder(), "toolrules.plist");
}

// Answers the built-in constant unless the settings file supplies a usable replacement; every
// failure on the way falls back to it, so the caller never sees an error.
ToolRulesConstant toolRulesConstant()
{
    ToolRulesConstant constant = builtInToolRulesConstant();
    // The checks below are made on the opened descriptor, not on the path, so the file examined is
    // the file read. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    auto fd = openFile(toolRulesSettingsPath(), O_RDONLY | O_NOFOLLOW);
    if (!fd)
        return constant;
    struct stat st
    {};
    // Only a file root alone may change counts.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0
        || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > (1 << 20))
        return constant;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    auto got = readFull(fd->get(), bytes.data(), bytes.size());
    if (!got)
        return constant;
    // The file may have become shorter since fstat(), so the buffer is cut to what was really read
    // before it is decoded.
    bytes.resize(*got);
    auto plist = decodePlist(bytes);
    if (!plist || !plist->isDictionary())
        return constant;
    const Value *value = plist->find("ToolRulesConstant");
    // The exact size match is what keeps the copy within the array, and it also refuses a shorter
    // value that would leave a mix of old and new bytes.
    if (value && value->isData() && value->asData().size() == constant.size())
        std::memcpy(constant.data(), value->asData().data(), constant.size());
    return constant;
}

// Reduces a rule's value to the 32-bit form in which versions are compared. Integers keep their
// low 32 bits, so -1 becomes 4294967295; a real loses its fraction, so 2.9 becomes 2; strings are
// parsed as versions. Null, lists, dictionaries, data and dates give 0.
uint32_t KRToolRuleCode(const Value &value)
{
    if (value.isBool())
        return value.toBool() ? 1u : 0u;
    if (value.isUnsigned())
        return static_cast<uint32_t>(value.toUInt64());
    if (value.isSigned())
        return static_cast<uint32_t>(value.toInt64());
    if (value.isReal())
        return static_cast<uint32_t>(static_cast<int64_t>(value.toReal()));
    if (value.isString())
        return QMFullVersionNumberFromString(value.asString());
    return 0;
}

// The operator reads from the rule's side: 1 means "this version or later", -1 "this version or
// earlier", anything else "exactly this version". With condition 5 and version 7, operator 1
// matches, while -1 and 0 do not. A null condition matches every version; a list matches if one of
// its items does, so an empty list matches nothing.
bool KRToolRuleMatches(const Value &condition, const Value &op, uint32_t version)
{
    if (condition.isNull())
        return true;
    if (condition.isArray()) {
        for (const Value &item : condition.asArray())
            if (KRToolRuleMatches(item, op, version))
                return true;
        return false;
    }
    const uint32_t code = KRToolRuleCode(condition);
    const int64_t oper = op.isNumber() ? op.toInt64(0) : 0;
    if (oper == 1)
        return code <= version;
    if (oper == -1)
        return code >= version;
    return code == version;
}

// Sorts by the case-folded key but returns the original spelling, which callers need for looking
// the entry up again. Keys "b", "A", "C" come out as A, b, C, where byte order would give A, C, b.
// Keys that differ only in case keep the dictionary's own order, thanks to the stable sort.
std::vector<std::string> caseInsensitiveSortedKeys(const Value::Dictionary &dictionary)
{
    std::vector<std::pair<QString, std::string>> keys;
    keys.reserve(dictionary.size());
    for (const auto &entry : dictionary)
        keys.emplace_back(QString::fromStdString(entry.first).toCaseFolded(), entry.first);
    std::stable_sort(
        keys.begin(), keys.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (auto &key : keys)
        out.push_back(std::move(key.second));
    return out;
}

// Appends the value's text to the buffer, going into lists in their order and into dictionaries in
// sorted key order. For example {"a": 1, "B": [2, "x"]} adds "a1B2x". A null adds nothing. The
// output feeds the stamp, so any change in formatting invalidates existing stamps.
void KRToolConfigurationSerializeValue(const Value &value, std::string &buffer)
{
    if (value.isArray()) {
        for (const Value &item : value.asArray())
            KRToolConfigurationSerializeValue(item, buffer);
        return;
    }
    if (value.isDictionary()) {
        for (const std::string &key : caseInsensitiveSortedKeys(value.asDictionary())) {
            buffer += key;
            KRToolConfigurationSerializeValue(value.asDictionary().at(key), buffer);
        }
        return;
    }
    if (value.isString()) {
        buffer += value.asString();
    } else if (value.isBool()) {
        buffer += value.toBool() ? "1" : "0";
    } else if (value.isSigned()) {
        buffer += std::to_string(value.toInt64());
    } else if (value.isUnsigned()) {
        buffer += std::to_string(value.toUInt64());
    } else if (value.isReal()) {
        char text[64];
        // to_chars writes the shortest text that reads back as the same number and ignores the
        // locale, so the stamp does not depend on the user's decimal separator. 64 characters are
        // ample for that form.
        auto r = std::to_chars(text, text + sizeof text, value.toReal());
        buffer.append(text, r.ptr);
    } else if (value.isData()) {
        // As the platform describes data: hexadecimal in angle brackets.
        static const char hex[] = "0123456789abcdef";
        buffer += '<';
        for (uint8_t b : value.asData()) {
            buffer += hex[b >> 4];
            buffer += hex[b & 15];
        }
        buffer += '>';
    } else if (value.isDate()) {
        buffer += std::to_string(static_cast<int64_t>(value.toDate().sinceReferenceDate));
    }
}

// Hashes the stamp key's name, then the sorted entries, then the constant, and answers 64
// lowercase hexadecimal digits. An empty string means failure, exceptions included, so callers
// must test for it before comparing.
std::string KRToolConfigurationStamp(const Value::Dictionary &rules,
                                     const ToolRulesConstant &constant)
{
    try {
        std::string buffer = kKRToolConfigurationStampKey;
        for (const std::string &key : caseInsensitiveSortedKeys(rules)) {
            // The stamp cannot cover its own value, so its entry is left out; the name alone
            // already stands at the start of the buffer.
            if (key == kKRToolConfigurationStampKey)
                continue;
            buffer += key;
            KRToolConfigurationSerializeValue(rules.at(key), buffer);
        }
        buffer.append(reinterpret_cast<const char *>(constant.data()), constant.size());
        unsigned char digest[SHA256_DIGEST_LENGTH];
        if (!SHA256(reinterpret_cast<const unsigned char *>(buffer.data()), buffer.size(), digest))
            return {};
        std::string out;
        char two[3];
        for (unsigned char b : digest) {
            std::snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out;
    } catch (...) {
        return {};
    }
}

namespace {

// Takes the digits and dots after the first ".so." in the file name: "libfoo.so.1.2.3" gives
// "1.2.3", and "libfoo.so" gives an empty string. Other characters are dropped, not treated as an
// end, so "1.2-beta3" becomes "1.23".
std::string versionOfRealName(const std::string &realPath)
{
    const std::string name = paths::baseName(realPath);
    const size_t at = name.find(".so.");
    if (at == std::string::npos)
        return {};
    std::string version;
    for (char c : name.substr(at + 4))
        if ((c >= '0' && c <= '9') || c == '.')
            version += c;
    return version;
}

// Reads the library's own name from its dynamic section in memory. Empty if the object has no such
// section or no name in it.
std::string sonameOf(const struct dl_phdr_info *info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
            continue;
        const auto *dyn
            = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        const char *strtab = nullptr;
        ElfW(Xword) soname = 0;
        bool haveSoname = false;
        // The name is stored as an offset into the string table, and the two entries may come in
        // either order, so both are collected before they are combined.
        for (; dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_STRTAB)
                strtab = reinterpret_cast<const char *>(dyn->d_un.d_ptr);
            else if (dyn->d_tag == DT_SONAME) {
                soname = dyn->d_un.d_val;
                haveSoname = true;
            }
        }
        if (strtab && haveSoname) {
            // The loader relocates the table's address for loaded objects;
            // an unrelocated one (the vDSO) is relative to the load base.
            if (reinterpret_cast<uintptr_t>(strtab) < info->dlpi_addr)
                strtab += info->dlpi_addr;
            return strtab + soname;
        }
    }
    return {};
}

} // namespace

// Lists the objects the loader has mapped into this process. Entries without a name, as the main
// program has, are skipped; returning 0 from the callback keeps the iteration going.
std::vector<LoadedAddOn> loadedAddOns()
{
    std::vector<LoadedAddOn> out;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            auto *list = static_cast<std::vector<LoadedAddOn> *>(data);
            if (!info->dlpi_name || !*info->dlpi_name)
                return 0;
            LoadedAddOn addOn;
            addOn.path = info->dlpi_name;
            char real[PATH_MAX];
            // The version is taken from the resolved path because a library is often loaded
            // through a shorter link: "libfoo.so.1" may lead to "libfoo.so.1.2.3". An object with
            // no file behind it, such as the vDSO, keeps its loader name.
            addOn.realPath = ::realpath(info->dlpi_name, real) ? std::string(real) : addOn.path;
            addOn.identifier = sonameOf(info);
            if (addOn.identifier.empty())
                addOn.identifier = paths::baseName(addOn.path);
            addOn.version = versionOfRealName(addOn.realPath);
            list->push_back(std::move(addOn));
            return 0;
        },
        &out);
    return out;
}

// Identifiers are tried across the whole list before any path is, so a path match cannot hide a
// later identifier match. A leading "~" becomes the home folder, and a path that cannot be
// resolved is compared as written.
std::optional<LoadedAddOn> addOnForKey(const std::string &key,
                                       const std::vector<LoadedAddOn> &addOns)
{
    for (const LoadedAddOn &addOn : addOns)
        if (addOn.identifier == key)
            return addOn;
    std::string path = key;
    if (!path.empty() && path[0] == '~')
        path = paths::homeFolder() + path.substr(1);
    char real[PATH_MAX];
    const std::string resolved = ::realpath(path.c_str(), real) ? std::string(real) : path;
    for (const LoadedAddOn &addOn : addOns)
        if (addOn.path == path || addOn.realPath == resolved)
            return addOn;
    return std::nullopt;
}

std::optional<Value::Dictionary> verifiedToolRules(const Value::Data &stored,
                                                   const ToolRulesConstant &constant)
{
    auto plist = decodePlist(
        std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()));
    // A dictionary with a single entry holds at best the stamp and no rule, so it is refused along
    // with an empty one.
    if (!plist || !plist->isDictionary() || plist->size() <= 1)
        return std::nullopt;
    const Value::Dictionary &rules = plist->asDictionary();
    const auto stamp = rules.find(kKRToolConfigurationStampKey);
    if (stamp == rules.end() || !stamp->second.isString())
        return std::nullopt;
    const std::string computed = KRToolConfigurationStamp(rules, constant);
    // The test for an empty result matters: without it, a failed computation would equal a stored
    // stamp that is an empty string. The returned rules still contain the stamp entry, which
    // evaluateToolRules() skips.
    if (computed.empty() || computed != stamp->second.asString())
        return std::nullopt;
    return rules;
}

namespace {

// An empty prefix matches nothing here, so a context whose bundle or support path is not set does
// not exempt every path.
bool startsWith(const std::string &text, const std::string &prefix)
{
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

// Answers true when the add-on stays enabled. Only "v" and "vop" are consulted, against the
// add-on's own version; the system, application and architecture conditions play no part.
bool addOnRuleEnables(const std::string &key, const Value &rule, const ToolRuleContext &context)
{
    if (startsWith(key, "com.apple.") || key == kKorvaneDomain || key == kAgentDomain)
        return true;
    std::string version;
    // Only a match by identifier uses the loaded version directly. A key that matched by path goes
    // through the location and existence tests below first.
    if (auto addOn = addOnForKey(key, context.addOns); addOn && addOn->identifier == key) {
        version = addOn->version;
    } else {
        std::string path = key;
        if (!path.empty() && path[0] == '~')
            path = paths::homeFolder() + path.substr(1);
        // System locations, the program's own folders and files that do not exist are exempt.
        // Without a fileExists function the file counts as missing, so the add-on stays enabled.
        if (startsWith(path, "/System") || startsWith(path, context.mainBundlePath)
            || startsWith(path, context.sharedSupportPath)
            || !(context.fileExists ? context.fileExists(path) : false))
            return true;
        char real[PATH_MAX];
        version = versionOfRealName(::realpath(path.c_str(), real) ? std::string(real) : path);
    }
    return !KRToolRuleMatches(rule["v"], rule["vop"], QMFullVersionNumberFromString(version));
}

} // namespace

// Gives one decision for each key but the stamp, in sorted order. Enabled is the default: an entry
// can disable something only if it is a dictionary whose "d" is true.
std::vector<ToolDecision> evaluateToolRules(const Value::Dictionary &rules,
                                            const ToolRuleContext &context)
{
    std::vector<ToolDecision> out;
    for (const std::string &key : caseInsensitiveSortedKeys(rules)) {
        if (key == kKRToolConfigurationStampKey)
            continue;
        const Value &rule = rules.at(key);
        ToolDecision decision{key, true, rule};
        const Value *d = rule.isDictionary() ? rule.find("d") : nullptr;
        if (!rule.isDictionary() || !d || !d->toBool()) {
            decision.enabled = true;
        } else if (rule["sid"].isString() && rule["sid"].asString() == "haxie") {
            decision.enabled = addOnRuleEnables(key, rule, context);
        } else {
            // All three conditions must match to disable, and a null one always does. With system
            // version 7 and application version 5, a rule with os 5, oop 1, v 5 and the rest null
            // disables: 5 <= 7 and 5 == 5. The architecture is compared for equality, or against
            // each item of a list.
            const bool disable
                = KRToolRuleMatches(rule["os"], rule["oop"], context.systemVersion)
                  && KRToolRuleMatches(rule["v"], rule["vop"], context.applicationVersion)
                  && KRToolRuleMatches(rule["ar"], Value(), kKRBuildArchitecture);
            decision.enabled = !disable;
        }
        out.push_back(std::move(decision));
    }
    return out;
}

std::string incompatibleAddOnMessage(const std::string &name, bool continueAllowed)
{
    std::string message = "\"" + name
                          + "\" has known stability issues and is incompatible with Korvane. "
                            "Please check with the vendor for an update, or disable it.";
    if (continueAllowed)
        message += "\n\nIf you choose to continue using Korvane with this unstable application, "
                   + name + " may crash both itself and Korvane.";
    return message;
}

} // namespace kr::app
