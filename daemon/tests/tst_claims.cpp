// Claims through a running daemon with two client connections, on a GPT
// loop disk made here, with the real programs (newfs_hfs, krdefrag,
// fsck_hfs, mkfs.fat, mkfs.exfat): the holder's own work runs under its
// claim, every other client's change is refused and writes nothing, claims
// are counted per client, and the programs that insist on an exclusive open
// run with the claim set aside. Checked from outside with sgdisk -v,
// blkid -p, the HFS Plus builder's verifier, sha256sum and O_EXCL opens.

#include "daemon/claims.h"
#include "daemon/devicenames.h"
#include "daemon/tests/daemonfixture.h"
#include "media/daemonclient/protocol.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/runloop.h"
#include "platform/strings.h"

#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kExclusive = kExclusiveAccessStatus;

// An exclusive open of the device by the test: EBUSY while a claim (or a
// mount) holds it, 0 when it is free.
int exclusiveOpenError(const std::string &path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    return fd ? 0 : errno;
}

// Whether the HFS+ volume at `path` is journaled; the volume must verify clean.
bool journaled(const std::string &path)
{
    auto v = hfsbuild::Verifier::open(path);
    EXPECT_TRUE(v.ok());
    if (!v.ok())
        return false;
    const bool clean = v->verify().empty();
    EXPECT_TRUE(clean) << v->table();
    return bool(uint32_t(v->header().attributes) & hfsbuild::kAttrJournaled);
}

std::string sha256(const std::string &path)
{
    auto r = runCommand("sha256sum < " + shellQuote(path));
    return r.out.substr(0, 64);
}

// The callbacks of one client connection.
struct Client
{
    std::shared_ptr<HelperConnection> conn;
    // Shared with the connection's handler: callbacks still queued when a
    // test ends land here, not in a fixture that is gone.
    std::shared_ptr<std::vector<std::pair<std::string, Value>>> received
        = std::make_shared<std::vector<std::pair<std::string, Value>>>();
    std::vector<std::pair<std::string, Value>> &callbacks = *received;

    Value call(const std::string &op, Value arg, std::chrono::seconds limit = 120s)
    {
        auto r = conn->call(op, {std::move(arg)}, limit);
        EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().describe());
        return r ? *r : Value();
    }
    int count(const std::string &op) const
    {
        int n = 0;
        for (const auto &[name, arg] : callbacks)
            n += name == op;
        return n;
    }
    int count(const std::string &op, const std::function<bool(const Value &)> &match) const
    {
        int n = 0;
        for (const auto &[name, arg] : callbacks)
            n += name == op && match(arg);
        return n;
    }
    // Pumps the main loop until the `nth` callback `op` that `match` takes
    // (any, without one) has come; its payload.
    std::optional<Value> waitFor(const std::string &op,
                                 const std::function<bool(const Value &)> &match = {},
                                 int nth = 1,
                                 std::chrono::seconds limit = 120s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int seen = 0;
            for (const auto &[name, arg] : callbacks)
                if (name == op && (!match || match(arg)) && ++seen == nth)
                    return arg;
            RunLoop::main().runOnce(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }
};

class ClaimsTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        for (const char *program : {"sgdisk", "blkid", "mkfs.fat", "mkfs.exfat", "sha256sum"})
            if (!runCommand(std::string("command -v ") + program).ok())
                GTEST_SKIP() << program << " is not installed";
    }

    void TearDown() override
    {
        m_a.conn.reset();
        m_b.conn.reset();
        DaemonTest::TearDown();
    }

    // Starts the daemon (with `setting` in its environment, when given:
    // the daemon's children get a clean environment) and connects clients
    // A and B.
    void startClients(const std::string &setting = "")
    {
        if (setting.empty())
            ASSERT_GT(startDaemon(), 0);
        else
            ASSERT_GT(startDaemon({setting, KR_KORVANED}, "/usr/bin/env"), 0);
        ASSERT_TRUE(waitForSocket());
        for (Client *c : {&m_a, &m_b}) {
            c->conn = connect();
            ASSERT_TRUE(c->conn);
            c->conn->setCallbackHandler(
                [log = c->received](const std::string &op, const Value &arg) {
                    log->push_back({op, arg});
                });
            ASSERT_TRUE(c->conn->call("setUIProxy:bundlePath:", {Value("")}, 10s));
        }
    }

    // A GPT loop disk: 1 an HFS+ volume with fragmented files, 2 for FAT32,
    // 3 for exFAT, 4 for a new HFS+ volume.
    void makeDisk()
    {
        const std::string image = m_dir.file("disk.img");
        ASSERT_TRUE(makeSparseImage(image, 512 << 20));
        ASSERT_EQ(runCommand("sgdisk -n 1:2048:+256M -t 1:AF00 -n 2:0:+64M -t 2:0700 "
                             "-n 3:0:+24M -t 3:0700 -n 4:0:+32M -t 4:AF00 "
                             + image)
                      .status,
                  0);
        auto loop = LoopDevice::attach(image);
        KR_SKIP_IF_FAILED(loop);
        m_loop.emplace(std::move(*loop));
        ASSERT_TRUE(m_loop->addPartitions().ok());
        ASSERT_TRUE(writeFileAtomic(m_dir.file("recipe"),
                                    std::string("volume name=\"Frag\" block-size=4096\n"
                                                "file /a data=seed:1:100000\n"
                                                "file /b data=seed:2:300000 pieces=3\n"
                                                "file /c data=seed:3:200000 pieces=4\n")));
        auto built = runCommand(kNewfs + " --recipe " + m_dir.file("recipe") + " "
                                + m_loop->partitionPath(1));
        ASSERT_EQ(built.status, 0) << built.err;
    }

    std::string disk() const { return m_loop->name(); }
    std::string part(int n) const { return partitionDeviceName(m_loop->name(), uint32_t(n)); }

    // `c` claims the disk; the claim's status.
    int64_t claim(Client &c)
    {
        auto isClaim = [](const Value &v) { return v["op"].toString() == "claim"; };
        const int before = c.count(UiCallback::MediaOperationDidComplete, isClaim);
        EXPECT_EQ(c.call("claimMedia:", Value::dictionary({{"dev", disk()}})).toInt64(-1), 0);
        auto done = c.waitFor(UiCallback::MediaOperationDidComplete, isClaim, before + 1);
        EXPECT_TRUE(done);
        return done ? (*done)["status"].toInt64(-1) : -1;
    }

    // The disk is still A's: the test's own exclusive open is refused and
    // so is B's claim.
    void expectStillA(const std::string &after)
    {
        SCOPED_TRACE("after " + after);
        EXPECT_EQ(exclusiveOpenError(m_loop->path()), EBUSY);
        EXPECT_EQ(claim(m_b), kExclusive);
        EXPECT_TRUE(m_a.call("isMediaClaimed:", Value::dictionary({{"dev", disk()}})).toBool());
    }

    // Runs an asynchronous command for `c` to its end; the end's results.
    Value runCommandOf(Client &c, const std::string &op, Value args)
    {
        c.callbacks.clear();
        const int64_t serial = c.call(op, std::move(args)).toInt64(-1);
        EXPECT_GT(serial, 0) << op;
        if (serial <= 0)
            return Value::dictionary({{"error", "not started"}});
        auto end = c.waitFor(UiCallback::EndAsyncCommand);
        EXPECT_TRUE(end) << op;
        return end ? *end : Value();
    }

    Client m_a, m_b;
    TempDir m_dir;
    std::optional<LoopDevice> m_loop;
};

} // namespace

