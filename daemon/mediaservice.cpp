// The media operations of the daemon that read devices for the front ends:
// the format probe (the probe tool on the raw device), the S.M.A.R.T.
// query (ATA pass-through on the whole disk) and the content words and
// names of a disk's partition table. Each answers a request number
// at once and does the device work on a thread of its own, so that a slow or
// failing drive holds up no other client; the outcome goes back to the
// asking connection as a callback on the main thread.

#include "daemon/controller.h"
#include "daemon/devicenames.h"
#include "media/atasmart.h"
#include "media/mediacontent.h"
#include "platform/fileio.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "platform/strings.h"

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace kr {

namespace {

int32_t nextMediaRequest()
{
    static std::atomic<int32_t> counter{0};
    int32_t n = ++counter;
    if (n <= 0) { // after 2^31 requests
        counter.store(1);
        n = 1;
    }
    return n;
}

// Requests whose device work is under way are limited per user and in all
// (HelperServer), so that no client can make the daemon start threads and
// tools without end, nor take every other user's room.
bool mayStartRequest(const char *op, uid_t uid)
{
    return server().takeMediaRequest(uid, op);
}

// Runs a request's work on a thread of its own; false (the request given
// back, logged) when no thread can be started.
bool runRequest(const char *op, uid_t uid, std::function<void()> work)
{
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error &e) {
        server().giveMediaRequest(uid);
        server().log(1, std::string(op) + ": cannot start a thread: " + e.what());
        return false;
    }
}

// Sends `payload` to the controller's client from the main thread.
void answerOnMain(std::weak_ptr<Controller> weak, uid_t uid, const char *callback, Value payload)
{
    server().giveMediaRequest(uid);
    RunLoop::main().perform([weak, callback, payload = std::move(payload)] {
        if (auto self = weak.lock())
            self->sendToClient(callback, payload);
    });
}

} // namespace

int32_t Controller::contentNamesForMedia(const Value &args)
{
    const std::string dev = args[HelperKey::Dev].toString();
    auto path = devicePathForName(dev);
    if (!path) {
        server().log(1, "contentNamesForMedia: " + path.error().describe());
        return -1;
    }
    std::string disk = wholeDiskOf(dev);
    if (disk.empty())
        disk = dev;
    // What every listing may show; a disk image only to those who may read it.
    if (!mayUseDevice("contentNamesForMedia", disk, DeviceUse::Describe))
        return -1;
    const uid_t uid = m_identity.uid;
    if (!mayStartRequest("contentNamesForMedia", uid))
        return -1;
    const int32_t request = nextMediaRequest();
    std::weak_ptr<Controller> weak = weak_from_this();
    if (!runRequest("contentNamesForMedia", uid, [weak, uid, dev, disk, request] {
            Value payload;
            auto content = media::readDiskContent("/dev/" + disk);
            if (content) {
                payload = media::diskContentToValue(*content);
                payload.set("status", 0);
            } else {
                payload = Value::dictionary(
                    {{"status", content.error().code ? content.error().code : EIO}});
            }
            payload.set("request", request);
            payload.set(HelperKey::Dev, dev);
            answerOnMain(weak, uid, UiCallback::MediaContentDidEnd, std::move(payload));
        }))
        return -1;
    return request;
}

int32_t Controller::probeMedia(const Value &args)
{
    const std::string dev = args[HelperKey::Dev].toString();
    auto path = devicePathForName(dev);
    if (!path) {
        server().log(1, "probeMedia: " + path.error().describe());
        return -1;
    }
    if (!mayUseDevice("probeMedia", dev, DeviceUse::Describe))
        return -1;
    const uid_t uid = m_identity.uid;
    if (!mayStartRequest("probeMedia", uid))
        return -1;
    const int32_t request = nextMediaRequest();
    const std::string tool = server().toolPath("krprobe");
    std::weak_ptr<Controller> weak = weak_from_this();
    if (!runRequest("probeMedia", uid, [weak, uid, dev, tool, request] {
            SpawnOptions options;
            options.argv = {tool, dev};
            options.stderrMode = ChildIo::Null;
            auto captured = captureOutput(std::move(options));
            Value payload = Value::dictionary({{"request", request}, {HelperKey::Dev, dev}});
            if (!captured) {
                server().log(1,
                             "probeMedia: cannot run " + tool + ": " + captured.error().describe());
                payload.set("status", -1);
            } else {
                const ExitStatus &st = captured->status;
                payload.set("status", st.signaled ? 128 + st.signal : st.code);
                payload.set("output", Value::data(captured->out));
            }
            answerOnMain(weak, uid, UiCallback::MediaProbeDidEnd, std::move(payload));
        }))
        return -1;
    return request;
}

int32_t Controller::queryMediaSMARTStatus(const Value &args)
{
    const std::string dev = args[HelperKey::Dev].toString();
    auto path = devicePathForName(dev);
    if (!path) {
        server().log(1, "SMARTStatusForMedia: " + path.error().describe());
        return -1;
    }
    if (!mayUseDevice("SMARTStatusForMedia", dev, DeviceUse::Describe))
        return -1;
    const uid_t uid = m_identity.uid;
    if (!mayStartRequest("SMARTStatusForMedia", uid))
        return -1;
    // The drive answers for its partitions.
    std::string disk = wholeDiskOf(dev);
    if (disk.empty())
        disk = dev;
    const int32_t request = nextMediaRequest();
    std::weak_ptr<Controller> weak = weak_from_this();
    if (!runRequest("SMARTStatusForMedia", uid, [weak, uid, dev, disk, request] {
            int32_t status;
            auto transport = media::openAtaSmartTransport("/dev/" + disk);
            if (!transport)
                status = transport.error().isPosix(ENOTSUP) ? media::SMARTCode::NotSupported
                                                            : media::SMARTCode::Failed;
            else
                status = media::querySMARTStatus(**transport);
            answerOnMain(weak,
                         uid,
                         UiCallback::MediaSMARTStatusDidEnd,
                         Value::dictionary(
                             {{"request", request}, {HelperKey::Dev, dev}, {"status", status}}));
        }))
        return -1;
    return request;
}

} // namespace kr
