// Connections between two processes over both transports: requests and
// replies, independent checks of the tag, tampered data, dead services,
// time-outs, late replies, children, peer credentials and the peer policy.

#include "framework/ipc/machconnection.h"
#include "framework/ipc/xpcconnection.h"
#include "ipctest.h"
#include "platform/notificationcenter.h"
#include "platform/plist.h"

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::kTestService;

// Puts one end of a conversation in the test process and the other in a child process, or hosts
// both here when the service's insides are to be inspected. The parameterised cases start the
// service program for one transport, the python cases set a separately written peer on either
// side, and the in-process cases look at the handler's messages and the child count. Reply blocks
// fill a ReplyBox, so a test sends, turns the main run loop until the box has a call, and then
// reads the reply. A fixture's ServiceFolder has to exist before a connection is made, because it
// sets the folder the sockets live in.
enum class Transport { Mach, XPC };

// The name serves twice, as the address to connect to and as the input of the tag codec, so both
// ends must use the same one. A refused connection comes back null for the caller to assert on.
QMIPCConnection::Ptr connectTo(Transport t, const std::string &name = kTestService)
{
    QMIPCConnection::Ptr c = t == Transport::Mach ? QMIPCConnection::connectionWithServiceName(name)
                                                  : QMIPCConnection::connectionWithXPCName(name);
    // The codec has to be in place before the first message goes out: a tagged end refuses an
    // envelope without a tag, and an untagged end refuses one with it.
    if (c)
        c->setAerrorHandler(QMIPCServiceNameTagCodec::codecBlock(name));
    return c;
}

// The service hands "n" back in its answer, which lets a test tell whose reply it got. A zero `ms`
// leaves the key out instead of sending a delay of 0.
QMIPCMessage::Ptr request(const std::string &type, int64_t n, int64_t ms = 0)
{
    auto m = QMIPCMessage::messageWithType(type);
    m->setObject(Value(n), "n");
    if (ms)
        m->setObject(Value(ms), "ms");
    return m;
}

class TwoProcess : public ::testing::TestWithParam<Transport>
{
protected:
    // The service must listen on the transport that connectTo() picks for the same parameter;
    // without an argument it uses the Mach one.
    std::vector<std::string> serviceArgs() const
    {
        return GetParam() == Transport::XPC ? std::vector<std::string>{"--xpc"}
                                            : std::vector<std::string>{};
    }
    // Each test gets a new fixture and so its own folder. Peers are locals of the test body and
    // are killed before the folder is removed.
    test::ServiceFolder folder;
};

TEST_P(TwoProcess, RequestAndReply)
{
    // Returns once the child has printed its ready line, so the connect that follows does not race
    // the start of the service.
    test::Peer service = test::startService(folder, serviceArgs());
    QMIPCConnection::Ptr c = connectTo(GetParam());
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->timeout(), 5.0);
    test::ReplyBox box;
    c->sendMessage(*request("echo", 7), box.block());
    ASSERT_TRUE(box.waitFor());
    ASSERT_TRUE(box.reply);
    EXPECT_EQ(box.reply->type(), "echoed");
    EXPECT_EQ(box.reply->objectForKey("_rtY"), Value("echo"));
    EXPECT_EQ(box.reply->objectForKey("n"), Value(7));
    // These two values are what the service saw of this process, sent back as plain entries, hence
    // the comparison with our own effective user and process ids.
    EXPECT_EQ(box.reply->objectForKey("peer_uid"), Value(int64_t(::geteuid())));
    EXPECT_EQ(box.reply->objectForKey("peer_pid"), Value(int64_t(::getpid())));
    EXPECT_EQ(box.reply->connection(), c);
    // The service's credentials come with the reply.
    ASSERT_TRUE(box.reply->peerCredentials());
    EXPECT_EQ(box.reply->peerCredentials()->pid, service.pid());

    // Several requests on one connection each get their own answer.
    std::vector<std::unique_ptr<test::ReplyBox>> boxes;
    for (int i = 0; i < 5; ++i) {
        // The block captures the address of its box, and a box holds a mutex and cannot be moved.
        // The pointer keeps each box in place while the vector grows.
        boxes.push_back(std::make_unique<test::ReplyBox>());
        c->sendMessage(*request("echo", 100 + i), boxes.back()->block());
    }
    // All five requests are sent before the first wait, so they are outstanding together; box 3
    // must hold n=103 whatever order the answers came in.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(boxes[i]->waitFor());
        ASSERT_TRUE(boxes[i]->reply);
        EXPECT_EQ(boxes[i]->reply->objectForKey("n"), Value(100 + i));
    }
    c->close();
}

