#pragma once

// Controller: the daemon's object for one client connection. It performs the
// operations of the daemon protocol for that client, knows the client's
// identity (from the kernel), settings and log level, owns the client's
// device slots and commands, and sends the commands' callbacks back over the
// client's connection.
//
// Commands and device slots belong to the connection that made them: another
// client can neither abort, answer nor close them. When the connection
// dies its commands are stopped at once (no callbacks follow) and its
// device slots are closed; the controller lives on until its last command
// has ended.
//
// Threads: main thread only; work handed to a work queue (below) runs on
// that queue's thread.

#include "daemon/devicerights.h"
#include "daemon/server.h"
#include "partition/blockdevice.h"
#include "platform/value.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kr {

class Command;

// Raised by an operation; the client's call fails with this exception.
struct OperationException : std::runtime_error
{
    OperationException(std::string name, const std::string &reason)
        : std::runtime_error(reason)
        , name(std::move(name))
    {}
    std::string name;
};

class Controller : public std::enable_shared_from_this<Controller>
{
public:
    Controller(std::weak_ptr<ClientConnection> connection, ClientIdentity identity, unsigned cid);
    ~Controller();

    // Performs one operation whose arguments have been checked; the answer
    // (none for operations that answer nothing). Throws OperationException.
    std::optional<Value> perform(const OperationInfo &op, const Value::Array &args);

    // The connection has ended: stop every command at once, close the
    // device slots, send nothing more.
    void connectionDied();

    const ClientIdentity &identity() const { return m_identity; }
    // Whether the client's connection is still open.
    bool isConnected() const;

    // --- Authorisation ---------------------------------------------------
    // The check at the head of every device operation: may this client use
    // the kernel device `dev` as `use` (daemon/devicerights.h)? A refusal
    // is logged under `op`; the operation then answers its own refusal.
    // Where only the system's authority can allow it, raises
    // AuthorityNeeded: the connection asks and runs the request again with
    // the answer noted.
    bool mayUseDevice(const char *op, const std::string &dev, DeviceUse use);
    // The check of the operations that change what the machine starts
    // (the minimal environment): root, the administrators' group, or the
    // authority's administrator authentication. Raises AuthorityNeeded as
    // above.
    bool mayChangeStartup(const char *op);
    // The authority's answer for the request being performed, under the
    // key its AuthorityNeeded named.
    void noteAuthorityAnswer(const std::string &key, bool granted);
    // The request has been answered: its noted answers go.
    void requestDone() { m_authorityAnswers.clear(); }
    unsigned cid() const { return m_cid; }
    int logLevel() const { return m_logLevel; }
    const Value &preferences() const { return m_prefs; }

    // --- Work that may wait (daemon/devicequeue.h) -----------------------
    // A handler whose work may wait on something a client can hold up (a
    // device open with its retries, an unmount, an outside program) makes
    // its checks on the main thread, then hands the work to a work queue
    // and returns: the request is answered when the work is done, and the
    // connection's later requests wait for that answer meanwhile. The work
    // gets copies of what it needs and this controller's address at most
    // for comparisons (claims::*), never the controller itself.
    //
    // What the handler returns after the hand-over is not sent.
    //
    // `work` runs on the queue `queue` after what was queued there before;
    // what it answers is the reply.
    Value answerFromQueue(const std::string &queue, std::function<std::optional<Value>()> work);
    // A step on the main thread after queued work, with this controller;
    // it answers the reply.
    using MainStep = std::function<std::optional<Value>(Controller &)>;
    // `work` answers a step that then runs on the main thread; the step is
    // left out when the client has gone meanwhile (what it holds is then
    // let go of unused).
    Value answerAfterQueue(const std::string &queue, std::function<MainStep()> work);

    // --- Commands --------------------------------------------------------
    // Sends a callback to the client (the target of every command of this
    // connection); false when it cannot be sent.
    bool sendToClient(const char *callback, const Value &payload);
    void addCommand(std::shared_ptr<Command> command);
    void removeCommand(const Command *command);
    // Only this connection's commands are found.
    std::shared_ptr<Command> commandWithSerial(int64_t serial) const;
    const std::vector<std::shared_ptr<Command>> &commands() const { return m_commands; }
    // End of a command: the result to the client, then the command goes.
    void handleCommandEnd(Command &command);
    void handleCommandCancelled(Command &command);
    // Progress for a command; a send that fails aborts the command.
    void reportCommandProgress(Command &command, Value progress);
    void abortAsyncCommand(const Value &args);
    void respondToPrompt(const Value &args);

    // Tool launches; each answers the serial, or -1 when nothing started.
    int32_t startScan(const Value &args);
    int32_t startShred(const Value &args);
    int32_t startDuplicateDisk(const Value &args);
    int32_t startBenchTest(const Value &args);
    int32_t startResizeVolume(const Value &args);
    int32_t startFsckCheck(const Value &args);
    // Removal of leftovers of interrupted free-space erasing (at start).
    void startShredCleanup();

    // Space recovery (controller_spacerecovery.cpp): commands run by the
    // space-recovery engine in the daemon, and the adapter through which
    // the engine reports (main thread; true asks the engine to stop).
    // Each answers later: the serial once the job's worker has started
    // its work, -1 when the request or the worker refused it.
    std::optional<Value> startRemoveFiles(const Value &args);
    std::optional<Value> startTrimUniversalBinaries(const Value &args);
    std::optional<Value> startMakeArchiveImage(const Value &args);

