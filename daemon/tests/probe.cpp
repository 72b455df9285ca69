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
//   probe <socket> call <bundle> <op> <arguments.plist>
//                                names the client bundle, then calls the
//                                operation with the array in the file;
//                                prints the answer as an XML property list
//                                (exit 0) or the exception's name (exit 2)
//   probe <socket> flood <count> <bytes> <ms>
//                                sends `count` requests of about `bytes`
//                                bytes each (their answers are as large) and
//                                never reads; prints "closed" when the
//                                daemon ends the connection within ms after
//                                the last (exit 0), else "open"
//   probe <socket> hold <count>  opens `count` connections and calls getPID
//                                on each; prints one line each ("ok" or the
//                                failure), then "held", and waits to be
//                                killed
//   probe <socket> devices <dev> <count>
//                                opens `count` device slots on one
//                                connection; prints each answer, then
//                                "held", and waits to be killed
//   probe <socket> quit          sends quit; prints "sent"
//   probe <socket> logs <level> <count> <text>
//                                sends logWithLevel:msg: `count` times, then
//                                calls getPID; prints "logged"
//   probe <socket> loglevel <level> <text>
//                                sends setPreferences: with "log_level",
//                                then logWithLevel:msg: at level 10, then
//                                calls getPID; prints "sent"
//   probe <socket> calls <file>  runs the requests the file lists (an array
//                                of {"op", "args", optional "waitFor": a
//                                callback name}) on one connection, in
//                                order; prints an XML property list with
//                                one dictionary per request: "answer" or
//                                "exception", and "callback" (the first
//                                callback named "waitFor" that came after
//                                the call, within 30 s). Exit 0, or 3 when
//                                no connection could be made. With "hold"
//                                after the file: then prints "held" and
//                                keeps the connection until killed.
//   probe <socket> queue <file>  as calls, but sends every request (each
//                                after the answer to the one before)
//                                before it waits for the callbacks: the
//                                n-th request naming a callback gets the
//                                n-th callback of that name, within 60 s.
//   probe <socket> together <file>
//                                sends every request the file lists (as for
//                                calls, without "waitFor") on one
//                                connection at once, each from a thread of
//                                its own, so that later ones reach the
//                                daemon while earlier ones still wait;
//                                prints the outcomes in the file's order.

#include "media/daemonclient/helperconnection.h"
#include "media/daemonclient/helpersettings.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/runloop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kr;

