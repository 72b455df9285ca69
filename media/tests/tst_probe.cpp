// The format probe of media and the file-system figures of mounted volumes:
// skip rules, one probe at a time, the results taken over, background
// batches; on loop devices the real probe tool on a GUID disk, a read-only
// device that is never probed, and the 15-second cache of the volume
// figures checked against df.

#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/tests/mediatestsupport.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "tests/support/testbed.h"

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kr;
using namespace kr::media;
using kr::media::test::NotificationRecorder;
using kr::test::runCommand;
using kr::test::shellQuote;
using namespace std::chrono_literals;

namespace {

// A probe tool stand-in: records each run's device name in "runs", waits
// "delay" seconds when that file exists, exits with "status" when that file
// exists, and prints "out.<name>" or else "out".
const char *kStubProbe = R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "$1" >> "$dir/runs"
[ -f "$dir/delay" ] && sleep "$(cat "$dir/delay")"
[ -f "$dir/status" ] && exit "$(cat "$dir/status")"
if [ -f "$dir/out.$1" ]; then cat "$dir/out.$1"; else cat "$dir/out"; fi
exit 0
)sh";

std::string lower(std::string text)
{
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return stringByTrimmingWhitespace(text);
}

std::string plistWith(const std::string &entries)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries
           + "</dict>\n</plist>\n";
}

