/*
 * Checks how progress samples become a phrase for the time left. Two tables pin the wording, one
 * with each looked-up text put in angle brackets and one in plain English. Most of the tests after
 * them feed samples to an estimate, move a fake clock by hand between the calls and read the
 * phrase back, because the result depends on both the order of the calls and the time between
 * them. The last test alone runs on the default clock.
 */
#include "app/tools/elapsedtime/elapsedtime.h"
#include "platform/hooks.h"

#include <gtest/gtest.h>

using kr::app::KRElapsedTime;

namespace {

// A clock the test moves by hand; starts well above 0.
struct FakeClock
{
    double now = 1000.0;
    KRElapsedTime::Clock clock()
    {
        // The returned function holds a pointer to this object, so the clock must stay in place
        // and outlive the estimate; the tests declare it first, which destroys it last.
        return [this] { return now; };
    }
};

// Marks every looked-up text, so a test sees which template built a phrase.
class MarkedStrings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Nested brackets show that the duration is a looked-up text of its own, placed inside the
        // looked-up phrase.
        kr::setLocalizedStringHook(
            [](std::string_view english) { return "<" + std::string(english) + ">"; });
    }
    // An empty hook ends the marking, so that brackets do not turn up in the plain English tests
    // of the same process.
    void TearDown() override { kr::setLocalizedStringHook({}); }
};

const std::string kEstimating = "Estimating\u2026";

} // namespace

TEST_F(MarkedStrings, PhraseTemplatesAndArguments)
{
    struct Case
    {
        uint64_t seconds;
        std::string phrase;
    };
    // Below an hour, minutes are cut: 120 s and 150 s both give 2. From an hour up, the smaller
    // unit is rounded, and left out below one and a half: 3690 s leaves 90 s after the hour and
    // gives 2 minutes, 3665 s leaves 65 s and gives none. Rounding does not carry: 7180 s leaves
    // 3580 s, or 59.67 minutes, hence "1 hour, 60 minutes".
    const Case cases[] = {
        {90, "<less than one minute remaining>"},
        {119, "<less than one minute remaining>"},
        {120, "<about <2 minutes> remaining>"},
        {150, "<about <2 minutes> remaining>"},
        {3599, "<about <59 minutes> remaining>"},
        {3600 + 65, "<about <1 hour> remaining>"},
        {3600 + 90, "<about <1 hour, 2 minutes> remaining>"},
        {7180, "<about <1 hour, 60 minutes> remaining>"},
        {7200 + 90, "<about <2 hours, 2 minutes> remaining>"},
        {7200 + 89, "<about <2 hours> remaining>"},
        {86400, "<about <1 day> remaining>"},
        {86400 + 5400, "<about <1 day, 2 hours> remaining>"},
        {171900, "<about <1 day, 24 hours> remaining>"},
        {2 * 86400 + 1000, "<about <2 days> remaining>"},
        {3 * 86400 + 5 * 3600 + 1800, "<about <3 days, 6 hours> remaining>"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KRElapsedTime::phraseForSeconds(c.seconds), c.phrase) << c.seconds;
    }
}

TEST(ElapsedTime, EnglishPhrasesOfThePartsTable)
{
    struct Case
    {
        uint64_t seconds;
        const char *phrase;
    };
    const Case cases[] = {
        {90, "less than one minute remaining"},
        {150, "about 2 minutes remaining"},
        {3665, "about 1 hour remaining"},
        {7290, "about 2 hours, 2 minutes remaining"},
        {91800, "about 1 day, 2 hours remaining"},
        {173800, "about 2 days remaining"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KRElapsedTime::phraseForSeconds(c.seconds), c.phrase) << c.seconds;
    }
}

TEST(ElapsedTime, MeanOfRatesEstimatesAndSentence)
{
    FakeClock clock;
    KRElapsedTime estimate(clock.clock());
    EXPECT_EQ(estimate.stringValue(), kEstimating);
    EXPECT_EQ(estimate.sentenceValue(), kEstimating + ".");

    estimate.addUnitSample(0, 1600);
    EXPECT_EQ(estimate.stringValue(), kEstimating) << "a first sample makes no phrase";
    clock.now += 1.5; // one whole second: rate 10 units/s
    // The total falls from 1600 to 1510 to leave 1500 units: what is left is counted from the
    // total of the current sample.
    estimate.addUnitSample(10, 1510);
    // 1500 left at 10/s: 150 s.
    EXPECT_EQ(estimate.stringValue(), "about 2 minutes remaining");
    EXPECT_EQ(estimate.sentenceValue(), "About 2 minutes remaining.");

    // Second interval 2 s (truncated from 2.9) with 50 units: rate 25; mean
    // (10 + 25) / 2 = 17 (integer); 1000 - 60 = 940 left / 17 = 55 s.
    clock.now += 2.9;
    estimate.addUnitSample(60, 1000);
    EXPECT_EQ(estimate.stringValue(), "less than one minute remaining");
}