namespace {

std::shared_ptr<HelperConnection> connectOrSay(const std::string &socketPath)
{
    auto conn = HelperConnection::connect(socketPath, KRVeritasNexus::copyAuthenticator());
    if (!conn) {
        std::printf("%s\n", conn.error().describe().c_str());
        return nullptr;
    }
    return *conn;
}

[[noreturn]] void holdUntilKilled()
{
    std::printf("held\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

// The modes that talk through a HelperConnection; -1 for any other mode.
int otherModes(const std::string &socketPath, const std::string &mode, int argc, char **argv)
{
    using namespace std::chrono_literals;
    if (mode == "call" && argc > 5) {
        auto text = readFileText(argv[5]);
        auto args = text ? decodePlist(*text) : Result<Value>(text.error());
        if (!args || !args->isArray())
            return 64;
        auto conn = connectOrSay(socketPath);
        if (!conn)
            return 3;
        if (!conn->call("setUIProxy:bundlePath:", {Value(std::string(argv[3]))}, 10s))
            return 3;
        auto answer = conn->call(argv[4], args->asArray(), 30s);
        if (!answer) {
            std::printf("%s\n", helperExceptionName(answer.error()).c_str());
            return 2;
        }
        auto xml = encodeXmlPlist(*answer);
        std::printf("%s", xml ? xml->c_str() : "");
        return 0;
    }
    if (mode == "hold" && argc > 3) {
        std::vector<std::shared_ptr<HelperConnection>> held;
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            auto conn = HelperConnection::connect(socketPath, KRVeritasNexus::copyAuthenticator());
            if (!conn) {
                std::printf("%s\n", conn.error().describe().c_str());
                continue;
            }
            auto pid = (*conn)->call("getPID", {}, 10s);
            std::printf("%s\n", pid ? "ok" : helperExceptionName(pid.error()).c_str());
            held.push_back(*conn);
        }
        holdUntilKilled();
    }
    if (mode == "devices" && argc > 4) {
        auto conn = connectOrSay(socketPath);
        if (!conn)
            return 3;
        for (int i = 0; i < std::atoi(argv[4]); ++i) {
            auto ref = conn->call(
                "openDevice:", {Value::dictionary({{"dev", std::string(argv[3])}})}, 10s);
            std::printf("%lld\n", ref ? static_cast<long long>(ref->toInt64(-99)) : -99LL);
        }
        holdUntilKilled();
    }
    if (mode == "quit") {
        auto conn = connectOrSay(socketPath);
        if (!conn)
            return 3;
        (void) conn->sendOneWay("quit", {});
        std::printf("sent\n");
        return 0;
    }
    if (mode == "logs" && argc > 5) {
        auto conn = connectOrSay(socketPath);
        if (!conn)
            return 3;
        for (int i = 0; i < std::atoi(argv[4]); ++i)
            if (!conn->sendOneWay(
                    "logWithLevel:msg:",
                    {Value(int64_t(std::atoi(argv[3]))), Value(std::string(argv[5]))}))
                return 1;
        if (!conn->call("getPID", {}, 60s))
            return 1;
        std::printf("logged\n");
        return 0;
    }
    if (mode == "loglevel" && argc > 4) {
        auto conn = connectOrSay(socketPath);
        if (!conn)
            return 3;
        (void) conn->sendOneWay("setPreferences:",
                                {Value::dictionary({{"log_level", int64_t(std::atoi(argv[3]))}})});
        (void) conn->sendOneWay("logWithLevel:msg:",
                                {Value(int64_t(10)), Value(std::string(argv[4]))});
        if (!conn->call("getPID", {}, 10s))
            return 1;
        std::printf("sent\n");
        return 0;
    }
    if (mode == "flood" && argc > 5) {
        auto fd = ipcsocket::connectTo(socketPath);
        if (!fd)
            return 3;
        // Blocking writes: the daemon takes requests as fast as it can.
        std::signal(SIGPIPE, SIG_IGN);
        const int flags = ::fcntl(fd->get(), F_GETFL);
        ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
        auto auth = KRVeritasNexus::copyAuthenticator();
        HelperFrame frame;
        frame.op = std::string(size_t(std::atoll(argv[4])), 'x');
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            frame.id = i + 1;
            auto message = encodeHelperMessage(frame);
            auto bytes = ipcsocket::frame(helpersocket::signMessage(*auth, *message));
            if (!bytes || !writeFull(fd->get(), bytes->data(), bytes->size()))
                break;
        }
        pollfd p{fd->get(), POLLRDHUP, 0};
        const bool closed = ::poll(&p, 1, std::atoi(argv[5])) > 0
                            && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
        std::printf("%s\n", closed ? "closed" : "open");
        return closed ? 0 : 1;
    }
    return -1;
}

} // namespace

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
        if (argc > 4 && std::string(argv[4]) == "hold") {
            std::printf("\n");
            holdUntilKilled();
        }
        return 0;
    }
    if (mode == "queue" && argc > 3) {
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
        if (!(*conn)->call("setUIProxy:bundlePath:", {Value("")}, std::chrono::seconds(30)))
            return 3;
        const Value::Array &list = requests->asArray();
        Value::Array outcomes;
        for (const Value &request : list) {
            Value outcome = Value::dictionary({});
            auto answer = (*conn)->call(request["op"].toString(),
                                        request["args"].isArray() ? request["args"].asArray()
                                                                  : Value::Array{},
                                        std::chrono::seconds(60));
            if (!answer)
                outcome.set("exception", helperExceptionName(answer.error()));
            else if (!answer->isNull())
                outcome.set("answer", *answer);
            outcomes.push_back(std::move(outcome));
        }
        // The callbacks each request waits for, in order of arrival.
        auto assign = [&] {
            std::map<std::string, size_t> seen;
            bool all = true;
            for (size_t i = 0; i < list.size(); ++i) {
                const std::string wanted = list[i]["waitFor"].toString();
                if (wanted.empty() || !outcomes[i].contains("answer"))
                    continue;
                size_t n = 0;
                const size_t want = seen[wanted]++;
                bool found = false;
                for (const auto &[name, arg] : callbacks)
                    if (name == wanted && n++ == want) {
                        outcomes[i].set("callback", arg);
                        found = true;
                        break;
                    }
                all = all && found;
            }
            return all;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!assign() && std::chrono::steady_clock::now() < end)
            RunLoop::main().runOnce(std::chrono::milliseconds(50));
        auto xml = encodeXmlPlist(Value(std::move(outcomes)));
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }
    if (mode == "together" && argc > 3) {
        auto text = readFileText(argv[3]);
        auto requests = text ? decodePlist(*text) : Result<Value>(text.error());
        if (!requests || !requests->isArray())
            return 64;
        auto conn = HelperConnection::connect(socketPath, KRVeritasNexus::copyAuthenticator());
        if (!conn) {
            std::printf("%s\n", conn.error().describe().c_str());
            return 3;
        }
        const Value::Array &list = requests->asArray();
        Value::Array outcomes(list.size(), Value::dictionary({}));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < list.size(); ++i)
            threads.emplace_back([&, i] {
                auto answer = (*conn)->call(list[i]["op"].toString(),
                                            list[i]["args"].isArray() ? list[i]["args"].asArray()
                                                                      : Value::Array{},
                                            std::chrono::seconds(60));
                if (!answer)
                    outcomes[i].set("exception", helperExceptionName(answer.error()));
                else if (!answer->isNull())
                    outcomes[i].set("answer", *answer);
            });
        for (std::thread &thread : threads)
            thread.join();
        auto xml = encodeXmlPlist(Value(std::move(outcomes)));
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }
    if (int status = otherModes(socketPath, mode, argc, argv); status >= 0)
        return status;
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
