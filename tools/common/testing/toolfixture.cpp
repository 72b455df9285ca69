/*
 * Wires a tool environment to the fixture's own sink, localizer, temporary files and device
 * opener. The environment holds pointers into the fixture, so it must not be used after the
 * fixture is gone. The callbacks read the members when called, so setters also work after
 * construction.
 */
#include "tools/common/testing/toolfixture.h"

#include "platform/fileio.h"

namespace kr::toolcommon {

ToolFixture::ToolFixture()
{
    (void) writeFileAtomic(imagePath(), std::string(4096, '\0'));
    m_env.sink = &m_sink;
    m_env.localizer = &m_localizer;
    m_env.effectiveUid = 0;
    m_env.installSignalHandlers = false;
    m_env.changePriority = false;
    m_env.mounts.mountInfoPath = m_dir.file("mountinfo");
    m_env.mounts.sysfsRoot = m_dir.file("sys");
    // Needs mountInfoPath, which is assigned just above.
    setMountInfo("");
    m_env.mediumWritable = [this](const std::string &) { return m_writable; };
    m_env.openDevice
        = [this](const std::string &path, OpenMode mode) -> Result<std::shared_ptr<BlockDevice>> {
        // Recorded first, so openedWith also reports opens that then fail. An injected errno takes
        // precedence over the fake device.
        m_openedWith = mode;
        if (m_openErrno)
            return Error::posix(m_openErrno, "open", path);
        if (m_fake)
            return std::shared_ptr<BlockDevice>(m_fake);
        return openBlockDevice(path, mode);
    };
}

ToolFixture::~ToolFixture() = default;

void ToolFixture::setMountInfo(const std::string &text)
{
    (void) writeFileAtomic(m_env.mounts.mountInfoPath, text);
}

} // namespace kr::toolcommon
