// The pane's transitions as pure functions: the end frames of each, the
// flying name's path and opacity, and the archive animation's text.

#include "app/spacerecovery/transitions.h"

#include <gtest/gtest.h>

namespace kr::rstransitions {
namespace {

const RSFrame kTool{0, 100, 600, 300}; // T
const RSFrame kDevice{0, 20, 600, 80}; // D below it

TEST(RecoverSpaceTransitions, EachMovesItsViewsToTheTablesFrames)
{
    struct Case
    {
        const char *name;
        RSTransitionFrames frames;
        RSFrame tool, device;
    };
    const Case cases[] = {
        {"options", toOptionsView(kTool, kDevice), {0, 100, 600, 380}, {0, 100, 600, 80}},
        {"summary", toSummaryView(kTool, kDevice), {0, 100, 600, 220}, {0, -60, 600, 80}},
        {"content up", contentUp(kTool, kDevice), {0, 100, 600, 380}, {0, 100, 600, 80}},
        {"archive", toArchive(kTool, kDevice), {0, -200, 600, 300}, {0, -280, 600, 80}},
        {"delete", toDelete(kTool, kDevice), {0, 180, 600, 220}, {0, 100, 600, 80}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.frames.tool.to, c.tool);
        EXPECT_EQ(c.frames.device.to, c.device);
    }
    // The archive backdrop starts above D, as tall as T less D, and moves
    // down with T.
    const auto archive = toArchive(kTool, kDevice);
    EXPECT_EQ(archive.archive.from, (RSFrame{0, 100, 600, 220}));
    EXPECT_EQ(archive.archive.to, (RSFrame{0, -200, 600, 220}));
    // The delete panel is first placed below T.
    EXPECT_EQ(toDelete(kTool, kDevice).device.from, (RSFrame{0, 20, 600, 80}));
}

TEST(RecoverSpaceTransitions, ReturnsUndoTheirWayOut)
{
    // Back from the search: only when D was moved up.
    const auto up = contentUp(kTool, kDevice);
    const auto back = toMainView(up.tool.to, up.device.to, 100);
    EXPECT_EQ(back.tool.to, kTool);
    EXPECT_EQ(back.device.to, kDevice);
    const auto stays = toMainView(kTool, kDevice, 100);
    EXPECT_EQ(stays.tool.to, kTool);
    EXPECT_EQ(stays.device.to, kDevice);

    // Back from the archive: T comes up from below D, D and A move up by A's
    // height.
    const auto out = toArchive(kTool, kDevice);
    const auto in = toMainViewFromArchive(out.tool.to, out.device.to, out.archive.to);
    EXPECT_EQ(in.tool.from, (RSFrame{0, -500, 600, 220}));
    EXPECT_EQ(in.tool.to, (RSFrame{0, -280, 600, 220}));
    EXPECT_EQ(in.device.to, (RSFrame{0, -60, 600, 80}));
    EXPECT_EQ(in.archive.to, (RSFrame{0, 20, 600, 220}));

    // Back from the removal: two stages ending with T where it was, one
    // panel height lower, and D placed above it again.
    const auto del = toDelete(kTool, kDevice);
    const auto stages = toMainViewFromDelete(del.tool.to, del.device.to);
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[0].tool.to, (RSFrame{0, 100, 600, 300}));
    EXPECT_EQ(stages[0].device.to, (RSFrame{0, 20, 600, 80}));
    EXPECT_EQ(stages[1].device.from, (RSFrame{0, 400, 600, 80}));
    EXPECT_EQ(stages[1].device.to, (RSFrame{0, 320, 600, 80}));
    EXPECT_EQ(stages[1].tool.to, (RSFrame{0, 100, 600, 220}));
}

TEST(RecoverSpaceTransitions, TheFlyingNameRunsFromStartToEnd)
{
    const RSPoint s{300, 400}, e{20, 50};
    double q = -1;
    EXPECT_EQ(originForProgress(0, s, e, &q), s);
    EXPECT_DOUBLE_EQ(q, 0);
    const RSPoint end = originForProgress(1, s, e, &q);
    EXPECT_DOUBLE_EQ(end.x, e.x);
    EXPECT_NEAR(end.y, e.y, 1e-9);
    EXPECT_NEAR(q, 1, 1e-12);
    // x eases out: past the middle at p = 0.5; q lags behind e.
    const RSPoint half = originForProgress(0.5, s, e, &q);
    EXPECT_DOUBLE_EQ(half.x, 0.75 * e.x + 0.25 * s.x);
    EXPECT_LT(q, 0.75);
    EXPECT_GT(q, 0);
    // Opacity: transparent at both ends, full in between.
    EXPECT_DOUBLE_EQ(flightOpacity(0), 0);
    EXPECT_DOUBLE_EQ(flightOpacity(0.5), 1);
    EXPECT_DOUBLE_EQ(flightOpacity(1), 0);
    EXPECT_NEAR(flightOpacity(0.0835), 0.5, 1e-9);
    // The start is the movie's middle, swaying at most about 40 points.
    const RSFrame movie{10, 20, 400, 300};
    for (double loop = 0; loop < 100; loop += 0.7) {
        const RSPoint start = flightStart(movie, 100, 20, loop);
        EXPECT_NEAR(start.x, 160, 40);
        EXPECT_DOUBLE_EQ(start.y, 160);
    }
    EXPECT_DOUBLE_EQ(flightStart(movie, 100, 20, 0).x, 160);
}

TEST(RecoverSpaceTransitions, TheArchiveTextShowsEightNamesOfTwentyCharacters)
{
    EXPECT_EQ(archiveNamesText({"a", "b"}), "a\nb");
    EXPECT_EQ(archiveNamesText({"abcdefghijklmnopqrstuvwxy"}), "abcdefghijklmnopqrst");
    EXPECT_EQ(archiveNamesText({"\u00e9t\u00e9 \u00e0 la plage, photos du jour"}),
              "\u00e9t\u00e9 \u00e0 la plage, phot");
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back("n" + std::to_string(i));
    EXPECT_EQ(archiveNamesText(twelve), "n0\nn1\nn2\nn3\nn4\nn5\nn6\nn7");
    EXPECT_EQ(archiveNamesText({}), "");
}

} // namespace
} // namespace kr::rstransitions
