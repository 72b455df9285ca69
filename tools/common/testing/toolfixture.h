#pragma once

// An in-process tool environment for tests: records collected in memory,
// a mount table file of the test's own, an image file for the path checks
// and a fake device handed out by the opener.

#include "platform/blockdevice_fake.h"
#include "tests/support/tempdir.h"
#include "tools/common/toolenv.h"

#include <memory>
#include <optional>

namespace kr::toolcommon {

class ToolFixture
{
public:
    ToolFixture();
    ~ToolFixture();

    ToolEnvironment &env() { return m_env; }
    MemoryRecordSink &records() { return m_sink; }
    const MemoryRecordSink &records() const { return m_sink; }
    const std::string &dir() const { return m_dir.path(); }
    // A regular file standing for the device on the command line.
    std::string imagePath() const { return m_dir.file("disk.img"); }

    // The device the opener hands out; without one the real opener is used.
    void useFake(std::shared_ptr<FakeBlockDevice> device) { m_fake = std::move(device); }
    void setWritableMedium(bool writable) { m_writable = writable; }
    // The opener fails with this errno (0: it works).
    void failOpen(int err) { m_openErrno = err; }
    void setMountInfo(const std::string &text);
    std::optional<OpenMode> openedWith() const { return m_openedWith; }

private:
    kr::test::TempDir m_dir;
    MemoryRecordSink m_sink;
    Localizer m_localizer;
    ToolEnvironment m_env;
    std::shared_ptr<FakeBlockDevice> m_fake;
    bool m_writable = true;
    int m_openErrno = 0;
    std::optional<OpenMode> m_openedWith;
};

} // namespace kr::toolcommon
