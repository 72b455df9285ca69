// The front end's media manager over the fake device source and a fake
// window: gathered reloads, list rules, recovery volumes, the remount queue,
// the report of applications holding a volume and the Drobo warning.

#include "framework/product/krapplication.h"
#include "framework/product/productlogger.h"
#include "framework/product/standarddefaults.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/mediamanager.h"
#include "media/mediamanagerservices.h"
#include "media/tests/mediatestsupport.h"
#include "platform/defaults.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::media;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct FakeUI final : KorvaneUI
{
    struct Call
    {
        std::vector<std::string> names;
        Clock::time_point when;
    };
    static std::vector<std::string> namesOf(const std::vector<MediaPtr> &list)
    {
        std::vector<std::string> names;
        for (const auto &m : list)
            names.push_back(m->bsdName());
        return names;
    }
    void setDevices(const std::vector<MediaPtr> &devices) override
    {
        deviceCalls.push_back({namesOf(devices), Clock::now()});
    }
    void setVolumes(const std::vector<MediaPtr> &volumes) override
    {
        volumeCalls.push_back({namesOf(volumes), Clock::now()});
    }
    void volumeInfoDidChange(const MediaPtr &m) override { volumeInfo.push_back(m->bsdName()); }
    void deviceInfoDidChange(const MediaPtr &m) override { deviceInfo.push_back(m->bsdName()); }
    void allMediaInfoDidChange() override { ++allInfo; }
    void removeCachedInfoForMedia(const MediaPtr &m) override
    {
        removedCache.push_back(m->bsdName());
    }
    void setBusy(bool busy) override { busyChanges.push_back(busy); }
    MediaPtr selectedMedia() const override { return selected; }
    void updateSelectedMediaOverview() override { ++overviewUpdates; }
    void setSelectedMediaIsMounted(bool mounted) override { selectedIsMounted = mounted; }
    bool windowIsKey() const override { return key; }

    void clear()
    {
        deviceCalls.clear();
        volumeCalls.clear();
        volumeInfo.clear();
        deviceInfo.clear();
        removedCache.clear();
        busyChanges.clear();
    }

    bool key = true;
    MediaPtr selected;
    std::vector<Call> deviceCalls, volumeCalls;
    std::vector<std::string> volumeInfo, deviceInfo, removedCache;
    std::vector<bool> busyChanges;
    std::optional<bool> selectedIsMounted;
    int allInfo = 0;
    int overviewUpdates = 0;
};

struct FakeServices final : MediaManagerServices
{
    void mount(const MediaPtr &m) override { mounted.push_back(m->bsdName()); }
    void forceProbe(const MediaPtr &m) override
    {
        std::lock_guard guard(mutex);
        probed.push_back(m->bsdName());
    }
    void loadIcon(const MediaPtr &) override { ++iconsLoaded; }
    std::vector<MediaPtr> rootMedia() override
    {
        auto c = controller.lock();
        return c ? c->rootMedia() : std::vector<MediaPtr>{};
    }
    std::vector<std::string> applicationsUsingPath(const std::string &path) override
    {
        std::lock_guard guard(mutex);
        asked.push_back(path);
        auto it = using_.find(path);
        return it == using_.end() ? std::vector<std::string>{} : it->second;
    }
    void mediaErrorAlert(const MediaPtr &m, const Value::Dictionary &info) override
    {
        errorAlerts.push_back(m->bsdName() + ":" + info.at(kMediaOpFailureTypeKey).toString());
    }
    bool launchComplete() const override { return launched; }
    void alert(const std::string &title, const std::string &message, const std::string &) override
    {
        alerts.push_back(title + "|" + message);
    }
    bool userDefaultBool(const std::string &key) const override
    {
        auto it = defaults.find(key);
        return it != defaults.end() && it->second;
    }
    void setUserDefaultBool(const std::string &key, bool value) override { defaults[key] = value; }

    std::vector<std::string> probedNow()
    {
        std::lock_guard guard(mutex);
        return probed;
    }

    std::mutex mutex;
    std::weak_ptr<ExtFSMediaController> controller;
    std::vector<std::string> mounted, probed, asked, errorAlerts, alerts;
    std::map<std::string, std::vector<std::string>> using_;
    std::map<std::string, bool> defaults;
    std::atomic<int> iconsLoaded{0};
    bool launched = true;
};

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