// Everything A asks for on its own claimed disk succeeds, checked from
// outside, and the disk stays A's after each step.
TEST_F(ClaimsTest, TheHoldersOwnWorkRunsUnderItsClaim)
{
    makeDisk();
    if (IsSkipped() || HasFatalFailure())
        return;
    startClients();
    ASSERT_EQ(claim(m_a), 0);
    expectStillA("the claim");

    // Partition table: a new entry in the free space at the end, then gone.
    const Value created = m_a.call("partitionCreate:",
                                   Value::dictionary({{"dev", disk()},
                                                      {"name", "Extra"},
                                                      {"type", "Apple_HFS"},
                                                      {"start", 800000},
                                                      {"nblocks", 16384},
                                                      {"flags", 0}}));
    ASSERT_EQ(created["error"].toString("?"), "");
    EXPECT_EQ(created["partition"].toInt64(), 5);
    EXPECT_EQ(runCommand("sgdisk -v " + m_loop->path()).status, 0);
    EXPECT_EQ(runCommand("sgdisk -i 5 " + m_loop->path() + " | grep -q 800000").status, 0);
    expectStillA("partitionCreate:");
    EXPECT_EQ(m_a.call("partitionDelete:",
                       Value::dictionary({{"dev", disk()}, {"partition", 5}}))["error"]
                  .toString("?"),
              "");
    EXPECT_NE(runCommand("sgdisk -i 5 " + m_loop->path() + " | grep -q 800000").status, 0);
    expectStillA("partitionDelete:");

    // New file systems: newfs_hfs told of the claim, mkfs.fat and
    // mkfs.exfat with the claim set aside.
    const struct
    {
        int number;
        const char *type;
        const char *blkidType;
    } formats[] = {{4, "Apple_HFS", "hfsplus"}, {2, "MSDOS", "vfat"}, {3, "ExFAT", "exfat"}};
    for (const auto &f : formats) {
        SCOPED_TRACE(f.type);
        const Value made = m_a.call(
            "volumeInit:",
            Value::dictionary({{"dev", part(f.number)}, {"type", f.type}, {"name", "Made"}}));
        EXPECT_EQ(made["error"].toString(), "") << made["info"].toString();
        EXPECT_EQ(blkid(m_loop->partitionPath(f.number))["TYPE"], f.blkidType);
        expectStillA(std::string("volumeInit: ") + f.type);
    }
    auto verified = runCommand(kVerify + " " + m_loop->partitionPath(4));
    EXPECT_EQ(verified.status, 0) << verified.out;

    // A new volume identifier.
    const std::string uuid = blkid(m_loop->partitionPath(4))["UUID"];
    EXPECT_EQ(m_a.call("initUUID:", Value::dictionary({{"dev", part(4)}}))["error"].toString(), "");
    EXPECT_NE(blkid(m_loop->partitionPath(4))["UUID"], uuid);
    expectStillA("initUUID:");

    // A volume icon on the unmounted HFS Plus volume; none on the FAT one.
    const Value::Data icon(3000, 0x2A);
    const Value iconSet
        = m_a.call("setVolumeIcon:", Value::dictionary({{"dev", part(4)}, {"icon", Value(icon)}}));
    EXPECT_EQ(iconSet["error"].toString(), "") << iconSet["info"].toString();
    {
        auto v = hfsbuild::Verifier::open(m_loop->partitionPath(4));
        ASSERT_TRUE(v.ok());
        EXPECT_TRUE(v->verify().empty()) << v->table();
        const auto *file = v->find("/.VolumeIcon.icns");
        ASSERT_TRUE(file);
        auto bytes = v->readFork(*file, hfsbuild::kForkData);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(*bytes, icon);
    }
    EXPECT_NE(m_a.call("setVolumeIcon:",
                       Value::dictionary({{"dev", part(2)}, {"icon", Value(icon)}}))["error"]
                  .toString(),
              "");
    expectStillA("setVolumeIcon:");

    // The journal switched off and on again (hfsjournal told of the claim).
    EXPECT_TRUE(journaled(m_loop->partitionPath(4)));
    for (const char *type : {"disable", "enable"}) {
        SCOPED_TRACE(type);
        const Value switched
            = m_a.call("setJournal:", Value::dictionary({{"dev", part(4)}, {"type", type}}));
        EXPECT_EQ(switched["error"].toString(), "") << switched["info"].toString();
        EXPECT_EQ(journaled(m_loop->partitionPath(4)), std::string(type) == "enable");
        expectStillA(std::string("setJournal: ") + type);
    }

    // A sector written into the free space at the disk's end.
    Value::Data sector(512, 0x5A);
    EXPECT_EQ(
        m_a.call("writeSector:",
                 Value::dictionary(
                     {{"dev", disk()}, {"addr", 480 << 20}, {"data", Value(sector)}}))["error"]
            .toString("?"),
        "");
    auto read = runCommand("dd if=" + m_loop->path()
                           + " bs=512 skip=983040 count=1 status=none | tr -d '\\132' | wc -c");
    EXPECT_EQ(stringByTrimmingWhitespace(read.out), "0");
    expectStillA("writeSector:");

    // The defragmenter: FRAGINFO (the bitmap load), then DEFRAG.
    Value loaded
        = runCommandOf(m_a, "startBitmapLoad:", Value::dictionary({{"dev", part(1)}, {"size", 0}}));
    EXPECT_EQ(loaded["error"].toString(), "") << loaded["info"].toString();
    bool figures = false;
    for (const auto &[name, arg] : m_a.callbacks)
        figures = figures || (name == UiCallback::ProgressReport && arg.contains("fragInfo"));
    EXPECT_TRUE(figures);
    expectStillA("FRAGINFO");
    Value defragmented
        = runCommandOf(m_a, "startDefragment:", Value::dictionary({{"dev", part(1)}}));
    EXPECT_EQ(defragmented["error"].toString(), "") << defragmented["info"].toString();
    verified = runCommand(kVerify + " " + m_loop->partitionPath(1));
    EXPECT_EQ(verified.status, 0) << verified.out;
    expectStillA("DEFRAG");

    // fsck_hfs -y.
    Value repaired = runCommandOf(m_a, "startFsckRepair:", Value::dictionary({{"dev", part(1)}}));
    EXPECT_EQ(repaired["error"].toString(), "") << repaired["info"].toString();
    expectStillA("fsck_hfs -y");

    // The table rebuilt, then the whole disk initialized (GPT: an EFI
    // partition by mkfs.fat, the volume by newfs_hfs).
    Value rebuilt
        = runCommandOf(m_a, "startRebuildPartitionTable:", Value::dictionary({{"dev", disk()}}));
    EXPECT_EQ(rebuilt["error"].toString(), "") << rebuilt["info"].toString();
    EXPECT_EQ(runCommand("sgdisk -v " + m_loop->path()).status, 0);
    expectStillA("startRebuildPartitionTable:");
    Value initialized = runCommandOf(
        m_a,
        "startInitializeDisk:",
        Value::dictionary({{"dev", disk()}, {"table_type", 2}, {"volume_name", "Fresh"}}));
    EXPECT_EQ(initialized["error"].toString(), "") << initialized["info"].toString();
    EXPECT_EQ(runCommand("sgdisk -v " + m_loop->path()).status, 0);
    EXPECT_EQ(blkid(m_loop->partitionPath(1))["TYPE"], "vfat");
    EXPECT_EQ(blkid(m_loop->partitionPath(2))["TYPE"], "hfsplus");
    verified = runCommand(kVerify + " " + m_loop->partitionPath(2));
    EXPECT_EQ(verified.status, 0) << verified.out;
    expectStillA("startInitializeDisk:");

    EXPECT_EQ(m_a.call("releaseClaimOnMedia:", Value::dictionary({{"dev", disk()}})).toInt64(-1),
              0);
    EXPECT_EQ(exclusiveOpenError(m_loop->path()), 0);
}

