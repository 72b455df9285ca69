// A small service for the two-process tests of the message IPC.
//   tst_ipc_service --folder F --name N [--xpc] [--no-codec]
// Prints "ready <pid>" once it listens, then serves until killed:
//   "echo"   replies "echoed" with "n", the peer's uid and pid
//   "sleep"  sleeps "ms" milliseconds, then replies "slept" with "n"
//   "silent" never replies
//   "exit"   ends the process at once, without a reply

#include "framework/ipc/connection.h"
#include "framework/ipc/tagcodec.h"
#include "platform/runloop.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

using namespace kr;

int main(int argc, char **argv)
{
    std::string folder, name;
    bool xpc = false, codec = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--folder" && i + 1 < argc)
            folder = argv[++i];
        else if (a == "--name" && i + 1 < argc)
            name = argv[++i];
        else if (a == "--xpc")
            xpc = true;
        else if (a == "--no-codec")
            codec = false;
    }
    QMIPCConnection::setServiceFolder(folder);
    auto handler = [](QMIPCMessage::Ptr request) {
        if (!request) {
            std::printf("nil request\n");
            std::fflush(stdout);
            return;
        }
        const std::string type = request->type().value_or("");
        QMIPCConnection::Ptr connection = request->connection();
        if (!connection)
            return;
        if (type == "exit")
            ::_exit(0);
        if (type == "silent")
            return;
        auto reply = QMIPCMessage::replyToMessage(*request, type == "sleep" ? "slept" : "echoed");
        if (type == "sleep")
            std::this_thread::sleep_for(
                std::chrono::milliseconds(request->objectForKey("ms").toInt64()));
        reply->setObject(request->objectForKey("n"), "n");
        if (auto peer = request->peerCredentials()) {
            reply->setObject(Value(int64_t(peer->uid)), "peer_uid");
            reply->setObject(Value(int64_t(peer->pid)), "peer_pid");
        }
        connection->sendMessage(*reply);
    };
    QMIPCConnection::Ptr service
        = xpc ? QMIPCConnection::serviceConnectionWithXPCName(name, std::nullopt, handler)
              : QMIPCConnection::serviceConnnectionWithName(name, std::nullopt, handler);
    if (!service)
        return 1;
    if (codec)
        service->setAerrorHandler(QMIPCServiceNameTagCodec::codecBlock(name));
    std::printf("ready %d\n", int(::getpid()));
    std::fflush(stdout);
    RunLoop::main().run();
    return 0;
}
