#pragma once

// A loop device over an image file, for tests that need a real block
// device. Attaches with losetup and always detaches in the destructor.
// available() says why a test has to skip (not root, no loop support).

#include <optional>
#include <string>

namespace kr::toolcommon {

class LoopDevice
{
public:
    // Empty string when loop devices can be used here, else the reason.
    static std::string unavailableReason();
    // Attaches `image`; nothing on failure.
    static std::optional<LoopDevice> attach(const std::string &image, bool directIo = false);

    LoopDevice(LoopDevice &&o) noexcept;
    LoopDevice &operator=(LoopDevice &&) = delete;
    LoopDevice(const LoopDevice &) = delete;
    ~LoopDevice();

    const std::string &path() const { return m_path; }

private:
    explicit LoopDevice(std::string path)
        : m_path(std::move(path))
    {}
    std::string m_path;
};

// Runs a shell command line, answering its exit status (-1 when it could
// not run) and its standard output.
int runCommand(const std::string &commandLine, std::string *output = nullptr);

} // namespace kr::toolcommon
