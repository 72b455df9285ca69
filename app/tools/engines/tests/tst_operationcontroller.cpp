#include "enginetestsupport.h"

namespace kr::tools::test {
namespace {

using Base = EngineTest;

TEST_F(Base, DelegateIdentifierIsStableUntilTearDown)
{
    KROperationController engine;
    std::string first = engine.delegateID();
    EXPECT_EQ(engine.delegateID(), first);
    char expected[32];
    std::snprintf(expected, sizeof(expected), "%p_", static_cast<const void *>(&engine));
    EXPECT_EQ(first.rfind(expected, 0), 0u) << first;
}

} // namespace
} // namespace kr::tools::test
