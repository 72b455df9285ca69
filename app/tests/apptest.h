#pragma once

// Shared set-up of the shell's tests: a simulated machine over the fake
// device source, the main window over it, the manual clock of the delayed
// calls, counted beeps, recorded log lines, and pumping of the main queue.

#include "app/mainwindowcontroller.h"
#include "framework/application.h"
#include "framework/gui/guiapplication.h"
#include "framework/power.h"
#include "framework/product/productlogger.h"
#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/tests/mediatestsupport.h"
#include "platform/delayedcalls.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "uikit/beep.h"
#include "uikit/viewanimation.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kr::app::test {

using kr::media::test::fakeDevice;
using kr::media::test::fakeDisk;
using kr::media::test::fakePart;

inline Value fakeMount(const std::string &device,
                       const std::string &point,
                       const std::string &type,
                       bool readOnly = false)
{
    return Value::dictionary({{"device", Value(device)},
                              {"mountPoint", Value(point)},
                              {"fsType", Value(type)},
                              {"readOnly", Value(readOnly)},
                              {"blockSize", Value(4096u)},
                              {"blocks", Value(100000u)},
                              {"availableBlocks", Value(40000u)}});
}

// The simulated machine: the startup drive (sda, HFS+ startup volume sda2),
// a USB drive with an Apple map (sdb: HFS+ sdb2, ext4 sdb3), a drive whose
// volume holds the application (sde, sde1 mounted at `appFolder`), a DVD,
// a software RAID set, a disk image, an unformatted MBR disk, a drive with
// a RAID member, a Drobo (sparse) and a drive with a hidden volume (sdg1).
inline std::string machinePlist(const std::string &appFolder)
{
    constexpr uint64_t GiB = 1ull << 30;
    Value::Dictionary usb{{"interconnect", Value("USB")}, {"location", Value("External")}};
    auto withParent = [](const char *parent) {
        return Value::Dictionary{{"parent", Value(parent)}};
    };
    Value devices = Value::array({
        fakeDevice("sda",
                   0,
                   500 * GiB,
                   fakeDisk("GUID_partition_scheme"),
                   {{"interconnect", Value("SATA")},
                    {"location", Value("Internal")},
                    {"vendor", Value("ATA")},
                    {"product", Value("Fast SSD")}}),
        fakeDevice("sda1",
                   1,
                   200 << 20,
                   fakePart("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
                   withParent("sda")),
        fakeDevice("sda2",
                   2,
                   400 * GiB,
                   fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                   withParent("sda")),
        fakeDevice("sdb", 16, 64 * GiB, fakeDisk("Apple_partition_scheme"), usb),
        fakeDevice("sdb1", 17, 32256, fakePart("Apple_partition_map"), withParent("sdb")),
        fakeDevice("sdb2", 18, 30 * GiB, fakePart("Apple_HFS"), withParent("sdb")),
        fakeDevice("sdb3", 19, 30 * GiB, fakePart("Linux"), withParent("sdb")),
        fakeDevice("sde", 64 + 16, 32 * GiB, fakeDisk("GUID_partition_scheme"), usb),
        fakeDevice("sde1",
                   64 + 17,
                   31 * GiB,
                   fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                   withParent("sde")),
        fakeDevice("sr0",
                   32,
                   4 * GiB,
                   {{"Whole", Value(true)},
                    {"Leaf", Value(true)},
                    {"Content", Value("")},
                    {"Content Hint", Value("")},
                    {"Type", Value("DVD-ROM")},
                    {"Writable", Value(false)},
                    {"Preferred Block Size", Value(2048u)}},
                   {{"interconnect", Value("ATAPI")},
                    {"location", Value("Internal")},
                    {"optical", Value("DVD")}}),
        fakeDevice("md0",
                   48,
                   100 * GiB,
                   {{"Whole", Value(true)},
                    {"Leaf", Value(true)},
                    {"Content", Value("")},
                    {"Content Hint", Value("")},
                    {"RAID", Value(int64_t(1))},
                    {"UUID", Value("6F1C2D3E-0000-4000-8000-000000000001")}}),
        fakeDevice("loop0",
                   96 + 16,
                   64 << 20,
                   fakeDisk("GUID_partition_scheme"),
                   {{"interconnect", Value("Virtual Interface")},
                    {"location", Value("File")},
                    {"backingFile", Value("/srv/images/disk.img")}}),
        fakeDevice("sdd", 128, 16 * GiB, fakeDisk("FDisk_partition_scheme"), usb),
        fakeDevice("sdd1", 129, 16 * GiB, fakePart("DOS_FAT_32"), withParent("sdd")),
        fakeDevice("sdc",
                   64,
                   100 * GiB,
                   fakeDisk("GUID_partition_scheme"),
                   {{"interconnect", Value("SATA")}, {"location", Value("Internal")}}),
        fakeDevice("sdc1",
                   65,
                   99 * GiB,
                   fakePart("52414944-0000-11AA-AA11-00306543ECAC"),
                   withParent("sdc")),
        fakeDevice("sdf",
                   144,
                   2000 * GiB,
                   fakeDisk("GUID_partition_scheme"),
                   {{"interconnect", Value("USB")},
                    {"location", Value("External")},
                    {"vendor", Value("Drobo")},
                    {"product", Value("5D")}}),
        fakeDevice("sdg", 160, 8 * GiB, fakeDisk("GUID_partition_scheme"), usb),
        fakeDevice("sdg1",
                   161,
                   8 * GiB,
                   fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                   withParent("sdg")),
    });
    Value mounts = Value::array({
        fakeMount("sda2", "/", "hfsplus"),
        fakeMount("sdb2", "/media/stick", "hfsplus"),
        fakeMount("sdb3", "/media/linux", "ext4"),
        fakeMount("sde1", appFolder, "hfsplus"),
        fakeMount("sdg1", "/media/hidden", "hfsplus"),
    });
    Value fixture = Value::dictionary(
        {{"devices", devices}, {"mounts", mounts}, {"bootTime", Value(int64_t(1700000000))}});
    auto xml = encodeXmlPlist(fixture);
    return xml ? *xml : std::string();
}

// Runs the main queue and Qt's events until `done` or the time is up.
inline bool pumpUntil(const std::function<bool()> &done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        RunLoop::main().runOnce(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs what is queued for the main thread now (blocks posted after the
// current event).
inline void pumpQueued()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        RunLoop::main().runOnce(std::chrono::milliseconds(0));
    }
}

// Log lines written through the product logger while it lives.
class LogRecorder
{
public:
    LogRecorder()
    {
        KRLogger::shared().setLocalWriter([this](const std::string &line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~LogRecorder()
    {
        KRLogFlush();
        KRLogger::shared().setLocalWriter({});
    }
    std::vector<std::string> lines()
    {
        KRLogFlush();
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool has(const std::string &text)
    {
        for (const std::string &line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Position of the first line containing `text`, or -1.
    int indexOf(const std::string &text)
    {
        auto all = lines();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos)
                return int(i);
        return -1;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The shared application object of the tests: records level-tagged log
// lines; power assertions go to a fake backend. The lines live in a store
// that outlasts the object: a media or engine thread may still log through
// QMApp() while a test's application object is being destroyed.
class RecordingApp : public QMApplication
{
public:
    RecordingApp()
    {
        std::lock_guard lock(store().mutex);
        store().lines.clear();
    }
    void logWithLevel(unsigned level, const std::string &text) override
    {
        std::lock_guard lock(store().mutex);
        store().lines.push_back(std::to_string(level) + " " + text);
    }
    bool has(const std::string &text)
    {
        for (const std::string &line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(store().mutex);
        return store().lines;
    }

private:
    struct Store
    {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    static Store &store()
    {
        static Store *const lines = new Store; // never freed: late loggers
        return *lines;
    }
};

// The simulated machine with the main window over it. Animations off,
// delayed calls on the manual clock, beeps counted silently.
class AppFixture
{
public:
    explicit AppFixture(bool withMedia = false)
    {
        static bool bridged = false;
        if (!bridged) {
            gui::installMainLoopBridge();
            bridged = true;
        }
        ui::setShowAnimatedMenu(false);
        ui::setBeepHook([] {});
        auto backend = std::make_unique<FakePowerBackend>();
        power = backend.get();
        QMApplication::setPowerBackend(std::move(backend));
        app = std::make_unique<RecordingApp>();
        DelayedCalls::main().useManualClock();
        if (withMedia)
            loadMachine();
        m_window = std::make_unique<MainWindowController>();
        // As in the program, the window is up before any tool opens (views
        // follow their parents' size only in shown windows).
        m_window->window()->show();
        if (withMedia) {
            m_window->setDevices(devicesOf());
            m_window->setVolumes(volumesOf());
        }
    }
    ~AppFixture()
    {
        m_window.reset();
        // Probes still running log through the application object; they end
        // before it goes.
        if (controller)
            controller->stopProbing(std::chrono::seconds(30));
        app.reset();
        DelayedCalls::main().useRealClock();
        ui::setBeepHook({});
        media::ExtFSMedia::setAppVolumeDevice(std::nullopt);
    }

    MainWindowController &window() { return *m_window; }
    media::MediaPtr operator[](const std::string &name) const
    {
        auto m = controller ? controller->mediaWithBSDName(name) : nullptr;
        EXPECT_TRUE(m) << name;
        return m;
    }
    // The lists as the media manager would give them.
    std::vector<media::MediaPtr> devicesOf() const
    {
        std::vector<media::MediaPtr> out;
        for (const auto &m : controller->media())
            if (media::MediaManager::belongsInDeviceList(*m))
                out.push_back(m);
        return out;
    }
    std::vector<media::MediaPtr> volumesOf() const
    {
        std::vector<media::MediaPtr> out;
        for (const auto &m : controller->media())
            if (media::MediaManager::belongsInVolumeList(*m))
                out.push_back(m);
        return out;
    }

    QTemporaryDir appFolder;
    std::unique_ptr<RecordingApp> app;
    FakePowerBackend *power = nullptr;
    std::shared_ptr<media::ExtFSMediaController> controller;
    media::FakeDeviceSource *fake = nullptr;

private:
    void loadMachine()
    {
        auto source
            = media::FakeDeviceSource::fromPlist(machinePlist(appFolder.path().toStdString()));
        EXPECT_TRUE(source.ok());
        if (!source.ok())
            return;
        fake = source->get();
        controller = media::ExtFSMediaController::create(std::move(*source));
        EXPECT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }));
        struct stat st
        {};
        if (::stat(appFolder.path().toUtf8().constData(), &st) == 0)
            media::ExtFSMedia::setAppVolumeDevice(uint64_t(st.st_dev));
        if (auto hidden = controller->mediaWithBSDName("sdg1"))
            hidden->setSuppressedUI(true);
    }

    std::unique_ptr<MainWindowController> m_window;
};

// Opens tool `index` the way a menu does.
inline void openTool(MainWindowController &w, int index)
{
    if (w.runEntry(index))
        w.newEntry(index);
}

} // namespace kr::app::test
