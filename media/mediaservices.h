#pragma once

// The privileged steps of the media model behind narrow interfaces: running
// the format probe on a raw device and asking a drive for its S.M.A.R.T.
// status. A front end running as root does both itself; others go through
// the daemon (media/daemonmediaservices.h); tests put scripted ones in.
//
// Threads: every call may come from any thread and blocks until the answer
// is there.

#include "media/atasmart.h"
#include "platform/error.h"

#include <functional>
#include <memory>
#include <string>

namespace kr::media {

// One run of the probe tool on a device.
struct ProbeRun
{
    int exitStatus = 0;
    std::string output; // the tool's standard output, an XML property list
};

class ProbeRunner
{
public:
    virtual ~ProbeRunner() = default;
    // Runs the probe on the device `bsdName`; an error when the tool could
    // not be run at all.
    virtual Result<ProbeRun> run(const std::string &bsdName) = 0;
};

// Runs the probe tool at `toolPath` in this process's name.
class ToolProbeRunner final : public ProbeRunner
{
public:
    explicit ToolProbeRunner(std::string toolPath)
        : m_toolPath(std::move(toolPath))
    {}
    Result<ProbeRun> run(const std::string &bsdName) override;
    const std::string &toolPath() const { return m_toolPath; }

private:
    std::string m_toolPath;
};

// "krprobe" in a support folder.
std::string probeToolPath(const std::string &supportFolder);

class SMARTService
{
public:
    virtual ~SMARTService() = default;
    // The status of the whole disk `bsdName` (SMARTCode values, -2 when it
    // has no S.M.A.R.T. service, -1 when the query failed).
    virtual int32_t queryStatus(const std::string &bsdName) = 0;
};

// Runs the query in this process over the transport `open` gives for a
// device name (the Linux transport on /dev/<name> by default).
class TransportSMARTService final : public SMARTService
{
public:
    using Opener
        = std::function<Result<std::unique_ptr<AtaSmartTransport>>(const std::string &bsdName)>;
    TransportSMARTService();
    explicit TransportSMARTService(Opener open)
        : m_open(std::move(open))
    {}
    int32_t queryStatus(const std::string &bsdName) override;

private:
    Opener m_open;
};

} // namespace kr::media
