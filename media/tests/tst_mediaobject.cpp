#include "media/extfsmedia.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::media;

TEST(MediaObject, Placeholder)
{
    EXPECT_EQ(compareBSDNames("sdb2", "sdb10"), -1);
}
