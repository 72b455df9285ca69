#pragma once

// The benchmark results file "com.quenmoor.Korvane.BenchmarkResults.plist":
// an XML property list holding one dictionary, each key the name the user
// gave a result set, each value one string of 40 lines "%f\n", the timings
// in seconds for 32 MiB (sustained read at the ten block sizes from the
// smallest, then sustained write, random read, random write).
//
// Three places, read in this order: the folder holding the application
// bundle, the user's application-support folder, and the legacy place (the
// user's settings folder). A file found only at the legacy place is moved:
// its contents are saved to the current place and the legacy file is
// deleted only after that save succeeded. Writes go to a temporary file
// renamed over the old one, beside the bundle when a file already exists
// there, else to the support folder; a failed write keeps the old file and
// is logged. Main thread.

#include "platform/value.h"

#include <string>

namespace kr::tools {

inline constexpr const char *kBenchmarkResultsFileName
    = "com.quenmoor.Korvane.BenchmarkResults.plist";

struct BenchmarkResultsLocations
{
    std::string besideBundle; // empty: the program runs outside a bundle
    std::string user;
    std::string legacy;

    // The running program's places.
    static BenchmarkResultsLocations standard();
};

class BenchmarkResultsFile
{
public:
    explicit BenchmarkResultsFile(BenchmarkResultsLocations locations
                                  = BenchmarkResultsLocations::standard());

    // The file in the user's application-support folder.
    static std::string userResultsFile();

    // The saved sets; empty when no file can be read.
    Value::Dictionary userResults();
    // Writes the sets; false (logged) when the write failed.
    bool saveUserResults(const Value::Dictionary &results);

    const BenchmarkResultsLocations &locations() const { return m_locations; }

private:
    BenchmarkResultsLocations m_locations;
};

// The 40 timings in hundredths of a second as a saved set's string.
std::string benchmarkResultsString(const float (&samples)[4][10]);
// The numbers of a profile or saved set: split at "\r", or at "\n" when that
// gives one part; none when fewer than 40 numbers.
bool parseBenchmarkProfile(const std::string &text, float (&timings)[40]);

} // namespace kr::tools