TEST_P(TwoProcess, KilledServiceGivesDeathAndNilReply)
{
    test::Peer service = test::startService(folder, serviceArgs());
    QMIPCConnection::Ptr c = connectTo(GetParam());
    ASSERT_TRUE(c);
    // Longer than the 8 s the service sleeps and the 3 s allowed below, so a nil reply within that
    // limit can only come from the death.
    c->setTimeout(10);
    std::atomic<bool> died{false};
    NotificationCenter::Observer observer = NotificationCenter::defaultCenter().addObserver(
        QMIPCConnection::kDiedNotification, [&](const Notification &n) {
            // The notification carries the connection it is about; deaths of other connections
            // must not set the flag.
            if (std::any_cast<QMIPCConnection::Ptr>(n.object) == c)
                died = true;
        });
    test::ReplyBox box;
    const auto start = std::chrono::steady_clock::now();
    c->sendMessage(*request("sleep", 1, 8000), box.block());
    // Gives the request time to reach the service, so that the kill hits a request being waited
    // for. It is still far from its answer at 8000 ms.
    std::this_thread::sleep_for(200ms);
    service.kill(SIGKILL);
    // Reaps the child and clears the stored pid, so the Peer's destructor has nothing left to
    // signal.
    service.wait();
    ASSERT_TRUE(box.waitFor(3s));
    EXPECT_FALSE(box.reply);
    EXPECT_LT(box.at - start, 3s);
    EXPECT_TRUE(test::runMainUntil([&] { return died.load(); }));
    EXPECT_TRUE(c->isDead());

    // A dead connection answers a new request with nil at once.
    test::ReplyBox late;
    c->sendMessage(*request("echo", 2), late.block());
    ASSERT_TRUE(late.waitFor(1s));
    EXPECT_FALSE(late.reply);
    // A condition that stays false turns the loop for the full 100 ms, which gives a wrong second
    // call time to arrive before the counts are read.
    test::runMainUntil([] { return false; }, 100ms);
    EXPECT_EQ(box.count(), 1);
    EXPECT_EQ(late.count(), 1);
}

TEST_P(TwoProcess, NoReplyWithinTheTimeOutGivesNil)
{
    test::Peer service = test::startService(folder, serviceArgs());
    QMIPCConnection::Ptr c = connectTo(GetParam());
    ASSERT_TRUE(c);
    c->setTimeout(0.3);
    test::ReplyBox box;
    const auto start = std::chrono::steady_clock::now();
    c->sendMessage(*request("silent", 1), box.block());
    ASSERT_TRUE(box.waitFor(3s));
    EXPECT_FALSE(box.reply);
    // The lower bound leaves 10 ms of slack under the 300 ms time-out. It shows that the nil came
    // from waiting and not from an early failure.
    EXPECT_GE(box.at - start, 290ms);
    EXPECT_LT(box.at - start, 2s);
    // A time-out gives up the one request and leaves the connection usable.
    EXPECT_FALSE(c->isDead());
}