Value device(const std::string &name,
             uint32_t minor,
             uint64_t size,
             const std::string &content,
             const std::string &parent = {},
             Value::Dictionary extra = {})
{
    const bool whole = parent.empty();
    Value::Dictionary props{{"Size", Value(size)},
                            {"Preferred Block Size", Value(512u)},
                            {"Writable", Value(true)},
                            {"Whole", Value(whole)},
                            {"Leaf", Value(!whole)},
                            {"Content", Value(content)},
                            {"Content Hint", Value(whole ? std::string() : content)}};
    Value d = Value::dictionary({{"name", Value(name)},
                                 {"major", Value(43u)},
                                 {"minor", Value(minor)},
                                 {"properties", Value(std::move(props))}});
    if (!whole)
        d.set("parent", Value(parent));
    for (auto &[k, v] : extra)
        d.set(k, v);
    return d;
}

Value mountOf(const std::string &dev, const std::string &where, const std::string &type = "ext4")
{
    return Value::dictionary({{"device", Value(dev)},
                              {"mountPoint", Value(where)},
                              {"fsType", Value(type)},
                              {"blockSize", Value(4096u)},
                              {"blocks", Value(1000u)},
                              {"availableBlocks", Value(500u)}});
}

constexpr const char *kGPT = "GUID_partition_scheme";
constexpr const char *kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char *kAppleHFS = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr const char *kHiddenHFS = "48AB5423-983E-4181-B04E-302B613618B5";
constexpr const char *kAppleBoot = "426F6F74-0000-11AA-AA11-00306543ECAC";

struct Harness
{
    explicit Harness(MediaManager::Options options = {})
        : ui(std::make_shared<FakeUI>())
        , services(std::make_shared<FakeServices>())
        , manager(MediaManager::create(ui, services, options))
    {}

    // Starts the model over the fixture; with `managerFirst` the manager sees
    // the first listing's notifications.
    void start(Value devices, Value mounts, bool managerFirst)
    {
        if (managerFirst)
            manager->initializeMedia();
        Value fixture = Value::dictionary({{"devices", std::move(devices)},
                                           {"mounts", std::move(mounts)},
                                           {"bootTime", Value(int64_t(1700000000))}});
        auto source = FakeDeviceSource::fromValue(fixture);
        ASSERT_TRUE(source.ok());
        fake = source->get();
        controller = ExtFSMediaController::create(std::move(*source));
        services->controller = controller;
        ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));
        recorder.pump(400ms);
        if (!managerFirst)
            manager->initializeMedia();
    }
    MediaPtr operator[](const std::string &name) const
    {
        auto m = controller->mediaWithBSDName(name);
        EXPECT_TRUE(m) << name;
        return m;
    }
    void post(const char *name, const MediaPtr &m, std::map<std::string, std::any> info = {})
    {
        NotificationCenter::defaultCenter().post(name, std::any(m), std::move(info));
    }

    std::shared_ptr<FakeUI> ui;
    std::shared_ptr<FakeServices> services;
    std::shared_ptr<MediaManager> manager;
    kr::media::test::NotificationRecorder recorder;
    FakeDeviceSource *fake = nullptr;
    std::shared_ptr<ExtFSMediaController> controller;
};

// Twenty disks nbd0..nbd19, each with one mounted ext4 partition.
void twentyDisks(Value &devices, Value &mounts)
{
    devices = Value::array({});
    mounts = Value::array({});
    for (uint32_t i = 0; i < 20; ++i) {
        std::string disk = "nbd" + std::to_string(i);
        devices.append(device(disk, i * 16, 4 * GiB, kGPT));
        devices.append(device(disk + "p1", i * 16 + 1, 3 * GiB, kLinuxData, disk));
        mounts.append(mountOf(disk + "p1", "/media/" + disk));
    }
}

std::vector<std::string> sortedNames(uint32_t count, const std::string &suffix)
{
    std::vector<uint32_t> idx(count);
    for (uint32_t i = 0; i < count; ++i)
        idx[i] = i;
    std::vector<std::string> names;
    for (uint32_t i : idx)
        names.push_back("nbd" + std::to_string(i) + suffix);
    return names; // numeric order: nbd2 before nbd10
}

} // namespace