// Under A's claim, B's changes are refused and the disk's bytes stay as
// they were.
TEST_F(ClaimsTest, AnotherClientsChangesAreRefusedAndWriteNothing)
{
    makeDisk();
    if (IsSkipped() || HasFatalFailure())
        return;
    // The source of B's duplication: a small disk of its own.
    const std::string sourceImage = m_dir.file("source.img");
    ASSERT_TRUE(makeSparseImage(sourceImage, 8 << 20));
    auto source = LoopDevice::attach(sourceImage);
    KR_SKIP_IF_FAILED(source);
    startClients();
    ASSERT_EQ(claim(m_a), 0);
    const std::string before = sha256(m_loop->path());

    auto failedAnswer = [](const Value &v) {
        return !v["error"].toString().empty() && v["error"].toString() != "?";
    };
    const Value dev = Value::dictionary({{"dev", disk()}});
    // Answers with a result dictionary.
    const std::vector<std::pair<std::string, Value>> synchronous = {
        {"partitionCreate:",
         Value::dictionary({{"dev", disk()},
                            {"name", "X"},
                            {"type", "Apple_HFS"},
                            {"start", 800000},
                            {"nblocks", 16384},
                            {"flags", 0}})},
        {"partitionDelete:", Value::dictionary({{"dev", disk()}, {"partition", 4}})},
        {"volumeInit:", Value::dictionary({{"dev", part(4)}, {"type", "Apple_HFS"}})},
        {"volumeInit:", Value::dictionary({{"dev", part(2)}, {"type", "MSDOS"}})},
        {"volumeInit:", Value::dictionary({{"dev", part(3)}, {"type", "ExFAT"}})},
        {"initUUID:", Value::dictionary({{"dev", part(1)}})},
        {"writeSector:",
         Value::dictionary({{"dev", disk()}, {"addr", 0}, {"data", Value(Value::Data(512, 1))}})},
        {"renameVolume:", Value::dictionary({{"dev", part(1)}, {"name", "Other"}})},
        {"setVolumeIcon:",
         Value::dictionary({{"dev", part(1)}, {"icon", Value(Value::Data(600, 7))}})},
        {"setJournal:", Value::dictionary({{"dev", part(1)}, {"type", "enable"}})},
        {"setJournal:", Value::dictionary({{"dev", part(1)}, {"type", "disable"}})},
    };
    for (const auto &[op, args] : synchronous) {
        SCOPED_TRACE(op + " " + args.toString());
        const Value answer = m_b.call(op, args);
        EXPECT_TRUE(failedAnswer(answer)) << answer.toString();
        // The refusal is the claim's, not a failed open of the program.
        if (op == "setJournal:" || op == "setVolumeIcon:") {
            EXPECT_EQ(answer["info"].toString(), kClaimedByOtherInfo);
        }
    }
    // Starts that are refused at once.
    const std::vector<std::pair<std::string, Value>> starts = {
        {"startInitializeDisk:", Value::dictionary({{"dev", disk()}, {"table_type", 2}})},
        {"startRebuildPartitionTable:", dev},
        {"startFsckRepair:", Value::dictionary({{"dev", part(1)}})},
        {"startShred:", Value::dictionary({{"dev", disk()}, {"numpasses", 1}})},
        {"startDuplicateDisk:", Value::dictionary({{"dev", source->name()}, {"destdev", disk()}})},
        {"startDuplicateVolume:",
         Value::dictionary({{"dev", source->name()}, {"destdev", part(2)}})},
        {"startResizeVolume:", Value::dictionary({{"dev", part(1)}})},
        {"startScan:", Value::dictionary({{"dev", disk()}, {"spareBlks", true}})},
        {"startScan:", Value::dictionary({{"dev", disk()}, {"extScan", true}})},
        {"startBenchTest:",
         Value::dictionary({{"dev", disk()}, {"size", 1}, {"type", "suswrite"}})},
        {"startBenchTest:",
         Value::dictionary({{"dev", disk()}, {"size", 1}, {"type", "randwrite"}})},
        {"startBlockMove:",
         Value::dictionary(
             {{"dev", part(2)}, {"from", 0}, {"to", 8}, {"nblocks", 8}, {"size", 512}})},
        {"startStripEmbeddingHFSVol:", Value::dictionary({{"dev", disk()}, {"partition", 1}})},
    };
    for (const auto &[op, args] : starts) {
        SCOPED_TRACE(op + " " + args.toString());
        EXPECT_EQ(m_b.call(op, args).toInt64(0), -1);
    }
    // The defragmenter ends at once with a failure.
    const Value defrag
        = runCommandOf(m_b, "startDefragment:", Value::dictionary({{"dev", part(1)}}));
    EXPECT_EQ(defrag["error"].toString(), "failed");
    // Media operations answer the status of exclusive access.
    EXPECT_EQ(claim(m_b), kExclusive);
    for (const char *op : {"mountMedia:", "ejectMedia:"}) {
        SCOPED_TRACE(op);
        m_b.callbacks.clear();
        EXPECT_EQ(m_b.call(op,
                           Value::dictionary(
                               {{"dev", std::string(op) == "mountMedia:" ? part(1) : disk()}}))
                      .toInt64(-1),
                  0);
        auto done = m_b.waitFor(UiCallback::MediaOperationDidComplete);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["status"].toInt64(), kExclusive);
    }
    EXPECT_EQ(m_b.call("releaseClaimOnMedia:", dev).toInt64(0), ENOENT);

    EXPECT_EQ(sha256(m_loop->path()), before);
    expectStillA("B's requests");
}

