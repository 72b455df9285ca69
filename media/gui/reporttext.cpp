/*
 * Turns a report's text and its style spans into a formatted fragment. attributedReport cuts the
 * text at the span borders, gives each piece the formats of the spans that cover it, and builds
 * the result in a temporary document.
 */
#include "media/gui/reporttext.h"

#include <QApplication>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <set>

namespace kr {

// Made on first use, so the application object must exist by then; later changes of the
// application font are not picked up.
const OverviewAttributes &overviewAttributes()
{
    static const OverviewAttributes attributes = [] {
        OverviewAttributes a;
        a.foreground = QColor::fromRgbF(0.05f, 0.05f, 0.05f, 1.0f);
        a.font = QApplication::font();
        a.font.setPointSizeF(12.0);
        return a;
    }();
    return attributes;
}

QTextDocumentFragment attributedReport(const media::MediaReport &report, ReportKind kind)
{
    const std::string &text = report.text;
    // Cut the text where a span starts or ends, so every piece has one
    // set of styles; offsets are bytes of the UTF-8 text.
    std::set<size_t> cuts{0, text.size()};
    // A bold span at 2 with length 4 in a 10-byte text gives the cuts 0, 2, 6 and 10. Positions
    // past the end are clamped.
    for (const media::ReportSpan &span : report.spans) {
        const size_t start = std::min(span.start, text.size());
        cuts.insert(start);
        cuts.insert(std::min(text.size(), start + span.length));
    }

    QTextCharFormat base;
    if (kind == ReportKind::Overview) {
        base.setForeground(overviewAttributes().foreground);
        base.setFont(overviewAttributes().font);
    }

    QTextDocument document;
    QTextCursor cursor(&document);
    // Empty text leaves the single cut 0, so nothing is inserted.
    for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
        const size_t from = *it, to = *std::next(it);
        QTextCharFormat format = base;
        for (const media::ReportSpan &span : report.spans) {
            // No span border lies inside a piece, so a span covers it whole or not at all.
            if (span.start > from || span.start + span.length < to)
                continue;
            if (span.style == media::ReportSpan::Style::Bold)
                format.setFontWeight(QFont::Bold);
            else
                format.setForeground(QColor(Qt::red));
        }
        // insertText turns line feeds into block breaks.
        cursor.insertText(QString::fromUtf8(text.data() + from, static_cast<qsizetype>(to - from)),
                          format);
    }
    return QTextDocumentFragment(&document);
}

} // namespace kr