struct StubProbe
{
    StubProbe()
    {
        EXPECT_TRUE(writeFileAtomic(tool(), std::string(kStubProbe), 0755));
        ::chmod(tool().c_str(), 0755);
        output(plistWith("<key>fstype</key><integer>1</integer>\n"));
    }
    std::string tool() const { return dir.file("krprobe"); }
    void output(const std::string &text, const std::string &device = {})
    {
        EXPECT_TRUE(writeFileAtomic(dir.file(device.empty() ? "out" : "out." + device), text));
    }
    void set(const char *file, const std::string &text)
    {
        EXPECT_TRUE(writeFileAtomic(dir.file(file), text));
    }
    void unset(const char *file) { ::unlink(dir.file(file).c_str()); }
    std::vector<std::string> runs() const
    {
        std::vector<std::string> lines;
        std::ifstream in(dir.file("runs"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    size_t runsOf(const std::string &name) const
    {
        size_t n = 0;
        for (const auto &r : runs())
            n += r == name;
        return n;
    }
    kr::test::TempDir dir;
};

Value device(const std::string &name,
             uint32_t minor,
             Value::Dictionary props,
             const std::string &parent = {})
{
    props["Size"] = Value(uint64_t(1) << 30);
    props["Preferred Block Size"] = Value(512u);
    if (!props.count("Writable"))
        props["Writable"] = Value(true);
    Value d = Value::dictionary({{"name", Value(name)},
                                 {"major", Value(8u)},
                                 {"minor", Value(minor)},
                                 {"properties", Value(std::move(props))},
                                 {"interconnect", Value("SATA")},
                                 {"location", Value("Internal")}});
    if (!parent.empty())
        d.set("parent", Value(parent));
    return d;
}

Value::Dictionary whole(const char *content)
{
    return {{"Whole", Value(true)}, {"Content", Value(content)}, {"Content Hint", Value("")}};
}

Value::Dictionary part(const char *content, const char *hint = nullptr)
{
    return {{"Whole", Value(false)},
            {"Leaf", Value(true)},
            {"Content", Value(content)},
            {"Content Hint", Value(hint ? hint : content)}};
}

constexpr const char *kEFI = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char *kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// sda: GUID disk with an EFI partition, a Linux partition and one with
// neither content nor hint; sdb: a read-only disk.
struct ProbeFixture
{
    ProbeFixture()
    {
        Value fixture
            = Value::dictionary({{"devices",
                                  Value::array({device("sda", 0, whole("GUID_partition_scheme")),
                                                device("sda1", 1, part(kEFI), "sda"),
                                                device("sda2", 2, part(kLinuxData), "sda"),
                                                device("sda3", 3, part("", ""), "sda"),
                                                device("sdb", 16, [] {
                                                    auto d = whole("");
                                                    d["Writable"] = Value(false);
                                                    return d;
                                                }())})}});
        auto source = FakeDeviceSource::fromValue(fixture);
        EXPECT_TRUE(source.ok());
        fake = source->get();
        controller = ExtFSMediaController::create(std::move(*source));
        recorder.waitFor([&] { return controller->initialListingDone(); });
        recorder.pump(50ms);
        controller->setProbeRunner(std::make_shared<ToolProbeRunner>(stub.tool()));
    }
    MediaPtr operator[](const std::string &name) const
    {
        auto m = controller->mediaWithBSDName(name);
        EXPECT_TRUE(m) << name;
        return m;
    }

    StubProbe stub;
    NotificationRecorder recorder;
    FakeDeviceSource *fake = nullptr;
    std::shared_ptr<ExtFSMediaController> controller;
};

TEST(Probe, ResultIsTakenOverAndAnnounced)
{
    ProbeFixture f;
    f.stub.output(plistWith("<key>fstype</key><integer>1</integer>\n"
                            "<key>journaled</key><true/>\n"
                            "<key>uuid</key><string>0D6F8E3A-1B2C-4D5E-8F90-A1B2C3D4E5F6</string>\n"
                            "<key>name</key><string>Data</string>\n"
                            "<key>blessed</key><true/>\n"));
    auto sda2 = f["sda2"];
    sda2->probe();
    EXPECT_EQ(f.stub.runsOf("sda2"), 1u);
    EXPECT_EQ(sda2->fsType(), 1);
    EXPECT_TRUE(sda2->hasJournal() && sda2->isJournaled());
    EXPECT_EQ(sda2->uuidString().value_or(""), "0D6F8E3A-1B2C-4D5E-8F90-A1B2C3D4E5F6");
    EXPECT_EQ(sda2->volumeName().value_or(""), "Data");
    EXPECT_TRUE(sda2->isBlessed());
    EXPECT_FALSE(sda2->attributeFlags() & MediaAttr::ProbeBlocked);
    ASSERT_TRUE(f.recorder.waitFor([&] {
        return f.recorder.has(kMediaProbed, "sda2") && f.recorder.has(kMediaUpdatedInfo, "sda2");
    }));
    EXPECT_LT(f.recorder.indexOf(kMediaProbed, "sda2"),
              f.recorder.indexOf(kMediaUpdatedInfo, "sda2"));

    // A later result without name or UUID keeps them; "journaled" false
    // clears both capability bits.
    f.stub.output(plistWith("<key>fstype</key><integer>0</integer>\n"
                            "<key>journaled</key><false/>\n"));
    sda2->forceProbe();
    EXPECT_EQ(sda2->fsType(), 0);
    EXPECT_FALSE(sda2->hasJournal() || sda2->isJournaled());
    EXPECT_EQ(sda2->volumeName().value_or(""), "Data");
    EXPECT_EQ(sda2->uuidString().value_or(""), "0D6F8E3A-1B2C-4D5E-8F90-A1B2C3D4E5F6");
}

TEST(Probe, FailuresLeaveTheMediumAsItWas)
{
    ProbeFixture f;
    auto sda2 = f["sda2"];
    struct Row
    {
        const char *what;
        std::string output;
        const char *status;
    };
    const Row rows[] = {
        {"non-zero exit", plistWith("<key>fstype</key><integer>10</integer>\n"), "22"},
        {"no output", "", nullptr},
        {"not a property list", "fstype=10\n", nullptr},
        {"not a dictionary", "<?xml version=\"1.0\"?><plist><array/></plist>", nullptr},
    };
    for (const Row &row : rows) {
        f.stub.output(row.output);
        if (row.status)
            f.stub.set("status", row.status);
        else
            f.stub.unset("status");
        const size_t before = f.stub.runs().size();
        sda2->forceProbe();
        EXPECT_EQ(f.stub.runs().size(), before + 1) << row.what;
        EXPECT_EQ(sda2->fsType(), FSType::Unknown) << row.what;
        EXPECT_TRUE(sda2->probedAttributes().empty()) << row.what;
        EXPECT_FALSE(sda2->attributeFlags() & MediaAttr::ProbeBlocked) << row.what;
    }
    // A tool that is not there.
    f.controller->setProbeRunner(std::make_shared<ToolProbeRunner>(f.stub.dir.file("missing")));
    EXPECT_FALSE(sda2->runProbe().has_value());
    sda2->forceProbe();
    EXPECT_FALSE(sda2->attributeFlags() & MediaAttr::ProbeBlocked);
}

TEST(Probe, SkipRules)
{
    ProbeFixture f;
    // An EFI system partition (cannot mount, not whole) only when forced.
    auto efi = f["sda1"];
    efi->probe();
    EXPECT_EQ(f.stub.runsOf("sda1"), 0u);
    efi->forceProbe();
    EXPECT_EQ(f.stub.runsOf("sda1"), 1u);

    // A whole disk is probed although it cannot be mounted.
    f["sda"]->probe();
    EXPECT_EQ(f.stub.runsOf("sda"), 1u);

    // A device that is not writable: never, not even forced.
    auto ro = f["sdb"];
    EXPECT_TRUE(ro->attributeFlags() & MediaAttr::ProbeBlocked);
    ro->probe();
    ro->forceProbe();
    EXPECT_EQ(f.stub.runsOf("sdb"), 0u);
    EXPECT_TRUE(ro->attributeFlags() & MediaAttr::ProbeBlocked);

    // Private media only when forced.
    auto sda2 = f["sda2"];
    sda2->setPrivate(true, 0);
    sda2->probe();
    EXPECT_EQ(f.stub.runsOf("sda2"), 0u);
    sda2->forceProbe();
    EXPECT_EQ(f.stub.runsOf("sda2"), 1u);
}

TEST(Probe, RAIDMemberAndContentFollowingTheProbedType)
{
    ProbeFixture f;
    auto sda2 = f["sda2"];
    f.stub.output(plistWith("<key>fstype</key><integer>32768</integer>\n"));
    sda2->probe();
    EXPECT_TRUE(sda2->attributeFlags() & MediaAttr::RAIDMember);
    EXPECT_FALSE(sda2->canMount());
    EXPECT_EQ(sda2->fsType(), FSType::Unknown);
    EXPECT_TRUE(sda2->isRAIDMember());

    // A medium with neither content nor hint: mountable when the probe
    // finds a file system, unmountable again when a later one does not.
    auto bare = f["sda3"];
    EXPECT_FALSE(bare->canMount());
    f.stub.output(plistWith("<key>fstype</key><integer>10</integer>\n"), "sda3");
    bare->forceProbe();
    EXPECT_EQ(bare->fsType(), 10);
    EXPECT_TRUE(bare->canMount());
    f.stub.output(plistWith("<key>fstype</key><integer>32767</integer>\n"), "sda3");
    bare->probe();
    EXPECT_EQ(bare->fsType(), FSType::Unknown);
    EXPECT_FALSE(bare->canMount());
}

TEST(Probe, TwoProbesAtOnceRunTheToolOnce)
{
    ProbeFixture f;
    f.stub.set("delay", "0.4");
    auto sda2 = f["sda2"];
    std::thread a([&] { sda2->forceProbe(); });
    std::thread b([&] { sda2->forceProbe(); });
    a.join();
    b.join();
    EXPECT_EQ(f.stub.runsOf("sda2"), 1u);
    EXPECT_EQ(sda2->fsType(), 1);
}

TEST(Probe, ForgottenMediumIsNotProbed)
{
    ProbeFixture f;
    auto sda2 = f["sda2"];
    f.fake->removeDevice("sda2");
    ASSERT_TRUE(f.recorder.waitFor([&] { return !f.controller->mediaWithBSDName("sda2"); }));
    sda2->probe();
    sda2->forceProbe();
    EXPECT_EQ(f.stub.runsOf("sda2"), 0u);
}

TEST(Probe, BatchesGoInNameOrderAndNewMediaAreProbedInTheBackground)
{
    ProbeFixture f;
    f.controller->bgprobe({f["sda2"], f["sda"], f["sda3"], f["sda1"]});
    // sda1 (EFI) and sda3 (no content) are skipped by the unforced probe.
    EXPECT_EQ(f.stub.runs(), (std::vector<std::string>{"sda", "sda2"}));

    f.fake->addDevice(FakeDeviceSource::recordFromValue(device("sdc", 32, whole(""))));
    f.fake->addDevice(FakeDeviceSource::recordFromValue([] {
        auto d = whole("");
        d["Writable"] = Value(false);
        return device("sdd", 48, d);
    }()));
    ASSERT_TRUE(f.recorder.waitFor([&] { return f.stub.runsOf("sdc") == 1; }));
    ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.has(kMediaProbed, "sdc"); }));
    f.recorder.pump(200ms);
    EXPECT_EQ(f.stub.runsOf("sdd"), 0u);
}