TEST_P(TwoProcess, LateReplyIsDroppedNotGivenToTheNextRequest)
{
    test::Peer service = test::startService(folder, serviceArgs());
    QMIPCConnection::Ptr c = connectTo(GetParam());
    ASSERT_TRUE(c);
    c->setTimeout(1.0);
    // The first answer comes at 1.2 s, after its request gave up at 1 s and
    // while the second request (answered at about 1.4 s) waits.
    test::ReplyBox first, second;
    c->sendMessage(*request("sleep", 1, 1200), first.block());
    ASSERT_TRUE(first.waitFor(3s));
    EXPECT_FALSE(first.reply);
    c->sendMessage(*request("sleep", 2, 400), second.block());
    ASSERT_TRUE(second.waitFor(3s));
    ASSERT_TRUE(second.reply);
    // Matching replies by arrival order would put n=1 here, as the answer to the first request
    // arrives while the second waits.
    EXPECT_EQ(second.reply->objectForKey("n"), Value(2));
    test::runMainUntil([] { return false; }, 300ms);
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 1);
}

TEST_P(TwoProcess, ChangesAfterSendingDoNotReachTheWire)
{
    test::Peer service = test::startService(folder, serviceArgs());
    QMIPCConnection::Ptr c = connectTo(GetParam());
    ASSERT_TRUE(c);
    auto m = request("echo", 1);
    test::ReplyBox box;
    c->sendMessage(*m, box.block());
    // Made after sendMessage() has returned, perhaps before the bytes are written. An answer of
    // n=1 means the content was fixed during the call.
    m->setObject(Value(2), "n");
    ASSERT_TRUE(box.waitFor());
    ASSERT_TRUE(box.reply);
    EXPECT_EQ(box.reply->objectForKey("n"), Value(1));
}

INSTANTIATE_TEST_SUITE_P(Transports,
                         TwoProcess,
                         ::testing::Values(Transport::Mach, Transport::XPC),
                         [](const auto &info) {
                             // Becomes the last part of the test name, as in
                             // Transports/TwoProcess.RequestAndReply/Mach, so one transport can be
                             // picked with a filter.
                             return info.param == Transport::Mach ? "Mach" : "XPC";
                         });

// --- An independent peer (python) -----------------------------------------

class PythonPeer : public ::testing::Test
{
protected:
    // The script takes its arguments by position: mode, socket path, service name, then an
    // optional extra. An empty `arg` is left out altogether and not passed as an empty argument.
    test::Peer python(const std::string &mode, const std::string &arg = {})
    {
        std::vector<std::string> argv{"python3",
                                      KR_SOURCE_DIR "/framework/ipc/tests/ipc_peer.py",
                                      mode,
                                      folder.socket(),
                                      kTestService};
        if (!arg.empty())
            argv.push_back(arg);
        return test::Peer(argv);
    }
    test::ServiceFolder folder;
};

TEST_F(PythonPeer, OurTagChecksOutAndTamperedRepliesAreRefused)
{
    struct Case
    {
        const char *mode;
        bool accepted;
    };
    for (const Case &k : {Case{"good", true},
                          Case{"badtag", false},
                          Case{"baddata", false},
                          Case{"notag", false}}) {
        SCOPED_TRACE(k.mode);
        // Made anew for each case, so a decode failure logged by one case cannot satisfy the check
        // in the next.
        test::LogRecorder log;
        test::Peer peer = python("serve", k.mode);
        ASSERT_EQ(peer.readLine(), "ready");
        QMIPCConnection::Ptr c = connectTo(Transport::Mach);
        ASSERT_TRUE(c);
        test::ReplyBox box;
        const auto start = std::chrono::steady_clock::now();
        c->sendMessage(*request("echo", 42), box.block());
        // This read blocks the main thread without turning the run loop, so the request has to
        // leave without the loop's help.
        EXPECT_EQ(peer.readLine(), "tag ok");
        ASSERT_TRUE(box.waitFor());
        EXPECT_LT(box.at - start, 3s); // refused at once, not by the time-out
        if (k.accepted) {
            ASSERT_TRUE(box.reply);
            EXPECT_EQ(box.reply->type(), "pyreply");
            EXPECT_EQ(box.reply->objectForKey("n"), Value(42));
        } else {
            EXPECT_FALSE(box.reply);
            EXPECT_TRUE(log.contains("ipc: failed to decode message"));
        }
        // The wait below has no time limit, so our end is closed first and the peer is not left
        // with an open connection.
        c->close();
        peer.wait();
    }
}

