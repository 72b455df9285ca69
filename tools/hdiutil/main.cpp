/*
 * Passes the process's arguments to run() and prints its lines.
 */
#include "tools/hdiutil/hdiutil.h"

#include <cstdio>

int main(int argc, char **argv)
{
    // Line buffering lets a reader on a pipe see progress promptly.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return kr::hdiutil::run(
        arguments,
        [](const std::string &line) { std::printf("%s\n", line.c_str()); },
        [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); });
}