// A burst of appearances gives one hand-over per table, a short delay after
// the last one: 0.1 s while the window is key, 0.5 s when it is not.
TEST(MediaManager, BurstOfAppearancesGivesOneReloadPerTable)
{
    struct Case
    {
        bool key;
        Clock::duration low, high;
    };
    for (const Case &c : {Case{true, 90ms, 450ms}, Case{false, 480ms, 1200ms}}) {
        SCOPED_TRACE(c.key ? "key window" : "window not key");
        Harness h;
        Value devices, mounts;
        twentyDisks(devices, mounts);
        h.start(devices, mounts, false);
        ASSERT_EQ(h.ui->deviceCalls.size(), 1u) << "the start hands both lists over at once";
        EXPECT_TRUE(h.ui->deviceCalls[0].names.empty());
        h.ui->clear();
        h.ui->key = c.key;

        // Forty appearances (twenty drives, twenty volumes) spread over a
        // few milliseconds, the disks in reverse order. The run loop does not
        // run meanwhile, as in one burst of events handled in one pass, so a
        // slow machine cannot split the burst; a delay counted from the
        // first appearance instead of the last still shows below.
        Clock::time_point last;
        for (int i = 19; i >= 0; --i) {
            std::string disk = "nbd" + std::to_string(i);
            h.post(kMediaAppeared, h[disk]);
            h.post(kMediaAppeared, h[disk + "p1"]);
            last = Clock::now();
            std::this_thread::sleep_for(2ms);
        }
        h.recorder.pump(std::chrono::duration_cast<std::chrono::milliseconds>(c.high + 300ms));

        ASSERT_EQ(h.ui->deviceCalls.size(), 1u);
        ASSERT_EQ(h.ui->volumeCalls.size(), 1u);
        EXPECT_EQ(h.ui->deviceCalls[0].names, sortedNames(20, ""));
        EXPECT_EQ(h.ui->volumeCalls[0].names, sortedNames(20, "p1"));
        for (const auto *call : {&h.ui->deviceCalls[0], &h.ui->volumeCalls[0]}) {
            EXPECT_GE(call->when - last, c.low);
            EXPECT_LE(call->when - last, c.high);
        }
        EXPECT_EQ(h.manager->devices().size(), 20u);
        EXPECT_TRUE(h.manager->isManagedDevice(h["nbd7"]));
        EXPECT_FALSE(h.manager->isManagedDevice(h["nbd7p1"]));
        // Busy is set and cleared around each hand-over.
        EXPECT_EQ(h.ui->busyChanges, (std::vector<bool>{true, false, true, false}));
    }
}

