/*
 * Keeps text as a string plus a list of attribute runs, and measures, breaks, shortens and draws
 * such text through QTextLayout. The runs must stay ordered, without gaps, and cover the whole
 * string: edits split them at the range's edges and then join equal neighbours. Two drawing paths
 * build on this: one puts the text on a single line, the other first has layOutAttributedString
 * cut it into placed lines and then draws each with a layout of its own. Both fill missing fonts
 * and colours from the caller's values and take the shadow from the first character.
 */
#include "uikit/attributedstring.h"

#include "uikit/kitservices.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kr::ui {

// Attributes unset in other leave the present ones alone. A paragraph style is replaced as a
// whole, not field by field, which is why setAlignment starts from the run's own style.
void TextAttributes::merge(const TextAttributes &other)
{
    if (other.font)
        font = other.font;
    if (other.foregroundColor)
        foregroundColor = other.foregroundColor;
    if (other.shadow)
        shadow = other.shadow;
    if (other.paragraphStyle)
        paragraphStyle = other.paragraphStyle;
}

AttributedString::AttributedString(const QString &string)
    : m_string(string)
{
    // A non-empty text needs this first run, even without attributes, since addAttributes only
    // reworks runs that exist.
    if (!m_string.isEmpty())
        m_runs.push_back(Run{0, length(), {}});
}

TextAttributes AttributedString::attributesAt(int index) const
{
    for (const Run &run : m_runs) {
        if (index >= run.location && index < run.location + run.length)
            return run.attributes;
    }
    return {};
}

void AttributedString::addAttributes(const TextAttributes &attributes, int location, int length)
{
    // Both ends are clipped separately, so location -2 with length 5 covers [0, 3), not the first
    // five characters. A range past the end of the text becomes empty.
    const int begin = std::clamp(location, 0, this->length());
    const int end = std::clamp(location + std::max(length, 0), begin, this->length());
    if (begin == end)
        return;
    std::vector<Run> runs;
    for (const Run &run : m_runs) {
        const int runEnd = run.location + run.length;
        // Split the run at the range's edges; the middle piece gets the
        // new attributes.
        const int cuts[] = {run.location,
                            std::clamp(begin, run.location, runEnd),
                            std::clamp(end, run.location, runEnd),
                            runEnd};
        // For a run [0, 10) and the range [3, 6) the cuts are 0, 3, 6 and 10, and just [3, 6) is
        // merged. A run outside the range has an empty middle piece, which the equality test
        // skips.
        for (int i = 0; i < 3; ++i) {
            if (cuts[i] == cuts[i + 1])
                continue;
            Run piece{cuts[i], cuts[i + 1] - cuts[i], run.attributes};
            if (i == 1)
                piece.attributes.merge(attributes);
            runs.push_back(piece);
        }
    }
    m_runs = std::move(runs);
    coalesce();
}

void AttributedString::setAlignment(Qt::Alignment alignment, int location, int length)
{
    const int begin = std::clamp(location, 0, this->length());
    const int end = std::clamp(location + std::max(length, 0), begin, this->length());
    // A copy, because addAttributes replaces m_runs while this loop goes on.
    const std::vector<Run> runs = m_runs;
    for (const Run &run : runs) {
        const int from = std::max(begin, run.location);
        const int to = std::min(end, run.location + run.length);
        if (from >= to)
            continue;
        TextAttributes aligned;
        // The run's style is taken over whole so that its line-break mode survives the merge;
        // font, colour and shadow stay unset and so untouched.
        aligned.paragraphStyle
            = run.attributes.paragraphStyle.value_or(ParagraphStyle::defaultParagraphStyle());
        aligned.paragraphStyle->alignment = alignment;
        addAttributes(aligned, from, to - from);
    }
}

AttributedString AttributedString::attributedSubstring(int location, int length) const
{
    const int begin = std::clamp(location, 0, this->length());
    const int end = std::clamp(location + std::max(length, 0), begin, this->length());
    AttributedString out(m_string.mid(begin, end - begin));
    for (const Run &run : m_runs) {
        const int from = std::max(begin, run.location);
        const int to = std::min(end, run.location + run.length);
        // Subtracting begin moves the run into the new string: for the range [5, 9) a run [3, 7)
        // becomes [0, 2).
        if (from < to)
            out.addAttributes(run.attributes, from - begin, to - from);
    }
    return out;
}

void AttributedString::coalesce()
{
    std::vector<Run> runs;
    for (const Run &run : m_runs) {
        if (!runs.empty() && runs.back().attributes == run.attributes)
            runs.back().length += run.length;
        else
            runs.push_back(run);
    }
    m_runs = std::move(runs);
}