// A probe runner that holds each run until opened, recording the names.
class GateRunner final : public ProbeRunner
{
public:
    Result<ProbeRun> run(const std::string &bsdName) override
    {
        std::unique_lock lock(m_mutex);
        m_runs.push_back(bsdName);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        return ProbeRun{0, plistWith("<key>fstype</key><integer>1</integer>\n")};
    }
    bool waitForRuns(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_runs.size() >= count; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::vector<std::string> runs()
    {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_runs;
    bool m_open = false;
};

// A program's end: probing stops, the batch running then is waited for (a
// probe uses libraries the exit tears down), and no probe starts after.
TEST(Probe, StoppedProbingWaitsForTheRunningBatchAndStartsNoOther)
{
    ProbeFixture f;
    ASSERT_TRUE(f.recorder.waitFor([&] { return !f.controller->probePending(); }));
    auto gate = std::make_shared<GateRunner>();
    f.controller->setProbeRunner(gate);
    f.fake->addDevice(FakeDeviceSource::recordFromValue(device("sdc", 32, whole(""))));
    ASSERT_TRUE(gate->waitForRuns(1));
    EXPECT_EQ(gate->runs(), std::vector<std::string>{"sdc"});

    // Held: not ended within a short wait; opened: ended, its result taken.
    EXPECT_FALSE(f.controller->stopProbing(20ms));
    std::thread opener([&] { gate->open(); });
    EXPECT_TRUE(f.controller->stopProbing(60s));
    opener.join();
    EXPECT_EQ(f["sdc"]->fsType(), 1);
    EXPECT_FALSE(f.controller->probePending());

    // Neither a batch handed over nor a new device's probe runs now.
    f.controller->bgprobe({f["sda2"], f["sda"]});
    f.fake->addDevice(FakeDeviceSource::recordFromValue(device("sde", 64, whole(""))));
    ASSERT_TRUE(
        f.recorder.waitFor([&] { return f.controller->mediaWithBSDName("sde") != nullptr; }));
    // The controller's end joins its monitor and any probe thread left.
    std::weak_ptr<ExtFSMediaController> weak = f.controller;
    f.controller.reset();
    ASSERT_TRUE(f.recorder.waitFor([&] { return weak.expired(); }));
    EXPECT_EQ(gate->runs(), std::vector<std::string>{"sdc"});
}

// A disk this process claimed and whose map it changes: its partitions are
// left to their owner's claim by the background probes, until the owner
// asks for them; from then until the claim is given up each partition that
// appears is probed too.
TEST(Probe, PartitionsMadeUnderTheOwnClaimAreProbedWhenAsked)
{
    ProbeFixture f;
    ASSERT_TRUE(f.recorder.waitFor([&] { return !f.controller->probePending(); }));
    f.stub.output(plistWith("<key>fstype</key><integer>2</integer>\n"));
    const MediaPtr disk = f["sda"];
    disk->setClaimedExclusive(true);
    // Each new partition's listing is done and its background probe over.
    auto appear = [&](const char *name, uint32_t minor) {
        f.fake->addDevice(
            FakeDeviceSource::recordFromValue(device(name, minor, part(kLinuxData), "sda")));
        EXPECT_TRUE(
            f.recorder.waitFor([&] { return f.controller->mediaWithBSDName(name) != nullptr; }));
        f.controller->syncOnMonitor([] {});
        EXPECT_TRUE(f.recorder.waitFor([&] { return !f.controller->probePending(name); }));
    };

    appear("sda4", 4);
    EXPECT_EQ(f.stub.runsOf("sda4"), 0u) << "a claimed disk's partition was probed";
    EXPECT_EQ(f["sda4"]->fsType(), FSType::Unknown);

    // Asked: every partition now, the EFI one too, each taking its result.
    std::map<std::string, size_t> before;
    for (const char *name : {"sda1", "sda2", "sda3", "sda4"})
        before[name] = f.stub.runsOf(name);
    f.controller->probeNewPartitions(disk);
    ASSERT_TRUE(f.recorder.waitFor([&] { return !f.controller->probePending(); }));
    for (const char *name : {"sda1", "sda2", "sda3", "sda4"}) {
        EXPECT_EQ(f.stub.runsOf(name), before[name] + 1) << name;
        EXPECT_EQ(f[name]->fsType(), 2) << name;
    }
    ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.has(kMediaUpdatedInfo, "sda4"); }));

    // A partition the owner makes next is probed as it appears.
    appear("sda5", 5);
    EXPECT_EQ(f.stub.runsOf("sda5"), 1u);
    EXPECT_EQ(f["sda5"]->fsType(), 2);
    EXPECT_EQ(f.stub.runsOf("sda4"), before["sda4"] + 1) << "only the new partition";

    // Once the claim is given up the disk is an ordinary one again: under
    // another claim its new partitions wait.
    f.controller->releaseClaimOnMedia(disk);
    EXPECT_FALSE(disk->claimedByApplication());
    disk->setClaimedExclusive(true);
    appear("sda6", 6);
    EXPECT_EQ(f.stub.runsOf("sda6"), 0u);
}