// The lists follow the media: an object appearing again is not listed twice,
// a volume that turns private stays listed until it loses its file system,
// disappearance removes it, mount and unmount tell the window.
TEST(MediaManager, ListsFollowTheMedia)
{
    Harness h;
    Value devices
        = Value::array({device("sdb", 16, 8 * GiB, kGPT, {}, {{"interconnect", Value("USB")}}),
                        device("sdb1", 17, 4 * GiB, kLinuxData, "sdb"),
                        device("sdb2", 18, 2 * GiB, kLinuxData, "sdb")});
    Value mounts = Value::array({mountOf("sdb1", "/media/one")});
    h.start(devices, mounts, true);
    ASSERT_TRUE(h.recorder.waitFor(
        [&] { return !h.ui->volumeCalls.empty() && h.ui->volumeCalls.back().names.size() == 1; },
        3s));
    h.recorder.pump(300ms);
    EXPECT_EQ(h.manager->devices().size(), 1u);
    EXPECT_EQ(FakeUI::namesOf(h.manager->volumes()), std::vector<std::string>{"sdb1"});
    EXPECT_EQ(h.ui->deviceCalls.back().names, std::vector<std::string>{"sdb"});

    // The same object again changes nothing.
    h.ui->clear();
    h.post(kMediaAppeared, h["sdb"]);
    h.post(kMediaAppeared, h["sdb1"]);
    h.recorder.pump(300ms);
    EXPECT_TRUE(h.ui->deviceCalls.empty());
    EXPECT_TRUE(h.ui->volumeCalls.empty());

    // Private while listed: stays, and the window hears of the change.
    h["sdb1"]->setSuppressedUI(true);
    h.post(kMediaUpdatedInfo, h["sdb1"]);
    EXPECT_EQ(h.manager->volumes().size(), 1u);
    EXPECT_EQ(h.ui->volumeInfo, std::vector<std::string>{"sdb1"});
    h["sdb1"]->setSuppressedUI(false);

    // News of the selected volume (its name, read by a probe after it was
    // selected) reaches what the window shows of the selection; another
    // medium's does not.
    h.ui->selected = h["sdb1"];
    const int shown = h.ui->overviewUpdates;
    h.post(kMediaUpdatedInfo, h["sdb2"]);
    EXPECT_EQ(h.ui->overviewUpdates, shown);
    h.post(kMediaUpdatedInfo, h["sdb1"]);
    EXPECT_EQ(h.ui->overviewUpdates, shown + 1);

    // Unmount with the volume selected.
    h.ui->selected = h["sdb1"];
    h.fake->setMounts({});
    ASSERT_TRUE(h.recorder.waitFor([&] { return !h.ui->removedCache.empty(); }, 3s));
    EXPECT_EQ(h.ui->selectedIsMounted, std::optional<bool>(false));
    EXPECT_GE(h.ui->overviewUpdates, 1);
    // Unmounted it keeps its file system and its place; once the file
    // system is gone, the update takes it off the list.
    h.recorder.pump(400ms);
    EXPECT_EQ(h.manager->volumes().size(), 1u);
    h["sdb1"]->applyProbeResult({{"fstype", Value(int64_t(FSType::Unknown))}});
    ASSERT_TRUE(h.recorder.waitFor([&] { return h.manager->volumes().empty(); }, 3s));

    // Mounting the other partition lists it.
    auto entry = h.fake->mountEntryFor("sdb2", "/media/two", "ext4", {4096, 100, 50, 50, 0, 0});
    ASSERT_TRUE(entry);
    h.fake->setMounts({*entry});
    ASSERT_TRUE(h.recorder.waitFor(
        [&] { return FakeUI::namesOf(h.manager->volumes()) == std::vector<std::string>{"sdb2"}; },
        3s));

    // The disk goes: both lists lose its media.
    h.manager->queueMediaForRemount(h["sdb"]);
    h.fake->removeDevice("sdb");
    ASSERT_TRUE(h.recorder.waitFor([&] { return h.manager->devices().empty(); }, 3s));
    EXPECT_TRUE(h.manager->remountQueue().empty());
}

// A partition of at least 512 MiB that cannot be mounted on a GUID disk may be
// a recovery volume: it is kept out of both lists and probed once.
TEST(MediaManager, RecoveryVolumeIsProbedOnceAndNeverListed)
{
    Harness h;
    Value devices = Value::array({device("sdc", 32, 64 * GiB, kGPT),
                                  device("sdc1", 33, 512 * MiB, kAppleBoot, "sdc"),
                                  device("sdc2", 34, 512 * MiB - 1, kAppleBoot, "sdc"),
                                  device("sdc3", 35, 32 * GiB, kAppleHFS, "sdc")});
    Value mounts = Value::array({mountOf("sdc3", "/media/mac", "hfsplus")});
    h.start(devices, mounts, true);
    ASSERT_TRUE(h.recorder.waitFor([&] { return !h.services->probedNow().empty(); }, 3s));
    h.recorder.pump(800ms);

    EXPECT_EQ(h.services->probedNow(), std::vector<std::string>{"sdc1"});
    EXPECT_TRUE(h["sdc1"]->suppressedUI());
    EXPECT_FALSE(h["sdc2"]->suppressedUI()) << "one byte short of the recovery size";
    EXPECT_EQ(FakeUI::namesOf(h.manager->devices()), std::vector<std::string>{"sdc"});
    EXPECT_EQ(FakeUI::namesOf(h.manager->volumes()), std::vector<std::string>{"sdc3"});

    // Even when the probe finds a file system on it, it stays out.
    h["sdc1"]->applyProbeResult({{"fstype", Value(int64_t(FSType::HFSPlusJournaled))}});
    h.recorder.pump(600ms);
    EXPECT_EQ(h.manager->volumes().size(), 1u);
    EXPECT_EQ(h.services->probedNow().size(), 1u);
}

