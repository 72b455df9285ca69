// Who may make korvaned use a device: the decision itself, then the real
// daemon on loop devices for clients that are not root: a member of the
// allowed group gets nothing of another user's device (each attempt refused,
// the device's bytes unchanged) and keeps every operation on its own; the
// group is judged by the peer process's own groups; the system's authority
// (a stand-in on a private bus) may allow what the rights do not, and is
// told which device; mounts are taken down only by their owner, and a disk
// is ejected only with every partition on it the member's; mount refusals,
// mount places and free-space erases stay within the member's own rights
// and volumes; ext volumes are mounted to turn read-only on errors.

#include "daemon/claims.h"
#include "daemon/devicerights.h"
#include "daemon/mountrefusal.h"
#include "daemon/tests/daemonfixture.h"
#include "platform/hfsbuild/verifier.h"
#include "platform/plist.h"
#include "platform/strings.h"
#include "tests/support/fakepolkit.h"
#include "tests/support/privatesessionbus.h"

#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
// A member of the allowed group ("nogroup"), by its primary group only.
const std::string kMember = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

struct stat nodeOf(mode_t mode, uid_t uid, gid_t gid)
{
    struct stat st
    {};
    st.st_mode = S_IFBLK | mode;
    st.st_uid = uid;
    st.st_gid = gid;
    return st;
}

std::string sha256(const std::string &path)
{
    return runCommand("sha256sum " + shellQuote(path)).out.substr(0, 64);
}

bool exists(const std::string &path)
{
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The message polkit shows for `action`: the policy file's, with each
// "$(key)" replaced by the detail of that key, as polkit puts them in.
std::string polkitMessage(const std::string &action,
                          const std::map<std::string, std::string> &details)
{
    const std::string policy
        = readFileText(std::string(KR_DAEMON_RESOURCES) + "/com.quenmoor.korvane.policy")
              .valueOr("");
    const size_t at = policy.find("<action id=\"" + action + "\">");
    const size_t from = policy.find("<message>", at);
    const size_t to = policy.find("</message>", from);
    if (at == std::string::npos || from == std::string::npos || to == std::string::npos)
        return "";
    const std::string text = policy.substr(from + 9, to - from - 9);
    std::string message;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t close = text.find(')', i);
        if (text.compare(i, 2, "$(") == 0 && close != std::string::npos) {
            const std::string key = text.substr(i + 2, close - i - 2);
            auto it = details.find(key);
            message += it == details.end() ? "$(" + key + ")" : it->second;
            i = close;
            continue;
        }
        message += text[i];
    }
    return message;
}

Value request(const std::string &op, Value args, const std::string &waitFor = "")
{
    Value r = Value::dictionary({{"op", op}, {"args", Value::array({std::move(args)})}});
    if (!waitFor.empty())
        r.set("waitFor", waitFor);
    return r;
}

} // namespace

TEST(DeviceRights, TheDecisionFollowsTheNodeOrTheImageAndTheUse)
{
    ClientIdentity member;
    member.uid = kNobody;
    member.gid = kNobody;
    ClientIdentity inDisk = member;
    inDisk.groups = {6};
    ClientIdentity root;
    root.uid = 0;
    root.gid = 0;
    const struct stat diskNode = nodeOf(0660, 0, 6);
    const struct stat readOnlyGroup = nodeOf(0640, 0, 6);
    const struct stat ownNode = nodeOf(0600, kNobody, 0);
    using D = DeviceDecision;
    using U = DeviceUse;
    struct Case
    {
        const char *what;
        const ClientIdentity &who;
        struct stat node;
        bool image, imageReadable, imageWritable;
        D describe, read, write;
    } cases[] = {
        {"a drive the user may not open",
         member,
         diskNode,
         false,
         false,
         false,
         D::Allow,
         D::AskAuthority,
         D::AskAuthority},
        {"the same drive, user in its group",
         inDisk,
         diskNode,
         false,
         false,
         false,
         D::Allow,
         D::Allow,
         D::Allow},
        {"a group that may only read",
         inDisk,
         readOnlyGroup,
         false,
         false,
         false,
         D::Allow,
         D::Allow,
         D::AskAuthority},
        {"the user's own node", member, ownNode, false, false, false, D::Allow, D::Allow, D::Allow},
        {"another user's private image",
         member,
         diskNode,
         true,
         false,
         false,
         D::Refuse,
         D::AskAuthority,
         D::AskAuthority},
        {"an image the user may read",
         member,
         diskNode,
         true,
         true,
         false,
         D::Allow,
         D::Allow,
         D::AskAuthority},
        {"the user's own image", member, diskNode, true, true, true, D::Allow, D::Allow, D::Allow},
        {"root", root, nodeOf(0, 0, 0), true, false, false, D::Allow, D::Allow, D::Allow},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const CallerRights rights(c.who);
        DeviceFacts facts;
        facts.found = true;
        facts.node = c.node;
        facts.image = c.image;
        facts.imageReadable = c.imageReadable;
        facts.imageWritable = c.imageWritable;
        EXPECT_EQ(decideDeviceUse(rights, facts, U::Describe), c.describe);
        EXPECT_EQ(decideDeviceUse(rights, facts, U::Read), c.read);
        EXPECT_EQ(decideDeviceUse(rights, facts, U::Write), c.write);
    }
    // A device that is not there is nobody's but root's.
    EXPECT_EQ(decideDeviceUse(CallerRights(member), DeviceFacts{}, U::Describe), D::Refuse);
    EXPECT_EQ(decideDeviceUse(CallerRights(root), DeviceFacts{}, U::Write), D::Allow);
}

namespace {

class DeviceRightsTest : public DaemonTest
{
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        KR_REQUIRE_LOOP();
        KR_REQUIRE_PROGRAM("setpriv");
        allowGroup("nogroup");
        // The member's folder, and root's, which the member cannot enter.
        ::chmod(m_mine.path().c_str(), 0755);
        ASSERT_EQ(::chown(m_mine.path().c_str(), kNobody, kNobody), 0);
        ::chmod(m_theirs.path().c_str(), 0700);
    }

    void TearDown() override
    {
        for (const std::string &point : m_mounted)
            runCommand("umount -l " + shellQuote(point));
        m_loops.clear();
        DaemonTest::TearDown();
    }

    static void allowGroup(const std::string &group)
    {
        const std::string path = HelperSettings::settingsPath();
        ASSERT_TRUE(makeDirectories(paths::dirName(path)));
        ASSERT_TRUE(writeFileAtomic(path,
                                    "<plist version=\"1.0\"><dict><key>AllowedGroup</key><string>"
                                        + group + "</string></dict></plist>",
                                    0644));
        ::chmod(path.c_str(), 0644);
    }

    // An image of `size` bytes in `folder` owned by `owner` (mode 0600),
    // made by `make` (given the path; nothing when empty), on a loop device;
    // the device's name.
    std::string attach(const TempDir &folder,
                       const std::string &name,
                       uid_t owner,
                       const std::string &make,
                       uint64_t size = 8 << 20)
    {
        const std::string image = folder.file(name);
        EXPECT_TRUE(makeSparseImage(image, size).ok());
        if (!make.empty()) {
            auto made = runCommand(make + " " + shellQuote(image));
            EXPECT_TRUE(made.ok()) << made.describe(make);
        }
        EXPECT_EQ(::chown(image.c_str(), owner, owner), 0);
        ::chmod(image.c_str(), 0600);
        auto loop = LoopDevice::attach(image);
        if (!loop) {
            ADD_FAILURE() << loop.error().describe();
            return {};
        }
        m_loops.push_back(std::move(*loop));
        return m_loops.back().name();
    }

