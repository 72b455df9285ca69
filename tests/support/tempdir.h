#pragma once

// Temporary folders and sparse image files for tests.

#include "platform/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kr::test {

// A fresh folder /tmp/kr-test-XXXXXX. The destructor removes it and
// everything in it, staying on its own file system (a mount left inside is
// reported on stderr, never descended into). With KR_KEEP_TEMP set in the
// environment the folder is kept and its path printed. The constructor throws
// std::system_error when no folder can be made; GoogleTest reports it as a
// failure of the test. Movable, not copyable.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir &&other) noexcept;
    TempDir &operator=(TempDir &&other) noexcept;
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return m_path; }
    // path() + "/" + name; the file is not created.
    std::string file(std::string_view name) const;

private:
    void remove();

    std::string m_path;
};

// Creates (or truncates) `path` as a sparse file of `bytes` bytes.
Status makeSparseImage(const std::string &path, uint64_t bytes);

// Every TempDir folder this process made; testbedLeftovers() looks for loop
// devices and mounts below them.
bool isUnderTestFolder(const std::string &path);

// Is `path` a mount point in this process's mount table?
bool isMountPoint(const std::string &path);

// Loop devices whose backing file and mounts whose mount point lie in a
// TempDir of this process, one per line; empty when nothing is left. A loop
// device whose detach waits for something else to let go is waited for.
std::string testbedLeftovers();

} // namespace kr::test