// Processing the remount queue mounts the queued disk's mountable volumes and
// leaves hidden HFS, suppressed and mounted ones alone.
TEST(MediaManager, RemountQueueMountsOnlyMountableVolumes)
{
    Harness h;
    Value devices = Value::array({device("sdd", 48, 64 * GiB, kGPT),
                                  device("sdd1", 49, GiB, kAppleHFS, "sdd"),
                                  device("sdd2", 50, GiB, kLinuxData, "sdd"),
                                  device("sdd3", 51, GiB, kHiddenHFS, "sdd"),
                                  device("sdd4", 52, GiB, kLinuxData, "sdd"),
                                  device("sdd5", 53, GiB, kLinuxData, "sdd"),
                                  device("sdd6", 54, GiB, kLinuxData, "sdd"),
                                  device("sde", 64, GiB, kLinuxData)});
    Value mounts = Value::array({mountOf("sdd5", "/media/five")});
    h.start(devices, mounts, false);
    // What the probe would have found: sdd6 holds nothing known.
    for (auto [name, type] : {std::pair{"sdd1", FSType::HFSPlus},
                              std::pair{"sdd2", FSType::Ext3},
                              std::pair{"sdd3", FSType::HFSPlus},
                              std::pair{"sdd4", FSType::Ext3}})
        h[name]->applyProbeResult({{"fstype", Value(int64_t(type))}});
    h["sdd4"]->setSuppressedUI(true);
    h.recorder.pump(400ms);
    ASSERT_TRUE(h["sdd3"]->isHiddenHFS());
    ASSERT_TRUE(h["sdd3"]->hasFileSystem());

    h.manager->queueMediaForRemount(nullptr);
    h.manager->queueMediaForRemount(h["sdd"]);
    h.manager->queueMediaForRemount(h["sdd"]);
    ASSERT_EQ(h.manager->remountQueue().size(), 1u);
    h.manager->processRemountQueue();
    EXPECT_EQ(h.services->mounted, (std::vector<std::string>{"sdd1", "sdd2"}));
    EXPECT_TRUE(h.manager->remountQueue().empty());

    // A failed operation drops the medium from the queue.
    h.manager->queueMediaForRemount(h["sdd2"]);
    h.post(kMediaOpFailure,
           h["sdd2"],
           {{"ExtMediaKeyOpFailureID", Value(kMediaMounted)},
            {kMediaOpFailureTypeKey, Value("Mount")}});
    EXPECT_TRUE(h.manager->remountQueue().empty());
    EXPECT_EQ(h.services->errorAlerts, std::vector<std::string>{"sdd2:Mount"});
}

// Work that has just written a disk ends before the system has told what it
// wrote: a queued volume whose file system shows only after the queue ran,
// and a queued blank disk whose volume appears only then, are mounted once
// they do, each once, for a while after the queue ran and not later.
TEST(MediaManager, RemountQueueMountsVolumesThatShowTheirFileSystemAfterItRan)
{
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "after the wait" : "within the wait");
        MediaManager::Options options;
        if (late)
            options.remountWait = std::chrono::milliseconds(0);
        Harness h(options);
        Value devices = Value::array({device("sdf", 80, 8 * GiB, kGPT),
                                      device("sdf1", 81, GiB, kAppleHFS, "sdf"),
                                      device("sdf2", 82, GiB, kAppleHFS, "sdf"),
                                      device("sdg", 96, 8 * GiB, "")});
        h.start(devices, Value::array({}), false);
        h["sdf1"]->applyProbeResult({{"fstype", Value(int64_t(FSType::HFSPlus))}});
        h.recorder.pump(300ms);

        h.manager->queueMediaForRemount(h["sdf"]);
        h.manager->queueMediaForRemount(h["sdg"]);
        h.manager->processRemountQueue();
        EXPECT_EQ(h.services->mounted, std::vector<std::string>{"sdf1"});
        EXPECT_TRUE(h.manager->remountQueue().empty());

        // What the work wrote becomes known: a file system on sdf2, a
        // partition with a volume on the blank disk.
        h["sdf2"]->applyProbeResult({{"fstype", Value(int64_t(FSType::HFSPlus))}});
        h.fake->addDevice(
            FakeDeviceSource::recordFromValue(device("sdg1", 97, GiB, kAppleHFS, "sdg")));
        ASSERT_TRUE(h.recorder.waitFor(
            [&] { return h.controller->mediaWithBSDName("sdg1") != nullptr; }, 3s));
        h.controller->mediaWithBSDName("sdg1")->applyProbeResult(
            {{"fstype", Value(int64_t(FSType::HFSPlus))}});
        const std::vector<std::string> expected
            = late ? std::vector<std::string>{"sdf1"}
                   : std::vector<std::string>{"sdf1", "sdf2", "sdg1"};
        if (!late) {
            ASSERT_TRUE(h.recorder.waitFor([&] { return h.services->mounted.size() == 3; }, 3s))
                << ::testing::PrintToString(h.services->mounted);
        }
        // Further news of the same volumes (a refused mount, say) tries
        // nothing again.
        h["sdf2"]->applyProbeResult({{"fstype", Value(int64_t(FSType::HFSPlusJournaled))}});
        h.recorder.pump(400ms);
        std::vector<std::string> mounted = h.services->mounted;
        std::sort(mounted.begin(), mounted.end());
        EXPECT_EQ(mounted, expected);
    }
}

