#pragma once

// The product as a user installs it, inside a test's own folder, for tests
// that start the installed programs (the first start, journeys through the
// program):
// - the build installed by `cmake --install` into a staging folder (DESTDIR),
//   under the prefix the build was configured with;
// - a fresh KORVANE_ROOT, holding the system's folders the product uses
//   (/var/lib/korvane, /etc/systemd/system, /run, root's home);
// - this machine runs no systemd: a stand-in systemctl (KORVANE_SYSTEMCTL)
//   keeps the units the application registers below the root and serves
//   their sockets with systemd-socket-activate, as socket activation would.
//   Tests run as root, so no administrator prompt (pkexec) comes up; the
//   privileged steps run directly, as they do for root on any machine.
//
// The destructor ends what the installation started (the stand-in's
// activators and every process whose program lies in the test's folder) and
// removes the folder.

#include "platform/error.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kr::test {

class InstalledProduct
{
public:
    // Installs the build in `buildDir`; an error says which step failed.
    static Result<std::unique_ptr<InstalledProduct>> install(const std::string &buildDir);
    ~InstalledProduct();
    InstalledProduct(const InstalledProduct &) = delete;
    InstalledProduct &operator=(const InstalledProduct &) = delete;

    const std::string &stage() const { return m_stage; }
    // The installed bundle ".../lib/korvane/Korvane.app" in the stage.
    const std::string &bundle() const { return m_bundle; }
    std::string korvane() const;
    std::string agent() const;
    const std::string &root() const { return m_root; }
    // root's home below the root (the daemon puts a root client's files there).
    std::string home() const;
    // A system path below the root ("/var/lib/korvane" -> <root>/var/lib/korvane).
    std::string systemPath(const std::string &absolute) const;
    // The application's preferences domain file.
    std::string preferences(const std::string &domain) const;

    // The environment a program of the product starts with: the user's
    // folders in the home, KORVANE_ROOT, the stand-in systemctl, DISPLAY
    // when given, and `extra` ("NAME=value"), which replaces any of the
    // same name.
    std::vector<std::string> environment(const std::string &display = {},
                                         const std::vector<std::string> &extra = {}) const;

    // The processes (of any user) whose program is `program`.
    static std::vector<pid_t> processesRunning(const std::string &program);
    // Waits (bounded) until no process runs `program`; whether none does.
    static bool waitUntilNoneRuns(const std::string &program, std::chrono::milliseconds limit);
    // The lines the stand-in systemctl was called with, in order.
    std::vector<std::string> systemctlCalls() const;

    // Ends the stand-in's activators and every process whose program lies
    // in the test's folder (SIGKILL), and waits for them.
    void stopEverything();

private:
    InstalledProduct() = default;

    TempDir m_dir;
    std::string m_stage, m_bundle, m_root;
};

} // namespace kr::test
