// Icons of media: the icon description's image from a registered bundle
// through the shared cache, a partition's icon from its disk, media without
// an icon, and a volume's own icon while it is mounted.

#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/gui/mediaicons.h"
#include "media/tests/mediatestsupport.h"
#include "platform/fileio.h"
#include "tests/support/testbed.h"
#include "uikit/icnsimage.h"
#include "uikit/mediaiconart.h"

#include <QColor>
#include <QFile>
#include <QImage>

#include <map>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::media;
using kr::media::test::NotificationRecorder;
using namespace std::chrono_literals;

namespace {

QImage square(QColor color)
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

// One device of the fake source's fixture, 1 GiB in size. An empty `iconFile` leaves out the icon
// description, and an empty `parent` leaves out the link to a disk; a partition needs that link to
// inherit its disk's picture.
Value device(const std::string &name,
             uint32_t minor,
             bool whole,
             const std::string &iconFile,
             const std::string &parent = {})
{
    Value::Dictionary props{{"Size", Value(uint64_t(1) << 30)},
                            {"Writable", Value(true)},
                            {"Whole", Value(whole)},
                            {"Content", Value(whole ? "GUID_partition_scheme" : "Linux")}};
    if (!iconFile.empty())
        props["IOMediaIcon"] = Value::dictionary({{"CFBundleIdentifier", "com.quenmoor.Korvane"},
                                                  {"IOBundleResourceFile", Value(iconFile)}});
    Value d = Value::dictionary({{"name", Value(name)},
                                 {"major", Value(8u)},
                                 {"minor", Value(minor)},
                                 {"properties", Value(std::move(props))}});
    if (!parent.empty())
        d.set("parent", Value(parent));
    return d;
}

// Walks one set of icons through the sources in turn: a bundle image, the parent's picture, the
// picture of the kind and a volume's own icon. The steps build on each other, since what an
// earlier lookup stored decides what a later one returns.
TEST(MediaIcons, DescriptionParentCacheAndCustomIcons)
{
    kr::test::TempDir dir;
    const std::string resources = dir.file("Resources");
    const std::string volume = dir.file("volume");
    ASSERT_TRUE(makeDirectories(resources));
    ASSERT_TRUE(makeDirectories(volume));
    ASSERT_TRUE(square(Qt::red).save(QString::fromStdString(resources + "/Internal.png"), "PNG"));
    // PNG data under the .icns name: the icon reader also takes a plain picture, so no real icon
    // file is needed here.
    ASSERT_TRUE(square(Qt::blue).save(QString::fromStdString(volume + "/.VolumeIcon.icns"), "PNG"));

    // sda names its image with a folder and sdb without one; both come down to the same cache key.
    // sdd names a file that does not exist yet, and its partition sdd1 is the only mounted volume.
    Value fixture = Value::dictionary(
        {{"devices",
          Value::array({device("sda", 0, true, "Contents/Resources/Internal.png"),
                        device("sda1", 1, false, "", "sda"),
                        device("sdb", 16, true, "Internal.png"),
                        device("sdc", 32, true, ""),
                        device("sdd", 48, true, "Missing.png"),
                        device("sdd1", 49, false, "", "sdd")})},
         {"mounts",
          Value::array({Value::dictionary({{"device", Value("sdd1")},
                                           {"mountPoint", Value(volume)},
                                           {"fsType", Value("ext4")}})})}});
    auto source = FakeDeviceSource::fromValue(fixture);
    ASSERT_TRUE(source.ok());
    auto controller = ExtFSMediaController::create(std::move(*source));
    controller->setProbeRunner(nullptr);
    NotificationRecorder recorder;
    // The media can be looked up by name only after the first listing, so the test waits for it.
    ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));

    // An object of its own rather than shared(), so that the tables start empty and no other test
    // can fill them.
    MediaIcons icons;
    icons.setBundleResources("com.quenmoor.Korvane", resources);
    auto m = [&](const char *name) { return controller->mediaWithBSDName(name); };

    QImage disk = icons.icon(m("sda"));
    ASSERT_FALSE(disk.isNull());
    EXPECT_EQ(disk.pixelColor(0, 0), QColor(Qt::red));
    // The lookup for sda must have left its image under the bundle identifier and the bare file
    // name, without "Contents/Resources/".
    EXPECT_FALSE(icons.cachedIcon("com.quenmoor.Korvane.Internal.png").isNull());
    // The partition shows its disk's icon; another disk with the same
    // description shares the cached image.
    EXPECT_EQ(icons.icon(m("sda1")), disk);
    // Equal constBits() means the same pixel buffer, a stricter test than equal pictures: sdb must
    // get the cached image, not a second load of the file.
    EXPECT_EQ(icons.icon(m("sdb")).constBits(), disk.constBits());

    // No description, or one whose image is not there: the picture of the
    // medium's kind, kept once found.
    const QImage internal = icons.icon(m("sdc"));
    EXPECT_FALSE(internal.isNull());
    // The bit is for media with no picture whatever; falling back to the picture of the kind must
    // not set it.
    EXPECT_FALSE(m("sdc")->attributeFlags() & MediaAttr::NoIcon);
    // sdc has no description and sdd has one without a file. Both are "Internal", so they end up
    // with the same cached drawing.
    EXPECT_EQ(icons.icon(m("sdd")).constBits(), internal.constBits());
    EXPECT_FALSE(m("sdd")->attributeFlags() & MediaAttr::NoIcon);
    // The file turns up only after sdd has been given a picture. The lookup below must still
    // return the stored one, which shows that the disk is not tried again.
    ASSERT_TRUE(square(Qt::green).save(QString::fromStdString(resources + "/Missing.png"), "PNG"));
    EXPECT_EQ(icons.icon(m("sdd")).constBits(), internal.constBits());

    // A mounted volume's own icon, until it is dropped at unmount.
    auto vol = m("sdd1");
    ASSERT_TRUE(vol->isMounted());
    EXPECT_TRUE(icons.loadCustomVolumeIcon(vol));
    EXPECT_TRUE(vol->attributeFlags() & MediaAttr::CustomIcon);
    // The blue picture comes from the entry that loadCustomVolumeIcon stored; icon() itself does
    // not read the volume.
    EXPECT_EQ(icons.icon(vol).pixelColor(0, 0), QColor(Qt::blue));
    icons.dropCustomVolumeIcon(vol);
    EXPECT_FALSE(vol->attributeFlags() & MediaAttr::CustomIcon);
    // sda is not mounted, so there is no root to look in.
    EXPECT_FALSE(icons.loadCustomVolumeIcon(m("sda")));

    // With the file name missing there is no key, even though the bundle identifier is there.
    EXPECT_FALSE(MediaIcons::iconCacheKey(Value::dictionary({{"CFBundleIdentifier", "x"}})));
}

