/*
 * Carries out the requests of one client connection. perform() matches an operation's name and
 * passes its arguments to a method here or to the volume, partition or media code. Work that may
 * wait on a device or a client's files goes through answerAfterQueue(), which runs it on a work
 * queue, takes the last step on the main thread and replies then. Device rights are judged by
 * mayUseDevice(); an open question to the authority leaves as a thrown AuthorityNeeded, and its
 * answer is kept for the next try. Open devices live in DeviceSlots, with one table per user and
 * an owning connection per slot.
 */
#include "daemon/controller.h"

#include "daemon/authority.h"
#include "daemon/callerfiles.h"
#include "daemon/callerrights.h"
#include "daemon/command.h"
#include "daemon/devicenames.h"
#include "daemon/devicequeue.h"
#include "daemon/mediaops.h"
#include "daemon/mountrefusal.h"
#include "daemon/processes.h"
#include "daemon/trustedbundles.h"
#include "daemon/userfiles.h"
#include "daemon/volumeops.h"
#include "partition/blockdevice.h"
#include "partition/deviceopen.h"
#include "platform/blockdevice.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/runloop.h"

#include <cstring>
#include <functional>
#include <map>
#include <thread>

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
    if (name == "getHFSInfo:")
        return c.getHFSInfo(args[0]);
    if (name == "getHFSInfoSummary:")
        return c.getHFSInfoSummary(args[0]);
    if (name == "installBackgroundMonitor")
        return Value(c.installBackgroundMonitor());
    if (name == "uninstallBackgroundMonitor") {
        c.uninstallBackgroundMonitor();
        // An empty Value and not nullopt: to perform(), nullopt means that the name was not found
        // here, and it would go on searching.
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
    // The operation's kind alone fixes the shape of the answer, so a caller that expects a
    // dictionary gets one with "error" set, and one that expects a number gets -1. perform() has
    // already returned for the two kinds without a result.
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

} // namespace

// The connection is held weakly: a command that still refers to this controller as its delegate
// does not keep the connection alive. Every use therefore has to lock it and be ready for null.
Controller::Controller(std::weak_ptr<ClientConnection> connection,
                       ClientIdentity identity,
                       unsigned cid)
    : m_connection(std::move(connection))
    , m_identity(std::move(identity))
    , m_cid(cid)
{}

Controller::~Controller()
{
    // One report for each command still on the list, under the uid of this connection.
    for (size_t i = 0; i < m_commands.size(); ++i)
        server().commandRemoved(m_identity.uid);
    if (server().debugLevel() > 1)
        server().log(15, "connection " + std::to_string(m_cid) + " died");
}

bool Controller::isConnected() const
{
    auto connection = m_connection.lock();
    // Both tests are needed: a connection object can outlive its closing while something else
    // still refers to it.
    return connection && connection->isOpen();
}

