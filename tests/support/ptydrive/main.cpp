// Drives an interactive program on a pseudo-terminal: waits for its prompt,
// types the next line, and so on; shows everything the terminal shows (the
// typed lines included) on standard output.
//
//   kr-ptydrive PROMPT LINE... -- PROGRAM [ARGUMENT...]
//
// After the last line it waits for the program to end and exits with its
// status (128 + the signal when one ended it); 70 when the prompt did not
// come within ten minutes, 64 on a usage error.

#include "tests/support/ptysession.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::test;

namespace {

size_t g_shown = 0;

void showNew(const PtySession &session)
{
    const std::string &all = session.output();
    if (all.size() > g_shown) {
        std::fwrite(all.data() + g_shown, 1, all.size() - g_shown, stdout);
        std::fflush(stdout);
        g_shown = all.size();
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> lines, program;
    int i = 2;
    for (; i < argc && std::string(argv[i]) != "--"; ++i)
        lines.push_back(argv[i]);
    for (++i; i < argc; ++i)
        program.push_back(argv[i]);
    if (argc < 2 || program.empty()) {
        std::fprintf(stderr, "usage: kr-ptydrive PROMPT LINE... -- PROGRAM [ARGUMENT...]\n");
        return 64;
    }
    const std::string prompt = argv[1];
    auto session = PtySession::start(program, std::nullopt, true);
    if (!session) {
        std::fprintf(stderr, "kr-ptydrive: %s\n", session.error().describe().c_str());
        return 70;
    }
    for (const std::string &line : lines) {
        const bool prompted = session->waitFor(prompt, std::chrono::minutes(10));
        showNew(*session);
        if (!prompted) {
            if (session->ended())
                break;
            std::fprintf(stderr, "kr-ptydrive: no prompt \"%s\"\n", prompt.c_str());
            return 70;
        }
        session->send(line + "\n");
    }
    auto status = session->waitForExit(std::chrono::minutes(10));
    showNew(*session);
    if (!status)
        return 70;
    return status->signaled ? 128 + status->signal : status->code;
}
