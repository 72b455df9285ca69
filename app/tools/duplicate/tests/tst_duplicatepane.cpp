// The Duplicate pane through its widgets over simulated media: the
// destination rows, the block-size rules, the order of unmounts and the
// question at Start, the refusals, the disk-image place and the animation
// texts. The daemon is a recording port; questions, unmounts and the save
// panel are answered by the test.

#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/performanimationcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/panequestion.h"
#include "app/tools/duplicate/duplicatepane.h"
#include "app/tools/engines/tests/enginetestsupport.h"
#include "kittest.h"
#include "platform/bytecount.h"
#include "tests/support/command.h"
#include "uikit/sourcelist.h"
#include "uikit/tablecells.h"
#include "uikit/textfield.h"

#include <QDir>
#include <QTest>

#include <cerrno>
#include <cmath>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

constexpr int kDuplicateTool = 9;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t TB = 1000ull * 1000 * 1000 * 1000;

void click(QWidget *button)
{
    QTest::mouseClick(
        button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() / 2));
}

// Sources and destinations: GUID disks of 512-byte sectors (sda with a
// mounted ext4 volume at `mountPoint`, sdb of the same size, sdg unmounted),
// a 4096-byte-sector disk (sdc), an Apple-map disk (sdd) and 4096-byte
// disks of 1 TB and 3 TB (sde, sdf).
Value machine(const std::string &mountPoint, uint32_t mountMajor, uint32_t mountMinor)
{
    using media::test::fakeDevice;
    using media::test::fakeDisk;
    using media::test::fakePart;
    auto disk4k = [&](const char *content) {
        Value::Dictionary d = fakeDisk(content);
        d["Preferred Block Size"] = Value(4096u);
        return d;
    };
    Value::Dictionary sda1{{"parent", Value("sda")}, {"major", Value(mountMajor)}};
    return Value::dictionary({
        {"devices",
         Value::array({
             fakeDevice("sda", 0, 64 * GiB, fakeDisk("GUID_partition_scheme")),
             fakeDevice("sda1",
                        mountMinor,
                        32 * GiB,
                        fakePart("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                        sda1),
             fakeDevice("sdb", 16, 64 * GiB, fakeDisk("GUID_partition_scheme")),
             fakeDevice("sdc", 32, 128 * GiB, disk4k("GUID_partition_scheme")),
             fakeDevice("sdd", 48, 32 * GiB, fakeDisk("Apple_partition_scheme")),
             fakeDevice("sde", 64, 1 * TB, disk4k("")),
             fakeDevice("sdf", 80, 3 * TB, disk4k("")),
             fakeDevice("sdg", 96, 3 * GiB, fakeDisk("GUID_partition_scheme")),
             fakeDevice("sdh", 112, 64 * GiB, fakeDisk("GUID_partition_scheme")),
             fakeDevice("sdh1",
                        113,
                        32 * GiB,
                        fakePart("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                        {{"parent", Value("sdh")}}),
         })},
        {"mounts",
         Value::array(
             {fakeMount("sda1", mountPoint, "ext4"), fakeMount("sdh1", "/media/other", "ext4")})},
    });
}

struct DuplicateFixture
{
    DuplicateFixture()
    {
        // The source's volume is "mounted" on the test's folder: a disk image
        // chosen there lies on the source.
        struct stat st
        {};
        EXPECT_EQ(::stat(folder.path().toUtf8().constData(), &st), 0);
        auto source = media::FakeDeviceSource::fromValue(
            machine(folder.path().toStdString(), major(st.st_dev), minor(st.st_dev)));
        EXPECT_TRUE(source);
        controller = media::ExtFSMediaController::create(std::move(*source));
        EXPECT_TRUE(pumpUntil([&] { return controller->initialListingDone(); }));
        std::vector<media::MediaPtr> devices;
        for (const auto &m : controller->media())
            if (media::MediaManager::belongsInDeviceList(*m))
                devices.push_back(m);
        app.window().setDevices(devices);

        registerDuplicatePane();
        port = std::make_shared<tools::test::FakePort>();
        tools::EngineCommandPort::install(port);
        setPaneQuestionHook([this](const PaneQuestion &q) {
            log.push_back("ask " + q.medium->bsdName());
            questions.push_back(q);
            if (duringQuestion)
                duringQuestion();
            return answer;
        });
        AniDuplicateDelegate::setUnmountAll(
            [this](const media::MediaPtr &medium, tools::UnmountAllDelegate delegate) {
                log.push_back("unmount " + medium->bsdName());
                unmounts.push_back(medium);
                pendingUnmount = std::move(delegate);
            });
        AniDuplicateDelegate::setClock([this] { return now; });
        // Never the real save panel: the tests that need a place give one.
        AniDuplicateDelegate::setImageChooser(
            [](const QString &, const auto &) { return std::optional<QString>(); });
        MainWindowController &w = app.window();
        if (w.runEntry(kDuplicateTool))
            w.newEntry(kDuplicateTool);
        tool = w.tools()[kDuplicateTool];
        pane = dynamic_cast<AniDuplicateDelegate *>(tool->delegate());
        if (pane && pane->engine()) {
            pane->engine()->setMediaController(controller);
            pane->engine()->setRawDeviceCheck([](const media::MediaPtr &) { return true; });
        }
    }
    ~DuplicateFixture()
    {
        // The model's probes log through the application object: they end
        // before it goes.
        (void) media::test::endMediaModel(controller);
        setPaneQuestionHook({});
        AniDuplicateDelegate::setUnmountAll({});
        AniDuplicateDelegate::setClock({});
        AniDuplicateDelegate::setImageChooser({});
        AniDuplicateDelegate::setLargeFilesProbe({});
        tools::EngineCommandPort::install(nullptr);
        ToolInterfaceRegistry::unregisterInterface("AniDuplicate");
    }
    media::MediaPtr operator[](const std::string &name) const
    {
        return controller->mediaWithBSDName(name);
    }
    void select(const std::string &name)
    {
        media::MediaPtr medium = (*this)[name];
        app.window().selectMedia(medium);
        if (app.window().selectedMedia() != medium)
            app.window().setSelectedMedia(medium);
    }
    // Picks the row of `name` ("newDiskImage": the last row).
    void pick(const std::string &name)
    {
        const auto &rows = pane->validMedia();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->bsdName() == name) {
                QListWidget *list = pane->destinationDevices();
                list->setCurrentRow(-1);
                list->clearSelection();
                list->setCurrentRow(int(i));
                return;
            }
        ADD_FAILURE() << name << " is not a destination";
    }
    void start() { click(tool->outlets().startPerform); }
    void finishUnmount(bool failure)
    {
        ASSERT_TRUE(pendingUnmount.didComplete);
        auto delegate = std::move(pendingUnmount);
        pendingUnmount = {};
        delegate.didComplete(unmounts.back(), failure);
        pumpQueued();
    }
    QString endText() const
    {
        const QString help = pane->helpDescription ? pane->helpDescription->stringValue() : "";
        const QString end = pane->abortDoneMessage ? pane->abortDoneMessage->stringValue() : "";
        return help + "|" + end;
    }
    std::vector<std::string> rowNames() const
    {
        std::vector<std::string> out;
        for (const auto &m : pane->validMedia())
            out.push_back(m->bsdName());
        return out;
    }

    QTemporaryDir folder;
    AppFixture app;
    std::shared_ptr<media::ExtFSMediaController> controller;
    std::shared_ptr<tools::test::FakePort> port;
    std::vector<PaneQuestion> questions;
    std::vector<std::string> log;
    std::optional<int> answer = 1;
    std::function<void()> duringQuestion;
    std::vector<media::MediaPtr> unmounts;
    tools::UnmountAllDelegate pendingUnmount;
    double now = 1000;
    ToolController *tool = nullptr;
    AniDuplicateDelegate *pane = nullptr;
};

} // namespace

TEST(DuplicatePane, RowsAreTheEnginesDestinationsThenANewDiskImage)
{
    DuplicateFixture f;
    ASSERT_TRUE(f.pane);
    EXPECT_EQ(f.pane->destinationDevices()->count(), 0);
    f.select("sda");
    const std::vector<media::MediaPtr> &devices = f.pane->engine()->devices();
    ASSERT_FALSE(devices.empty());
    std::vector<std::string> expected;
    for (const auto &m : devices)
        expected.push_back(m->bsdName());
    expected.push_back("newDiskImage");
    EXPECT_EQ(f.rowNames(), expected);
    QListWidget *list = f.pane->destinationDevices();
    ASSERT_EQ(list->count(), int(expected.size()));
    EXPECT_TRUE(list->item(list->count() - 1)->text().startsWith("New Disk Image"));
    EXPECT_EQ(f.pane->newDiskImage()->smartStatus(), -2);
    EXPECT_EQ(f.pane->uiStrings().value("duplicating").toString(), "Duplicating sda (68.72 GB)");
    EXPECT_EQ(f.pane->helpDescription->stringValue(),
              "Please select a destination drive or volume in the panel on the right.");
    EXPECT_FALSE(f.pane->allowsPerforming()) << "no destination yet";

    f.app.window().deselectAll();
    f.pane->selectedMediaDidChange(nullptr);
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(f.pane->helpDescription->stringValue(), AniDuplicateDelegate::welcomeText());
}

// Each destination row shows the medium's icon with its name in bold and
// its size below (drawn by the source list's cell); a drive's row names it
// by its registry name. Choosing a row tells whether the destination can be
// mounted and is mounted.
TEST(DuplicatePane, RowsShowIconsNamesAndTheDestinationsState)
{
    DuplicateFixture f;
    f.select("sda");
    QListWidget *list = f.pane->destinationDevices();
    ASSERT_GT(list->count(), 1);
    EXPECT_TRUE(dynamic_cast<ui::DeviceListCellDelegate *>(list->itemDelegate()));
    for (int row = 0; row < list->count(); ++row) {
        SCOPED_TRACE(row);
        EXPECT_FALSE(list->item(row)->data(ui::IconRole).value<QImage>().isNull());
        const auto title
            = list->item(row)->data(ui::AttributedTitleRole).value<ui::AttributedString>();
        EXPECT_FALSE(title.string().isEmpty());
        EXPECT_TRUE(title.attributesAt(0).font && title.attributesAt(0).font->bold());
        EXPECT_GE(list->visualItemRect(list->item(row)).height(), 100);
    }
    const auto &valid = f.pane->validMedia();
    for (size_t i = 0; i + 1 < valid.size(); ++i) {
        if (!valid[i]->canMount()) {
            EXPECT_EQ(f.pane->rowName(valid[i]).toStdString(), valid[i]->ioRegistryName())
                << valid[i]->bsdName();
        }
    }

    QList<bool> canMount;
    QObject::connect(f.pane, &AniDuplicateDelegate::selectedMediaCanMountChanged, [&](bool on) {
        canMount.append(on);
    });
    for (size_t i = 0; i + 1 < valid.size(); ++i) {
        list->setCurrentRow(int(i));
        if (!f.pane->selectedMedia())
            continue;
        EXPECT_EQ(f.pane->selectedMediaCanMount(),
                  valid[i]->canMount() && !valid[i]->isRoot() && !valid[i]->isHiddenHFS());
        EXPECT_EQ(f.pane->selectedMediaIsMounted(), valid[i]->isMounted());
    }
    list->clearSelection();
    EXPECT_FALSE(f.pane->selectedMediaCanMount());
    EXPECT_FALSE(f.pane->selectedMediaIsMounted());
}

namespace {

// The contrast of two colours as screen-reading guidelines measure it (1 to
// 21; 4.5 or more reads as body text).
double contrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF())
               + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

// The destinations' names read on the box's white as the source list's
// names read on its blue-grey: a medium's name has the colour the source
// list gives it, and an unmounted one's grey stays legible.
TEST(DuplicatePane, DestinationNamesAreLegibleAsInTheSourceList)
{
    DuplicateFixture f;
    f.select("sda");
    QListWidget *list = f.pane->destinationDevices();
    const auto &valid = f.pane->validMedia();
    ASSERT_EQ(list->count(), int(valid.size()));
    ASSERT_TRUE(list->styleSheet().contains("background: white"));
    const QColor box(Qt::white);
    int unmounted = 0;
    for (int row = 0; row + 1 < list->count(); ++row) {
        const media::MediaPtr m = valid[size_t(row)];
        SCOPED_TRACE(m->bsdName());
        const auto title
            = list->item(row)->data(ui::AttributedTitleRole).value<ui::AttributedString>();
        ASSERT_TRUE(title.attributesAt(0).foregroundColor);
        const QColor name = *title.attributesAt(0).foregroundColor;
        const auto listed
            = MediaTableModel::rowTitle(MainWindowController::rowName(*m), *m).attributesAt(0);
        ASSERT_TRUE(listed.foregroundColor);
        EXPECT_EQ(name, *listed.foregroundColor);
        EXPECT_GE(contrast(name, box), 4.5)
            << name.name().toStdString() << " on " << box.name().toStdString();
        unmounted += m->isMounted() ? 0 : 1;
    }
    EXPECT_GT(unmounted, 0) << "no unmounted destination to look at";
    // The new disk image's name is as legible.
    const auto image = list->item(list->count() - 1)
                           ->data(ui::AttributedTitleRole)
                           .value<ui::AttributedString>();
    ASSERT_TRUE(image.attributesAt(0).foregroundColor);
    EXPECT_GE(contrast(*image.attributesAt(0).foregroundColor, box), 4.5);
}

TEST(DuplicatePane, BlockSizeRulesByTheSourcesScheme)
{
    struct Case
    {
        const char *source;
        const char *destination;
        bool kept;
        const char *info; // empty: none
    };
    const Case cases[] = {
        {"sda", "sdb", true, ""},
        {"sda",
         "sdc",
         false,
         "Due to the disk format, duplicating to the selected destination will result in your "
         "data not being accessible. Please use Volume duplication instead."},
        {"sdd", "sde", true, ""},
        {"sdd",
         "sdf",
         true,
         "Duplicating to the selected destination may result in usable space that is less than "
         "the total size of the destination. Please use Volume duplication if possible."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + c.destination);
        DuplicateFixture f;
        f.select(c.source);
        f.pick(c.destination);
        EXPECT_EQ(f.pane->selectedMedia() != nullptr, c.kept);
        EXPECT_EQ(f.pane->infoText()->stringValue(), c.info);
        if (*c.info) {
            EXPECT_EQ(f.pane->infoText()->textColor(), QColor(220, 0, 0));
        }
        EXPECT_EQ(f.pane->allowsPerforming(), c.kept);
    }
}

TEST(DuplicatePane, StartUnmountsTheSourceThenAsksThenUnmountsTheDestinationThenRuns)
{
    DuplicateFixture f;
    f.select("sda");
    f.pick("sdb");
    ASSERT_TRUE(f.pane->allowsPerforming());
    f.start();
    EXPECT_EQ(f.log, std::vector<std::string>{"unmount sda"});
    EXPECT_FALSE(f.pane->allowsPerforming()) << "an unmount is pending";
    EXPECT_FALSE(f.pane->isRunning());
    f.finishUnmount(false);
    EXPECT_EQ(f.log, (std::vector<std::string>{"unmount sda", "ask sdb", "unmount sdb"}));
    ASSERT_EQ(f.questions.size(), 1u);
    EXPECT_EQ(f.questions[0].title, "Continue With Duplication?");
    EXPECT_EQ(f.questions[0].okTitle, "Duplicate");
    EXPECT_EQ(f.pane->engine()->targetDevice(), f["sdb"]);
    EXPECT_FALSE(f.pane->isRunning());
    f.finishUnmount(false);
    EXPECT_TRUE(f.pane->isRunning());
    EXPECT_FALSE(f.pane->unmountInProgress());
    EXPECT_TRUE(f.pane->engine()->inProgress());
}

TEST(DuplicatePane, AVolumeOfTheSourcesSizeIsGrownOntoAnEqualDestination)
{
    DuplicateFixture f;
    f.select("sda1");
    const auto rows = f.rowNames();
    ASSERT_GE(rows.size(), 2u) << "no destination volume";
    // The first destination at least as large as the source's volume.
    f.pick(rows.front());
    f.start();
    f.finishUnmount(false);
    ASSERT_TRUE(f.pane->engine()->targetDevice());
    EXPECT_GE(f.pane->engine()->targetDevice()->size(), f["sda1"]->size());
    EXPECT_TRUE(f.pane->engine()->resize()) << "the source has a file system";

    // A whole disk without a file system of its own is not grown.
    DuplicateFixture g;
    g.select("sda");
    g.pick("sdb");
    g.start();
    g.finishUnmount(false);
    EXPECT_FALSE(g.pane->engine()->resize());
}

TEST(DuplicatePane, AnUnmountedSourceTakesTheSamePathATurnLater)
{
    DuplicateFixture f;
    f.select("sdg");
    f.pick("sdb");
    f.start();
    EXPECT_TRUE(f.log.empty()) << "nothing to unmount, nothing asked yet";
    pumpQueued();
    EXPECT_EQ(f.log, (std::vector<std::string>{"ask sdb", "unmount sdb"}));
}

TEST(DuplicatePane, FailuresAndRefusalsBeforeTheRun)
{
    const QString unmountFailure
        = "Korvane could not unmount the volume. It may be in use by another application.";
    {
        DuplicateFixture f; // the source cannot be unmounted
        f.select("sda");
        f.pick("sdb");
        f.start();
        f.finishUnmount(true);
        EXPECT_TRUE(f.endText().contains(unmountFailure)) << f.endText().toStdString();
        EXPECT_TRUE(f.questions.empty());
        EXPECT_FALSE(f.pane->isRunning());
        EXPECT_TRUE(f.port->starts.empty());
    }
    {
        DuplicateFixture f; // the destination cannot be unmounted
        f.select("sda");
        f.pick("sdb");
        f.start();
        f.finishUnmount(false);
        f.finishUnmount(true);
        EXPECT_TRUE(f.endText().contains(unmountFailure));
        EXPECT_FALSE(f.pane->isRunning());
        EXPECT_FALSE(f.pane->unmountInProgress());
    }
    {
        DuplicateFixture f; // cancelled question
        f.answer = 0;
        f.select("sdg");
        f.pick("sdb");
        f.start();
        pumpQueued();
        EXPECT_EQ(f.log, std::vector<std::string>{"ask sdb"});
        EXPECT_FALSE(f.pane->isRunning());
        EXPECT_TRUE(f.pane->allowsPerforming());
    }
    {
        DuplicateFixture f; // the source changed under the question
        LogRecorder log;
        f.select("sdg");
        f.pick("sdb");
        f.duringQuestion = [&] { f.pane->engine()->setDevice(f["sdd"]); };
        f.start();
        pumpQueued();
        EXPECT_TRUE(log.has("dupe: invalid device"));
        EXPECT_FALSE(f.pane->isRunning());
    }
    {
        DuplicateFixture f; // no destination in the menu
        f.select("sdg");
        f.pane->engine()->devicePopup()->setCurrentIndex(-1);
        EXPECT_FALSE(f.pane->prepareTargetDevice());
        EXPECT_TRUE(f.endText().contains(
            "Duplication Cannot Continue: Please select a destination and try again."))
            << f.endText().toStdString();
    }
}

TEST(DuplicatePane, TheDiskImagesPlaceIsCheckedAndACancelDeselects)
{
    DuplicateFixture f;
    f.select("sda");
    const uint64_t need = f["sdg"]->size() + 10485760;
    std::vector<ImageLocationRefusal> refusals;
    std::vector<QString> offered;
    std::optional<QString> chosen;
    AniDuplicateDelegate::setImageChooser(
        [&](const QString &proposed, const auto &check) -> std::optional<QString> {
            EXPECT_TRUE(proposed.endsWith(".dmg"));
            for (const QString &path : offered) {
                std::optional<ImageLocationRefusal> refusal = check(path);
                if (!refusal)
                    return path;
                refusals.push_back(*refusal);
            }
            return chosen;
        });

    // On the source: refused.
    offered = {f.folder.path() + "/copy.dmg"};
    f.pick("newDiskImage");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].code, EINVAL);
    EXPECT_EQ(refusals[0].reason,
              "The selected destination is on the drive being duplicated. Please select a "
              "destination on another drive.");
    pumpQueued();
    EXPECT_FALSE(f.pane->selectedMedia()) << "a cancelled panel deselects";
    EXPECT_TRUE(f.pane->destinationDevices()->selectedItems().isEmpty());

    // The other places are checked for a source of 3 GiB.
    f.select("sdg");

    // The places: tmpfs volumes of 8 GiB (room for the image) and of 1 MiB.
    QTemporaryDir other("/tmp/kr-dupe-XXXXXX");
    const std::string big = (other.path() + "/big").toStdString();
    const std::string small = (other.path() + "/small").toStdString();
    ::mkdir(big.c_str(), 0755);
    ::mkdir(small.c_str(), 0755);
    if (::mount("tmpfs", big.c_str(), "tmpfs", 0, "size=8g") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    struct Unmount
    {
        std::vector<std::string> where;
        ~Unmount()
        {
            for (const std::string &w : where)
                ::umount2(w.c_str(), MNT_DETACH);
        }
    } unmount{{big}};
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0);
    unmount.where.push_back(small);
    const QString bigImage = QString::fromStdString(big) + "/copy.dmg";

    // Without large files (a FAT volume), an image of 2 GiB and more is
    // refused.
    AniDuplicateDelegate::setLargeFilesProbe([](const QString &) { return false; });
    refusals.clear();
    offered = {bigImage};
    f.pick("newDiskImage");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].code, EPERM);
    EXPECT_EQ(refusals[0].reason,
              "The selected destination does not support large files. Please select a "
              "destination on another volume.");

    // The small volume: refused with the missing amount; then a good place.
    AniDuplicateDelegate::setLargeFilesProbe({});
    struct statvfs vfs
    {};
    ASSERT_EQ(::statvfs(small.c_str(), &vfs), 0);
    const uint64_t available = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    refusals.clear();
    offered = {QString::fromStdString(small) + "/copy.dmg", bigImage};
    f.pick("newDiskImage");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].code, ENOSPC);
    const QString missing
        = QString::fromStdString(humanReadableStringFromByteCount(need - (available - 1)));
    EXPECT_EQ(refusals[0].reason,
              "The selected destination is not large enough; another " + missing
                  + " is needed. Please select another destination.");
    EXPECT_EQ(f.pane->selectedMedia(), f.pane->newDiskImage());
    EXPECT_EQ(f.pane->engine()->targetPath(), bigImage.toStdString());

    // Start with the image: no destination to unmount; the run starts.
    f.start();
    pumpQueued();
    EXPECT_TRUE(f.questions.empty());
    EXPECT_TRUE(f.unmounts.empty());
    EXPECT_TRUE(f.pane->isRunning());
}

