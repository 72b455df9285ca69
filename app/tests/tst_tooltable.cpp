// The tool table and the media selection test: the thirteen tools in order,
// the perform animations, the file tools, and which media each tool may
// take, over a simulated machine.

#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/performanimationcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolinterface.h"
#include "app/tooltable.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

// Tools are found by position throughout the program's tests, so the order is checked along with
// the values. The perform controllers and file tools are compared as pointers: they must be the
// very objects of the table, not equal copies.
TEST(ToolTable, ThirteenToolsInOrderWithTheirIdentifiersMasksAndAnimations)
{
    AppFixture f;
    MainWindowController &w = f.window();
    const auto &tools = w.tools();
    // Stops the test here on a wrong count, since the loop below indexes up to 12.
    ASSERT_EQ(tools.size(), 13u);
    struct Row
    {
        const char *title;
        const char *uuid;
        uint32_t mask;
        const char *animation;
        const char *nib;
    };
    // The trademark sign is not ASCII, so these two titles are built from the character code.
    // Their rows carry a null title, and the loop picks the right one by index: 2 for Lorvex,
    // otherwise Vigilor.
    const QString lorvex = QString("Lorvex") + QChar(0x2122);
    const QString vigilor = QString("Vigilor") + QChar(0x2122);
    // clang-format off
    const Row rows[] = {
        {"Information", "C72F1147-F31C-438E-95A9-772B89DE9550", 0x8000701F, "", "AniDrivedetails"},
        {"Defrag", "F3123E33-FD3C-4232-8E22-D67A9E507E05", 0x00018802, "defrag", "AniDefrag"},
        {nullptr, "8AFB0F51-E193-4DDA-B6AA-C1224789F555", 0x20004A80, "", "AniRecoverSpace"},
        {"Repair", "E1DF596A-21AC-4692-B800-E3CDC9BDE195", 0x00004802, "", "AniRepair"},
        {"Scan", "09CF171A-391F-4DDD-BAA5-1E35737A3D1E", 0x0001941F, "scan", "AniScan"},
        {nullptr, "0FECDD36-5C48-46BB-A54E-4C920243DEBB", 0x40000000, "", "AniVigilor"},
        {"Integrity Check", "9EBB4935-A1E4-4288-9718-878C29B13385", 0x0001840B, "", "AniIntegrity"},
        {"Initialize", "CCEA95B3-6470-459D-9B89-FAFBAE636146", 0x00018009, "", "AniInitialize"},
        {"Repartition", "DDF0E6EA-F6C7-4FD5-BAD0-239712A64903", 0x00018001, "", "AniRepartition"},
        {"Duplicate", "11C93D55-906E-433B-BE54-AD7F6EF1CFDA", 0x0001E01B, "duplicate", "AniDuplicate"},
        {"Shred", "22EEF053-56E8-4474-B039-7FED60E0D95B", 0x000088EB, "shred", "AniShred"},
        {"Benchtest", "7A8DD5B3-ADC0-40FA-B3B9-7933E9A565A4", 0x0001840B, "", "AniBenchmark"},
        {"Sector Edit", "8CBE8A5B-DE6F-48FC-BC97-001D548DDEBE", 0x0001812B, "", "AniSectedit"},
    };
    // clang-format on
    for (int i = 0; i < 13; ++i) {
        SCOPED_TRACE(i);
        const Row &row = rows[i];
        ToolController *tool = tools[size_t(i)];
        QString title = row.title ? QString(row.title) : (i == 2 ? lorvex : vigilor);
        EXPECT_EQ(tool->title(), title);
        EXPECT_EQ(tool->uuid(), row.uuid);
        EXPECT_EQ(tool->deviceMask(), row.mask);
        EXPECT_EQ(tool->nibName(), row.nib);
        EXPECT_FALSE(tool->description().isEmpty());
        // An empty animation name stands for a tool without a perform controller, and then the
        // pointer must be null. Otherwise the assertion guards the access that follows.
        if (*row.animation) {
            ASSERT_TRUE(tool->performAC());
            EXPECT_EQ(tool->performAC()->qcName(), row.animation);
        } else {
            EXPECT_FALSE(tool->performAC());
        }
    }
    // The perform controllers are made first, in their own order.
    ASSERT_EQ(w.performControllers().size(), 4u);
    const char *order[] = {"duplicate", "shred", "scan", "defrag"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(w.performControllers()[size_t(i)]->qcName(), order[i]);
    // The two orders differ, so the links are checked one by one: the first controller made
    // belongs to Duplicate at index 9, the last to Defrag at index 1.
    EXPECT_EQ(tools[9]->performAC(), w.performControllers()[0].get());
    EXPECT_EQ(tools[10]->performAC(), w.performControllers()[1].get());
    EXPECT_EQ(tools[4]->performAC(), w.performControllers()[2].get());
    EXPECT_EQ(tools[1]->performAC(), w.performControllers()[3].get());

    const auto &fileTools = w.fileTools();
    ASSERT_EQ(fileTools.size(), 3u);
    EXPECT_EQ(fileTools[0], tools[2]);
    EXPECT_EQ(fileTools[1], tools[10]);
    EXPECT_EQ(fileTools[2], tools[12]);
    EXPECT_EQ(w.currentToolAbilities(), 0u) << "the main menu takes nothing";
    // Its mask in the table is 0x40000000, which is the disabled bit and nothing else.
    EXPECT_TRUE(tools[5]->disabled()) << "Vigilor starts disabled";
}

// The disabled state lives in the device mask as bit 0x40000000. Scan goes from 0x0001941F to
// 0x4001941F and back, so the bits that say which media it takes survive being switched off and
// on.
TEST(ToolTable, DisabledFlagOnlyTouchesItsBit)
{
    AppFixture f;
    ToolController *scan = f.window().tools()[4];
    scan->setDisabled(true);
    EXPECT_EQ(scan->deviceMask(), 0x4001941Fu);
    EXPECT_TRUE(scan->disabled());
    scan->setDisabled(false);
    EXPECT_EQ(scan->deviceMask(), 0x0001941Fu);
}

namespace {

// Which tools take which medium of the simulated machine, tools in table
// order: Information, Defrag, Lorvex, Repair, Scan, Vigilor, Integrity,
// Initialize, Repartition, Duplicate, Shred, Benchtest, Sector Edit.
struct SelectRow
{
    // The name by which the fixture looks up the medium. The text after it only labels failures.
    const char *medium;
    const char *what;
    // The position in the string is the index in the tool table. The row of sdb2, "YYYYY.Y..YYYY",
    // says that Vigilor, Initialize and Repartition (5, 7 and 8) refuse the HFS+ volume and the
    // others take it. A change in the order of the tools means reordering each string.
    const char *tools; // 13 characters, 'Y' or '.'
};

// clang-format off
const SelectRow kSelectable[] = {
    {"sda",   "startup drive",                 "Y...Y........"},
    {"sda2",  "startup volume",                "YYYYY.....Y.."},
    {"sde",   "drive of the application",      "Y...Y........"},
    {"sde1",  "application volume",            "YYYYY.....Y.."},
    {"sr0",   "read-only optical drive",       "Y...Y....Y..."},
    {"md0",   "virtual drive on the RAID bus", "Y...Y.YYYYYYY"},
    {"loop0", "virtual drive, disk image",     "Y......YYYY.Y"},
    {"sdd",   "unformatted MBR drive",         "Y...Y.YY.YYYY"},
    {"sdc",   "drive holding a RAID member",   "Y...Y........"},
    {"sdf",   "sparse (Drobo) drive",          "Y........Y..."},
    {"sdg1",  "volume hidden from the UI",     "Y............"},
    {"sdb2",  "HFS+ volume",                   "YYYYY.Y..YYYY"},
    {"sdb3",  "ext4 volume (base panes)",      "............."},
};
// clang-format on

} // namespace

TEST(MediaSelection, EveryToolAgainstTheSimulatedMachine)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    // This has to come before the first prepareTool, while no tool is current. The same volume is
    // accepted by Information as soon as the loop starts.
    EXPECT_FALSE(w.isMediaSelectable(f["sdb2"])) << "nothing is selectable on the main menu";
    for (int tool = 0; tool < 13; ++tool) {
        // The answer depends on the current tool, so each one is made current before the media are
        // asked about. The assertion makes sure the switch took place; otherwise the rows would be
        // compared with the wrong column.
        w.prepareTool(tool);
        ASSERT_EQ(w.currentTool(), w.tools()[size_t(tool)]);
        for (const SelectRow &row : kSelectable) {
            SCOPED_TRACE(std::string(row.medium) + " (" + row.what + ") in tool "
                         + w.tools()[size_t(tool)]->title().toStdString());
            media::MediaPtr m = f[row.medium];
            ASSERT_TRUE(m);
            EXPECT_EQ(w.isMediaSelectable(m), row.tools[tool] == 'Y');
            // The selection hook of the window has to agree with the test itself, for refusals as
            // well as acceptances.
            EXPECT_EQ(w.shouldSelectMedia(m), w.isMediaSelectable(m));
        }
    }
}