// Builds a whole disk unless `props` says otherwise. emplace leaves existing keys alone, so the
// caller's values win over the defaults: volume() passes "Whole" as false and keeps it. `extra`
// goes to the device itself, beside "properties", for keys such as "interconnect" and "parent".
Value machineDevice(const std::string &name,
                    uint32_t minor,
                    Value::Dictionary props,
                    Value::Dictionary extra = {})
{
    props.emplace("Size", Value(uint64_t(1) << 30));
    props.emplace("Writable", Value(true));
    props.emplace("Whole", Value(true));
    props.emplace("Content", Value("GUID_partition_scheme"));
    Value d = Value::dictionary({{"name", Value(name)},
                                 {"major", Value(8u)},
                                 {"minor", Value(minor)},
                                 {"properties", Value(std::move(props))}});
    for (auto &[k, v] : extra)
        d.set(k, v);
    return d;
}

// A partition of `parent`. Whether it has a file system depends on the fixture's mounts, not on
// this function.
Value volume(const std::string &name, uint32_t minor, const std::string &parent)
{
    return machineDevice(name,
                         minor,
                         {{"Whole", Value(false)}, {"Content", Value("Linux")}},
                         {{"parent", Value(parent)}});
}

// Checks which picture each sort of medium gets and how often one is made. Three separate
// MediaIcons objects look at the same media: the first counts drawings per kind, the second goes
// through the manager's hook, and the third has a source that draws nothing.
TEST(MediaIcons, EveryMediumShowsThePictureOfItsKindLoadedOnce)
{
    kr::test::TempDir dir;
    const std::string hfsRoot = dir.file("hfs"), extRoot = dir.file("ext"),
                      fatRoot = dir.file("fat"), ownRoot = dir.file("own");
    for (const auto &folder : {hfsRoot, extRoot, fatRoot, ownRoot})
        ASSERT_TRUE(makeDirectories(folder));
    ASSERT_TRUE(
        square(Qt::blue).save(QString::fromStdString(ownRoot + "/.VolumeIcon.icns"), "PNG"));
    auto mount = [](const char *dev, const std::string &where, const char *type) {
        return Value::dictionary(
            {{"device", Value(dev)}, {"mountPoint", Value(where)}, {"fsType", Value(type)}});
    };
    // sda4 is left out of the mounts on purpose, as the partition without a file system. sda5 is
    // mounted where the volume's own icon lies, and it stays out of the table of cases below.
    Value fixture = Value::dictionary(
        {{"devices",
          Value::array(
              {machineDevice("sda", 0, {}, {{"interconnect", "SATA"}, {"location", "Internal"}}),
               volume("sda1", 1, "sda"),
               volume("sda2", 2, "sda"),
               volume("sda3", 3, "sda"),
               volume("sda4", 4, "sda"),
               volume("sda5", 5, "sda"),
               machineDevice("sdb", 16, {}, {{"interconnect", "USB"}, {"location", "External"}}),
               machineDevice("sdc",
                             32,
                             {{"Removable", Value(true)}, {"Ejectable", Value(true)}},
                             {{"interconnect", "USB"}, {"location", "External"}}),
               machineDevice(
                   "sr0",
                   48,
                   {{"Type", Value("DVD-ROM")}, {"Content", Value("")}},
                   {{"interconnect", "ATAPI"}, {"location", "Internal"}, {"optical", "DVD"}}),
               machineDevice("loop0",
                             64,
                             {},
                             {{"interconnect", "Virtual Interface"},
                              {"location", "File"},
                              {"backingFile", "/srv/images/disk.img"}}),
               machineDevice("md0",
                             80,
                             {{"RAID", Value(int64_t(1))}, {"Content", Value("")}},
                             {{"location", "Internal"}})})},
         {"mounts",
          Value::array({mount("sda1", hfsRoot, "hfsplus"),
                        mount("sda2", extRoot, "ext4"),
                        mount("sda3", fatRoot, "vfat"),
                        mount("sda5", ownRoot, "ext4")})}});
    auto source = FakeDeviceSource::fromValue(fixture);
    ASSERT_TRUE(source.ok()) << source.error().describe();
    auto controller = ExtFSMediaController::create(std::move(*source));
    controller->setProbeRunner(nullptr);
    NotificationRecorder recorder;
    ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));
    auto m = [&](const char *name) { return controller->mediaWithBSDName(name); };

    MediaIcons icons;
    std::map<std::string, int> made;
    // The counter goes up only when a picture is really asked for, so it shows whether the cache
    // and the stored entries are used.
    icons.setKindImageSource([&](const QString &kind) {
        ++made[kind.toStdString()];
        return kr::ui::drawnMediaIcon(kind, 32);
    });
    // What each medium should show, which for sda4 is its disk's picture and not one of its own.
    const struct
    {
        const char *dev;
        const char *kind;
    } cases[] = {
        {"sda", "Internal"},
        {"sda1", "VolumeHFS"},
        {"sda2", "VolumeExt"},
        {"sda3", "VolumeFAT"},
        {"sda4", "Internal"},
        {"sdb", "External"},
        {"sdc", "Removable"},
        {"sr0", "Optical"},
        {"loop0", "DiskImage"},
        {"md0", "RAID"},
    };
    // The first pass fills the tables; the second must be answered from them without another
    // drawing.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto &c : cases) {
            SCOPED_TRACE(c.dev);
            ASSERT_TRUE(m(c.dev));
            // The kind of sda4 itself is not checked, because its picture is inherited from sda;
            // the image comparison below still covers it.
            if (std::string(c.dev) != "sda4") { // a partition without a file system
                EXPECT_EQ(MediaIcons::iconKind(*m(c.dev)), c.kind);
            }
            const QImage image = icons.icon(m(c.dev));
            ASSERT_FALSE(image.isNull());
            // The kit's drawing of that kind.
            EXPECT_EQ(image, kr::ui::drawnMediaIcon(c.kind, 32));
        }
    // Each kind's picture was made once, whatever the number of media and
    // passes.
    for (const auto &[kind, count] : made)
        EXPECT_EQ(count, 1) << kind;
    // Ten cases but nine kinds, since sda and sda4 share "Internal".
    EXPECT_EQ(made.size(), 9u);

    // A mounted volume with its own icon shows that.
    ASSERT_TRUE(icons.loadCustomVolumeIcon(m("sda5")));
    // sda5 is an ext4 volume, so without its own icon it would show the "VolumeExt" drawing.
    EXPECT_EQ(icons.icon(m("sda5")).pixelColor(0, 0), QColor(Qt::blue));

    // The media manager's hook loads a disk's icon and its partitions'.
    MediaIcons hooked;
    int calls = 0;
    hooked.setKindImageSource([&](const QString &kind) {
        ++calls;
        return kr::ui::drawnMediaIcon(kind, 16);
    });
    auto hook = FrontEndMediaIconHook::loadIconHook(hooked);
    hook(m("sda"));
    // The second call must find all the entries in place and draw nothing.
    hook(m("sda"));
    // The disk and its five partitions need four drawings: sda4 inherits "Internal" from sda, and
    // sda5 shares "VolumeExt" with sda2. The custom-icon bit set on sda5 earlier does not matter,
    // as icon() goes by the object's own tables.
    EXPECT_EQ(calls, 4); // Internal, HFS, ext and FAT, once each
    EXPECT_FALSE(hooked.icon(m("sda3")).isNull());
    EXPECT_EQ(calls, 4);

    // Nothing to draw: the medium is marked and not looked at again.
    MediaIcons empty;
    int asked = 0;
    empty.setKindImageSource([&](const QString &) {
        ++asked;
        return QImage();
    });
    EXPECT_TRUE(empty.icon(m("sdb")).isNull());
    EXPECT_TRUE(m("sdb")->attributeFlags() & MediaAttr::NoIcon);
    // The second lookup stops at the bit. Without it the source would be asked again and `asked`
    // would be 2.
    EXPECT_TRUE(empty.icon(m("sdb")).isNull());
    EXPECT_EQ(asked, 1);
}

} // namespace

