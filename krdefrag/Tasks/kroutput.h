#pragma once

// Record lines of krdefrag on standard output. Each record is written in one
// piece under a process-wide lock, so records of different threads never mix
// within a line; a writer may hold the lock across several pieces of one
// line (a file record with its extents). Tests replace the sink.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

class KROutput
{
public:
    // Writes `line` and a newline in one piece, under the lock.
    static void writeLine(std::string_view line);
    // The lock for a line built in pieces; write with writeLocked.
    static std::recursive_mutex &lock();
    static void writeLocked(std::string_view text);

    // Replaces where the text goes (null: standard output again). The sink
    // gets at most one line per call: text of several lines is split.
    static void setSink(std::function<void(std::string_view)> sink);
};
