/*
 * Compares the styled strings and control restylers of TextFormat with attributes put together by
 * hand. A string operation must give one run over the whole text with exactly the expected
 * attributes, so an extra attribute fails as surely as a missing one. Restylers are run on
 * recording controls, whose log shows which setters were called and in what order. The last test
 * styles a real TextField and looks at its pixels.
 */
#include "kittest.h"
#include "uikit/textformat.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QStringList>

using namespace kr::ui;

namespace {

// The single run an operation must produce: these attributes over the whole
// text and nothing else.
void expectWholeRun(const AttributedString &s, const TextAttributes &expected)
{
    // Protects the access to runs()[0] below. It leaves only this helper, so the calling test goes
    // on after a failure. An empty text has no runs and cannot be checked this way.
    ASSERT_EQ(s.runs().size(), 1u);
    EXPECT_EQ(s.runs()[0].location, 0);
    EXPECT_EQ(s.runs()[0].length, s.length());
    EXPECT_EQ(s.runs()[0].attributes, expected);
}

// The remaining attributes stay unset, and comparing with the result then demands that they are
// unset there too.
TextAttributes fontColor(const QFont &font, const QColor &color)
{
    TextAttributes a;
    a.font = font;
    a.foregroundColor = color;
    return a;
}

// Records every restyling call in order.
class RecordingField : public StylableTextField
{
public:
    explicit RecordingField(QString text)
        : m_text(std::move(text))
    {}
    // Reading the text is not logged, so `calls` holds setters alone.
    QString stringValue() const override { return m_text; }
    void setToolTipText(const QString &text) override
    {
        calls << "toolTip";
        toolTip = text;
    }
    void setTextColor(const QColor &c) override
    {
        calls << "color";
        color = c;
    }
    void setCellFont(const QFont &f) override
    {
        calls << "font";
        font = f;
    }
    void setAttributedStringValue(const AttributedString &v) override
    {
        calls << "value";
        value = v;
    }

    QString m_text;
    // One name per setter call, in order. The fields below keep the latest argument of each setter
    // and stay at their defaults if it is not called.
    QStringList calls;
    QString toolTip;
    QColor color;
    QFont font;
    AttributedString value;
};

// Has a single setter, so the stored title is enough and no order needs recording.
class RecordingButton : public StylableButton
{
public:
    QString title() const override { return QStringLiteral("Start"); }
    void setAttributedTitle(const AttributedString &t) override { attributedTitle = t; }
    AttributedString attributedTitle;
};

} // namespace

TEST(TextFormat, ColoursAndShadowHaveTheirValues)
{
    // QColor keeps its channels in 16 bits, so a fraction comes back rounded by less than 1e-4.
    EXPECT_NEAR(TextFormat::alertTextColor().redF(), 227.0 / 255.0, 1e-4);
    EXPECT_NEAR(TextFormat::descriptionTextColor().greenF(), 0.95, 1e-4);
    EXPECT_NEAR(lightGrayColor().blueF(), 2.0 / 3.0, 1e-4);
    EXPECT_NEAR(grayColor().redF(), 0.5, 1e-4);
    const Shadow shadow = TextFormat::smallTextShadow();
    EXPECT_EQ(shadow.color, calibratedWhite(0.0, 0.5));
    EXPECT_EQ(shadow.blurRadius, 1.0);
    EXPECT_EQ(shadow.offset, QPointF(1.5, -1.5));
}

TEST(TextFormat, EachStringOperationHasExactlyItsRow)
{
    const QString text = QStringLiteral("Verifying volume");
    // White text sets a colour and no font, so the font is left to whatever draws it.
    TextAttributes white;
    white.foregroundColor = whiteColor();
    expectWholeRun(TextFormat::attributedWhiteText(text), white);
    expectWholeRun(TextFormat::attributedTitleString(text),
                   fontColor(boldSystemFont(20), grayColor()));

    // Description and progress strings carry the shadow alone; their colour and font are given to
    // the control by the restylers.
    TextAttributes shadowed;
    shadowed.shadow = TextFormat::smallTextShadow();
    expectWholeRun(TextFormat::attributedDescriptionString(text), shadowed);
    expectWholeRun(TextFormat::attributedProgressNormalString(text), shadowed);
    EXPECT_EQ(TextFormat::attributedDescriptionString(text),
              TextFormat::attributedProgressNormalString(text));

    const QColor alert = TextFormat::alertTextColor();
    expectWholeRun(TextFormat::attributedAlertTitle(text), fontColor(boldSystemFont(44), alert));
    expectWholeRun(TextFormat::attributedAlertWarning(text), fontColor(boldSystemFont(16), alert));
    expectWholeRun(TextFormat::attributedAlertDescription(text),
                   fontColor(systemFont(kSystemFontSize), alert));
    TextAttributes button = fontColor(boldSystemFont(kSystemFontSize), alert);
    // Starts from a plain ParagraphStyle, so alignment is the only paragraph setting that differs
    // from its defaults.
    ParagraphStyle centred;
    centred.alignment = Qt::AlignHCenter;
    button.paragraphStyle = centred;
    expectWholeRun(TextFormat::attributedAlertButtonTitle(text), button);
}

TEST(TextFormat, FontSizesArePixelSizes)
{
    EXPECT_NEAR(fontPixelSize(boldSystemFont(44)), 44.0, 1e-9);
    EXPECT_TRUE(boldSystemFont(44).bold());
    EXPECT_FALSE(systemFont(13).bold());
    // 13 pixels high on a 96 dpi device, whatever Qt's point size says.
    EXPECT_NEAR(QFontInfo(systemFont(13)).pixelSize(), 13, 0);
    EXPECT_EQ(systemFont(13).family(), QGuiApplication::font().family());
}

