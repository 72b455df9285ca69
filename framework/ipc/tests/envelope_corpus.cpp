// One fuzz input through every reader of peer bytes in the message IPC: the
// frame reader, the envelope decoder (with and without a codec block), the
// request-id peek and the packet reader with its error entry.

#include "framework/ipc/connection.h"
#include "framework/ipc/ipclog.h"
#include "framework/ipc/ipcsocket.h"
#include "framework/ipc/tagcodec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct FuzzConnection : kr::QMIPCConnection
{
    FuzzConnection()
        : kr::QMIPCConnection(nullptr)
    {}
};

void readEnvelope(const std::string &bytes)
{
    static auto plain = std::make_shared<FuzzConnection>();
    static auto tagged = [] {
        auto c = std::make_shared<FuzzConnection>();
        c->setAerrorHandler(kr::QMIPCServiceNameTagCodec::codecBlock("com.quenmoor.Korvane.vedur"));
        return c;
    }();
    (void) kr::QMIPCConnection::envelopeRequestId(bytes);
    for (const auto &c : {plain, tagged}) {
        uint64_t id = 0;
        if (std::optional<std::string> packet = c->decodeMessage(bytes, &id)) {
            auto m = kr::QMIPCMessage::fromPacketData(packet);
            (void) m->type();
            (void) m->error();
            (void) m->packetData();
        }
    }
    auto m = kr::QMIPCMessage::fromPacketData(bytes);
    (void) m->error();
    (void) m->localizedNameForKey("QMurl");
    (void) kr::QMIPCMessage::replyToMessage(*m, "QMresponse")->packetData();
}

} // namespace

int krIpcFuzzOne(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    readEnvelope(bytes);
    kr::ipcsocket::FrameReader reader;
    std::vector<std::string> frames;
    const size_t half = size / 2;
    reader.feed(std::string_view(bytes).substr(0, half), frames);
    reader.feed(std::string_view(bytes).substr(half), frames);
    for (const std::string &body : frames)
        readEnvelope(body);
    return 0;
}

#ifdef KR_FUZZ_TARGET
// The libFuzzer entry. Build with clang:
//   CC=clang CXX=clang++ cmake -B build-fuzz -DKR_FUZZ=ON
//       -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address ...
//   build-fuzz/framework/ipc/fuzz_ipc_envelope <copy of tests/corpus>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kr::setIPCLogHook([](unsigned, const std::string &) {});
    return krIpcFuzzOne(data, size);
}
#endif