// Icon files: what is written is read back at its largest size; a damaged
// file or other bytes give nothing; a plain picture is taken as it is.
TEST(MediaIcons, IconFilesReadBackAndDamagedOnesAreRefused)
{
    QImage picture(256, 256, QImage::Format_ARGB32);
    // Three different channel values, so a mix-up of red, green and blue would show when the
    // picture is read back.
    picture.fill(QColor(10, 200, 30));
    const QByteArray data = ui::icnsData(picture, {128, 256});
    ASSERT_TRUE(data.startsWith("icns"));
    const QImage back = ui::imageFromIcnsData(data);
    EXPECT_EQ(back.size(), QSize(256, 256));
    EXPECT_EQ(back.pixelColor(5, 5), QColor(10, 200, 30));
    // Half of the data cannot hold the 256-pixel picture whole. The reader may return the smaller
    // one or nothing, and a null image has width 0, so the bound accepts both.
    EXPECT_TRUE(ui::imageFromIcnsData(data.left(data.size() / 2)).width() <= 128);
    // The length is passed because the literal contains zero bytes. The header is well formed,
    // with a total of 16 bytes (0x10), but the element after it is not: its length field reads
    // "age!", about 1.6 billion, with no data left.
    EXPECT_TRUE(ui::imageFromIcnsData(QByteArray("icns\0\0\0\x10garbage!", 16)).isNull());
    EXPECT_TRUE(ui::imageFromIcnsData(QByteArray("not an icon")).isNull());
    QByteArray hostile = data;
    // Offset 12 is the top byte of the first element's big-endian length, after the 8-byte file
    // header and the 4-byte element type.
    hostile[12] = char(0x7f); // the first element claims 2 GiB
    // The result is dropped, as only the return from the call matters: a length far beyond the
    // data must not lead to a read past its end.
    EXPECT_NO_FATAL_FAILURE((void) ui::imageFromIcnsData(hostile));
}

