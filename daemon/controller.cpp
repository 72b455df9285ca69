#include "daemon/controller.h"

#include "daemon/authority.h"
#include "daemon/callerrights.h"
#include "daemon/command.h"
#include "daemon/devicenames.h"
#include "daemon/mediaops.h"
#include "daemon/mountrefusal.h"
#include "daemon/processes.h"
#include "daemon/userfiles.h"
#include "daemon/volumeops.h"
#include "partition/blockdevice.h"
#include "partition/deviceopen.h"
#include "platform/blockdevice.h"
#include "platform/fileio.h"
#include "platform/paths.h"

#include <cstring>
#include <functional>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

// The partition, sector, volume-information, background-monitor and
// minimal-environment operations; none for any other name.
std::optional<Value>
performPartitionOrEnvironment(Controller &c, const std::string &name, const Value::Array &args)
{
    if (name == "getPartitionTable:")
        return c.getPartitionTable(args[0]);
    if (name == "partitionCreate:")
        return c.partitionCreate(args[0]);
    if (name == "partitionDelete:")
        return c.partitionDelete(args[0]);
    if (name == "startRebuildPartitionTable:")
        return Value(c.startRebuildPartitionTable(args[0]));
    if (name == "readSector:")
        return c.readSector(args[0]);
    if (name == "writeSector:")
        return c.writeSector(args[0]);
    if (name == "getHFSInfo:")
        return c.getHFSInfo(args[0]);
    if (name == "getHFSInfoSummary:")
        return c.getHFSInfoSummary(args[0]);
    if (name == "applicationsUsingPath:")
        return c.applicationsUsingPath(args[0]);
    if (name == "installBackgroundMonitor")
        return Value(c.installBackgroundMonitor());
    if (name == "uninstallBackgroundMonitor") {
        c.uninstallBackgroundMonitor();
        return Value();
    }
    if (name == "setupMinimalSystemEnvironment")
        return Value(c.setupMinimalSystemEnvironment());
    if (name == "setMinimalSystemFiles:")
        return Value(c.setMinimalSystemFiles(args[0]));
    if (name == "teardownMinimalSystemEnvironment") {
        c.teardownMinimalSystemEnvironment();
        return Value();
    }
    return std::nullopt;
}

// The answer of an operation this build does not carry (yet): the value a
// failed call of its kind gives.
Value notSupportedAnswer(const OperationInfo &op)
{
    switch (op.kind) {
    case OperationKind::AsyncStart:
    case OperationKind::Integer:
        return Value(-1);
    case OperationKind::Dictionary:
        return Value::dictionary(
            {{HelperKey::Error, "failed"}, {HelperKey::Info, "not supported"}});
    case OperationKind::Array:
        return Value(Value::Array{});
    case OperationKind::Bool:
        return Value(false);
    case OperationKind::Void:
    case OperationKind::OneWay:
        break;
    }
    return Value();
}