// A failed unmount or eject of a mounted volume logs the two lines naming
// the programs that hold it; a failed mount, or a failure of a volume no
// longer mounted, logs neither.
TEST(MediaManager, ApplicationsUsingAVolumeAreLoggedOnlyForAFailedUnmount)
{
    struct Case
    {
        const char *id;
        const char *type;
        bool mounted;
        bool logs;
        // The user information as plain texts and numbers, as the media
        // requests post it, instead of values.
        bool plain = false;
    };
    const Case cases[] = {
        {kMediaUnmounted, "Unmount", true, true},
        {kMediaUnmounted, "Eject", true, true},
        {kMediaUnmounted, "Unmount", true, true, true},
        {kMediaMounted, "Mount", true, false},
        {kMediaMounted, "Mount", true, false, true},
        {kMediaUnmounted, "Unmount", false, false},
    };
    std::mutex linesMutex;
    std::vector<std::string> lines;
    KRLogger::shared().setLocalWriter([&](const std::string &line) {
        if (line.find("Applications that appear to be using") != std::string::npos) {
            std::lock_guard guard(linesMutex);
            lines.push_back(line);
        }
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.mounted ? " mounted" : " not mounted")
                     + (c.plain ? ", plain" : ""));
        {
            std::lock_guard guard(linesMutex);
            lines.clear();
        }
        Harness h;
        Value devices = Value::array(
            {device("sdf", 80, 8 * GiB, kGPT), device("sdf1", 81, 4 * GiB, kLinuxData, "sdf")});
        Value mounts(c.mounted ? Value::Array{mountOf("sdf1", "/media/data")} : Value::Array{});
        h.start(devices, mounts, true);
        h.services->using_["/media/data"] = {"/usr/bin/less", "/usr/bin/vim"};
        h.services->using_["/dev/sdf1"] = {"/usr/sbin/fsck.ext4"};

        if (c.plain)
            h.post(kMediaOpFailure,
                   h["sdf1"],
                   {{"ExtMediaKeyOpFailureID", std::string(c.id)},
                    {kMediaOpFailureTypeKey, std::string(c.type)},
                    {kMediaOpFailureErrorKey, int32_t(16)},
                    {kMediaOpFailureErrorStringKey, std::string("Device is busy")}});
        else
            h.post(kMediaOpFailure,
                   h["sdf1"],
                   {{"ExtMediaKeyOpFailureID", Value(c.id)},
                    {kMediaOpFailureTypeKey, Value(c.type)},
                    {kMediaOpFailureErrorStringKey, Value("Device is busy")}});
        EXPECT_EQ(h.services->errorAlerts, std::vector<std::string>{std::string("sdf1:") + c.type});
        auto count = [&] {
            std::lock_guard guard(linesMutex);
            return lines.size();
        };
        if (c.logs)
            h.recorder.waitFor([&] { return count() >= 2; }, 3s);
        else
            h.recorder.pump(300ms);
        ASSERT_TRUE(KRLogFlush());
        std::lock_guard guard(linesMutex);
        if (!c.logs) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 2u);
        const std::string who = h["sdf1"]->description();
        EXPECT_EQ(lines[0],
                  "Applications that appear to be using (" + who
                      + "-'/media/data'):\n(\n    \"/usr/bin/less\",\n    \"/usr/bin/vim\"\n)");
        EXPECT_EQ(lines[1],
                  "Applications that appear to be using (" + who
                      + "):\n(\n    \"/usr/sbin/fsck.ext4\"\n)");
        std::lock_guard servicesGuard(h.services->mutex);
        EXPECT_EQ(h.services->asked, (std::vector<std::string>{"/media/data", "/dev/sdf1"}))
            << "the raw device is the block device: asked once";
    }
    KRLogger::shared().setLocalWriter(nullptr);
}

