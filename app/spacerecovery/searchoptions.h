#pragma once

// RSSearchOptionsController: the settings of the space-recovery plans, their
// registered defaults, the language list with its checkbox rules, and the
// one-sentence description of each plan. The options view and the stacking
// of the plans' summary rows belong to the pane; they drive this controller
// through the setters below, which keep the rules: at least one processor
// flavor stays kept, the last kept language and a kept first preferred
// language cannot be unchecked.
//
// Settings are read from and written to the given Defaults; nothing is
// saved to disk here. Main thread only.

#include "platform/defaults.h"
#include "platform/value.h"

#include <functional>
#include <string>
#include <vector>

namespace kr {

// The plans by tag.
enum RSSearchPlanTag : int {
    RSLargeFilesPlan = 0,
    RSDuplicateFilesPlan = 1,
    RSOrphanedFilesPlan = 2,
    RSCacheItemsPlan = 3,
    RSLocalizationsPlan = 4,
    RSUniversalBinariesPlan = 5,
};

class RSSearchOptionsController
{
public:
    // The registered defaults of the RS settings.
    static Value::Dictionary defaults();
    // One dictionary per preferred language, in order: "name" (its display
    // name in the system locale, or the code), "code", "enabled" NO.
    static Value::Array languages();

    // Reads the settings of `settings`; the kept languages are
    // RSSkippedLocalizations plus the first preferred language.
    explicit RSSearchOptionsController(Defaults &settings);

    // The description of a plan; "" for a tag above 5.
    std::string descriptionForTag(int tag) const;
    std::string largeFileThresholdStringValue() const;
    std::string duplicateFileThresholdStringValue() const;
    std::string largeFileLastAccessedThresholdStringValue() const;
    std::string cacheFileLastAccessedThresholdStringValue() const;

    // The language list with "uienabled" set by the checkbox rules.
    const Value::Array &localizations() const { return m_languages; }
    const std::vector<std::string> &keptCodes() const { return m_kept; }
    // Checks or unchecks a language; refused (false) where its checkbox may
    // not change. Stores the kept codes as RSSkippedLocalizations.
    bool setLanguageEnabled(size_t index, bool enabled);

    // Flavor settings: clearing one while the other is clear sets the other
    // again.
    void setKeep64Bit(bool keep);
    void setKeep32Bit(bool keep);
    void setSetting(const std::string &key, Value value);

    // Whether the system is 64-bit (tests set it).
    void setSixtyFourBitSystem(bool yes) { m_sixtyFourBit = yes; }

private:
    void enableCheckboxes();
    std::string dayString(const char *key) const;
    std::string megabyteString(const char *key) const;

    Defaults &m_settings;
    Value::Array m_languages;
    std::vector<std::string> m_kept;
    bool m_sixtyFourBit = sizeof(void *) == 8;
};

} // namespace kr
