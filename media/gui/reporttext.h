#pragma once

// Reports as styled text for the window-system front ends: a report's plain
// text with its spans turned into character formats (bold titles and
// labels, red failure words). The three overviews (of a medium, a path and
// several items) also carry the overview attributes, one process-wide set
// made on first use: near-black text (white 0.05) in the user font at 12
// points. The detail report keeps the view's own font and colour.
//
// Threads: main thread (Qt text objects).

#include "media/mediareport.h"

#include <QColor>
#include <QFont>
#include <QTextDocumentFragment>

namespace kr {

struct OverviewAttributes
{
    QColor foreground;
    QFont font;
};

const OverviewAttributes &overviewAttributes();

enum class ReportKind { Overview, Details };

QTextDocumentFragment attributedReport(const media::MediaReport &report, ReportKind kind);

} // namespace kr
