// A small client for the two-process tests of the message IPC.
//   tst_ipc_client --folder F --name N [--type T] [--n N] [--hold] [--xpc]
// Sends one request and prints "reply <type> n=<n> uid=<peer uid>" or
// "nil". With --hold it keeps the connection open until its standard input
// ends. Exit status 0 unless the connection could not be made (3).

#include "framework/ipc/connection.h"
#include "framework/ipc/tagcodec.h"
#include "platform/queue.h"

#include <cstdio>
#include <string>

#include <unistd.h>

using namespace kr;

int main(int argc, char **argv)
{
    std::string folder, name, type = "echo";
    int64_t n = 1;
    bool hold = false, xpc = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--folder" && i + 1 < argc)
            folder = argv[++i];
        else if (a == "--name" && i + 1 < argc)
            name = argv[++i];
        else if (a == "--type" && i + 1 < argc)
            type = argv[++i];
        else if (a == "--n" && i + 1 < argc)
            n = std::stoll(argv[++i]);
        else if (a == "--hold")
            hold = true;
        else if (a == "--xpc")
            xpc = true;
    }
    QMIPCConnection::setServiceFolder(folder);
    QMIPCConnection::Ptr c = xpc ? QMIPCConnection::connectionWithXPCName(name)
                                 : QMIPCConnection::connectionWithServiceName(name);
    if (!c) {
        std::printf("no connection\n");
        return 3;
    }
    c->setAerrorHandler(QMIPCServiceNameTagCodec::codecBlock(name));
    c->setTimeout(2.0);
    auto request = QMIPCMessage::messageWithType(type);
    request->setObject(Value(n), "n");
    Semaphore done;
    c->sendMessage(*request, [&](QMIPCMessage::Ptr reply) {
        if (reply)
            std::printf("reply %s n=%lld uid=%lld\n",
                        reply->type().value_or("?").c_str(),
                        (long long) reply->objectForKey("n").toInt64(),
                        (long long) reply->objectForKey("peer_uid").toInt64(-1));
        else
            std::printf("nil\n");
        std::fflush(stdout);
        done.signal();
    });
    done.wait();
    if (hold) {
        char buf[64];
        while (::read(0, buf, sizeof buf) > 0) {
        }
    }
    c->close();
    return 0;
}
