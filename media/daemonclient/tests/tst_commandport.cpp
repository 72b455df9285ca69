// The daemon command port: the helper proxy's by default (which, with no
// connection made, refuses every start and answers nothing), a test's port
// while one is installed, and the proxy's again after.

#include "media/daemonclient/commandport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kr;

namespace {

struct RecordingPort : CommandPort
{
    int32_t startCommand(const std::string &op, Value, std::shared_ptr<HelperDelegate>) override
    {
        ops.push_back(op);
        return 7;
    }
    Value call(const std::string &op, Value::Array) override
    {
        ops.push_back(op);
        return Value(true);
    }
    std::vector<std::string> ops;
};

TEST(CommandPort, TheInstalledPortServesUntilItIsRemoved)
{
    CommandPort &proxy = CommandPort::current();
    ASSERT_NE(dynamic_cast<HelperProxyCommandPort *>(&proxy), nullptr);
    EXPECT_EQ(proxy.startCommand("startScan:", Value(), nullptr), -1);
    EXPECT_TRUE(proxy.call("abortAsyncCommand:", {}).isNull());

    auto port = std::make_shared<RecordingPort>();
    CommandPort::install(port);
    EXPECT_EQ(&CommandPort::current(), port.get());
    EXPECT_EQ(CommandPort::current().startCommand("startScan:", Value(), nullptr), 7);
    EXPECT_TRUE(CommandPort::current().call("abortAsyncCommand:", {}).toBool());
    EXPECT_EQ(port->ops, (std::vector<std::string>{"startScan:", "abortAsyncCommand:"}));

    CommandPort::install(nullptr);
    EXPECT_EQ(&CommandPort::current(), &proxy);
    EXPECT_EQ(CommandPort::current().startCommand("startScan:", Value(), nullptr), -1);
    EXPECT_EQ(port->ops.size(), 2u);
}

} // namespace
