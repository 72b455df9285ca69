#pragma once

// Journeys through the whole program: what a user does in one sitting, with
// Korvane on an X server of the test's own, its daemon, KRAgent running
// beside the window, and disks on loop devices the test makes; every step
// checked from outside (cmp, blkid -p, sgdisk -v, the HFS+ builder's
// verifier).
//
// The program is Korvane itself with a hand on it (tests/journeys/driver):
// the test sends the hand one command at a time (choose a tool on the menu,
// click a row of the source list, click a button, wait for the run's end)
// and reads its answer. Where the program comes from is a ProgramLayout:
// for now a bundle of the test's own over the build's bundle, with the
// daemon and tools in the shared support folder of a fresh KORVANE_ROOT (as
// an installation leaves them); an installed product can stand in for it
// (see makeProgramLayout()).
//
// KR_JOURNEY_TRANSCRIPT=1 prints what the program was asked and answered
// (with the seconds since its start) after each journey; a failing journey
// prints it anyway.
//
// The test runs as root. Program::startAsUser() runs the front end as an
// ordinary user of the daemon's group; the daemon then runs as root,
// started by the test as the system would start it.

#include "daemon/tests/daemonfixture.h"
#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/loopdevice.h"
#include "tests/support/privatesessionbus.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

namespace kr::test::journey {

using namespace std::chrono_literals;

// Where the program, its daemon and its agent come from.
class ProgramLayout
{
public:
    virtual ~ProgramLayout() = default;
    // The program the hand drives, inside an application bundle whose
    // resources, agent and support files are the product's.
    virtual std::string program() const = 0;
    // KRAgent, as the session starts it at login.
    virtual std::string agent() const = 0;
    // The daemon as the system starts it for users who cannot start it
    // themselves.
    virtual std::string daemon() const = 0;
    // Makes the product's system folders under KORVANE_ROOT (the daemon and
    // tools installed); an error text, or empty.
    virtual std::string install() = 0;
};

// The layout of this build: the hand's program in a bundle of the test's
// own beside links to the build bundle's resources and agent, the bundle's
// support files hard links to the build's, the daemon and tools copied into
// the shared support folder.
std::unique_ptr<ProgramLayout> makeProgramLayout(const std::string &folder);

// The program on the display: the hand's commands and answers.
class Program
{
public:
    struct User
    {
        uid_t uid = 0;
        gid_t gid = 0;
        std::string home;
    };
    // Starts the program with `environment`; as `user` when given.
    static std::unique_ptr<Program> start(const std::string &program,
                                          std::vector<std::string> environment,
                                          const std::optional<User> &user);
    ~Program();

    // Waits until the program has launched ("launched"); false when it
    // ended or the time was up (the lines read so far are in transcript()).
    bool waitForLaunch(std::chrono::milliseconds limit = 180s);
    // Sends one command and waits for its answer ("ok ..." or "error ...");
    // "" when the program ended or did not answer within `limit`.
    std::string ask(const std::string &command, std::chrono::milliseconds limit = 120s);
    // Asks and expects "ok"; the answer's detail (after "ok ").
    std::string must(const std::string &command, std::chrono::milliseconds limit = 120s);
    // As must(); a failure also tells what the media model holds of the
    // medium `bsdName` (a name or a state waited for comes from its probe).
    std::string mustAbout(const std::string &bsdName, const std::string &command);
    // Every line the program wrote, and the notes among them.
    const std::string &transcript() const { return m_transcript; }
    std::vector<std::string> notes() const;
    bool running();
    // "quit", then waits for the end; the exit status (-1: killed).
    int quit(std::chrono::milliseconds limit = 60s);
    // Waits for the program to end by itself; the exit status as quit().
    int waitForEnd(std::chrono::milliseconds limit = 60s);
    pid_t pid() const { return m_pid; }

private:
    Program() = default;
    // must(), and on a failure what the media model holds of `medium`
    // (none when empty).
    std::string mustWith(const std::string &command,
                         std::chrono::milliseconds limit,
                         const std::string &medium);
    std::optional<std::string> nextLine(std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    // How the program ended, once running() has found it ended.
    std::optional<int> m_endStatus;
    UniqueFd m_in, m_out;
    std::string m_buffer, m_transcript;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::vector<std::string> m_notes;
};

// A disk on a loop device over an image file of the test.
struct Disk
{
    std::string image;
    std::unique_ptr<LoopDevice> loop;
    std::string name() const { return loop->name(); }
    std::string path() const { return loop->path(); }
    std::string part(int n) const { return loop->partitionPath(n); }
    std::string partName(int n) const;
};

// The content of every file of an HFS+ volume, read by the builder's own
// verifier (path -> SHA-256 of the data fork), with its findings.
struct VolumeContent
{
    bool consistent = false;
    std::string findings;
    std::map<std::string, std::string> files;
    uint64_t blocks = 0;
    uint32_t blockSize = 0;
    // Extents of all data forks together: 1 per file when none is fragmented.
    size_t extents = 0;
};
VolumeContent readVolume(const std::string &device);

// blkid -p's KEY=value pairs of a device.
std::map<std::string, std::string> probe(const std::string &device);
// sgdisk -v's verdict: empty when it found no problems, else its output.
std::string sgdiskProblems(const std::string &device);
// The partitions sfdisk -J lists: number -> {start, size} in sectors.
std::map<int, std::pair<uint64_t, uint64_t>> partitionTable(const std::string &device);
// SHA-256 of the device's (or file's) bytes.
std::string digest(const std::string &path);
// Whether every byte of the device is zero.
bool allZero(const std::string &path);

class JourneyTest : public kr::test::DaemonTest
{
protected:
    // Out of line: the X server's type is private to the journey's source.
    JourneyTest();
    ~JourneyTest() override;

    void SetUp() override;
    void TearDown() override;

    // Starts KRAgent as the session does at login, then the program on the
    // test's display; none (the test failed) when it does not launch.
    Program *startProgram();
    // The same as an ordinary user of the daemon's group (nobody:nogroup),
    // with the daemon started as root beforehand.
    Program *startProgramAsUser();
    // Starts the daemon as the system does, on its socket (systemd's
    // socket activation), and waits until it answers; its process.
    pid_t startDaemonOnItsSocket();
    // Whether KRAgent still runs beside the window.
    bool agentRunning();
    // KRAgent processes of this test's session besides the one it started.
    std::vector<pid_t> agentsOfThisTest() const;
    // How KRAgent ended, once agentRunning() has seen it gone.
    std::string m_agentEnd;

    // A sparse image of `bytes` on a loop device, laid out by `sgdisk`
    // arguments (none: left blank), its partitions added.
    Disk &makeDisk(uint64_t bytes, const std::string &layout = {});
    // An HFS+ volume built from `recipe` into `device`.
    void buildVolume(const std::string &device, const std::string &recipe);

    std::string m_display;
    std::unique_ptr<ProgramLayout> m_layout;
    std::unique_ptr<Program> m_program;
    pid_t m_agent = -1;
    pid_t m_ownDaemon = -1;
    std::optional<Program::User> m_user;
    std::vector<std::unique_ptr<Disk>> m_disks;

private:
    std::vector<std::string> environment(const std::string &home) const;
    void writeSettings(const std::string &configHome, uid_t owner, gid_t group);
    std::unique_ptr<class XServer> m_x;
    // The session's bus, as a desktop session has one: without it every
    // program of the session would start a bus of its own through the
    // X server, and wait on it.
    std::unique_ptr<PrivateSessionBus> m_bus;
};

} // namespace kr::test::journey