// Claims are counted per client; the end of the connection drops them all
// with one notice.
TEST_F(ClaimsTest, ClaimsAreCountedAndEndWithTheConnection)
{
    makeDisk();
    if (IsSkipped() || HasFatalFailure())
        return;
    startClients();
    const Value dev = Value::dictionary({{"dev", disk()}});
    ASSERT_EQ(claim(m_a), 0);
    ASSERT_EQ(claim(m_a), 0);
    EXPECT_EQ(m_a.call("releaseClaimOnMedia:", dev).toInt64(-1), 0);
    expectStillA("one release of two claims");
    EXPECT_EQ(m_b.count(UiCallback::ClaimWasReleased), 0);
    EXPECT_EQ(m_a.call("releaseClaimOnMedia:", dev).toInt64(-1), 0);
    ASSERT_TRUE(m_b.waitFor(UiCallback::ClaimWasReleased));
    EXPECT_EQ(exclusiveOpenError(m_loop->path()), 0);
    EXPECT_FALSE(m_a.call("isMediaClaimed:", dev).toBool());
    EXPECT_EQ(m_a.call("releaseClaimOnMedia:", dev).toInt64(-1), ENOENT);

    // Twice again, then A's connection ends.
    m_b.callbacks.clear();
    ASSERT_EQ(claim(m_a), 0);
    ASSERT_EQ(claim(m_a), 0);
    EXPECT_EQ(exclusiveOpenError(m_loop->path()), EBUSY);
    m_a.conn->close();
    auto released = m_b.waitFor(UiCallback::ClaimWasReleased);
    ASSERT_TRUE(released);
    EXPECT_EQ((*released)["dev"].toString(), disk());
    EXPECT_FALSE(m_b.call("isMediaClaimed:", dev).toBool());
    EXPECT_EQ(exclusiveOpenError(m_loop->path()), 0);
    // B may claim it now; one notice came for the two counts.
    EXPECT_EQ(claim(m_b), 0);
    EXPECT_EQ(m_b.count(UiCallback::ClaimWasReleased), 1);
}

