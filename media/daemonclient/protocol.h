#pragma once

// The daemon protocol, shared by korvaned and its clients: the operations of
// `HelperProtocol` in their fixed order with their kinds and argument types,
// the callbacks of `UiProtocol`, the dictionary keys every command uses, and
// the message frames that carry them over the daemon's socket.
//
// A message is a dictionary encoded as a binary property list:
//   "t"  "req" (request, answered), "rep" (reply), "ow" (one-way request,
//        never answered) or "cb" (callback from the daemon to the client)
//   "id" the request id (64-bit; a reply carries its request's id)
//   "op" the operation name ("startScan:", "progressReport:")
//   "a"  the arguments, an array
//   "r"  a reply's result (absent for operations that answer nothing)
//   "x"  a reply's exception, {"name", "reason"}
// Objects cannot cross the socket: the client object of `setUIProxy:bundlePath:`
// is the connection itself, and a command's "delegate" travels as its
// "$uid$" token alone.
//
// Everything here is pure: no I/O, no global state.

#include "platform/error.h"
#include "platform/value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// Dictionary keys shared by every command.
namespace HelperKey {
inline constexpr const char *Dev = "dev";
inline constexpr const char *Delegate = "delegate";
inline constexpr const char *Uid = "$uid$";
inline constexpr const char *CmdSerial = "cmdserial";
inline constexpr const char *DieNow = "dieNow";
inline constexpr const char *Error = "error";
inline constexpr const char *Info = "info";
inline constexpr const char *ErrCode = "errCode";
inline constexpr const char *DefaultHandler = "$defaultHandler$";
} // namespace HelperKey

// The "info" of initUUID: for a volume that is not HFS Plus: it has no
// identifier the daemon renews, and nothing failed.
inline constexpr const char *kNotHfsVolumeInfo = "The volume is not an HFS Plus volume.";

// The serial an asynchronous start answers when the client's user may not
// use the device it names; any other start that does not start answers -1.
inline constexpr int32_t kStartNotPermitted = -2;
// What the client's end of such a start says.
inline constexpr const char *kStartNotPermittedInfo
    = "You do not have permission to use this disk.";

// Exception names a reply can carry.
namespace HelperException {
inline constexpr const char *FailedAuthentication = "NSFailedAuthenticationException";
inline constexpr const char *InvalidArgument = "NSInvalidArgumentException";
inline constexpr const char *Generic = "NSGenericException";
inline constexpr const char *PortTimeout = "NSPortTimeoutException";
inline constexpr const char *ConnectionDied = "NSConnectionDidDieNotification";
} // namespace HelperException

// How an operation answers; also fixes the helper proxy's failure value.
enum class OperationKind {
    AsyncStart, // answers a serial at once; the result comes by callback
    Dictionary, // answers a result dictionary
    Array,      // answers an array
    Bool,       // answers a boolean
    Integer,    // answers a signed 32-bit number
    Void,       // waits for the daemon, answers nothing
    OneWay,     // the caller does not wait
};

// Argument types an operation accepts, checked on both sides.
enum class ArgType { Dictionary, Integer, String, StringArray };

struct OperationInfo
{
    int number; // 1-based place in HelperProtocol
    const char *name;
    OperationKind kind;
    std::vector<ArgType> args;
};

// The operations of HelperProtocol, in declaration order.
std::span<const OperationInfo> helperOperations();
// nullptr for a name that is not an operation.
const OperationInfo *findHelperOperation(std::string_view name);

// Callbacks of UiProtocol; each takes one dictionary.
namespace UiCallback {
inline constexpr const char *EndAsyncCommand = "endAsyncCommand:";
inline constexpr const char *ProgressReport = "progressReport:";
inline constexpr const char *CommandDidCancel = "commandDidCancel:";
// Media: the outcome of a mount, unmount, eject or claim request, and a
// released claim (sent to every client).
inline constexpr const char *MediaOperationDidComplete = "mediaOperationDidComplete:";
inline constexpr const char *ClaimWasReleased = "claimWasReleased:";
// Outcomes of the media requests: {"request", "dev", "status"} and, for the
// probe, "output" (the probe tool's property list as data).
inline constexpr const char *MediaProbeDidEnd = "mediaProbeDidEnd:";
inline constexpr const char *MediaSMARTStatusDidEnd = "mediaSMARTStatusDidEnd:";
// The disk's table: {"request", "dev", "status" (0 or an errno), "scheme",
// "partitions": [{"start" (512-byte units), "content", "name"}]}.
inline constexpr const char *MediaContentDidEnd = "mediaContentDidEnd:";
} // namespace UiCallback
bool isUiCallback(std::string_view name);

// Checks `args` against the operation's argument types; EINVAL with a
// message naming the first mismatch.
Status checkArguments(const OperationInfo &op, const Value::Array &args);

enum class FrameKind { Request, Reply, OneWay, Callback };

struct HelperFrame
{
    struct Exception
    {
        std::string name;
        std::string reason;
    };

    FrameKind kind = FrameKind::Request;
    int64_t id = 0;
    std::string op;
    Value::Array args;
    std::optional<Value> result;
    std::optional<Exception> exception;
};

// The binary property list of a message.
Result<std::string> encodeHelperMessage(const HelperFrame &frame);
// Reads a message from a peer: EINVAL for anything that is not a well-formed
// message of a known kind (the operation itself is not checked here).
Result<HelperFrame> decodeHelperMessage(std::string_view bytes);

} // namespace kr
