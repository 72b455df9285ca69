/*
 * Checks how attributed text is broken into lines, truncated, limited in height and aligned,
 * mostly by calling layOutAttributedString directly and reading the text and rect of the lines it
 * returns. The helpers reduce those lines to plain strings and build strings with a line break
 * mode on a chosen range. The last test goes one level up: it paints a TextField into an image and
 * judges the layout from the rows that hold ink. Expected positions come from font metrics or from
 * another layout in the same test, so no pixel heights are fixed here.
 */
#include "kittest.h"
#include "uikit/attributedstring.h"
#include "uikit/kitservices.h"
#include "uikit/style.h"
#include "uikit/textfield.h"

#include <QFontMetricsF>
#include <QPainter>

using namespace kr::ui;

namespace {

QStringList texts(const std::vector<LaidOutLine> &lines)
{
    QStringList out;
    for (const LaidOutLine &line : lines)
        out << line.text.string();
    return out;
}

AttributedString withLineBreak(const QString &text, LineBreakMode mode, int location, int length)
{
    AttributedString s(text);
    TextAttributes a;
    // The style has to be filled in before its mode can be set through the arrow. Characters
    // outside the given range get no paragraph style at all, which several tests rely on.
    a.paragraphStyle = ParagraphStyle::defaultParagraphStyle();
    a.paragraphStyle->lineBreakMode = mode;
    s.addAttributes(a, location, length);
    return s;
}

const QString kLong
    = QStringLiteral("Welcome to the tool arena; from here you can select which tool "
                     "you want to use by clicking on one of the icons above.");

// Rows of the image that hold dark (text) pixels.
QList<int> inkedRows(const QImage &image, const QColor &ink)
{
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (kr::ui::test::colorNear(image.pixelColor(x, y), ink, 90)) {
                rows << y;
                // One dark pixel settles the row, so each row is listed once and in rising order;
                // first() and last() are then the top and bottom of the ink.
                break;
            }
    return rows;
}

} // namespace

TEST(TextLayout, LineFeedsEndParagraphsAndEachParagraphStartsALine)
{
    const QFont font = systemFont(13);
    const double line = QFontMetricsF(font).lineSpacing();
    // "\r\n" counts as one break, so the second case gives three lines and not four. Two feeds in
    // a row leave an empty line between them, while a feed at the very end opens no further line.
    const struct
    {
        QString text;
        QStringList lines;
    } cases[] = {
        {"stick\n409.6 MB", {"stick", "409.6 MB"}},
        {"a\r\nb\rc", {"a", "b", "c"}},
        {"a\n\nb", {"a", "", "b"}},
        {"one line\n", {"one line"}},
        {QStringLiteral("x") + QChar::ParagraphSeparator + "y", {"x", "y"}},
    };
    for (const auto &c : cases) {
        const auto lines
            = layOutAttributedString(AttributedString(c.text), font, 300, 1000, Qt::AlignLeft);
        EXPECT_EQ(texts(lines), c.lines) << c.text.toStdString();
        // Each line starts where the one above ends, with no gap or overlap, and this holds for
        // the empty line as well.
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_NEAR(lines[i].rect.y(), lines[i - 1].rect.bottom(), 0.01);
        EXPECT_NEAR(lines[0].rect.height(), line, 2.0);
        // Line rects are in the coordinates of the whole block, so left-aligned text starts at the
        // padding and not at 0.
        EXPECT_DOUBLE_EQ(lines[0].rect.x(), kLineFragmentPadding);
    }
    // Sizes count the lines too.
    const QSizeF two = sizeForWidth(AttributedString("stick\n409.6 MB"), font, 300);
    const QSizeF one = sizeForWidth(AttributedString("stick 409.6 MB"), font, 300);
    // The factor is 1.8 and not 2, so the test does not depend on the exact height of a single
    // line.
    EXPECT_GT(two.height(), 1.8 * one.height());
    // The width is that of the longest line, not the 300 offered, so splitting the text must make
    // it narrower.
    EXPECT_LT(two.width(), one.width());
}

