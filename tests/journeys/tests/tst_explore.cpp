/*
 * Runs an ad hoc session against the program, with disks and commands taken from environment
 * variables instead of being fixed in code. Disks are built first, the program is started, then
 * each command goes to it or, with a leading "!", to runCommand. Answers and the final transcript
 * go to stderr for a person to read; no answer is checked.
 */
#include "tests/journeys/journey.h"

#include <gtest/gtest.h>

namespace kr::test::journey {
namespace {

std::vector<std::string> split(const std::string &s, char c)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t e = s.find(c, at);
        // On the last piece e is npos, and substr clamps the huge length to the end. An empty
        // string gives one empty piece.
        out.push_back(s.substr(at, e - at));
        if (e == std::string::npos)
            break;
        at = e + 1;
    }
    return out;
}

void replaceAll(std::string &s, const std::string &a, const std::string &b)
{
    // Resumes after the inserted text, so a replacement containing the pattern is not replaced
    // again.
    for (size_t at = s.find(a); at != std::string::npos; at = s.find(a, at + b.size()))
        s.replace(at, a.size(), b);
}

TEST_F(JourneyTest, DISABLED_Explore)
{
    const char *setup = std::getenv("KR_EXPLORE_SETUP");
    std::vector<Disk *> disks;
    for (const std::string &d : split(setup ? setup : "64:-n 1:0:0 -t 1:AF00:hfs", ';')) {
        auto f = split(d, ':');
        std::string layout;
        // Rejoins the layout's own colons. The last field is always left out, so "64:-n 1:0:0 -t
        // 1:AF00:hfs" gives 64 MiB and "-n 1:0:0 -t 1:AF00".
        for (size_t i = 1; i + 1 < f.size(); ++i)
            layout += (i > 1 ? ":" : "") + f[i];
        Disk &disk = makeDisk(std::stoull(f[0]) << 20, layout);
        if (f.back() == "hfs") {
            std::string recipe = "volume name=\"Travel\" block-size=4096 journal\n";
            for (int i = 0; i < 24; ++i)
                recipe += "file /f" + std::to_string(i) + " data=seed:" + std::to_string(i + 1)
                          + ":200000 pieces=6\n";
            buildVolume(disk.part(1), recipe);
        }
        disks.push_back(&disk);
    }
    ASSERT_FALSE(HasFailure());
    Program *p = std::getenv("KR_EXPLORE_USER") ? startProgramAsUser() : startProgram();
    ASSERT_TRUE(p);
    const char *script = std::getenv("KR_EXPLORE");
    for (std::string command : split(script ? script : "dump", ';')) {
        // Done before the "!" test, so shell commands can use %d0 too.
        for (size_t i = 0; i < disks.size(); ++i) {
            replaceAll(command, "%d" + std::to_string(i), disks[i]->name());
        }
        if (command.rfind("!", 0) == 0) {
            auto r = runCommand(command.substr(1));
            std::cerr << "$ " << command.substr(1) << "\n" << r.out << r.err;
            continue;
        }
        const std::string answer = p->ask(command, std::chrono::seconds(180));
        std::cerr << "> " << command << "\n" << answer << "\n";
    }
    std::cerr << p->transcript();
    std::cerr << "agent running: " << agentRunning() << " " << m_agentEnd << "\n";
}

} // namespace
} // namespace kr::test::journey