TEST_F(PythonPeer, TamperedRequestsReachTheHandlerAsNilAndTheConnectionStays)
{
    test::Peer service = test::startService(folder);
    test::Peer peer = python("send");
    EXPECT_EQ(peer.readLine(), "ok");
    // One line for each tampered request. The second shows that the service went on reading after
    // it had refused the first.
    EXPECT_EQ(service.readLine(), "nil request");
    EXPECT_EQ(service.readLine(), "nil request");
}

TEST_F(PythonPeer, ServiceTakesTheSocketHandedOverBySystemd)
{
    // Binding anew would fail: the handed-over socket is live at the path.
    test::Peer service({"python3",
                        KR_SOURCE_DIR "/framework/ipc/tests/ipc_peer.py",
                        "activate",
                        folder.socket(),
                        KR_IPC_SERVICE,
                        "--folder",
                        folder.path(),
                        "--name",
                        kTestService});
    // startService() cannot be used because the command begins with the python launcher, so the
    // ready line is checked here. Searching backwards from position 0 makes rfind() a prefix test.
    ASSERT_EQ(service.readLine().rfind("ready", 0), 0u);
    QMIPCConnection::Ptr c = connectTo(Transport::Mach);
    ASSERT_TRUE(c);
    test::ReplyBox box;
    c->sendMessage(*request("echo", 3), box.block());
    ASSERT_TRUE(box.waitFor());
    ASSERT_TRUE(box.reply);
    EXPECT_EQ(box.reply->objectForKey("n"), Value(3));
}

// --- Children and peers (service in this process) ---------------------------

class InProcessService : public ::testing::Test
{
protected:
    // Must be called before `service` or children() is used. It returns nothing because
    // ASSERT_TRUE needs a void function, so the connection is left in `service`.
    void start()
    {
        service = QMIPCConnection::serviceConnnectionWithName(
            kTestService, std::nullopt, [this](QMIPCMessage::Ptr m) {
                // A request that fails to decode reaches the handler as null; there is nothing to
                // record or answer.
                if (!m)
                    return;
                {
                    // The request is recorded before its reply is sent, so a test that has its
                    // reply will find the request in `seen`. The inner block drops the lock before
                    // anything is sent.
                    std::lock_guard lock(mutex);
                    seen.push_back(m);
                }
                // A message lets go of its connection once that is dead, so a client that has
                // already gone gives null here.
                if (QMIPCConnection::Ptr c = m->connection()) {
                    auto reply = QMIPCMessage::replyToMessage(*m, "echoed");
                    reply->setObject(m->objectForKey("n"), "n");
                    if (auto peer = m->peerCredentials())
                        reply->setObject(Value(int64_t(peer->uid)), "peer_uid");
                    c->sendMessage(*reply);
                }
            });
        ASSERT_TRUE(service);
        service->setAerrorHandler(QMIPCServiceNameTagCodec::codecBlock(kTestService));
    }
    // The cast is unchecked and relies on `service` having been made by start().
    size_t children() const
    {
        return std::static_pointer_cast<QMIPCSocketConnection>(service)->childCount();
    }
    // Takes the lock itself and must not be called while the test holds `mutex`, which is not
    // recursive.
    size_t seenCount()
    {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    // `hold` does two things that belong together: it passes --hold and gives the client a pipe as
    // standard input, so that closeInput() can end it. Otherwise its input is the null device.
    test::Peer client(std::vector<std::string> extra = {}, bool hold = false)
    {
        std::vector<std::string> argv{
            KR_IPC_CLIENT, "--folder", folder.path(), "--name", kTestService};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (hold)
            argv.push_back("--hold");
        return test::Peer(argv, hold);
    }

    // Declared before `service` and so destroyed after it: the folder is still there when the
    // fixture lets go of the connection.
    test::ServiceFolder folder;
    QMIPCConnection::Ptr service;
    std::mutex mutex;
    std::vector<QMIPCMessage::Ptr> seen;
};

TEST_F(InProcessService, TwoClientsGetTwoChildrenAndAnExitRemovesItsChild)
{
    start();
    // Both clients are held open, since one that left after its reply would take its child with it
    // and spoil the count of two.
    test::Peer a = client({"--n", "1"}, true);
    test::Peer b = client({"--n", "2"}, true);
    EXPECT_EQ(a.readLine(), "reply echoed n=1 uid=" + std::to_string(::geteuid()));
    EXPECT_EQ(b.readLine(), "reply echoed n=2 uid=" + std::to_string(::geteuid()));
    EXPECT_EQ(children(), 2u);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(seen[0]->connection(), seen[1]->connection());
    }
    a.closeInput();
    a.wait();
    // The service learns of the exit through its socket, some time after the process has been
    // reaped, so the count is polled and not read once.
    EXPECT_TRUE(test::runMainUntil([&] { return children() == 1; }));
    b.closeInput();
    b.wait();
    EXPECT_TRUE(test::runMainUntil([&] { return children() == 0; }));
}

