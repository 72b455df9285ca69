#pragma once

// The question the process watcher asks once a second for each watched
// program: does a process of that name run? The daemon answers it for the
// front ends (it sees every user's processes); ProcProcessQuery answers the
// same from /proc in this process, as a stand-in until the daemon connection
// is bound and for tests.
//
// A name is an executable path or a program name. A process matches when its
// executable path equals the name, or the last component of that path does,
// both without regard to case. The calling process never matches.

#include <string>

namespace kr {

class ProcessQuery
{
public:
    virtual ~ProcessQuery() = default;
    // False also when the question cannot be answered.
    virtual bool isProcessRunning(const std::string &name) = 0;
};

// Reads /proc (or a folder laid out like it). A process's executable path is
// the target of its "exe" link; where that cannot be read (another user's
// process, a kernel thread), the first word of its "cmdline". Processes that
// end while being read are skipped.
class ProcProcessQuery : public ProcessQuery
{
public:
    explicit ProcProcessQuery(std::string procRoot = "/proc");
    bool isProcessRunning(const std::string &name) override;

private:
    std::string m_root;
};

// Whether the executable path matches the name as described above.
bool processNameMatches(const std::string &executablePath, const std::string &name);

} // namespace kr