// The hidden volume sdg1 is the telling case, because Information is the one tool that takes it.
// Disabling must override even that, and enabling again must bring it back without another
// prepareTool.
TEST(MediaSelection, ADisabledToolRefusesEverythingInformationToo)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    w.prepareTool(0);
    ASSERT_TRUE(w.isMediaSelectable(f["sdg1"]));
    w.setToolEnabled(kInformationToolID, false);
    EXPECT_TRUE(w.tools()[0]->disabled());
    for (const SelectRow &row : kSelectable)
        EXPECT_FALSE(w.isMediaSelectable(f[row.medium])) << row.medium;
    w.setToolEnabled(kInformationToolID, true);
    EXPECT_TRUE(w.isMediaSelectable(f["sdg1"]));
}

TEST(MediaSelection, ADriveForAToolWithoutDrivesPassesOnlyThroughThePane)
{
    // A pane that takes anything as a volume.
    struct OpenPane : ToolDelegate
    {
        // Only the volume question is answered. A drive that gets through therefore passed as a
        // volume, not because the pane supports drives.
        bool supportsVolume(const media::MediaPtr &) const override { return true; }
    };
    // Registered before the fixture builds the window, so the pane is there whenever the Defrag
    // interface is first asked for.
    ToolInterfaceRegistry::registerInterface("AniDefrag", [](ToolInterface &) {
        return std::optional<PaneParts>(PaneParts{new OpenPane, nullptr});
    });
    AppFixture f(true);
    MainWindowController &w = f.window();
    w.prepareTool(1);
    EXPECT_TRUE(w.isMediaSelectable(f["sdb"])) << "accepted by the pane, Defrag has volumes";
    // In the pane's eyes sda is as good as sdb, so this refusal must come from a check that the
    // pane cannot override.
    EXPECT_FALSE(w.isMediaSelectable(f["sda"])) << "still refused as the startup drive";
    w.prepareTool(8);
    EXPECT_FALSE(w.isMediaSelectable(f["sdb3"])) << "Repartition takes no volumes";
    // The registry is shared by the whole process, so the pane has to go or later tests would find
    // it under Defrag.
    ToolInterfaceRegistry::unregisterInterface("AniDefrag");
}

