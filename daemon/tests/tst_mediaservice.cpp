// The daemon's media requests on loop devices: the S.M.A.R.T. query of a
// device without ATA pass-through and the format probe with the real probe
// tool, by the protocol and through the media model of a client.

#include "daemon/tests/daemonfixture.h"
#include "media/daemonmediaservices.h"
#include "media/extfsmediacontroller.h"
#include "media/tests/mediatestsupport.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "tests/support/testbed.h"

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

class MediaServiceTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        m_support = supportFolderWith({KR_KORVANED, KR_KRPROBE});
        ASSERT_FALSE(m_support.empty());
        ASSERT_GT(startDaemon({}, paths::join(m_support, "korvaned")), 0);
        ASSERT_TRUE(waitForSocket());
        m_conn = connect();
        ASSERT_TRUE(m_conn);
        m_requests = std::make_shared<media::DaemonMediaRequests>(
            [conn = m_conn](const std::string &op, Value::Array args) {
                return conn->call(op, std::move(args), 20s);
            });
        m_conn->setCallbackHandler([this](const std::string &op, const Value &arg) {
            m_callbacks.push_back({op, arg});
            m_requests->deliver(op, arg);
        });
        ASSERT_TRUE(m_conn->call("setUIProxy:bundlePath:", {Value("")}, 10s));
    }

    int64_t ask(const std::string &op, const std::string &dev)
    {
        auto r = m_conn->call(op, {Value::dictionary({{"dev", dev}})}, 20s);
        return r ? r->toInt64(-99) : -99;
    }

    std::optional<Value> waitForOutcome(const std::string &callback, int64_t request)
    {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto &[name, arg] : m_callbacks)
                if (name == callback && arg["request"].toInt64() == request)
                    return arg;
            RunLoop::main().runOnce(50ms);
        }
        return std::nullopt;
    }

    std::string m_support;
    std::shared_ptr<HelperConnection> m_conn;
    std::shared_ptr<media::DaemonMediaRequests> m_requests;
};

TEST_F(MediaServiceTest, UnknownDevicesAreRefused)
{
    for (const char *dev : {"", "../sda", "sda/..", "nosuchdisk0", "-loop0"}) {
        EXPECT_EQ(ask("probeMedia:", dev), -1) << dev;
        EXPECT_EQ(ask("SMARTStatusForMedia:", dev), -1) << dev;
    }
}

TEST_F(MediaServiceTest, LoopDeviceHasNoSMARTService)
{
    TempDir dir;
    ASSERT_TRUE(makeSparseImage(dir.file("disk.img"), 8 << 20).ok());
    auto loop = LoopDevice::attach(dir.file("disk.img"));
    KR_SKIP_IF_FAILED(loop);

    const int64_t request = ask("SMARTStatusForMedia:", loop->name());
    ASSERT_GT(request, 0);
    auto outcome = waitForOutcome(UiCallback::MediaSMARTStatusDidEnd, request);
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["status"].toInt64(), -2);
    EXPECT_EQ((*outcome)["dev"].toString(), loop->name());

    // Through a client's media model: -2, and the medium is marked.
    media::test::NotificationRecorder recorder;
    auto controller = media::ExtFSMediaController::create(media::makeLinuxDeviceSource());
    controller->setProbeRunner(nullptr);
    controller->setSMARTService(std::make_shared<media::DaemonSMARTService>(m_requests));
    media::MediaPtr m;
    ASSERT_TRUE(recorder.waitFor(
        [&] { return (m = controller->mediaWithBSDName(loop->name())) != nullptr; }));
    EXPECT_EQ(m->SMART(), -2);
    EXPECT_TRUE(m->attributeFlags() & media::MediaAttr::NotSMART);
    EXPECT_FALSE(m->isSMART());
}

TEST_F(MediaServiceTest, ProbeRunsTheProbeToolOnTheRawDevice)
{
    KR_REQUIRE_PROGRAM("sgdisk");
    TempDir dir;
    const std::string image = dir.file("gpt.img");
    ASSERT_TRUE(makeSparseImage(image, 16 << 20).ok());
    ASSERT_TRUE(runCommand("sgdisk -n1:2048:0 -t1:8300 " + shellQuote(image)).ok());
    auto loop = LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);

    const int64_t request = ask("probeMedia:", loop->name());
    ASSERT_GT(request, 0);
    auto outcome = waitForOutcome(UiCallback::MediaProbeDidEnd, request);
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["status"].toInt64(), 0);
    const auto &bytes = (*outcome)["output"].asData();
    auto plist = decodePlist(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(plist.ok());
    EXPECT_EQ((*plist)["fstype"].toInt64(), 32767);
    EXPECT_FALSE((*plist)["genuuid"].toString().empty());

    // Through a client's media model.
    media::test::NotificationRecorder recorder;
    auto controller = media::ExtFSMediaController::create(media::makeLinuxDeviceSource());
    controller->setProbeRunner(std::make_shared<media::DaemonProbeRunner>(m_requests));
    media::MediaPtr m;
    ASSERT_TRUE(recorder.waitFor(
        [&] { return (m = controller->mediaWithBSDName(loop->name())) != nullptr; }));
    // The controller also probes a new medium in the background; a forced
    // probe while that one runs returns at once, and a device event may
    // replace the medium. Wait for the result on the medium the controller
    // knows now.
    auto probedNow = [&] {
        m = controller->mediaWithBSDName(loop->name());
        return m && m->probedAttributes().count("fstype") != 0;
    };
    ASSERT_TRUE(recorder.waitFor(
        [&] {
            if (probedNow())
                return true;
            if (m)
                m->forceProbe();
            return probedNow();
        },
        30s));
    auto probed = m->probedAttributes();
    EXPECT_EQ(probed["fstype"].toInt64(), 32767);
    EXPECT_EQ(probed["genuuid"].toString(), (*plist)["genuuid"].toString());
}

} // namespace
