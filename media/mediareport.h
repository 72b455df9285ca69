#pragma once

// The texts that describe a medium, a path or a set of items: the short
// overview of a selected medium, the long detail report of labelled lines,
// the one-line description of a list of items, and the overviews of a path
// and of several items.
//
// A report is plain text with style spans over it (bold titles and labels,
// the failure colour for a failing S.M.A.R.T. word). The shell prints the
// text; the window-system front ends render the spans. Words are the
// English texts; sizes use the shared byte-count texts of the platform.

#include "media/extfsmedia.h"

#include <functional>
#include <string>
#include <vector>

namespace kr::media {

struct ReportSpan
{
    enum class Style { Bold, Failure };
    size_t start = 0; // byte offsets into the text
    size_t length = 0;
    Style style = Style::Bold;
};

struct MediaReport
{
    std::string text;
    std::vector<ReportSpan> spans;
};

// One labelled line of the detail report.
struct DetailRow
{
    std::string label;
    std::string value;
};

// The number texts of the reports: counts and exact byte counts, and
// fractions (0.5 reads "50%").
struct ReportFormatters
{
    std::function<std::string(uint64_t)> integer;
    std::function<std::string(double)> percent;
    // The front end's shared integer and percent formatters.
    static ReportFormatters standard();
};

// The word for a S.M.A.R.T. status in an overview, and the description of a
// status code ("Disk verified.", ...; empty when the code has none).
std::string smartOverviewWord(int32_t status);
std::string smartStatusDescription(int32_t status);

// Five lines: title, BSD name and transport, size and use, drive title,
// S.M.A.R.T. word. `isKnownDevice` says whether the medium is in the
// front end's device list (its title then names its volumes).
MediaReport overviewForMedia(ExtFSMedia &medium,
                             const std::function<bool(const ExtFSMedia &)> &isKnownDevice,
                             const ReportFormatters &formatters = ReportFormatters::standard());

std::vector<DetailRow> detailRowsForMedia(ExtFSMedia &medium,
                                          const ReportFormatters &formatters
                                          = ReportFormatters::standard());
// "Label: value" lines, labels bold.
MediaReport detailsForMedia(ExtFSMedia &medium,
                            const ReportFormatters &formatters = ReportFormatters::standard());

std::string descriptionForMultipleItems(const std::vector<std::string> &paths,
                                        size_t limit = 20,
                                        const ReportFormatters &formatters
                                        = ReportFormatters::standard());
MediaReport overviewForPath(const std::string &path,
                            const ReportFormatters &formatters = ReportFormatters::standard());
MediaReport overviewForMultipleItems(const std::vector<std::string> &paths,
                                     const ReportFormatters &formatters
                                     = ReportFormatters::standard());

} // namespace kr::media