TEST_F(InProcessService, HandlerSeesThePeersUidAndPid)
{
    start();
    test::Peer c = client({"--n", "5"});
    EXPECT_EQ(c.readLine().rfind("reply echoed n=5", 0), 0u);
    // Read before wait(), which resets the stored pid to -1.
    const pid_t pid = c.pid();
    c.wait();
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    std::optional<QMIPCPeerCredentials> peer = seen[0]->peerCredentials();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, pid);
    EXPECT_EQ(peer->uid, ::geteuid());
}

TEST_F(InProcessService, PeerOutsideTheAllowedSetIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    start();
    test::LogRecorder log;
    // setpriv changes the ids and then runs the client in its place. Clearing the supplementary
    // groups leaves group 65534 as the only one, so the group rule below is tested by that alone.
    const std::vector<std::string> asNobody{"setpriv",
                                            "--reuid=65534",
                                            "--regid=65534",
                                            "--clear-groups",
                                            KR_IPC_CLIENT,
                                            "--folder",
                                            folder.path(),
                                            "--name",
                                            kTestService};
    {
        test::Peer nobody(asNobody);
        const std::string line = nobody.readLine();
        if (line.empty())
            GTEST_SKIP() << "user nobody cannot run the test client from this build folder";
        EXPECT_EQ(line, "nil");
        nobody.wait();
    }
    // The refusal comes before a child is made, so neither the handler nor the child count shows a
    // trace of the client.
    EXPECT_EQ(seenCount(), 0u);
    EXPECT_EQ(children(), 0u);
    EXPECT_TRUE(log.contains("ipc: peer uid 65534"));

    // Members of the configured group are served.
    QMIPCPeerPolicy policy = QMIPCPeerPolicy::defaultPolicy();
    // The same number as the --regid above. The user id stays outside the allowed set, so
    // membership of the group is what lets the second client in.
    policy.group = 65534;
    service->setPeerPolicy(policy);
    test::Peer member(asNobody);
    EXPECT_EQ(member.readLine(), "reply echoed n=1 uid=65534");
    member.wait();
    EXPECT_EQ(seenCount(), 1u);
}

TEST_F(InProcessService, ServiceConnectionsNeverWaitForReplies)
{
    start();
    QMIPCConnection::Ptr c = connectTo(Transport::Mach);
    ASSERT_TRUE(c);
    test::ReplyBox box;
    c->sendMessage(*request("echo", 1), box.block());
    ASSERT_TRUE(box.waitFor());
    QMIPCConnection::Ptr child;
    {
        std::lock_guard lock(mutex);
        // The connection of a received message is the service's child for that client, and this is
        // how the test gets hold of one.
        child = seen.at(0)->connection();
    }
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->isServer());
    test::ReplyBox never;
    // Both server ends are tried, the child and the listening service itself. Neither may call the
    // block, not even with nil.
    child->sendMessage(*request("echo", 2), never.block());
    service->sendMessage(*request("echo", 3), never.block());
    test::runMainUntil([] { return false; }, 300ms);
    EXPECT_EQ(never.count(), 0);

    // Children share the service's context.
    service->setTimeout(2.5);
    EXPECT_DOUBLE_EQ(child->timeout(), 2.5);
}