TEST(ElapsedTime, SampleWithinASecondChangesNothing)
{
    FakeClock clock;
    KRElapsedTime estimate(clock.clock());
    estimate.addUnitSample(100, 100000);
    clock.now += 0.99;
    // Were these 5000 units kept, the later sample of 300 would be a step back, and an unsigned
    // difference would wrap.
    estimate.addUnitSample(5000, 100000);
    EXPECT_EQ(estimate.stringValue(), kEstimating);
    EXPECT_EQ(estimate.lastUnit(), 100u) << "the ignored sample's units are not kept";
    EXPECT_EQ(estimate.lastSampleUpdate(), 1000.0);
    // Measured from the last accepted sample: 1.5 s after it, 1 whole
    // second, 200 units: 99700 left at 200/s = 498 s = 8 minutes.
    clock.now = 1001.5;
    estimate.addUnitSample(300, 100000);
    EXPECT_EQ(estimate.stringValue(), "about 8 minutes remaining");
}

TEST(ElapsedTime, NoProgressGivesLessThanOneMinute)
{
    FakeClock clock;
    KRElapsedTime estimate(clock.clock());
    estimate.addUnitSample(5, 1000000);
    for (int i = 0; i < 3; ++i) {
        clock.now += 2;
        // Each interval has a rate of 0, so there is nothing to divide by; the shortest phrase is
        // expected, not the placeholder.
        estimate.addUnitSample(5, 1000000);
        EXPECT_EQ(estimate.stringValue(), "less than one minute remaining");
    }
}

TEST(ElapsedTime, OverallRateSinceFirstCall)
{
    FakeClock clock;
    KRElapsedTime estimate(clock.clock());
    estimate.setUnitSample(40, 100); // the start; its units are not recorded
    clock.now += 0.5;
    estimate.setUnitSample(10, 100);
    EXPECT_EQ(estimate.stringValue(), kEstimating) << "under a second after the start";
    clock.now += 99.5;
    estimate.setUnitSample(0, 100);
    EXPECT_EQ(estimate.stringValue(), kEstimating) << "0 done never makes a phrase";
    // 100 s for 25 %: 4 s per percent, 75 left: 300 s.
    estimate.setUnitSample(25, 100);
    EXPECT_EQ(estimate.stringValue(), "about 5 minutes remaining");
    // Measured from the first call, on every call.
    clock.now += 0.1;
    // Only 0.1 s after the previous call, yet it counts: half done in 100.1 s leaves as long
    // again, below the 120 s from which minutes are named.
    estimate.setUnitSample(50, 100);
    EXPECT_EQ(estimate.stringValue(), "less than one minute remaining") << "100.1 s left";
}

TEST(ElapsedTime, ResetMakesTheNextSampleAFirstOne)
{
    FakeClock clock;
    KRElapsedTime estimate(clock.clock());
    estimate.addUnitSample(0, 10000);
    clock.now += 1;
    estimate.addUnitSample(100, 10000);
    // 9900 units at 100/s are 99 s, which makes a phrase; without one, the check after reset()
    // would prove nothing.
    ASSERT_NE(estimate.stringValue(), kEstimating);
    estimate.reset();
    EXPECT_EQ(estimate.stringValue(), kEstimating);
    EXPECT_EQ(estimate.lastSampleUpdate(), 0.0);
    clock.now += 5;
    // Without the reset this would close an interval of 5 s and 100 units and make a phrase.
    estimate.addUnitSample(200, 10000);
    EXPECT_EQ(estimate.stringValue(), kEstimating) << "first sample after reset";
    EXPECT_EQ(estimate.lastUnit(), 200u);
    clock.now += 1;
    estimate.addUnitSample(300, 10000); // 100/s, 9700 left: 97 s
    EXPECT_EQ(estimate.stringValue(), "less than one minute remaining");
}

TEST(ElapsedTime, DefaultClockReadsAboveZero)
{
    KRElapsedTime estimate;
    estimate.addUnitSample(1, 2);
    EXPECT_GT(estimate.lastSampleUpdate(), 0.0);
}
