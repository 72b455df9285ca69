#pragma once

// Remote tool rules: a rule set stored in the setting "cfgData" (a binary
// property list of a dictionary) that switches built-in tools off for given
// system and application versions, switches the animated interface off, and
// names add-ons (shared objects loaded into the process) known to make the
// application unstable. A rule set carries a stamp, the SHA-256 of its
// contents and the product's 128-byte constant; one whose stamp does not
// match is deleted. The constant is "ToolRulesConstant" (data) of
// "/etc/korvane/toolrules.plist" (under KORVANE_ROOT) when that file is
// owned by root and neither group nor others may write it, else the
// built-in value.
//
// Threads: any thread, except where noted.

#include "platform/value.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr::app {

// The key of the stamp entry.
inline constexpr const char *kKRToolConfigurationStampKey = "6E0C5A3F9B1D4E27A8C2F05B7D913E64";
// The key of the animations switch.
inline constexpr const char *kKRAnimationsRuleKey = "8F707EF7-E2C0-40F8-96BE-48D0ACA59673";
// The architecture code of this build (64-bit Intel) that "ar" compares with.
inline constexpr uint32_t kKRBuildArchitecture = 16;

using ToolRulesConstant = std::array<uint8_t, 128>;
const ToolRulesConstant &builtInToolRulesConstant();
// The settings file's constant, else the built-in one (read each call).
ToolRulesConstant toolRulesConstant();
std::string toolRulesSettingsPath();

// A condition value as a number: a number's unsigned 32-bit value, a
// version string's packed full version; 0 otherwise.
uint32_t KRToolRuleCode(const Value &value);
// Whether a condition holds for `version`: an absent condition holds; an
// array holds when any element holds (an empty one does not); operator 1:
// code <= version; -1: code >= version; anything else: equal.
bool KRToolRuleMatches(const Value &condition, const Value &op, uint32_t version);

// The stamp (64 lower-case hexadecimal digits) of a rule set; "" when it
// cannot be computed.
std::string KRToolConfigurationStamp(const Value::Dictionary &rules,
                                     const ToolRulesConstant &constant);
// The bytes a value contributes to the stamp.
void KRToolConfigurationSerializeValue(const Value &value, std::string &buffer);
// The keys in case-insensitive ascending order (Unicode case folding).
std::vector<std::string> caseInsensitiveSortedKeys(const Value::Dictionary &dictionary);

// A shared object loaded in the process: identifier its soname (else its
// file name), path as loaded, real path, version the digits after ".so." of
// the real file name.
struct LoadedAddOn
{
    std::string identifier;
    std::string path;
    std::string realPath;
    std::string version;
};
std::vector<LoadedAddOn> loadedAddOns();

// What the rule evaluation needs to know about the process.
struct ToolRuleContext
{
    uint32_t systemVersion = 0;
    uint32_t applicationVersion = 0;
    std::string mainBundlePath;
    std::string sharedSupportPath;
    std::vector<LoadedAddOn> addOns;
    // Whether something exists at the path (tilde expanded already).
    std::function<bool(const std::string &)> fileExists;
};

// The add-on a rule key names: a loaded add-on with that identifier, else
// the loaded add-on at that path (as loaded or real).
std::optional<LoadedAddOn> addOnForKey(const std::string &key,
                                       const std::vector<LoadedAddOn> &addOns);

struct ToolDecision
{
    std::string key;
    bool enabled = true;
    Value rule;
};

// The rule set in the stored bytes, when it is a dictionary with more than
// one entry and a matching stamp; none means the setting is to be deleted.
std::optional<Value::Dictionary> verifiedToolRules(const Value::Data &stored,
                                                   const ToolRulesConstant &constant);
// One decision per key but the stamp, in case-insensitive order.
std::vector<ToolDecision> evaluateToolRules(const Value::Dictionary &rules,
                                            const ToolRuleContext &context);

// The message of the incompatible add-on warning.
std::string incompatibleAddOnMessage(const std::string &name, bool continueAllowed);

} // namespace kr::app
