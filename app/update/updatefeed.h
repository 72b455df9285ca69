#pragma once

// The release feed: XML of this form, newest release anywhere in it.
//
//   <releases>
//     <release version="3.2.2" date="2026-11-30T12:00:00Z"
//              minimumSystemVersion="5.10">
//       <archive url="https://..." length="1234567" signature="<Base64>"/>
//       <notes>HTML or text, escaped or as CDATA</notes>
//     </release>
//   </releases>
//
// "version" is compared with the installed "CFBundleVersion"; "date" is an
// ISO 8601 time (a date alone means its midnight UTC); "minimumSystemVersion"
// is a kernel release ("" or absent: any). The archive is a gzip-compressed
// tar of the application's bundle; "signature" is the Ed25519 signature of
// the archive's bytes.
//
// Threads: any.

#include "framework/product/updater.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr::app::update {

struct FeedRelease
{
    std::string version;
    std::optional<QDateTime> date;
    std::string minimumSystemVersion;
    QUrl archiveURL;
    int64_t archiveLength = -1; // -1: not given
    QByteArray signature;       // decoded; empty when missing or not Base64
    QString notes;
};

// The feed's releases in the feed's order; none when it is not a feed.
// Releases without a version are left out.
std::optional<std::vector<FeedRelease>> parseUpdateFeed(const QByteArray &xml);

// A release as an updater's item ("date" as a date, "minimumSystemVersion",
// "url", "length", "signature" as data, "notes") and back.
UpdateItem toUpdateItem(const FeedRelease &release);
FeedRelease fromUpdateItem(const UpdateItem &item);

} // namespace kr::app::update