TEST(TextLayout, WordWrappingBreaksAtSpacesAndTruncationKeepsOneLine)
{
    const QFont font = systemFont(13);
    const double width = 240;
    const auto wrapped
        = layOutAttributedString(AttributedString(kLong), font, width, 1000, Qt::AlignLeft);
    ASSERT_GE(wrapped.size(), 3u);
    // Joining with single spaces restores the original only if the space at each break belongs to
    // neither line.
    EXPECT_EQ(texts(wrapped).join(' '), kLong) << "every word kept, in order";
    // Text may use the width less the padding on both sides; the 0.01 only absorbs floating-point
    // error.
    for (const LaidOutLine &line : wrapped)
        EXPECT_LE(line.rect.width(), width - 2 * kLineFragmentPadding + 0.01);

    // Each mode is told apart by which end of the sentence survives. The flags are compared for
    // equality below, so an end that should have been cut fails the test just as a missing one
    // does.
    const struct
    {
        LineBreakMode mode;
        bool keepsHead;
        bool keepsTail;
    } modes[] = {
        {LineBreakMode::TruncatingMiddle, true, true},
        {LineBreakMode::TruncatingTail, true, false},
        {LineBreakMode::TruncatingHead, false, true},
    };
    for (const auto &m : modes) {
        const auto lines = layOutAttributedString(
            withLineBreak(kLong, m.mode, 0, int(kLong.size())), font, width, 1000, Qt::AlignLeft);
        // Has to be an ASSERT, since lines[0] is read right after it.
        ASSERT_EQ(lines.size(), 1u);
        const QString t = lines[0].text.string();
        EXPECT_TRUE(t.contains(QChar(0x2026))) << t.toStdString();
        EXPECT_EQ(t.startsWith("Welcome"), m.keepsHead) << t.toStdString();
        EXPECT_EQ(t.endsWith("above."), m.keepsTail) << t.toStdString();
        EXPECT_LE(lines[0].rect.width(), width - 2 * kLineFragmentPadding + 0.01);
    }
    // Clipping keeps the whole text on its one line; a short name stays whole.
    EXPECT_EQ(texts(layOutAttributedString(
                  withLineBreak(kLong, LineBreakMode::Clipping, 0, int(kLong.size())),
                  font,
                  width,
                  1000,
                  Qt::AlignLeft)),
              QStringList{kLong});
    EXPECT_EQ(
        texts(layOutAttributedString(withLineBreak("stick", LineBreakMode::TruncatingMiddle, 0, 5),
                                     font,
                                     width,
                                     1000,
                                     Qt::AlignLeft)),
        QStringList{"stick"});
}

TEST(TextLayout, TruncatedCharactersKeepTheirAttributes)
{
    const QFont font = systemFont(13);
    // The mode covers the first paragraph only; the line feed sits at index kLong.size(), just
    // past the range, and "second" has no style.
    AttributedString s
        = withLineBreak(kLong + "\nsecond", LineBreakMode::TruncatingMiddle, 0, int(kLong.size()));
    TextAttributes red;
    red.foregroundColor = QColor(Qt::red);
    s.addAttributes(red, 0, int(kLong.size()));
    const auto lines = layOutAttributedString(s, font, 200, 1000, Qt::AlignLeft);
    ASSERT_EQ(lines.size(), 2u);
    const AttributedString &first = lines[0].text;
    // The loop also passes over the ellipsis, so the inserted character must take on the colour of
    // the text it replaces.
    for (int i = 0; i < first.length(); ++i)
        EXPECT_EQ(first.attributesAt(i).foregroundColor, QColor(Qt::red)) << i;
    EXPECT_EQ(lines[1].text.string(), "second");
    // The colour must be unset here, not merely different from red: truncating one paragraph may
    // not spread its attributes to the next.
    EXPECT_FALSE(lines[1].text.attributesAt(0).foregroundColor.has_value());
}

