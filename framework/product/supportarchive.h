#pragma once

// The support archive: the settings, support and log files that exist
// among a list of candidates, plus a report of the machine's volumes
// ("KR Vol Info.txt"), compressed with zip into one archive the user chose.
// The report is written in a private temporary folder and removed after;
// the archive is made under a hidden temporary name beside its destination
// and moved over it by rename, so an older archive is replaced only by a
// complete new one. No Qt; the front ends ask for the destination.
//
// Threads: any thread; blocks while zip runs.

#include <string>
#include <vector>

namespace kr {

inline constexpr const char *kVolumeReportName = "KR Vol Info.txt";
inline constexpr const char *kVolumeReportSeparator
    = "++=====================================================++\n";

// The agent's and main application's candidates, in order: both settings
// files in the preferences folder, the program's support folder (links
// resolved), the user's and the daemon's "DiagnosticReports", the system
// and kernel logs.
std::vector<std::string> defaultSupportCandidates(const std::string &supportFolder);
// The candidates that exist, in order.
std::vector<std::string> existingSupportCandidates(const std::vector<std::string> &candidates);

// One medium's part of the volume report: its details text, then
// "Hardware ID: <serial>\n" when it has one, "Persistent ID: <id>\n" and the
// separator line.
std::string volumeReportEntry(const std::string &details,
                              const std::string &serial,
                              const std::string &persistentID);

enum class SupportArchiveResult {
    Saved,
    NothingToSave, // no candidate exists
    Failed,        // zip failed or the archive could not be put in place
};

struct SupportArchiveRequest
{
    std::vector<std::string> candidates; // existing paths
    std::string volumeReport;            // empty: no report
    std::string destination;             // the chosen ".zip" path
    std::string zipProgram = "/usr/bin/zip";
};

SupportArchiveResult writeSupportArchive(const SupportArchiveRequest &request);

} // namespace kr
