// A client of korvaned for the space-recovery tests, run as another user:
// starts one space-recovery command through the client's proxy, as the
// front ends do, and prints what came back as an XML property list
// {"serial": the answer, "callbacks": [{"callback": name, "argument": dict}]}.
//
//   spaceprobe <socket> <operation> <arguments.plist> [abort [resume FIFO]]
//
// With "abort" it asks the daemon to abort the command as soon as the first
// progress report of the first item arrives; once the daemon has taken the
// abort, it opens and closes the FIFO given after it, which lets a daemon
// paused at that item go on. It waits for the end (or the cancel), then 0.3
// seconds more, so that a second end would be seen.

#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/fileio.h"
#include "platform/plist.h"
#include "platform/runloop.h"
#include "platform/uniquefd.h"

#include <chrono>
#include <cstdio>
#include <string>

#include <fcntl.h>

using namespace kr;
using namespace std::chrono_literals;

namespace {

class Recorder : public HelperDelegate
{
public:
    void endAsyncCommand(const Value &result) override { add("endAsyncCommand:", result); }
    void progressReport(const Value &progress) override
    {
        add("progressReport:", progress);
        if (progress["current"].toInt64(0) == 1)
            sawFirstItem = true;
    }
    void commandDidCancel(const Value &result) override { add("commandDidCancel:", result); }
    std::string delegateID() override
    {
        if (m_id.empty())
            m_id = makeDelegateID(this);
        return m_id;
    }

    void add(const char *name, const Value &argument)
    {
        callbacks.push_back(Value::dictionary({{"callback", name}, {"argument", argument}}));
        if (std::string(name) != "progressReport:")
            ended = true;
    }

    Value::Array callbacks;
    bool ended = false;
    bool sawFirstItem = false;

private:
    std::string m_id;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 64;
    const std::string socketPath = argv[1];
    const std::string op = argv[2];
    const bool abort = argc > 4 && std::string(argv[4]) == "abort";
    auto text = readFileText(argv[3]);
    if (!text)
        return 4;
    auto args = decodePlist(*text);
    if (!args)
        return 4;
    auto recorder = std::make_shared<Recorder>();
    HelperLaunchConfig config;
    config.socketPath = socketPath;
    config.polls = 1;
    const int launched = launchHelperWithArgs("korvaned", {}, recorder, true, config);
    if (launched != 0) {
        std::fprintf(stderr, "launch: %d\n", launched);
        return 3;
    }
    auto proxy = KRHelperProxy::sharedHelperProxy();
    const int32_t serial = proxy->startCommand(op, *args, recorder);
    bool aborted = false;
    bool resumed = false;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!recorder->ended && std::chrono::steady_clock::now() < limit) {
        RunLoop::main().runOnce(20ms);
        if (abort && !aborted && recorder->sawFirstItem) {
            aborted = true;
            // The call returns once the daemon has taken the abort.
            proxy->call("abortAsyncCommand:",
                        {Value::dictionary({{"cmdserial", serial}, {"dieNow", false}})});
        }
        // The paused daemon opens the FIFO for reading; until then an open
        // for writing fails, and a daemon that does not pause never does.
        if (aborted && !resumed && argc > 5)
            resumed = bool(UniqueFd(::open(argv[5], O_WRONLY | O_NONBLOCK | O_CLOEXEC)));
    }
    const auto settle = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < settle)
        RunLoop::main().runOnce(20ms);
    auto out = encodeXmlPlist(
        Value::dictionary({{"serial", serial}, {"callbacks", Value(recorder->callbacks)}}));
    if (!out)
        return 5;
    std::fwrite(out->data(), 1, out->size(), stdout);
    return recorder->ended ? 0 : 1;
}
