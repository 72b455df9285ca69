/*
 * Exercises release validity, feed parsing, the timing of automatic checks and the tool tip text.
 * The validity, feed and tool tip tests pass fixed inputs to free functions, so neither the
 * network nor the real clock takes part. The policy tests share a fixture that keeps its settings
 * in a temporary folder and takes the time from a member. Within one such test the steps build on
 * each other: what one call stores is what the next one reads.
 */
#include "app/update/updatefeed.h"
#include "app/update/updatepolicy.h"
#include "platform/versions.h"
#include "tests/support/tempdir.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace kr::app::update {
namespace {

// Pinned to Qt::UTC so the expected instants don't shift with the time zone of the machine that
// runs the tests.
QDateTime utc(int y, int m, int d, int h = 0, int min = 0, int s = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min, s), Qt::UTC);
}

TEST(UpdateReleaseValidity, Table)
{
    // A fixed kernel release stands in for the running one, so the minimum-version rows give the
    // same result on each machine.
    const uint32_t system = systemVersionNumberFromRelease("6.1.0-18-amd64");
    struct Case
    {
        const char *what;
        ReleaseFacts release;
        const char *skipped;
        bool valid;
    };
    const auto day = utc(2026, 6, 1);
    // The installed version is 3.2 in each row. 3.2.0 counts as equal to it, so a trailing zero
    // doesn't make a release newer. The two rows around New Year 2001 are one second apart and pin
    // the earliest accepted date. A missing date fails as well, and a met minimum doesn't rescue
    // the older 2.0.
    const Case cases[] = {
        {"newer, no minimum", {"3.2.2", day, ""}, "", true},
        {"dated 2000-12-31", {"3.2.2", utc(2000, 12, 31, 23, 59, 59), ""}, "", false},
        {"dated 2001-01-01", {"3.2.2", utc(2001, 1, 1), ""}, "", true},
        {"no date", {"3.2.2", std::nullopt, ""}, "", false},
        {"minimum 99.0", {"3.2.2", day, "99.0"}, "", false},
        {"minimum 6.1", {"3.2.2", day, "6.1"}, "", true},
        {"minimum 6.1.0-18 (base version)", {"3.2.2", day, "6.1.0.5"}, "", true},
        {"skipped without minimum", {"3.2.1", day, ""}, "3.2.1", false},
        {"skipped with minimum", {"3.2.1", day, "5.0"}, "3.2.1", false},
        {"newer than skipped", {"3.2.2", day, ""}, "3.2.1", true},
        {"equal, no minimum", {"3.2.0", day, ""}, "", false},
        {"older, no minimum", {"3.1.9", day, ""}, "", false},
        {"older, minimum met", {"2.0", day, "5.0"}, "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isReleaseValid(c.release, "3.2", c.skipped, system), c.valid) << c.what;
}

TEST(UpdateReleaseValidity, HighestValidIsChosen)
{
    const auto day = utc(2026, 6, 1);
    std::vector<UpdateItem> items;
    // 3.10 and 3.3.0 are the highest numbers but need system 99.0, and 3.1 is older than the
    // installed 3.2. That leaves 3.2.5 and 3.2.7. The winner sits in the middle of the list, so
    // taking the first or last item would fail.
    for (const auto &[v, min] : std::vector<std::pair<std::string, std::string>>{
             {"3.3.0", "99.0"}, {"3.2.5", ""}, {"3.2.7", ""}, {"3.10", "99.0"}, {"3.1", ""}}) {
        FeedRelease r;
        r.version = v;
        r.date = day;
        r.minimumSystemVersion = min;
        items.push_back(toUpdateItem(r));
    }
    const uint32_t system = systemVersionNumberFromRelease("6.1.0");
    auto best = bestValidItem(items, [&](const UpdateItem &i) {
        return isReleaseValid(releaseFacts(i), "3.2", "", system);
    });
    ASSERT_TRUE(best);
    EXPECT_EQ(best->version, "3.2.7");
    // With no valid item the result is empty; it doesn't fall back to the highest version.
    EXPECT_FALSE(bestValidItem(items, [](const UpdateItem &) { return false; }));
}

TEST(UpdateFeed, ParsesReleasesAndRefusesOtherXml)
{
    // One complete release, one with an empty version, and one whose length and signature can't be
    // read.
    const QByteArray xml = R"(<?xml version="1.0"?>
<releases>
  <release version="3.2.2" date="2026-11-30T12:00:00Z" minimumSystemVersion="5.10">
    <archive url="https://example.org/K.tar.gz" length="1234" signature="AAEC"/>
    <notes><![CDATA[Fixes <b>many</b> things]]></notes>
  </release>
  <release version="" date="2026-11-30"/>
  <release version="3.1" date="2025-01-02">
    <archive url="https://example.org/old.tar.gz" length="x" signature="!!"/>
  </release>
</releases>)";
    const auto feed = parseUpdateFeed(xml);
    ASSERT_TRUE(feed);
    // Two and not three, because the release with the empty version is dropped. It is an ASSERT
    // since the indexing below needs both entries.
    ASSERT_EQ(feed->size(), 2u);
    const FeedRelease &a = (*feed)[0];
    EXPECT_EQ(a.version, "3.2.2");
    ASSERT_TRUE(a.date);
    EXPECT_EQ(*a.date, utc(2026, 11, 30, 12));
    EXPECT_EQ(a.minimumSystemVersion, "5.10");
    EXPECT_EQ(a.archiveURL, QUrl("https://example.org/K.tar.gz"));
    EXPECT_EQ(a.archiveLength, 1234);
    // The length is given because the first byte is zero; without it the expected array would end
    // before it began.
    EXPECT_EQ(a.signature, QByteArray("\x00\x01\x02", 3));
    EXPECT_EQ(a.notes, "Fixes <b>many</b> things");
    const FeedRelease &b = (*feed)[1];
    EXPECT_EQ(*b.date, utc(2025, 1, 2));
    // A bad length or signature costs only that field: the release stays in the list with -1 and
    // an empty signature.
    EXPECT_EQ(b.archiveLength, -1);
    EXPECT_TRUE(b.signature.isEmpty());

    // Sends the release through the info dictionary and back, which fails when the two converters
    // disagree on a key or a type.
    const FeedRelease back = fromUpdateItem(toUpdateItem(a));
    EXPECT_EQ(back.version, a.version);
    EXPECT_EQ(back.date, a.date);
    EXPECT_EQ(back.archiveURL, a.archiveURL);
    EXPECT_EQ(back.archiveLength, a.archiveLength);
    EXPECT_EQ(back.signature, a.signature);
    EXPECT_EQ(back.notes, a.notes);

    // A foreign root, a document cut off inside a release and empty input each give no list at
    // all, which differs from a list without releases.
    EXPECT_FALSE(parseUpdateFeed("<rss><channel/></rss>"));
    EXPECT_FALSE(parseUpdateFeed("<releases><release version='1'>"));
    EXPECT_FALSE(parseUpdateFeed(""));
}

class UpdatePolicyTest : public ::testing::Test
{
protected:
    // The order of these members matters. The settings need the folder's path and the policy needs
    // the settings, and destruction runs in reverse, so the folder goes last.
    kr::test::TempDir dir;
    Defaults settings{"com.quenmoor.Korvane2", dir.path()};
    QDateTime now = utc(2026, 12, 15, 10);
    UpdatePolicy policy{settings, [this] { return now; }};
};

TEST_F(UpdatePolicyTest, FirstStartOfAMajorVersionNeverChecks)
{
    // Asking also records. 3.0 is refused and major 3 is stored, so 3.0.4 is allowed. 4.1 is
    // refused again because 4 is new, and the list becomes 3, 4.
    EXPECT_FALSE(policy.shouldPerformAutomaticUpdateCheck("3.0"));
    EXPECT_EQ(settings.array(kCheckedBeforeKey), Value::Array{Value(int64_t(3))});
    EXPECT_TRUE(policy.shouldPerformAutomaticUpdateCheck("3.0.4"));
    EXPECT_FALSE(policy.shouldPerformAutomaticUpdateCheck("4.1"));
    EXPECT_EQ(settings.array(kCheckedBeforeKey),
              (Value::Array{Value(int64_t(3)), Value(int64_t(4))}));
    // Stored for the next start.
    Defaults again("com.quenmoor.Korvane2", dir.path());
    EXPECT_EQ(again.array(kCheckedBeforeKey).size(), 2u);
}

TEST_F(UpdatePolicyTest, DailyRuleToTheHalfSecond)
{
    EXPECT_TRUE(policy.isAutomaticCheckDue()) << "no check made yet";
    struct Case
    {
        qint64 msAgo;
        bool due;
    };
    // A day is 86400000 ms. Half a second short of it already counts as due, a full second short
    // doesn't.
    for (const auto &c : {Case{86399000, false},
                          Case{86399500, true},
                          Case{86400000, true},
                          Case{1000, false},
                          Case{3 * 86400000LL, true}}) {
        // Dates are stored as seconds in a double. Dividing by 1000.0 keeps the half second that
        // the 86399500 row depends on.
        settings.set(
            kLastCheckKey,
            Value(Value::Date::fromUnixTime(double(now.toMSecsSinceEpoch() - c.msAgo) / 1000.0)));
        EXPECT_EQ(policy.isAutomaticCheckDue(), c.due) << c.msAgo;
    }
    // Replaces the three-day-old date left by the last row with the fixture's time, so no time has
    // passed and the check is no longer due.
    policy.recordCheck();
    ASSERT_TRUE(policy.lastCheck());
    EXPECT_EQ(*policy.lastCheck(), now);
    EXPECT_FALSE(policy.isAutomaticCheckDue());
}

TEST_F(UpdatePolicyTest, SkippedVersionIsATextOrNothing)
{
    EXPECT_EQ(policy.skippedVersion(), "");
    // A number under the key reads as nothing skipped, not as the text "3".
    settings.set(kSkippedVersionKey, Value(int64_t(3)));
    EXPECT_EQ(policy.skippedVersion(), "");
    policy.skipVersion("3.2.1");
    EXPECT_EQ(policy.skippedVersion(), "3.2.1");
}

TEST(UpdateToolTip, SentenceOrderFollowsTheLanguage)
{
    const QString privacy = "Anonymous system information is submitted along with update checks.";
    const QString none = "Update check has not been performed.";
    struct Case
    {
        QLocale locale;
        bool privacyFirst;
    };
    for (const auto &c : {Case{QLocale(QLocale::English, QLocale::UnitedStates), false},
                          Case{QLocale(QLocale::Arabic), true},
                          Case{QLocale(QLocale::Hebrew), true},
                          Case{QLocale::c(), true},
                          Case{QLocale(QLocale::German), false}}) {
        const QString tip = checkForUpdateToolTip(std::nullopt, c.locale);
        EXPECT_EQ(tip, c.privacyFirst ? privacy + " " + none : none + " " + privacy)
            << c.locale.name().toStdString();
    }
    const QDateTime when(QDate(2026, 3, 4), QTime(9, 30), Qt::UTC);
    // Only the start, the year and the end are compared, so the test doesn't depend on how the
    // locale writes the rest of the date.
    const QString tip = checkForUpdateToolTip(when, QLocale(QLocale::English));
    EXPECT_TRUE(tip.startsWith("Last check: ")) << tip.toStdString();
    EXPECT_TRUE(tip.contains("2026")) << tip.toStdString();
    EXPECT_TRUE(tip.endsWith(". " + privacy)) << tip.toStdString();
}

} // namespace
} // namespace kr::app::update