// A volume's own icon (".VolumeIcon.icns" at its root) follows the media
// model's mounts: dropped as the volume unmounts, read back as it mounts.
TEST(MediaIcons, AVolumesOwnIconFollowsItsMounts)
{
    kr::test::TempDir dir;
    const std::string volume = dir.file("volume");
    ASSERT_TRUE(makeDirectories(volume));
    QImage green(128, 128, QImage::Format_ARGB32);
    green.fill(Qt::green);
    {
        QFile file(QString::fromStdString(volume + "/.VolumeIcon.icns"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ui::icnsData(green, {128}));
    }
    Value fixture
        = Value::dictionary({{"devices",
                              Value::array({device("sda", 0, true, ""),
                                            device("sda1", 1, false, "", "sda"),
                                            device("sda2", 2, false, "", "sda")})},
                             {"mounts",
                              Value::array({Value::dictionary({{"device", Value("sda1")},
                                                               {"mountPoint", Value(volume)},
                                                               {"fsType", Value("ext4")}})})}});
    auto source = FakeDeviceSource::fromValue(fixture);
    ASSERT_TRUE(source.ok());
    auto controller = ExtFSMediaController::create(std::move(*source));
    controller->setProbeRunner(nullptr);
    NotificationRecorder recorder;
    ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));
    auto m = [&](const char *name) { return controller->mediaWithBSDName(name); };
    MediaIcons icons;

    auto vol = m("sda1");
    ASSERT_TRUE(vol->isMounted());
    // followMounts acts only on later notifications, so the icon of a volume that is mounted
    // already has to be loaded by hand.
    ASSERT_TRUE(icons.loadCustomVolumeIcon(vol));
    EXPECT_EQ(icons.icon(vol).pixelColor(1, 1), QColor(Qt::green));
    EXPECT_TRUE(vol->attributeFlags() & MediaAttr::CustomIcon);

    // The media model's unmount and mount: dropped, then read back.
    auto observers = icons.followMounts();
    Notification unmounted;
    unmounted.name = kMediaUnmounted;
    // The observers unpack the object as a MediaPtr, and std::any_cast needs exactly that type.
    unmounted.object = vol;
    NotificationCenter::defaultCenter().post(unmounted);
    // Checked straight after the post, so the test relies on observers being run before post
    // returns.
    EXPECT_FALSE(vol->attributeFlags() & MediaAttr::CustomIcon);
    // With its own icon gone, the volume falls back to the drawing of its kind, which also fills
    // its entry again.
    EXPECT_NE(icons.icon(vol).pixelColor(1, 1), QColor(Qt::green));
    // Same medium, other name. Loading must replace the drawing that the lookup above has just
    // stored.
    Notification mounted = unmounted;
    mounted.name = kMediaMounted;
    NotificationCenter::defaultCenter().post(mounted);
    EXPECT_TRUE(vol->attributeFlags() & MediaAttr::CustomIcon);
    EXPECT_EQ(icons.icon(vol).pixelColor(1, 1), QColor(Qt::green));
}