void drawAttributedString(QPainter &painter,
                          const QRectF &rect,
                          const AttributedString &text,
                          const QFont &font,
                          const QColor &color)
{
    if (text.length() == 0)
        return;
    // The first character speaks for the whole text in alignment, shadow and the layout's base
    // font.
    const TextAttributes first = text.attributesAt(0);
    const QFont baseFont = first.font.value_or(font);
    QTextLayout layout(text.string(), baseFont);
    QList<QTextLayout::FormatRange> formats;
    for (const AttributedString::Run &run : text.runs()) {
        QTextLayout::FormatRange range;
        range.start = run.location;
        range.length = run.length;
        range.format.setFont(run.attributes.font.value_or(font));
        range.format.setForeground(run.attributes.foregroundColor.value_or(color));
        formats.append(range);
    }
    layout.setFormats(formats);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
        layout.endLayout();
        return;
    }
    line.setLeadingIncluded(true);
    layout.endLayout();
    const Qt::Alignment alignment
        = first.paragraphStyle.value_or(ParagraphStyle::defaultParagraphStyle()).alignment;
    const double textWidth = line.naturalTextWidth();
    // Leading alignment keeps x at 0. Text wider than rect gives a negative x: at width 100 a
    // centred text of 140 starts at -20 and loses both ends to the clip, a right-aligned one
    // starts at -40.
    double x = 0.0;
    if (alignment & Qt::AlignHCenter)
        x = (rect.width() - textWidth) / 2.0;
    else if (alignment & (Qt::AlignRight | Qt::AlignTrailing))
        x = rect.width() - textWidth;
    const double y = (rect.height() - line.height()) / 2.0;

    const auto drawText = [&](QPainter &p) {
        p.save();
        // A negative m22 means that the painter's y axis points up. Mirroring about the centre of
        // rect sets the glyphs upright and maps rect onto itself, so the clip and offsets below
        // still hold: with rect from 10 to 30, y 10 goes to 40 - 10 = 30.
        if (p.worldTransform().m22() < 0) {
            p.translate(0, 2 * rect.center().y());
            p.scale(1, -1);
        }
        p.setClipRect(rect, Qt::IntersectClip);
        layout.draw(&p, rect.topLeft() + QPointF(x, y));
        p.restore();
    };
    if (first.shadow)
        drawWithShadow(painter, *first.shadow, drawText);
    else
        drawText(painter);
}

namespace {

// Prepares the text and formats but makes no lines; the caller still sets options and runs
// beginLayout to endLayout. A null color leaves the foreground unset, which is enough for
// measuring.
std::unique_ptr<QTextLayout>
makeLayout(const AttributedString &text, const QFont &font, const QColor *color)
{
    auto layout = std::make_unique<QTextLayout>(
        text.string(), text.length() ? text.attributesAt(0).font.value_or(font) : font);
    QList<QTextLayout::FormatRange> formats;
    for (const AttributedString::Run &run : text.runs()) {
        QTextLayout::FormatRange range;
        range.start = run.location;
        range.length = run.length;
        range.format.setFont(run.attributes.font.value_or(font));
        if (color)
            range.format.setForeground(run.attributes.foregroundColor.value_or(*color));
        formats.append(range);
    }
    layout->setFormats(formats);
    return layout;
}

// The width and height of `text` on one unbroken line.
QSizeF naturalSize(const AttributedString &text, const QFont &font)
{
    // An empty text is measured as one blank, so that it still has the height of a line, while its
    // width is given as 0.
    auto layout
        = makeLayout(text.length() ? text : AttributedString(QStringLiteral(" ")), font, nullptr);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    line.setLeadingIncluded(true);
    layout->endLayout();
    return QSizeF(text.length() ? line.naturalTextWidth() : 0.0, line.height());
}

// `text` shortened with an ellipsis at `mode` until it fits `width`; each
// kept character keeps its attributes, the ellipsis takes those of the
// character it replaces first.
AttributedString
elided(const AttributedString &text, const QFont &font, Qt::TextElideMode mode, double width)
{
    if (naturalSize(text, font).width() <= width)
        return text;
    const QString original = text.string();
    const int n = int(original.size());
    const QFontMetricsF metrics(text.length() ? text.attributesAt(0).font.value_or(font) : font);
    // Runs in other fonts may be wider than the first run's metrics say:
    // shorten step by step until the laid-out line fits.
    for (double room = width; room > 0; room -= std::max(1.0, width / 16.0)) {
        // For a width of 160, room goes 160, 150 and so on down to 10, at most sixteen tries.
        const QString shortened = metrics.elidedText(original, mode, room);
        const int m = int(shortened.size());
        // Finds which characters survived by matching from both ends; the suffix stops at the
        // prefix so that none is counted twice. When "abcdef" becomes "ab…f", prefix is 2 and
        // suffix 1: index 2, the ellipsis, takes its attributes from the c, and index 3 maps to 6
        // - (4 - 3) = 5, the f.
        int prefix = 0;
        while (prefix < m && prefix < n && shortened[prefix] == original[prefix])
            ++prefix;
        int suffix = 0;
        while (suffix < m - prefix && suffix < n - prefix
               && shortened[m - 1 - suffix] == original[n - 1 - suffix])
            ++suffix;
        AttributedString out(shortened);
        for (int i = 0; i < m; ++i) {
            int source = std::min(prefix, n - 1);
            if (i < prefix)
                source = i;
            else if (i >= m - suffix)
                source = n - (m - i);
            out.addAttributes(text.attributesAt(source), i, 1);
        }
        if (naturalSize(out, font).width() <= width || shortened.isEmpty())
            return out;
    }
    return AttributedString();
}

Qt::TextElideMode elideModeOf(LineBreakMode mode)
{
    switch (mode) {
    case LineBreakMode::TruncatingHead:
        return Qt::ElideLeft;
    case LineBreakMode::TruncatingMiddle:
        return Qt::ElideMiddle;
    case LineBreakMode::TruncatingTail:
        return Qt::ElideRight;
    default:
        return Qt::ElideNone;
    }
}

bool isParagraphSeparator(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator;
}

AttributedString withoutTrailingSpaces(const AttributedString &text)
{
    int end = text.length();
    while (end > 0 && text.string()[end - 1].isSpace())
        --end;
    return end == text.length() ? text : text.attributedSubstring(0, end);
}

// A line before it is placed. Its text may be trimmed or shortened, so start and paragraphEnd keep
// the way back to the source characters for truncation.
struct Line
{
    AttributedString text;
    Qt::Alignment alignment;
    double height = 0.0;
    int paragraphEnd = 0; // where the line's paragraph ends in the text
    int start = 0;        // where the line starts in the text
};

} // namespace