TEST(DuplicatePane, AnimationTextsFromTheSecondReportThenEveryThirtySeconds)
{
    DuplicateFixture f;
    f.select("sdg");
    f.pick("sdb");
    f.start();
    pumpQueued();
    f.finishUnmount(false);
    ASSERT_TRUE(f.pane->isRunning());
    PerformAnimationController *ac = f.pane->animationController();
    ASSERT_TRUE(ac);
    ac->setStringArray({});
    const_cast<QMap<QString, QVariant> &>(f.pane->uiStrings())["fileNames"]
        = QStringList({"Photos", "Movie.mov"});
    auto report = [](uint64_t current) {
        return Value::dictionary(
            {{"current", Value(current)}, {"max", Value(double(16000000000ull))}});
    };
    f.pane->progressReport(report(1000000000));
    EXPECT_TRUE(ac->stringArray().isEmpty()) << "nothing on the first report";
    f.now += 4;
    f.pane->progressReport(report(1400000000));
    QStringList shown;
    for (const QVariant &v : ac->stringArray())
        shown << v.toString();
    EXPECT_EQ(shown,
              QStringList({"Duplicating sdg (3.22 GB)",
                           "Copied 1.4 GB of 16 GB",
                           "Copy rate = 100 MB/second",
                           "Photos",
                           "Movie.mov"}));
    ac->setStringArray({});
    f.now += 29;
    f.pane->progressReport(report(1500000000));
    EXPECT_TRUE(ac->stringArray().isEmpty());
    f.now += 2;
    f.pane->progressReport(report(1600000000));
    EXPECT_FALSE(ac->stringArray().isEmpty());
}

TEST(DuplicatePane, Gallery)
{
    DuplicateFixture f;
    f.select("sdd");
    f.pick("sdf");
    QWidget *view = f.tool->toolView();
    ASSERT_TRUE(view);
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    EXPECT_TRUE(kr::ui::test::renderView(view).save(folder + "/duplicate-pane.png"));
}
