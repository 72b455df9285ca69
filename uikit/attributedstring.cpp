#include "uikit/attributedstring.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace kr::ui {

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
    double x = 0.0;
    if (alignment & Qt::AlignHCenter)
        x = (rect.width() - textWidth) / 2.0;
    else if (alignment & (Qt::AlignRight | Qt::AlignTrailing))
        x = rect.width() - textWidth;
    const double y = (rect.height() - line.height()) / 2.0;

    const auto drawText = [&](QPainter &p) {
        p.save();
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

} // namespace kr::ui
