// What the Scan tool offers per medium of the simulated machine, and the
// question before a scan.

#include "app/tests/apptest.h"
#include "app/tools/scan/scanselection.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

// Sorts the simulated machine's media by the same properties, in the same order, as
// scanSelectionFor(), and checks what each group is offered. The order matters for a medium that
// is both startup drive and RAID member.
TEST(ScanSelection, ReadOnlyLowPriorityAndHelpTexts)
{
    AppFixture f(true);
    const QString ready = "Korvane is now ready to scan your drive or volume; please click the "
                          "Start button to begin.";
    int startup = 0, raid = 0, readOnly = 0, writable = 0;
    for (const std::string name :
         {"sda", "sda2", "sdb", "sdb2", "sdc", "sdc1", "sdd", "sde", "sdf", "sr0", "md0"}) {
        media::MediaPtr m = f.controller ? f.controller->mediaWithBSDName(name) : nullptr;
        // A name the simulated machine does not know is passed over, so the list may hold more
        // names than it has media.
        if (!m)
            continue;
        const ScanSelection s = scanSelectionFor(*m);
        if (m->containsRoot()) {
            ++startup;
            EXPECT_TRUE(s.readOnlyScan && s.lowpri && !s.choicesEnabled) << name;
            EXPECT_TRUE(s.helpText.startsWith("The selected drive contains the startup volume"))
                << name;
        } else if (m->isRAIDMember()) {
            ++raid;
            EXPECT_TRUE(s.readOnlyScan && s.lowpri && !s.choicesEnabled) << name;
            EXPECT_TRUE(s.helpText.startsWith("The selected drive is part of a software RAID set"))
                << name;
        } else if (!m->isMediaWritable() || m->hasSparseBackingStore()) {
            ++readOnly;
            // Read-only without low priority: these media cannot be written, but they get the same
            // help text as a writable one.
            EXPECT_TRUE(s.readOnlyScan && !s.lowpri && !s.choicesEnabled) << name;
            EXPECT_EQ(s.helpText, ready) << name;
        } else {
            ++writable;
            EXPECT_TRUE(!s.readOnlyScan && !s.lowpri && s.choicesEnabled) << name;
            EXPECT_EQ(s.helpText, ready) << name;
        }
    }
    // Keeps the loop from passing without having checked anything: each of these three groups must
    // have turned up at least once.
    EXPECT_GT(startup, 0);
    EXPECT_GT(readOnly, 0);
    EXPECT_GT(writable, 0);
    EXPECT_TRUE(scanWelcomeText().startsWith("Welcome to the Scan tool."));
}

TEST(ScanSelection, QuestionBeforeAScan)
{
    EXPECT_FALSE(scanQuestion(false, false).has_value()) << "nothing that writes: no question";
    const auto extended = scanQuestion(false, true);
    // Stops the test here if there is no question, before the lines below dereference it.
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->title, "Continue With Scan?");
    EXPECT_EQ(extended->okTitle, "Scan");
    EXPECT_TRUE(extended->message.isEmpty()) << "the sheet's default description";
    const QString spare = "To spare a bad block, Korvane must write data to the drive. This will "
                          "most likely result in volume or data corruption if a bad block is "
                          "found and spared.";
    EXPECT_EQ(scanQuestion(true, false)->message, spare);
    // With both choices on, the sparing text comes first and the extended-scan text follows after
    // a single blank.
    EXPECT_EQ(scanQuestion(true, true)->message,
              spare
                  + " In addition, an extended scan may cause corruption if the computer is "
                    "turned off or a disk error is encountered during the scan.");
}
