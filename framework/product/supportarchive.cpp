/*
 * Builds the archive by running zip over the candidates that exist, together with an optional
 * volume report. writeSupportArchive puts the report in a fresh folder, has zip write a hidden
 * file beside the destination and renames that file into place. The other functions prepare its
 * input: the list of paths and the report text of each medium.
 */
#include "framework/product/supportarchive.h"

#include "platform/paths.h"
#include "platform/spawn.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

bool entryExists(const std::string &path)
{
    // lstat looks at the entry itself, so a link counts as existing even when its target is gone.
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string resolved(const std::string &path)
{
    // With a null buffer realpath allocates the result, which must be freed here. It fails for a
    // path that does not exist, and the path then passes through unchanged.
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string out(real);
    std::free(real);
    return out;
}

// Removes a private temporary folder and the one file in it.
void removeFolder(const std::string &folder, const std::string &file)
{
    ::unlink(paths::join(folder, file).c_str());
    ::rmdir(folder.c_str());
}

} // namespace

std::vector<std::string> defaultSupportCandidates(const std::string &supportFolder)
{
    return {paths::join(paths::preferencesFolder(), "com.quenmoor.Korvane2.plist"),
            paths::join(paths::preferencesFolder(), "com.quenmoor.KRAgent.plist"),
            resolved(supportFolder),
            paths::join(paths::userLogFolder(), "DiagnosticReports"),
            paths::join(paths::daemonLogFolder(), "DiagnosticReports"),
            "/var/log/syslog",
            "/var/log/kern.log"};
}

std::vector<std::string> existingSupportCandidates(const std::vector<std::string> &candidates)
{
    std::vector<std::string> out;
    for (const auto &path : candidates)
        if (!path.empty() && entryExists(path))
            out.push_back(path);
    return out;
}

std::string volumeReportEntry(const std::string &details,
                              const std::string &serial,
                              const std::string &persistentID)
{
    // The labels are appended directly, so the details must bring their own final newline.
    std::string out = details;
    if (!serial.empty())
        out += "Hardware ID: " + serial + "\n";
    out += "Persistent ID: " + persistentID + "\n";
    out += kVolumeReportSeparator;
    return out;
}

SupportArchiveResult writeSupportArchive(const SupportArchiveRequest &request)
{
    // Filtered before anything is created: with no candidate left nothing needs cleaning up, and a
    // report alone makes no archive.
    std::vector<std::string> items = existingSupportCandidates(request.candidates);
    if (items.empty())
        return SupportArchiveResult::NothingToSave;

    // The report, in a folder of its own (never the chosen one).
    std::string reportFolder;
    bool haveReport = false;
    if (!request.volumeReport.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/kr-support-XXXXXX";
        // mkdtemp writes the chosen name over the six X's in the pattern itself.
        if (::mkdtemp(pattern.data())) {
            reportFolder = pattern;
            std::ofstream out(paths::join(reportFolder, kVolumeReportName), std::ios::binary);
            out << request.volumeReport;
            out.close();
            // Read after close, so it covers opening, writing and flushing. A failed report is
            // left out and the archive is still made.
            haveReport = bool(out);
        }
    }

    // The same folder as the destination keeps the final rename within one file system.
    const std::string folder = paths::dirName(request.destination);
    std::random_device random;
    char name[64];
    std::snprintf(name, sizeof name, ".%d-%x.zip", int(::getpid()), unsigned(random()));
    const std::string temporary = paths::join(folder, name);

    SpawnOptions options;
    // With -y zip stores links as links, which is why defaultSupportCandidates resolves the
    // support folder first.
    options.argv = {request.zipProgram, "-q", "-r", "-9", "-y", temporary};
    if (haveReport) {
        // Run from here, zip stores the report under its bare name. Relative candidates would be
        // looked up in this folder too, so they must be absolute.
        options.workingDirectory = reportFolder;
        options.argv.push_back(kVolumeReportName);
    }
    for (const auto &item : items)
        options.argv.push_back(item);
    options.stdinMode = ChildIo::Null;
    if (auto child = spawnProcess(options))
        (void) waitForExit(child->pid);
    // Tests the folder, not haveReport, so that it also goes when writing the report failed.
    if (!reportFolder.empty())
        removeFolder(reportFolder, kVolumeReportName);

    if (entryExists(temporary)) {
        ::chmod(temporary.c_str(), 0644);
        if (::rename(temporary.c_str(), request.destination.c_str()) == 0)
            return SupportArchiveResult::Saved;
    }
    ::unlink(temporary.c_str());
    return SupportArchiveResult::Failed;
}

} // namespace kr
