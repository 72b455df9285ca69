// The interface extensions: colours, rounded corners, geometry, the
// upper-case field, value transformers, menu-item handlers, running
// programs, login items and text measurement.

#include "framework/gui/extensions.h"
#include "kittest.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/spawn.h"
#include "tests/support/tempdir.h"

#include <QAction>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <csignal>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr;

namespace {

// Colours outside 0..1 are kept as half floats: three decimals.
TEST(Extensions, DarkerAndLighterAreNotClamped)
{
    // With a shift of 0.5 the channels land on both sides of the range: red 0.2 - 0.5 = -0.3 when
    // darkened, blue 0.9 + 0.5 = 1.4 when lightened. A clamped result would give 0 and 1 here.
    const QColor red = QColor::fromRgbF(0.2f, 0.5f, 0.9f, 0.8f);
    auto darker = darkerBy(red, 0.5);
    ASSERT_TRUE(darker);
    EXPECT_NEAR(darker->redF(), -0.3, 2e-3);
    EXPECT_NEAR(darker->greenF(), 0.0, 2e-3);
    EXPECT_NEAR(darker->blueF(), 0.4, 2e-3);
    // The shift applies to the three colour channels; the opacity passes through as it was.
    EXPECT_NEAR(darker->alphaF(), 0.8, 2e-3);
    auto lighter = lighterBy(red, 0.5);
    ASSERT_TRUE(lighter);
    EXPECT_NEAR(lighter->redF(), 0.7, 2e-3);
    EXPECT_NEAR(lighter->blueF(), 1.4, 2e-3);
    // An invalid colour gives an empty result, not a black one, so callers have to test before
    // using it.
    EXPECT_FALSE(darkerBy(QColor(), 0.1));
}

// Each probe point lies 0.5 in from two edges. The arc's centre is 10 in from both, so the point
// is 9.5 away on each axis, about 13.4 in all. That is beyond the radius of 10, so a rounded
// corner leaves the point out and a square one keeps it.
TEST(Extensions, RoundedCornerMaskSixRoundsOnlyTheHighestY)
{
    const QRectF rect(0, 0, 100, 50);
    const QPainterPath path = bezierPathWithRoundedRect(rect, 10, 6);
    // Just inside each corner: outside the rounding only where it is round.
    EXPECT_FALSE(path.contains(QPointF(0.5, 49.5)));  // min x, max y
    EXPECT_FALSE(path.contains(QPointF(99.5, 49.5))); // max x, max y
    EXPECT_TRUE(path.contains(QPointF(0.5, 0.5)));    // min x, min y
    EXPECT_TRUE(path.contains(QPointF(99.5, 0.5)));   // max x, min y
    // Without a mask every corner is rounded. The probe uses a corner that mask 6 left square, so
    // the default cannot be mistaken for 6; mask 0 then leaves a corner square that 6 rounds.
    const QPainterPath all = bezierPathWithRoundedRect(rect, 10);
    EXPECT_FALSE(all.contains(QPointF(0.5, 0.5)));
    EXPECT_TRUE(bezierPathWithRoundedRect(rect, 10, 0).contains(QPointF(0.5, 49.5)));
}

TEST(Extensions, CentredRectanglesAndScaledSizes)
{
    // Half of the spare space is (15 - 10) / 2 = 2.5, and the origin is rounded down to 2.
    EXPECT_EQ(QMRectCenteredInRect(QSizeF(10, 10), false, QRectF(0, 0, 15, 15)),
              QRectF(2, 2, 10, 10));
    // The target's own origin is added after centring, giving 102 and 202. The flag changes
    // nothing because the size already fits.
    EXPECT_EQ(QMRectCenteredInRect(QSizeF(10, 10), true, QRectF(100, 200, 15, 15)),
              QRectF(102, 202, 10, 10));
    // With the flag a larger size is first scaled to fit.
    EXPECT_EQ(QMRectCenteredInRect(QSizeF(40, 20), true, QRectF(0, 0, 15, 15)),
              QRectF(0, 3, 15, 8)); // 40x20 / (40/15) = 15 x 7.5 -> 15 x 8
    // Unscaled, the offsets are (15 - 40) / 2 = -12.5 and (15 - 20) / 2 = -2.5. They become -13
    // and -3, so rounding goes down and not towards zero.
    EXPECT_EQ(QMRectCenteredInRect(QSizeF(40, 20), false, QRectF(0, 0, 15, 15)),
              QRectF(-13, -3, 40, 20));
    EXPECT_EQ(QMSizeScaledToFit(QSizeF(32, 32), QSizeF(32, 32)), QSizeF(32, 32));
    // The smaller of the two ratios is used, and it may enlarge: min(64 / 16, 64 / 8) = 4 turns 16
    // x 8 into 64 x 32. Below, min(0.1, 0.3) = 0.1 shrinks 300 x 100 to 30 x 10.
    EXPECT_EQ(QMSizeScaledToFit(QSizeF(16, 8), QSizeF(64, 64)), QSizeF(64, 32));
    EXPECT_EQ(QMSizeScaledToFit(QSizeF(300, 100), QSizeF(30, 30)), QSizeF(30, 10));
}

TEST(Extensions, UppercaseFieldShowsWhatIsTypedInUpperCase)
{
    QLineEdit field;
    QMUppercaseStringFormatter formatter;
    // Qt lets a validator rewrite the text it is asked to check, which is how the letters change
    // case. The field does not take ownership, so the formatter must stay alive while it is in
    // use.
    field.setValidator(&formatter);
    QTest::keyClicks(&field, "abc");
    EXPECT_EQ(field.text(), QStringLiteral("ABC"));
    // Typing goes on after the existing text; digits and the hyphen are accepted and stay as they
    // are.
    QTest::keyClicks(&field, "1-d");
    EXPECT_EQ(field.text(), QStringLiteral("ABC1-D"));
}

TEST(Extensions, ValueTransformersByName)
{
    const ValueTransformer *csv = valueTransformerForName("KRArrayToCSV");
    ASSERT_NE(csv, nullptr);
    EXPECT_TRUE(csv->allowsReverseTransformation());
    // The comma alone separates elements, so the space inside "b c" survives both directions.
    EXPECT_EQ(csv->transformedValue(Value::array({"a", "b c", "d"})), Value("a,b c,d"));
    EXPECT_EQ(csv->transformedValue(Value::array({})), Value(""));
    EXPECT_EQ(csv->reverseTransformedValue(Value("a,b c,d")), Value::array({"a", "b c", "d"}));
    // Reversing something that is not text gives an empty array instead of an error.
    EXPECT_EQ(csv->reverseTransformedValue(Value(3)), Value(Value::Array{}));
    // A value that cannot be joined gives the empty text.
    EXPECT_EQ(csv->transformedValue(Value("not an array")), Value(""));

    const ValueTransformer *date = valueTransformerForName("KRDateToString");
    ASSERT_NE(date, nullptr);
    // This transformer works one way. Asked to reverse anyway, it hands the given value back
    // unchanged, as the check on "x" shows.
    EXPECT_FALSE(date->allowsReverseTransformation());
    EXPECT_EQ(date->transformedValue(Value(Value::Date::fromUnixTime(0))),
              Value("1970-01-01 00:00:00 +0000"));
    EXPECT_EQ(date->reverseTransformedValue(Value("x")), Value("x"));
    EXPECT_EQ(valueTransformerForName("NoSuchTransformer"), nullptr);
}

TEST(Extensions, MenuItemHandlerIsCalledWithTheItemAndCanBeRemoved)
{
    QAction item(QStringLiteral("Eject"));
    QAction *seen = nullptr;
    int calls = 0;
    // The handler refers to locals of this test, so it must not be called after they are gone.
    setActionHandler(&item, [&](QAction *a) {
        seen = a;
        ++calls;
    });
    EXPECT_TRUE(actionHandler(&item));
    item.trigger();
    EXPECT_EQ(seen, &item);
    EXPECT_EQ(calls, 1);
    // A new handler replaces the old one.
    int other = 0;
    setActionHandler(&item, [&](QAction *) { ++other; });
    item.trigger();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(other, 1);
    // An empty function takes the handler off; the unchanged count after the next trigger shows
    // that nothing is called any more.
    setActionHandler(&item, {});
    EXPECT_FALSE(actionHandler(&item));
    item.trigger();
    EXPECT_EQ(other, 1);
}

// A copy of `sleep` inside a bundle with an identifier.
TEST(Extensions, RunningApplicationByBundleIdentifierAndExecutableName)
{
    test::TempDir dir;
    const std::string bundle = dir.path() + "/Sleeper.app";
    ASSERT_TRUE(makeDirectories(bundle + "/Contents/MacOS"));
    const std::string program = bundle + "/Contents/MacOS/SleepyTool";
    {
        // The program is copied so that the running process has an executable path inside the
        // bundle; mode 0755 lets it be started.
        auto bytes = readFileText("/bin/sleep");
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(writeFileAtomic(program, *bytes, 0755));
    }
    // The bundle name differs from the executable name, so each of the name checks below can
    // succeed through one of them alone.
    auto xml = encodeXmlPlist(Value::dictionary(
        {{"CFBundleIdentifier", "com.example.Sleeper"}, {"CFBundleName", "Sleeper"}}));
    ASSERT_TRUE(xml);
    ASSERT_TRUE(writeFileAtomic(bundle + "/Contents/Info.plist", *xml));

    // The bundle on disk is not enough: nothing matches until its program runs.
    EXPECT_FALSE(isApplicationActive("SleepyTool", "com.example.sleeper"));
    SpawnOptions options;
    options.argv = {program, "30"};
    auto child = spawnProcess(options);
    ASSERT_TRUE(child) << child.error().describe();
    // Stops the child on every way out of the test, including a failed assertion, and waits for it
    // so that no zombie is left.
    struct Reap
    {
        pid_t pid;
        ~Reap()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child->pid};
    EXPECT_TRUE(isApplicationActive("", "COM.EXAMPLE.SLEEPER"));
    EXPECT_TRUE(isApplicationActive("sleepytool", ""));
    EXPECT_TRUE(isApplicationActive("SLEEPER", "")); // the bundle's name
    // Both arguments are mere beginnings of the real names, so matching needs the whole name,
    // though case is ignored.
    EXPECT_FALSE(isApplicationActive("Sleepy", "com.example"));
    EXPECT_FALSE(isWorkspaceActive());
}

TEST(Extensions, LoginItemsAreAutostartEntries)
{
    test::TempDir dir;
    const char *saved = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. Later the pointer
    // serves just to tell an unset variable from an empty one.
    const std::string savedValue = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ASSERT_TRUE(makeDirectories(dir.path() + "/autostart"));
    ASSERT_TRUE(writeFileAtomic(dir.path() + "/autostart/other.desktop",
                                "[Desktop Entry]\nName=Other\nExec=/usr/bin/other --x\n"));
    // The program must be taken out of its quotes and parted from its argument, and the name must
    // come from the main group, not from the action group after it.
    ASSERT_TRUE(writeFileAtomic(dir.path() + "/autostart/krmon.desktop",
                                "[Desktop Entry]\nType=Application\nName=Korvane Monitor\n"
                                "Exec=\"/opt/Korvane.app/Contents/MacOS/KRAgent\" -x\n"
                                "[Desktop Action New]\nName=Ignored\n"));
    auto byName = loginItemExists("korvane monitor", "");
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->url, "/opt/Korvane.app/Contents/MacOS/KRAgent");
    // The program's path is enough when the name does not match.
    auto byUrl = loginItemExists("Renamed", "/opt/Korvane.app/Contents/MacOS/KRAgent");
    ASSERT_TRUE(byUrl);
    EXPECT_EQ(byUrl->name, "Korvane Monitor");
    EXPECT_FALSE(loginItemExists("Ignored", "/nowhere"));
    // Removal also goes by path alone. The other entry has to survive it, and a call that matches
    // nothing reports false.
    EXPECT_TRUE(removeFromLoginItems("/opt/Korvane.app/Contents/MacOS/KRAgent", "x"));
    EXPECT_FALSE(loginItemExists("Korvane Monitor", "/opt/Korvane.app/Contents/MacOS/KRAgent"));
    EXPECT_TRUE(loginItemExists("Other", ""));
    EXPECT_FALSE(removeFromLoginItems("/nowhere", "Nobody"));
    // Added items are found by their program.
    ASSERT_TRUE(addToLoginItems("/opt/bin/krtray"));
    auto added = loginItemExists("", "/opt/bin/krtray");
    ASSERT_TRUE(added);
    // The name of an added item is the last part of its path: "/opt/bin/krtray" gives "krtray".
    EXPECT_EQ(added->name, "krtray");
    if (saved)
        ::setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Extensions, TextMeasuresOneLineWhenItFitsAndWholeLinesWhenItWraps)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    // A size in pixels keeps the measurements independent of the screen's resolution in dots per
    // inch.
    font.setPixelSize(13);
    const double line = QFontMetricsF(font).height();
    const QString shortText = QStringLiteral("Disk");
    const QSizeF one = sizeForWidth(shortText, font, 300);
    // One laid-out line: the font's height rounded up to whole pixels.
    EXPECT_GE(one.height(), line);
    EXPECT_LT(one.height(), line + 1);
    // The measured width is the text's advance plus 4 pixels, with a pixel of tolerance for
    // rounding.
    EXPECT_NEAR(one.width(), QFontMetricsF(font).horizontalAdvance(shortText) + 4, 1.0);
    const QString longText = QStringLiteral(
        "The volume could not be verified because its catalog file has an invalid node");
    const double wrapped = heightForWidth(longText, font, 120);
    // Wrapped text must be a whole number of single-line heights, so the quotient has to be within
    // 0.01 of an integer that is at least 2.
    const double lines = wrapped / one.height();
    EXPECT_GE(lines, 2.0);
    EXPECT_NEAR(lines, std::round(lines), 0.01);
    // Unlike the measured heights, this one is the font's own height and is not rounded up.
    EXPECT_NEAR(lineHeight(font), line, 1e-9);
}

