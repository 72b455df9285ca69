/*
 * Tests when the controller checks by itself and how its properties announce changes, against a
 * local server that serves an empty feed. The clock stands still at now and the settings live in
 * the test's own folder, so repeated calls of startAndCountChecks act as successive starts of one
 * installation. Checks are counted by the requests the server received.
 */
#include "app/update/tests/updatetestkit.h"
#include "app/update/updatecontroller.h"
#include "app/web/tests/localhttpserver.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace kr::app::update {
namespace {

using kr::test::HttpAnswer;
using kr::test::LocalHttpServer;
using namespace kr::app::update::test;

class UpdateControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureQtApplication();
        bundle = dir.file("Korvane.app");
        makeBundle(bundle, {.version = "3.0"});
        ASSERT_TRUE(server.start());
        // A readable feed without releases: a check succeeds and has nothing to offer.
        server.setAnswers({{HttpAnswer::Reply, 200, "<releases/>"}});
    }

    // One start of the application: a fresh controller over the stored
    // settings, the launch's automatic check, the event loop until the
    // check (if any) ended.
    int startAndCountChecks()
    {
        auto settings = std::make_shared<Defaults>("com.quenmoor.Korvane2", dir.file("prefs"));
        // Turns automatic checks on for this start; the settings object is new each time, so the
        // default is registered again.
        settings->registerDefaults({{kDontAskConnectKey, Value(true)}});
        settings->set(kFeedURLKey, Value(server.url("/feed.xml").toString().toStdString()));
        UpdateHooks h;
        h.applicationVersion = [] { return std::string("3.0"); };
        h.clock = [this] { return now; };
        h.isToolRunning = [this] { return toolRunning; };
        h.scheduleAppStats = [this] { ++stats; };
        UpdateController c(settings, bundle, h);
        c.configureUpdater();
        // The server's list grows over all starts of a test, so only the difference belongs to
        // this one.
        const int before = server.requests().size();
        c.performAutomaticUpdateCheck();
        // When no check was started this holds at once and the difference is 0.
        EXPECT_TRUE(waitFor([&] { return !c.updater()->updateInProgress(); }));
        return server.requests().size() - before;
    }

    void lastCheckAgo(qint64 ms)
    {
        Defaults settings("com.quenmoor.Korvane2", dir.file("prefs"));
        // The milliseconds are kept as a fraction of a second: 86399500 gives a date 86399.5 s
        // before now, which the daily rule's test depends on.
        settings.set(
            kLastCheckKey,
            Value(Value::Date::fromUnixTime(double(now.toMSecsSinceEpoch() - ms) / 1000.0)));
        ASSERT_TRUE(settings.synchronize());
    }

    kr::test::TempDir dir;
    std::string bundle;
    LocalHttpServer server;
    QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(10, 0), Qt::UTC);
    bool toolRunning = false;
    int stats = 0;
};

TEST_F(UpdateControllerTest, FirstStartChecksNothingLaterStartsFollowTheDailyRule)
{
    // The first start only leaves its mark, a single 3 while the version is "3.0", and asks for no
    // statistics.
    EXPECT_EQ(startAndCountChecks(), 0);
    EXPECT_EQ(Defaults("com.quenmoor.Korvane2", dir.file("prefs")).array(kCheckedBeforeKey),
              Value::Array{Value(int64_t(3))});
    EXPECT_EQ(stats, 0);
    EXPECT_EQ(startAndCountChecks(), 1) << "no check was made yet";
    EXPECT_EQ(stats, 1);
    // The limit is expected between 86399.0 s and 86399.5 s: a whole second short of a day is too
    // early, half a second short already counts as a day.
    lastCheckAgo(86399000);
    EXPECT_EQ(startAndCountChecks(), 0);
    lastCheckAgo(86399500);
    EXPECT_EQ(startAndCountChecks(), 1);
    lastCheckAgo(86400000);
    EXPECT_EQ(startAndCountChecks(), 1);
    // Matches the three starts that made a check; the first start and the one at 86399 s made
    // none.
    EXPECT_EQ(stats, 3);
}

TEST_F(UpdateControllerTest, PropertiesAnnounceTheirChanges)
{
    auto settings = std::make_shared<Defaults>("com.quenmoor.Korvane2", dir.file("prefs"));
    settings->set(kFeedURLKey, Value(server.url("/feed.xml").toString().toStdString()));
    UpdateHooks h;
    h.isToolRunning = [this] { return toolRunning; };
    h.clock = [this] { return now; };
    // Fixed, so the expected English texts do not depend on the machine's locale.
    h.locale = [] { return QLocale(QLocale::English); };
    UpdateController c(settings, bundle, h);
    EXPECT_FALSE(c.versionCheckInProgress());
    // The property is worked out when it is read and takes in the tool hook, so it follows
    // toolRunning without a check.
    toolRunning = true;
    EXPECT_TRUE(c.versionCheckInProgress());
    toolRunning = false;
    EXPECT_TRUE(c.checkForUpdateToolTip().startsWith("Update check has not been performed."));
    EXPECT_EQ(c.checkForUpdateTitle(), "Check for updates automatically");

    int progress = 0, tips = 0, automatic = 0;
    QObject::connect(&c, &UpdateController::versionCheckInProgressChanged, [&] { ++progress; });
    QObject::connect(&c, &UpdateController::checkForUpdateToolTipChanged, [&] { ++tips; });
    QObject::connect(&c, &UpdateController::automaticallyChecksChanged, [&] { ++automatic; });
    c.checkForUpdate(false);
    // The answer arrives through the event loop, so the check is still open right after the call.
    EXPECT_TRUE(c.versionCheckInProgress());
    ASSERT_TRUE(waitFor([&] { return !c.versionCheckInProgress(); }));
    // At least one signal for the start and one for the end; further ones are allowed.
    EXPECT_GE(progress, 2);
    EXPECT_EQ(tips, 1);
    EXPECT_TRUE(c.checkForUpdateToolTip().startsWith("Last check: "));

    EXPECT_FALSE(c.automaticallyChecks());
    // setProperty returns true only for a declared, writable property, so this tests the
    // declaration as well as the setter.
    EXPECT_TRUE(c.setProperty("automaticallyChecks", true));
    EXPECT_EQ(automatic, 1);
    // Read through a new Defaults object, so the value must already have reached the store.
    EXPECT_TRUE(Defaults("com.quenmoor.Korvane2", dir.file("prefs")).boolean(kDontAskConnectKey));
    c.setAutomaticallyChecks(false);
    EXPECT_EQ(automatic, 2);
    EXPECT_FALSE(c.property("automaticallyChecks").toBool());
}

} // namespace
} // namespace kr::app::update