// The caller's rights and the facts about the device are judged first, and only an undecided case
// goes to the authority. That call may leave by throwing AuthorityNeeded, straight through the
// operation that asked, so an operation should ask before it reserves or changes anything;
// openDevice() takes its slot only afterwards.
bool Controller::mayUseDevice(const char *op, const std::string &dev, DeviceUse use)
{
    const CallerRights rights(m_identity);
    switch (decideDeviceUse(rights, deviceFactsFor(rights, dev), use)) {
    case DeviceDecision::Allow:
        return true;
    case DeviceDecision::AskAuthority:
        if (authorityAllows(authorityActionFor(use), "/dev/" + dev))
            return true;
        // A no from the authority ends like a plain refusal: logged, then false. A question that
        // is still open is thrown and so never reaches the log line below.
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
    // An administrator is let through before the authority is asked, so no question arises for
    // one. The empty object stands for no device and leaves the question without a "device"
    // detail.
    if (isAdministrator(m_identity) || authorityAllows(kMinimalEnvironmentAction, ""))
        return true;
    server().log(1,
                 std::string(op) + ": uid " + std::to_string(m_identity.uid)
                     + " is not an administrator");
    return false;
}

// Works in two rounds. The first call for an action and object finds no answer and throws the
// question; once noteAuthorityAnswer() has stored the reply under the same key, the same call
// returns it. A stored no is returned as well, without a new question.
bool Controller::authorityAllows(const std::string &action, const std::string &object)
{
    // The object is part of the key: a yes for "/dev/sda1" does not cover "/dev/sda2", and each
    // action is asked for separately.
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

// The key has to be the one carried by the thrown AuthorityNeeded, or authorityAllows() will not
// find the answer and asks again. A later answer for the same key replaces the earlier one.
void Controller::noteAuthorityAnswer(const std::string &key, bool granted)
{
    m_authorityAnswers[key] = granted;
}

// For work that is finished when it leaves the queue: the step for the main thread only hands the
// answer on. The work gets no controller, since it runs on another thread and the controller may
// be gone by then.
Value Controller::answerFromQueue(const std::string &queue,
                                  std::function<std::optional<Value>()> work)
{
    return answerAfterQueue(queue, [work = std::move(work)]() -> MainStep {
        // Shared, because the step's own captures are const when it is called and could not be
        // moved from.
        auto answer = std::make_shared<std::optional<Value>>(work());
        return [answer](Controller &) { return std::move(*answer); };
    });
}

// The answer passes through three stages: the reply function is taken from the connection now,
// work() runs on the queue's thread, and the step it returns runs on the main thread with the
// controller. Only that last step may touch the controller or the device slots.
Value Controller::answerAfterQueue(const std::string &queue, std::function<MainStep()> work)
{
    auto connection = m_connection.lock();
    // Nobody would take the answer.
    if (!connection || !connection->isOpen())
        return Value();
    ReplyLater reply = connection->replyLater();
    // Weak, so that queued work does not prolong the controller's life. When it is gone, the step
    // is skipped but the reply is still called.
    std::weak_ptr<Controller> weak = weak_from_this();
    auto run = [work = std::move(work), reply, weak] {
        // Stays empty when work() throws; the main thread then skips the step and answers with
        // nothing.
        auto step = std::make_shared<MainStep>();
        try {
            *step = work();
        } catch (const std::exception &e) {
            server().log(1, std::string("Exception in queued work: ") + e.what());
        }
        RunLoop::main().perform([step, reply, weak] {
            std::optional<Value> answer;
            auto self = weak.lock();
            auto connection = self ? self->m_connection.lock() : nullptr;
            // The client may have left while the work waited. The step is then not run, and
            // whatever it alone held, such as an opened device, is released with it.
            if (self && *step && connection && connection->isOpen()) {
                try {
                    answer = (*step)(*self);
                } catch (const std::exception &e) {
                    server().log(1, std::string("Exception after queued work: ") + e.what());
                }
            }
            *step = nullptr;
            // The step was cleared just before, so what only it captured is gone by the time the
            // answer is sent, even if the queue's thread still holds the shared pointer.
            reply(std::move(answer));
        });
    };
    // Not queued (logged): the request is answered with nothing, after the
    // handler has returned.
    if (!devicequeue::run(queue, this, std::move(run)))
        RunLoop::main().perform([reply] { reply(std::nullopt); });
    // Only a filler for the handler's return value: the real answer goes out through the reply
    // taken above.
    return Value();
}

// Names are compared one after the other and the first match wins, so the order counts where a
// name appears twice or a helper looks up its own names. nullopt means that there is no result to
// send. The entries of args are used without a check of their number, so the caller has to have
// matched them to the operation already.
std::optional<Value> Controller::perform(const OperationInfo &op, const Value::Array &args)
{
    const std::string name = op.name;
    // A user's commands are limited before anything of the start happens.
    if (op.kind == OperationKind::AsyncStart && !server().mayStartCommand(m_identity, name))
        return Value(-1);
    if (name == "setUIProxy:bundlePath:") {
        setUIProxy(args[0].asString());
        return std::nullopt;
    }
    if (name == "getPID")
        return Value(static_cast<int64_t>(::getpid()));
    if (name == "quit") {
        server().quitFor(*this);
        return std::nullopt;
    }
    if (name == "compareFiles:directory1:directory2:") {
        std::vector<std::string> names;
        for (const Value &v : args[0].asArray())
            names.push_back(v.asString());
        return compareFiles(names, args[1].asString(), args[2].asString());
    }
    // Answered later where they work on a client's file.
    if (name == "readSector:")
        return readSector(args[0]);
    if (name == "writeSector:")
        return writeSector(args[0]);
    if (name == "applicationsUsingPath:")
        return applicationsUsingPath(args[0]);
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
    // Both names lead to the same method, which is not told which of them was asked for.
    if (name == "startDuplicateDisk:" || name == "startDuplicateVolume:")
        return Value(startDuplicateDisk(args[0]));
    if (name == "startBenchTest:")
        return Value(startBenchTest(args[0]));
    if (name == "startResizeVolume:")
        return Value(startResizeVolume(args[0]));
    // Taken only with "qfsck" set. Without it the same name falls through to
    // volumeops::startFsck() below, so this test has to stay ahead of that one.
    if (name == "startFsckCheck:" && args[0]["qfsck"].toBool())
        return Value(startFsckCheck(args[0]));
    if (name == "startRemoveFiles:")
        return startRemoveFiles(args[0]);
    if (name == "startTrimUniversalBinaries:")
        return startTrimUniversalBinaries(args[0]);
    if (name == "startMakeArchiveImage:")
        return startMakeArchiveImage(args[0]);
    // File-system and volume operations (daemon/volumeops.cpp).
    if (name == "startFsckCheck:")
        return Value(volumeops::startFsck(*this, args[0], "check"));
    if (name == "startFsckRepair:")
        return Value(volumeops::startFsck(*this, args[0], "repair"));
    if (name == "startFsckRebuild:")
        return Value(volumeops::startFsck(*this, args[0], "rebuild"));
    // These names are recognised but start nothing; -1 is what a failed start gives.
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
    // An empty optional says only that the name is not one of its own, and the search goes on.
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
    if (name == "setMountRefused:") {
        const std::string dev = args[0][HelperKey::Dev].toString();
        const bool refused = args[0]["refused"].toBool();
        // A refusal hides the device from every user's desktop, as a claim
        // keeps it from their work: it takes the right to change the device.
        // Lifting ends only this client's own refusals.
        if (refused && devicePathForName(dev)
            && !mayUseDevice("setMountRefused", dev, DeviceUse::Write))
            return Value(int64_t(EPERM));
        return Value(int64_t(setMountRefused(this, dev, refused)));
    }
    // An unmatched operation without a result ends here silently; any other is logged and answered
    // with the failure value of its kind.
    if (op.kind == OperationKind::Void || op.kind == OperationKind::OneWay)
        return std::nullopt;
    server().log(15, std::string(op.name) + " is not supported by this daemon");
    return notSupportedAnswer(op);
}

void Controller::setUIProxy(const std::string &bundlePath)
{
    // Set before the path is judged: an empty or refused path still marks the proxy as present,
    // while m_clientBundle keeps its former value.
    m_hasUiProxy = true;
    if (bundlePath.empty())
        return;
    // Tools read their texts from the client bundle as root: only a bundle
    // the installer put in place (daemon/trustedbundles.h) is taken, by the
    // path that was judged.
    const std::string accepted = acceptedClientBundle(bundlePath, m_identity.uid);
    if (accepted.empty()) {
        server().log(1,
                     "Ignoring client bundle " + bundlePath
                         + ": not the bundle the daemon was installed from or runs from, or one "
                           "others may change");
        return;
    }
    // This copy serves the connection's own calls, toolBundleArgument() and compareFiles(); the
    // server gets the same path for its own use.
    m_clientBundle = accepted;
    server().setClientBundle(accepted);
}

std::string Controller::toolBundleArgument() const
{
    // A minimal system gets the placeholder even when this client's bundle was accepted, and so
    // does a client that has none yet. Tools are thus given a bundle path in either case.
    if (server().options().minimalSystem || m_clientBundle.empty())
        return placeholderBundlePath(server().options().supportFolder);
    return m_clientBundle;
}

std::optional<Value> Controller::compareFiles(const std::vector<std::string> &names,
                                              const std::string &directory1,
                                              const std::string &directory2)
{
    const std::string &bundle = m_clientBundle;
    auto connection = m_connection.lock();
    // The bundle path is not passed to the comparison; a client without an accepted bundle just
    // gets false here, as does one that names no second directory.
    if (directory2.empty() || bundle.empty() || !connection) {
        server().log(3,
                     "cmp: (" + (directory2.empty() ? std::string("?") : directory2) + ", "
                         + (bundle.empty() ? std::string("?") : bundle) + ")");
        return Value(false);
    }
    if (names.empty()) {
        // Only whether the daemon's own program changed on disk.
        const int64_t recorded = server().recordedExecutableTime();
        // Without a recorded time there is nothing to compare with, which counts as unchanged.
        if (recorded == 0)
            return Value(true);
        struct stat st
        {};
        // A program file that cannot be examined counts as changed. Only whole seconds are
        // compared, so the recorded time has to be in seconds too.
        const bool same = ::stat(server().options().execPath.c_str(), &st) == 0
                          && st.st_mtim.tv_sec == recorded;
        if (!same && server().debugLevel() > 0)
            server().log(3, "on-disk binary changed");
        return Value(same);
    }
    // The files are read by a worker with the client's rights, on the
    // user's queue (they may lie where the user can hold up every access).
    return answerFromQueue(
        devicequeue::queueForUser(m_identity.uid),
        [who = m_identity, names, directory1, directory2, debug = server().debugLevel() > 0]()
            -> std::optional<Value> {
            // Uses captured copies only, the identity included: the method has long returned, and
            // the controller may no longer exist.
            return Value(compareCallerFiles(who, names, directory1, directory2, debug));
        });
}

ReplyLater Controller::replyLater()
{
    auto connection = m_connection.lock();
    // Without a connection the caller still gets a function it can call, one that drops the
    // answer, so no caller has to test for null.
    if (!connection)
        return [](std::optional<Value>) {};
    return connection->replyLater();
}

void Controller::logWithLevel(int level, const std::string &message)
{
    // The client's level only decides whether the message is written; what passes is logged at
    // level 3. With the daemon at 2, a message of level 4 is dropped and one of level 2 goes
    // through.
    if (server().debugLevel() < level)
        return;
    const char *space = " \t\r\n\v\f";
    const size_t first = message.find_first_not_of(space);
    const size_t last = message.find_last_not_of(space);
    // White space at both ends is cut off, so "  hi\n" is logged as "* hi". A message of nothing
    // but white space has no first character to cut at and leaves just the "* ".
    server().log(3,
                 "* "
                     + (first == std::string::npos ? std::string()
                                                   : message.substr(first, last - first + 1)));
}

void Controller::setPreferences(const Value &prefs)
{
    if (!(prefs == m_prefs)) {
        // The user's identity comes from the connection, never from here:
        // "UID", "EUID" and "HOME" in the dictionary are not read.
        m_prefs = prefs;
        server().log(3, "sharedSupport: " + server().options().supportFolder);
    }
    // Records what this client asked for, even when the daemon's level does not follow below. A
    // dictionary without the entry asks for 0.
    m_logLevel = static_cast<int>(prefs["log_level"].toInt64(0));
    // The level is the whole daemon's: only root and administrators change
    // it.
    const int level = m_logLevel;
    if (level == server().debugLevel())
        return;
    if (!isAdministrator(m_identity)) {
        server().log(15,
                     "log level " + std::to_string(level) + " of uid "
                         + std::to_string(m_identity.uid) + " not taken: not an administrator");
        return;
    }
    // While another client is connected, the level can only go up: from 3, a request for 1 is
    // ignored and one for 5 is taken. A sole client may lower it as well.
    if (server().liveConnections() < 2 || level >= server().debugLevel())
        server().setDebugLevel(level);
}

// The order matters: the name is resolved, the right is judged, a slot is reserved, and only then
// is the open queued. A thrown authority question thus leaves no slot behind. The client receives
// the slot number only after the device is in the slot.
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
    // Reserving before the open keeps two waiting opens from getting the same number, and a full
    // table is refused without touching the device.
    const int32_t ref = DeviceSlots::shared().reserve(this, *path, failure);
    if (ref < 0) {
        server().log(1, failure);
        return -1;
    }
    // The open waits while the device cannot be opened yet: on the disk's
    // queue, and the slot is answered once it holds the device.
    answerAfterQueue(devicequeue::queueFor(args[HelperKey::Dev].asString()),
                     [path = *path, ref]() -> MainStep {
                         std::string failure;
                         // Passed on without O_EXCL: the 0 adds no flag to the open.
                         auto opened = std::make_shared<std::optional<DeviceSlots::Opened>>(
                             DeviceSlots::openDevice(path, 0, failure));
                         return [opened, ref, failure](Controller &self) -> std::optional<Value> {
                             if (!*opened) {
                                 // Gives the reserved slot back; otherwise it would stay taken
                                 // with no device in it.
                                 DeviceSlots::shared().close(&self, ref);
                                 server().log(1, failure);
                                 return Value(-1);
                             }
                             // No close() here, unlike after a failed open: a slot that fill()
                             // refuses is free, belongs to another connection or already has a
                             // device, so it is not this open's to release.
                             if (!DeviceSlots::shared().fill(&self, ref, std::move(**opened)))
                                 return Value(-1);
                             return Value(ref);
                         };
                     });
    // Answered later.
    return -1;
}

Value Controller::closeDevice(int32_t ref)
{
    // The same answer covers a number out of range, a free slot and a slot of another connection,
    // even one of the same user.
    if (!DeviceSlots::shared().close(this, ref)) {
        server().log(1, "Bad ref to closeDevice: " + std::to_string(ref));
        return Value::dictionary({{HelperKey::Error, "failed"}});
    }
    return Value::dictionary({{HelperKey::Error, ""}});
}

// --- DeviceSlots -------------------------------------------------------------

struct DeviceSlots::Slot
{
    // Compared as an address only; the slot neither owns the controller nor reads through this
    // pointer.
    const Controller *owner = nullptr;
    // Together with the device this gives three states: no path is free, a path without a device
    // is reserved, and a path with a device is ready.
    std::string path; // empty while free
    // None while the slot is taken and its device is being opened.
    std::shared_ptr<partition::FileBlockDevice> device;
    // Stays 0 until the slot is filled, and also afterwards when no partition table type was
    // detected.
    int32_t tableType = 0;
};

DeviceSlots &DeviceSlots::shared()
{
    static DeviceSlots *slots = new DeviceSlots;
    return *slots;
}

// The first use by a user creates the table with all its slots, so a table found later has its
// full length and slot() and fill() need only check the range of the number. All connections of
// one uid share the table, and with it the limit of kSlotCount open devices.
std::vector<std::unique_ptr<DeviceSlots::Slot>> &DeviceSlots::tableOf(const Controller *owner)
{
    auto &table = m_tables[owner->identity().uid];
    if (table.empty())
        for (int i = 0; i < kSlotCount; ++i)
            table.push_back(std::make_unique<Slot>());
    return table;
}

const DeviceSlots::Slot *DeviceSlots::slot(const Controller *owner, int32_t ref) const
{
    auto it = m_tables.find(owner->identity().uid);
    // Numbers start at 1, so ref 1 is index 0 and ref kSlotCount the last one. 0 and -1 never name
    // a slot, which leaves -1 free to report a failure.
    if (ref < 1 || ref > kSlotCount || it == m_tables.end())
        return nullptr;
    const Slot *s = it->second[ref - 1].get();
    // The owner is compared as well as the user: another connection of the same uid shares the
    // table but cannot use this slot.
    return s->path.empty() || s->owner != owner ? nullptr : s;
}

// Takes the lowest free slot and returns its index plus one; with slots 1 and 2 taken, the result
// is 3. The path marks the slot as taken, so it must not be empty. The device follows later
// through fill().
int32_t
DeviceSlots::reserve(const Controller *owner, const std::string &devicePath, std::string &failure)
{
    auto &slots = tableOf(owner);
    for (int i = 0; i < kSlotCount; ++i) {
        Slot &slot = *slots[i];
        if (!slot.path.empty())
            continue;
        // At most 31 characters are kept. The open does not depend on this copy: it is given the
        // full path separately.
        slot.path = devicePath.substr(0, 31);
        slot.owner = owner;
        slot.device.reset();
        slot.tableType = 0;
        return i + 1;
    }
    failure = "Too many open Devices";
    return -1;
}

// Touches no slot and no table, so it can run on a queue's thread. The tables have no lock of
// their own; the result goes into its slot through fill() on the main thread.
std::optional<DeviceSlots::Opened>
DeviceSlots::openDevice(const std::string &devicePath, int exclusive, std::string &failure)
{
    partition::DeviceAccess access;
    // Adds the caller's flag to whatever flags pt_waitopen() asks for, on each of its tries: 0
    // leaves them as they are, O_EXCL makes every try exclusive.
    access.open = [exclusive](const std::string &p, int flags) {
        return openDeviceDescriptor(p, flags | exclusive);
    };
    auto fd = partition::pt_waitopen(devicePath, access);
    if (!fd) {
        failure = "Couldn't open " + devicePath + ": " + std::strerror(fd.error().code);
        return std::nullopt;
    }
    auto device = partition::FileBlockDevice::fromFd(std::move(*fd), devicePath, true);
    if (!device) {
        failure = "Couldn't open " + devicePath + ": " + device.error().message;
        return std::nullopt;
    }
    Opened opened;
    auto type = partition::pt_detect_type(**device);
    // A disk whose table type is not detected still counts as opened; the type is then 0.
    opened.tableType = type ? static_cast<int32_t>(*type) : 0;
    opened.device = std::shared_ptr<partition::FileBlockDevice>(std::move(*device));
    return opened;
}

// Completes what reserve() began and accepts only a slot that the same owner holds and that has no
// device yet. A second fill of a ready slot is refused. The device comes by value, so a refusal
// drops it on return.
bool DeviceSlots::fill(const Controller *owner, int32_t ref, Opened opened)
{
    auto it = m_tables.find(owner->identity().uid);
    if (ref < 1 || ref > kSlotCount || it == m_tables.end())
        return false;
    Slot &slot = *it->second[ref - 1];
    // Closed meanwhile (the connection ended): the device closes here.
    if (slot.path.empty() || slot.owner != owner || slot.device)
        return false;
    slot.device = std::move(opened.device);
    slot.tableType = opened.tableType;
    return true;
}

// Looks through the tables of all users. A slot still waiting for its device counts too, since
// only the path is tested, and so does one of another connection of the same user.
bool DeviceSlots::heldByOtherThan(const Controller *owner) const
{
    for (const auto &[uid, table] : m_tables)
        for (const auto &held : table)
            if (!held->path.empty() && held->owner != owner)
                return true;
    return false;
}

bool DeviceSlots::close(const Controller *owner, int32_t ref)
{
    // slot() checks the range, the owner and that the slot is taken, so the index below is valid
    // and the table exists.
    if (!slot(owner, ref))
        return false;
    Slot &held = *tableOf(owner)[ref - 1];
    // Drops only the slot's share of the device. Code that still holds the shared pointer keeps
    // the device open until it lets go.
    held.device.reset();
    held.path.clear();
    held.owner = nullptr;
    held.tableType = 0;
    return true;
}

void DeviceSlots::closeAll(const Controller *owner)
{
    // Tries every number and relies on close() to pass over free slots and those of others, so the
    // user's other connections keep their devices.
    for (int ref = 1; ref <= kSlotCount; ++ref)
        close(owner, ref);
}

int32_t DeviceSlots::tableType(const Controller *owner, int32_t ref) const
{
    const Slot *held = slot(owner, ref);
    // -1 means that the owner holds no such slot, while 0 comes from a slot it does hold but whose
    // type is not known, or not known yet.
    return held ? held->tableType : -1;
}

int DeviceSlots::inUse() const
{
    // Counts over all users and includes reserved slots, so a device that is still being opened is
    // already in the number.
    int n = 0;
    for (const auto &[uid, table] : m_tables)
        for (const auto &held : table)
            n += held->path.empty() ? 0 : 1;
    return n;
}

} // namespace kr
