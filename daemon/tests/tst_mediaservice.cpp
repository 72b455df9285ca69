// The daemon's media requests on loop devices: the S.M.A.R.T. query of a
// device without ATA pass-through and the format probe with the real probe
// tool, by the protocol and through the media model of a client.

#include "daemon/mountrefusal.h"
#include "daemon/tests/daemonfixture.h"
#include "media/daemonclient/helpersettings.h"
#include "media/daemonmediaservices.h"
#include "media/extfsmediacontroller.h"
#include "media/tests/mediatestsupport.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "tests/support/testbed.h"

#include <map>
#include <sstream>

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
        EXPECT_EQ(ask("contentNamesForMedia:", dev), -1) << dev;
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

TEST_F(MediaServiceTest, ContentNamesReachAUserWhoIsNotRootOnlyForDisksItMayRead)
{
    KR_REQUIRE_PROGRAM("sgdisk");
    KR_REQUIRE_PROGRAM("setpriv");
    // "nobody" is served through its group.
    const std::string settings = HelperSettings::settingsPath();
    ASSERT_TRUE(makeDirectories(paths::dirName(settings)));
    ASSERT_TRUE(writeFileAtomic(settings,
                                std::string("<plist version=\"1.0\"><dict><key>AllowedGroup</key>"
                                            "<string>nogroup</string></dict></plist>"),
                                0644));
    ::chmod(settings.c_str(), 0644);

    // Two disks with three named partitions each: an image everybody may
    // read and one only root may read.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::vector<LoopDevice> loops;
    for (const char *name : {"shared.img", "private.img"}) {
        const std::string image = dir.file(name);
        ASSERT_TRUE(makeSparseImage(image, 32 << 20).ok());
        auto made = runCommand("sgdisk -o -n 1:0:+8M -c 1:Alpha -t 1:AF00 -n 2:0:+8M -c 2:Beta "
                               "-t 2:0700 -n 3:0:+8M -c 3:Gamma -t 3:8300 "
                               + shellQuote(image));
        ASSERT_TRUE(made.ok()) << made.describe("sgdisk");
        ::chmod(image.c_str(), std::string(name) == "shared.img" ? 0644 : 0600);
        auto loop = LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        auto parts = loop->addPartitions();
        ASSERT_TRUE(parts.ok()) << parts.error().describe();
        ASSERT_EQ(parts->size(), 3u);
        loops.push_back(std::move(*loop));
    }
    const std::string shared = loops[0].name(), hidden = loops[1].name();

    // By the protocol, as root.
    const int64_t request = ask("contentNamesForMedia:", shared + "p2");
    ASSERT_GT(request, 0);
    auto outcome = waitForOutcome(UiCallback::MediaContentDidEnd, request);
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["status"].toInt64(-1), 0);
    EXPECT_EQ((*outcome)["scheme"].toString(), "GUID_partition_scheme");
    // Free ranges are listed too (the kernel may make partitions of them).
    std::vector<std::string> names;
    for (const Value &p : (*outcome)["partitions"].asArray())
        if (!p["name"].toString().empty())
            names.push_back(p["name"].toString());
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));

    // Through the media model of a front end run as "nobody".
    auto r = runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups "
                        + shellQuote(KR_MEDIA_NAMES) + " " + shellQuote(m_socket) + " " + shared
                        + " " + hidden);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    const std::map<std::string, std::string> expected = {
        {shared, "content=GUID_partition_scheme"},
        {shared + "p1", "content=Apple_HFS name=Alpha"},
        {shared + "p2", "content=ExFAT name=Beta"},
        {shared + "p3", "content=0FC63DAF-8483-4772-8E79-3D69D8477DE4 name=Gamma"},
        {hidden, "content=-"},
        {hidden + "p1", "content=- name=" + hidden + "p1"},
        {hidden + "p2", "content=- name=" + hidden + "p2"},
        {hidden + "p3", "content=- name=" + hidden + "p3"},
    };
    for (const auto &[dev, text] : expected) {
        SCOPED_TRACE(dev);
        ASSERT_TRUE(lines.contains(dev)) << r.out << r.err;
        EXPECT_EQ(lines[dev].rfind(text, 0), 0u) << r.out << r.err << logText();
    }
    EXPECT_TRUE(waitForLog("contentNamesForMedia: uid 65534 may not describe " + hidden));
}