TEST(Extensions, AFieldSizedToItsWidthKeepsItsTopEdge)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    QLabel field;
    field.setFont(font);
    // The starting height of 5 is too small for the text, so the resize has to change it while the
    // top and the width stay.
    field.setGeometry(10, 40, 120, 5);
    const QString text = QStringLiteral(
        "The volume could not be verified because its catalog file has an invalid node");
    sizeToWidth(&field, text);
    EXPECT_EQ(field.geometry().top(), 40);
    EXPECT_EQ(field.geometry().width(), 120);
    EXPECT_EQ(field.geometry().height(),
              static_cast<int>(std::ceil(heightForWidth(text, font, 120))));
    EXPECT_NEAR(lineHeightWithAttributes(font), lineHeight(font), 1e-9);
    // A colour given as hue, saturation and value comes back in RGB form with its opacity kept.
    const QColor device = CGColor(QColor::fromHsvF(0.5f, 1.0f, 1.0f, 0.25f));
    EXPECT_EQ(device.spec(), QColor::Rgb);
    EXPECT_NEAR(device.alphaF(), 0.25, 0.01);
    EXPECT_NEAR(CGColorWithCalibratedRed(0.2, 0.4, 0.6, 1.0).greenF(), 0.4, 0.01);
}

} // namespace