TEST(MediaSelection, EnablingByIdentifierReloadsOnlyForTheCurrentTool)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    w.prepareTool(4);
    int driveResets = 0, volumeResets = 0;
    // Connected after prepareTool, so that resets caused by choosing the tool are not counted.
    QObject::connect(w.driveModel(), &QAbstractItemModel::modelReset, [&] { ++driveResets; });
    QObject::connect(w.volumeModel(), &QAbstractItemModel::modelReset, [&] { ++volumeResets; });
    std::vector<uint32_t> before;
    for (ToolController *t : w.tools())
        before.push_back(t->deviceMask());

    // An identifier that no tool has must be ignored: the masks stay as they were and neither
    // table is reloaded.
    w.setToolEnabled("00000000-0000-0000-0000-000000000000", false);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(w.tools()[i]->deviceMask(), before[i]);
    EXPECT_EQ(driveResets + volumeResets, 0);

    w.setToolEnabled(kDefragToolID, false); // not the current tool
    EXPECT_TRUE(w.tools()[1]->disabled());
    // Neither counter can go down, so a sum of zero means that both are zero.
    EXPECT_EQ(driveResets + volumeResets, 0);

    w.setToolEnabled("09CF171A-391F-4DDD-BAA5-1E35737A3D1E", false); // Scan, current
    // Exactly one reset each: the tables have to show the new state, but must not be rebuilt
    // twice.
    EXPECT_EQ(driveResets, 1);
    EXPECT_EQ(volumeResets, 1);
    // Scan takes the startup drive while it is enabled, so this refusal is due to the switch just
    // made.
    EXPECT_FALSE(w.isMediaSelectable(f["sda"]));
    // Vigilor starts out disabled, so this is a real change, and it also shows that a tool can be
    // enabled while another one is current.
    w.setToolEnabled(kVigilorToolID, true);
    EXPECT_FALSE(w.tools()[5]->disabled());
}
