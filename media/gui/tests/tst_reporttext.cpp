// Reports as styled text: spans become bold and red character formats over
// the right characters (also after multi-byte characters), overviews carry
// the overview attributes and details do not.

#include "media/gui/reporttext.h"
#include "kittest.h"

#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace kr;

namespace {

struct Piece
{
    QString text;
    QTextCharFormat format;
};

// Inserts the fragment into a scratch document and walks its blocks. Qt keeps neighbouring
// characters of equal format in one fragment, so a piece ends where the format or the line
// changes, and the line breaks themselves are in no piece.
std::vector<Piece> pieces(const QTextDocumentFragment &fragment)
{
    QTextDocument document;
    QTextCursor(&document).insertFragment(fragment);
    std::vector<Piece> out;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            out.push_back({it.fragment().text(), it.fragment().charFormat()});
    return out;
}

media::MediaReport sample()
{
    media::MediaReport report;
    report.text = "Données\nsdb (USB)\nS.M.A.R.T. FAILED!";
    // Spans count bytes of the UTF-8 text: "Données" is 7 characters but 8 bytes, and find() puts
    // "FAILED!" at byte 30, which is character 29. Taking bytes for characters would shift the red
    // by one.
    report.spans.push_back({0, std::string("Données").size(), media::ReportSpan::Style::Bold});
    const size_t word = report.text.find("FAILED!");
    report.spans.push_back({word, 7, media::ReportSpan::Style::Failure});
    return report;
}

TEST(ReportText, OverviewSpansBecomeBoldAndRedOverTheirCharacters)
{
    const auto list = pieces(attributedReport(sample(), ReportKind::Overview));
    // One piece each for the first two lines, two for the third, which the failure span splits.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].text, QString::fromUtf8("Données"));
    EXPECT_EQ(list[0].format.fontWeight(), QFont::Bold);
    EXPECT_EQ(list[1].text, "sdb (USB)");
    EXPECT_NE(list[1].format.fontWeight(), QFont::Bold);
    EXPECT_EQ(list[2].text, "S.M.A.R.T. ");
    EXPECT_EQ(list[3].text, "FAILED!");
    EXPECT_EQ(list[3].format.foreground().color(), QColor(Qt::red));
    for (const Piece &p : list) {
        EXPECT_DOUBLE_EQ(p.format.font().pointSizeF(), 12.0) << p.text.toStdString();
        if (p.text != "FAILED!") {
            EXPECT_NEAR(p.format.foreground().color().redF(), 0.05, 0.01);
        }
    }
    EXPECT_EQ(&overviewAttributes(), &overviewAttributes()) << "one shared set";
}

TEST(ReportText, DetailsKeepTheViewsFontAndColour)
{
    media::MediaReport report;
    report.text = "BSD Name: sdb\nWhole: Yes";
    // The first line and its line break take 14 bytes, so the second span starts at "Whole:".
    report.spans
        = {{0, 9, media::ReportSpan::Style::Bold}, {14, 6, media::ReportSpan::Style::Bold}};
    const auto list = pieces(attributedReport(report, ReportKind::Details));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].text, "BSD Name:");
    EXPECT_EQ(list[0].format.fontWeight(), QFont::Bold);
    EXPECT_EQ(list[1].text, " sdb");
    EXPECT_EQ(list[2].text, "Whole:");
    EXPECT_EQ(list[2].format.fontWeight(), QFont::Bold);
    // The property must be absent, not merely black, for the view's own colour to apply.
    EXPECT_FALSE(list[1].format.hasProperty(QTextFormat::ForegroundBrush));
}

TEST(ReportText, SpansPastTheEndAreCut)
{
    media::MediaReport report;
    report.text = "abc";
    // The first span is cut from 99 bytes to the 2 left after "a"; the second starts past the 3
    // bytes of text and adds no piece.
    report.spans
        = {{1, 99, media::ReportSpan::Style::Bold}, {50, 2, media::ReportSpan::Style::Bold}};
    const auto list = pieces(attributedReport(report, ReportKind::Details));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].text, "bc");
    EXPECT_EQ(list[1].format.fontWeight(), QFont::Bold);
}

} // namespace
