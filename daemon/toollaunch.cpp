// The operations that run the product's tools (krscan, krse, krdupe,
// krbench, krfs) and turn their record lines into progress reports and an
// end result for the client.

#include "daemon/callerrights.h"
#include "daemon/claims.h"
#include "daemon/command.h"
#include "daemon/controller.h"
#include "daemon/devicenames.h"
#include "daemon/devicequeue.h"
#include "daemon/diskutil.h"
#include "daemon/testpause.h"
#include "daemon/userfiles.h"
#include "partition/deviceopen.h"
#include "platform/credentials.h"
#include "platform/paths.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

namespace kr {

namespace {

// Empty fields are kept, so "a,,b" gives three fields, and an empty line gives one empty field.
// Callers can therefore read f[0] without a size check, but must test f.size() before they use a
// higher index.
std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        fields.push_back(
            line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

// Reports no error: text without leading digits gives 0, parsing stops at the first character that
// is no digit, and a number too large gives the highest value. Base 0 lets the prefix choose, so
// "0x200" reads as 512.
uint64_t toU64(const std::string &text, int base = 10)
{
    return std::strtoull(text.c_str(), nullptr, base);
}

int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// At most one report a second.
bool mayReport(Command &command)
{
    const int64_t now = nowSeconds();
    // Times are whole seconds, so calls at 10.9 and 11.0 may both report, while a second call
    // within the same second is refused. Only a granted report moves lastUpdate.
    if (now <= command.lastUpdate)
        return false;
    command.lastUpdate = now;
    return true;
}

// The text value of a setting ("123" for a number).
std::string textOf(const Value &v)
{
    if (v.isString())
        return v.asString();
    if (v.isInteger())
        return v.isUnsigned() ? std::to_string(v.toUInt64()) : std::to_string(v.toInt64());
    // The fraction is cut off, not rounded: 4096.9 becomes "4096".
    if (v.isReal())
        return std::to_string(static_cast<int64_t>(v.toReal()));
    // Other kinds of value give empty text, and the callers decide what that means: startScan
    // falls back to block "0", startBenchTest refuses, and startResizeVolume switches from "-r" to
    // "-g".
    return {};
}

// Finds the first match in any letter case; `at` is written only when there is one. The loop tests
// i + n rather than size() - n, which would wrap round for a needle longer than the text.
bool containsNoCase(const std::string &haystack, const char *needle, size_t *at = nullptr)
{
    const size_t n = std::strlen(needle);
    for (size_t i = 0; i + n <= haystack.size(); ++i)
        if (::strncasecmp(haystack.c_str() + i, needle, n) == 0) {
            if (at)
                *at = i;
            return true;
        }
    return false;
}

// Answers a start that cannot happen.
int32_t notStarted(const std::string &why)
{
    // The reason goes to the log alone. The caller sees a bare -1, the same value as for a claimed
    // disk or a tool that did not start; only a refused permission has its own code,
    // kStartNotPermitted.
    server().log(1, why);
    return -1;
}

// Whether a tool that writes to the device `dev` may start for `who`: not
// while another client holds the disk's claim (logged).
bool mayChange(const char *op, const std::string &dev, const Controller *who)
{
    if (!claims::claimedByOther(dev, who))
        return true;
    server().log(1, std::string(op) + ": " + dev + ": " + kClaimedByOtherInfo);
    return false;
}

// A command that runs one of the tools for `self`: its output lines go to
// `output` (with the controller, while it lives; none: ignored) and its
// end to the controller.
std::shared_ptr<Command> toolCommand(const std::shared_ptr<Controller> &self,
                                     const std::string &tool,
                                     const Value &args,
                                     std::function<void(Controller &, Command &)> output)
{
    auto command = Command::create(server().toolPath(tool));
    command->setDelegate(self);
    command->setParams(args);
    // The handlers hold a weak pointer, so a running tool's handlers do not keep the controller
    // alive. Each call locks it for its own length and does nothing once the controller is gone.
    std::weak_ptr<Controller> weak = self;
    Command::Handler lines;
    // Without an output function `lines` stays empty. Wrapping it regardless would make a handler
    // that calls an empty std::function, which throws.
    if (output)
        lines = [weak, output = std::move(output)](Command &c) {
            if (auto s = weak.lock())
                output(*s, c);
        };
    command->setHandlers(std::move(lines), [weak](Command &c) {
        if (auto s = weak.lock())
            s->handleCommandEnd(c);
    });
    return command;
}

} // namespace

// --- Scan ----------------------------------------------------------------

static void handleScanOutput(Controller &controller, Command &command)
{
    while (auto line = command.getLine()) {
        // The exchange takes the abort request and clears it in one step, so each request
        // terminates the tool once. Unlike the other output handlers, this one goes on working
        // through the lines already there.
        if (command.doAbort.exchange(false))
            command.terminate();
        const auto f = split(*line);
        // split() gives an empty line one empty field; it is dropped here so that it is not logged
        // as bad output.
        if (line->empty())
            continue;
        Value report;
        bool always = false;
        if (f[0] == "PROGRESS" && f.size() > 1) {
            if (f[1] == "INFO" && f.size() > 3) {
                // blockCount becomes "max" in the reports below and decides which progress record
                // is the last, so this record has to come before the progress it describes.
                command.blockSize = static_cast<uint32_t>(toU64(f[2]));
                command.blockCount = toU64(f[3]);
                continue;
            }
            if (f[1] == "FIN")
                break;
            if ((f[1] == "BAD" || f[1] == "SPARED" || f[1] == "WARN") && f.size() > 3) {
                // "PROGRESS,BAD,1200,1187" becomes current 1200, addr 1187, info "BAD". These
                // events bypass the once-a-second limit, since a dropped one would not be repeated
                // by the next progress record.
                report = Value::dictionary(
                    {{"current", toU64(f[2])}, {"addr", toU64(f[3])}, {"info", f[1]}});
                always = true;
            } else {
                const uint64_t current = toU64(f[1]);
                report = Value::dictionary({{"current", current}});
                // The last block is reported whatever the time, or the limit could swallow the
                // final step and leave the client short of "max". A count of 0 means there is no
                // known end, so current 0 is not taken for it.
                always = command.blockCount != 0 && current == command.blockCount;
            }
        } else if (f[0] == "ERROR" && f.size() > 2) {
            // Searching from index 6, just past "ERROR,", finds the comma after the code. The text
            // is cut from the line and not from the fields, so its own commas survive:
            // "ERROR,5,read failed, block 9" gives "read failed, block 9 (5)".
            const size_t textAt = line->find(',', 6);
            command.results().set("error", "failed");
            command.results().set("info", line->substr(textAt + 1) + " (" + f[1] + ")");
            continue;
        } else if (f[0] == "DEBUG") {
            report = Value::dictionary({{"current", 0}});
        } else {
            server().log(3, "Bad scan output: " + *line);
            continue;
        }
        report.set("max", command.blockCount);
        // A forced report counts against the limit too, so ordinary progress in the same second is
        // held back after it.
        if (always)
            command.lastUpdate = nowSeconds();
        if (always || mayReport(command))
            controller.reportCommandProgress(command, report);
    }
}

// Returns the command's serial, by which the client knows the run, or -1 or kStartNotPermitted.
// The device name is resolved first, then the right to use it is checked, then, for a scan that
// writes, other clients' claims; nothing is launched before all have passed.
int32_t Controller::startScan(const Value &args)
{
    auto dev = devicePathForName(args[HelperKey::Dev].asString());
    if (!dev)
        return notStarted("startScan: " + dev.error().describe());
    // Sparing bad blocks and the extended scan write to the device.
    const bool writes = args["spareBlks"].toBool() || args["extScan"].toBool();
    if (!mayUseDevice("startScan",
                      args[HelperKey::Dev].asString(),
                      writes ? DeviceUse::Write : DeviceUse::Read))
        return kStartNotPermitted;
    if (writes && !mayChange("startScan", args[HelperKey::Dev].asString(), this))
        return -1;
    const bool boot = args["bootScan"].toBool();
    std::string block = boot ? "0" : textOf(args["block"]);
    // An empty entry in the argument list does not count as an argument, which is why switches
    // that are off can be passed as "". An option's value must therefore not be empty: with no
    // block here, "-b" would take the following "-t" as its value.
    if (block.empty())
        block = "0";
    auto command = toolCommand(shared_from_this(), "krscan", args, handleScanOutput);
    std::vector<Value> argv = {"-B",
                               toolBundleArgument(),
                               args["lowpri"].toBool() ? "-L" : "",
                               "-b",
                               block,
                               boot ? "-z" : "",
                               "-t",
                               boot ? "1" : "0",
                               args["spareBlks"].toBool() ? "-s" : "",
                               args["extScan"].toBool() ? "-e" : "",
                               *dev};
    if (!command->startWithArgs(argv))
        return -1;
    // Only a tool that has started is registered, so a failed start leaves no command behind in
    // the controller.
    addCommand(command);
    return command->serial();
}

// --- Secure erase ------------------------------------------------------------

static void handleShredOutput(Controller &controller, Command &command)
{
    // Once the tool is being terminated its remaining output is ignored, which keeps a later line
    // from replacing the error already in the results.
    if (command.terminating())
        return;
    // The loop below is left by its condition or by break, never by return, so that busy is
    // cleared at the end. Keep to this when adding a way out.
    command.busy = true;
    while (auto line = command.getLine()) {
        if (command.doAbort.exchange(false)) {
            command.terminate();
            break;
        }
        // Cut before the line is split, so the limit also holds for the text that goes into the
        // log and the results.
        if (line->size() > 1087)
            line->resize(1087);
        const auto f = split(*line);
        Value &results = command.results();
        if (f.size() >= 2 && f[0] == "DEBUG")
            continue;
        if (f.size() >= 2 && f[0] == "spath") {
            // A new path starts its own count. Values kept from the file before would shift the
            // "current" computed further down. The path is everything after the first comma, so a
            // name with commas stays whole.
            results.remove("$prevChunk$");
            results.remove("$prevChunkOff$");
            results.remove("$chunkBlkCount$");
            controller.reportCommandProgress(
                command, Value::dictionary({{"fspath", line->substr(line->find(',') + 1)}}));
            continue;
        }
        // Kinds 0 and 1 are treated alike. Kind 2, a sync, mostly skips the position reckoning,
        // and kind 4 differs from 0 and 1 only in the "info" it adds to the report.
        int kind = -1;
        if (f.size() >= 2) {
            if (f[0] == "shred")
                kind = 0;
            else if (f[0] == "shredf")
                kind = 1;
            else if (f[0] == "sync")
                kind = 2;
            else if (f[0] == "shreda")
                kind = 4;
        }
        // Anything that is not a full record of seven fields counts as the tool's error message
        // and ends the run, apart from "malloc:" lines, which are dropped, and WARN lines, which
        // are only logged.
        if (kind < 0 || f.size() < 7) {
            if (line->find("malloc:") != std::string::npos)
                continue;
            if (f[0] == "WARN") {
                server().log(3, *line);
                continue;
            }
            results.set("error", "failed");
            results.set("info", *line);
            command.terminate();
            break;
        }
        const int64_t n = std::strtoll(f[1].c_str(), nullptr, 10);
        const int64_t pass = std::strtoll(f[2].c_str(), nullptr, 10);
        const int64_t passes = std::strtoll(f[3].c_str(), nullptr, 10);
        const uint64_t size = toU64(f[4]);
        const int64_t chunk = std::strtoll(f[5].c_str(), nullptr, 10);
        const int64_t chunks = std::strtoll(f[6].c_str(), nullptr, 10);
        // "max" counts the blocks of all passes together: 3 passes over 100 blocks give 300.
        // "current" below is reckoned on the same scale.
        Value report = Value::dictionary({{"block", chunk},
                                          {"totalpasses", passes},
                                          {"pass", pass},
                                          {"size", size},
                                          {"totalBlocks", chunks},
                                          {"max", passes * chunks}});
        if (kind == 2)
            report.set("info", "flushing");
        else if (kind == 4)
            report.set("info", "alloctmp");
        if (kind != 2 && pass >= 1) {
            int64_t current;
            if (n == 0) {
                // With n at 0 each pass runs over the whole target before the next begins: block
                // 10 of 100 in pass 2 is step 110.
                current = (pass - 1) * chunks + chunk;
            } else {
                // With n set, the target is erased piece by piece, each piece getting all its
                // passes before the next. The first record finds no earlier n and falls back to
                // its own, so no change is seen and the offset stays 0. When n changes, chunk - 1
                // is the number of blocks in the finished pieces.
                const int64_t prev = results["$prevChunk$"].toInt64(n);
                results.set("$prevChunk$", n);
                if (prev != n)
                    results.set("$prevChunkOff$", chunk - 1);
                const int64_t e = results["$prevChunkOff$"].toInt64(0);
                const int64_t fc = results["$chunkBlkCount$"].toInt64(0);
                // Finished pieces had all their passes, and this piece its earlier ones. With 3
                // passes and pieces of 4 blocks, block 6 in pass 2 has e = 4 and fc = 4: 6 + 4 * 2
                // + 4 * 1 = 18, which is 12 steps for the first piece, 4 for pass 1 and 2 in this
                // pass.
                current = chunk + e * (passes - 1) + fc * (pass - 1);
            }
            report.set("current", current);
        } else if (kind == 2 && n != 0 && pass == 1) {
            // The sync after a piece's first pass shows how long the piece is: ending at block 8
            // with offset 4 gives 4. Later passes need this number; pass 1 multiplies it by 0, so
            // a value left from the piece before does no harm there. This record is bookkeeping
            // and is not reported.
            results.set("$chunkBlkCount$",
                        static_cast<int32_t>(chunk - results["$prevChunkOff$"].toInt64(0)));
            continue;
        } else if (!(pass >= 1 && pass <= passes)) {
            // Reached by a pass below 1, or by a sync whose pass lies outside 1 to passes. Other
            // syncs go on to the report, which then has "info" but no "current".
            server().log(3, "shred: -invalid pass- " + *line);
            break;
        }
        controller.reportCommandProgress(command, report);
    }
    command.busy = false;
}

int32_t Controller::startShred(const Value &args)
{
    // The number selects a method as well as a count: 0, 7, 35 and 99 each have their own option,
    // and a missing number means one pass.
    const int64_t passes = args["numpasses"].toInt64(1);
    std::string passOption;
    if (passes == 0) {
        passOption = "-z";
    } else if (passes == 7) {
        passOption = "-m";
    } else if (passes == 35) {
        passOption = "-h";
    } else if (passes == 99) {
        const Value &data = args["data"];
        if (!data.isInteger() && !data.isString())
            return notStarted("startShred: no pattern for 99 passes");
        char text[32];
        // A pattern given as text is read as decimal and handed on in hexadecimal, so "255"
        // becomes "-u FF". The longest result, three characters and 16 digits, fits the buffer
        // with its end mark.
        std::snprintf(text,
                      sizeof(text),
                      "-u %" PRIX64,
                      data.isString() ? toU64(data.asString()) : data.toUInt64());
        passOption = text;
    } else {
        // Counts from 1 to 34 are passed as they are; anything else left over, such as 50 or -2,
        // becomes a single pass.
        passOption = "-n " + std::to_string(passes >= 1 && passes <= 34 ? passes : 1);
    }
    const std::string lowpri = args["lowpri"].toBool() ? "-L" : "";
    std::vector<Value> argv;
    bool asUser = false;
    // The volume whose free space is erased: its root folder, handed to the
    // tool open at this number.
    constexpr int kVolumeDescriptor = 3;
    UniqueFd volume;
    std::string mountPoint;
    // This setting changes what the device name means: with "YES" the volume's free space is
    // filled, without it the device itself is erased.
    if (args["freeSpace"].toString() == "YES") {
        auto dev = devicePathForName(args[HelperKey::Dev].asString());
        if (!dev)
            return notStarted("startShred: " + dev.error().describe());
        // Filling the volume's free space changes the volume.
        if (!mayUseDevice("startShred", args[HelperKey::Dev].asString(), DeviceUse::Write))
            return kStartNotPermitted;
        // The mount is pinned here: the tool fills the volume open on the
        // descriptor, never what the mount point's name leads to by the time
        // it runs (the mount point may lie in the client's own folder).
        auto pinned = openMountRootOfDevice(*dev);
        if (!pinned)
            return notStarted("startShred: " + pinned.error().describe());
        // The open root folder moves into `volume`, and a valid `volume` is what later marks this
        // run as a free-space one. The descriptor number is given to the tool after "-F".
        volume = std::move(pinned->root);
        mountPoint = pinned->mountPoint;
        argv = {lowpri,
                "-p",
                "-f",
                "-F",
                std::to_string(kVolumeDescriptor),
                "-b",
                "131072",
                passOption,
                "-B",
                toolBundleArgument(),
                mountPoint};
    } else {
        Value targets;
        // A device takes precedence: if the client sends both a device and paths, the paths are
        // not looked at.
        if (args.contains(HelperKey::Dev)) {
            auto dev = devicePathForName(args[HelperKey::Dev].asString());
            if (!dev)
                return notStarted("startShred: " + dev.error().describe());
            if (!mayUseDevice("startShred", args[HelperKey::Dev].asString(), DeviceUse::Write))
                return kStartNotPermitted;
            if (!mayChange("startShred", args[HelperKey::Dev].asString(), this))
                return -1;
            targets = *dev;
        } else if (args["fspaths"].isArray() && args["fspaths"].size() > 0) {
            // One path that is no string or may not be written refuses the whole request, so no
            // list is erased in part because of this check.
            for (const Value &p : args["fspaths"].asArray())
                if (!p.isString() || !callerMayWrite(m_identity, p.asString()))
                    return notStarted("startShred: not allowed to erase " + p.toString());
            targets = args["fspaths"];
            asUser = true;
        } else {
            return notStarted("startShred: no target");
        }
        argv = {lowpri, "-p", "-b", "131072", passOption, "-B", toolBundleArgument(), targets};
    }
    auto command = toolCommand(shared_from_this(), "krse", args, handleShredOutput);
    // Files and folders are erased by the tool running as the client's
    // user: the kernel judges every name on the way as it would for the
    // user, so nothing swapped in between the check above and the erasure
    // can turn it on another user's file.
    if (asUser && m_identity.uid != 0) {
        const CallerRights rights(m_identity);
        command->runAsUser(rights.uid(), rights.gid(), rights.groups());
    }
    if (volume.valid()) {
        // The command takes over the descriptor, and has to have it before startWithArgs, as the
        // tool is told to expect it at this number.
        command->passDescriptor(std::move(volume), kVolumeDescriptor);
        // A test's hold between the checks and the tool's start.
        testPause("KORVANE_TEST_SHRED_PAUSE", "paused " + mountPoint);
    }
    if (!command->startWithArgs(argv))
        return -1;
    addCommand(command);
    return command->serial();
}

// Runs the tool with "-C" on the daemon's own account: there is no serial to return, no parameters
// are set and its output is not handled. A failed start just leaves no command registered.
void Controller::startShredCleanup()
{
    auto command = Command::create(server().toolPath("krse"));
    command->setDelegate(shared_from_this());
    std::weak_ptr<Controller> weak = weak_from_this();
    command->setHandlers(nullptr, [weak](Command &c) {
        if (auto self = weak.lock())
            self->handleCommandEnd(c);
    });
    std::vector<Value> argv = {"-C"};
    // "-B" needs a value, so both are left out when the client has no bundle.
    if (!clientBundle().empty())
        argv.insert(argv.end(), {"-B", toolBundleArgument()});
    if (command->startWithArgs(argv))
        addCommand(command);
}

// --- Duplication ---------------------------------------------------------

static void handleDuplicateOutput(Controller &controller, Command &command)
{
    if (command.terminating())
        return;
    while (auto line = command.getLine()) {
        if (command.doAbort.exchange(false)) {
            command.terminate();
            break;
        }
        const auto f = split(*line);
        size_t at = 0;
        // Keywords are looked for anywhere in the line and in any letter case, so the order of the
        // tests matters: a line with both PROGRESS and ERROR in it is taken as progress.
        if (containsNoCase(*line, "PROGRESS")) {
            if (f.size() > 3 && mayReport(command))
                controller.reportCommandProgress(
                    command, Value::dictionary({{"current", toU64(f[2])}, {"max", toU64(f[3])}}));
        } else if (containsNoCase(*line, "PROMPT")) {
            if (f.size() < 3 || f[1] != "BADBLK") {
                server().log(3, "unknown duplicate prompt: " + *line);
                // A prompt expects an answer. One that is not understood gets "n", so the tool is
                // not left waiting for a reply that nobody will send.
                command.writeString("n\n");
                continue;
            }
            const uint64_t offset = toU64(f[2], 0);
            // Set by handleDuplicatePromptResponse when the client chose to skip all bad blocks;
            // from then on the daemon answers in its place.
            if (command.results()["ASKIPBLK"].toBool()) {
                server().log(3,
                             "bad block found at offset " + std::to_string(offset)
                                 + " during duplication - auto-skipping");
                command.writeString("y\n");
            } else {
                server().log(3,
                             "bad block found at offset " + std::to_string(offset)
                                 + " during duplication");
                // Nothing is written to the tool here; the answer comes through
                // handleDuplicatePromptResponse. The report does not go through mayReport, since a
                // question held back would leave both sides waiting.
                controller.reportCommandProgress(
                    command, Value::dictionary({{"name", "BADBLK"}, {"addr", offset}}));
            }
        } else if (containsNoCase(*line, "WARN", &at)) {
            server().log(3, "duplicate warning: " + line->substr(at));
        } else if (containsNoCase(*line, "ERROR", &at)) {
            const std::string rest = line->substr(at);
            const size_t c1 = rest.find(',');
            const size_t c2 = c1 == std::string::npos ? std::string::npos : rest.find(',', c1 + 1);
            const long code
                = c1 == std::string::npos ? 0 : std::strtol(rest.c_str() + c1 + 1, nullptr, 10);
            // Two bits in the code tell which side failed, and they are masked out of the number
            // shown. "ERROR,33554437,read failed" is 0x2000000 + 5, so type is "s" and info "read
            // failed (5)". With both bits or neither, no type is set.
            const bool source = code & 0x2000000, target = code & 0x4000000;
            if (source && !target)
                command.results().set("type", "s");
            else if (target && !source)
                command.results().set("type", "t");
            command.results().set("error", "failed");
            command.results().set("info",
                                  (c2 == std::string::npos ? std::string() : rest.substr(c2 + 1))
                                      + " (" + std::to_string(code & ~0x6000000L) + ")");
            command.terminate();
        } else if (line->rfind("DEBUG", 0) != 0) {
            server().log(3, "unknown duplicate output: " + *line);
        }
    }
}

static void handleDuplicatePromptResponse(Command &command, const Value &answer)
{
    if (answer["name"].toString() != "BADBLK") {
        server().log(3, "unknown duplicate prompt response " + answer["name"].toString());
        return;
    }
    command.writeString(answer["SKIPBLK"].toBool() ? "y\n" : "n\n");
    // The choice is stored only when the answer contains it, so an answer about a single block
    // leaves an earlier choice in force.
    if (const Value *ask = answer.find("ASKIPBLK"))
        command.results().set("ASKIPBLK", *ask);
}

static int32_t launchDuplicate(Controller &controller,
                               const Value &args,
                               const std::string &source,
                               const std::string &target,
                               bool toImage);

int32_t Controller::startDuplicateDisk(const Value &args)
{
    auto source = devicePathForName(args[HelperKey::Dev].asString());
    if (!source)
        return notStarted("startDuplicateDisk: " + source.error().describe());
    const std::string dest = args["destdev"].toString();
    if (dest.empty())
        return notStarted("startDuplicateDisk: no destdev");
    if (!mayUseDevice("startDuplicateDisk", args[HelperKey::Dev].asString(), DeviceUse::Read))
        return kStartNotPermitted;
    if (dest[0] != '/' && isPlausibleDeviceName(dest)
        && !mayUseDevice("startDuplicateDisk", dest, DeviceUse::Write))
        return kStartNotPermitted;
    std::string target;
    // A leading slash makes the destination an image file; otherwise it is a device name. The two
    // are checked quite differently, and only the device has to wait on a queue.
    const bool toImage = dest[0] == '/';
    if (toImage) {
        // An image file: the tool opens or makes it after giving up root for
        // the client's user, so the kernel judges the name, the file's
        // rights and the writes as it would for the user; the daemon never
        // looks the name up as root.
        std::vector<std::string> components;
        if (!splitAbsolutePath(dest, components))
            return notStarted("startDuplicateDisk: not a plain absolute path: " + dest);
        if (paths::inDeviceFolder(dest))
            return notStarted("startDuplicateDisk: no image in the device folder: " + dest);
        target = dest;
    } else {
        auto dev = devicePathForName(dest);
        if (!dev)
            return notStarted("startDuplicateDisk: " + dev.error().describe());
        if (!mayChange("startDuplicateDisk", dest, this))
            return -1;
        target = *dev;
        // A disk changed a moment ago may need a while before it opens: the
        // wait runs on the disk's queue, and the serial is answered once
        // the tool has started.
        answerAfterQueue(
            devicequeue::queueFor(dest), [args, source = *source, target, dest]() -> MainStep {
                // The result of the wait is ignored: if the disk still does not open, the tool is
                // started all the same and its own error reaches the client.
                partition::DeviceAccess access;
                (void) partition::pt_wait_openable(target, access);
                return [args, source, target, dest](Controller &self) -> std::optional<Value> {
                    // The claim is checked a second time because another client may have taken the
                    // disk during the wait. The controller comes in as a parameter, and everything
                    // else was copied, since the method that queued this has long returned.
                    if (!mayChange("startDuplicateDisk", dest, &self))
                        return Value(-1);
                    return Value(launchDuplicate(self, args, source, target, false));
                };
            });
        // Answered later.
        return -1;
    }
    // Only an image file gets here; the device branch has returned above.
    return launchDuplicate(*this, args, *source, target, toImage);
}

static int32_t launchDuplicate(Controller &controller,
                               const Value &args,
                               const std::string &source,
                               const std::string &target,
                               bool toImage)
{
    auto command
        = toolCommand(controller.shared_from_this(), "krdupe", args, handleDuplicateOutput);
    command->setInteractiveHandler(handleDuplicatePromptResponse);
    std::string user;
    const ClientIdentity &who = controller.identity();
    // Only an image file made for a client other than root needs the user's credentials. In the
    // other cases `user` stays empty, and "-U" is left out together with it.
    if (toImage && who.uid != 0) {
        UserCredentials credentials;
        credentials.uid = who.uid;
        credentials.gid = who.gid;
        credentials.groups = who.groups;
        user = credentialsText(credentials);
    }
    std::vector<Value> argv = {"-i",
                               toImage ? "-I" : "",
                               user.empty() ? "" : "-U",
                               user,
                               args["verify"].toBool() ? "-v" : "",
                               "-B",
                               controller.toolBundleArgument(),
                               source,
                               target};
    if (!command->startWithArgs(argv))
        return -1;
    controller.addCommand(command);
    return command->serial();
}

// --- Benchmark, resize, quick check ------------------------------------------

static void handleBenchtestOutput(Command &command)
{
    if (command.terminating())
        return;
    while (auto line = command.getLine()) {
        if (command.doAbort.exchange(false)) {
            command.terminate();
            break;
        }
        if (line->rfind("PROGRESS,", 0) == 0) {
            // The number starts after the 9 characters of "PROGRESS,"; 25000 is stored as 2.5.
            // Each record overwrites the one before, so the last one stands as the result.
            command.results().set("time", std::strtod(line->c_str() + 9, nullptr) / 1000.0 / 10.0);
        } else if (line->rfind("ERROR,", 0) == 0) {
            command.results().set("error", "failed");
            command.results().set("info", *line);
            command.terminate();
            break;
        }
    }
}

static void handleResizeVolumeOutput(Command &command)
{
    if (command.terminating())
        return;
    while (auto line = command.getLine()) {
        if (command.doAbort.exchange(false)) {
            command.terminate();
            break;
        }
        // Lines other than errors are read and dropped, so a resize sends no progress from here.
        // An error is only noted; the tool is left to end by itself.
        if (line->rfind("ERROR,", 0) == 0) {
            command.results().set("error", "failed");
            command.results().set("info", *line);
            break;
        }
    }
}

static void handleQuickFsckOutput(Command &command, const std::string &device)
{
    // Takes one line per call, unlike the handlers that loop until nothing is left.
    auto line = command.getLine();
    if (!line)
        return;
    size_t at = line->find("ERROR,");
    if (at != std::string::npos) {
        // Starts behind "ERROR," to find the comma after the code, so "ERROR,8,not clean" gives
        // "not clean". Without that second comma the text is empty.
        const size_t comma = line->find(',', at + 6);
        const std::string text
            = comma == std::string::npos ? std::string() : line->substr(comma + 1);
        command.results().set("error", "failed");
        command.results().set("info", text);
        server().log(3, device + ": " + text);
    } else if ((at = line->find("CK,PROGRESS,")) != std::string::npos) {
        // Skips the 12 characters of "CK,PROGRESS,". The rest goes into the results and not into a
        // report, so each such line replaces the last.
        command.results().set("info", line->substr(at + 12));
    }
}

static int32_t launchSimple(Controller &controller,
                            const std::shared_ptr<Controller> &self,
                            const std::string &tool,
                            const Value &args,
                            std::vector<Value> argv,
                            Command::Handler output)
{
    // Fits handlers that need only the command to toolCommand, which also passes the controller.
    // An empty handler is allowed, hence the test before the call.
    auto command
        = toolCommand(self, tool, args, [output = std::move(output)](Controller &, Command &c) {
              if (output)
                  output(c);
          });
    if (!command->startWithArgs(argv))
        return -1;
    controller.addCommand(command);
    return command->serial();
}

int32_t Controller::startBenchTest(const Value &args)
{
    auto dev = devicePathForName(args[HelperKey::Dev].asString());
    if (!dev)
        return notStarted("startBenchTest: " + dev.error().describe());
    const std::string size = textOf(args["size"]);
    // An empty size would make the next option the block size.
    if (size.empty())
        return notStarted("startBenchTest: no size");
    const std::string type = args["type"].toString();
    const char *code = type == "suswrite"    ? "1"
                       : type == "randread"  ? "2"
                       : type == "randwrite" ? "3"
                                             : "0";
    // Must name the same types as the codes 1 and 3 above. A writing type missing here would be
    // run with no more than the right to read and without a look at other clients' claims. Unknown
    // types get code "0" and count as reading.
    const bool writes = type == "suswrite" || type == "randwrite";
    if (!mayUseDevice("startBenchTest",
                      args[HelperKey::Dev].asString(),
                      writes ? DeviceUse::Write : DeviceUse::Read))
        return kStartNotPermitted;
    if (writes && !mayChange("startBenchTest", args[HelperKey::Dev].asString(), this))
        return -1;
    return launchSimple(*this,
                        shared_from_this(),
                        "krbench",
                        args,
                        {"-b",
                         size,
                         "-s",
                         "-t",
                         code,
                         "-B",
                         toolBundleArgument(),
                         args["lowpri"].toBool() ? "-L" : "",
                         *dev},
                        handleBenchtestOutput);
}

int32_t Controller::startResizeVolume(const Value &args)
{
    auto dev = devicePathForName(args[HelperKey::Dev].asString());
    if (!dev)
        return notStarted("startResizeVolume: " + dev.error().describe());
    if (!mayUseDevice("startResizeVolume", args[HelperKey::Dev].asString(), DeviceUse::Write))
        return kStartNotPermitted;
    if (!mayChange("startResizeVolume", args[HelperKey::Dev].asString(), this))
        return -1;
    const std::string size = textOf(args["size"]);
    std::vector<Value> argv = {"-B", toolBundleArgument()};
    if (!size.empty())
        argv.insert(argv.end(), {"-r", size});
    else
        argv.push_back("-g");
    argv.push_back(*dev);
    // A volume changed a moment ago may need a while before it opens: the
    // wait runs on the disk's queue, and the serial is answered once the
    // tool has started.
    const std::string name = args[HelperKey::Dev].asString();
    // The argument list is complete before the wait and is copied into both steps, as `args` is a
    // reference that may not outlive this call. Only the path is taken out of `dev`.
    answerAfterQueue(devicequeue::queueFor(name), [dev = *dev, name, args, argv]() -> MainStep {
        partition::DeviceAccess access;
        (void) partition::pt_wait_openable(dev, access);
        return [name, args, argv](Controller &self) -> std::optional<Value> {
            // Checked again after the wait, during which another client may have claimed the disk.
            // The -1 given here is the real answer to the client, while the one returned below
            // only marks it as still to come.
            if (!mayChange("startResizeVolume", name, &self))
                return Value(-1);
            return Value(launchSimple(
                self, self.shared_from_this(), "krfs", args, argv, handleResizeVolumeOutput));
        };
    });
    // Answered later.
    return -1;
}

int32_t Controller::startFsckCheck(const Value &args)
{
    auto dev = devicePathForName(args[HelperKey::Dev].asString());
    if (!dev)
        return notStarted("startFsckCheck: " + dev.error().describe());
    if (!mayUseDevice("startFsckCheck", args[HelperKey::Dev].asString(), DeviceUse::Read))
        return kStartNotPermitted;
    const std::string device = *dev;
    // The path is copied into the handler, which needs it for the log after this method has
    // returned.
    return launchSimple(
        *this, shared_from_this(), "krfs", args, {"-c", device}, [device](Command &c) {
            handleQuickFsckOutput(c, device);
        });
}

} // namespace kr
