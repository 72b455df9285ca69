#pragma once

// When the main application checks for a new release on its own, which
// release of the feed it offers, and the check item's tool tip.
//
// Every release offered must be newer than the installed version and not
// the one the user chose to skip; a release that names a minimum system
// version also needs a running kernel at least that recent. Releases dated
// before 2001-01-01 are invalid. The clock is handed in so the daily rule
// can be checked to the half second.
//
// Threads: main thread.

#include "framework/product/updater.h"
#include "platform/defaults.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr::app::update {

inline constexpr const char *kDontAskConnectKey = "BBNetUpdateDontAskConnect";
inline constexpr const char *kLastCheckKey = "BBNetUpdateLastCheck";
inline constexpr const char *kSkippedVersionKey = "QMUpdateSkippedVersion";
inline constexpr const char *kCheckedBeforeKey = "QMHasCheckedForUpdatesBefore";
inline constexpr const char *kFeedURLKey = "QMUpdateFeedURL";
inline constexpr const char *kPublicKeyKey = "QMUpdatePublicKey";

// The facts one release is judged by.
struct ReleaseFacts
{
    std::string version;
    std::optional<QDateTime> date; // none when the feed gave none it could read
    std::string minimumSystemVersion;
};

// Whether a release may be offered to an installed `bundleVersion` (its
// "CFBundleVersion") on a system of `systemVersion` (packed as
// QMSystemVersionNumber), `skippedVersion` being the version the user
// skipped ("" for none).
bool isReleaseValid(const ReleaseFacts &release,
                    const std::string &bundleVersion,
                    const std::string &skippedVersion,
                    uint32_t systemVersion);

// isReleaseValid for a feed item and the bundle at `hostBundle` (its
// "CFBundleVersion" read from disk now), on the running kernel.
bool isItemValidForBundle(const UpdateItem &item,
                          const std::string &hostBundle,
                          const std::string &skippedVersion);

// The rule above for a program that reads the main application's stored
// settings through `mainSettings` (its skipped version, a text, or none).
std::function<bool(const UpdateItem &, const std::string &)>
mainApplicationReleaseRule(std::function<Value::Dictionary()> mainSettings);

// The facts of a feed item (its "date" and "minimumSystemVersion").
ReleaseFacts releaseFacts(const UpdateItem &item);

// The first valid item of `items` sorted by their packed versions, newest
// first; none when no item is valid.
std::optional<UpdateItem> bestValidItem(const std::vector<UpdateItem> &items,
                                        const std::function<bool(const UpdateItem &)> &valid);

// The check item's tool tip: the last check's sentence and the privacy
// sentence, the privacy sentence first for right-to-left languages and
// for a locale without language.
QString checkForUpdateToolTip(const std::optional<QDateTime> &lastCheck, const QLocale &locale);

class UpdatePolicy
{
public:
    // `settings`: the application's settings; `now` the clock.
    UpdatePolicy(Defaults &settings, std::function<QDateTime()> now);

    // NO on the first start of a major version of `shortVersion` (which is
    // then recorded), YES afterwards.
    bool shouldPerformAutomaticUpdateCheck(const std::string &shortVersion);
    // Whether a daily check is due: none was made, or the last one lies
    // more than 86,399 s in the past.
    bool isAutomaticCheckDue() const;

    std::optional<QDateTime> lastCheck() const;
    void recordCheck();
    std::string skippedVersion() const;
    void skipVersion(const std::string &version);

    QDateTime now() const { return m_now(); }

private:
    Defaults &m_settings;
    std::function<QDateTime()> m_now;
};

} // namespace kr::app::update
