#pragma once

// Runs korvaned as a child of the test with KORVANE_ROOT set to a fresh
// folder, so its socket, log and settings live there.

#include "media/daemonclient/helperconnection.h"
#include "media/daemonclient/helpersettings.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "tests/support/testbed.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr::test {

class DaemonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "korvaned runs as root only";
        ::chmod(m_root.path().c_str(), 0755);
        ::setenv("KORVANE_ROOT", m_root.path().c_str(), 1);
        m_socket = helperSocketPath();
    }

    void TearDown() override
    {
        for (pid_t pid : m_daemons) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::unsetenv("KORVANE_ROOT");
    }

    // Starts korvaned; its pid (0 when it could not start). Its system bus
    // is m_systemBus: by default none, so the daemon never asks the
    // machine's own authority.
    pid_t startDaemon(std::vector<std::string> args = {}, std::string program = KR_KORVANED)
    {
        SpawnOptions options;
        options.argv = {program};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.stdinMode = ChildIo::Null;
        options.environment = childEnvironment();
        options.environment->push_back(
            "DBUS_SYSTEM_BUS_ADDRESS="
            + (m_systemBus.empty() ? "unix:path=" + m_root.file("no-system-bus") : m_systemBus));
        options.environment->insert(
            options.environment->end(), m_daemonEnvironment.begin(), m_daemonEnvironment.end());
        auto child = spawnProcess(options);
        if (!child)
            return 0;
        m_daemons.push_back(child->pid);
        return child->pid;
    }

    bool waitForSocket(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ipcsocket::connectTo(m_socket))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::shared_ptr<HelperConnection> connect()
    {
        auto conn = HelperConnection::connect(m_socket, KRVeritasNexus::copyAuthenticator());
        return conn ? *conn : nullptr;
    }

    // The daemon's exit status, or -1 when it has not ended within `limit`.
    int waitExit(pid_t pid, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(m_daemons, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::string logPath() const { return paths::join(paths::daemonLogFolder(), "Korvane.log"); }
    std::string logText() const { return readFileText(logPath()).valueOr(""); }
    // How many times `text` stands in the log so far.
    size_t logCount(const std::string &text) const
    {
        const std::string log = logText();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    bool waitForLog(const std::string &text,
                    std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (logText().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Keeps every callback `conn` brings in m_callbacks, in order.
    void recordCallbacks(HelperConnection &conn)
    {
        conn.setCallbackHandler([this](const std::string &op, const Value &arg) {
            m_callbacks.push_back({op, arg});
        });
    }

    // Waits for the daemon, connects as a front end, records its callbacks
    // (unless `record` is false) and names the client bundle; null when a
    // step failed (reported).
    std::shared_ptr<HelperConnection> connectFrontEnd(const std::string &bundle = "",
                                                      bool record = true)
    {
        if (!waitForSocket()) {
            ADD_FAILURE() << "the daemon's socket did not appear";
            return nullptr;
        }
        auto conn = connect();
        if (!conn) {
            ADD_FAILURE() << "no connection to the daemon";
            return nullptr;
        }
        if (record)
            recordCallbacks(*conn);
        if (!conn->call("setUIProxy:bundlePath:", {Value(bundle)}, std::chrono::seconds(10))) {
            ADD_FAILURE() << "setUIProxy:bundlePath: failed";
            return nullptr;
        }
        return conn;
    }

    // A folder "support" in the test's root with copies of `programs` (the
    // daemon and the tools it finds beside itself); empty when a copy
    // failed (reported).
    std::string supportFolderWith(std::initializer_list<std::string> programs)
    {
        const std::string folder = m_root.file("support");
        if (!makeDirectories(folder)) {
            ADD_FAILURE() << "cannot make " << folder;
            return "";
        }
        for (const std::string &program : programs) {
            auto copied = runCommand("cp " + shellQuote(program) + " " + shellQuote(folder));
            if (!copied.ok()) {
                ADD_FAILURE() << copied.err;
                return "";
            }
        }
        return folder;
    }

    // Pumps the main loop until a callback named `op` has arrived; its
    // payload.
    std::optional<Value> waitFor(const std::string &op,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto &[name, arg] : m_callbacks)
                if (name == op)
                    return arg;
            RunLoop::main().runOnce(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    std::vector<std::pair<std::string, Value>> m_callbacks;
    TempDir m_root;
    // The address of the daemon's system bus ("": none).
    std::string m_systemBus;
    // "NAME=value" entries the daemons started from now on have beside
    // their usual environment.
    std::vector<std::string> m_daemonEnvironment;
    std::string m_socket;
    std::vector<pid_t> m_daemons;
};

constexpr uint64_t kMiB = 1 << 20;

// The HFS Plus builder and its verifier, as the daemon's tests run them.
inline const std::string kNewfs = std::string(KR_SUPPORT_DIR) + "/newfs_hfs";
inline const std::string kVerify = std::string(KR_BINARY_DIR) + "/platform/hfsbuild/hfsverify";

// blkid -p's KEY="value" pairs for a device.
inline std::map<std::string, std::string> blkid(const std::string &device)
{
    std::map<std::string, std::string> out;
    auto r = runCommand("blkid -p -o export " + shellQuote(device));
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

} // namespace kr::test
