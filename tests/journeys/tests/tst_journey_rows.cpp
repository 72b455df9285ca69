// A journey through the source list while other programs' disks come and
// go: the rows hold still under the user's hand (the pointer over them, a
// button pressed on them), a click takes the row that was under the
// pointer, and with the hand elsewhere the rows in view stay where they
// were on screen.

#include "tests/journeys/journey.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kr::test::journey {
namespace rows {

constexpr uint64_t kRowDiskSize = 16ull << 20;

int loopNumber(const std::string &name)
{
    return std::stoi(name.substr(std::string("loop").size()));
}

// The hand's "rows" answer: the first row in view, the row under the
// pointer and the rows in view.
struct Rows
{
    std::string first, under;
    std::vector<std::string> shown;
};

Rows parseRows(const std::string &answer)
{
    Rows out;
    std::istringstream in(answer);
    std::string word;
    in >> word >> out.first >> word >> out.under >> word;
    while (in >> word)
        out.shown.push_back(word);
    return out;
}

std::string describe(const Rows &r)
{
    std::string s = "first " + r.first + " under " + r.under + " shown";
    for (const std::string &n : r.shown)
        s += " " + n;
    return s;
}

// Every row in view keeps its place on screen: the same medium at each
// position, or the mark of one that has gone.
void expectRowsHeld(const Rows &before, const Rows &after, const std::string &step)
{
    SCOPED_TRACE(step);
    ASSERT_EQ(after.shown.size(), before.shown.size())
        << "before: " << describe(before) << "\nafter:  " << describe(after);
    for (size_t i = 0; i < before.shown.size(); ++i)
        EXPECT_TRUE(after.shown[i] == before.shown[i] || after.shown[i] == "(gone)")
            << "row " << i << " in view moved\nbefore: " << describe(before)
            << "\nafter:  " << describe(after);
}

} // namespace rows

using namespace rows;

TEST_F(JourneyTest, RowsHoldStillUnderThePointerWhileDisksComeAndGo)
{
    // Nine blank disks; the three with the lowest numbers are let go during
    // the journey (other programs' disks going), and new ones come at their
    // numbers, which sort above the rows the user aims at.
    std::vector<Disk *> disks;
    for (int i = 0; i < 9; ++i)
        disks.push_back(&makeDisk(kRowDiskSize));
    ASSERT_FALSE(HasFailure());
    std::sort(disks.begin(), disks.end(), [](const Disk *a, const Disk *b) {
        return loopNumber(a->name()) < loopNumber(b->name());
    });
    const std::vector<Disk *> going(disks.begin(), disks.begin() + 3);
    // Let go when the number one of them freed was taken meanwhile by
    // another program on this machine, to free another.
    const std::vector<Disk *> spares(disks.begin() + 3, disks.begin() + 7);
    size_t nextSpare = 0;
    Disk &target = *disks[8];
    Disk &pressed = *disks[7];
    int newcomers = 0;
    // Another program's disk goes; a new one comes at a number below
    // `below`: the one freed last, else any free one; failing both, another
    // of the journey's disks below is let go for it.
    std::string freed;
    auto go = [&](Disk &leaving, Program *p) {
        freed = leaving.path();
        const std::string name = leaving.name();
        EXPECT_TRUE(leaving.loop->detach().ok());
        p->must("wait-unlisted " + name + "|60");
    };
    auto come = [&](int below, Program *p) -> std::string {
        auto disk = std::make_unique<Disk>();
        disk->image = m_root.file("newcomer" + std::to_string(newcomers++) + ".img");
        EXPECT_TRUE(makeSparseImage(disk->image, kRowDiskSize));
        while (!disk->loop) {
            std::vector<std::string> candidates{freed};
            for (int n = 0; n < below; ++n)
                candidates.push_back("/dev/loop" + std::to_string(n));
            for (const std::string &device : candidates) {
                const std::string sys = "/sys/block/" + device.substr(5);
                if (device != freed
                    && (!std::filesystem::exists(sys) || std::filesystem::exists(sys + "/loop")))
                    continue;
                LoopOptions options;
                options.device = device;
                auto loop = LoopDevice::attach(disk->image, options);
                if (!loop)
                    continue;
                disk->loop = std::make_unique<LoopDevice>(std::move(*loop));
                break;
            }
            if (disk->loop || nextSpare == spares.size())
                break;
            go(*spares[nextSpare++], p);
        }
        if (!disk->loop) {
            ADD_FAILURE() << "no free loop device below loop" << below;
            return {};
        }
        const std::string name = disk->name();
        m_disks.push_back(std::move(disk));
        p->must("wait-listed " + name + "|60");
        return name;
    };

    Program *p = startProgram();
    ASSERT_TRUE(p);
    p->must("tool Initialize");

    // A click on its way: the pointer rests on a row while a new disk comes
    // at a lower number (one another program let go just before); the rows
    // in view stay, and the click takes the row that was under the pointer.
    go(*going[0], p);
    p->must("point " + target.name());
    const Rows aimed = parseRows(p->must("rows"));
    ASSERT_EQ(aimed.under, target.name()) << describe(aimed);
    const std::string first = come(loopNumber(target.name()), p);
    ASSERT_FALSE(first.empty());
    ASSERT_LT(loopNumber(first), loopNumber(target.name()));
    const Rows held = parseRows(p->must("rows"));
    EXPECT_EQ(held.under, target.name()) << describe(held);
    expectRowsHeld(aimed, held, "pointer resting on " + target.name());
    p->must("pointer click");
    EXPECT_EQ(p->must("selected"), target.name());

    // A press in progress: the button is down on a row while a disk above
    // it comes, and the hand moves a little before it lets go; the pressed
    // row stays under it and stays chosen.
    p->must("pointer away");
    go(*going[1], p);
    p->must("point " + pressed.name());
    const Rows before = parseRows(p->must("rows"));
    ASSERT_EQ(before.under, pressed.name()) << describe(before);
    p->must("pointer down");
    EXPECT_EQ(p->must("selected"), pressed.name());
    const std::string second = come(loopNumber(pressed.name()), p);
    ASSERT_FALSE(second.empty());
    p->must("pointer nudge");
    const Rows during = parseRows(p->must("rows"));
    p->must("pointer up");
    EXPECT_EQ(during.under, pressed.name()) << describe(during);
    expectRowsHeld(before, during, "button down on " + pressed.name());
    EXPECT_EQ(p->must("selected"), pressed.name());

    // The hand elsewhere: what was held back comes, and the rows in view
    // keep their places on screen when a disk above them goes and another
    // comes.
    p->must("pointer away");
    go(*going[2], p);
    const Rows settled = parseRows(p->must("rows"));
    for (const std::string &row : settled.shown)
        EXPECT_NE(row, "(gone)") << "a gone disk's row stayed after the hand left: "
                                 << describe(settled);
    const std::string third = come(loopNumber(pressed.name()), p);
    ASSERT_FALSE(third.empty());
    const Rows after = parseRows(p->must("rows"));
    EXPECT_EQ(after.first, settled.first) << "the list scrolled: " << describe(after);
    EXPECT_EQ(p->must("selected"), pressed.name());
    EXPECT_TRUE(agentRunning()) << "KRAgent " << m_agentEnd;
}

} // namespace kr::test::journey