// --- Loop devices -------------------------------------------------------------------

// Counts the file-system queries of one path.
class CountingSource final : public DeviceSource
{
public:
    CountingSource(std::unique_ptr<DeviceSource> inner, std::shared_ptr<std::atomic<int>> count)
        : m_inner(std::move(inner))
        , m_count(std::move(count))
    {}
    std::vector<DeviceRecord> enumerate() override { return m_inner->enumerate(); }
    std::optional<DeviceRecord> read(const std::string &name) override
    {
        return m_inner->read(name);
    }
    std::vector<MountEntry> mounts() override { return m_inner->mounts(); }
    Result<FsStats> statFileSystem(const std::string &path) override
    {
        ++*m_count;
        return m_inner->statFileSystem(path);
    }
    int64_t bootTime() override { return m_inner->bootTime(); }
    Status start(RunLoop &loop, Handler handler) override
    {
        return m_inner->start(loop, std::move(handler));
    }
    void stop() override { m_inner->stop(); }

private:
    std::unique_ptr<DeviceSource> m_inner;
    std::shared_ptr<std::atomic<int>> m_count;
};

struct MountGuard
{
    std::string path;
    ~MountGuard()
    {
        if (!path.empty() && kr::test::isMountPoint(path))
            runCommand("umount " + shellQuote(path));
    }
};