// Log text from a client: trimmed, and embedded line ends escaped so that
// one message is one log line.
std::string cleanClientText(const std::string &text)
{
    const char *space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(space);
    std::string out;
    for (char c : text.substr(first, last - first + 1)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

bool sameContents(const std::string &a, const std::string &b)
{
    auto fa = openFile(a, O_RDONLY);
    auto fb = openFile(b, O_RDONLY);
    if (!fa || !fb)
        return false;
    struct stat sa
    {
    }, sb{};
    if (::fstat(fa->get(), &sa) != 0 || ::fstat(fb->get(), &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        auto na = readFull(fa->get(), ba.data(), ba.size());
        auto nb = readFull(fb->get(), bb.data(), bb.size());
        if (!na || !nb || *na != *nb)
            return false;
        if (*na == 0)
            return true;
        if (std::memcmp(ba.data(), bb.data(), *na) != 0)
            return false;
    }
}

bool isBundle(const std::string &path)
{
    struct stat st
    {};
    return ::stat(paths::join(path, "Contents/Info.plist").c_str(), &st) == 0;
}

// The executable of a bundle: Contents/MacOS/<bundle name without ".app">.
std::string bundleExecutable(const std::string &bundle)
{
    std::string name = paths::baseName(bundle);
    if (auto dot = name.rfind('.'); dot != std::string::npos)
        name.resize(dot);
    return paths::join(bundle, "Contents/MacOS/" + name);
}

bool exists(const std::string &path)
{
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

Controller::Controller(std::weak_ptr<ClientConnection> connection,
                       ClientIdentity identity,
                       unsigned cid)
    : m_connection(std::move(connection))
    , m_identity(std::move(identity))
    , m_cid(cid)
{}

Controller::~Controller()
{
    if (server().debugLevel() > 1)
        server().log(15, "connection " + std::to_string(m_cid) + " died");
}

bool Controller::mayUseDevice(const char *op, const std::string &dev, DeviceUse use)
{
    const CallerRights rights(m_identity);
    switch (decideDeviceUse(rights, deviceFactsFor(rights, dev), use)) {
    case DeviceDecision::Allow:
        return true;
    case DeviceDecision::AskAuthority:
        if (authorityAllows(authorityActionFor(use), "/dev/" + dev))
            return true;
        break;
    case DeviceDecision::Refuse:
        break;
    }
    server().log(1,
                 std::string(op) + ": uid " + std::to_string(m_identity.uid) + " may not "
                     + deviceUseWord(use) + " " + dev);
    return false;
}

bool Controller::mayChangeStartup(const char *op)
{
    if (isAdministrator(m_identity) || authorityAllows(kMinimalEnvironmentAction, ""))
        return true;
    server().log(1,
                 std::string(op) + ": uid " + std::to_string(m_identity.uid)
                     + " is not an administrator");
    return false;
}

bool Controller::authorityAllows(const std::string &action, const std::string &object)
{
    const std::string key = action + " " + object;
    if (auto it = m_authorityAnswers.find(key); it != m_authorityAnswers.end())
        return it->second;
    AuthorityNeeded need;
    need.action = action;
    if (!object.empty())
        need.details.emplace_back("device", object);
    need.key = key;
    throw need;
}

void Controller::noteAuthorityAnswer(const std::string &key, bool granted)
{
    m_authorityAnswers[key] = granted;
}

std::optional<Value> Controller::perform(const OperationInfo &op, const Value::Array &args)
{
    const std::string name = op.name;
    if (name == "setUIProxy:bundlePath:") {
        setUIProxy(args[0].asString());
        return std::nullopt;
    }
    if (name == "getPID")
        return Value(static_cast<int64_t>(::getpid()));
    if (name == "quit") {
        server().quit();
        return std::nullopt;
    }
    if (name == "compareFiles:directory1:directory2:") {
        std::vector<std::string> names;
        for (const Value &v : args[0].asArray())
            names.push_back(v.asString());
        return Value(compareFiles(names, args[1].asString(), args[2].asString()));
    }
    if (name == "logWithLevel:msg:") {
        logWithLevel(static_cast<int>(args[0].toInt64()), args[1].asString());
        return std::nullopt;
    }
    if (name == "setPreferences:") {
        setPreferences(args[0]);
        return std::nullopt;
    }
    if (name == "openDevice:")
        return Value(openDevice(args[0]));
    if (name == "closeDevice:")
        return closeDevice(static_cast<int32_t>(args[0].toInt64()));
    if (name == "abortAsyncCommand:") {
        abortAsyncCommand(args[0]);
        return std::nullopt;
    }
    if (name == "respondToPrompt:") {
        respondToPrompt(args[0]);
        return std::nullopt;
    }
    if (name == "startScan:")
        return Value(startScan(args[0]));
    if (name == "startShred:")
        return Value(startShred(args[0]));
    if (name == "startDuplicateDisk:" || name == "startDuplicateVolume:")
        return Value(startDuplicateDisk(args[0]));
    if (name == "startBenchTest:")
        return Value(startBenchTest(args[0]));
    if (name == "startResizeVolume:")
        return Value(startResizeVolume(args[0]));
    if (name == "startFsckCheck:" && args[0]["qfsck"].toBool())
        return Value(startFsckCheck(args[0]));
    if (name == "startRemoveFiles:")
        return Value(startRemoveFiles(args[0]));
    if (name == "startTrimUniversalBinaries:")
        return Value(startTrimUniversalBinaries(args[0]));
    if (name == "startMakeArchiveImage:")
        return Value(startMakeArchiveImage(args[0]));
    // File-system and volume operations (daemon/volumeops.cpp).
    if (name == "startFsckCheck:")
        return Value(volumeops::startFsck(*this, args[0], "check"));
    if (name == "startFsckRepair:")
        return Value(volumeops::startFsck(*this, args[0], "repair"));
    if (name == "startFsckRebuild:")
        return Value(volumeops::startFsck(*this, args[0], "rebuild"));
    if (name == "startRepairPermissions:" || name == "startAnalyzeExtents:"
        || name == "startRepairExtents:" || name == "startRebuildVolBitmap:")
        return Value(-1);
    if (name == "startVerifyPreferenceFiles:")
        return Value(volumeops::startVerifyPreferenceFiles(*this, args[0]));
    if (name == "startInitializeDisk:")
        return Value(volumeops::startInitializeDisk(*this, args[0]));
    if (name == "volumeInit:")
        return volumeops::volumeInit(*this, args[0]);
    if (name == "renameVolume:")
        return volumeops::renameVolume(*this, args[0]);
    if (name == "setVolumeIcon:")
        return volumeops::setVolumeIcon(*this, args[0]);
    if (name == "setJournal:")
        return volumeops::setJournal(*this, args[0]);
    if (name == "initUUID:")
        return volumeops::initUUID(*this, args[0]);
    if (name == "startBlockMove:")
        return Value(startBlockMove(args[0]));
    if (name == "startStripEmbeddingHFSVol:")
        return Value(startStripEmbeddingHFSVol(args[0]));
    if (name == "startDefragment:")
        return Value(startDefragment(args[0]));
    if (name == "startBitmapLoad:")
        return Value(startBitmapLoad(args[0]));
    if (name == "isProcessRunning:")
        return Value(isProcessRunning(args[0].asString()));
    if (auto answer = performPartitionOrEnvironment(*this, name, args))
        return answer;
    if (auto answer = performMediaOperation(*this, op, args))
        return *answer;
    if (name == "probeMedia:")
        return Value(probeMedia(args[0]));
    if (name == "SMARTStatusForMedia:")
        return Value(queryMediaSMARTStatus(args[0]));
    if (name == "contentNamesForMedia:")
        return Value(contentNamesForMedia(args[0]));
    if (name == "setMountRefused:")
        return Value(int64_t(setMountRefused(
            this, args[0][HelperKey::Dev].toString(), args[0]["refused"].toBool())));
    if (op.kind == OperationKind::Void || op.kind == OperationKind::OneWay)
        return std::nullopt;
    server().log(15, std::string(op.name) + " is not supported by this daemon");
    return notSupportedAnswer(op);
}

void Controller::setUIProxy(const std::string &bundlePath)
{
    m_hasUiProxy = true;
    if (bundlePath.empty())
        return;
    // Tools read their texts from the client bundle as root: only a bundle
    // that nobody but root can change is taken.
    if (!isTrustedPath(bundlePath)) {
        server().log(1,
                     "Ignoring client bundle " + bundlePath
                         + ": it is not owned by root or others may change it");
        return;
    }
    server().setClientBundle(bundlePath);
}

bool Controller::compareFiles(const std::vector<std::string> &names,
                              const std::string &directory1,
                              const std::string &directory2)
{
    const std::string &bundle = server().clientBundle();
    if (directory2.empty() || bundle.empty()) {
        server().log(3,
                     "cmp: (" + (directory2.empty() ? std::string("?") : directory2) + ", "
                         + (bundle.empty() ? std::string("?") : bundle) + ")");
        return false;
    }
    const bool debug = server().debugLevel() > 0;
    for (const std::string &name : names) {
        // Plain file names only: the list names entries of one folder.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return false;
        const std::string file1 = paths::join(directory1, name);
        std::string file2 = paths::join(directory2, name);
        if (!exists(file2))
            file2 = paths::join(paths::join(directory2, "../MacOS"), name);
        if (!callerMayRead(m_identity, file1) || !callerMayRead(m_identity, file2))
            return false;
        bool same;
        if (isBundle(file1) || isBundle(file2))
            same = isBundle(file1) && isBundle(file2)
                   && sameContents(bundleExecutable(file1), bundleExecutable(file2));
        else
            same = sameContents(file1, file2);
        if (!same) {
            if (debug)
                server().log(3, file1 + " != " + file2);
            return false;
        }
    }
    if (names.empty() && server().recordedExecutableTime() != 0) {
        struct stat st
        {};
        if (::stat(server().options().execPath.c_str(), &st) != 0
            || st.st_mtim.tv_sec != server().recordedExecutableTime()) {
            if (debug)
                server().log(3, "on-disk binary changed");
            return false;
        }
    }
    return true;
}

void Controller::logWithLevel(int level, const std::string &message)
{
    if (server().debugLevel() >= level)
        server().log(3, "* " + cleanClientText(message));
}

void Controller::setPreferences(const Value &prefs)
{
    if (!(prefs == m_prefs)) {
        // The user's identity comes from the connection, never from here:
        // "UID", "EUID" and "HOME" in the dictionary are not read.
        m_prefs = prefs;
        server().log(3, "sharedSupport: " + server().options().supportFolder);
    }
    m_logLevel = static_cast<int>(prefs["log_level"].toInt64(0));
    if (server().liveConnections() < 2 || m_logLevel >= server().debugLevel())
        server().setDebugLevel(m_logLevel);
}

int32_t Controller::openDevice(const Value &args)
{
    auto path = devicePathForName(args[HelperKey::Dev].asString());
    if (!path) {
        server().log(
            1, "Couldn't open " + args[HelperKey::Dev].asString() + ": " + path.error().message);
        return -1;
    }
    if (!mayUseDevice("openDevice", args[HelperKey::Dev].asString(), DeviceUse::Read))
        return -1;
    std::string failure;
    const int32_t ref = DeviceSlots::shared().open(this, *path, failure);
    if (ref < 0)
        server().log(1, failure);
    return ref;
}

Value Controller::closeDevice(int32_t ref)
{
    if (!DeviceSlots::shared().close(this, ref)) {
        server().log(1, "Bad ref to closeDevice: " + std::to_string(ref));
        return Value::dictionary({{HelperKey::Error, "failed"}});
    }
    return Value::dictionary({{HelperKey::Error, ""}});
}

// --- DeviceSlots -------------------------------------------------------------

struct DeviceSlots::Slot
{
    const Controller *owner = nullptr;
    std::string path; // empty while free
    std::unique_ptr<partition::FileBlockDevice> device;
    int32_t tableType = 0;
};

DeviceSlots::DeviceSlots()
{
    for (int i = 0; i < kSlotCount; ++i)
        m_slots.push_back(std::make_unique<Slot>());
}

DeviceSlots &DeviceSlots::shared()
{
    static DeviceSlots *slots = new DeviceSlots;
    return *slots;
}

int32_t DeviceSlots::open(const Controller *owner,
                          const std::string &devicePath,
                          std::string &failure,
                          int exclusive)
{
    int index = -1;
    for (int i = 0; i < kSlotCount; ++i)
        if (m_slots[i]->path.empty()) {
            index = i;
            break;
        }
    if (index < 0) {
        failure = "Too many open Devices";
        return -1;
    }
    partition::DeviceAccess access;
    access.open = [exclusive](const std::string &p, int flags) {
        return openDeviceDescriptor(p, flags | exclusive);
    };
    auto fd = partition::pt_waitopen(devicePath, access);
    if (!fd) {
        failure = "Couldn't open " + devicePath + ": " + std::strerror(fd.error().code);
        return -1;
    }
    auto device = partition::FileBlockDevice::fromFd(std::move(*fd), devicePath, true);
    if (!device) {
        failure = "Couldn't open " + devicePath + ": " + device.error().message;
        return -1;
    }
    Slot &slot = *m_slots[index];
    auto type = partition::pt_detect_type(**device);
    slot.tableType = type ? static_cast<int32_t>(*type) : 0;
    slot.device = std::move(*device);
    slot.path = devicePath.substr(0, 31);
    slot.owner = owner;
    return index + 1;
}

bool DeviceSlots::close(const Controller *owner, int32_t ref)
{
    if (ref < 1 || ref > kSlotCount)
        return false;
    Slot &slot = *m_slots[ref - 1];
    if (slot.path.empty() || slot.owner != owner)
        return false;
    slot.device.reset();
    slot.path.clear();
    slot.owner = nullptr;
    slot.tableType = 0;
    return true;
}

void DeviceSlots::closeAll(const Controller *owner)
{
    for (int i = 0; i < kSlotCount; ++i)
        if (m_slots[i]->owner == owner)
            close(owner, i + 1);
}

int32_t DeviceSlots::tableType(const Controller *owner, int32_t ref) const
{
    if (ref < 1 || ref > kSlotCount || m_slots[ref - 1]->path.empty()
        || m_slots[ref - 1]->owner != owner)
        return -1;
    return m_slots[ref - 1]->tableType;
}

int DeviceSlots::inUse() const
{
    int n = 0;
    for (const auto &slot : m_slots)
        n += slot->path.empty() ? 0 : 1;
    return n;
}

} // namespace kr
