/*
 * Gives the tests real image files and lets independent tools judge them. A test usually makes a
 * TempDir, creates an image in it with makeImage(), changes it through the library, and then
 * passes the path to run() or one of its wrappers. Devices and tables should be closed before a
 * tool reads the image. The TempDir must outlive every use of its paths, because its destructor
 * deletes the folder with its contents.
 */
#pragma once

// Small helpers for the partition tests: a temporary folder, image files,
// and running the outside checkers (sgdisk, sfdisk, parted, blkid) on them.

#include "partition/blockdevice.h"
#include "partition/deviceopen.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr::partition::test {

class TempDir
{
public:
    TempDir()
    {
        // A writable array, because mkdtemp() replaces the X characters in place.
        char tmpl[] = "/tmp/krpart-test-XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void makeImage(const std::string &path, uint64_t bytes)
{
    // Removing an old file first ensures the image reads as zeros throughout; ftruncate() alone
    // would keep old contents.
    std::filesystem::remove(path);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    // A failed ASSERT leaves only this function, and the calling test runs on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(bytes)), 0);
    ::close(fd);
}

inline std::unique_ptr<FileBlockDevice>
openImage(const std::string &path, OpenMode mode = OpenMode::ReadWrite, uint32_t sectorSize = 512)
{
    auto dev = openBlockDevice(path, mode, DeviceAccess(), sectorSize);
    EXPECT_TRUE(dev.ok()) << (dev.ok() ? "" : dev.error().describe());
    // Null after a failure, which is already recorded, so check before use.
    return dev.ok() ? std::move(*dev) : nullptr;
}

struct RunResult
{
    // Stays -1 when no pipe could be made or a signal ended the program; 127 usually means it
    // could not be started.
    int status = -1;
    std::string out; // stdout and stderr together
};

// Runs a program (no shell) and collects its output.
inline RunResult run(const std::vector<std::string> &args)
{
    RunResult r;
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::setenv("LC_ALL", "C", 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting: a child blocked on a full pipe would never exit.
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
        r.out.append(buf, size_t(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline bool haveTool(const std::string &name)
{
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// A macro, since GTEST_SKIP() must return from the test body itself.
#define KR_REQUIRE_TOOL(name)                                                                      \
    do {                                                                                           \
        if (!::kr::partition::test::haveTool(name))                                                \
            GTEST_SKIP() << name << " is not installed (package list in scripts/packages.d)";      \
    } while (0)

// "sgdisk -v" finds nothing wrong.
inline void expectSgdiskClean(const std::string &image)
{
    auto r = run({"sgdisk", "-v", image});
    EXPECT_NE(r.out.find("No problems found"), std::string::npos) << r.out;
}

// The PTTYPE blkid -p reports ("" when none).
inline std::string blkidPtType(const std::string &image)
{
    auto r = run({"blkid", "-p", "-s", "PTTYPE", "-o", "value", image});
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    return v;
}

} // namespace kr::partition::test