// The machine's own device source. A probe that runs holds the model, so
// each test ends its model with `MediaModelEnd`: letting go of it alone would
// leave the last probe's thread to end it while the test's process exits.
std::shared_ptr<ExtFSMediaController> linuxController(NotificationRecorder &recorder,
                                                      std::shared_ptr<std::atomic<int>> count)
{
    LinuxSourceOptions options;
    options.rescanInterval = 150ms;
    auto controller = ExtFSMediaController::create(
        std::make_unique<CountingSource>(makeLinuxDeviceSource(options), std::move(count)));
    recorder.waitFor([&] { return controller->initialListingDone(); });
    return controller;
}

TEST(ProbeLoop, WholeGUIDDiskIsProbedWithItsGUID)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("sgdisk");
    KR_REQUIRE_PROGRAM("blkid");
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    kr::test::TempDir dir;
    const std::string image = dir.file("gpt.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 32 << 20).ok());
    ASSERT_TRUE(
        runCommand("sgdisk -n1:2048:+8M -t1:EF00 -n2:0:0 -t2:8300 " + shellQuote(image)).ok());

    NotificationRecorder recorder;
    auto controller = linuxController(recorder, std::make_shared<std::atomic<int>>(0));
    kr::media::test::MediaModelEnd modelEnd(controller);
    controller->setProbeRunner(
        std::make_shared<ToolProbeRunner>(paths::join(KR_SUPPORT_DIR, "krprobe")));
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    auto parts = loop->addPartitions();
    ASSERT_TRUE(parts.ok());
    const std::string disk = loop->name();
    const std::string efi = disk + "p1";
    const std::string data = disk + "p2";
    ASSERT_EQ(parts->size(), 2u);
    ASSERT_TRUE(runCommand("mkfs.ext4 -q -F -L KRDATA " + shellQuote((*parts)[1])).ok());
    ASSERT_TRUE(recorder.waitFor([&] {
        return controller->mediaWithBSDName(disk) && controller->mediaWithBSDName(efi)
               && controller->mediaWithBSDName(data);
    }));
    // The background probe of the new disk.
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.has(kMediaProbed, disk); }));
    MediaPtr m = controller->mediaWithBSDName(disk);
    auto probed = m->probedAttributes();
    EXPECT_EQ(probed["fstype"].toInt64(), 32767);
    EXPECT_EQ(m->fsType(), FSType::Unknown);
    auto ptuuid = runCommand("blkid -p -o value -s PTUUID " + shellQuote(loop->path()));
    ASSERT_TRUE(ptuuid.ok()) << ptuuid.err;
    EXPECT_EQ(lower(probed["genuuid"].toString()), lower(ptuuid.out));
    // The data partition takes what the probe tool prints: its type, its
    // UUID (as blkid reads it) and its name when it prints one.
    MediaPtr dataMedium = controller->mediaWithBSDName(data);
    ASSERT_TRUE(dataMedium);
    auto blkid = runCommand("blkid -p -o value -s UUID " + shellQuote((*parts)[1]));
    ASSERT_TRUE(blkid.ok()) << blkid.err;
    // (A background probe from before the file system was made may still
    // hold the medium: the forced probe is then skipped, so try again.)
    for (int i = 0; i < 50 && lower(dataMedium->uuidString().value_or("")) != lower(blkid.out);
         ++i) {
        dataMedium->forceProbe();
        recorder.pump(50ms);
    }
    EXPECT_EQ(lower(dataMedium->uuidString().value_or("")), lower(blkid.out));
    auto printed = dataMedium->probedAttributes();
    EXPECT_EQ(dataMedium->fsType(), printed["fstype"].toInt64(-1));
    EXPECT_EQ(dataMedium->fsType(), FSType::Ext3); // ext3 and ext4: the journaled Linux type
    if (printed.count("name"))
        EXPECT_EQ(dataMedium->volumeName().value_or(""), printed["name"].toString());
    else
        EXPECT_FALSE(dataMedium->volumeName().has_value());
    EXPECT_TRUE(dataMedium->canMount());

    // The EFI partition was left alone (its disk's probe announces it
    // too, for its changed identifier, but it holds no result).
    recorder.pump(200ms);
    EXPECT_TRUE(controller->mediaWithBSDName(efi)->probedAttributes().empty());
    controller->mediaWithBSDName(efi)->forceProbe();
    EXPECT_FALSE(controller->mediaWithBSDName(efi)->probedAttributes().empty());
}