// mkfs.fat runs with A's claim set aside: B stays refused meanwhile, the
// claim comes back afterwards, and when the test takes the disk during the
// set-aside A loses the claim and the result says so.
TEST_F(ClaimsTest, ExclusiveProgramsRunWithTheClaimSetAside)
{
    makeDisk();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string pause = m_dir.file("pause");
    ASSERT_TRUE(makeDirectories(pause));
    ASSERT_EQ(::mkfifo((pause + "/paused").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((pause + "/resume").c_str(), 0600), 0);
    startClients("KORVANE_TEST_SETASIDE_PAUSE=" + pause);
    if (HasFatalFailure())
        return;
    const Value dev = Value::dictionary({{"dev", disk()}});

    // Waits (a minute at most) for the daemon's pause; answers its line.
    // Opened for reading and writing, the FIFO never reports an end before
    // the daemon has come.
    UniqueFd pausedFifo(::open((pause + "/paused").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(pausedFifo);
    auto paused = [&] {
        std::string line;
        char c = 0;
        while (line.empty() || line.back() != '\n') {
            pollfd p{pausedFifo.get(), POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0)
                break;
            const ssize_t n = ::read(pausedFifo.get(), &c, 1);
            if (n == 1)
                line += c;
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
        return stringByTrimmingWhitespace(line);
    };
    // Lets the daemon go on: it waits for a writer to come and go.
    auto resume = [&] { UniqueFd out(::open((pause + "/resume").c_str(), O_WRONLY | O_CLOEXEC)); };

    for (bool takeTheDisk : {false, true}) {
        SCOPED_TRACE(takeTheDisk ? "the disk taken meanwhile" : "the claim comes back");
        m_a.callbacks.clear();
        m_b.callbacks.clear();
        ASSERT_EQ(claim(m_a), 0);
        Value made;
        std::thread format([&] {
            made = m_a.call(
                "volumeInit:",
                Value::dictionary({{"dev", part(2)}, {"type", "MSDOS"}, {"name", "Aside"}}));
        });
        const std::string line = paused();
        EXPECT_EQ(line, "paused " + disk());
        if (line.empty()) {
            format.join();
            return;
        }
        // mkfs.fat has run; the claim is set aside.
        EXPECT_EQ(blkid(m_loop->partitionPath(2))["TYPE"], "vfat");
        // B's claim and mount, sent during the set-aside; the daemon
        // answers them once it goes on.
        std::thread other([&] {
            (void) m_b.conn->call("claimMedia:", {dev}, 60s);
            // Once A's claim is lost nothing refuses a read-only FUSE
            // mount: B mounts only while the claim is to come back.
            if (!takeTheDisk)
                (void) m_b.conn->call("mountMedia:", {Value::dictionary({{"dev", part(2)}})}, 60s);
        });
        UniqueFd taken;
        if (takeTheDisk) {
            taken = UniqueFd(::open(m_loop->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
            EXPECT_TRUE(taken);
        }
        resume();
        format.join();
        other.join();
        auto claimed = m_b.waitFor(UiCallback::MediaOperationDidComplete,
                                   [](const Value &v) { return v["op"].toString() == "claim"; });
        ASSERT_TRUE(claimed);
        // Refused: by A's claim, or by the test's exclusive open once A's
        // claim was lost.
        EXPECT_EQ((*claimed)["status"].toInt64(), kExclusive);
        if (!takeTheDisk) {
            auto mounted = m_b.waitFor(UiCallback::MediaOperationDidComplete, [](const Value &v) {
                return v["op"].toString() == "mount";
            });
            ASSERT_TRUE(mounted);
            EXPECT_EQ((*mounted)["status"].toInt64(), kExclusive);
        }
        if (!takeTheDisk) {
            EXPECT_EQ(made["error"].toString(), "") << made["info"].toString();
            expectStillA("the set-aside");
            EXPECT_EQ(m_a.call("releaseClaimOnMedia:", dev).toInt64(-1), 0);
            ASSERT_TRUE(m_a.waitFor(UiCallback::ClaimWasReleased));
        } else {
            EXPECT_EQ(made["error"].toString(), "failed");
            EXPECT_EQ(made["info"].toString(), kClaimLostInfo);
            auto lost = m_a.waitFor(UiCallback::ClaimWasReleased);
            ASSERT_TRUE(lost);
            EXPECT_EQ((*lost)["dev"].toString(), disk());
            EXPECT_FALSE(m_a.call("isMediaClaimed:", dev).toBool());
            EXPECT_EQ(m_a.call("releaseClaimOnMedia:", dev).toInt64(-1), ENOENT);
        }
    }
}

// The tools the daemon starts for a holder: while the disk is held
// exclusively (here by the test, as the daemon's claim would hold it),
// newfs_hfs, fsck_hfs -y and hfsjournal are refused on their own and work
// when told that the exclusive open is held for them.
TEST_F(ClaimsTest, ToolsOpenWithoutTheirOwnExclusiveOpenOnlyWhenTold)
{
    makeDisk();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string volume = m_loop->partitionPath(4);
    UniqueFd held(::open(m_loop->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(held);
    const std::string claimHeld = kClaimHeldOption;
    // In this order: fsck_hfs checks the volume newfs_hfs makes.
    const struct
    {
        const char *name;
        std::string command;
        int refusedStatus;
    } tools[] = {
        {"newfs_hfs", std::string(KR_NEWFS_HFS) + " -v Held " + volume, 2},
        {"fsck_hfs -y", std::string(KR_FSCK_HFS) + " -y " + volume, 8},
        {"hfsjournal enable", std::string(KR_HFSJOURNAL) + " enable " + volume, 1},
    };
    for (const auto &t : tools) {
        SCOPED_TRACE(t.name);
        const std::string words = t.command.substr(t.command.find(' '));
        const std::string program = t.command.substr(0, t.command.find(' '));
        auto refused = runCommand(t.command);
        EXPECT_EQ(refused.status, t.refusedStatus) << refused.out << refused.err;
        EXPECT_TRUE(refused.out.find("in use") != std::string::npos
                    || refused.err.find("in use") != std::string::npos)
            << refused.out << refused.err;
        auto told = runCommand(program + " " + claimHeld + words);
        EXPECT_EQ(told.status, 0) << told.out << told.err;
    }
    auto verified = runCommand(kVerify + " " + volume);
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(blkid(volume)["LABEL"], "Held");
    EXPECT_TRUE(journaled(volume));
}

// Work started for the holder keeps the claim until it ends: a release
// meanwhile takes effect (with its notice) only after the work's end.
TEST_F(ClaimsTest, RunningWorkKeepsTheClaimUntilItEnds)
{
    makeDisk();
    if (IsSkipped() || HasFatalFailure())
        return;
    startClients();
    const Value dev = Value::dictionary({{"dev", disk()}});
    ASSERT_EQ(claim(m_a), 0);
    m_a.callbacks.clear();
    ASSERT_GT(m_a.call("startDefragment:", Value::dictionary({{"dev", part(1)}})).toInt64(-1), 0);
    EXPECT_EQ(m_a.call("releaseClaimOnMedia:", dev).toInt64(-1), 0);
    ASSERT_TRUE(m_a.waitFor(UiCallback::ClaimWasReleased));
    std::vector<std::string> order;
    for (const auto &[name, arg] : m_a.callbacks)
        if (name == UiCallback::EndAsyncCommand || name == UiCallback::ClaimWasReleased)
            order.push_back(name);
    EXPECT_EQ(
        order,
        (std::vector<std::string>{UiCallback::EndAsyncCommand, UiCallback::ClaimWasReleased}));
    const auto end = m_a.waitFor(UiCallback::EndAsyncCommand);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"].toString(), "") << (*end)["info"].toString();
    EXPECT_EQ(exclusiveOpenError(m_loop->path()), 0);
    auto verified = runCommand(kVerify + " " + m_loop->partitionPath(1));
    EXPECT_EQ(verified.status, 0) << verified.out;
}

// A front end claims the volume it works on by the partition's name (the
// shell's repair does): the claim covers the whole disk, and the repair of
// that partition runs under it with the whole disk's exclusive open held.
TEST_F(ClaimsTest, AClaimByPartitionNameServesTheRepairOfThatPartition)
{
    makeDisk();
    if (IsSkipped() || HasFatalFailure())
        return;
    startClients();
    auto isClaim = [](const Value &v) { return v["op"].toString() == "claim"; };
    EXPECT_EQ(m_a.call("claimMedia:", Value::dictionary({{"dev", part(1)}})).toInt64(-1), 0);
    auto granted = m_a.waitFor(UiCallback::MediaOperationDidComplete, isClaim);
    ASSERT_TRUE(granted);
    ASSERT_EQ((*granted)["status"].toInt64(-1), 0);
    EXPECT_EQ(exclusiveOpenError(m_loop->path()), EBUSY);
    EXPECT_EQ(claim(m_b), kExclusive);

    Value repaired = runCommandOf(m_a, "startFsckRepair:", Value::dictionary({{"dev", part(1)}}));
    EXPECT_EQ(repaired["error"].toString(), "") << repaired["info"].toString();
    for (const auto &[name, arg] : m_a.callbacks)
        EXPECT_EQ(arg["info"].toString().find("in use"), std::string::npos)
            << arg["info"].toString();
    expectStillA("fsck_hfs -y on the claimed partition");
    auto verified = runCommand(kVerify + " " + m_loop->partitionPath(1));
    EXPECT_EQ(verified.status, 0) << verified.out;

    EXPECT_EQ(m_a.call("releaseClaimOnMedia:", Value::dictionary({{"dev", part(1)}})).toInt64(-1),
              0);
    EXPECT_EQ(exclusiveOpenError(m_loop->path()), 0);
}
