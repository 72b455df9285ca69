#include "daemon/volumeops.h"

#include "daemon/callerrights.h"
#include "daemon/callerwork.h"
#include "daemon/claims.h"
#include "daemon/command.h"
#include "daemon/controller.h"
#include "daemon/devicenames.h"
#include "daemon/devicequeue.h"
#include "daemon/diskutil.h"
#include "daemon/partitionops.h"
#include "daemon/userfiles.h"
#include "partition/deviceopen.h"
#include "partition/mbr.h"
#include "partition/pttable.h"
#include "platform/blockdevice.h"
#include "platform/runloop.h"
#include "platform/spawn.h"
#include "platform/strings.h"
#include "tools/hfs/hfsvolume.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

namespace kr::volumeops {

namespace {

Value failed(const std::string &info)
{
    return Value::dictionary({{HelperKey::Error, "failed"}, {HelperKey::Info, info}});
}

int32_t notStarted(const std::string &why)
{
    server().log(1, why);
    return -1;
}

bool endsWith(const std::string &s, const char *tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Runs a program to its end; standard error joins standard output.
Result<CapturedOutput> runProgram(std::vector<std::string> argv)
{
    SpawnOptions options;
    options.argv = std::move(argv);
    options.stderrMode = ChildIo::Merge;
    return captureOutput(std::move(options));
}

// Whether `program` (a path, or a name looked up in the children's PATH)
// can be run.
bool programExists(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    return resolveProgram(program, childEnvironment()).ok();
}

// An outside program that opens `dev` exclusively, run for `who`: under the
// caller's claim it runs with the claim set aside. `claimLost` tells
// whether the claim could not be taken back afterwards.
Result<CapturedOutput> runExclusiveProgram(const std::string &dev,
                                           const Controller *who,
                                           std::vector<std::string> argv,
                                           bool &claimLost)
{
    ClaimSetAside aside(dev, who);
    auto run = runProgram(std::move(argv));
    claimLost = !aside.retake();
    return run;
}

// Device access for a change of `dev` by `who`: under the caller's claim,
// or exclusive; mounted volumes of the disk are unmounted the ordinary way.
partition::DeviceAccess changeAccess(const std::string &dev, const Controller *who)
{
    static DaemonDiskHelpers helpers;
    partition::DeviceAccess access;
    access.helpers = &helpers;
    access.underClaim = claims::heldBy(dev, who);
    return access;
}

std::shared_ptr<Command>
newCommand(Controller &controller, const std::string &path, const Value &args)
{
    auto command = Command::create(path);
    command->setDelegate(controller.shared_from_this());
    command->setParams(args);
    return command;
}

// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string codePoints(const std::string &s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        bool ok = true;
        for (int k = 1; k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            ok = ok && (cc >> 6) == 2;
            cp = (cp << 6) | (cc & 0x3F);
        }
        out += ok ? cp : U'\uFFFD';
        i += ok ? n : 1;
    }
    return out;
}

std::string utf8(const std::u32string &s)
{
    std::string out;
    for (char32_t cp : s)
        appendUtf8(out, cp);
    return out;
}

// Characters of the Windows Latin-1 code page (cp1252).
bool inWindowsLatin1(char32_t cp)
{
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return true;
    static const char32_t extra[]
        = {0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030,
           0x0160, 0x2039, 0x0152, 0x017D, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
           0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x017E, 0x0178};
    return std::find(std::begin(extra), std::end(extra), cp) != std::end(extra);
}

char32_t upperCase(char32_t cp)
{
    if (cp >= U'a' && cp <= U'z')
        return cp - 32;
    if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7))
        return cp - 32;
    if (cp == 0xFF)
        return 0x178;
    if (cp == 0x161 || cp == 0x153 || cp == 0x17E)
        return cp - 1;
    return cp;
}

bool isOneOf(char32_t cp, const char32_t *set)
{
    for (; *set; ++set)
        if (*set == cp)
            return true;
    return false;
}

} // namespace

// --- fsck_hfs output ---------------------------------------------------------

std::string expandFsckTemplate(const std::string &text, const std::string *args, int count)
{
    std::string out;
    int next = 0;
    for (size_t i = 0; i < text.size();) {
        if (next < count && text.compare(i, 2, "%@") == 0) {
            out += args[next++];
            i += 2;
        } else if (next < count && i + 3 < text.size() && text[i] == '%'
                   && std::isdigit(static_cast<unsigned char>(text[i + 1])) && text[i + 2] == '$'
                   && text[i + 3] == '@') {
            out += args[next++];
            i += 4;
        } else {
            out += text[i++];
        }
    }
    if (out.size() > 255)
        out.resize(255);
    return out;
}

std::optional<Value> FsckOutputParser::feed(std::string line, std::string *logText)
{
    if (line.size() > 255)
        line.resize(255);
    if (endsWith(line, "%)")) {
        const long percent = std::strtol(line.c_str() + 1, nullptr, 10);
        return Value::dictionary({{"current", static_cast<int64_t>(percent)}, {"max", 100}});
    }
    const bool status = line.rfind("(S,\"", 0) == 0;
    const bool error = line.rfind("(E,\"", 0) == 0;
    if (status || error) {
        m_expected = 0;
        const size_t lastQuote = line.rfind('"');
        if (lastQuote == std::string::npos || lastQuote < 4)
            return std::nullopt;
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos || comma < lastQuote)
            return std::nullopt;
        const std::string message = line.substr(4, lastQuote - 4);
        const long count = std::strtol(line.c_str() + comma + 1, nullptr, 10);
        if (count > 0) {
            m_expected = int(std::min<long>(count, 4));
            m_template = message.substr(0, 127);
            m_templateIsError = error;
            m_collected = 0;
            return std::nullopt;
        }
        Value report = Value::dictionary({{"info", message}});
        if (error) {
            report.set("error", "fserr");
            if (logText)
                *logText = message;
        }
        return report;
    }
    if (m_expected > 0) {
        m_args[size_t(m_collected++)] = line.substr(0, 127);
        if (m_collected < m_expected)
            return std::nullopt;
        const std::string text = expandFsckTemplate(m_template, m_args.data(), m_collected);
        m_expected = 0;
        if (text.find("fsck_hfs") != std::string::npos)
            return Value::dictionary({});
        Value report = Value::dictionary({{"info", text}});
        // The mark stays with the message, so a problem never shows as
        // plain information.
        if (m_templateIsError) {
            report.set("error", "fserr");
            if (logText)
                *logText = text;
        }
        return report;
    }
    return std::nullopt;
}