TEST_F(InProcessService, ClosingAClientPostsItsDeathAndEndsItsChild)
{
    start();
    QMIPCConnection::Ptr c = connectTo(Transport::Mach);
    ASSERT_TRUE(c);
    test::ReplyBox box;
    c->sendMessage(*request("echo", 1), box.block());
    ASSERT_TRUE(box.waitFor());
    ASSERT_EQ(children(), 1u);
    // Kept apart from the box to see what the reply says of its connection after the close.
    QMIPCMessage::Ptr reply = box.reply;
    std::atomic<int> deaths{0};
    NotificationCenter::Observer observer = NotificationCenter::defaultCenter().addObserver(
        QMIPCConnection::kDiedNotification, [&](const Notification &n) {
            if (std::any_cast<QMIPCConnection::Ptr>(n.object) == c)
                ++deaths;
        });
    c->close();
    // The death and the removal of the child happen at different ends and in no fixed order, so
    // one condition waits for both.
    EXPECT_TRUE(test::runMainUntil([&] { return deaths.load() == 1 && children() == 0; }));
    EXPECT_FALSE(reply->connection()); // messages let go of a dead connection
}

TEST_F(InProcessService, BrokenFramingClosesOnlyThatConnection)
{
    start();
    // Accounts for one child throughout, which is why the counts below go to 2 and back to 1.
    QMIPCConnection::Ptr good = connectTo(Transport::Mach);
    ASSERT_TRUE(good);
    test::LogRecorder log;
    const uint32_t over = uint32_t(kIPCMaxFrameLength) + 1;
    // The first is a bare header, big-endian, for one byte over the limit. The second announces
    // 0x20 = 32 bytes but brings only 9; its length, 4 + 9 = 13, is spelled out because the
    // leading zero bytes would end a C string.
    const std::vector<std::string> attacks{
        std::string{char(over >> 24), char(over >> 16), char(over >> 8), char(over)},
        std::string("\0\0\0\x20truncated", 13),
    };
    for (const std::string &bytes : attacks) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zeroed, because the path is copied without its terminator.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = folder.socket();
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // Waits for the service to accept; otherwise the later wait for one child could succeed
        // before the second had ever appeared.
        ASSERT_TRUE(test::runMainUntil([&] { return children() == 2; }));
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        // The four-byte header is refused by itself with the stream still open. The short frame is
        // only broken once the stream ends, so writing is shut down while reading stays open for
        // the check below.
        if (bytes.size() != 4)
            ::shutdown(fd, SHUT_WR); // ends the stream inside the frame
        EXPECT_TRUE(test::runMainUntil([&] { return children() == 1; }));
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 0); // the service hung up
        ::close(fd);
    }
    EXPECT_TRUE(log.contains("broken frame"));
    test::ReplyBox box;
    good->sendMessage(*request("echo", 9), box.block());
    ASSERT_TRUE(box.waitFor());
    ASSERT_TRUE(box.reply);
    EXPECT_EQ(box.reply->objectForKey("n"), Value(9));
}

TEST_F(InProcessService, SecondServiceOnTheSameNameIsRefusedAndSocketGoesWithTheService)
{
    start();
    EXPECT_FALSE(QMIPCConnection::serviceConnnectionWithName(kTestService, std::nullopt, nullptr));
    service->close();
    // The socket file goes some time after close(), so its absence is polled.
    EXPECT_TRUE(test::runMainUntil([&] { return ::access(folder.socket().c_str(), F_OK) != 0; }));
    EXPECT_FALSE(QMIPCConnection::connectionWithServiceName(kTestService));
    // A socket file left behind by a dead service is taken over.
    test::Peer stale = test::startService(folder);
    // SIGKILL leaves the service no chance to clean up, so its socket file stays, as the check
    // below confirms.
    stale.kill(SIGKILL);
    stale.wait();
    ASSERT_EQ(::access(folder.socket().c_str(), F_OK), 0);
    service = nullptr;
    // The check is the assertion inside start(): a file with nobody listening must not count as a
    // live service.
    start();
}

} // namespace
} // namespace kr
