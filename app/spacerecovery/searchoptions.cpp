/*
 * Turns the stored plan settings into checkbox states and readable sentences, and writes changes
 * back through setters that keep the settings consistent. The constructor merges the stored kept
 * codes with the user's preferred languages, and from then on the language rows and the list of
 * kept codes change together in setLanguageEnabled. Each change recomputes which rows may be
 * toggled and stores the kept codes. The description methods read the settings at the time of the
 * call, so they follow the latest values, while the language sentence is built from the rows held
 * in memory.
 */
#include "app/spacerecovery/searchoptions.h"

#include "app/spacerecovery/filters.h"
#include "framework/bundleinfo.h"
#include "platform/hooks.h"
#include "platform/versions.h"

#include <algorithm>

namespace kr {

namespace {

// Replaces each "%@" of a localized template in turn.
std::string fill(std::string templ, const std::vector<std::string> &args)
{
    size_t from = 0;
    for (const std::string &a : args) {
        const size_t at = templ.find("%@", from);
        if (at == std::string::npos)
            break;
        templ.replace(at, 2, a);
        // Searching resumes behind the inserted text, so a "%@" inside an argument is not taken
        // for the next placeholder.
        from = at + a.size();
    }
    return templ;
}

std::string languageName(const std::string &code)
{
    return languageDisplayName(code, "");
}

// The user's languages; a session that names none (the C locale) speaks
// the development language, English.
std::vector<std::string> userLanguages()
{
    std::vector<std::string> languages = preferredLanguages();
    if (languages.empty())
        languages.push_back("en");
    return languages;
}

} // namespace

Value::Dictionary RSSearchOptionsController::defaults()
{
    // The first two preferred languages are kept by default, and "en" as well if it comes later in
    // the list. With de, fr, es, en the result is de, fr, en; with en, de, fr it is en, de.
    const std::vector<std::string> preferred = userLanguages();
    Value::Array skipped;
    for (size_t i = 0; i < preferred.size() && i < 2; ++i)
        skipped.push_back(preferred[i]);
    // The search for "en" starts behind the two codes already added, so it is not added twice. The
    // min keeps the start within a list of one language, where it equals the end and nothing is
    // found.
    if (std::find(preferred.begin() + std::min<size_t>(2, preferred.size()), preferred.end(), "en")
        != preferred.end())
        skipped.push_back("en");
    return {
        {"RSLargeFileThreshold", 10},
        {"RSLargeFileLastAccessedThreshold", 30},
        {"RSCacheFileLastAccessedThreshold", 14},
        {"RSDuplicateFileThreshold", 1},
        {"RSDuplicateCreateAliases", true},
        {"RSKeep64Bit", isProcessor64bitCapable()},
        {"RSKeep32Bit", true},
        {"RSSkippedLocalizations", Value(std::move(skipped))},
    };
}

Value::Array RSSearchOptionsController::languages()
{
    Value::Array list;
    for (const std::string &code : userLanguages())
        list.push_back(
            Value::dictionary({{"name", languageName(code)}, {"code", code}, {"enabled", false}}));
    return list;
}

RSSearchOptionsController::RSSearchOptionsController(Defaults &settings)
    : m_settings(settings)
{
    // The rows must exist before the kept codes are matched to them. Stored codes that are not
    // among the user's languages get no row, but they stay in m_kept and are written back with the
    // next change.
    m_languages = languages();
    for (const Value &code : m_settings.array("RSSkippedLocalizations"))
        if (code.isString())
            m_kept.push_back(code.asString());
    // The first preferred language joins the kept ones even if the stored setting lacks it. This
    // happens in memory; the setting itself is written when setLanguageEnabled makes a change.
    if (!m_languages.empty()) {
        const std::string first = m_languages[0]["code"].asString();
        if (std::find(m_kept.begin(), m_kept.end(), first) == m_kept.end())
            m_kept.push_back(first);
    }
    for (Value &l : m_languages)
        l.set("enabled",
              std::find(m_kept.begin(), m_kept.end(), l["code"].asString()) != m_kept.end());
    enableCheckboxes();
}

void RSSearchOptionsController::enableCheckboxes()
{
    size_t keptCount = 0;
    for (const Value &l : m_languages)
        keptCount += l["enabled"].toBool();
    for (size_t i = 0; i < m_languages.size(); ++i) {
        Value &l = m_languages[i];
        const bool kept = l["enabled"].toBool();
        // With de and fr kept out of de, fr, en, the count is 2: de is locked as the first row,
        // while fr and en can change. After fr is unchecked the count is 1, and only the rows not
        // kept, fr and en, can change, so the last kept language stays checked.
        const bool changeable = keptCount >= 2 ? (i > 0 || !kept) : !kept;
        l.set("uienabled", changeable);
    }
}

bool RSSearchOptionsController::setLanguageEnabled(size_t index, bool enabled)
{
    if (index >= m_languages.size())
        return false;
    Value &l = m_languages[index];
    // Asking for the state a row already has succeeds without a write, even on a locked row, so
    // this test comes before the lock test.
    if (l["enabled"].toBool() == enabled)
        return true;
    if (!l["uienabled"].toBool())
        return false;
    l.set("enabled", enabled);
    const std::string code = l["code"].asString();
    // m_kept is kept in step with the row, and a code already present is not added again.
    auto it = std::find(m_kept.begin(), m_kept.end(), code);
    if (enabled && it == m_kept.end())
        m_kept.push_back(code);
    else if (!enabled && it != m_kept.end())
        m_kept.erase(it);
    // The number of kept languages has changed, which can lock or free other rows, so all of them
    // are recomputed.
    enableCheckboxes();
    Value::Array stored;
    for (const std::string &c : m_kept)
        stored.push_back(c);
    m_settings.set("RSSkippedLocalizations", Value(std::move(stored)));
    return true;
}

void RSSearchOptionsController::setKeep64Bit(bool keep)
{
    m_settings.set("RSKeep64Bit", keep);
    // The new value is stored first and the other flavor checked afterwards. Clearing 64-bit while
    // 32-bit is already clear thus ends with 32-bit set, and the cleared value stands.
    if (!keep && !m_settings.boolean("RSKeep32Bit"))
        m_settings.set("RSKeep32Bit", true);
}

void RSSearchOptionsController::setKeep32Bit(bool keep)
{
    m_settings.set("RSKeep32Bit", keep);
    if (!keep && !m_settings.boolean("RSKeep64Bit"))
        m_settings.set("RSKeep64Bit", true);
}

void RSSearchOptionsController::setSetting(const std::string &key, Value value)
{
    // The two flavor keys go through their setters so that a generic write cannot leave both
    // clear. Other keys are stored as given, without a range check.
    if (key == "RSKeep64Bit")
        return setKeep64Bit(value.toBool());
    if (key == "RSKeep32Bit")
        return setKeep32Bit(value.toBool());
    m_settings.set(key, std::move(value));
}

std::string RSSearchOptionsController::megabyteString(const char *key) const
{
    // Two steps fill the template: formatCount puts in the number, then fill puts the localized
    // unit into the "%@" left over. A threshold of 10 reads "10 MB" in English.
    return fill(formatCount(localizedString("%d %@"), m_settings.integer(key)),
                {localizedString("MB")});
}

std::string RSSearchOptionsController::dayString(const char *key) const
{
    const int64_t days = m_settings.integer(key);
    // The singular has a string of its own; 0 and all other counts use the plural template.
    if (days == 1)
        return localizedString("1 day");
    return formatCount(localizedString("%d days"), days);
}

std::string RSSearchOptionsController::largeFileThresholdStringValue() const
{
    return megabyteString("RSLargeFileThreshold");
}

std::string RSSearchOptionsController::duplicateFileThresholdStringValue() const
{
    return megabyteString("RSDuplicateFileThreshold");
}

std::string RSSearchOptionsController::largeFileLastAccessedThresholdStringValue() const
{
    return dayString("RSLargeFileLastAccessedThreshold");
}

std::string RSSearchOptionsController::cacheFileLastAccessedThresholdStringValue() const
{
    return dayString("RSCacheFileLastAccessedThreshold");
}

std::string RSSearchOptionsController::descriptionForTag(int tag) const
{
    switch (tag) {
    case RSLargeFilesPlan:
        return fill(localizedString("Find files larger than %@ and not accessed in the last %@."),
                    {largeFileThresholdStringValue(), largeFileLastAccessedThresholdStringValue()});
    case RSDuplicateFilesPlan:
        // The whole sentence is chosen before localization, so each variant is translated as a
        // unit.
        return fill(localizedString(
                        m_settings.boolean("RSDuplicateCreateAliases")
                            ? "Find duplicate files larger than %@ and replace them with aliases."
                            : "Find duplicate files larger than %@."),
                    {duplicateFileThresholdStringValue()});
    case RSOrphanedFilesPlan:
        return localizedString("Find files not associated with any application. This may include "
                               "files not registered with the system but still critical to "
                               "application use.");
    case RSCacheItemsPlan:
        return fill(localizedString("Find cache and temporary items not accessed in the last %@."),
                    {cacheFileLastAccessedThresholdStringValue()});
    case RSLocalizationsPlan: {
        std::vector<std::string> names;
        for (const Value &l : m_languages)
            if (l["enabled"].toBool())
                names.push_back(l["name"].asString());
        std::string text = localizedString("Find localized resources for any language except ");
        // The separator depends on the position and the number of names: one name gives "A.", two
        // give "A and B.", three give "A, B, and C.". The test for exactly two comes before the
        // one for the next-to-last name, which would otherwise put a comma before "and".
        for (size_t i = 0; i < names.size(); ++i) {
            text += names[i];
            if (i + 1 == names.size())
                text += localizedString(".");
            else if (names.size() == 2)
                text += localizedString(" and ");
            else if (i + 2 == names.size())
                text += localizedString(", and ");
            else
                text += ", ";
        }
        return text;
    }
    case RSUniversalBinariesPlan: {
        const bool keep64 = m_settings.boolean("RSKeep64Bit");
        const bool keep32 = m_settings.boolean("RSKeep32Bit");
        const std::string intel = localizedString("Intel");
        // On a system that is not 64-bit, keeping 64-bit is enough for this sentence, whatever the
        // 32-bit setting says.
        if (keep64 && (!m_sixtyFourBit || keep32))
            return fill(
                localizedString("Find applications that contain support for non-%@ processors."),
                {intel});
        // Here the system is 64-bit and 32-bit code is not kept, so the sentence names 32-bit
        // support too. The last return covers a cleared 64-bit setting, where the setters see to
        // it that 32-bit is kept.
        if (keep64)
            return fill(
                localizedString(
                    "Find applications that contain support for non-%@ or 32-bit %@ processors."),
                {intel, intel});
        return fill(
            localizedString(
                "Find applications that contain support for non-%@ or 64-bit %@ processors."),
            {intel, intel});
    }
    default:
        return {};
    }
}

} // namespace kr
