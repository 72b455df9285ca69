/*
 * Runs the probe tool and reads S.M.A.R.T. states for the media code. A probe gives an error only
 * if the tool's output could not be captured; a tool that fails still returns a run.
 */
#include "media/mediaservices.h"

#include "media/medialog.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace kr::media {

std::string probeToolPath(const std::string &supportFolder)
{
    return paths::join(supportFolder, "krprobe");
}

Result<ProbeRun> ToolProbeRunner::run(const std::string &bsdName)
{
    SpawnOptions options;
    options.argv = {m_toolPath, bsdName};
    options.stderrMode = ChildIo::Null;
    auto captured = captureOutput(std::move(options));
    if (!captured)
        return captured.error();
    ProbeRun run;
    // A tool killed by a signal reads as in a shell: SIGKILL, 9, gives 137.
    run.exitStatus
        = captured->status.signaled ? 128 + captured->status.signal : captured->status.code;
    run.output = std::move(captured->out);
    return run;
}

TransportSMARTService::TransportSMARTService()
    : m_open([](const std::string &bsdName) { return openAtaSmartTransport("/dev/" + bsdName); })
{}

int32_t TransportSMARTService::queryStatus(const std::string &bsdName)
{
    auto transport = m_open(bsdName);
    if (!transport) {
        // A device without S.M.A.R.T. is no fault, so it isn't logged or reported as failed.
        if (transport.error().isPosix(ENOTSUP))
            return SMARTCode::NotSupported;
        mediaLog("ExtFS: Could not create SMART plug-in interface for (%s)! (0x%x).\n",
                 bsdName.c_str(),
                 unsigned(transport.error().code));
        return SMARTCode::Failed;
    }
    return querySMARTStatus(**transport);
}

} // namespace kr::media
