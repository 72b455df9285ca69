// Icons of media: the icon description's image from a registered bundle
// through the shared cache, a partition's icon from its disk, media without
// an icon, and a volume's own icon while it is mounted.

#include "media/devicesource_fake.h"
#include "media/extfsmediacontroller.h"
#include "media/gui/mediaicons.h"
#include "media/tests/mediatestsupport.h"
#include "platform/fileio.h"
#include "tests/support/testbed.h"

#include <QColor>
#include <QImage>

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

TEST(MediaIcons, DescriptionParentCacheAndCustomIcons)
{
    kr::test::TempDir dir;
    const std::string resources = dir.file("Resources");
    const std::string volume = dir.file("volume");
    ASSERT_TRUE(makeDirectories(resources));
    ASSERT_TRUE(makeDirectories(volume));
    ASSERT_TRUE(square(Qt::red).save(QString::fromStdString(resources + "/Internal.png"), "PNG"));
    ASSERT_TRUE(square(Qt::blue).save(QString::fromStdString(volume + "/.VolumeIcon.icns"), "PNG"));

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
    ASSERT_TRUE(recorder.waitFor([&] { return controller->initialListingDone(); }));

    MediaIcons icons;
    icons.setBundleResources("com.quenmoor.Korvane", resources);
    auto m = [&](const char *name) { return controller->mediaWithBSDName(name); };

    QImage disk = icons.icon(m("sda"));
    ASSERT_FALSE(disk.isNull());
    EXPECT_EQ(disk.pixelColor(0, 0), QColor(Qt::red));
    EXPECT_FALSE(icons.cachedIcon("com.quenmoor.Korvane.Internal.png").isNull());
    // The partition shows its disk's icon; another disk with the same
    // description shares the cached image.
    EXPECT_EQ(icons.icon(m("sda1")), disk);
    EXPECT_EQ(icons.icon(m("sdb")).constBits(), disk.constBits());

    // No description: none. An image that is not there: none, and the
    // medium is marked so that it is not looked for again.
    EXPECT_TRUE(icons.icon(m("sdc")).isNull());
    EXPECT_FALSE(m("sdc")->attributeFlags() & MediaAttr::NoIcon);
    EXPECT_TRUE(icons.icon(m("sdd")).isNull());
    EXPECT_TRUE(m("sdd")->attributeFlags() & MediaAttr::NoIcon);
    ASSERT_TRUE(square(Qt::green).save(QString::fromStdString(resources + "/Missing.png"), "PNG"));
    EXPECT_TRUE(icons.icon(m("sdd")).isNull());

    // A mounted volume's own icon, until it is dropped at unmount.
    auto vol = m("sdd1");
    ASSERT_TRUE(vol->isMounted());
    EXPECT_TRUE(icons.loadCustomVolumeIcon(vol));
    EXPECT_TRUE(vol->attributeFlags() & MediaAttr::CustomIcon);
    EXPECT_EQ(icons.icon(vol).pixelColor(0, 0), QColor(Qt::blue));
    icons.dropCustomVolumeIcon(vol);
    EXPECT_FALSE(vol->attributeFlags() & MediaAttr::CustomIcon);
    EXPECT_FALSE(icons.loadCustomVolumeIcon(m("sda")));

    EXPECT_FALSE(MediaIcons::iconCacheKey(Value::dictionary({{"CFBundleIdentifier", "x"}})));
}

} // namespace
