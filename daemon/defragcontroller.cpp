/*
 * Runs a helper tool as a child process, sends it text commands and turns the lines it prints into
 * dictionaries for a client callback. Each step installs the single output handler, then runs the
 * tool; on READY the handler writes its command, and later lines build results until a DONE or
 * ERROR record or the end of the process. Lines are handled on m_clientq, writes and reaping on
 * m_ioq, and results go out on the main queue. An empty optional means the end: of the tool for a
 * handler, of the step for a callback.
 */
#include "daemon/defragcontroller.h"

#include "daemon/claims.h"
#include "daemon/command.h"
#include "daemon/diskutil.h"
#include "framework/spawner.h"
#include "platform/blockdevice.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "tools/hfs/hfsvolume.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr {

namespace defragrecords {

namespace {

// Built at compile time. Characters that are not hex digits keep the value 0, so bad input decodes
// as zero digits and is never reported.
constexpr std::array<uint8_t, 256> makeHexTable()
{
    std::array<uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[size_t(c)] = uint8_t(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        t[size_t(c)] = uint8_t(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        t[size_t(c)] = uint8_t(c - 'a' + 10);
    return t;
}
constexpr std::array<uint8_t, 256> kHex = makeHexTable();

// The byte of every pair of characters, indexed by the pair's two bytes as
// they lie in memory (first character in the low byte).
const std::array<uint8_t, 65536> &pairTable()
{
    // Built on first use and shared afterwards; initialisation of a function's static is
    // thread-safe in C++. For "4F" the index is 0x4634 ('F' is 0x46, '4' is 0x34) and the entry is
    // 4 << 4 | 15 = 0x4F.
    static const auto table = [] {
        std::array<uint8_t, 65536> t{};
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = uint8_t(kHex[i & 0xFF] << 4 | kHex[i >> 8]);
        return t;
    }();
    return table;
}

// Strict check: rejects truncated sequences, stray continuation bytes, overlong forms, surrogates
// and values above 0x10FFFF. The bytes E2 82 AC give cp 0x02, then 0x82, then 0x20AC, which
// passes. An empty string is valid.
bool validUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = uint8_t(s[i]);
        // n counts the continuation bytes still to come, not the length of the whole sequence.
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + n, so that index must lie inside the string
        // before the loop below reads it.
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto d = uint8_t(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Each length has a smallest value it may carry; a smaller one is an overlong form. The
        // bytes C0 80, for example, decode to 0 with n == 1 and are refused.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)
            || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::string quotedLine(const std::string &line)
{
    return "\" " + line + " \"";
}

// Returns 0 for empty, negative or too large input, so a caller can't tell a failure from a real
// zero. Characters after the number are ignored: "12x" gives 12.
uint32_t parseU32(std::string_view text, int base)
{
    const std::string s(text);
    char *end = nullptr;
    // strtoull reports overflow through errno but leaves it alone on success, so an old value has
    // to be cleared first.
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, base);
    if (errno != 0 || v > UINT32_MAX || s.empty() || s[0] == '-')
        return 0;
    return uint32_t(v);
}

// Text that does not start with a number gives 0, and values out of range are clamped to the
// limits of the type by strtoll.
int64_t parseI64(std::string_view text)
{
    const std::string s(text);
    return std::strtoll(s.c_str(), nullptr, 10);
}

} // namespace

// Appends to out rather than replacing it, so a map split over several data records grows in
// order. A record of odd length ends with a byte whose low half is zero: a final "A" becomes 0xA0.
// The next call starts on a fresh byte and does not fill that half.
void decodeHexMap(std::string_view hex, std::vector<uint8_t> &out)
{
    const size_t base = out.size();
    out.resize(base + (hex.size() + 1) / 2);
    uint8_t *p = out.data() + base;
    const auto *h = reinterpret_cast<const uint8_t *>(hex.data());
    const size_t pairs = hex.size() / 2;
    const auto &table = pairTable();
    // The index is put together from single bytes, which keeps the table's layout independent of
    // the machine's byte order.
    for (size_t i = 0; i < pairs; ++i)
        p[i] = table[size_t(h[2 * i]) | size_t(h[2 * i + 1]) << 8];
    if (hex.size() % 2)
        p[pairs] = uint8_t(kHex[h[hex.size() - 1]] << 4);
}

// Returns the position of the first CR or LF at or after from, or npos when there is none. In
// "ab\r\ncd" the calls from 0 and 3 return 2 and 3; the empty stretch between them is skipped by
// deliverLines.
size_t nextLineEnd(std::string_view text, size_t from)
{
    if (from >= text.size())
        return std::string_view::npos;
    const char *begin = text.data() + from;
    size_t limit = text.size() - from;
    const void *cr = std::memchr(begin, '\r', limit);
    // With a CR found, the LF search stops in front of it, so an LF that turns up here is sure to
    // be the earlier of the two.
    if (cr)
        limit = size_t(static_cast<const char *>(cr) - begin);
    const void *lf = std::memchr(begin, '\n', limit);
    const void *first = lf ? lf : cr;
    return first ? from + size_t(static_cast<const char *>(first) - begin) : std::string_view::npos;
}

// Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. Text without a number
// gives 0.
uint64_t parseUnsigned(std::string_view text)
{
    const std::string s(text);
    return std::strtoull(s.c_str(), nullptr, 0);
}

// Splits at commas that are not escaped and leaves the escapes in place for unescapeName. The text
// "a\,b,c" gives "a\,b" and "c". The views point into text, which must outlive them. Empty text
// gives one empty field, so the result is never empty.
std::vector<std::string_view> splitUnescaped(std::string_view text)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    size_t backslashes = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An even run of backslashes is made of escaped backslashes and leaves the comma a
        // separator; an odd run ends in one that escapes the comma.
        if (c == ',' && backslashes % 2 == 0) {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    fields.push_back(text.substr(start));
    return fields;
}

// Undoes three escapes: "\," and "\\" lose their first backslash, and the eight characters
// \xC0\x80, spelled out as text, become one zero byte. A backslash before anything else is kept.
std::string unescapeName(std::string_view text)
{
    static constexpr std::string_view kNul = "\\xC0\\x80";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (text.substr(i, kNul.size()) == kNul) {
            out += '\0';
            // One less than the length, because the loop adds the last step.
            i += kNul.size() - 1;
        } else if (i + 1 < text.size() && (text[i + 1] == ',' || text[i + 1] == '\\')) {
            out += text[++i];
        } else {
            out += '\\';
        }
    }
    return out;
}

// Returns 1 for a file record, 0 when the scan is done and -1 for a line to ignore. A file record
// that fails the field checks also gives 1, but with results untouched, so getFragInfo then hands
// its client an empty dictionary.
int handleFileScanLine(const std::string &line,
                       const ScanState &state,
                       Value &results,
                       const std::function<void(unsigned, const std::string &)> &log)
{
    auto say = [&](unsigned level, const std::string &text) {
        if (log)
            log(level, text);
    };
    // This test must come first: it proves the line has at least five characters, and compare at
    // position 5 throws on a shorter one.
    if (line.compare(0, 5, "SCAN,") != 0)
        return -1;
    if (line.compare(5, 5, "FILE,") != 0)
        return line.compare(0, 9, "SCAN,DONE") == 0 ? 0 : -1;

    // The offset 10 skips "SCAN,FILE,". The fields are, in order: parent, CNID, path, three dates,
    // type code, creator code, then pairs of start block and block count.
    auto fields = splitUnescaped(std::string_view(line).substr(10));
    for (std::string_view f : fields) {
        // One empty or badly encoded field discards the whole record, which also covers a trailing
        // comma. Clearing the fields leads into the size check below.
        if (f.empty() || !validUtf8(f)) {
            say(2, "frag scan: failed to parse " + quotedLine(line));
            fields.clear();
            break;
        }
    }
    if (fields.size() < 8)
        return 1;

    const uint32_t parent = parseU32(fields[0], 10);
    const uint32_t cnid = parseU32(fields[1], 10);
    // parseU32 gives 0 for unreadable text, so this catches malformed numbers as well as real
    // zeros.
    if (parent == 0 || cnid == 0) {
        say(2, "frag scan: invalid CNIDs " + quotedLine(line));
        return -1;
    }
    const std::string name = unescapeName(fields[2]);
    if (name.empty() || name[0] != '/') {
        // A volume's files are only ever listed with their full paths here;
        // there is no look-up of a CNID through the mounted file system.
        say(2,
            "File Scan: Failed to resolve CNID " + std::to_string(cnid) + " '" + name + "' ("
                + std::to_string(ENOTSUP) + "). Ignoring.");
        return -1;
    }
    const std::string relative = name.substr(1);
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole string becomes the
    // name.
    std::string display = relative.substr(relative.rfind('/') + 1);
    // HFS names may contain a slash, which paths show as a colon; the swap restores the name as a
    // user sees it. fspath keeps the colon.
    for (char &c : display)
        if (c == ':')
            c = '/';
    // An unmounted volume has no mount point, and the path then stays relative to the volume's
    // root.
    const std::string fspath
        = state.mountPoint.empty() ? relative : paths::join(state.mountPoint, relative);

    Value::Array extents;
    uint64_t blocks = 0;
    // Extents are a flat list of start and count in turn; a start without a count is dropped. The
    // fields 100,8,300,4 give 12 blocks, which at 4096 bytes make a size of 49152. The size
    // therefore counts whole blocks, not the exact length of the file.
    for (size_t i = 8; i + 1 < fields.size(); i += 2) {
        const uint32_t start = parseU32(fields[i], 10);
        const uint32_t count = parseU32(fields[i + 1], 10);
        extents.emplace_back(start);
        extents.emplace_back(count);
        blocks += count;
    }
    // The block size is 0 when the volume's facts could not be read; 4096 then stands in so that
    // the size is not zero.
    const uint64_t blockSize = state.blockSize ? state.blockSize : 4096;

    results.set("parentCNID", parent);
    results.set("CNID", cnid);
    results.set("display_name", display);
    results.set("fspath", fspath);
    results.set("createDate", Value::Date::fromUnixTime(double(parseI64(fields[3]))));
    results.set("modifyDate", Value::Date::fromUnixTime(double(parseI64(fields[4]))));
    results.set("accessDate", Value::Date::fromUnixTime(double(parseI64(fields[5]))));
    results.set("typeCode", parseU32(fields[6], 16));
    results.set("creatorCode", parseU32(fields[7], 16));
    results.set("extents", Value(std::move(extents)));
    results.set("size", blocks * blockSize);
    return 1;
}

// Fields 0 and 1 hold the command and the record type, so the values start at 2. Missing fields
// count as 0 instead of failing.
Value moveFromFields(const std::vector<std::string_view> &fields)
{
    auto field = [&](size_t i) { return i < fields.size() ? parseI64(fields[i]) : 0; };
    return Value::dictionary({{"type", "DefragToStart"},
                              {"time", static_cast<int>(field(2))},
                              {"from", field(3)},
                              {"to", field(4)},
                              {"nblocks", field(5)},
                              {"max", field(6)}});
}

// Holds back one move and joins the next to it when both source and destination carry on without a
// gap. A pending move from 100 to 50 of 8 blocks takes in one from 108 to 58 of 8 and becomes 100
// to 50 of 16. The caller gets a move only once the next one does not fit, so flush is needed for
// the last.
std::optional<Value> MoveMerger::add(Value move)
{
    if (!m_pending) {
        m_pending = std::move(move);
        return std::nullopt;
    }
    Value &p = *m_pending;
    const int64_t pn = p["nblocks"].toInt64(), nn = move["nblocks"].toInt64();
    // Both sides must be contiguous, and the sum may not pass kMaxMerged, which bounds how much
    // progress one report can cover.
    if (p["from"].toInt64() + pn == move["from"].toInt64()
        && p["to"].toInt64() + pn == move["to"].toInt64() && pn + nn <= kMaxMerged) {
        p.set("nblocks", pn + nn);
        // The joined move takes the time of the latest part; "max" stays that of the first.
        p.set("time", move["time"]);
        return std::nullopt;
    }
    std::optional<Value> out = std::move(m_pending);
    m_pending = std::move(move);
    return out;
}

// Gives up the held move, or nothing if there is none.
std::optional<Value> MoveMerger::flush()
{
    std::optional<Value> out = std::move(m_pending);
    // Moving from an optional leaves it engaged with a moved-from value; without the reset the
    // next add would compare against that husk.
    m_pending.reset();
    return out;
}

} // namespace defragrecords

using namespace defragrecords;

namespace {

constexpr size_t kReadBuffer = 16384;
// How long the channel must stay silent after the tool's exit before reading stops.
constexpr int kQuietAfterExitMs = 100;
// Marks m_exitStatus as a signal number. Exit codes reach at most 255, so the bit can't clash with
// one.
constexpr int kSignalBit = 1 << 30;
// Upper bound for the memory reserved on the strength of a length the tool reports, 256 MiB.
constexpr uint64_t kMaxMapReserve = 256u << 20;

bool startsWith(const std::string &s, std::string_view p)
{
    return s.compare(0, p.size(), p) == 0;
}

// Collects what it can: if the device can't be opened or holds no readable HFS volume, the block
// size and zone keep their defaults, and the mount point is still looked up.
DefragController::VolumeFacts readVolumeFacts(const std::string &devicePath)
{
    DefragController::VolumeFacts facts;
    if (auto fd = openDeviceDescriptor(devicePath, O_RDONLY)) {
        std::unique_ptr<hfs::hfs_volume> volume;
        if (hfs::hfs_open_volume(fd->get(), volume, nullptr) == 0 && volume) {
            facts.blockSize = volume->blockSize;
            hfs::hfs_block_range zone;
            hfs::hfs_metadata_zone(*volume, &zone);
            facts.zoneStart = zone.start;
            facts.zoneCount = zone.count;
        }
    }
    facts.mountPoint = mountPointOfDevice(devicePath).value_or("");
    return facts;
}

} // namespace

// Members are initialised in the order the class declares them, so m_dev has to be declared before
// m_devicePath, which is built from it. The two serial queues keep the order of work within each
// of them.
DefragController::DefragController(std::string bsdName, Environment environment)
    : m_env(std::move(environment))
    , m_dev(std::move(bsdName))
    , m_devicePath("/dev/" + m_dev)
    , m_ioq(Queue::serial("qm.cmd.io"))
    , m_clientq(Queue::serial("qm.cmd.client"))
{
    // An environment may bring its own source of volume facts; the device is read only when it
    // does not.
    if (!m_env.volumeFacts)
        m_env.volumeFacts = readVolumeFacts;
}

DefragController::~DefragController() = default;

// Controllers must live in a shared_ptr, because the queued work keeps them alive through
// shared_from_this.
std::shared_ptr<DefragController> DefragController::controllerWithDevice(const std::string &bsdName,
                                                                         Environment environment)
{
    return std::shared_ptr<DefragController>(new DefragController(bsdName, std::move(environment)));
}

void DefragController::log(unsigned level, const std::string &text) const
{
    if (m_env.log)
        m_env.log(level, text);
}

// Builds the full argv: tool path first, then the options, then the parameters as strings or
// arrays of strings. Empty strings are dropped, which lets callers pass "" for an option that is
// off. Other types are logged and skipped.
std::vector<std::string>
DefragController::argumentsWithParameters(const std::vector<Value> &parameters) const
{
    std::vector<std::string> argv{m_env.toolPath};
    if (!m_stringsFile.empty()) {
        argv.push_back("-s");
        argv.push_back(m_stringsFile);
    }
    if (m_env.safeBoot)
        argv.push_back("--safe-boot");
    if (m_env.claimHeld)
        argv.push_back(kClaimHeldOption);
    for (const Value &p : parameters) {
        if (p.isString()) {
            if (!p.asString().empty())
                argv.push_back(p.asString());
        } else if (p.isArray()) {
            for (const Value &item : p.asArray())
                if (item.isString() && !item.asString().empty())
                    argv.push_back(item.asString());
        } else {
            log(2, "-[DefragController argumentsWithParameters:] argument type not supported");
        }
    }
    return argv;
}

// --- Output handlers ---------------------------------------------------------

int64_t DefragController::addOutputHandler(OutputHandler handler)
{
    std::lock_guard lock(m_handlerLock);
    m_outputHandler = std::move(handler);
    return ++m_handlerID;
}

void DefragController::removeOutputHandler(int64_t id)
{
    std::lock_guard lock(m_handlerLock);
    // Clears the slot only if the counter still stands at id on entry. After a newer handler has
    // been added the counter is higher, and a late removal of the old id leaves the new one in
    // place. Removing advances the counter too.
    if (++m_handlerID == id + 1)
        m_outputHandler = nullptr;
}

// Returns a copy, so the handler runs without the lock and can call removeOutputHandler itself.
// The copy also keeps the closure alive when the handler removes itself while running.
std::vector<DefragController::OutputHandler> DefragController::outputHandlers() const
{
    std::lock_guard lock(m_handlerLock);
    if (!m_outputHandler)
        return {};
    return {m_outputHandler};
}

// A handler that throws a standard exception is logged and the following lines are still
// delivered.
void DefragController::handToHandlers(const Line &line)
{
    for (const OutputHandler &handler : outputHandlers()) {
        try {
            handler(line);
        } catch (const std::exception &e) {
            log(1, std::string("Exception @ ") + std::to_string(__LINE__) + ": " + e.what());
        }
    }
}

// Cuts the byte stream into lines whatever the size of the reads: "REA" followed by "DY\n" yields
// one READY. Call it on m_clientq only, since m_lineBuffer has no lock of its own.
void DefragController::deliverLines(const char *bytes, size_t size)
{
    m_lineBuffer.append(bytes, size);
    size_t start = 0;
    for (;;) {
        const size_t end = nextLineEnd(m_lineBuffer, start);
        if (end == std::string::npos)
            break;
        if (end > start) {
            std::string line = m_lineBuffer.substr(start, end - start);
            log(15, "Cmd:> " + line);
            handToHandlers(line);
        }
        start = end + 1;
    }
    // What is left after the last line end is an incomplete line and waits for the next chunk.
    m_lineBuffer.erase(0, start);
}

// The callback's return value is dropped here; a client's wish to stop is acted on by the wrapper
// from makeInternalCallback.
void DefragController::deliver(const Callback &callback, std::optional<Value> result)
{
    Queue::main().async([callback, result = std::move(result)] { callback(result); });
}

// --- Running the tool ----------------------------------------------------------

bool DefragController::terminated() const
{
    std::lock_guard lock(m_procLock);
    return m_pid < 2;
}

// A tool that is already running is reused: the arguments are ignored and a made-up READY prompts
// the new handler to send its command. This is how the fragmentation step follows a block map in
// one process. The handler must be installed before the call.
void DefragController::runWithArguments(std::vector<std::string> arguments)
{
    if (!terminated()) {
        // The tool is waiting for its next command.
        m_clientq.async(
            [self = shared_from_this()] { self->handToHandlers(std::string("READY")); });
        return;
    }
    if (arguments.empty()) {
        m_clientq.async([self = shared_from_this()] { self->handToHandlers(std::nullopt); });
        return;
    }
    Queue::global().async(
        [self = shared_from_this(), arguments = std::move(arguments)] { self->launch(arguments); });
}

// Starts the tool and stays in this call until its output has ended, so it occupies a thread of
// the global queue for the whole run.
void DefragController::launch(std::vector<std::string> arguments)
{
    std::vector<char *> argv;
    // argv points into the strings of arguments, which must not be changed or destroyed before the
    // spawn.
    for (std::string &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int channel = -1;
    const int err
        = QMSpawnProcess(m_env.toolPath.c_str(), argv.data(), QMSpawnLineMode, &pid, &channel);
    Result<UniqueFd> handle = err == 0 ? openProcessHandle(pid) : Error::posix(err);
    if (!handle) {
        // Reached when the spawn failed or when the child runs but no handle to it could be had.
        // In the second case the child is killed, reaped and its channel closed, as nothing could
        // watch it. The end is then reported with m_launchError set, which earlyEndFailure puts
        // first.
        const int error = handle.error().code;
        if (err == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(channel);
        }
        log(1, "Cmd: failed to launch " + m_env.toolPath + " (" + std::to_string(error) + ")");
        {
            std::lock_guard lock(m_procLock);
            m_launchError = error;
        }
        m_clientq.async([self = shared_from_this()] { self->handToHandlers(std::nullopt); });
        return;
    }
    const int pidfd = handle->release();
    {
        // The fields are published together and before reading starts, so the handler of the first
        // READY finds an open channel to write to.
        std::lock_guard lock(m_procLock);
        m_pid = pid;
        m_pidfd = pidfd;
        m_commChannel = channel;
        m_launchError = 0;
    }
    std::string text;
    for (const std::string &a : arguments)
        text += (text.empty() ? "" : " ") + a;
    log(15, "Cmd: launched " + std::to_string(pid) + "; " + text);
    readUntilExit(channel, pidfd);
    // Going through m_ioq lets writes that are already queued finish before the channel is closed.
    m_ioq.async([self = shared_from_this(), pid] { self->toolExited(pid); });
}

// Reads until the channel ends or, once the tool has exited, until it has been silent for
// kQuietAfterExitMs. The second condition matters when a descendant of the tool keeps the terminal
// open, as the end of the channel would then not come.
void DefragController::readUntilExit(int channel, int pidfd)
{
    std::vector<char> buffer(kReadBuffer);
    bool exited = false;
    for (;;) {
        pollfd fds[2] = {{channel, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // While the tool lives the wait has no limit. After its exit the process handle stays
        // readable and would wake poll at once, so only the channel is watched.
        const int r = ::poll(fds, exited ? 1 : 2, exited ? kQuietAfterExitMs : -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (r == 0)
            break; // the tool has ended and nothing more arrives
        if (!exited && (fds[1].revents & POLLIN))
            exited = true;
        // Hang-up and error also lead to a read, which fetches remaining output and then reports
        // the real reason.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::read(channel, buffer.data(), buffer.size());
        if (n > 0) {
            // The bytes are copied because the buffer is reused by the next read, possibly before
            // m_clientq gets to them.
            m_clientq.async(
                [self = shared_from_this(), chunk = std::string(buffer.data(), size_t(n))] {
                    self->deliverLines(chunk.data(), chunk.size());
                });
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // EIO: every holder of the terminal's other side has closed it.
        if (n < 0 && errno != EIO)
            log(2, "Cmd: comm channel error " + std::to_string(errno) + " for " + m_env.toolPath);
        // The channel can close before the process is gone; waiting here keeps the reaping on
        // m_ioq from blocking that queue.
        if (!exited) {
            pollfd wait{pidfd, POLLIN, 0};
            while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
            }
        }
        break;
    }
}

// Reaps the tool, resets the process fields and stores how it ended. The status is set before the
// end is queued, since earlyEndFailure reads it. All output was queued on m_clientq earlier, so
// handlers see the end after the last line.
void DefragController::toolExited(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    log(15, "Cmd: exit " + std::to_string(pid) + " (" + m_env.toolPath + ")");
    {
        // Closing under the lock stops terminate and write from using a descriptor number that may
        // already belong to something else.
        std::lock_guard lock(m_procLock);
        ::close(m_commChannel);
        ::close(m_pidfd);
        m_commChannel = -1;
        m_pidfd = -1;
        m_pid = -1;
    }
    m_aborted.store(0);
    // SIGINT is what terminate sends, so dying from it counts as a normal end with status 0.
    // Another signal is stored with kSignalBit: signal 9 becomes 1073741833.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        m_exitStatus.store(WEXITSTATUS(status));
        log(2,
            "Cmd: exit status " + std::to_string(WEXITSTATUS(status)) + " for " + m_env.toolPath);
    } else if (WIFSIGNALED(status) && WTERMSIG(status) != SIGINT) {
        m_exitStatus.store(WTERMSIG(status) | kSignalBit);
        log(2, "Cmd: abnormal exit " + std::to_string(WTERMSIG(status)) + " for " + m_env.toolPath);
    } else {
        m_exitStatus.store(0);
    }
    m_clientq.async([self = shared_from_this()] { self->handToHandlers(std::nullopt); });
}

// Queues the text for sending. Without a running tool it is dropped, not kept for later, which is
// why steps wait for READY before they write.
void DefragController::write(const std::string &text)
{
    m_ioq.async([self = shared_from_this(), text] {
        self->log(15, "Cmd: send " + text);
        // Held through the write so that the channel can't be closed halfway.
        std::lock_guard lock(self->m_procLock);
        if (self->m_commChannel < 0)
            return;
        if (auto r = writeFull(self->m_commChannel, text.data(), text.size()); !r)
            self->log(1,
                      "write failed with " + std::to_string(r.error().code) + " for "
                          + self->m_env.toolPath);
    });
}

// Asks the tool to stop with SIGINT and returns without waiting; the end arrives later through the
// output handler. Does nothing when no tool is running.
void DefragController::terminate()
{
    std::lock_guard lock(m_procLock);
    if (m_pid < 2 || m_pidfd < 0)
        return;
    log(15,
        "Cmd: terminate " + paths::baseName(m_env.toolPath) + " (" + std::to_string(m_pid) + ")");
    // Recorded before the signal goes out, so that an end following at once is already seen as
    // requested and not reported as a failure.
    m_aborted.fetch_add(1);
    m_stopRequested.store(true);
    if (Status sent = signalProcessHandle(m_pidfd, SIGINT); !sent) {
        m_aborted.fetch_sub(1);
        log(2, "kill failed with " + std::to_string(sent.error().code) + "!");
    }
}

// Finishes a step whose tool ended without a DONE record. A requested stop gives the callback just
// the end; otherwise a failure goes first. Both go through the main queue in that order.
void DefragController::endedEarly(int64_t handlerID,
                                  const Callback &callback,
                                  const std::string &errorLine)
{
    removeOutputHandler(handlerID);
    if (!m_stopRequested.load())
        deliver(callback, earlyEndFailure(errorLine));
    deliver(callback, std::nullopt);
}

// Picks the most specific reason available: a failed launch, then the tool's own error text, then
// a signal, then an exit status, and last a plain note that it ended too soon.
Value DefragController::earlyEndFailure(const std::string &errorLine) const
{
    std::string info;
    int launchError;
    {
        std::lock_guard lock(m_procLock);
        launchError = m_launchError;
    }
    const int status = m_exitStatus.load();
    if (launchError != 0)
        info = "Failed to launch " + paths::baseName(m_env.toolPath) + " ("
               + std::to_string(launchError) + ")";
    else if (!errorLine.empty())
        info = errorLine;
    else if (status & kSignalBit)
        info = abnormalExitText(status & ~kSignalBit);
    else if (status != 0)
        info = paths::baseName(m_env.toolPath) + " ended with status " + std::to_string(status);
    else
        info = paths::baseName(m_env.toolPath) + " ended before it finished";
    return Value::dictionary({{"error", "failed"}, {"info", info}});
}

// --- Steps ---------------------------------------------------------------------

void DefragController::fragInfoPreflight()
{
    // With the tool already running, the facts gathered before its launch are kept, so a chained
    // fragmentation step uses those of the block map step.
    if (!terminated())
        return;
    m_facts = m_env.volumeFacts(m_devicePath);
}

namespace {

// The text of an error record, for the failure's "info".
std::string errorTextOf(const std::string &line)
{
    const size_t at = line.find("ERROR,");
    return at == std::string::npos ? line : line.substr(at + 6);
}

} // namespace

// Asks for the block map at the given scale and delivers one dictionary, or a failure, followed by
// the end.
void DefragController::getBitmapUsingScale(int64_t scale, Callback callback)
{
    Queue::global().async([self = shared_from_this(), scale, callback] {
        self->fragInfoPreflight();
        // Shared by the calls of the handler, which is copied for each line and so can't keep
        // values of its own.
        struct State
        {
            std::vector<uint8_t> data;
            uint64_t first = 0, last = 0;
            std::string error;
            int64_t id = 0;
        };
        auto st = std::make_shared<State>();
        const VolumeFacts facts = self->m_facts;
        // The end block is inclusive: a zone starting at 1000 with 200 blocks ends at 1199.
        // Without a zone it is 0.
        const uint64_t zoneEnd = facts.zoneCount ? facts.zoneStart + facts.zoneCount - 1 : 0;
        // The controller stores the handler, so a strong reference inside it would keep the
        // controller alive for good.
        std::weak_ptr<DefragController> weak = self;
        // The id is stored before the tool is run, so the handler can rely on it.
        st->id = self->addOutputHandler(
            [weak, st, scale, callback, facts, zoneEnd](const Line &line) {
                auto c = weak.lock();
                if (!c)
                    return;
                if (!line) {
                    c->endedEarly(st->id, callback, st->error);
                    return;
                }
                const std::string &l = *line;
                size_t at;
                if (l == "READY") {
                    c->write("BITMAP -m " + std::to_string(scale) + "\n");
                } else if ((at = l.find("BITMAP,DATA,")) != std::string::npos) {
                    // Each offset is the length of the tag, 12 here. The tag is searched for, so
                    // text in front of it does no harm.
                    decodeHexMap(std::string_view(l).substr(at + 12), st->data);
                } else if ((at = l.find("BITMAP,LENGTH,")) != std::string::npos) {
                    // Only a hint for the buffer (a large map grows without
                    // copies); the map is what the data records hold.
                    st->data.reserve(std::min<uint64_t>(
                        parseUnsigned(std::string_view(l).substr(at + 14)), kMaxMapReserve));
                } else if ((at = l.find("BITMAP,FIRSTUNUSEDBLOCK,")) != std::string::npos) {
                    st->first = parseUnsigned(std::string_view(l).substr(at + 24));
                } else if ((at = l.find("BITMAP,LASTUSEDBLOCK,")) != std::string::npos) {
                    st->last = parseUnsigned(std::string_view(l).substr(at + 21));
                } else if (l.find("BITMAP,DONE") != std::string::npos) {
                    // Removed before the end goes out, because that end can make the client side
                    // start the next step, which installs its own handler.
                    c->removeOutputHandler(st->id);
                    if (!st->error.empty()) {
                        c->deliver(callback, c->earlyEndFailure(st->error));
                    } else {
                        c->deliver(callback,
                                   Value::dictionary({{"data", Value(std::move(st->data))},
                                                      {"firstunused", st->first},
                                                      {"lastused", st->last},
                                                      {"metadataZone_startBlock", facts.zoneStart},
                                                      {"metadataZone_endBlock", zoneEnd}}));
                    }
                    c->deliver(callback, std::nullopt);
                } else if (startsWith(l, "ERROR") || l.find("BITMAP,ERROR") != std::string::npos) {
                    // A map after an error is not the volume's map.
                    st->error = errorTextOf(l);
                }
            });
        // When the low priority flag is off, the empty string vanishes in argumentsWithParameters.
        self->runWithArguments(self->argumentsWithParameters(
            {Value(self->m_lowPriority ? "-L" : ""), Value(self->m_devicePath)}));
    });
}

// Delivers the fragmentation totals and then, if files are wanted and the percentage is above 0,
// one dictionary for each file record of a scan on the same tool.
void DefragController::getFragInfo(bool listFiles, Callback callback)
{
    Queue::global().async([self = shared_from_this(), listFiles, callback] {
        self->fragInfoPreflight();
        struct State
        {
            Value results = Value::dictionary({});
            bool scanning = false;
            std::string error;
            int64_t id = 0;
        };
        auto st = std::make_shared<State>();
        ScanState scan;
        scan.blockSize = self->m_facts.blockSize;
        scan.mountPoint = self->m_facts.mountPoint;
        std::weak_ptr<DefragController> weak = self;
        st->id = self->addOutputHandler([weak, st, listFiles, callback, scan](const Line &line) {
            auto c = weak.lock();
            if (!c)
                return;
            if (!line) {
                c->endedEarly(st->id, callback, st->error);
                return;
            }
            const std::string &l = *line;
            size_t at;
            if (l == "READY") {
                c->write("FRAGINFO\n");
            } else if ((at = l.find("FRAGINFO,")) != std::string::npos) {
                const std::string r = l.substr(at + 9);
                const auto parts = splitUnescaped(r);
                // Tested ahead of the three-field case, so that a DONE or ERROR record with two
                // more fields is not taken for figures.
                if (startsWith(r, "DONE")) {
                    Value result = st->results;
                    result.set("fragInfo", true);
                    c->deliver(callback, result);
                    // The handler stays installed for the scan, whose records arrive in the last
                    // branch below. Otherwise the step ends here.
                    if (listFiles && st->results["fragPercent"].toInt64() > 0) {
                        st->scanning = true;
                        c->write("SCAN --full-paths --frag-only\n");
                    } else {
                        c->removeOutputHandler(st->id);
                        c->deliver(callback, std::nullopt);
                    }
                } else if (startsWith(r, "ERROR")) {
                    st->results.set("error", "failed");
                    st->results.set("info", errorTextOf(l));
                    c->log(1, "error parsing: " + l);
                    c->removeOutputHandler(st->id);
                    c->deliver(callback, st->results);
                    c->deliver(callback, std::nullopt);
                } else if (parts.size() == 3) {
                    // "FRAGINFO,1200,60000,2" means 1200 fragmented blocks of 60000, or 2 percent.
                    // The figures are kept until DONE.
                    st->results.set("fragBlocks", parseUnsigned(parts[0]));
                    st->results.set("totalBlocks", parseUnsigned(parts[1]));
                    st->results.set(
                        "fragPercent",
                        static_cast<int>(std::strtol(std::string(parts[2]).c_str(), nullptr, 10)));
                }
            } else if (startsWith(l, "ERROR")) {
                // Kept, not delivered: it becomes the failure text if the tool then ends early.
                st->error = errorTextOf(l);
            } else {
                Value file = Value::dictionary({});
                const int r = handleFileScanLine(l, scan, file, c->m_env.log);
                if (r == 1) {
                    c->deliver(callback, file);
                } else if (r == 0) {
                    // The end of the scan also passes on the dictionary made for this line, which
                    // is still empty, before the end itself.
                    c->removeOutputHandler(st->id);
                    c->deliver(callback, file);
                    c->deliver(callback, std::nullopt);
                }
            }
        });
        self->runWithArguments(self->argumentsWithParameters(
            {Value(self->m_lowPriority ? "-L" : ""), Value(self->m_devicePath)}));
    });
}

// Runs COMPACT or DEFRAG and reports the moves, joined by MoveMerger, so each report lags at least
// one record behind the tool.
void DefragController::defragCompactOnly(Callback callback, bool compact)
{
    Queue::global().async([self = shared_from_this(), callback, compact] {
        struct State
        {
            MoveMerger merger;
            bool failed = false;
            std::string error;
            int64_t id = 0;
        };
        auto st = std::make_shared<State>();
        std::weak_ptr<DefragController> weak = self;
        st->id = self->addOutputHandler([weak, st, callback, compact](const Line &line) {
            auto c = weak.lock();
            if (!c)
                return;
            if (!line) {
                c->removeOutputHandler(st->id);
                // An error already delivered must not be followed by a second failure, and a
                // requested stop is no failure at all.
                if (!st->failed && !c->m_stopRequested.load())
                    c->deliver(callback, c->earlyEndFailure(st->error));
                c->deliver(callback, std::nullopt);
                return;
            }
            const std::string &l = *line;
            if (l == "READY") {
                c->write(compact ? "COMPACT\n" : "DEFRAG\n");
                return;
            }
            // A bare ERROR line is reported at once, but the handler stays until the tool ends. An
            // ERROR record tagged with the command, handled below, finishes the step itself.
            if (startsWith(l, "ERROR")) {
                st->failed = true;
                c->deliver(callback, Value::dictionary({{"error", "failed"}, {"info", l}}));
                c->log(1, l);
                return;
            }
            const auto fields = splitUnescaped(l);
            if (fields.size() < 2 || (fields[0] != "DEFRAG" && fields[0] != "COMPACT"))
                return;
            if (fields[1] == "ERROR") {
                st->failed = true;
                c->removeOutputHandler(st->id);
                c->deliver(callback, Value::dictionary({{"error", "failed"}, {"info", l}}));
                c->deliver(callback, std::nullopt);
                c->log(1, l);
            } else if (fields[1] == "PROGRESS") {
                if (auto send = st->merger.add(moveFromFields(fields)))
                    c->deliver(callback, *send);
            } else if (fields[1] == "DONE") {
                // The last move is still held in the merger and would be lost without this. On an
                // error or early end it is dropped.
                if (auto send = st->merger.flush())
                    c->deliver(callback, *send);
                c->removeOutputHandler(st->id);
                c->deliver(callback, std::nullopt);
            }
        });
        self->runWithArguments(self->argumentsWithParameters({Value(self->m_devicePath)}));
    });
}

// --- Operations ----------------------------------------------------------------

namespace {

// State of one client request, shared by the callback wrapper and the start functions.
struct Operation
{
    // Reset when the end is passed on, so a null pointer means the operation is over.
    std::shared_ptr<DefragController> controller;
    DefragController::Callback client;
    bool bitmap = false;
    bool fragInfo = false;
    // Keeps the chained step from starting again when its own end arrives.
    bool fragRan = false;
    bool listFiles = true;
    bool failed = false;
};

// Wraps the client's callback: stops the tool at the end or when the client
// asks, and chains the fragmentation step after a block map.
DefragController::Callback makeInternalCallback(const std::shared_ptr<Operation> &op,
                                                const DefragController::Logger &log)
{
    // The function has to hand itself to the next step, so it lives behind a pointer and refers to
    // itself weakly; a strong reference would be a cycle that nothing breaks.
    auto internal = std::make_shared<DefragController::Callback>();
    std::weak_ptr<DefragController::Callback> weakInternal = internal;
    *internal = [op, log, weakInternal](const std::optional<Value> &result) -> int {
        if (!op->controller)
            return 1;
        if (!result) {
            // The end of a block map is swallowed when a fragmentation step is to follow, so the
            // client sees a single end for both. A failed map skips the second step.
            if (op->bitmap && op->fragInfo && !op->fragRan && !op->failed) {
                op->fragRan = true;
                if (auto self = weakInternal.lock()) {
                    op->controller->getFragInfo(op->listFiles, *self);
                    return 0;
                }
            }
            // The tool would otherwise wait for another command. Dropping this reference is fine
            // while it still runs, because the queued launch holds the controller until the tool
            // has been reaped.
            op->controller->terminate();
            op->controller.reset();
            return op->client(std::nullopt);
        }
        if (result->contains("error"))
            op->failed = true;
        int answer = 0;
        try {
            // If the client throws, the exception is logged and the operation goes on as if it had
            // answered 0.
            answer = op->client(result);
        } catch (const std::exception &e) {
            if (log)
                log(1, std::string("Exception @ ") + std::to_string(__LINE__) + ": " + e.what());
            return 0;
        }
        // An answer of 1 stops the tool, but the controller is kept until the end comes through
        // and releases it.
        if (answer == 1) {
            op->controller->terminate();
            return 1;
        }
        return answer;
    };
    // The operation, its controller and this callback hold each other until
    // the end arrives, which lets the controller go.
    return [internal](const std::optional<Value> &result) { return (*internal)(result); };
}

// The stop function holds the controller weakly: a client may keep it as long as it likes, and
// calling it after the controller is gone does nothing.
std::function<void()> stopBlockFor(const std::shared_ptr<DefragController> &controller)
{
    std::weak_ptr<DefragController> weak = controller;
    return [weak] {
        if (auto c = weak.lock())
            c->terminate();
    };
}

} // namespace

// Starts compaction or defragmentation as the request says and returns at once with a function
// that stops it.
std::function<void()>
DefragController::startDefragment(const Value &request, Callback progress, Environment environment)
{
    auto op = std::make_shared<Operation>();
    // Copied first, because environment is moved away on the next line.
    const Logger log = environment.log;
    op->controller = controllerWithDevice(request["dev"].toString(), std::move(environment));
    op->controller->setStringsFile(request["localizedStringsPath"].toString());
    op->client = std::move(progress);
    // Made before the step starts, since the end of the operation resets op->controller.
    auto stop = stopBlockFor(op->controller);
    auto callback = makeInternalCallback(op, log);
    if (request["compact"].toBool())
        op->controller->freeSpaceCompaction(callback);
    else
        op->controller->defrag(callback);
    return stop;
}

// A size of 1 or more asks for a block map at that scale, followed by the fragmentation step if
// "fragInfo" is set. A smaller or absent size goes straight to the fragmentation step.
std::function<void()>
DefragController::startBitmapload(const Value &request, Callback progress, Environment environment)
{
    auto op = std::make_shared<Operation>();
    const Logger log = environment.log;
    op->controller = controllerWithDevice(request["dev"].toString(), std::move(environment));
    op->controller->setStringsFile(request["localizedStringsPath"].toString());
    op->controller->setLowPriority(request["lowpri"].toBool());
    op->client = std::move(progress);
    op->listFiles = !request["noFragFiles"].toBool();
    auto stop = stopBlockFor(op->controller);
    auto callback = makeInternalCallback(op, log);
    const int64_t size = request["size"].toInt64();
    if (size < 1) {
        op->controller->getFragInfo(op->listFiles, callback);
    } else {
        // Both flags are set before the step starts, as the callback reads them when the map's end
        // arrives.
        op->bitmap = true;
        op->fragInfo = request["fragInfo"].toBool();
        op->controller->getBitmapUsingScale(size, callback);
    }
    return stop;
}

} // namespace kr