    // Block move, wrapper strip and the defragmenter driver
    // (daemon/blockmoveops.cpp, daemon/hfsstrip.cpp, daemon/defragops.cpp).
    int32_t startBlockMove(const Value &args);
    int32_t startStripEmbeddingHFSVol(const Value &args);
    int32_t startDefragment(const Value &args);
    int32_t startBitmapLoad(const Value &args);
    bool handleCommandProgress(Command &command, const std::optional<Value> &progress);

    // Service operations.
    void setUIProxy(const std::string &bundlePath);
    // This connection's client bundle: the normalised path of the bundle
    // its setUIProxy:bundlePath: named, when the daemon takes it
    // (daemon/trustedbundles.h; "" when none).
    const std::string &clientBundle() const { return m_clientBundle; }
    // The bundle path handed to this client's tools after "-B".
    std::string toolBundleArgument() const;
    // Answers later (the files are read off the main thread); none here.
    std::optional<Value> compareFiles(const std::vector<std::string> &names,
                                      const std::string &directory1,
                                      const std::string &directory2);
    // The request being performed is answered later, through what this
    // answers (on the main thread; nothing happens once the connection has
    // gone).
    ReplyLater replyLater();
    void logWithLevel(int level, const std::string &message);
    void setPreferences(const Value &prefs);
    int32_t openDevice(const Value &args);
    Value closeDevice(int32_t ref);

    // Partition tables, raw sectors, HFS volume information and processes
    // (controller_partitions.cpp).
    Value getPartitionTable(const Value &args);
    Value partitionCreate(const Value &args);
    Value partitionDelete(const Value &args);
    // Answers the rebuild's serial; its result comes as the end callback.
    int32_t startRebuildPartitionTable(const Value &args);
    // A file's sectors are read and written by a worker with the client's
    // rights and answered later (none here); a device's at once.
    std::optional<Value> readSector(const Value &args);
    std::optional<Value> writeSector(const Value &args);
    Value getHFSInfo(const Value &args);
    Value getHFSInfoSummary(const Value &args);
    // Answered later (lsof runs in a worker with the client's rights).
    std::optional<Value> applicationsUsingPath(const Value &args);

    // Background monitor and minimal environment (controller_sysenv.cpp).
    bool installBackgroundMonitor();
    void uninstallBackgroundMonitor();
    bool setupMinimalSystemEnvironment();
    // {"playlist", "settings"} of the main application (and no other
    // client) for the shell of the minimal environment.
    bool setMinimalSystemFiles(const Value &files);
    void teardownMinimalSystemEnvironment();

    // --- Media probe and S.M.A.R.T. (mediaservice.cpp) ------------------
    // Each answers a request number (-1 for a device name the kernel does
    // not know) and sends the outcome later as a callback.
    int32_t probeMedia(const Value &args);
    int32_t queryMediaSMARTStatus(const Value &args);
    // The partition table's content words and names of a disk (or of a
    // partition's disk), for front ends that may not read the device; -1
    // also for a device the caller may not read.
    int32_t contentNamesForMedia(const Value &args);

private:
    std::weak_ptr<ClientConnection> m_connection;
    ClientIdentity m_identity;
    unsigned m_cid;
    bool m_hasUiProxy = false;
    std::string m_clientBundle;
    Value m_prefs;
    int m_logLevel = 0;
    std::vector<std::shared_ptr<Command>> m_commands;
    std::map<std::string, bool> m_authorityAnswers;

    // The noted answer for `action` on `object`, or AuthorityNeeded.
    bool authorityAllows(const std::string &action, const std::string &object);
};

// The daemon's tables of open devices: 8 slots for each user, each slot
// owned by the connection that opened it, so no user can take another's.
// A slot is taken on the main thread, its device opened off it (the open
// may wait), then put into the slot on the main thread again.
//
// Threads: main thread only, but openDevice() (any thread).
class DeviceSlots
{
public:
    static constexpr int kSlotCount = 8;
    static DeviceSlots &shared();

    // A device opened for a slot, with the table type found on it.
    struct Opened
    {
        std::shared_ptr<partition::FileBlockDevice> device;
        int32_t tableType = 0;
    };
    // Opens `devicePath` for reading and writing, waiting while it cannot
    // be opened yet; `exclusive` (O_EXCL or 0) is added to the flags. None
    // when it cannot be opened (`failure` says why). Any thread.
    static std::optional<Opened>
    openDevice(const std::string &devicePath, int exclusive, std::string &failure);

    // Takes a free slot of the owner's user for `devicePath`; its ref (1 to
    // 8), or -1 (`failure` says why). The slot counts as open from here on;
    // fill() gives it its device.
    int32_t reserve(const Controller *owner, const std::string &devicePath, std::string &failure);
    // Puts the opened device into the slot `ref` that `owner` took; false
    // (the device is let go of) when the slot was closed meanwhile.
    bool fill(const Controller *owner, int32_t ref, Opened opened);
    // False for a bad ref or a slot of another connection.
    bool close(const Controller *owner, int32_t ref);
    void closeAll(const Controller *owner);
    // The table type found when the slot was opened; -1 for a bad ref.
    int32_t tableType(const Controller *owner, int32_t ref) const;
    int inUse() const;
    // Whether a connection other than `owner` has a slot open.
    bool heldByOtherThan(const Controller *owner) const;

private:
    struct Slot;
    DeviceSlots() = default;
    std::vector<std::unique_ptr<Slot>> &tableOf(const Controller *owner);
    const Slot *slot(const Controller *owner, int32_t ref) const;
    std::map<uid_t, std::vector<std::unique_ptr<Slot>>> m_tables;
};

} // namespace kr