TEST(ProbeLoop, ReadOnlyLoopDeviceIsNeverProbed)
{
    KR_REQUIRE_LOOP();
    kr::test::TempDir dir;
    StubProbe stub;
    const std::string image = dir.file("ro.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 8 << 20).ok());
    NotificationRecorder recorder;
    auto controller = linuxController(recorder, std::make_shared<std::atomic<int>>(0));
    kr::media::test::MediaModelEnd modelEnd(controller);
    controller->setProbeRunner(std::make_shared<ToolProbeRunner>(stub.tool()));
    kr::test::LoopOptions options;
    options.readOnly = true;
    auto loop = kr::test::LoopDevice::attach(image, options);
    KR_SKIP_IF_FAILED(loop);
    // Other programs' loop devices come and go beside the test: the name
    // may have stood for one of theirs a moment ago, so wait for the
    // medium itself and count only the probes asked for from then on.
    MediaPtr m;
    ASSERT_TRUE(recorder.waitFor([&] {
        m = controller->mediaWithBSDName(loop->name());
        return m && !m->isMediaWritable();
    }));
    // A probe asked for an earlier device of that name may still be on its
    // way; let it land before counting.
    recorder.pump(300ms);
    const size_t before = stub.runsOf(loop->name());
    m->probe();
    m->forceProbe();
    recorder.pump(300ms);
    EXPECT_EQ(stub.runsOf(loop->name()), before);
}

TEST(ProbeLoop, AvailableSizeIsCachedAndMatchesDf)
{
    KR_REQUIRE_LOOP();
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    KR_REQUIRE_PROGRAM("df");
    kr::test::TempDir dir;
    const std::string image = dir.file("ext4.img");
    ASSERT_TRUE(kr::test::makeSparseImage(image, 32 << 20).ok());
    ASSERT_TRUE(
        runCommand("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + shellQuote(image))
            .ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string where = dir.file("mnt");
    ASSERT_TRUE(makeDirectories(where));
    MountGuard guard;
    ASSERT_TRUE(runCommand("mount " + shellQuote(loop->path()) + " " + shellQuote(where)).ok());
    guard.path = where;

    auto count = std::make_shared<std::atomic<int>>(0);
    NotificationRecorder recorder;
    auto controller = linuxController(recorder, count);
    kr::media::test::MediaModelEnd modelEnd(controller);
    controller->setProbeRunner(nullptr);
    MediaPtr m;
    ASSERT_TRUE(recorder.waitFor([&] {
        m = controller->mediaWithBSDName(loop->name());
        return m && m->isMounted();
    }));
    EXPECT_EQ(m->fsInfoUsingCache(false), 0);
    const int after = count->load();
    const uint64_t first = m->availableSize();
    const uint64_t second = m->availableSize();
    EXPECT_EQ(count->load(), after) << "fresh figures come from the cache";
    EXPECT_EQ(first, second);
    auto df = runCommand("df -B1 --output=avail " + shellQuote(where) + " | tail -n 1");
    ASSERT_TRUE(df.ok()) << df.err;
    EXPECT_EQ(first, std::stoull(stringByTrimmingWhitespace(df.out)));
    // Linux has no folder count for a volume.
    EXPECT_FALSE(m->attributeFlags() & MediaAttr::DirCount);
    // Unmounted: no figures to refresh.
    ASSERT_TRUE(runCommand("umount " + shellQuote(where)).ok());
    ASSERT_TRUE(recorder.waitFor([&] { return !m->isMounted(); }));
    EXPECT_EQ(m->fsInfoUsingCache(false), 22);
}

} // namespace
