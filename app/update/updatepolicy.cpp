/*
 * Decides which release to offer and when to look for one. Feed items are reduced to ReleaseFacts
 * and judged by isReleaseValid(), which the bundle-level functions call with the installed
 * version, the skipped version and the system's version; bestValidItem() applies such a rule from
 * the highest version down. UpdatePolicy keeps the last check, the skipped version and the major
 * versions already seen in the settings, and writes each change out at once.
 */
#include "app/update/updatepolicy.h"

#include "app/localized.h"
#include "framework/bundleinfo.h"
#include "platform/versions.h"

#include <algorithm>

namespace kr::app::update {

namespace {

// 2001-01-01 00:00:00 UTC.
const QDateTime &referenceDate()
{
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return date;
}

} // namespace

bool isReleaseValid(const ReleaseFacts &release,
                    const std::string &bundleVersion,
                    const std::string &skippedVersion,
                    uint32_t systemVersion)
{
    // A release without a usable date is refused, however new its version is.
    if (!release.date || !release.date->isValid() || *release.date < referenceDate())
        return false;
    const uint64_t candidate = QMVersionNumberFromString(release.version);
    const uint64_t current = QMVersionNumberFromString(bundleVersion);
    // Only newer releases, and never the skipped one, whatever else they
    // say: an older archive would downgrade the installation.
    if (candidate <= current)
        return false;
    // Skipping covers a single version number, not what follows: with 3.2.2 skipped, a higher
    // release is still offered.
    if (!skippedVersion.empty() && QMVersionNumberFromString(skippedVersion) == candidate)
        return false;
    if (release.minimumSystemVersion.empty())
        return true;
    return systemVersion >= QMBaseVersionNumberFromString(release.minimumSystemVersion);
}

bool isItemValidForBundle(const UpdateItem &item,
                          const std::string &hostBundle,
                          const std::string &skippedVersion)
{
    // The bundle is read on each call; one that cannot be read accepts no item.
    auto bundle = QMBundleInfo::read(hostBundle);
    if (!bundle)
        return false;
    return isReleaseValid(releaseFacts(item),
                          bundle->infoString("CFBundleVersion"),
                          skippedVersion,
                          QMSystemVersionNumber());
}

std::function<bool(const UpdateItem &, const std::string &)>
mainApplicationReleaseRule(std::function<Value::Dictionary()> mainSettings)
{
    // The settings are fetched when the rule is applied, not when it is built, so a version
    // skipped later still counts. A missing function, key or string leaves `skipped` empty, which
    // skips nothing.
    return [mainSettings = std::move(mainSettings)](const UpdateItem &item,
                                                    const std::string &hostBundle) {
        std::string skipped;
        if (mainSettings) {
            const auto settings = mainSettings();
            if (auto it = settings.find(kSkippedVersionKey);
                it != settings.end() && it->second.isString())
                skipped = it->second.toString();
        }
        return isItemValidForBundle(item, hostBundle, skipped);
    };
}

ReleaseFacts releaseFacts(const UpdateItem &item)
{
    ReleaseFacts facts;
    facts.version = item.version;
    if (auto it = item.info.find("date"); it != item.info.end()) {
        // A value of another type leaves the date unset, and isReleaseValid() then refuses the
        // item. Seconds become milliseconds: 1.5 turns into 1500.
        if (it->second.type() == Value::Type::Date)
            facts.date = QDateTime::fromMSecsSinceEpoch(
                qint64(it->second.toDate().unixTime() * 1000.0), Qt::UTC);
    }
    if (auto it = item.info.find("minimumSystemVersion"); it != item.info.end())
        facts.minimumSystemVersion = it->second.toString();
    return facts;
}

std::optional<UpdateItem> bestValidItem(const std::vector<UpdateItem> &items,
                                        const std::function<bool(const UpdateItem &)> &valid)
{
    // Sorting a copy leaves the caller's order alone, and the stable sort keeps the feed's order
    // among equal versions. If 3.3 is refused among 3.1, 3.3 and 3.2, the result is 3.2.
    auto sorted = items;
    std::stable_sort(sorted.begin(), sorted.end(), [](const UpdateItem &a, const UpdateItem &b) {
        return QMVersionNumberFromString(a.version) > QMVersionNumberFromString(b.version);
    });
    for (const auto &item : sorted)
        if (valid(item))
            return item;
    return std::nullopt;
}

QString checkForUpdateToolTip(const std::optional<QDateTime> &lastCheck, const QLocale &locale)
{
    QString check;
    if (lastCheck && lastCheck->isValid()) {
        const QDateTime local = lastCheck->toLocalTime();
        const QString when = locale.toString(local.date(), QLocale::LongFormat) + QLatin1Char(' ')
                             + locale.toString(local.time(), QLocale::ShortFormat);
        // The placeholder is filled after translation, so each language can put the time where it
        // needs it.
        check = localized("Last check: %@.").replace(QStringLiteral("%@"), when);
    } else {
        check = localized("Update check has not been performed.");
    }
    const QString privacy
        = localized("Anonymous system information is submitted along with update checks.");
    const bool noLanguage
        = locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage;
    // The privacy sentence comes first for right-to-left locales and for those without a real
    // language; otherwise the check's time leads.
    if (noLanguage || locale.textDirection() == Qt::RightToLeft)
        return privacy + QLatin1Char(' ') + check;
    return check + QLatin1Char(' ') + privacy;
}

UpdatePolicy::UpdatePolicy(Defaults &settings, std::function<QDateTime()> now)
    : m_settings(settings)
    , m_now(now ? std::move(now) : [] { return QDateTime::currentDateTimeUtc(); })
{}

// Answers false the first time a major version is seen and records it, then true from the next
// call on. Asking therefore changes the settings: two calls in a row can differ.
bool UpdatePolicy::shouldPerformAutomaticUpdateCheck(const std::string &shortVersion)
{
    // The shift drops the low 24 bits, so 0x03020200 gives 3 and releases differing only in those
    // bits share one entry.
    const int64_t major = int64_t(QMFullVersionNumberFromString(shortVersion) >> 24);
    Value::Array checked = m_settings.array(kCheckedBeforeKey);
    for (const auto &v : checked)
        if (v.isNumber() && v.toInt64() == major)
            return true;
    checked.push_back(Value(major));
    m_settings.set(kCheckedBeforeKey, Value(checked));
    (void) m_settings.synchronize();
    return false;
}

bool UpdatePolicy::isAutomaticCheckDue() const
{
    const auto last = lastCheck();
    if (!last)
        return true;
    // The interval since now is negative for a past check.
    const double sinceNow = double(m_now().msecsTo(*last)) / 1000.0;
    // Due once more than 86399 seconds have passed: after 86400 the sum is 0, below 1, while after
    // exactly 86399 it is 1 and the check waits.
    return sinceNow + 86400.0 < 1.0;
}

std::optional<QDateTime> UpdatePolicy::lastCheck() const
{
    const Value v = m_settings.value(kLastCheckKey);
    // A missing or mistyped value reads as never checked, which makes a check due.
    if (v.type() != Value::Type::Date)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(v.toDate().unixTime() * 1000.0), Qt::UTC);
}

void UpdatePolicy::recordCheck()
{
    m_settings.set(kLastCheckKey,
                   Value(Value::Date::fromUnixTime(double(m_now().toMSecsSinceEpoch()) / 1000.0)));
    (void) m_settings.synchronize();
}

std::string UpdatePolicy::skippedVersion() const
{
    const Value v = m_settings.value(kSkippedVersionKey);
    // Empty stands for no skipped version, as isReleaseValid() expects.
    return v.isString() ? v.toString() : std::string();
}

void UpdatePolicy::skipVersion(const std::string &version)
{
    // Only one version is remembered, so skipping another replaces it.
    // mainApplicationReleaseRule() looks up this same key.
    m_settings.set(kSkippedVersionKey, Value(version));
    (void) m_settings.synchronize();
}

} // namespace kr::app::update