// Works in three passes: break the paragraphs into lines, count those that fit the height, then
// place them. Truncation sits between the last two, as it changes a line's text and so its width.
std::vector<LaidOutLine> layOutAttributedString(const AttributedString &text,
                                                const QFont &font,
                                                double width,
                                                double height,
                                                Qt::Alignment alignment,
                                                bool truncatesLastVisibleLine)
{
    std::vector<LaidOutLine> out;
    // Qt lays text out in fixed point; a million points is unlimited.
    const double lineWidth = std::min(width, 1.0e6) - 2.0 * kLineFragmentPadding;
    if (text.length() == 0 || lineWidth <= 0)
        return out;

    std::vector<Line> lines;
    const QString &string = text.string();
    int start = 0;
    while (start <= text.length()) {
        int end = start;
        while (end < text.length() && !isParagraphSeparator(string[end]))
            ++end;
        // A text ending in a line feed has no empty paragraph after it.
        if (start == text.length() && start > 0)
            break;
        const AttributedString paragraph = text.attributedSubstring(start, end - start);
        // The first character sets the style for its paragraph; in an empty one that is the
        // separator itself.
        const TextAttributes first = text.attributesAt(std::min(start, text.length() - 1));
        const ParagraphStyle style
            = first.paragraphStyle.value_or(ParagraphStyle::defaultParagraphStyle());
        // The alignment argument counts only when there is no style at all; a style with the
        // default alignment still overrides it.
        const Qt::Alignment lineAlignment = first.paragraphStyle ? style.alignment : alignment;
        if (paragraph.length() == 0) {
            lines.push_back(
                {paragraph, lineAlignment, naturalSize(paragraph, font).height(), end, start});
        } else if (style.lineBreakMode == LineBreakMode::WordWrapping) {
            auto layout = makeLayout(paragraph, font, nullptr);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout->setTextOption(option);
            layout->beginLayout();
            // setLineWidth decides where this line ends, so it must come before the height and
            // range are read and before the next createLine, which goes on from there.
            for (QTextLine line = layout->createLine(); line.isValid();
                 line = layout->createLine()) {
                line.setLeadingIncluded(true);
                line.setLineWidth(lineWidth);
                lines.push_back({withoutTrailingSpaces(paragraph.attributedSubstring(
                                     line.textStart(), line.textLength())),
                                 lineAlignment,
                                 line.height(),
                                 end,
                                 start + line.textStart()});
            }
            layout->endLayout();
        } else {
            const Qt::TextElideMode mode = elideModeOf(style.lineBreakMode);
            lines.push_back(
                {mode == Qt::ElideNone ? paragraph : elided(paragraph, font, mode, lineWidth),
                 lineAlignment,
                 naturalSize(paragraph, font).height(),
                 end,
                 start});
        }
        // Steps over the separator. For "a\r\nb" end is 1, start becomes 2 and the check below
        // moves it to 3, so no empty line appears between a and b.
        start = end + 1;
        // A carriage return and line feed end one paragraph.
        if (end < text.length() && string[end] == QLatin1Char('\r') && start < text.length()
            && string[start] == QLatin1Char('\n'))
            ++start;
    }

    double y = 0.0;
    size_t visible = 0;
    // Three lines of height 10 in a height of 25 leave visible at 2, as 20 + 10 is too much. The
    // first is taken whatever its height, so lines[visible - 1] below exists.
    while (visible < lines.size() && (visible == 0 || y + lines[visible].height <= height)) {
        y += lines[visible].height;
        ++visible;
    }
    if (truncatesLastVisibleLine && visible < lines.size()) {
        Line &last = lines[visible - 1];
        // Goes back to the source text, because last.text may hold just what fitted on a wrapped
        // line, and eliding that would add no ellipsis.
        const AttributedString rest
            = text.attributedSubstring(last.start, last.paragraphEnd - last.start);
        // The rest of the paragraph does not fit: it ends in an ellipsis;
        // a whole line followed by hidden paragraphs gets one too.
        AttributedString shortened = elided(rest, font, Qt::ElideRight, lineWidth);
        // An unchanged string means that the rest of the paragraph fits and the hidden lines
        // belong to later ones. The ellipsis is then appended and the result elided again, since
        // it may push the line past the width; an empty paragraph gets none.
        if (shortened.string() == rest.string() && rest.length() > 0) {
            AttributedString marked(rest.string() + QChar(0x2026));
            for (const AttributedString::Run &run : rest.runs())
                marked.addAttributes(run.attributes, run.location, run.length);
            marked.addAttributes(rest.attributesAt(rest.length() - 1), rest.length(), 1);
            shortened = elided(marked, font, Qt::ElideRight, lineWidth);
        }
        last.text = shortened;
    }

    y = 0.0;
    for (size_t i = 0; i < visible; ++i) {
        const Line &line = lines[i];
        // Measured anew, since trimming or truncation may have changed the text. With a lineWidth
        // of 100 and 40 used, centring adds 30 to the padding and right alignment 60.
        const double used = naturalSize(line.text, font).width();
        double x = kLineFragmentPadding;
        if (line.alignment & Qt::AlignHCenter)
            x += (lineWidth - used) / 2.0;
        else if (line.alignment & (Qt::AlignRight | Qt::AlignTrailing))
            x += lineWidth - used;
        out.push_back({line.text, QRectF(x, y, used, line.height)});
        y += line.height;
    }
    return out;
}