TEST(TextFormat, EmptyStringGivesAnEmptyResult)
{
    for (const AttributedString &s : {TextFormat::attributedWhiteText({}),
                                      TextFormat::attributedTitleString({}),
                                      TextFormat::attributedDescriptionString({}),
                                      TextFormat::attributedAlertButtonTitle({})}) {
        // An empty text must not be given a run of length 0.
        EXPECT_EQ(s.length(), 0);
        EXPECT_TRUE(s.runs().empty());
    }
}

TEST(TextFormat, AttributesAddedOverPartOfATextSplitItsRuns)
{
    AttributedString s(QStringLiteral("abcdef"));
    TextAttributes red;
    red.foregroundColor = QColor(Qt::red);
    // Characters 2 and 3 turn red, which cuts the text into "ab", "cd" and "ef". Positions 1, 2
    // and 4 below probe one run each.
    s.addAttributes(red, 2, 2);
    ASSERT_EQ(s.runs().size(), 3u);
    EXPECT_TRUE(s.attributesAt(1).empty());
    EXPECT_EQ(s.attributesAt(2), red);
    EXPECT_TRUE(s.attributesAt(4).empty());
    // Without a range the attributes cover the whole text. The three runs then have equal
    // attributes and must merge into one.
    s.addAttributes(red);
    ASSERT_EQ(s.runs().size(), 1u);
    s.addAttributes(TextAttributes{}, 3, 0); // empty range: nothing changes
    EXPECT_EQ(s.runs().size(), 1u);
    // The range starts at 10 in a text of 6 characters.
    s.addAttributes(red, 10, 5); // outside: nothing changes
    EXPECT_EQ(s.runs().size(), 1u);
}

TEST(TextFormat, RestylersApplyToolTipColourFontValueInThatOrder)
{
    const QString longText = QStringLiteral(
        "Checks every block of the selected drive for read errors and reports the ones it finds");
    RecordingField description(longText);
    TextFormat::assignDescriptionAttributes(&description);
    // The attributed value has no colour or font of its own, so both have to reach the field
    // through their own setters.
    EXPECT_EQ(description.calls, (QStringList{"toolTip", "color", "font", "value"}));
    EXPECT_EQ(description.toolTip, longText);
    EXPECT_EQ(description.color, TextFormat::descriptionTextColor());
    EXPECT_EQ(description.font, systemFont(13));
    EXPECT_EQ(description.value, TextFormat::attributedDescriptionString(longText));

    RecordingField title(QStringLiteral("Scan"));
    TextFormat::assignTitleAttributes(&title);
    // A title sets no attributed value and no tooltip, so the field keeps its plain text.
    EXPECT_EQ(title.calls, (QStringList{"color", "font"}));
    EXPECT_EQ(title.color, grayColor());
    EXPECT_EQ(title.font, boldSystemFont(20));

    RecordingField normal(QStringLiteral("12 bad blocks"));
    TextFormat::assignProgressNormalAttributes(&normal);
    // Unlike a description, progress text sets no tooltip.
    EXPECT_EQ(normal.calls, (QStringList{"color", "font", "value"}));
    EXPECT_EQ(normal.font, boldSystemFont(10));
    EXPECT_EQ(normal.value,
              TextFormat::attributedProgressNormalString(QStringLiteral("12 bad blocks")));

    RecordingField small(QStringLiteral("detail"));
    TextFormat::assignProgressSmallAttributes(&small);
    EXPECT_EQ(small.calls, (QStringList{"color", "font"}));
    EXPECT_EQ(small.color, lightGrayColor());
    EXPECT_EQ(small.font, boldSystemFont(9));

    RecordingField label(QStringLiteral("42%"));
    TextFormat::assignProgressLabelAttributes(&label);
    EXPECT_EQ(label.calls, (QStringList{"color", "font", "value"}));
    // A progress label has the usual small shadow and is also right-aligned; the rest of the
    // paragraph style is the default one.
    TextAttributes expected;
    expected.shadow = TextFormat::smallTextShadow();
    ParagraphStyle right = ParagraphStyle::defaultParagraphStyle();
    right.alignment = Qt::AlignRight;
    expected.paragraphStyle = right;
    expectWholeRun(label.value, expected);

    RecordingButton button;
    TextFormat::assignWhiteTextButtonAttributes(&button);
    EXPECT_EQ(button.attributedTitle, TextFormat::attributedWhiteText(QStringLiteral("Start")));

    // Null controls are left alone.
    TextFormat::assignDescriptionAttributes(nullptr);
    TextFormat::assignWhiteTextButtonAttributes(nullptr);
}

TEST(TextFormat, TextFieldTakesAStyleAndDrawsIt)
{
    TextField field;
    field.resize(200, 24);
    field.setStringValue(QStringLiteral("Repair Disk"));
    TextFormat::assignDescriptionAttributes(&field);
    // The tooltip repeats the full text, which keeps it readable when the field is too narrow for
    // it.
    EXPECT_EQ(field.toolTip(), QStringLiteral("Repair Disk"));
    EXPECT_EQ(field.textColor(), TextFormat::descriptionTextColor());
    const QImage image = kr::ui::test::renderView(&field);
    // Some text is drawn near white, and its shadow darker beside it.
    int bright = 0, shade = 0;
    // The alpha limits matter: a fully transparent pixel reads as red 0 and would otherwise count
    // as shadow. The limit for the shadow is low because its colour is half transparent and
    // blurred, while letters must be nearly opaque.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 200 && c.red() > 200)
                ++bright;
            if (c.alpha() > 20 && c.red() < 60)
                ++shade;
        }
    }
    // More than 20 pixels of each kind are asked for, so a few stray edge pixels do not pass for
    // text or shadow.
    EXPECT_GT(bright, 20);
    EXPECT_GT(shade, 20);
}
