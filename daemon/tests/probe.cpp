// A client of korvaned for the daemon's tests, run as a separate process so
// that it can run as another user or be killed in the middle of its work.
//
//   probe <socket> getpid        calls getPID; prints the pid (exit 0) or the
//                                exception's name (exit 2)
//   probe <socket> half          sends half a request frame, then waits to
//                                be killed
//   probe <socket> raw <file> [ms]
//                                sends the file's bytes as they are, ends
//                                its side of the stream, then
//                                prints "closed" when the daemon ends the
//                                connection within ms (default 5000; exit
//                                0), else "open"
//   probe <socket> minsysfiles <file>
//                                calls setMinimalSystemFiles: with the
//                                property list in the file; prints YES or
//                                NO (exit 0) or the exception's name (exit 2)
//   probe <socket> calls <file>  runs the requests the file lists (an array
//                                of {"op", "args", optional "waitFor": a
//                                callback name}) on one connection, in
//                                order; prints an XML property list with
//                                one dictionary per request: "answer" or
//                                "exception", and "callback" (the first
//                                callback named "waitFor" that came after
//                                the call, within 30 s). Exit 0, or 3 when
//                                no connection could be made.

#include "media/daemonclient/helperconnection.h"
#include "media/daemonclient/helpersettings.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/runloop.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kr;

int main(int argc, char **argv)
{
    if (argc < 3)
        return 64;
    const std::string socketPath = argv[1];
    const std::string mode = argv[2];
    if (mode == "getpid") {
        auto conn = HelperConnection::connect(socketPath, KRVeritasNexus::copyAuthenticator());
        if (!conn) {
            std::printf("%s\n", conn.error().describe().c_str());
            return 3;
        }
        auto pid = (*conn)->call("getPID", {}, std::chrono::seconds(10));
        if (!pid) {
            std::printf("%s\n", helperExceptionName(pid.error()).c_str());
            return 2;
        }
        std::printf("%lld\n", static_cast<long long>(pid->toInt64()));
        return 0;
    }
    if (mode == "minsysfiles" && argc > 3) {
        auto text = readFileText(argv[3]);
        auto files = text ? decodePlist(*text) : Result<Value>(text.error());
        if (!files)
            return 64;
        auto conn = HelperConnection::connect(socketPath, KRVeritasNexus::copyAuthenticator());
        if (!conn) {
            std::printf("%s\n", conn.error().describe().c_str());
            return 3;
        }
        auto answer = (*conn)->call("setMinimalSystemFiles:", {*files}, std::chrono::seconds(30));
        if (!answer) {
            std::printf("%s\n", helperExceptionName(answer.error()).c_str());
            return 2;
        }
        std::printf("%s\n", answer->toBool() ? "YES" : "NO");
        return 0;
    }
    if (mode == "calls" && argc > 3) {
        auto text = readFileText(argv[3]);
        auto requests = text ? decodePlist(*text) : Result<Value>(text.error());
        if (!requests || !requests->isArray())
            return 64;
        auto conn = HelperConnection::connect(socketPath, KRVeritasNexus::copyAuthenticator());
        if (!conn) {
            std::printf("%s\n", conn.error().describe().c_str());
            return 3;
        }
        std::vector<std::pair<std::string, Value>> callbacks;
        (*conn)->setCallbackHandler([&callbacks](const std::string &op, const Value &arg) {
            callbacks.emplace_back(op, arg);
        });
        // Callbacks reach a front end only.
        if (!(*conn)->call("setUIProxy:bundlePath:", {Value("")}, std::chrono::seconds(30)))
            return 3;
        Value::Array outcomes;
        for (const Value &request : requests->asArray()) {
            const size_t seen = callbacks.size();
            Value outcome = Value::dictionary({});
            auto answer = (*conn)->call(request["op"].toString(),
                                        request["args"].isArray() ? request["args"].asArray()
                                                                  : Value::Array{},
                                        std::chrono::seconds(60));
            if (!answer)
                outcome.set("exception", helperExceptionName(answer.error()));
            else if (!answer->isNull()) // one-way operations answer nothing
                outcome.set("answer", *answer);
            const std::string wanted = request["waitFor"].toString();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (answer && !wanted.empty() && std::chrono::steady_clock::now() < end) {
                RunLoop::main().runOnce(std::chrono::milliseconds(50));
                bool found = false;
                for (size_t i = seen; i < callbacks.size() && !found; ++i)
                    if (callbacks[i].first == wanted) {
                        outcome.set("callback", callbacks[i].second);
                        found = true;
                    }
                if (found)
                    break;
            }
            outcomes.push_back(std::move(outcome));
        }
        auto xml = encodeXmlPlist(Value(std::move(outcomes)));
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }
    auto fd = ipcsocket::connectTo(socketPath);
    if (!fd)
        return 3;
    if (mode == "half") {
        HelperFrame frame;
        frame.op = "getPID";
        frame.id = 1;
        auto message = encodeHelperMessage(frame);
        auto auth = KRVeritasNexus::copyAuthenticator();
        auto bytes = ipcsocket::frame(helpersocket::signMessage(*auth, *message));
        (void) writeFull(fd->get(), bytes->data(), bytes->size() / 2);
        std::printf("sent\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    if (mode == "raw" && argc > 3) {
        auto bytes = readFileText(argv[3]);
        if (!bytes)
            return 4;
        (void) writeFull(fd->get(), bytes->data(), bytes->size());
        ::shutdown(fd->get(), SHUT_WR);
        char buf[4096];
        const int rounds = argc > 4 ? std::atoi(argv[4]) / 100 : 50;
        for (int waited = 0; waited < rounds; ++waited) {
            pollfd p{fd->get(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::read(fd->get(), buf, sizeof(buf));
                if (n <= 0) {
                    std::printf("closed\n");
                    return 0;
                }
            }
        }
        std::printf("open\n");
        return 1;
    }
    return 64;
}