int32_t startFsck(Controller &controller, const Value &args, const std::string &variant)
{
    const char *op = variant == "check"    ? "startFsckCheck"
                     : variant == "repair" ? "startFsckRepair"
                                           : "startFsckRebuild";
    if (!args.contains(HelperKey::Dev))
        return notStarted(std::string(op) + ": no device");
    auto dev = devicePathForName(args[HelperKey::Dev].toString());
    if (!dev)
        return notStarted(std::string(op) + ": " + dev.error().describe());
    if (!controller.mayUseDevice(op,
                                 args[HelperKey::Dev].toString(),
                                 variant == "check" ? DeviceUse::Read : DeviceUse::Write))
        return kStartNotPermitted;
    std::string option = variant == "repair" ? "-y" : variant == "rebuild" ? "-r" : "-n";
    if (variant == "check" && mountPointOfDevice(*dev))
        option = "-l";
    const std::string name = args[HelperKey::Dev].toString();
    std::vector<Value> argv;
    if (variant != "check") {
        if (claims::claimedByOther(name, &controller))
            return notStarted(std::string(op) + ": " + kClaimedByOtherInfo);
        if (claims::heldBy(name, &controller))
            argv.push_back(kClaimHeldOption);
    }
    argv.insert(argv.end(), {option, "-d", "-f", "-g", *dev});

    auto command = newCommand(controller, server().toolPath("fsck_hfs"), args);
    auto parser = std::make_shared<FsckOutputParser>();
    std::weak_ptr<Controller> weak = controller.weak_from_this();
    command->setHandlers(
        [weak, parser](Command &c) {
            auto self = weak.lock();
            if (!self || c.terminating())
                return;
            while (auto line = c.getLine()) {
                if (c.doAbort.exchange(false)) {
                    c.terminate();
                    break;
                }
                std::string logText;
                auto report = parser->feed(*line, &logText);
                if (!logText.empty())
                    server().log(1, logText);
                if (report) {
                    self->reportCommandProgress(c, *report);
                    if (c.doAbort.load())
                        break;
                }
            }
        },
        // A repair for the holder keeps its claim until it ends.
        [weak, hold = claims::holdWhileRunning(name, &controller)](Command &c) {
            // A non-zero exit of fsck_hfs has already marked the results
            // "failed" (the command's own rule).
            if (auto self = weak.lock())
                self->handleCommandEnd(c);
        });
    if (!command->startWithArgs(argv))
        return -1;
    controller.addCommand(command);
    return command->serial();
}

// --- Preference files --------------------------------------------------------

namespace {

constexpr size_t kMaxArgumentBytes = 1 << 20;
constexpr int kMaxPlistDepth = 64;

// Regular, non-empty ".plist" files at or below the given paths that this
// process may read, found without following a link: each folder is opened
// below the one before with O_NOFOLLOW and must be readable and searchable,
// so the list names nothing the process could not have listed. Run by a
// worker with the client's rights (daemon/callerwork.h), where the kernel
// judges each of these. Stops when the names would pass the argument limit.
class PlistWalk
{
public:
    void walk(const std::string &path)
    {
        UniqueFd parent;
        std::string leaf;
        if (openParentFolder(path, nullptr, parent, leaf) == 0)
            walkAt(parent.get(), leaf, path, 0);
    }

