// The unmount a tool makes before it runs follows the application's rules
// for every tool: forced while the application runs in the limited start-up
// system, a beep when an unmount cannot be started; the sequencer itself,
// over the fake device source, with an arbitration that refuses to start.

#include "app/applicationside.h"
#include "app/tools/engines/paneunmount.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/mediaarbitration.h"
#include "media/tests/mediatestsupport.h"
#include "platform/runloop.h"
#include "uikit/beep.h"

#include <QObject>

#include <mutex>
#include <optional>

#include <gtest/gtest.h>

namespace kr::tools::test {
namespace {

using namespace std::chrono_literals;

// Records each unmount it is asked for and starts none.
class StartRefusingArbitration : public media::MediaArbitration
{
public:
    int mount(const std::string &, const std::optional<std::string> &) override { return 45; }
    // Each request is stored before the refusal is returned, so the test can tell how often an
    // unmount was tried and with which force flag. The third argument is not recorded.
    int unmount(const std::string &name, bool force, bool) override
    {
        std::lock_guard lock(mutex);
        asked.emplace_back(name, force);
        return 45;
    }
    int eject(const std::string &) override { return 45; }
    int claim(const std::string &) override { return 45; }
    int release(const std::string &) override { return 45; }
    bool isClaimed(const std::string &) override { return false; }

    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> asked;
};

class LimitedSystemSide : public app::ApplicationSide
{
public:
    bool limitedSystem() const override { return limited; }
    bool limited = false;
};

// Receives the end of the unmount as a tool's pane would. The field ended stays empty until the
// call arrives, so "no answer yet" can be told from "ended without failure".
struct UnmountingPane : QObject
{
    void unmountAllDidCompleteFor(const media::MediaPtr &, bool failure) { ended = failure; }
    std::optional<bool> ended;
};

TEST(PaneUnmount, ForcedInTheLimitedSystemAndABeepWhenAnUnmountCannotStart)
{
    using media::test::fakeDevice;
    using media::test::fakeDisk;
    using media::test::fakePart;
    // One disk, sdz, with one partition, sdz1, mounted at /media/z. The partition alone has a
    // mount, so it is the one medium an unmount of the disk has to reach.
    auto source = media::FakeDeviceSource::fromValue(Value::dictionary({
        {"devices",
         Value::array({fakeDevice("sdz", 240, 1ull << 30, fakeDisk("GUID_partition_scheme")),
                       fakeDevice("sdz1",
                                  241,
                                  1ull << 29,
                                  fakePart("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                                  {{"parent", Value("sdz")}})})},
        {"mounts",
         Value::array({Value::dictionary({{"device", Value("sdz1")},
                                          {"mountPoint", Value("/media/z")},
                                          {"fsType", Value("ext4")},
                                          {"blockSize", Value(4096u)},
                                          {"blocks", Value(100u)},
                                          {"availableBlocks", Value(50u)}})})},
    }));
    ASSERT_TRUE(source.ok());
    auto controller = media::ExtFSMediaController::create(std::move(*source));
    auto arbitration = std::make_shared<StartRefusingArbitration>();
    controller->setArbitration(arbitration);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The media show up while the main run loop turns, so the wait has to run the loop itself
    // instead of sleeping. The limit of 20 s keeps it from going on for ever.
    while (
        !(controller->mediaWithBSDName("sdz1") && controller->mediaWithBSDName("sdz1")->isMounted())
        && std::chrono::steady_clock::now() < deadline)
        RunLoop::main().runOnce(20ms);
    ASSERT_TRUE(controller->mediaWithBSDName("sdz1")->isMounted());

    auto side = std::make_shared<LimitedSystemSide>();
    app::setApplicationSide(side);
    int beeps = 0;
    ui::setBeepHook([&] { ++beeps; });
    // The same refused unmount runs under both settings, so a change in the force flag can be put
    // down to limitedSystem() alone.
    for (bool limited : {false, true}) {
        SCOPED_TRACE(limited);
        side->limited = limited;
        // The hook and the arbitration outlive a pass. Without these resets the second pass would
        // see 2 beeps and 2 requests.
        beeps = 0;
        arbitration->asked.clear();
        UnmountingPane pane;
        UnmountAllOptions options;
        options.controller = controller;
        // The whole disk is handed over, yet the request recorded below names its mounted
        // partition.
        unmountForPane(pane, controller->mediaWithBSDName("sdz"), {}, options);
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!pane.ended && std::chrono::steady_clock::now() < end)
            RunLoop::main().runOnce(20ms);
        ASSERT_TRUE(pane.ended);
        EXPECT_TRUE(*pane.ended);
        ASSERT_EQ(arbitration->asked.size(), 1u);
        EXPECT_EQ(arbitration->asked[0].first, "sdz1");
        // The force flag follows the side: false in the first pass, true in the second.
        EXPECT_EQ(arbitration->asked[0].second, limited);
        EXPECT_EQ(beeps, 1);
    }
    // The hook holds a reference to the local counter, so it is taken out before that variable
    // goes. The side is dropped so that later tests do not run under this one's setting.
    ui::setBeepHook({});
    app::setApplicationSide(nullptr);
}

} // namespace
} // namespace kr::tools::test