// The Drobo warning waits for the launch to complete and is shown once per
// user; the agent never retries.
TEST(MediaManager, DroboWarningOncePerUserAfterLaunch)
{
    for (bool agent : {false, true}) {
        SCOPED_TRACE(agent ? "agent" : "main application");
        MediaManager::Options options;
        options.agent = agent;
        Harness h(options);
        h.services->launched = false;
        Value devices
            = Value::array({device("sdg", 96, 8 * GiB, kGPT, {}, {{"vendor", Value("Drobo")}}),
                            device("sdg1", 97, 4 * GiB, kLinuxData, "sdg")});
        h.start(devices, Value::array({}), true);
        h.recorder.pump(400ms);
        EXPECT_TRUE(h.services->alerts.empty());
        h.services->launched = true;
        h.recorder.pump(400ms);
        if (agent) {
            EXPECT_TRUE(h.services->alerts.empty());
            continue;
        }
        ASSERT_EQ(h.services->alerts.size(), 1u);
        EXPECT_EQ(h.services->alerts[0].substr(0, 14), "Drobo Support|");
        EXPECT_TRUE(h.services->userDefaultBool(kHasSeenDroboWarning));
        h.post(kMediaAppeared, h["sdg"]);
        h.recorder.pump(400ms);
        EXPECT_EQ(h.services->alerts.size(), 1u);
    }
}

// Icons load once per process, after which the window refreshes everything.
TEST(MediaManager, IconsLoadOncePerProcess)
{
    const bool before = MediaManager::mediaIconsLoaded();
    Harness h;
    int posted = 0;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kDidLoadMediaIconsNotification, [&](const Notification &) { ++posted; });
    h.start(Value::array({device("sdh", 112, GiB, kGPT), device("sdi", 128, GiB, kGPT)}),
            Value::array({}),
            false);
    h.recorder.waitFor([&] { return MediaManager::mediaIconsLoaded() && h.ui->allInfo > 0; }, 3s);
    EXPECT_TRUE(MediaManager::mediaIconsLoaded());
    if (!before) {
        EXPECT_EQ(h.services->iconsLoaded.load(), 2);
        EXPECT_EQ(h.ui->allInfo, 1);
        EXPECT_EQ(posted, 1);
    }
    // A second start loads nothing more.
    h.services->iconsLoaded = 0;
    h.manager->probeMedia();
    h.recorder.pump(300ms);
    EXPECT_EQ(h.services->iconsLoaded.load(), 0);
}

// In a running front end the warning is recorded in the user's preferences,
// so a later process does not show it again; without a daemon the question
// about a volume's programs answers nothing.
TEST(MediaManager, FrontEndServicesKeepTheDroboWarningInThePreferences)
{
    kr::test::TempDir folder;
    setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.Korvane", folder.path()));
    int alerts = 0;
    FrontEndMediaServices::Hooks hooks;
    hooks.alert = [&](const std::string &title, const std::string &, const std::string &button) {
        EXPECT_EQ(title, "Drobo Support");
        EXPECT_EQ(button, "OK");
        ++alerts;
    };
    for (int process = 0; process < 2; ++process) {
        auto services = std::make_shared<FrontEndMediaServices>(nullptr, nullptr, hooks);
        auto manager = MediaManager::create(std::make_shared<FakeUI>(), services);
        manager->displayDroboWarning();
        // The next process reads the file again.
        setStandardUserDefaults(std::make_shared<Defaults>("com.quenmoor.Korvane", folder.path()));
    }
    EXPECT_EQ(alerts, 1);
    auto stored = Defaults::readDomain("com.quenmoor.Korvane", folder.path());
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE((*stored)[kHasSeenDroboWarning].toBool());
    setStandardUserDefaults(nullptr);

    FrontEndMediaServices services(nullptr, nullptr, {});
    EXPECT_TRUE(services.applicationsUsingPath("/").empty());
}
