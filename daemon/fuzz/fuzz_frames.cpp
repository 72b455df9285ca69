// libFuzzer target for what the daemon does with the bytes a client sends:
// frame reassembly, the signed body, the message decoder and the argument
// check. Nothing may crash, hang or allocate without bound; the daemon's
// tests replay the saved corpus (corpus/) against a running daemon.

#include "media/daemonclient/helpersocket.h"
#include "media/daemonclient/protocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kr;
    static const KRVeritasNexus auth(defaultNexusConstant());
    ipcsocket::FrameReader reader;
    std::vector<std::string> frames;
    reader.feed(std::string_view(reinterpret_cast<const char *>(data), size), frames);
    for (const std::string &body : frames) {
        auto message = helpersocket::openMessage(auth, body);
        // Unsigned bodies still reach the decoder here, so that it is
        // exercised without the fuzzer having to find a valid digest.
        std::string_view bytes = message ? *message
                                         : std::string_view(body).substr(std::min<size_t>(
                                             body.size(), 1 + static_cast<unsigned char>(body[0])));
        auto frame = decodeHelperMessage(bytes);
        if (!frame)
            continue;
        if (const OperationInfo *op = findHelperOperation(frame->op))
            (void) checkArguments(*op, frame->args);
    }
    return 0;
}
