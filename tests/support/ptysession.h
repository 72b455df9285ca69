#pragma once

// A program run on a pseudo-terminal, as a user at a terminal would run it:
// the test types bytes and reads what the program writes. The terminal
// passes each byte on at once (no line editing, no echo, output as written)
// but still turns Ctrl-C and Ctrl-Z into signals.
//
//   auto s = PtySession::start({KR_KRSH});
//   ASSERT_TRUE(s.ok());
//   ASSERT_TRUE(s->waitFor("kr# "));
//   s->send("list\n");
//   ...
//
// Waits end when the text arrives or the program ends; the time limit only
// keeps a broken program from hanging the test.

#include "platform/error.h"
#include "platform/spawn.h"
#include "platform/uniquefd.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kr::test {

class PtySession
{
public:
    // Starts `argv` on a new terminal with `environment` (none: the default
    // environment of children). With `echo` the terminal shows what is typed.
    // With `lines` the terminal reads whole lines, as a console does, and
    // Ctrl-D at the start of a line is the end of input.
    static Result<PtySession> start(std::vector<std::string> argv,
                                    std::optional<std::vector<std::string>> environment = {},
                                    bool echo = false,
                                    bool lines = false);
    PtySession(PtySession &&other) noexcept;
    PtySession &operator=(PtySession &&other) noexcept;
    // Kills a program still running and reaps it.
    ~PtySession();

    pid_t pid() const { return m_pid; }
    void send(const std::string &bytes);
    // Reads until `text` appears in the output after position `from` (or
    // after what an earlier wait consumed); true when it did.
    bool waitFor(const std::string &text,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Reads until the program has ended (its terminal closed) and reaps it.
    std::optional<ExitStatus> waitForExit(std::chrono::milliseconds limit
                                          = std::chrono::seconds(60));
    // Everything read so far, and what came after the last wait's match.
    const std::string &output() const { return m_output; }
    std::string sinceMark() const { return m_output.substr(m_mark); }
    // Moves the mark to the end of what was read.
    void mark() { m_mark = m_output.size(); }
    bool ended() const { return m_eof; }

private:
    PtySession() = default;
    // One read of at most `limit`; false at end of output.
    bool readSome(std::chrono::milliseconds limit);

    pid_t m_pid = -1;
    UniqueFd m_terminal;
    std::string m_output;
    size_t m_mark = 0;
    bool m_eof = false;
    bool m_reaped = false;
};

} // namespace kr::test
