/*
 * Holds the operation table and translates frames to and from binary property lists. Looking up a
 * name yields its table entry, whose argument types checkArguments then compares with the actual
 * values. Encoding and decoding share one set of kind words, so the two directions agree. Decoding
 * checks the shape of a message but not its operation, so a receiver has to do the lookup and the
 * argument check itself. The table is built once and not changed afterwards.
 */
#include "media/daemonclient/protocol.h"

#include "platform/plist.h"

#include <array>

namespace kr {

namespace {

using K = OperationKind;
using A = ArgType;

// A function-local static is built on first use, under the language's guarantee that concurrent
// first callers wait for it. Pointers and spans handed out below refer to this vector, so it must
// stay unmodified.
const std::vector<OperationInfo> &table()
{
    // The numbers are written by hand and must keep matching each entry's 1-based place. Names are
    // compared whole, colons included. The argument list describes what travels in the frame,
    // which can be shorter than the name suggests: "setUIProxy:bundlePath:" carries one string,
    // since the connection stands for the client object.
    static const std::vector<OperationInfo> ops = {
        {1, "startRepairPermissions:", K::AsyncStart, {A::Dictionary}},
        {2, "startDefragment:", K::AsyncStart, {A::Dictionary}},
        {3, "startBitmapLoad:", K::AsyncStart, {A::Dictionary}},
        {4, "startDuplicateDisk:", K::AsyncStart, {A::Dictionary}},
        {5, "startDuplicateVolume:", K::AsyncStart, {A::Dictionary}},
        {6, "startShred:", K::AsyncStart, {A::Dictionary}},
        {7, "startBenchTest:", K::AsyncStart, {A::Dictionary}},
        {8, "startScan:", K::AsyncStart, {A::Dictionary}},
        {9, "startInitializeDisk:", K::AsyncStart, {A::Dictionary}},
        {10, "startFsckCheck:", K::AsyncStart, {A::Dictionary}},
        {11, "startFsckRepair:", K::AsyncStart, {A::Dictionary}},
        {12, "startFsckRebuild:", K::AsyncStart, {A::Dictionary}},
        {13, "startAnalyzeExtents:", K::AsyncStart, {A::Dictionary}},
        {14, "startRepairExtents:", K::AsyncStart, {A::Dictionary}},
        {15, "startRebuildVolBitmap:", K::AsyncStart, {A::Dictionary}},
        {16, "startResizeVolume:", K::AsyncStart, {A::Dictionary}},
        {17, "startBlockMove:", K::AsyncStart, {A::Dictionary}},
        {18, "startRebuildPartitionTable:", K::AsyncStart, {A::Dictionary}},
        {19, "startVerifyPreferenceFiles:", K::AsyncStart, {A::Dictionary}},
        {20, "startRemoveFiles:", K::AsyncStart, {A::Dictionary}},
        {21, "startTrimUniversalBinaries:", K::AsyncStart, {A::Dictionary}},
        {22, "startStripEmbeddingHFSVol:", K::AsyncStart, {A::Dictionary}},
        {23, "respondToPrompt:", K::Void, {A::Dictionary}},
        {24, "partitionDelete:", K::Dictionary, {A::Dictionary}},
        {25, "partitionCreate:", K::Dictionary, {A::Dictionary}},
        {26, "readSector:", K::Dictionary, {A::Dictionary}},
        {27, "writeSector:", K::Dictionary, {A::Dictionary}},
        {28, "getHFSInfo:", K::Dictionary, {A::Dictionary}},
        {29, "getHFSInfoSummary:", K::Dictionary, {A::Dictionary}},
        {30, "setJournal:", K::Dictionary, {A::Dictionary}},
        {31, "getPartitionTable:", K::Dictionary, {A::Dictionary}},
        {32, "volumeInit:", K::Dictionary, {A::Dictionary}},
        {33, "initUUID:", K::Dictionary, {A::Dictionary}},
        {34, "renameVolume:", K::Dictionary, {A::Dictionary}},
        {35,
         "compareFiles:directory1:directory2:",
         K::Bool,
         {A::StringArray, A::String, A::String}},
        {36, "abortAsyncCommand:", K::Void, {A::Dictionary}},
        {37, "openDevice:", K::Integer, {A::Dictionary}},
        {38, "closeDevice:", K::Dictionary, {A::Integer}},
        {39, "applicationsUsingPath:", K::Array, {A::Dictionary}},
        {40, "isProcessRunning:", K::Bool, {A::String}},
        {41, "setUIProxy:bundlePath:", K::Void, {A::String}},
        {42, "getPID", K::Integer, {}},
        {43, "quit", K::OneWay, {}},
        {44, "logWithLevel:msg:", K::OneWay, {A::Integer, A::String}},
        {45, "setPreferences:", K::OneWay, {A::Dictionary}},
        {46, "installBackgroundMonitor", K::Bool, {}},
        {47, "uninstallBackgroundMonitor", K::OneWay, {}},
        {48, "setupMinimalSystemEnvironment", K::Bool, {}},
        {49, "teardownMinimalSystemEnvironment", K::OneWay, {}},
        // Media: mount, unmount, eject and exclusive claims; outcomes by
        // the "mediaOperationDidComplete:" callback.
        {50, "mountMedia:", K::Integer, {A::Dictionary}},
        {51, "unmountMedia:", K::Integer, {A::Dictionary}},
        {52, "ejectMedia:", K::Integer, {A::Dictionary}},
        {53, "claimMedia:", K::Integer, {A::Dictionary}},
        {54, "releaseClaimOnMedia:", K::Integer, {A::Dictionary}},
        {55, "isMediaClaimed:", K::Bool, {A::Dictionary}},
        // Media probe and S.M.A.R.T.: answer a request number at once; the
        // outcome comes by callback.
        {56, "probeMedia:", K::Integer, {A::Dictionary}},
        {57, "SMARTStatusForMedia:", K::Integer, {A::Dictionary}},
        // The content words and names of a disk's partition table, for
        // front ends that may not read the device themselves; outcome by
        // "mediaContentDidEnd:".
        {58, "contentNamesForMedia:", K::Integer, {A::Dictionary}},
        // A front end's mount refusal of a medium ({"dev", "refused"}),
        // counted; while any stands the system's automounter is told to
        // leave the medium alone. 0 or an errno.
        {59, "setMountRefused:", K::Integer, {A::Dictionary}},
        // The main application's files for the shell of the minimal
        // environment: {"playlist", "settings"}, written root-owned.
        {60, "setMinimalSystemFiles:", K::Bool, {A::Dictionary}},
        // The space-recovery archive image of a working folder an archive
        // job of the same user filled: {"folder", "archivePath"}.
        {61, "startMakeArchiveImage:", K::AsyncStart, {A::Dictionary}},
        // An unmounted HFS Plus volume's custom icon under the caller's
        // claim: {"dev", "icon" (the icon file's bytes)}.
        {62, "setVolumeIcon:", K::Dictionary, {A::Dictionary}},
    };
    return ops;
}

const char *kindWord(FrameKind kind)
{
    // With no default case, a compiler can warn when a new FrameKind lacks its word here.
    switch (kind) {
    case FrameKind::Request:
        return "req";
    case FrameKind::Reply:
        return "rep";
    case FrameKind::OneWay:
        return "ow";
    case FrameKind::Callback:
        return "cb";
    }
    return "";
}

// Searches by way of kindWord, so the words are spelled in one place. A new kind must also join
// this list, or its frames could be encoded but not decoded.
std::optional<FrameKind> kindFromWord(std::string_view word)
{
    for (FrameKind k :
         {FrameKind::Request, FrameKind::Reply, FrameKind::OneWay, FrameKind::Callback})
        if (word == kindWord(k))
            return k;
    return std::nullopt;
}

bool argMatches(ArgType type, const Value &v)
{
    switch (type) {
    case ArgType::Dictionary:
        return v.isDictionary();
    case ArgType::Integer:
        // The two fallbacks lie outside the 32-bit range on opposite sides, so a number toInt64
        // cannot deliver fails whichever test meets its fallback. 2147483647 passes, 2147483648
        // does not.
        return v.isInteger() && v.toInt64(INT64_MIN) >= INT32_MIN
               && v.toInt64(INT64_MAX) <= INT32_MAX;
    case ArgType::String:
        return v.isString();
    case ArgType::StringArray:
        if (!v.isArray())
            return false;
        // An empty array passes; one item that is not a string refuses the whole argument.
        for (const Value &item : v.asArray())
            if (!item.isString())
                return false;
        return true;
    }
    // Reached only by a value outside the enumerators; it matches nothing.
    return false;
}

} // namespace

std::span<const OperationInfo> helperOperations()
{
    return table();
}

// Linear search for the exact name: "quit" is found, "quit:" is not. The pointer refers to the
// static table, so the caller must not free it.
const OperationInfo *findHelperOperation(std::string_view name)
{
    for (const OperationInfo &op : table())
        if (name == op.name)
            return &op;
    return nullptr;
}

// Compares text, not pointers, because `name` is a string_view. A callback added to UiCallback
// must be added here too, or this answers false for it.
bool isUiCallback(std::string_view name)
{
    return name == UiCallback::EndAsyncCommand || name == UiCallback::ProgressReport
           || name == UiCallback::CommandDidCancel || name == UiCallback::MediaOperationDidComplete
           || name == UiCallback::ClaimWasReleased || name == UiCallback::MediaProbeDidEnd
           || name == UiCallback::MediaSMARTStatusDidEnd || name == UiCallback::MediaContentDidEnd;
}

Status checkArguments(const OperationInfo &op, const Value::Array &args)
{
    // Comes first because the loop below indexes op.args by the position in `args`. An operation
    // with an empty type list, such as "getPID", accepts only an empty array.
    if (args.size() != op.args.size())
        return Error::posix(
            EINVAL, "wrong number of arguments (" + std::to_string(args.size()) + ")", op.name);
    // Stops at the first mismatch and reports it counting from 1, so a bad args[0] is "argument
    // 1".
    for (size_t i = 0; i < args.size(); ++i)
        if (!argMatches(op.args[i], args[i]))
            return Error::posix(
                EINVAL, "argument " + std::to_string(i + 1) + " has the wrong type", op.name);
    return {};
}

Result<std::string> encodeHelperMessage(const HelperFrame &frame)
{
    Value msg = Value::dictionary({
        {"t", kindWord(frame.kind)},
        {"id", frame.id},
        {"op", frame.op},
        {"a", Value(frame.args)},
    });
    // A null result is left out just like an absent one, so the receiver cannot tell the two
    // apart: both decode to a frame without a result.
    if (frame.result && !frame.result->isNull())
        msg.set("r", *frame.result);
    // Independent of the result: a frame with both set is encoded with both "r" and "x".
    if (frame.exception)
        msg.set("x",
                Value::dictionary(
                    {{"name", frame.exception->name}, {"reason", frame.exception->reason}}));
    return encodeBinaryPlist(msg);
}

Result<HelperFrame> decodeHelperMessage(std::string_view bytes)
{
    // Tests the signature before parsing, so property lists in any other form are refused here,
    // whatever decodePlist itself would accept. The length test also covers empty input.
    if (bytes.size() < 8 || bytes.substr(0, 8) != "bplist00")
        return Error::posix(EINVAL, "message is not a binary property list");
    auto decoded = decodePlist(bytes);
    if (!decoded)
        return decoded.error();
    const Value &msg = *decoded;
    if (!msg.isDictionary())
        return Error::posix(EINVAL, "message is not a dictionary");
    auto kind = kindFromWord(msg["t"].asString());
    if (!msg["t"].isString() || !kind)
        return Error::posix(EINVAL, "message has no known kind");
    // These three are required in every kind of frame, so an operation without arguments still
    // sends an empty "a" array.
    if (!msg["id"].isInteger() || !msg["op"].isString() || !msg["a"].isArray())
        return Error::posix(EINVAL, "message lacks its id, operation or arguments");
    HelperFrame frame;
    frame.kind = *kind;
    // The fallback of -1 sends an id that toInt64 cannot deliver into the same refusal as a
    // negative one. Zero is accepted. Encoding makes no such check, so a sender must keep its ids
    // from going negative.
    frame.id = msg["id"].toInt64(-1);
    if (frame.id < 0)
        return Error::posix(EINVAL, "message id out of range");
    frame.op = msg["op"].asString();
    frame.args = msg["a"].asArray();
    // Neither optional key is tied to the kind: a request carrying "r" or "x" decodes without
    // error, and the receiver decides what to make of it.
    if (const Value *r = msg.find("r"))
        frame.result = *r;
    // A present "x" must be a dictionary with a string name, or the whole message is refused. The
    // reason is not checked but converted with toString, so a missing or odd one does not lose the
    // exception.
    if (const Value *x = msg.find("x")) {
        if (!x->isDictionary() || !(*x)["name"].isString())
            return Error::posix(EINVAL, "message has a malformed exception");
        frame.exception
            = HelperFrame::Exception{(*x)["name"].asString(), (*x)["reason"].toString()};
    }
    return frame;
}

} // namespace kr