TEST(TextLayout, OnlyLinesThatFitAreLaidOutAndTheLastMayEndInAnEllipsis)
{
    const QFont font = systemFont(13);
    // The line height is taken from the layout itself, so the height limits below are exact
    // multiples of what the layout uses.
    const double line
        = layOutAttributedString(AttributedString("x"), font, 240, 100, Qt::AlignLeft)[0]
              .rect.height();
    const auto all
        = layOutAttributedString(AttributedString(kLong), font, 240, 1000, Qt::AlignLeft);
    ASSERT_GE(all.size(), 3u);
    // Room for two lines but not three: with a line of 16 the limit is 33, two lines need 32 and
    // three need 48.
    const auto two
        = layOutAttributedString(AttributedString(kLong), font, 240, 2 * line + 1, Qt::AlignLeft);
    ASSERT_EQ(two.size(), 2u);
    // The height limit only drops lines; it must not move the breaks of those that remain.
    EXPECT_EQ(two[1].text.string(), all[1].text.string()) << "cut without truncation";
    const auto marked = layOutAttributedString(
        AttributedString(kLong), font, 240, 2 * line + 1, Qt::AlignLeft, true);
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_EQ(marked[0].text.string(), all[0].text.string());
    EXPECT_TRUE(marked[1].text.string().endsWith(QChar(0x2026)))
        << marked[1].text.string().toStdString();
    // Only the first five characters are compared, because the end of this line gives way to the
    // ellipsis.
    EXPECT_TRUE(marked[1].text.string().startsWith(all[1].text.string().left(5)));
    // A whole last line followed by a hidden paragraph gets the ellipsis
    // too; a text that fits is left alone.
    const auto paragraphs = layOutAttributedString(
        AttributedString("one\ntwo"), font, 240, line + 1, Qt::AlignLeft, true);
    // "one" has plenty of width left, so the ellipsis is added without removing a character. It
    // marks the hidden second paragraph, not a lack of width.
    EXPECT_EQ(texts(paragraphs), QStringList{QStringLiteral("one") + QChar(0x2026)});
    EXPECT_EQ(texts(layOutAttributedString(
                  AttributedString("one\ntwo"), font, 240, 1000, Qt::AlignLeft, true)),
              QStringList({"one", "two"}));
    // The first line is always there, even in a block lower than it.
    EXPECT_EQ(layOutAttributedString(AttributedString(kLong), font, 240, 1, Qt::AlignLeft).size(),
              1u);
}

TEST(TextLayout, ParagraphAlignmentPlacesEachLineAndSetAlignmentKeepsLineBreaking)
{
    const QFont font = systemFont(13);
    // The name is 23 characters long, so the style ends right before the line feed and the second
    // paragraph starts without one.
    AttributedString s = withLineBreak(
        "a long name of a volume\n409.6 MB", LineBreakMode::TruncatingMiddle, 0, 23);
    s.setAlignment(Qt::AlignHCenter);
    ASSERT_TRUE(s.attributesAt(0).paragraphStyle.has_value());
    EXPECT_EQ(s.attributesAt(0).paragraphStyle->lineBreakMode, LineBreakMode::TruncatingMiddle);
    EXPECT_EQ(s.attributesAt(0).paragraphStyle->alignment, Qt::AlignHCenter);
    // Index 30 is the M of "MB". That paragraph had no style, so setAlignment has to give it one,
    // with word wrapping as its mode.
    EXPECT_EQ(s.attributesAt(30).paragraphStyle->lineBreakMode, LineBreakMode::WordWrapping);
    EXPECT_EQ(s.attributesAt(30).paragraphStyle->alignment, Qt::AlignHCenter);

    const double width = 100;
    // AlignLeft is passed on purpose: the centring checked below can only come from the paragraph
    // styles, which take precedence.
    const auto lines = layOutAttributedString(s, font, width, 1000, Qt::AlignLeft);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].text.string().contains(QChar(0x2026)));
    for (const LaidOutLine &l : lines)
        EXPECT_NEAR(l.rect.center().x(), width / 2, 0.6) << l.text.string().toStdString();
    // Without a paragraph style the caller's alignment holds.
    const auto right
        = layOutAttributedString(AttributedString("ab"), font, width, 100, Qt::AlignRight);
    EXPECT_NEAR(right[0].rect.right(), width - kLineFragmentPadding, 0.01);
}

TEST(TextLayout, WrappingTextFieldDrawsItsLinesDownFromTheTop)
{
    for (const bool wraps : {false, true}) {
        TextField field;
        // Tall enough for several lines, so a single centred line and lines laid out from the top
        // put their ink in clearly different rows.
        field.resize(240, 70);
        field.setTextColor(QColor(Qt::black));
        field.setStringValue(kLong);
        field.setWraps(wraps);
        EXPECT_EQ(field.wraps(), wraps);
        QImage image(field.size(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined pixels; without the fill, leftovers could count as ink.
        image.fill(Qt::white);
        field.render(&image);
        const QList<int> rows = inkedRows(image, Qt::black);
        ASSERT_FALSE(rows.isEmpty());
        const double line = QFontMetricsF(field.cellFont()).lineSpacing();
        if (wraps) {
            EXPECT_LT(rows.first(), int(line)) << "the first line at the top";
            // Ink below two line heights shows that the text goes on past the second line.
            EXPECT_GT(rows.last(), int(2 * line)) << "later lines below it";
        } else {
            EXPECT_LT(rows.last() - rows.first(), int(line) + 1) << "one line";
        }
    }
}