    // Runs `requests` through the probe client as `as` (a setpriv prefix,
    // "" for root); one outcome per request.
    Value::Array calls(const std::string &as, const Value::Array &requests)
    {
        const std::string file = m_root.file("requests.plist");
        EXPECT_TRUE(writeFileAtomic(file, *encodeXmlPlist(Value(requests)), 0644));
        ::chmod(file.c_str(), 0644);
        auto r = runCommand(as + shellQuote(KR_DAEMON_PROBE) + " " + shellQuote(m_socket)
                            + " calls " + shellQuote(file));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        auto outcomes = decodePlist(r.out);
        if (!outcomes || !outcomes->isArray() || outcomes->size() != requests.size()) {
            ADD_FAILURE() << "no outcomes: " << r.out << r.err;
            return Value::Array(requests.size(), Value::dictionary({}));
        }
        return outcomes->asArray();
    }

    Value call(const std::string &as, const Value &one) { return calls(as, {one}).front(); }

    bool isMounted(const std::string &point)
    {
        return runCommand("findmnt -rn " + shellQuote(point)).ok();
    }

    // Root's volume and the member's own (ext2 images on loop devices), the
    // daemon started, and root's volume mounted by root through it.
    struct TwoVolumes
    {
        std::string theirs, mine, rootPoint;
    };
    void mountRootsVolumeBesideTheMembers(TwoVolumes &v)
    {
        ASSERT_TRUE(usePrivateMountNamespace().ok());
        v.theirs = attach(m_theirs, "root.img", 0, "mkfs.ext2 -q -F");
        v.mine = attach(m_mine, "mine.img", kNobody, "mkfs.ext2 -q -F");
        ASSERT_FALSE(v.theirs.empty());
        ASSERT_FALSE(v.mine.empty());
        ASSERT_GT(startDaemon(), 0);
        ASSERT_TRUE(waitForSocket());
        const Value rootMount = call("",
                                     request("mountMedia:",
                                             Value::dictionary({{"dev", v.theirs}}),
                                             UiCallback::MediaOperationDidComplete));
        ASSERT_EQ(rootMount["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(rootMount);
        v.rootPoint = rootMount["callback"]["path"].toString();
        m_mounted.push_back(v.rootPoint);
        ASSERT_TRUE(isMounted(v.rootPoint));
    }

    TempDir m_mine, m_theirs;
    std::vector<LoopDevice> m_loops;
    std::vector<std::string> m_mounted;
};

using Check = std::function<bool(const Value &answer)>;
const Check kMinusOne = [](const Value &a) { return a.toInt64(0) == -1; };
// An asynchronous start refused for the user's rights says so.
const Check kStartRefused = [](const Value &a) { return a.toInt64(0) == kStartNotPermitted; };
const Check kStarted = [](const Value &a) { return a.toInt64(-1) > 0; };
const Check kNotPermitted = [](const Value &a) { return a.toInt64(0) == EPERM; };
const Check kFailed = [](const Value &a) { return a["error"].toString() == "failed"; };
const Check kFileOpen = [](const Value &a) { return a["error"].toString() == "file_open"; };

} // namespace

TEST_F(DeviceRightsTest, AMemberGetsNothingOfAnotherUsersDeviceAndAllOfItsOwn)
{
    const std::string hfs = kNewfs + " -v Volume";
    const std::string theirs = attach(m_theirs, "root.img", 0, hfs);
    const std::string mine = attach(m_mine, "mine.img", kNobody, hfs);
    // Root's volume in the member's folder, which the member may read only.
    const std::string readable = attach(m_mine, "readable.img", 0, hfs);
    const std::string iconDevice = attach(m_mine, "icon.img", kNobody, hfs);
    ASSERT_FALSE(theirs.empty());
    ASSERT_FALSE(iconDevice.empty());
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(readable.empty());
    const std::string readableImage = m_mine.file("readable.img");
    ::chmod(readableImage.c_str(), 0644);
    const std::string readableBefore = sha256(readableImage);
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    const std::string theirImage = m_theirs.file("root.img");
    const std::string before = sha256(theirImage);
    const std::string copy = m_mine.file("copy.img");
    const Value sector = Value::data(std::string(512, 'X'));
    const Value icon = Value::data(std::string(3000, 'I'));

    auto on = [](const std::string &dev, Value::Dictionary more = {}) {
        more["dev"] = Value(dev);
        return Value(std::move(more));
    };
    struct Attempt
    {
        Value request;
        Check refused;
    } attempts[] = {
        {request("readSector:", on(theirs, {{"addr", 0}, {"size", 512}})), kFileOpen},
        {request("writeSector:", on(theirs, {{"addr", 0}, {"data", sector}})), kFileOpen},
        {request("openDevice:", on(theirs)), kMinusOne},
        {request("getPartitionTable:", on(theirs)),
         [](const Value &a) { return a["info"].toString() == "Can't open device"; }},
        {request("getHFSInfo:", on(theirs)),
         [](const Value &a) { return a.isDictionary() && a.asDictionary().empty(); }},
        {request("getHFSInfoSummary:", on(theirs)), kFailed},
        {request("probeMedia:", on(theirs)), kMinusOne},
        {request("SMARTStatusForMedia:", on(theirs)), kMinusOne},
        {request("contentNamesForMedia:", on(theirs)), kMinusOne},
        {request("startScan:", on(theirs)), kStartRefused},
        {request("startScan:", on(theirs, {{"spareBlks", true}})), kStartRefused},
        {request("startShred:", on(theirs, {{"numpasses", 1}})), kStartRefused},
        {request("startDuplicateDisk:", on(theirs, {{"destdev", copy}})), kStartRefused},
        {request("startDuplicateDisk:", on(mine, {{"destdev", theirs}})), kStartRefused},
        {request("startBenchTest:", on(theirs, {{"size", "1"}, {"type", "susread"}})),
         kStartRefused},
        {request("startResizeVolume:", on(theirs)), kStartRefused},
        {request("startFsckCheck:", on(theirs)), kStartRefused},
        {request("startFsckCheck:", on(theirs, {{"qfsck", true}})), kStartRefused},
        {request("startFsckRepair:", on(theirs)), kStartRefused},
        {request("startInitializeDisk:", on(theirs, {{"table_type", 1}})), kStartRefused},
        {request("volumeInit:", on(theirs, {{"type", "Apple_HFS"}, {"name", "Mine"}})), kFailed},
        {request("renameVolume:", on(theirs, {{"name", "Mine"}})), kFailed},
        {request("setVolumeIcon:", on(theirs, {{"icon", icon}})), kFailed},
        {request("setVolumeIcon:", on(readable, {{"icon", icon}})), kFailed},
        {request("setJournal:", on(theirs, {{"type", "enable"}})), kFailed},
        {request("initUUID:", on(theirs)), kFailed},
        {request("partitionCreate:",
                 on(theirs,
                    {{"name", "x"}, {"type", "Apple_HFS"}, {"start", 2048}, {"nblocks", 2048}})),
         kFailed},
        {request("partitionDelete:", on(theirs, {{"partition", 1}})), kFailed},
        {request("startRebuildPartitionTable:", on(theirs)), kStartRefused},
        {request("startBlockMove:",
                 on(theirs, {{"from", 0}, {"to", 4096}, {"nblocks", 8}, {"size", 512}})),
         kStartRefused},
        {request("startStripEmbeddingHFSVol:", on(theirs, {{"partition", 1}})), kStartRefused},
        {request("startDefragment:", on(theirs)), kStartRefused},
        {request("startBitmapLoad:", on(theirs)), kStartRefused},
        {request("mountMedia:", on(theirs)), kNotPermitted},
        {request("claimMedia:", on(theirs)), kNotPermitted},
        {request("ejectMedia:", on(theirs)), kNotPermitted},
    };
    Value::Array requests;
    for (const Attempt &a : attempts)
        requests.push_back(a.request);
    const Value::Array outcomes = calls(kMember, requests);
    for (size_t i = 0; i < std::size(attempts); ++i) {
        SCOPED_TRACE(attempts[i].request["op"].toString());
        const Value &answer = outcomes[i]["answer"];
        EXPECT_TRUE(attempts[i].refused(answer)) << *encodeXmlPlist(outcomes[i]);
    }
    EXPECT_EQ(sha256(theirImage), before);
    EXPECT_EQ(sha256(readableImage), readableBefore);
    EXPECT_FALSE(exists(copy));
    EXPECT_TRUE(exists("/sys/class/block/" + theirs + "/loop/backing_file"));
    EXPECT_TRUE(waitForLog("readSector: uid 65534 may not read " + theirs));

    // The same on the member's own image works.
    const Value::Array own = calls(
        kMember,
        {request("readSector:", on(mine, {{"addr", 1024}, {"size", 512}})),
         request("writeSector:", on(mine, {{"addr", 0}, {"data", sector}})),
         request("openDevice:", on(mine)),
         request("getPartitionTable:", on(mine)),
         request("getHFSInfo:", on(mine)),
         request("probeMedia:", on(mine), UiCallback::MediaProbeDidEnd),
         request("contentNamesForMedia:", on(mine), UiCallback::MediaContentDidEnd),
         request("startFsckCheck:", on(mine), UiCallback::EndAsyncCommand),
         request("startScan:", on(mine), UiCallback::EndAsyncCommand),
         request("startShred:", on(mine, {{"numpasses", 1}}), UiCallback::EndAsyncCommand)});
    EXPECT_EQ(own[0]["answer"]["error"].toString(), "") << *encodeXmlPlist(own[0]);
    const Value &header = own[0]["answer"]["data"];
    ASSERT_TRUE(header.isData());
    EXPECT_EQ(std::string(header.asData().begin(), header.asData().begin() + 2), "H+");
    EXPECT_EQ(own[1]["answer"]["error"].toString(), "") << *encodeXmlPlist(own[1]);
    EXPECT_GT(own[2]["answer"].toInt64(), 0);
    EXPECT_NE(own[3]["answer"]["info"].toString(), "Can't open device");
    EXPECT_FALSE(own[4]["answer"].asDictionary().empty());
    EXPECT_EQ(own[5]["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(own[5]);
    EXPECT_GT(own[6]["answer"].toInt64(), 0);
    for (int i : {7, 8, 9}) {
        SCOPED_TRACE(own[size_t(i)]["callback"].toString());
        EXPECT_TRUE(own[size_t(i)]["callback"].isDictionary()) << *encodeXmlPlist(own[size_t(i)]);
        EXPECT_EQ(own[size_t(i)]["callback"]["error"].toString(), "")
            << *encodeXmlPlist(own[size_t(i)]);
    }

    // A custom icon on its own volume: under its own claim only.
    const std::string iconImage = m_mine.file("icon.img");
    const std::string unclaimed = sha256(iconImage);
    const Value::Array iconed
        = calls(kMember,
                {request("setVolumeIcon:", on(iconDevice, {{"icon", icon}})),
                 request("claimMedia:", on(iconDevice), UiCallback::MediaOperationDidComplete),
                 request("setVolumeIcon:", on(iconDevice, {{"icon", icon}}))});
    EXPECT_EQ(iconed[0]["answer"]["info"].toString(), "The disk is not claimed for this change.")
        << *encodeXmlPlist(iconed[0]);
    EXPECT_EQ(iconed[1]["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(iconed[1]);
    EXPECT_EQ(iconed[2]["answer"]["error"].toString(), "") << *encodeXmlPlist(iconed[2]);
    EXPECT_NE(sha256(iconImage), unclaimed);
    auto verifier = hfsbuild::Verifier::open(iconImage);
    ASSERT_TRUE(verifier.ok());
    EXPECT_TRUE(verifier->verify().empty()) << verifier->table();
    const auto *file = verifier->find("/.VolumeIcon.icns");
    ASSERT_TRUE(file);
    auto bytes = verifier->readFork(*file, hfsbuild::kForkData);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), std::string(3000, 'I'));
}

TEST_F(DeviceRightsTest, TheGroupIsJudgedByThePeersOwnGroups)
{
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    // nobody belongs to "nogroup" in the user database; what counts is the
    // groups its process has.
    struct Case
    {
        const char *what;
        std::string as;
        bool served;
    } cases[] = {
        {"primary group", kMember, true},
        {"supplementary group", "setpriv --reuid=65534 --regid=4242 --groups=65534 ", true},
        {"neither", "setpriv --reuid=65534 --regid=4242 --clear-groups ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = runCommand(c.as + shellQuote(KR_DAEMON_PROBE) + " " + shellQuote(m_socket)
                            + " getpid");
        EXPECT_EQ(r.status, c.served ? 0 : 2) << r.out << r.err;
    }
}

TEST_F(DeviceRightsTest, TheSystemsAuthorityDecidesWhatTheRightsDoNot)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto polkit = std::make_unique<FakePolkit>(bus.address());
    ASSERT_TRUE(polkit->ok());
    m_systemBus = bus.address();
    const std::string theirs = attach(m_theirs, "root.img", 0, "");
    ASSERT_FALSE(theirs.empty());
    const std::string image = m_theirs.file("root.img");
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    const Value read
        = request("readSector:", Value::dictionary({{"dev", theirs}, {"addr", 0}, {"size", 512}}));
    const Value write = request(
        "writeSector:",
        Value::dictionary(
            {{"dev", theirs}, {"addr", 0}, {"data", Value::data(std::string(512, 'A'))}}));

    // Denied, or authentication not given: refused, nothing written.
    const std::string before = sha256(image);
    for (auto answer : {FakePolkit::Answer::Deny, FakePolkit::Answer::Challenge}) {
        polkit->setAnswer(answer);
        EXPECT_EQ(call(kMember, read)["answer"]["error"].toString(), "file_open");
        EXPECT_EQ(call(kMember, write)["answer"]["error"].toString(), "file_open");
    }
    EXPECT_EQ(sha256(image), before);

    // Granted: read and written as asked, for this process and action.
    polkit->setAnswer(FakePolkit::Answer::Grant);
    const Value::Array granted = calls(kMember, {read, write});
    EXPECT_EQ(granted[0]["answer"]["error"].toString(), "");
    EXPECT_EQ(granted[1]["answer"]["error"].toString(), "");
    EXPECT_EQ(runCommand("head -c 512 " + shellQuote(image)).out, std::string(512, 'A'));
    const auto questions = polkit->questions();
    ASSERT_EQ(questions.size(), 6u);
    for (const auto &q : questions) {
        EXPECT_EQ(q.subjectKind, "unix-process");
        EXPECT_EQ(q.uid, int32_t(kNobody));
        EXPECT_GT(q.pid, 0u);
        EXPECT_GT(q.startTime, 0u);
        EXPECT_EQ(q.flags, 1u); // the user may be asked to authenticate
        EXPECT_EQ(q.details.at("device"), "/dev/" + theirs);
    }
    EXPECT_EQ(questions[4].action, "com.quenmoor.korvane.read-device");
    EXPECT_EQ(questions[5].action, "com.quenmoor.korvane.change-device");
    // What the administrator is asked names the device.
    for (const auto &q : questions) {
        SCOPED_TRACE(q.action);
        const std::string message = polkitMessage(q.action, q.details);
        EXPECT_NE(message.find("/dev/" + theirs), std::string::npos) << message;
        EXPECT_EQ(message.find("$("), std::string::npos) << message;
    }
    EXPECT_EQ(questions[4].pid, questions[5].pid);
    // Root and the caller's own rights never ask.
    EXPECT_EQ(calls("", {read}).front()["answer"]["error"].toString(), "");
    EXPECT_EQ(polkit->questions().size(), 6u);

    // No authority on the bus: refused.
    polkit.reset();
    EXPECT_EQ(call(kMember, read)["answer"]["error"].toString(), "file_open");
    EXPECT_TRUE(waitForLog("read-device for /dev/" + theirs + ": no authority"));
}

namespace {

// A client process of the member run on a thread of the test, so that the
// test goes on while the daemon keeps the client's requests waiting.
class Background
{
public:
    // Runs the probe in `mode` ("calls" or "together") with `requests`,
    // written to `file`.
    Background(const std::string &socket,
               const std::string &file,
               const std::string &mode,
               const Value::Array &requests)
        : m_count(requests.size())
    {
        EXPECT_TRUE(writeFileAtomic(file, *encodeXmlPlist(Value(requests)), 0644));
        ::chmod(file.c_str(), 0644);
        m_thread = std::thread([this, socket, file, mode] {
            m_result = runCommand(kMember + shellQuote(KR_DAEMON_PROBE) + " " + shellQuote(socket)
                                  + " " + mode + " " + shellQuote(file));
            m_done = true;
        });
    }
    ~Background()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    bool done() const { return m_done; }
    // Waits for the client's end; one outcome per request.
    Value::Array outcomes()
    {
        m_thread.join();
        EXPECT_EQ(m_result.status, 0) << m_result.out << m_result.err;
        auto outcomes = decodePlist(m_result.out);
        if (!outcomes || !outcomes->isArray() || outcomes->size() != m_count) {
            ADD_FAILURE() << "no outcomes: " << m_result.out << m_result.err;
            return Value::Array(m_count, Value::dictionary({}));
        }
        return outcomes->asArray();
    }

private:
    size_t m_count;
    std::atomic<bool> m_done{false};
    CommandResult m_result;
    std::thread m_thread;
};

} // namespace

TEST_F(DeviceRightsTest, ARequestWaitingForTheAuthorityHoldsUpNobodyAndLendsItsAnswerToNobody)
{
    KR_REQUIRE_PROGRAM("dbus-daemon");
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    FakePolkit polkit(bus.address());
    ASSERT_TRUE(polkit.ok());
    polkit.setHolding(true);
    m_systemBus = bus.address();
    const std::string theirs = attach(m_theirs, "root.img", 0, "");
    const std::string mine = attach(m_mine, "mine.img", kNobody, "");
    ASSERT_FALSE(theirs.empty());
    ASSERT_FALSE(mine.empty());
    const std::string image = m_theirs.file("root.img");
    const std::string before = sha256(image);
    ASSERT_GT(startDaemon(), 0);
    auto root = connectFrontEnd();
    ASSERT_TRUE(root);
    auto on = [](const std::string &dev, Value::Dictionary more = {}) {
        more["dev"] = Value(dev);
        return Value(std::move(more));
    };
    auto write = [&](char fill) {
        return request("writeSector:",
                       on(theirs, {{"addr", 0}, {"data", Value::data(std::string(512, fill))}}));
    };

    // One client sends two writes of root's disk at once: the first waits
    // for the authority, the other behind it.
    Background first(m_socket, m_root.file("first.plist"), "together", {write('A'), write('A')});
    ASSERT_TRUE(polkit.waitForQuestions(1));

    // Meanwhile another client of the same user works on its own disk, and
    // root claims the disk the first one waits for.
    const Value::Array own
        = calls(kMember,
                {request("readSector:", on(mine, {{"addr", 0}, {"size", 512}})),
                 request("writeSector:",
                         on(mine, {{"addr", 0}, {"data", Value::data(std::string(512, 'M'))}})),
                 Value::dictionary({{"op", "getPID"}})});
    EXPECT_EQ(own[0]["answer"]["error"].toString(), "") << *encodeXmlPlist(own[0]);
    EXPECT_EQ(own[1]["answer"]["error"].toString(), "") << *encodeXmlPlist(own[1]);
    EXPECT_GT(own[2]["answer"].toInt64(), 0);
    EXPECT_EQ(runCommand("head -c 512 " + shellQuote(m_mine.file("mine.img"))).out,
              std::string(512, 'M'));
    EXPECT_EQ(root->call("claimMedia:", {on(theirs)}, 30s).valueOr(Value()).toInt64(-1), 0);
    const auto claimed = waitFor(UiCallback::MediaOperationDidComplete);
    ASSERT_TRUE(claimed);
    EXPECT_EQ((*claimed)["status"].toInt64(-1), 0);
    EXPECT_FALSE(first.done());

    // The first write is allowed (and then finds root's claim); the second
    // asks for itself.
    polkit.answer(0, FakePolkit::Answer::Grant);
    ASSERT_TRUE(polkit.waitForQuestions(2));
    auto questions = polkit.questions();
    EXPECT_EQ(questions[1].pid, questions[0].pid);
    EXPECT_EQ(questions[1].action, questions[0].action);

    // Another client asks for the same, just allowed, write: a question of
    // its own, and its own answer.
    Background second(m_socket, m_root.file("second.plist"), "calls", {write('B')});
    ASSERT_TRUE(polkit.waitForQuestions(3));
    questions = polkit.questions();
    EXPECT_NE(questions[2].pid, questions[0].pid);
    EXPECT_EQ(questions[2].action, questions[0].action);
    polkit.answer(2, FakePolkit::Answer::Deny);
    const Value::Array secondOutcomes = second.outcomes();
    EXPECT_EQ(secondOutcomes[0]["answer"]["error"].toString(), "file_open")
        << *encodeXmlPlist(secondOutcomes[0]);
    EXPECT_TRUE(waitForLog("change-device for /dev/" + theirs + ": denied"));

    // The first client's writes, though allowed, do not pass root's claim.
    EXPECT_FALSE(first.done());
    polkit.answer(1, FakePolkit::Answer::Grant);
    const Value::Array firstOutcomes = first.outcomes();
    for (const Value &outcome : firstOutcomes)
        EXPECT_EQ(outcome["answer"]["error"].toString(), "file_open") << *encodeXmlPlist(outcome);
    EXPECT_TRUE(waitForLog("change-device for /dev/" + theirs + ": granted"));
    EXPECT_EQ(sha256(image), before);
    EXPECT_EQ(polkit.questions().size(), 3u);
    for (const auto &q : polkit.questions())
        EXPECT_EQ(q.details.at("device"), "/dev/" + theirs);

    // Once root lets go of the disk, the same allowed write goes through.
    EXPECT_EQ(root->call("releaseClaimOnMedia:", {on(theirs)}, 30s).valueOr(Value()).toInt64(-1),
              0);
    polkit.setHolding(false);
    polkit.setAnswer(FakePolkit::Answer::Grant);
    EXPECT_EQ(call(kMember, write('C'))["answer"]["error"].toString(), "");
    EXPECT_EQ(runCommand("head -c 512 " + shellQuote(image)).out, std::string(512, 'C'));
    // Callbacks still on their way find no handler once the test is gone.
    root->setCallbackHandler({});
    root->close();
}

TEST_F(DeviceRightsTest, MountsAreTakenDownOnlyByTheUserTheyWereMadeFor)
{
    KR_REQUIRE_PROGRAM("mkfs.ext2");
    KR_REQUIRE_PROGRAM("findmnt");
    // Root's volume, mounted by root through the daemon.
    TwoVolumes volumes;
    ASSERT_NO_FATAL_FAILURE(mountRootsVolumeBesideTheMembers(volumes));
    const auto &[theirs, mine, rootPoint] = volumes;
    const std::string outcome = UiCallback::MediaOperationDidComplete;
    auto on = [](const std::string &dev) { return Value::dictionary({{"dev", dev}}); };

    // The member's own volume, mounted by the member; a second mount of the
    // same volume in a folder of its own is refused.
    const std::string folder = m_mine.file("again");
    ASSERT_TRUE(makeDirectories(folder));
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    const Value::Array mounted = calls(
        kMember,
        {request("mountMedia:", on(mine), outcome),
         request("mountMedia:", Value::dictionary({{"dev", mine}, {"path", folder}}), outcome)});
    ASSERT_EQ(mounted[0]["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(mounted[0]);
    const std::string minePoint = mounted[0]["callback"]["path"].toString();
    m_mounted.push_back(minePoint);
    EXPECT_EQ(mounted[1]["callback"]["status"].toInt64(), posixStatus(EBUSY));
    EXPECT_FALSE(isMounted(folder));

    // Root's mount stays whatever the member asks.
    const Value::Array refused
        = calls(kMember,
                {request("unmountMedia:", on(theirs)),
                 request("unmountMedia:",
                         Value::dictionary({{"dev", theirs}, {"force", true}, {"eject", true}})),
                 request("ejectMedia:", on(theirs))});
    for (const Value &r : refused)
        EXPECT_EQ(r["answer"].toInt64(), EPERM) << *encodeXmlPlist(r);
    EXPECT_TRUE(isMounted(rootPoint));
    EXPECT_TRUE(exists("/sys/class/block/" + theirs + "/loop/backing_file"));

    // Its own it takes down, also after the daemon has started anew.
    for (pid_t pid : m_daemons)
        ::kill(pid, SIGTERM);
    for (pid_t pid : std::vector<pid_t>(m_daemons))
        EXPECT_GE(waitExit(pid, 10s), 0);
    ASSERT_TRUE(isMounted(minePoint));
    ASSERT_GT(startDaemon(), 0);
    ASSERT_TRUE(waitForSocket());
    const Value down = call(kMember, request("unmountMedia:", on(mine), outcome));
    EXPECT_EQ(down["answer"].toInt64(-1), 0) << *encodeXmlPlist(down);
    EXPECT_EQ(down["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(down);
    EXPECT_FALSE(isMounted(minePoint));
    EXPECT_TRUE(isMounted(rootPoint));
}

// A member's volume mounted in the member's own folder, held busy when the
// member asks for its unmount. While the daemon tries again, the member
// renames the folder that holds the mount point and links its old name to
// the folder of root's mount point (named as the member's is): the daemon
// takes down the member's volume where it now lies, never root's.
TEST_F(DeviceRightsTest, AMembersUnmountStaysOnItsMountWhenTheMemberSwapsItsFolder)
{
    KR_REQUIRE_PROGRAM("mkfs.ext2");
    KR_REQUIRE_PROGRAM("findmnt");
    TwoVolumes volumes;
    ASSERT_NO_FATAL_FAILURE(mountRootsVolumeBesideTheMembers(volumes));
    const auto &[theirs, mine, rootPoint] = volumes;
    const std::string outcome = UiCallback::MediaOperationDidComplete;
    auto on = [](const std::string &dev) { return Value::dictionary({{"dev", dev}}); };

    const std::string own = m_mine.file("own"), moved = m_mine.file("moved");
    const std::string place = paths::join(own, paths::baseName(rootPoint));
    ASSERT_TRUE(makeDirectories(place));
    for (const std::string &folder : {own, place})
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    const Value mounted = call(
        kMember,
        request("mountMedia:", Value::dictionary({{"dev", mine}, {"path", place}}), outcome));
    ASSERT_EQ(mounted["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(mounted);
    m_mounted.push_back(place);
    m_mounted.push_back(paths::join(moved, paths::baseName(rootPoint)));

    const std::string busyLine = "unmount of " + mine + ": busy, trying again";
    auto busyLines = [&] { return logCount(busyLine); };
    auto asMember = [](const std::string &command) {
        return runCommand(kMember + "sh -c " + shellQuote(command));
    };
    // The daemon tries again for a moment only: when the swap comes after
    // it gave up (a loaded machine), the folders go back and the member
    // asks again.
    int64_t status = -1;
    for (int round = 0; status != 0 && round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        UniqueFd hold(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(hold);
        const size_t before = busyLines();
        std::atomic<bool> swapped{false};
        std::thread swapper([&] {
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (busyLines() == before && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(10ms);
            swapped = asMember("mv " + shellQuote(own) + " " + shellQuote(moved) + " && ln -s "
                               + shellQuote(paths::dirName(rootPoint)) + " " + shellQuote(own))
                          .ok();
            hold.reset();
        });
        const Value down = call(kMember, request("unmountMedia:", on(mine), outcome));
        swapper.join();
        ASSERT_TRUE(swapped) << logText();
        EXPECT_EQ(down["answer"].toInt64(-1), 0) << *encodeXmlPlist(down);
        ASSERT_TRUE(isMounted(rootPoint)) << "root's volume was taken down";
        status = down["callback"]["status"].toInt64(-1);
        if (status != 0) {
            ASSERT_TRUE(asMember("rm " + shellQuote(own) + " && mv " + shellQuote(moved) + " "
                                 + shellQuote(own))
                            .ok());
        }
    }
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(isMounted(paths::join(moved, paths::baseName(rootPoint))));
    EXPECT_TRUE(isMounted(rootPoint));
}

TEST_F(DeviceRightsTest, ASectorReadLargerThanAFrameIsRefusedAndTheConnectionStays)
{
    const std::string dev = attach(m_theirs, "root.img", 0, "");
    ASSERT_FALSE(dev.empty());
    ASSERT_GT(startDaemon(), 0);
    auto conn = connectFrontEnd();
    ASSERT_TRUE(conn);
    auto read = [&](int64_t size) {
        return conn->call(
            "readSector:", {Value::dictionary({{"dev", dev}, {"addr", 0}, {"size", size}})}, 20s);
    };
    auto whole = read(4 << 20);
    ASSERT_TRUE(whole) << whole.error().describe();
    EXPECT_EQ((*whole)["error"].toString(), "file_read");
    // The largest read that fits comes whole, on the same connection.
    auto largest = read((4 << 20) - (64 << 10));
    ASSERT_TRUE(largest) << largest.error().describe();
    EXPECT_EQ((*largest)["error"].toString(), "");
    EXPECT_EQ((*largest)["data"].asData().size(), size_t((4 << 20) - (64 << 10)));
}

TEST_F(DeviceRightsTest, AVolumeNameIsNeverTakenForAnOption)
{
    KR_REQUIRE_PROGRAM("mkfs.fat");
    KR_REQUIRE_PROGRAM("fatlabel");
    KR_REQUIRE_PROGRAM("blkid");
    const std::string fat = attach(m_theirs, "fat.img", 0, "mkfs.fat -n KEEP");
    ASSERT_FALSE(fat.empty());
    const bool haveExfat = runCommand("command -v mkfs.exfat && command -v exfatlabel").ok();
    const std::string exfat
        = haveExfat ? attach(m_theirs, "exfat.img", 0, "mkfs.exfat -L KEEP") : "";
    ASSERT_GT(startDaemon(), 0);
    auto conn = connectFrontEnd();
    ASSERT_TRUE(conn);
    auto rename = [&](const std::string &dev, const std::string &name) {
        auto r
            = conn->call("renameVolume:", {Value::dictionary({{"dev", dev}, {"name", name}})}, 20s);
        EXPECT_TRUE(r) << r.error().describe();
        return r ? *r : Value();
    };
    // fatlabel's "-r" would clear the label.
    const Value fatAnswer = rename(fat, "-r");
    EXPECT_FALSE(fatAnswer.contains("error")) << *encodeXmlPlist(fatAnswer);
    EXPECT_EQ(blkid("/dev/" + fat)["LABEL"], "-r");
    if (haveExfat) {
        // exfatlabel has no "--": such a name is refused, the label stays.
        EXPECT_EQ(rename(exfat, "-i")["error"].toString(), "failed");
        EXPECT_EQ(blkid("/dev/" + exfat)["LABEL"], "KEEP");
    }
}

// Refusing a device's mounts hides it from every user's desktop: a member
// may refuse only what it may change. Its refusal of root's disk is
// refused and writes no rule; its own disk it refuses and lifts as before.
TEST_F(DeviceRightsTest, AMemberRefusesMountsOnlyOfDevicesItMayChange)
{
    const std::string theirs = attach(m_theirs, "root.img", 0, "");
    const std::string mine = attach(m_mine, "mine.img", kNobody, "");
    ASSERT_FALSE(theirs.empty());
    ASSERT_FALSE(mine.empty());
    ASSERT_GT(startDaemon(), 0);
    auto root = connectFrontEnd();
    ASSERT_TRUE(root);
    auto refusal = [](const std::string &dev, bool refused) {
        return request("setMountRefused:", Value::dictionary({{"dev", dev}, {"refused", refused}}));
    };
    const Value::Array answers = calls(kMember,
                                       {refusal(theirs, true),
                                        refusal(theirs, false),
                                        refusal(mine, true),
                                        refusal(mine, false),
                                        refusal(mine, true)});
    EXPECT_EQ(answers[0]["answer"].toInt64(-1), EPERM) << *encodeXmlPlist(answers[0]);
    // Nothing of its own to lift.
    EXPECT_EQ(answers[1]["answer"].toInt64(-1), EINVAL) << *encodeXmlPlist(answers[1]);
    for (size_t i : {2, 3, 4})
        EXPECT_EQ(answers[i]["answer"].toInt64(-1), 0) << *encodeXmlPlist(answers[i]);
    EXPECT_FALSE(exists(mountRefusalRulePath(theirs)));
    EXPECT_TRUE(waitForLog("setMountRefused: uid 65534 may not change " + theirs));
    EXPECT_TRUE(root->call("getPID", {}, 1s));

    // Root refuses root's disk.
    auto refused = root->call(
        "setMountRefused:", {Value::dictionary({{"dev", theirs}, {"refused", true}})}, 20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->toInt64(-1), 0);
    EXPECT_TRUE(exists(mountRefusalRulePath(theirs)));
}

namespace {

// Waits (a minute at most) for the daemon's test pause in `folder` and
// answers its line; resume() lets the daemon go on.
class DaemonPause
{
public:
    explicit DaemonPause(const std::string &folder)
        : m_folder(folder)
    {
        EXPECT_TRUE(makeDirectories(folder));
        EXPECT_EQ(::mkfifo((folder + "/paused").c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo((folder + "/resume").c_str(), 0600), 0);
        // Open for reading and writing: never an end before the daemon came.
        m_paused.reset(::open((folder + "/paused").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }

    std::string waitPaused()
    {
        std::string line;
        char c = 0;
        while (m_paused && (line.empty() || line.back() != '\n')) {
            pollfd p{m_paused.get(), POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0)
                break;
            const ssize_t n = ::read(m_paused.get(), &c, 1);
            if (n == 1)
                line += c;
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
        return stringByTrimmingWhitespace(line);
    }

    // The daemon waits for a writer to come and go.
    void resume() { UniqueFd out(::open((m_folder + "/resume").c_str(), O_WRONLY | O_CLOEXEC)); }

private:
    std::string m_folder;
    UniqueFd m_paused;
};

// How many times `text` stands in the file (its raw bytes).
int occurrences(const std::string &file, const std::string &text)
{
    return std::atoi(
        runCommand("grep -c -a " + shellQuote(text) + " " + shellQuote(file)).out.c_str());
}

// Writes lines of `marker` into a file on the volume at `point`, then
// deletes it: its data stays in the volume's free space.
bool leaveInFreeSpace(const std::string &point, const std::string &marker)
{
    return runCommand("for i in $(seq 400); do echo " + marker + "-pad; done > "
                      + shellQuote(point + "/gone") + " && sync && rm "
                      + shellQuote(point + "/gone") + " && sync")
        .ok();
}

} // namespace

// A member erases the free space of its own volume, mounted in its own
// folder. Once the daemon has checked the request, the member renames the
// folder that holds the mount point and links its old name to the folder of
// root's mount point (named as the member's is). The erase fills and
// erases the member's volume, the mount the daemon pinned, never root's.
TEST_F(DeviceRightsTest, AMembersFreeSpaceEraseStaysOnItsVolumeWhenItsFolderIsSwapped)
{
    KR_REQUIRE_PROGRAM("mkfs.ext2");
    KR_REQUIRE_PROGRAM("findmnt");
    const std::string pauseFolder = m_root.file("pause");
    DaemonPause pause(pauseFolder);
    m_daemonEnvironment.push_back("KORVANE_TEST_SHRED_PAUSE=" + pauseFolder);
    TwoVolumes volumes;
    ASSERT_NO_FATAL_FAILURE(mountRootsVolumeBesideTheMembers(volumes));
    const auto &[theirs, mine, rootPoint] = volumes;
    auto root = connectFrontEnd();
    ASSERT_TRUE(root);

    const std::string own = m_mine.file("own"), moved = m_mine.file("moved");
    const std::string place = paths::join(own, paths::baseName(rootPoint));
    ASSERT_TRUE(makeDirectories(place));
    for (const std::string &folder : {own, place})
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    const Value mounted = call(kMember,
                               request("mountMedia:",
                                       Value::dictionary({{"dev", mine}, {"path", place}}),
                                       UiCallback::MediaOperationDidComplete));
    ASSERT_EQ(mounted["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(mounted);
    m_mounted.push_back(place);
    m_mounted.push_back(paths::join(moved, paths::baseName(rootPoint)));

    const std::string marker = "KORVANE-FREE-SPACE-5d2c7a91";
    const std::string rootImage = m_theirs.file("root.img"), myImage = m_mine.file("mine.img");
    ASSERT_TRUE(writeFileAtomic(rootPoint + "/kept", std::string(100000, 'K')));
    ASSERT_TRUE(leaveInFreeSpace(rootPoint, marker));
    ASSERT_TRUE(leaveInFreeSpace(place, marker));
    ASSERT_GE(occurrences(rootImage, marker), 400);
    ASSERT_GE(occurrences(myImage, marker), 400);
    const std::string kept = sha256(rootPoint + "/kept");

    Background erase(
        m_socket,
        m_root.file("erase.plist"),
        "calls",
        {request("startShred:",
                 Value::dictionary({{"dev", mine}, {"freeSpace", "YES"}, {"numpasses", 0}}),
                 UiCallback::EndAsyncCommand)});
    ASSERT_EQ(pause.waitPaused(), "paused " + place);
    auto asMember = [](const std::string &command) {
        return runCommand(kMember + "sh -c " + shellQuote(command));
    };
    const CommandResult swapped
        = asMember("mv " + shellQuote(own) + " " + shellQuote(moved) + " && ln -s "
                   + shellQuote(paths::dirName(rootPoint)) + " " + shellQuote(own));
    pause.resume();
    ASSERT_TRUE(swapped.ok()) << swapped.err;
    EXPECT_TRUE(root->call("getPID", {}, 1s));
    const Value::Array outcome = erase.outcomes();
    EXPECT_GT(outcome[0]["answer"].toInt64(-1), 0) << *encodeXmlPlist(outcome[0]);
    EXPECT_EQ(outcome[0]["callback"]["error"].toString("?"), "") << *encodeXmlPlist(outcome[0]);
    EXPECT_TRUE(root->call("getPID", {}, 1s));

    EXPECT_GE(occurrences(rootImage, marker), 400) << "root's free space was erased";
    EXPECT_EQ(sha256(rootPoint + "/kept"), kept);
    EXPECT_FALSE(exists(rootPoint + "/.E5F8C546-2E16-42D1-8240-B136BA2878B3"));
    EXPECT_EQ(occurrences(myImage, marker), 0) << "the member's free space was not erased";
    EXPECT_TRUE(isMounted(rootPoint));
}

namespace {

// A disk image of two partitions on a loop device. Its clean-up unmounts
// what is mounted from it and detaches only devices that still serve its
// image: after an eject the number may already be another test's.
class PartitionedImage
{
public:
    explicit PartitionedImage(const std::string &image, uid_t owner)
        : m_image(image)
    {
        EXPECT_TRUE(makeSparseImage(image, 16 << 20).ok());
        auto table
            = runCommand("printf 'label: gpt\\n,4MiB\\n,4MiB\\n' | sfdisk -q " + shellQuote(image));
        EXPECT_TRUE(table.ok()) << table.err;
        EXPECT_EQ(::chown(image.c_str(), owner, owner), 0);
        ::chmod(image.c_str(), 0600);
        auto attached = runCommand("losetup --find --show " + shellQuote(image));
        if (!attached.ok()) {
            ADD_FAILURE() << attached.err;
            return;
        }
        m_disk = paths::baseName(stringByTrimmingWhitespace(attached.out));
        EXPECT_TRUE(runCommand("partx -a /dev/" + m_disk).ok());
        for (int i = 0; i < 1000 && !(exists(partition(1)) && exists(partition(2))); ++i)
            std::this_thread::sleep_for(10ms);
        for (int n : {1, 2}) {
            auto made = runCommand("mkfs.ext2 -q " + shellQuote(partition(n)));
            EXPECT_TRUE(made.ok()) << made.err;
        }
    }
    ~PartitionedImage()
    {
        std::istringstream devices(runCommand("losetup -n -O NAME -j " + shellQuote(m_image)).out);
        for (std::string dev; devices >> dev;) {
            std::istringstream points(
                runCommand("findmnt -rn -o TARGET -S " + shellQuote(dev + "p1")
                           + "; findmnt -rn -o TARGET -S " + shellQuote(dev + "p2"))
                    .out);
            for (std::string point; std::getline(points, point);)
                runCommand("umount -l " + shellQuote(point));
            runCommand("partx -d " + shellQuote(dev));
            runCommand("losetup -d " + shellQuote(dev));
        }
    }

    const std::string &disk() const { return m_disk; }
    std::string partitionName(int n) const { return m_disk + "p" + std::to_string(n); }
    std::string partition(int n) const { return "/dev/" + partitionName(n); }
    bool attached() const
    {
        return !m_disk.empty()
               && runCommand("losetup -n -O NAME -j " + shellQuote(m_image)).out.find(m_disk)
                      != std::string::npos;
    }

private:
    std::string m_image;
    std::string m_disk;
};

} // namespace

// Ejecting takes the whole disk with every partition on it. A member who may
// change one partition of root's disk (its node is the member's, as a device
// manager may give a user one partition) mounts and unmounts that one, but
// does not eject the disk with root's other partition; its own disk it
// ejects.
TEST_F(DeviceRightsTest, AMembersEjectLeavesADiskWithAPartitionOfAnotherUser)
{
    KR_REQUIRE_PROGRAM("sfdisk");
    KR_REQUIRE_PROGRAM("partx");
    KR_REQUIRE_PROGRAM("mkfs.ext2");
    KR_REQUIRE_PROGRAM("findmnt");
    ASSERT_TRUE(usePrivateMountNamespace().ok());
    PartitionedImage theirs(m_theirs.file("root.img"), 0);
    PartitionedImage mine(m_mine.file("mine.img"), kNobody);
    ASSERT_FALSE(theirs.disk().empty());
    ASSERT_FALSE(mine.disk().empty());
    const std::string given = theirs.partition(1);
    struct GiveBack
    {
        std::string node;
        struct stat before
        {};
        ~GiveBack()
        {
            if (::chown(node.c_str(), before.st_uid, before.st_gid) == 0)
                ::chmod(node.c_str(), before.st_mode & 07777);
        }
    } giveBack{given};
    ASSERT_EQ(::stat(given.c_str(), &giveBack.before), 0);
    ASSERT_EQ(::chown(given.c_str(), kNobody, kNobody), 0);
    ::chmod(given.c_str(), 0660);

    ASSERT_GT(startDaemon(), 0);
    auto root = connectFrontEnd();
    ASSERT_TRUE(root);
    const std::string outcome = UiCallback::MediaOperationDidComplete;
    auto on = [](const std::string &dev, Value::Dictionary more = {}) {
        more["dev"] = Value(dev);
        return Value(std::move(more));
    };
    const std::string rootsBefore = sha256(theirs.partition(2));
    const Value::Array attempts
        = calls(kMember,
                {request("mountMedia:", on(theirs.partitionName(1)), outcome),
                 request("ejectMedia:", on(theirs.partitionName(1))),
                 request("unmountMedia:", on(theirs.partitionName(1), {{"eject", true}})),
                 request("ejectMedia:", on(theirs.disk()))});
    ASSERT_EQ(attempts[0]["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(attempts[0]);
    const std::string point = attempts[0]["callback"]["path"].toString();
    for (size_t i : {1, 2, 3})
        EXPECT_EQ(attempts[i]["answer"].toInt64(-1), EPERM) << *encodeXmlPlist(attempts[i]);
    EXPECT_TRUE(root->call("getPID", {}, 1s));
    EXPECT_TRUE(theirs.attached());
    EXPECT_TRUE(exists(theirs.partition(2)));
    EXPECT_TRUE(isMounted(point));
    EXPECT_EQ(sha256(theirs.partition(2)), rootsBefore);

    // Its own mount it takes down; its own disk it ejects.
    const Value::Array own = calls(kMember,
                                   {request("unmountMedia:", on(theirs.partitionName(1)), outcome),
                                    request("mountMedia:", on(mine.partitionName(1)), outcome),
                                    request("ejectMedia:", on(mine.partitionName(1)), outcome)});
    EXPECT_EQ(own[0]["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(own[0]);
    EXPECT_FALSE(isMounted(point));
    EXPECT_EQ(own[1]["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(own[1]);
    EXPECT_EQ(own[2]["answer"].toInt64(-1), 0) << *encodeXmlPlist(own[2]);
    EXPECT_EQ(own[2]["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(own[2]);
    EXPECT_FALSE(mine.attached());
    EXPECT_TRUE(theirs.attached());
}

// The place a member names for its mount is reached with the member's own
// rights: below a folder it may not search, every place answers the same
// refusal, whether nothing is there, root's empty or full folder, a file, or
// a folder the member owns; nothing is mounted there. Its own folder it
// mounts on.
TEST_F(DeviceRightsTest, AMountPlaceTellsAMemberNothingOfFoldersItMayNotSearch)
{
    KR_REQUIRE_PROGRAM("mkfs.ext2");
    KR_REQUIRE_PROGRAM("findmnt");
    ASSERT_TRUE(usePrivateMountNamespace().ok());
    const std::string mine = attach(m_mine, "mine.img", kNobody, "mkfs.ext2 -q -F");
    ASSERT_FALSE(mine.empty());
    // Root's folder, which the member cannot enter.
    ASSERT_TRUE(makeDirectories(m_theirs.file("empty")));
    ASSERT_TRUE(makeDirectories(m_theirs.file("full")));
    ASSERT_TRUE(writeFileAtomic(m_theirs.file("full/secret"), std::string("root's")));
    ASSERT_TRUE(writeFileAtomic(m_theirs.file("file"), std::string("root's")));
    ASSERT_TRUE(makeDirectories(m_theirs.file("members")));
    ASSERT_EQ(::chown(m_theirs.file("members").c_str(), kNobody, kNobody), 0);
    ASSERT_GT(startDaemon(), 0);
    auto root = connectFrontEnd();
    ASSERT_TRUE(root);

    const std::string places[] = {m_theirs.file("missing"),
                                  m_theirs.file("empty"),
                                  m_theirs.file("full"),
                                  m_theirs.file("file"),
                                  m_theirs.file("members")};
    Value::Array requests;
    for (const std::string &place : places)
        requests.push_back(request("mountMedia:",
                                   Value::dictionary({{"dev", mine}, {"path", place}}),
                                   UiCallback::MediaOperationDidComplete));
    const Value::Array outcomes = calls(kMember, requests);
    for (size_t i = 0; i < std::size(places); ++i) {
        SCOPED_TRACE(places[i]);
        EXPECT_EQ(outcomes[i]["callback"]["status"].toInt64(-1), posixStatus(EACCES))
            << *encodeXmlPlist(outcomes[i]);
        EXPECT_FALSE(isMounted(places[i]));
    }
    EXPECT_TRUE(root->call("getPID", {}, 1s));

    const std::string own = m_mine.file("place");
    ASSERT_TRUE(makeDirectories(own));
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    const Value mounted = call(kMember,
                               request("mountMedia:",
                                       Value::dictionary({{"dev", mine}, {"path", own}}),
                                       UiCallback::MediaOperationDidComplete));
    EXPECT_EQ(mounted["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(mounted);
    m_mounted.push_back(own);
    EXPECT_TRUE(isMounted(own));
}

// ext2, ext3 and ext4 volumes are mounted to turn read-only on errors, also
// a member's own volume whose superblock asks the kernel to panic: a damaged
// volume of one user never takes the machine down for all.
TEST_F(DeviceRightsTest, ExtVolumesTurnReadOnlyOnErrorsWhateverTheirSuperblockAsks)
{
    KR_REQUIRE_PROGRAM("mkfs.ext4");
    KR_REQUIRE_PROGRAM("tune2fs");
    KR_REQUIRE_PROGRAM("findmnt");
    ASSERT_TRUE(usePrivateMountNamespace().ok());
    const struct
    {
        const char *type;
        const char *tune;
    } cases[] = {
        {"ext2", "-e panic"},
        {"ext3", "-e panic"},
        {"ext4", "-e panic"},
        {"ext4", "-E mount_opts=errors=panic"},
    };
    std::vector<std::string> devices;
    for (const auto &c : cases) {
        const std::string make = std::string("sh -c 'mkfs.") + c.type + " -q -F \"$0\" && tune2fs "
                                 + c.tune + " \"$0\" >/dev/null'";
        devices.push_back(attach(
            m_mine, std::string(c.type) + std::to_string(devices.size()) + ".img", kNobody, make));
        ASSERT_FALSE(devices.back().empty());
    }
    ASSERT_GT(startDaemon(), 0);
    auto root = connectFrontEnd();
    ASSERT_TRUE(root);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].type) + " " + cases[i].tune);
        const Value mounted = call(kMember,
                                   request("mountMedia:",
                                           Value::dictionary({{"dev", devices[i]}}),
                                           UiCallback::MediaOperationDidComplete));
        ASSERT_EQ(mounted["callback"]["status"].toInt64(-1), 0) << *encodeXmlPlist(mounted);
        const std::string point = mounted["callback"]["path"].toString();
        m_mounted.push_back(point);
        const std::string options
            = runCommand("findmnt -rn -o FS-OPTIONS " + shellQuote(point)).out;
        EXPECT_NE(options.find("errors=remount-ro"), std::string::npos) << options;
    }
    EXPECT_TRUE(root->call("getPID", {}, 1s));
}

// Where udev runs, a refusal's rule file is followed by udev reading its
// rules again and then applying them to the device; udevadm runs off the
// daemon's main thread, so a stuck udev holds up no client. A stand-in
// udevadm, first in the daemon's program path in the test's own mount
// namespace, records its arguments and holds its first trigger until the
// test lets it go.
TEST_F(DeviceRightsTest, RefusalRulesAreReloadedAndAppliedOffTheMainThread)
{
    struct stat folder
    {};
    if (::stat("/usr/local/sbin", &folder) != 0 || !S_ISDIR(folder.st_mode))
        GTEST_SKIP() << "no /usr/local/sbin to put a stand-in udevadm in";
    ASSERT_TRUE(usePrivateMountNamespace().ok());
    TempDir standIn;
    ::chmod(standIn.path().c_str(), 0755);
    const std::string log = standIn.file("udevadm.log"), hold = standIn.file("hold");
    ASSERT_TRUE(writeFileAtomic(standIn.file("udevadm"),
                                "#!/bin/sh\necho \"$*\" >> " + shellQuote(log)
                                    + "\nif [ \"$1\" = trigger ] && [ -p " + shellQuote(hold)
                                    + " ]; then cat " + shellQuote(hold) + " >/dev/null; fi\n",
                                0755));
    ::chmod(standIn.file("udevadm").c_str(), 0755);
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    ASSERT_TRUE(runCommand("mount --bind " + shellQuote(standIn.path()) + " /usr/local/sbin").ok());
    struct Unbind
    {
        ~Unbind() { runCommand("umount /usr/local/sbin"); }
    } unbind;
    // udev's control socket is there: udev runs.
    const std::string control = paths::systemPath("/run/udev/control");
    ASSERT_TRUE(makeDirectories(paths::dirName(control)));
    ASSERT_TRUE(writeFileAtomic(control, std::string()));
    const std::string mine = attach(m_mine, "mine.img", kNobody, "");
    ASSERT_FALSE(mine.empty());
    ASSERT_GT(startDaemon(), 0);
    auto root = connectFrontEnd();
    ASSERT_TRUE(root);

    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(readFileText(log).valueOr(""));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    };
    auto waitForLines = [&](size_t count) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (lines().size() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        return lines().size() >= count;
    };
    auto refusal = [&](bool refused) {
        return request("setMountRefused:",
                       Value::dictionary({{"dev", mine}, {"refused", refused}}));
    };
    // Lets a held trigger go (a writer comes and goes), and holds no more.
    auto release = [&] {
        UniqueFd writer(::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ::unlink(hold.c_str());
    };
    struct Release
    {
        std::function<void()> release;
        ~Release() { release(); }
    };
    auto triggered = [&] {
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            for (const std::string &line : lines())
                if (line.rfind("trigger ", 0) == 0)
                    return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    };
    Background member(
        m_socket, m_root.file("refusal.plist"), "calls", {refusal(true), refusal(false)});
    // Whatever happens below, the member's client is not left waiting for a
    // held daemon.
    const Release releaseAtEnd{release};
    ASSERT_TRUE(triggered()) << ::testing::PrintToString(lines());
    // udevadm holds its trigger: the daemon serves root meanwhile.
    EXPECT_TRUE(root->call("getPID", {}, 1s)) << "the daemon waits for udevadm";
    {
        // Blocks until the trigger reads the pipe (it has said it runs).
        UniqueFd writer(::open(hold.c_str(), O_WRONLY | O_CLOEXEC));
        ::unlink(hold.c_str());
    }
    const Value::Array answers = member.outcomes();
    EXPECT_EQ(answers[0]["answer"].toInt64(-1), 0) << *encodeXmlPlist(answers[0]);
    EXPECT_EQ(answers[1]["answer"].toInt64(-1), 0) << *encodeXmlPlist(answers[1]);
    ASSERT_TRUE(waitForLines(4)) << ::testing::PrintToString(lines());
    const std::string trigger = "trigger --action=change --subsystem-match=block --sysname-match="
                                + mine + " --sysname-match=" + mine + "*";
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"control --reload", trigger, "control --reload", trigger}));
    EXPECT_FALSE(exists(mountRefusalRulePath(mine)));
}