TEST_F(MediaServiceTest, RefusedMediaGetAnAutomounterRuleWhileTheRefusalStands)
{
    TempDir dir;
    ASSERT_TRUE(makeSparseImage(dir.file("disk.img"), 8 << 20).ok());
    auto loop = LoopDevice::attach(dir.file("disk.img"));
    KR_SKIP_IF_FAILED(loop);
    const std::string dev = loop->name();
    const std::string rule
        = paths::systemPath("/run/udev/rules.d/90-korvane-refuse-" + dev + ".rules");
    auto refuse = [&](const std::shared_ptr<HelperConnection> &conn,
                      const std::string &name,
                      bool refused) {
        auto r = conn->call(
            "setMountRefused:", {Value::dictionary({{"dev", name}, {"refused", refused}})}, 20s);
        return r ? r->toInt64(-99) : -99;
    };
    auto exists = [](const std::string &path) {
        struct stat st
        {};
        return ::stat(path.c_str(), &st) == 0;
    };
    EXPECT_EQ(refuse(m_conn, "nosuchdisk0", true), ENOENT);
    EXPECT_EQ(refuse(m_conn, dev, false), EINVAL); // nothing to end

    // Counted: two refusals need two removals.
    ASSERT_EQ(refuse(m_conn, dev, true), 0);
    ASSERT_TRUE(exists(rule));
    const std::string text = readFileText(rule).valueOr("");
    EXPECT_NE(text.find("KERNELS==\"" + dev + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("ENV{UDISKS_IGNORE}=\"1\""), std::string::npos) << text;
    ASSERT_EQ(refuse(m_conn, dev, true), 0);
    ASSERT_EQ(refuse(m_conn, dev, false), 0);
    EXPECT_TRUE(exists(rule));
    ASSERT_EQ(refuse(m_conn, dev, false), 0);
    EXPECT_FALSE(exists(rule));

    // A client's refusals end with its connection.
    {
        auto other = connect();
        ASSERT_TRUE(other);
        ASSERT_EQ(refuse(other, dev, true), 0);
        ASSERT_TRUE(exists(rule));
        other->close();
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The daemon learns of the end from the closed socket.
    while (exists(rule) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(exists(rule));

    // Through a front end's media model: its refusal set drives the rule,
    // and its own mounts are refused as before.
    auto controller = media::ExtFSMediaController::create(media::makeLinuxDeviceSource());
    controller->setArbitration(media::makeDaemonMediaArbitration([conn = m_conn] { return conn; }));
    controller->mountDenyAdd(dev);
    EXPECT_TRUE(exists(rule));
    EXPECT_TRUE(controller->isMountDenied(dev));
    controller->mountDenyAdd(dev);
    controller->mountDenyRemove(dev);
    EXPECT_TRUE(exists(rule));
    controller->mountDenyRemove(dev);
    EXPECT_FALSE(exists(rule));
    EXPECT_FALSE(controller->isMountDenied(dev));
}

// A refusal outlives neither its device nor its daemon: lifted after the
// loop device went, it leaves no rule to hide the next device of that
// name; a rule an ended daemon left behind goes when the next one starts.
TEST_F(MediaServiceTest, RefusalsOfGoneDevicesAndEndedDaemonsLeaveNoRule)
{
    TempDir dir;
    ASSERT_TRUE(makeSparseImage(dir.file("disk.img"), 8 << 20).ok());
    auto exists = [](const std::string &path) {
        struct stat st
        {};
        return ::stat(path.c_str(), &st) == 0;
    };
    auto refuse = [&](const std::string &name, bool refused) {
        auto r = m_conn->call(
            "setMountRefused:", {Value::dictionary({{"dev", name}, {"refused", refused}})}, 20s);
        return r ? r->toInt64(-99) : -99;
    };
    {
        auto loop = LoopDevice::attach(dir.file("disk.img"));
        KR_SKIP_IF_FAILED(loop);
        const std::string dev = loop->name();
        ASSERT_EQ(refuse(dev, true), 0);
        ASSERT_TRUE(exists(mountRefusalRulePath(dev)));
        ASSERT_TRUE(loop->detach().ok());
        EXPECT_EQ(refuse(dev, false), 0);
        EXPECT_FALSE(exists(mountRefusalRulePath(dev)));
        EXPECT_EQ(refuse(dev, false), EINVAL);
    }

    // The daemon ends without lifting a refusal; the next one clears it.
    auto loop = LoopDevice::attach(dir.file("disk.img"));
    KR_SKIP_IF_FAILED(loop);
    const std::string rule = mountRefusalRulePath(loop->name());
    ASSERT_EQ(refuse(loop->name(), true), 0);
    ASSERT_TRUE(exists(rule));
    // Killed before its client goes: a client that leaves has its refusals
    // lifted by a daemon still there to see it.
    for (pid_t pid : m_daemons)
        ::kill(pid, SIGKILL);
    for (pid_t pid : std::vector<pid_t>(m_daemons))
        EXPECT_GE(waitExit(pid, 20s), 0);
    m_conn->close();
    EXPECT_TRUE(exists(rule)) << "the killed daemon lifted its refusal";
    ASSERT_GT(startDaemon({}, paths::join(m_support, "korvaned")), 0);
    ASSERT_TRUE(waitForSocket());
    // The new daemon says so, then removes the rule: wait for the removal
    // itself, as the line may come before it.
    const auto cleared = std::chrono::steady_clock::now() + 30s;
    while (exists(rule) && std::chrono::steady_clock::now() < cleared)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(exists(rule));
    EXPECT_TRUE(waitForLog("left behind", 30s));
}

} // namespace