void drawAttributedStringInRect(QPainter &painter,
                                const QRectF &rect,
                                const AttributedString &text,
                                const QFont &font,
                                const QColor &color,
                                Qt::Alignment alignment,
                                bool truncatesLastVisibleLine)
{
    if (text.length() == 0)
        return;
    const std::vector<LaidOutLine> lines = layOutAttributedString(
        text, font, rect.width(), rect.height(), alignment, truncatesLastVisibleLine);
    std::vector<std::unique_ptr<QTextLayout>> layouts;
    // Builds one layout per line in the same order, as drawText pairs them by index. The lines are
    // broken already, so NoWrap keeps each whole on the single line made here.
    for (const LaidOutLine &line : lines) {
        auto layout = makeLayout(line.text, font, &color);
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        layout->setTextOption(option);
        layout->beginLayout();
        QTextLine laid = layout->createLine();
        if (laid.isValid())
            laid.setLeadingIncluded(true);
        layout->endLayout();
        layouts.push_back(std::move(layout));
    }
    const auto drawText = [&](QPainter &p) {
        p.save();
        if (p.worldTransform().m22() < 0) {
            p.translate(0, 2 * rect.center().y());
            p.scale(1, -1);
        }
        p.setClipRect(rect, Qt::IntersectClip);
        for (size_t i = 0; i < lines.size(); ++i)
            layouts[i]->draw(&p, rect.topLeft() + lines[i].rect.topLeft());
        p.restore();
    };
    const TextAttributes first = text.attributesAt(0);
    if (first.shadow)
        drawWithShadow(painter, *first.shadow, drawText);
    else
        drawText(painter);
}

} // namespace kr::ui