    std::vector<std::string> files;
    bool full = false;

private:
    void walkAt(int parent, const std::string &name, const std::string &path, int depth)
    {
        struct stat st
        {};
        if (full || depth > kMaxPlistDepth
            || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        if (S_ISREG(st.st_mode)) {
            if (st.st_size > 0 && endsWith(path, ".plist") && path.find('\n') == std::string::npos
                && ::faccessat(parent, name.c_str(), R_OK, AT_SYMLINK_NOFOLLOW) == 0)
                add(path);
            return;
        }
        if (!S_ISDIR(st.st_mode)
            || ::faccessat(parent, name.c_str(), R_OK | X_OK, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        UniqueFd folder(
            ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened
        {};
        if (!folder || ::fstat(folder.get(), &opened) != 0 || opened.st_dev != st.st_dev
            || opened.st_ino != st.st_ino)
            return;
        const int listFd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
        DIR *dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
        if (!dir) {
            if (listFd >= 0)
                ::close(listFd);
            return;
        }
        std::vector<std::string> names;
        while (dirent *e = ::readdir(dir)) {
            const std::string entry = e->d_name;
            if (entry != "." && entry != "..")
                names.push_back(entry);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const auto &entry : names)
            walkAt(folder.get(), entry, path + (endsWith(path, "/") ? "" : "/") + entry, depth + 1);
    }

    void add(const std::string &path)
    {
        if (m_bytes + path.size() + 1 > kMaxArgumentBytes) {
            full = true;
            return;
        }
        m_bytes += path.size() + 1;
        files.push_back(path);
    }

    size_t m_bytes = 0;
};

void handleVerifyPrefsOutput(Controller &controller, Command &command)
{
    if (command.terminating())
        return;
    while (auto line = command.getLine()) {
        if (command.doAbort.exchange(false)) {
            command.terminate();
            break;
        }
        if (line->size() > 1087)
            line->resize(1087);
        if (line->empty() || line->find("malloc:") != std::string::npos)
            continue;
        if ((*line)[0] != '/') {
            server().log(3, "vprefs: unhandled output: " + *line);
            continue;
        }
        Value report = Value::dictionary({{"info", *line}});
        if (!endsWith(*line, ": OK")) {
            report.set("failed", true);
            if (const size_t colon = line->rfind(':'); colon != std::string::npos)
                report.set("fspath", line->substr(0, colon));
        }
        controller.reportCommandProgress(command, report);
        if (command.doAbort.load())
            break;
    }
}

} // namespace

int32_t startVerifyPreferenceFiles(Controller &controller, const Value &args)
{
    std::vector<std::string> roots;
    if (args["fspaths"].isArray())
        for (const Value &p : args["fspaths"].asArray())
            if (p.isString() && !p.asString().empty() && p.asString()[0] == '/')
                roots.push_back(p.asString());
    auto command = newCommand(controller, server().toolPath("plutil"), args);
    std::weak_ptr<Controller> weak = controller.weak_from_this();
    command->setHandlers(
        [weak](Command &c) {
            if (auto self = weak.lock())
                handleVerifyPrefsOutput(*self, c);
        },
        [weak](Command &c) {
            // Problems are reported file by file; plutil's status 1 only
            // repeats them.
            if (c.exitStatus() == 1 && !c.abnormalEnd()
                && c.results()["info"].toString().find("ended with status") != std::string::npos) {
                c.results().remove("error");
                c.results().remove("info");
            }
            if (auto self = weak.lock())
                self->handleCommandEnd(c);
        });
    // The files are found by a worker with the client's rights, off the
    // main thread, then checked by plutil running as the client's user: the
    // kernel judges each name as it would for the user, so no name makes
    // root read a file.
    const ClientIdentity who = controller.identity();
    try {
        std::thread([command, roots, who] {
            Value::Array list;
            for (const std::string &root : roots)
                list.emplace_back(root);
            auto found = runCallerJob(
                who, kPlistWalkJob, Value::dictionary({{"roots", Value(std::move(list))}}));
            std::vector<std::string> files;
            if (found && (*found)["files"].isArray())
                for (const Value &f : (*found)["files"].asArray())
                    if (f.isString() && !f.asString().empty() && f.asString()[0] == '/')
                        files.push_back(f.asString());
            const bool full = found && (*found)["full"].toBool();
            RunLoop::main().perform([command, who, files = std::move(files), full] {
                if (full)
                    server().log(1, "vprefs: more files left unchecked (argument limit)");
                if (command->terminating() || command->doAbort.load()) {
                    command->endKRCommand();
                    return;
                }
                std::vector<Value> argv = {"-lint"};
                for (const auto &f : files)
                    argv.push_back(f);
                if (who.uid != 0) {
                    const CallerRights rights(who);
                    command->runAsUser(rights.uid(), rights.gid(), rights.groups());
                }
                if (!command->startWithArgs(argv)) {
                    command->results().set("error", "failed");
                    command->results().set("info", "plutil did not start");
                    command->endKRCommand();
                }
            });
        }).detach();
    } catch (const std::system_error &) {
        return -1;
    }
    controller.addCommand(command);
    return command->serial();
}

// --- Making file systems -----------------------------------------------------

std::string fatLabelFor(const std::string &name)
{
    std::u32string label;
    bool representable = true;
    for (char32_t cp : codePoints(name)) {
        if (!inWindowsLatin1(cp)) {
            representable = false;
            break;
        }
        if (!isOneOf(cp, U".:\\/*?<>|"))
            label += upperCase(cp);
    }
    if (!representable)
        label.clear();
    if (label.size() > 11)
        label.resize(11);
    return label.empty() ? "UNTITLED" : utf8(label);
}

std::string exfatLabelFor(const std::string &name)
{
    std::u32string label;
    size_t units = 0;
    for (char32_t cp : codePoints(name)) {
        if (isOneOf(cp, U":\\/*?<>|") || cp < 0x20)
            continue;
        const size_t n = cp > 0xFFFF ? 2 : 1;
        if (units + n > 11)
            break;
        label += cp;
        units += n;
    }
    return label.empty() ? "Untitled" : utf8(label);
}

namespace {

Value initializeVolume(const std::string &devName,
                       const std::string &devicePath,
                       std::vector<std::string> argv,
                       const Controller *who);

} // namespace

Value volumeInit(Controller &controller, const Value &args)
{
    const std::string devName = args[HelperKey::Dev].toString();
    if (!controller.mayUseDevice("volumeInit", devName, DeviceUse::Write))
        return failed("Could not open volume.");
    if (claims::claimedByOther(devName, &controller))
        return failed(kClaimedByOtherInfo);
    const bool underClaim = claims::heldBy(devName, &controller);
    std::string name = args["name"].toString();
    if (name.empty())
        name = "Untitled";
    const std::string type = args["type"].toString();

    // The formatter is known and present before anything is written.
    std::vector<std::string> argv;
    if (type.rfind("Apple_HFS", 0) == 0) {
        argv = {server().toolPath("newfs_hfs")};
        if (underClaim)
            argv.push_back(kClaimHeldOption);
        if (type == "Apple_HFSX")
            argv.push_back("-s");
        argv.insert(argv.end(), {"-J", "-v", name});
    } else if (type == "MSDOS") {
        argv = {"mkfs.fat", "-F", "32", "-n", fatLabelFor(name)};
    } else if (type == "ExFAT") {
        argv = {"mkfs.exfat", "-L", exfatLabelFor(name)};
    } else {
        return failed("Unsupported format");
    }
    if (!programExists(argv[0]))
        return failed("The program " + argv[0] + " is not installed.");

    auto dev = devicePathForName(devName);
    if (!dev)
        return failed("ERROR," + std::to_string(dev.error().code) + ",Could not open the device.");
    // The opens wait for the device and the formatter runs to its end: on
    // the disk's queue.
    const Controller *who = &controller;
    return controller.answerFromQueue(
        devicequeue::queueFor(devName), [devName, dev = *dev, argv, who]() mutable {
            return initializeVolume(devName, dev, std::move(argv), who);
        });
}

namespace {

// The work of volumeInit: after the checks, on the disk's queue.
Value initializeVolume(const std::string &devName,
                       const std::string &dev,
                       std::vector<std::string> argv,
                       const Controller *who)
{
    const partition::DeviceAccess access = changeAccess(devName, who);
    {
        // A partition made a moment ago may need a while to appear.
        (void) partition::pt_wait_openable(dev, access);
        // Exclusively: a mounted volume is unmounted first (the ordinary
        // way), and one that stays busy is not touched.
        auto fd = partition::pt_retry_open(dev, O_RDWR | O_EXCL | O_CLOEXEC, access);
        if (!fd)
            return failed("ERROR," + std::to_string(fd.error().code)
                          + ",Could not open the device.");
        // No earlier signature may outlive the new file system.
        std::vector<char> zeros(4096, 0);
        size_t done = 0;
        while (done < zeros.size()) {
            const ssize_t n
                = ::pwrite(fd->get(), zeros.data() + done, zeros.size() - done, off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return failed("ERROR," + std::to_string(n < 0 ? errno : EIO)
                              + ",Could not open the device.");
            done += size_t(n);
        }
        ::fsync(fd->get());
    }
    argv.push_back(dev);
    // Our newfs_hfs is told of the claim; the other formatters insist on an
    // exclusive open of their own.
    bool claimLost = false;
    auto run = argv[0] == server().toolPath("newfs_hfs")
                   ? runProgram(argv)
                   : runExclusiveProgram(devName, who, argv, claimLost);
    if (claimLost)
        return failed(kClaimLostInfo);
    if (!run)
        return failed("ERROR," + std::to_string(run.error().code));
    if (!run->status.success()) {
        server().log(3, "volumeInit: " + argv[0] + ": " + run->out);
        return failed(
            "ERROR,"
            + std::to_string(run->status.signaled ? 128 + run->status.signal : run->status.code));
    }
    return Value::dictionary({});
}

} // namespace

// --- Whole-disk initialization -----------------------------------------------

namespace {

constexpr int64_t kAlign = 2048;         // 1 MiB in 512-byte units
constexpr int64_t kEfiSize = 200 * 2048; // 200 MiB
constexpr int64_t kMinVolume = 8 * 2048; // the smallest volume made
// A disk gets the EFI system partition only when the volume beside it keeps
// at least this much; a smaller disk gives the whole space to the volume.
constexpr int64_t kMinVolumeBesideEfi = 100 * 2048;
constexpr uint64_t kClearBytes = 1024 * 1024; // cleared at both ends first
// Room the table takes at either end, in 512-byte units: the protective MBR,
// the headers and 128 entries of a GUID table (34 sectors at the start, 33
// at the end), or an Apple map's driver descriptor and map (64 blocks).
constexpr int64_t kTableRoom = 64;

// Waits up to two seconds for a partition device node.
bool waitForNode(const std::string &path)
{
    for (int i = 0; i < 40; ++i) {
        struct stat st
        {};
        if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct Layout
{
    int hfsNumber = 0;
    int efiNumber = 0;
};

// Whether the new table gets an EFI system partition, decided from the
// disk's size before anything is written; an error when no volume fits.
Result<bool> planEfi(uint64_t sizeBytes, int32_t tableType, const std::string &devicePath)
{
    const int64_t units = int64_t(sizeBytes / 512);
    if (sizeBytes < 4 * kClearBytes)
        return Error::posix(ENOSPC, "The disk is too small.", devicePath);
    // The volume's room: whole MiB from the first aligned unit to the end,
    // less what the table keeps there.
    const int64_t room = units - kTableRoom - kAlign;
    if (room < kMinVolume)
        return Error::posix(ENOSPC, "The disk is too small.", devicePath);
    return tableType == 2 && room - kEfiSize >= kMinVolumeBesideEfi;
}

// The MBR partition type of a volume of `volumeType` (FAT of `fatBits`).
uint8_t mbrTypeFor(const std::string &volumeType, int fatBits)
{
    if (volumeType == "MSDOS")
        return fatBits == 12 ? 0x01 : fatBits == 16 ? 0x0E : 0x0C;
    if (volumeType == "ExFAT")
        return 0x07;
    return 0xAF;
}

// A DOS label of one partition over the disk from its first aligned MiB,
// written on the cleared disk; the partition's place.
Result<partition::pt_entry>
writeMbrTable(partition::BlockDevice &dev, const std::string &devicePath, uint8_t type)
{
    using namespace partition;
    const uint64_t sector = dev.sectorSize();
    const uint64_t start = uint64_t(kAlign) * 512 / sector;
    uint64_t end = dev.sectorCount();
    end -= end % std::max<uint64_t>(1, 4096 / sector);
    if (end <= start || end - start < uint64_t(kMinVolume) * 512 / sector)
        return Error::posix(ENOSPC, "The disk is too small.", devicePath);
    if (end - 1 > 0xFFFFFFFFull)
        return Error::posix(EFBIG, "The disk is too large for a DOS label.", devicePath);
    MbrSector mbr{};
    std::random_device random;
    mbr.diskSignature = uint32_t(random()) | 1u;
    mbr::setEntry(mbr.entries[0], type, start, end - start, false);
    mbr.setSignature();
    if (auto st = mbr::mbr_write(dev, mbr); !st)
        return st.error();
    pt_entry row;
    row.number = 1;
    row.start = int64_t(start * sector / 512);
    row.size = int64_t((end - start) * sector / 512);
    return row;
}

// Writes the new table (after clearing both ends of the disk) and tells
// the kernel; the partitions' places.
Result<Layout> writeTable(const std::string &devicePath,
                          const std::string &diskName,
                          int32_t tableType,
                          const std::string &volumeName,
                          const std::string &volumeType,
                          int fatBits,
                          const partition::DeviceAccess &access)
{
    using namespace partition;
    auto device = openBlockDevice(devicePath, OpenMode::ReadWrite, access);
    if (!device)
        return device.error();
    partition::BlockDevice &dev = **device;
    const uint64_t size = dev.sizeBytes();
    // The layout must fit before the first write: a refusal leaves the
    // disk as it was.
    auto withEfi = planEfi(size, tableType, devicePath);
    if (!withEfi)
        return withEfi.error();
    {
        std::vector<uint8_t> zeros(kClearBytes, 0);
        if (auto st = dev.writeAt(0, zeros.data(), zeros.size()); !st)
            return st.error();
        if (auto st = dev.writeAt(size - kClearBytes, zeros.data(), zeros.size()); !st)
            return st.error();
        if (auto st = dev.flush(); !st)
            return st.error();
    }
    if (tableType == 3) {
        auto row = writeMbrTable(dev, devicePath, mbrTypeFor(volumeType, fatBits));
        if (!row)
            return row.error();
        if (auto st = dev.flush(); !st)
            return st.error();
        if (!(*device)->isRegularFile())
            if (auto st = syncKernelPartitions((*device)->fd(), diskName, {*row}); !st)
                server().log(3, "startInitializeDisk: " + st.error().describe());
        Layout layout;
        layout.hfsNumber = int(row->number);
        return layout;
    }
    pt_table table;
    table.type = tableType == 1 ? TableType::AppleMap : TableType::Gpt;
    table.mode = OpenMode::ReadWrite;
    table.path = devicePath;
    table.blockSize = dev.sectorSize();
    table.m_device = &dev;
    if (auto st = pt_init_table(table); !st)
        return st.error();
    auto rows = pt_read_entries(table);
    if (!rows)
        return rows.error();
    const pt_entry *free = nullptr;
    for (const auto &r : *rows)
        if (r.type == "Apple_Free" && (!free || r.size > free->size))
            free = &r;
    if (!free)
        return Error::posix(ENOSPC, "No free space for the volume.", devicePath);
    // Whole 4 KiB units, so disks of 4096-byte sectors take the same plan.
    int64_t start = free->start, end = free->start + free->size;
    end -= end % 8;
    Layout layout;
    if (table.type == TableType::Gpt)
        start = (start + kAlign - 1) / kAlign * kAlign;
    else
        start = (start + 7) / 8 * 8;
    if (*withEfi && start + kEfiSize + kMinVolume <= end) {
        auto efi = pt_add_partition(table, "EFI System Partition", "efi", start, kEfiSize, false);
        if (!efi)
            return efi.error();
        layout.efiNumber = int(*efi);
        start += kEfiSize;
    }
    if (end - start < kMinVolume)
        return Error::posix(ENOSPC, "The disk is too small.", devicePath);
    auto hfs = pt_add_partition(table, volumeName, volumeType, start, end - start, false);
    if (!hfs)
        return hfs.error();
    layout.hfsNumber = int(*hfs);
    if (auto st = pt_write_table(table); !st)
        return st.error();
    if (auto st = dev.flush(); !st)
        return st.error();
    if (!(*device)->isRegularFile()) {
        auto saved = pt_save_entries(table);
        if (!saved)
            server().log(3, "startInitializeDisk: " + saved.error().describe());
        else if (auto st = syncKernelPartitions((*device)->fd(), diskName, *saved); !st)
            server().log(3, "startInitializeDisk: " + st.error().describe());
    }
    return layout;
}

} // namespace

namespace {

// What the disk's queue made of a whole-disk initialization.
struct PreparedDisk
{
    std::string failure;    // why it failed; empty when it did not
    std::string hfsPath;    // the volume's partition
    bool formatted = false; // the volume was made by mkfs.fat or mkfs.exfat
};

PreparedDisk prepareDisk(const std::string &name,
                         const std::string &devicePath,
                         int64_t tableType,
                         const std::string &volumeName,
                         const std::string &volumeType,
                         int fatBits,
                         std::vector<std::string> formatter,
                         const Controller *who);
int32_t finishInitializeDisk(Controller &controller,
                             const Value &args,
                             const PreparedDisk &prepared,
                             const std::string &newfs,
                             const std::string &volumeName,
                             const std::string &volumeType,
                             bool underClaim);

} // namespace

int32_t startInitializeDisk(Controller &controller, const Value &args)
{
    const int64_t tableType = args["table_type"].toInt64(0);
    if (tableType != 1 && tableType != 2 && tableType != 3)
        return notStarted("startInitializeDisk: table type " + std::to_string(tableType));
    const std::string name = args[HelperKey::Dev].toString();
    auto dev = devicePathForName(name);
    if (!dev)
        return notStarted("startInitializeDisk: " + dev.error().describe());
    if (wholeDiskOf(name) != name)
        return notStarted("startInitializeDisk: " + name + " is not a whole disk");
    if (!controller.mayUseDevice("startInitializeDisk", name, DeviceUse::Write))
        return kStartNotPermitted;
    if (claims::claimedByOther(name, &controller))
        return notStarted(std::string("startInitializeDisk: ") + kClaimedByOtherInfo);
    const bool underClaim = claims::heldBy(name, &controller);
    std::string volumeName = args["volume_name"].toString();
    if (volumeName.empty())
        volumeName = "Korvane";
    // The volume's kind: journaled HFS Plus unless "volume_type" (the
    // partition types volumeInit: takes) asks for another.
    std::string volumeType = args["volume_type"].toString();
    if (volumeType.empty())
        volumeType = "Apple_HFS";
    // A FAT volume of the size asked for ("fat_size" 12, 16 or 32); on a
    // DOS label FAT32 unless asked otherwise, so that the label's type
    // says what the volume is.
    int fatBits = int(args["fat_size"].toInt64(0));
    if (fatBits != 12 && fatBits != 16 && fatBits != 32)
        fatBits = tableType == 3 ? 32 : 0;
    std::vector<std::string> formatter;
    if (volumeType == "MSDOS" && fatBits)
        formatter = {"mkfs.fat", "-F", std::to_string(fatBits), "-n", fatLabelFor(volumeName)};
    else if (volumeType == "MSDOS")
        formatter = {"mkfs.fat", "-n", fatLabelFor(volumeName)};
    else if (volumeType == "ExFAT")
        formatter = {"mkfs.exfat", "-L", exfatLabelFor(volumeName)};
    else if (volumeType != "Apple_HFS" && volumeType != "Apple_HFSX")
        return notStarted("startInitializeDisk: volume type " + volumeType);
    const std::string newfs = server().toolPath("newfs_hfs");
    if (!programExists(newfs) || (tableType == 2 && !programExists("mkfs.fat"))
        || (!formatter.empty() && !programExists(formatter[0])))
        return notStarted("startInitializeDisk: a formatter is missing");

    // The disk's work waits on its volumes' unmounts, the device and the
    // formatters: on the disk's queue. Its outcome ends or goes on with the
    // command on the main thread, and the serial is answered then.
    const Controller *who = &controller;
    controller.answerAfterQueue(
        devicequeue::queueFor(name),
        [name,
         dev = *dev,
         tableType,
         volumeName,
         volumeType,
         fatBits,
         formatter,
         who,
         args,
         newfs,
         underClaim]() -> Controller::MainStep {
            auto prepared = std::make_shared<PreparedDisk>(
                prepareDisk(name, dev, tableType, volumeName, volumeType, fatBits, formatter, who));
            return [prepared, args, newfs, volumeName, volumeType, underClaim](
                       Controller &c) -> std::optional<Value> {
                return Value(finishInitializeDisk(
                    c, args, *prepared, newfs, volumeName, volumeType, underClaim));
            };
        });
    // Answered later: the serial, once the command has started or ended.
    return -1;
}

namespace {

PreparedDisk prepareDisk(const std::string &name,
                         const std::string &dev,
                         int64_t tableType,
                         const std::string &volumeName,
                         const std::string &volumeType,
                         int fatBits,
                         std::vector<std::string> formatter,
                         const Controller *who)
{
    PreparedDisk prepared;
    auto endFailed = [&](const std::string &reason) {
        prepared.failure = reason;
        return prepared;
    };

    // Nothing is written under a mounted file system: every volume of the
    // disk is unmounted first, the ordinary way. (A FUSE mount holds no
    // exclusive open of its device that would keep the table's writer out.)
    {
        DaemonDiskHelpers helpers;
        auto mounted = helpers.mountedVolumesOfDisk(dev);
        if (!mounted)
            return endFailed("The disk could not be partitioned: " + mounted.error().describe());
        if (!mounted->empty()) {
            if (auto st = helpers.unmountVolumes(dev); !st) {
                server().log(1, "startInitializeDisk: " + st.error().describe());
                return endFailed(
                    "Korvane could not unmount the volume. It may be in use by another "
                    "application.");
            }
        }
    }
    auto layout = writeTable(
        dev, name, int32_t(tableType), volumeName, volumeType, fatBits, changeAccess(name, who));
    if (!layout)
        return endFailed("The disk could not be partitioned: " + layout.error().describe());
    const std::string hfsPath = "/dev/" + partitionDeviceName(name, uint32_t(layout->hfsNumber));
    if (!waitForNode(hfsPath))
        return endFailed("The partition " + hfsPath + " did not appear.");
    if (layout->efiNumber) {
        const std::string efiPath
            = "/dev/" + partitionDeviceName(name, uint32_t(layout->efiNumber));
        if (!waitForNode(efiPath))
            return endFailed("The partition " + efiPath + " did not appear.");
        bool claimLost = false;
        auto run = runExclusiveProgram(
            name, who, {"mkfs.fat", "-F", "32", "-n", "EFI", efiPath}, claimLost);
        if (claimLost)
            return endFailed(kClaimLostInfo);
        if (!run)
            return endFailed("The EFI partition could not be formatted: " + run.error().describe());
        if (!run->status.success())
            return endFailed("The EFI partition could not be formatted: " + run->out);
    }
    prepared.hfsPath = hfsPath;

    if (!formatter.empty()) {
        // FAT and exFAT formatters are quick and insist on an exclusive
        // open: they run here, and the command ends with their outcome.
        formatter.push_back(hfsPath);
        bool claimLost = false;
        auto run = runExclusiveProgram(name, who, formatter, claimLost);
        if (claimLost)
            return endFailed(kClaimLostInfo);
        if (!run)
            return endFailed("The volume could not be created: " + run.error().describe());
        if (!run->status.success())
            return endFailed("The volume could not be created: " + run->out);
        prepared.formatted = true;
    }
    return prepared;
}

int32_t finishInitializeDisk(Controller &controller,
                             const Value &args,
                             const PreparedDisk &prepared,
                             const std::string &newfs,
                             const std::string &volumeName,
                             const std::string &volumeType,
                             bool underClaim)
{
    const std::string &hfsPath = prepared.hfsPath;
    // From here on the request has started: a failure of the partition
    // or EFI step ends the command "failed" with its reason, through the
    // same end callback as a failed volume.
    auto command = newCommand(controller, newfs, args);
    command->results().set(HelperKey::Error, "failed");
    // Ends the command at once with what its results hold.
    auto endNow = [&] {
        std::weak_ptr<Controller> weak = controller.weak_from_this();
        command->setHandlers(nullptr, [weak](Command &c) {
            if (auto self = weak.lock())
                self->handleCommandEnd(c);
        });
        controller.addCommand(command);
        command->endKRCommand();
        return command->serial();
    };
    auto endFailed = [&](const std::string &reason) {
        server().log(1, "startInitializeDisk: " + reason);
        command->results().set(HelperKey::Info, reason);
        return endNow();
    };
    if (!prepared.failure.empty())
        return endFailed(prepared.failure);

    if (prepared.formatted) {
        command->results().set(HelperKey::Error, "");
        return endNow();
    }

    const std::string name = args[HelperKey::Dev].toString();
    std::weak_ptr<Controller> weak = controller.weak_from_this();
    command->setHandlers(
        [](Command &c) {
            // The builder's lines are not reported; only do_abort matters.
            while (auto line = c.getLine())
                if (c.doAbort.exchange(false)) {
                    c.terminate();
                    break;
                }
        },
        [weak, hold = claims::holdWhileRunning(name, &controller)](Command &c) {
            if (c.exitStatus() == 0 && !c.abnormalEnd() && !c.wasAborted.load()) {
                c.results().set(HelperKey::Error, "");
                c.results().remove(HelperKey::Info);
            } else if (c.results()[HelperKey::Info].toString().empty()) {
                c.results().set(HelperKey::Info, "The volume could not be created.");
            }
            if (auto self = weak.lock())
                self->handleCommandEnd(c);
        });
    std::vector<Value> argv = {"-J", "-v", volumeName, hfsPath};
    if (volumeType == "Apple_HFSX")
        argv.insert(argv.begin(), "-s");
    if (underClaim)
        argv.insert(argv.begin(), kClaimHeldOption);
    // The disk has its new table by now: a builder that cannot start is a
    // failed request on a changed disk, never one that did not start.
    if (!command->startWithArgs(argv)) {
        // A start that failed leaves no serial: the end goes through a
        // command of its own.
        command = newCommand(controller, newfs, args);
        command->results().set(HelperKey::Error, "failed");
        return endFailed("The volume could not be created: " + newfs + " could not be started.");
    }
    controller.addCommand(command);
    return command->serial();
}

} // namespace

// --- Volume attributes -------------------------------------------------------

namespace {

enum class FsKind { Unknown, Ext, Fat, Exfat, Hfs };

FsKind probeKind(const std::string &devicePath)
{
    auto fd = openDeviceDescriptor(devicePath, O_RDONLY);
    if (!fd)
        return FsKind::Unknown;
    uint8_t b[2048] = {};
    if (readExact(fd->get(), b, sizeof b, 0) != 0)
        return FsKind::Unknown;
    if (std::memcmp(b + 3, "EXFAT   ", 8) == 0)
        return FsKind::Exfat;
    if (b[1080] == 0x53 && b[1081] == 0xEF)
        return FsKind::Ext;
    if (b[510] == 0x55 && b[511] == 0xAA
        && (std::memcmp(b + 82, "FAT32   ", 8) == 0 || std::memcmp(b + 54, "FAT1", 4) == 0
            || std::memcmp(b + 54, "FAT     ", 8) == 0))
        return FsKind::Fat;
    const uint16_t sig = uint16_t(b[1024] << 8 | b[1025]);
    if (sig == hfs::kSignatureHfsPlus || sig == hfs::kSignatureHfsx || sig == hfs::kSignatureHfs)
        return FsKind::Hfs;
    return FsKind::Unknown;
}

// A name as an HFS Plus catalog stores it: UTF-16 in canonical decomposition,
// except for U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF, which stay as
// they are. Nothing for text that is not UTF-8.
std::optional<std::u16string> hfsCatalogName(const std::string &utf8)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !nfd)
        return std::nullopt;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    if (text.indexOf(char16_t(0xFFFD)) >= 0 && utf8.find("\xEF\xBF\xBD") == std::string::npos)
        return std::nullopt;
    auto kept = [](UChar32 c) {
        return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF)
               || (c >= 0x2F800 && c <= 0x2FAFF);
    };
    icu::UnicodeString out, run;
    auto flush = [&] {
        if (run.isEmpty())
            return;
        out.append(nfd->normalize(run, status));
        run.remove();
    };
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        if (kept(c)) {
            flush();
            out.append(c);
        } else {
            run.append(c);
        }
    }
    flush();
    if (U_FAILURE(status))
        return std::nullopt;
    return std::u16string(out.getBuffer(), size_t(out.length()));
}

// An HFS wrapper's name: the name's printable ASCII, at most 27 bytes.
std::string hfsWrapperName(const std::string &utf8)
{
    std::string out;
    for (char c : utf8)
        if (c >= 0x20 && c < 0x7F && out.size() < 27)
            out.push_back(c);
    return out;
}

// Renames the HFS Plus volume on `path` in place: exclusively (or under the
// caller's claim, never a mounted volume), its catalog's root folder and
// thread, and a wrapper's name.
Value renameHfsVolume(const Controller *who,
                      const std::string &devName,
                      const std::string &path,
                      const std::string &name)
{
    const auto catalogName = hfsCatalogName(name);
    if (!catalogName || catalogName->empty() || catalogName->size() > 255)
        return failed("The name is not a valid volume name.");
    partition::DeviceAccess access;
    access.underClaim = claims::heldBy(devName, who);
    if (access.underClaim && mountPointOfDevice(path))
        return failed("The volume is mounted.");
    auto fd = partition::pt_retry_open(path, O_RDWR | O_EXCL | O_CLOEXEC, access);
    if (!fd)
        return failed("Could not open volume.");
    std::unique_ptr<hfs::hfs_volume> volume;
    if (hfs::hfs_open_volume(fd->get(), volume, nullptr) != 0 || !volume)
        return failed("Could not open volume.");
    switch (hfs::hfs_set_volume_name(*volume, *catalogName, hfsWrapperName(name))) {
    case 0:
        if (::fsync(fd->get()) != 0)
            return failed("Could not update volume.");
        return Value::dictionary({});
    case 28:
        return failed("The volume's catalog has no room for the longer name.");
    case 30:
        return failed("The volume was not unmounted cleanly. Repair it first.");
    default:
        return failed("Could not update volume.");
    }
}

} // namespace

namespace {

Value renameVolumeNow(const std::string &devName,
                      const std::string &devicePath,
                      const std::string &name,
                      const Controller *who);

} // namespace

Value renameVolume(Controller &controller, const Value &args)
{
    const std::string devName = args[HelperKey::Dev].toString();
    auto dev = devicePathForName(devName);
    if (!dev)
        return failed(dev.error().describe());
    if (!controller.mayUseDevice("renameVolume", devName, DeviceUse::Write))
        return failed("Could not open volume.");
    if (claims::claimedByOther(devName, &controller))
        return failed(kClaimedByOtherInfo);
    const std::string name = args["name"].toString();
    if (name.empty())
        return failed("No name was given.");
    // The labellers run to their end, the volume's open waits while it is
    // busy: on the disk's queue.
    const Controller *who = &controller;
    return controller.answerFromQueue(
        devicequeue::queueFor(devName),
        [devName, dev = *dev, name, who] { return renameVolumeNow(devName, dev, name, who); });
}

namespace {

// The work of renameVolume: after the checks, on the disk's queue.
Value renameVolumeNow(const std::string &devName,
                      const std::string &dev,
                      const std::string &name,
                      const Controller *who)
{
    const char *program = nullptr;
    switch (probeKind(dev)) {
    case FsKind::Ext:
        program = "e2label";
        break;
    case FsKind::Fat:
        program = "fatlabel";
        break;
    case FsKind::Exfat:
        program = "exfatlabel";
        break;
    case FsKind::Hfs:
        return renameHfsVolume(who, devName, dev, name);
    case FsKind::Unknown:
        return failed("The volume's file system cannot be renamed.");
    }
    // The name is never taken for an option: fatlabel reads its operands
    // after "--", e2label reads no options; exfatlabel has no "--", so a
    // name it would take for one is refused.
    std::vector<std::string> argv = {program, dev, name};
    if (std::string(program) == "fatlabel")
        argv = {program, "--", dev, name};
    else if (std::string(program) == "exfatlabel" && name[0] == '-')
        return failed("The volume's name cannot start with \"-\".");
    // exfatlabel insists on an exclusive open; e2label and fatlabel do not.
    bool claimLost = false;
    auto run = std::string(program) == "exfatlabel"
                   ? runExclusiveProgram(devName, who, argv, claimLost)
                   : runProgram(argv);
    if (claimLost)
        return failed(kClaimLostInfo);
    if (!run)
        return failed(run.error().describe());
    if (!run->status.success())
        return failed(run->out.empty() ? std::string(program) + " failed" : run->out);
    return Value::dictionary({});
}

} // namespace

namespace {

Value setVolumeIconNow(const std::string &devicePath, const Value::Data &iconData);

} // namespace

Value setVolumeIcon(Controller &controller, const Value &args)
{
    const std::string devName = args[HelperKey::Dev].toString();
    auto dev = devicePathForName(devName);
    if (!dev)
        return failed(dev.error().describe());
    if (!controller.mayUseDevice("setVolumeIcon", devName, DeviceUse::Write))
        return failed("Could not open volume.");
    // The icon is written into the unmounted volume's catalog: only under
    // the caller's own claim on its disk.
    if (!claims::heldBy(devName, &controller))
        return failed(claims::claimedByOther(devName, &controller)
                          ? kClaimedByOtherInfo
                          : "The disk is not claimed for this change.");
    const Value &icon = args["icon"];
    if (!icon.isData() || icon.asData().empty())
        return failed("No icon was given.");
    if (icon.asData().size() > kMaxVolumeIconBytes)
        return failed("The icon file is too large.");
    // The volume's open waits while it is busy: on the disk's queue.
    return controller.answerFromQueue(
        devicequeue::queueFor(devName),
        [dev = *dev, data = icon.asData()] { return setVolumeIconNow(dev, data); });
}

namespace {

// The work of setVolumeIcon: after the checks, under the caller's claim, on
// the disk's queue.
Value setVolumeIconNow(const std::string &dev, const Value::Data &iconData)
{
    if (probeKind(dev) != FsKind::Hfs)
        return failed("Only HFS Plus volumes take a custom icon.");
    if (mountPointOfDevice(dev))
        return failed("The volume is mounted.");
    partition::DeviceAccess access;
    access.underClaim = true;
    auto fd = partition::pt_retry_open(dev, O_RDWR | O_EXCL | O_CLOEXEC, access);
    if (!fd)
        return failed("Could not open volume.");
    std::unique_ptr<hfs::hfs_volume> volume;
    if (hfs::hfs_open_volume(fd->get(), volume, nullptr) != 0 || !volume)
        return failed("Could not open volume.");
    // Seconds since 1904, as HFS Plus records times.
    const auto now = uint32_t(uint64_t(::time(nullptr)) + 2082844800u);
    switch (hfs::hfs_set_volume_icon(*volume, iconData, now)) {
    case 0:
        if (::fsync(fd->get()) != 0)
            return failed("Could not update volume.");
        return Value::dictionary({});
    case 28:
        return failed("The volume has no room for the icon in its catalog or free space.");
    case 30:
        return failed("The volume was not unmounted cleanly. Repair it first.");
    case 45:
        return failed("The volume is inside an HFS wrapper.");
    default:
        return failed("Could not update volume.");
    }
}

} // namespace

Value setJournal(Controller &controller, const Value &args)
{
    const std::string devName = args[HelperKey::Dev].toString();
    auto dev = devicePathForName(devName);
    if (!dev)
        return failed(dev.error().describe());
    if (!controller.mayUseDevice("setJournal", devName, DeviceUse::Write))
        return failed("Could not open volume.");
    if (claims::claimedByOther(devName, &controller))
        return failed(kClaimedByOtherInfo);
    const bool enable = args["type"].toString() != "disable";
    // Under the caller's claim hfsjournal is told the exclusive open is held.
    std::vector<std::string> argv = {server().toolPath("hfsjournal")};
    if (claims::heldBy(devName, &controller))
        argv.push_back(kClaimHeldOption);
    argv.insert(argv.end(), {enable ? "enable" : "disable", *dev});
    // hfsjournal runs to its end: on the disk's queue.
    return controller.answerFromQueue(
        devicequeue::queueFor(devName), [argv, enable, dev = *dev]() -> std::optional<Value> {
            auto run = runProgram(argv);
            if (!run)
                return failed(run.error().describe());
            const char *done
                = enable ? "Journaling has been enabled" : "Journaling has been disabled";
            if (run->out.find(done) == std::string::npos) {
                server().log(3, "setJournal: " + dev + ": " + run->out);
                return failed(run->out);
            }
            return Value::dictionary({});
        });
}

namespace {

Value renewVolumeUUID(const std::string &devName,
                      const std::string &devicePath,
                      const Controller *who);

} // namespace

Value initUUID(Controller &controller, const Value &args)
{
    const std::string devName = args[HelperKey::Dev].toString();
    auto dev = devicePathForName(devName);
    if (!dev)
        return failed("Could not open volume.");
    if (!controller.mayUseDevice("initUUID", devName, DeviceUse::Write))
        return failed("Could not open volume.");
    if (claims::claimedByOther(devName, &controller))
        return failed(kClaimedByOtherInfo);
    // The volume's open waits while it is busy: on the disk's queue.
    const Controller *who = &controller;
    return controller.answerFromQueue(devicequeue::queueFor(devName), [devName, dev = *dev, who] {
        return renewVolumeUUID(devName, dev, who);
    });
}

namespace {

// The work of initUUID: after the checks, on the disk's queue.
Value renewVolumeUUID(const std::string &devName, const std::string &dev, const Controller *who)
{
    // Exclusively (or under the caller's claim), so a volume in use is never
    // changed under its user.
    partition::DeviceAccess access;
    access.underClaim = claims::heldBy(devName, who);
    // Without the exclusive open a mounted volume is refused here.
    if (access.underClaim && mountPointOfDevice(dev))
        return failed("Could not open volume.");
    auto fd = partition::pt_retry_open(dev, O_RDWR | O_EXCL | O_CLOEXEC, access);
    if (!fd)
        return failed("Could not open volume.");
    // Only HFS Plus volumes carry the identifier renewed here; another file
    // system is said to be one, not reported as unreadable.
    if (probeKind(dev) != FsKind::Hfs)
        return failed(kNotHfsVolumeInfo);
    std::unique_ptr<hfs::hfs_volume> volume;
    if (hfs::hfs_open_volume(fd->get(), volume, nullptr) != 0 || !volume)
        return failed("Could not open volume.");
    if (hfs::hfs_new_volume_id(*volume) != 0)
        return failed("Could not update volume.");
    return Value::dictionary({});
}

} // namespace

int plistWalkWork(CallerChannel &channel, const Value &arguments)
{
    PlistWalk walk;
    if (arguments["roots"].isArray())
        for (const Value &root : arguments["roots"].asArray())
            if (root.isString())
                walk.walk(root.asString());
    Value::Array files;
    for (std::string &f : walk.files)
        files.emplace_back(std::move(f));
    return channel.send(
               Value::dictionary({{"files", Value(std::move(files))}, {"full", walk.full}}))
               ? 0
               : 1;
}

} // namespace kr::volumeops
