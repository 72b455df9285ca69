/*
 * Loads and saves the user's benchmark result sets and turns their timings into text and back. The
 * reader tries each location in turn through one helper that treats every kind of failure as
 * "nothing here", so a damaged file simply passes the search on. Reading can also write: a set of
 * results found only at the legacy place is saved through the normal save path before it is
 * returned. The two text functions at the end share one layout, ten block sizes for each of four
 * tests in row order.
 */
#include "app/tools/engines/benchmarkresults.h"

#include "framework/application.h"
#include "framework/bundleinfo.h"
#include "framework/product/productlogger.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace kr::tools {

namespace {

// True only for a regular file, symbolic links followed. An empty path gives false, which is how
// an unset location drops out of both reading and saving.
bool exists(const std::string &path)
{
    struct stat st
    {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing file, unreadable text, a bad property list and a top-level value other than a
// dictionary all give nullopt. An empty dictionary still counts as found and ends the caller's
// search.
std::optional<Value::Dictionary> readResults(const std::string &path)
{
    if (!exists(path))
        return std::nullopt;
    auto text = readFileText(path);
    if (!text)
        return std::nullopt;
    auto value = decodePlist(*text);
    if (!value || !value->isDictionary())
        return std::nullopt;
    return value->asDictionary();
}

} // namespace

BenchmarkResultsLocations BenchmarkResultsLocations::standard()
{
    BenchmarkResultsLocations where;
    if (auto bundle = QMBundleInfo::mainBundle())
        where.besideBundle
            = paths::join(paths::dirName(bundle->bundlePath()), kBenchmarkResultsFileName);
    where.user = BenchmarkResultsFile::userResultsFile();
    where.legacy = paths::join(paths::preferencesFolder(), kBenchmarkResultsFileName);
    return where;
}

BenchmarkResultsFile::BenchmarkResultsFile(BenchmarkResultsLocations locations)
    : m_locations(std::move(locations))
{}

std::string BenchmarkResultsFile::userResultsFile()
{
    // Without an application object the folder comes from the platform paths instead.
    const std::string folder
        = QMApp() ? QMApp()->applicationSupportPath() : paths::userSupportFolder();
    return paths::join(folder, kBenchmarkResultsFileName);
}

Value::Dictionary BenchmarkResultsFile::userResults()
{
    if (auto found = readResults(m_locations.besideBundle))
        return *found;
    if (auto found = readResults(m_locations.user))
        return *found;
    if (auto found = readResults(m_locations.legacy)) {
        // Moved: the old file goes only once its sets are safe.
        if (saveUserResults(*found)) {
            if (::unlink(m_locations.legacy.c_str()) != 0)
                KRLog("benchtest: could not remove %s", m_locations.legacy.c_str());
        }
        // The sets are returned even when the save failed; the legacy file is then still there, so
        // the next call tries the move again.
        return *found;
    }
    return {};
}

bool BenchmarkResultsFile::saveUserResults(const Value::Dictionary &results)
{
    // Only the file's existence beside the bundle selects that place. Nothing here creates one
    // there, so a first save goes to the user's folder.
    const std::string path
        = exists(m_locations.besideBundle) ? m_locations.besideBundle : m_locations.user;
    // Encoding comes before any change on disk, so sets that cannot be encoded leave the stored
    // file as it was.
    auto encoded = encodeXmlPlist(Value(results));
    if (!encoded) {
        KRLog("benchtest: could not encode the results: %s", encoded.error().describe().c_str());
        return false;
    }
    (void) makeDirectories(paths::dirName(path));
    if (auto written = writeFileAtomic(path, *encoded, 0644); !written) {
        KRLog(
            "benchtest: could not write %s: %s", path.c_str(), written.error().describe().c_str());
        return false;
    }
    return true;
}

std::string benchmarkResultsString(const float (&samples)[4][10])
{
    std::string text;
    char line[64];
    for (const auto &row : samples) {
        for (float timing : row) {
            // Hundredths become seconds here: a sample of 250 is written as "2.500000". The buffer
            // holds even the largest float in this format.
            std::snprintf(line, sizeof(line), "%f\n", static_cast<double>(timing / 100.0f));
            text += line;
        }
    }
    return text;
}

bool parseBenchmarkProfile(const std::string &text, float (&timings)[40])
{
    auto split = [&](char separator) {
        std::vector<std::string> parts;
        size_t from = 0;
        while (true) {
            const size_t at = text.find(separator, from);
            parts.push_back(
                text.substr(from, at == std::string::npos ? std::string::npos : at - from));
            if (at == std::string::npos)
                break;
            from = at + 1;
        }
        return parts;
    };
    // The split always gives at least one part, so a size of 1 means that the text has no "\r" at
    // all. With "\r\n" endings the later parts begin with "\n", which strtof skips as white space.
    std::vector<std::string> parts = split('\r');
    if (parts.size() == 1)
        parts = split('\n');
    // Parts past the fortieth are ignored, such as the empty one after a final line ending. On
    // false the caller's array is left untouched.
    if (parts.size() < 40)
        return false;
    for (size_t i = 0; i < 40; ++i)
        timings[i] = std::strtof(parts[i].c_str(), nullptr);
    return true;
}

} // namespace kr::tools
