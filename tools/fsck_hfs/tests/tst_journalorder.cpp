// fsck_hfs and a journal header in either byte order: the header's endian
// field says which order its fields are in, so an empty journal written by
// a little-endian host is clean and one with transactions needs replaying.
// A journal marked "needs init" (no header yet) is empty too.

#include "tests/support/command.h"
#include "tests/support/tempdir.h"

#include <fstream>

#include <gtest/gtest.h>

using namespace kr::test;

TEST(FsckHfsJournal, HeaderInEitherByteOrder)
{
    struct Case
    {
        const char *order;
        bool transactions;
        int status;
    } cases[] = {
        {"journal", false, 0},
        {"journal-order=little", false, 0},
        {"journal", true, 8},
        {"journal-order=little", true, 8},
        // Left for the first mount to set up: no header, nothing to replay.
        {"journal-needs-init", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.order) + (c.transactions ? ", transactions" : ", empty"));
        TempDir dir;
        const std::string img = dir.file("v.img"), recipe = dir.file("v.recipe");
        std::ofstream(recipe) << "volume size=32M " << c.order << " name=Either\n"
                              << "file /a data=seed:1:90K pieces=3\n"
                              << (c.transactions ? "corrupt journal-dirty\n" : "");
        auto made = runCommand(std::string(KR_NEWFS_HFS) + " --recipe " + shellQuote(recipe) + " "
                               + shellQuote(img));
        ASSERT_TRUE(made.ok()) << made.describe("newfs_hfs") << made.out;
        auto r = runCommand(std::string(KR_FSCK_HFS) + " -n " + shellQuote(img));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out.find("The volume journal needs to be replayed") != std::string::npos,
                  c.transactions)
            << r.out;
    }
}
