// krdefrag as a process, started the way the daemon starts it, on volumes
// that the image builder writes: the line protocol, the read-only commands
// against what the builder's manifest predicts, and the device-open table.

#include "platform/hfsbuild/volumebuilder.h"
#include "platform/uniquefd.h"
#include "tests/support/testbed.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kr::hfsbuild;
using kr::test::TempDir;

namespace {

// Seconds from the start of 1904, where HFS+ dates begin, to the start of 1970. Subtracting it
// turns a volume date into the Unix time that the records carry: 3786912000 + 12345 becomes
// 1704079545.
constexpr int64_t kEpoch = 2082844800;

// krdefrag under the korvaned-named launcher, driven through pipes.
class Tool
{
public:
    // Forks and starts the launcher with one pipe on its standard input and another on its
    // standard output. It doesn't wait for the program to come up, so a test that needs the tool
    // ready reads its READY line first.
    explicit Tool(std::vector<std::string> args,
                  bool pty = true,
                  std::vector<std::string> launcher = {})
    {
        int in[2], out[2];
        if (pipe(in) || pipe(out))
            abort();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not keep in[1]: as long as it held a write end of its own input pipe,
            // it would not see the end of input when closeInput() runs.
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            // The command line is the launcher, an optional "--pipe", the launcher's own options,
            // "--", then the tool and its arguments. LaunchGuard, for example, gets: launcher,
            // --pipe, --uid 65534, --, krdefrag, -h.
            std::vector<std::string> words = {KR_LAUNCHER};
            if (!pty)
                words.push_back("--pipe");
            words.insert(words.end(), launcher.begin(), launcher.end());
            words.push_back("--");
            words.push_back(KR_KRDEFRAG);
            words.insert(words.end(), args.begin(), args.end());
            // These pointers lead into the strings of words, so words must not grow or change from
            // here until execv.
            std::vector<char *> argv;
            for (auto &w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached when execv failed. _exit leaves without running the exit handlers copied
            // from the test process, and finish() then answers 127.
            _exit(127);
        }
        // The parent drops the child's ends. With out[1] still open here, read() would not report
        // the end of output after the tool has gone, and line() would run into its time-out.
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    // Cleans up whichever state a test stopped in, also after an ASSERT returned early. After
    // finish() m_pid is -1, and the check matters: kill() with -1 addresses every process the
    // caller may signal.
    ~Tool()
    {
        if (m_in >= 0)
            close(m_in);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
    }

    // The ASSERT returns from this method alone. After a failed or short write the test is marked
    // as failed but its body goes on.
    void send(const std::string &text)
    {
        ASSERT_EQ(write(m_in, text.data(), text.size()), ssize_t(text.size()));
    }
    void closeInput()
    {
        close(m_in);
        // The -1 tells finish() and the destructor that the descriptor is gone, so that a number
        // which may have been reused is not closed again.
        m_in = -1;
    }
    void signal(int sig) { kill(m_pid, sig); }

    // The next output line, or nothing after the time-out or at the end.
    std::optional<std::string> line(int timeoutMs = 20000)
    {
        // One deadline covers the whole call, however many reads the line takes. The steady clock
        // keeps it unaffected by changes to the system time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The buffer is searched before anything is read, because one read can bring several
            // lines. Those after the first stay in m_buffer for the next calls.
            auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string l = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                // A terminal turns a newline into carriage return and newline. Dropping the former
                // makes the lines equal in terminal and pipe mode.
                if (!l.empty() && l.back() == '\r')
                    l.pop_back();
                return l;
            }
            // Checked after the search for a newline, so complete lines that arrived before the
            // end are still handed out. A last piece without a newline is not returned.
            if (m_eof)
                return std::nullopt;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0)
                return std::nullopt;
            pollfd p{m_out, POLLIN, 0};
            // A time-out and an interrupted poll both go round again, where the deadline check
            // decides whether there is time left.
            if (poll(&p, 1, left) <= 0)
                continue;
            char buf[65536];
            ssize_t n = read(m_out, buf, sizeof buf);
            // A read error counts as the end, like a read of 0 bytes. The next round then hands
            // out what is buffered or returns nothing.
            if (n <= 0)
                m_eof = true;
            else
                m_buffer.append(buf, size_t(n));
        }
    }
    // Lines up to and including the one that equals `last`.
    std::vector<std::string> linesUntil(const std::string &last)
    {
        // If the output ends or a line takes longer than the default time-out, the result simply
        // lacks `last`. Callers notice this by checking the number of lines or the records.
        std::vector<std::string> out;
        while (auto l = line()) {
            out.push_back(*l);
            if (*l == last)
                break;
        }
        return out;
    }
    // Closes the input, collects the rest and answers the exit status.
    int finish(std::vector<std::string> *rest = nullptr)
    {
        // The end of input is what makes the tool finish once it has worked through the lines
        // already sent.
        if (m_in >= 0)
            closeInput();
        // line() returns nothing both at the end and on a time-out, and m_eof tells the two apart
        // below. Without `rest` the lines are still read, so that a full pipe cannot block the
        // tool.
        while (auto l = line())
            if (rest)
                rest->push_back(*l);
        if (!m_eof) {
            ADD_FAILURE() << "the tool did not end";
            // Without this kill the waitpid below could block for good on a tool that hangs.
            kill(m_pid, SIGKILL);
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        // The process is reaped, so its ID may be given to another one. This keeps the destructor
        // from signalling it.
        m_pid = -1;
        // Death by a signal is reported as -1, which no exit status can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    // Bytes read from the tool but not yet returned by line(). They may end in the middle of a
    // line.
    std::string m_buffer;
    bool m_eof = false;
};

// "/Docs/f1" gives "f1". Without a slash, rfind answers npos, which wraps to 0 when 1 is added,
// and the whole string is returned.
std::string nameOf(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// Puts a backslash before each comma and backslash, so that a name stays one field of a record:
// "many, pieces\ok" becomes "many\, pieces\\ok".
std::string escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == ',')
            out += '\\';
        out += c;
    }
    return out;
}

// Lists the data fork's extents and then the resource fork's, with nothing to mark where one fork
// ends. Each pair brings its own leading comma, so the text can be appended to a record: (100,5)
// and (200,2) give ",100,5,200,2", and a file without extents gives nothing.
std::string extentsText(const ManifestEntry &e)
{
    std::string s;
    for (auto *f : {&e.data, &e.rsrc})
        for (auto &x : f->extents)
            s += "," + std::to_string(x.start) + "," + std::to_string(x.count);
    return s;
}

// The first block that counts as ordinary file space. Without a metadata zone it is the first
// block after the 1536 bytes that hold the boot blocks and the volume header, rounded up: block 1
// with 4096-byte blocks, block 3 with 512-byte ones.
uint32_t firstDataBlock(const Manifest &m)
{
    uint32_t zone
        = metadataZoneBlocks(uint64_t(m.totalBlocks) * m.blockSize, m.blockSize, m.journaled);
    return zone > 1 ? zone : (m.blockSize + 1535) / m.blockSize;
}

// The SCAN records the manifest predicts, by file ID (type and creator
// codes left out: the builder chooses them for its own files).
std::map<uint32_t, std::string> predictedScan(const Manifest &m, uint32_t date, bool fragOnly)
{
    std::map<uint32_t, std::string> out;
    // The one date of the specification is expected in all three date fields.
    const std::string d = std::to_string(int64_t(date) - kEpoch);
    for (auto &e : m.entries) {
        if (e.kind == EntryKind::Folder)
            continue;
        // A file counts as fragmented as soon as either fork has more than one extent. "/Docs/rsrc
        // in two" therefore stays in the list through its resource fork, although its data fork is
        // in one piece.
        auto oneExtent = [](const ManifestFork &f) { return f.extents.size() <= 1; };
        if (fragOnly
            && ((e.data.totalBlocks == 0 && e.rsrc.totalBlocks == 0)
                || (oneExtent(e.data) && oneExtent(e.rsrc))))
            continue;
        out[e.cnid] = "SCAN,FILE," + std::to_string(e.parent) + "," + std::to_string(e.cnid) + ","
                      + escape(nameOf(e.path)) + "," + d + "," + d + "," + d + extentsText(e);
    }
    return out;
}

// A SCAN record without its type and creator fields.
std::pair<uint32_t, std::string> withoutCodes(const std::string &line)
{
    // Fields are split at commas that no backslash escapes.
    std::vector<std::string> f;
    std::string cur;
    // A backslash and the character after it are copied together, so an escaped comma doesn't
    // split a field. The backslashes stay in the text, to match what escape() puts into the
    // predicted records.
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            cur += line[i];
            cur += line[++i];
        } else if (line[i] == ',') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += line[i];
        }
    }
    f.push_back(cur);
    // Counted from 0, field 3 is the file ID, field 4 the name, 5 to 7 the dates, and 8 and 9 the
    // type and creator codes left out here. The extents follow from field 10. A record with fewer
    // than four fields makes at() throw, which fails the test.
    std::string out;
    for (size_t i = 0; i < f.size(); ++i)
        if (i != 8 && i != 9)
            out += (out.empty() ? "" : ",") + f[i];
    return {uint32_t(std::stoul(f.at(3))), out};
}

// Adds up the blocks of both forks of each entry from the first data block on. All counted blocks
// of a fork go into the fragmented sum once two or more of its extents reach that area. The
// percentage is cut to a whole number: 5 fragmented blocks of 15 give 33.
std::string predictedFragInfo(const Manifest &m)
{
    const uint64_t start = firstDataBlock(m);
    uint64_t total = 0, fragmented = 0;
    for (auto &e : m.entries) {
        for (auto *f : {&e.data, &e.rsrc}) {
            uint64_t counted = 0, pieces = 0;
            for (auto &x : f->extents) {
                if (x.start >= start) {
                    counted += x.count;
                    // An extent that begins before the area and runs into it counts with the part
                    // inside: with start 8, an extent of 10 blocks at block 5 adds 7.
                    ++pieces;
                } else if (uint64_t(x.start) + x.count > start) {
                    counted += x.start + x.count - start;
                    ++pieces;
                }
            }
            total += counted;
            if (pieces > 1)
                fragmented += counted;
        }
    }
    // The divisor of 1 stands in for a total of 0, so a volume without counted blocks gives 0 per
    // cent rather than a division by zero.
    return "FRAGINFO," + std::to_string(fragmented) + "," + std::to_string(total) + ","
           + std::to_string(fragmented * 100 / (total ? total : 1));
}

// The bitmap's bytes as the image holds them, read straight from the
// allocation file's extents in the manifest, cut to the volume's blocks.
std::vector<uint8_t> readBitmap(const std::string &image, const Manifest &m)
{
    const ManifestEntry *alloc = nullptr;
    for (auto &s : m.specialFiles)
        if (s.path == "(allocation)")
            alloc = &s;
    std::vector<uint8_t> bytes;
    std::ifstream in(image, std::ios::binary);
    for (auto &x : alloc->data.extents) {
        std::vector<uint8_t> chunk(size_t(x.count) * m.blockSize);
        // Extents are counted in blocks from the beginning of the volume, while the file is
        // addressed from the beginning of the image, hence volumeOffset.
        in.seekg(std::streamoff(m.volumeOffset + uint64_t(x.start) * m.blockSize));
        in.read(reinterpret_cast<char *>(chunk.data()), std::streamsize(chunk.size()));
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    // The allocation file fills whole blocks and can be longer than the map. 16384 blocks need
    // 2048 bytes, and the rest must not be taken for blocks.
    bytes.resize((m.totalBlocks + 7) / 8);
    return bytes;
}

// BITMAP's records computed the plain way from the bitmap bytes.
std::vector<std::string> predictedBitmap(
    std::vector<uint8_t> bytes, uint64_t n, uint64_t scale, uint64_t maskBelow, uint32_t blockSize)
{
    // The highest bit of a byte is its lowest block: block 0 is 0x80 of byte 0, block 9 is 0x40 of
    // byte 1.
    auto bit = [&](uint64_t b) { return bool(bytes[b / 8] & (0x80 >> (b % 8))); };
    // Marks the blocks below maskBelow as used, whole bytes at a time where they fit. For 19
    // blocks, bytes 0 and 1 become 0xFF and blocks 16 to 18 set 0xE0 in byte 2. The bytes were
    // passed by value, so the caller's bitmap stays as it was for the next scale.
    for (uint64_t b = 0; b < maskBelow && b < n; ++b) {
        if (b % 8 == 0 && b + 8 <= maskBelow) {
            bytes[b / 8] = 0xFF;
            b += 7;
        } else {
            bytes[b / 8] |= uint8_t(0x80 >> (b % 8));
        }
    }
    std::vector<std::string> out;
    // The announced length counts a partial last group and is rounded up to whole bytes: 16384
    // blocks at scale 3 are 5462 groups, thus 683 bytes.
    const uint64_t groups = (n + scale - 1) / scale;
    out.push_back("BITMAP,LENGTH," + std::to_string((groups + 7) / 8));
    const uint64_t padded = (n + 7) / 8 * 8; // the bits run to a whole byte
    std::vector<bool> mapBits;
    // Groups that fit entirely into the padded bits get a computed bit. A scale larger than the
    // volume by 100 leaves this loop with no group at all, and the data record below becomes "00".
    for (uint64_t g = 0; (g + 1) * scale <= padded; ++g) {
        int64_t set = 0;
        // With a multiple of 8 the groups begin and end on byte boundaries, so whole bytes can be
        // counted. The result is the same as bit by bit.
        if (scale % 8 == 0) {
            for (uint64_t k = g * scale / 8; k < (g + 1) * scale / 8; ++k)
                set += __builtin_popcount(bytes[k]);
        } else {
            for (uint64_t k = g * scale; k < (g + 1) * scale; ++k)
                set += bit(k);
        }
        // A group shows as used when at least half of its blocks are: at scale 3, two used blocks
        // set the bit (4 >= 3) and one does not (2 < 3).
        mapBits.push_back(2 * set >= int64_t(scale));
    }
    std::string digits;
    // Four groups make one hexadecimal digit, the first group as its highest bit. Missing groups
    // at the end count as 0, so a last run of 1, 0, 1 gives "A".
    for (size_t i = 0; i < mapBits.size(); i += 4) {
        unsigned d = 0;
        for (size_t k = 0; k < 4; ++k)
            d = d << 1 | (i + k < mapBits.size() && mapBits[i + k] ? 1 : 0);
        digits += "0123456789ABCDEF"[d];
    }
    // A partial last group appears as 0. If the full groups end exactly on a digit, it needs a
    // digit of its own; otherwise the zero filling of the last digit already covers it.
    if (mapBits.size() % 4 == 0 && padded % scale != 0)
        digits += '0';
    // A record carries at most 4096 digits, which are 2048 bytes of map. A last record with an odd
    // number of digits is filled up to a whole byte.
    for (size_t i = 0; i < digits.size(); i += 4096) {
        std::string part = digits.substr(i, 4096);
        if (part.size() % 2)
            part += '0';
        out.push_back("BITMAP,DATA," + part);
    }
    // These start values remain when nothing is found: 0xFFFFFFFF if no bit is clear, 0 if no used
    // block lies below the limit. Both searches work on single blocks after masking, whatever the
    // scale.
    uint64_t first = 0xFFFFFFFF, last = 0;
    for (uint64_t k = 0; k < bytes.size(); ++k)
        if (bytes[k] != 0xFF) {
            // Needs no upper bound, since a byte other than 0xFF has a clear bit. 0xF8 in byte 0
            // gives block 5.
            for (uint64_t b = k * 8;; ++b)
                if (!bit(b)) {
                    first = b;
                    break;
                }
            break;
        }
    // The last 1024 bytes of a volume hold the alternate volume header and a reserved sector. That
    // is one block at sizes above 512 and two blocks at 512, and they are left out so that they
    // don't hide the last block in use before them.
    const uint64_t limit = blockSize > 512 ? n - 1 : n - 2;
    // A byte whose used blocks all lie at or past the limit doesn't end the search: last is still
    // 0, and the loop goes on to the byte before.
    for (uint64_t k = bytes.size(); k-- > 0 && last == 0;)
        if (bytes[k])
            for (int b = 7; b >= 0; --b)
                if (bit(k * 8 + unsigned(b)) && k * 8 + unsigned(b) < limit) {
                    last = k * 8 + unsigned(b);
                    break;
                }
    out.push_back("BITMAP,FIRSTUNUSEDBLOCK," + std::to_string(first));
    out.push_back("BITMAP,LASTUSEDBLOCK," + std::to_string(last));
    return out;
}

struct Fixture
{
    std::string name;
    VolumeSpec spec;
};

// The tree shared by the tests: forks in one, two, three and twelve pieces, an empty file, a
// length that is no multiple of the block size, and a name with a comma and a backslash to
// exercise the escaping. Lengths are given in blocks, so the layout works for both block sizes.
VolumeSpec baseSpec(uint32_t blockSize, uint64_t size)
{
    VolumeSpec s;
    s.name = "Fixture";
    s.blockSize = blockSize;
    s.sizeBytes = size;
    s.date = 3786912000u + 12345;
    auto file = [&](std::string path,
                    uint64_t dataLen,
                    uint32_t pieces,
                    uint64_t rsrcLen = 0,
                    uint32_t rsrcPieces = 1) {
        EntrySpec e;
        e.path = std::move(path);
        e.data.content = Content::seeded(dataLen, dataLen);
        e.data.pieces = pieces;
        if (rsrcLen) {
            e.rsrc.content = Content::seeded(rsrcLen + 7, rsrcLen);
            e.rsrc.pieces = rsrcPieces;
        }
        // The MAP check in ReadOnlyCommandsMatchTheManifest expects these two codes as hexadecimal
        // digits, so a change here has to be made there too.
        e.fileType = 0x54455854; // TEXT
        e.creator = 0x4B52564E;
        s.entries.push_back(e);
    };
    EntrySpec folder;
    folder.path = "/Docs";
    folder.kind = EntryKind::Folder;
    s.entries.push_back(folder);
    file("/Docs/contiguous.txt", 5 * blockSize, 1);
    file("/Docs/three pieces.bin", 9 * blockSize, 3);
    // The resource fork is two blocks and 100 bytes long, so it takes three blocks in its two
    // pieces.
    file("/Docs/rsrc in two", blockSize, 1, 2 * blockSize + 100, 2);
    file("/Docs/many, pieces\\ok", 14 * blockSize, 12); // more than eight extents
    file("/empty", 0, 1);
    file("/odd size", 3 * blockSize + 17, 2);
    return s;
}

// Builds the whole list anew at each call. The tests pick an entry by its index, so the number of
// entries has to agree with the range given to INSTANTIATE_TEST_SUITE_P.
std::vector<Fixture> fixtures()
{
    std::vector<Fixture> out;
    out.push_back({"hfsplus-4k", baseSpec(4096, 64 << 20)});
    out.push_back({"hfsplus-512", baseSpec(512, 16 << 20)});
    {
        auto s = baseSpec(4096, 64 << 20);
        s.hfsx = true;
        s.caseSensitive = true;
        out.push_back({"hfsx-binary", s});
    }
    {
        auto s = baseSpec(4096, 64 << 20);
        s.wrapper = true;
        out.push_back({"wrapped", s});
    }
    {
        auto s = baseSpec(4096, 64 << 20);
        s.journaled = true;
        out.push_back({"journaled", s});
    }
    {
        // Enough entries in small nodes for index levels in the catalog and
        // overflow records in several leaves of the extents tree.
        auto s = baseSpec(4096, 96 << 20);
        s.catalogNodeSize = 4096;
        s.extentsNodeSize = 512;
        for (int i = 0; i < 1500; ++i) {
            EntrySpec e;
            e.path = "/Docs/f" + std::to_string(i);
            e.data.content = Content::seeded(uint64_t(i), uint64_t(i % 3) * 4096);
            e.data.pieces = i % 50 == 0 ? 10 : 1;
            s.entries.push_back(e);
        }
        out.push_back({"multi-level", s});
    }
    {
        // A catalog of several 1 MiB reads, so that its pieces are read and
        // measured on several threads, with fragmented files and files
        // whose forks need overflow records spread over it.
        auto s = baseSpec(4096, 128 << 20);
        s.catalogNodeSize = 8192;
        s.extentsNodeSize = 512;
        for (int i = 0; i < 12000; ++i) {
            EntrySpec e;
            e.path = "/Many/f" + std::to_string(i);
            e.data.content = Content::seeded(uint64_t(i), uint64_t(1 + i % 3) * 4096);
            e.data.pieces = i % 7 == 0 ? 2 : 1;
            // Replaces the content set above for files 999, 1999 and so on to 11999: twelve forks
            // of 11 blocks in 11 pieces each. A fork's own record has room for eight extents.
            if (i % 1000 == 999) {
                e.data.content = Content::seeded(uint64_t(i), 11 * 4096);
                e.data.pieces = 11;
            }
            s.entries.push_back(e);
        }
        out.push_back({"large-catalog", s});
    }
    return out;
}

// The parameter is an index into fixtures().
class Volumes : public ::testing::TestWithParam<size_t>
{};

} // namespace

// One tool process answers all the commands in turn. Each answer is read up to its DONE line
// before the next command goes out, so the records of two commands can't mix.
TEST_P(Volumes, ReadOnlyCommandsMatchTheManifest)
{
    KR_REQUIRE_ROOT();
    const Fixture fx = fixtures()[GetParam()];
    TempDir dir;
    const std::string image = dir.file(fx.name + ".img");
    auto m = buildVolume(fx.spec, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();

    Tool tool({image});
    ASSERT_EQ(tool.line(), "READY");

    // SCAN
    tool.send("SCAN\n");
    auto lines = tool.linesUntil("SCAN,DONE");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "SCAN,START");
    // Keyed by file ID, so the order in which the scan reports files doesn't matter for the
    // comparison.
    std::map<uint32_t, std::string> got;
    for (auto &l : lines)
        if (l.rfind("SCAN,FILE,", 0) == 0) {
            auto [id, text] = withoutCodes(l);
            got[id] = text;
        }
    EXPECT_EQ(got, predictedScan(*m, fx.spec.date, false));
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](auto &l) {
        return l.find(",ERROR,") != std::string::npos;
    }));

    // SCAN --frag-only --full-paths
    tool.send("scan --frag-only -f\n");
    lines = tool.linesUntil("SCAN,DONE");
    got.clear();
    for (auto &l : lines)
        if (l.rfind("SCAN,FILE,", 0) == 0) {
            auto [id, text] = withoutCodes(l);
            got[id] = text;
        }
    auto predicted = predictedScan(*m, fx.spec.date, true);
    // With full paths the name field holds the path. The commas on both sides are part of the
    // search text, so that a whole field is replaced: ",three pieces.bin," becomes ",/Docs/three
    // pieces.bin,".
    for (auto &e : m->entries)
        if (predicted.count(e.cnid)) {
            auto &p = predicted[e.cnid];
            const std::string name = "," + escape(nameOf(e.path)) + ",";
            p.replace(p.find(name), name.size(), "," + escape(e.path) + ",");
        }
    EXPECT_EQ(got, predicted);

    // FRAGINFO
    tool.send("FRAGINFO\n");
    lines = tool.linesUntil("FRAGINFO,DONE");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], predictedFragInfo(*m));

    // BITMAP, with and without the metadata mask, and a scale past the end.
    const auto bits = readBitmap(image, *m);
    // Scale 3 takes the bit-by-bit count of predictedBitmap and 64 the count by bytes. At scale 1
    // each block has its own bit.
    for (auto [scale, mask] :
         {std::pair{1u, false}, {3u, true}, {64u, false}, {m->totalBlocks + 100, false}}) {
        tool.send("BITMAP " + std::string(mask ? "-m " : "") + std::to_string(scale) + "\n");
        lines = tool.linesUntil("BITMAP,DONE");
        ASSERT_GE(lines.size(), 2u);
        // Cuts off the START and DONE lines. The ASSERT before it guarantees that both ends of the
        // range exist.
        std::vector<std::string> body(lines.begin() + 1, lines.end() - 1);
        EXPECT_EQ(body,
                  predictedBitmap(
                      bits, m->totalBlocks, scale, mask ? firstDataBlock(*m) : 0, m->blockSize))
            << "scale " << scale;
    }

    // MAP by path and by ID.
    const ManifestEntry *many = m->find("/Docs/many, pieces\\ok");
    ASSERT_TRUE(many);
    tool.send("MAP -p \"/Docs/many, pieces\\ok\"\n");
    lines = tool.linesUntil("MAP,DONE");
    // The quotes are part of the word: that path does not exist.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].rfind("MAP,ERROR,Lookup failed for path", 0), 0u) << lines[1];
    const ManifestEntry *three = m->find("/Docs/three pieces.bin");
    // Several -i options in one command give one record each, in the order asked. ID 2 is the root
    // folder of an HFS+ volume, whose parent ID is 1 and whose path is printed as empty.
    tool.send("MAP -i 2 -i " + std::to_string(three->cnid) + "\n");
    lines = tool.linesUntil("MAP,DONE");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "MAP,DIR,1,2,");
    const std::string d = std::to_string(int64_t(fx.spec.date) - kEpoch);
    EXPECT_EQ(lines[2],
              "MAP,FILE," + std::to_string(three->parent) + "," + std::to_string(three->cnid)
                  + ",/Docs/three pieces.bin," + d + "," + d + "," + d + ",54455854,4B52564E"
                  + extentsText(*three));
    tool.send("MAP -p /Docs/contiguous.txt\n");
    lines = tool.linesUntil("MAP,DONE");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[1].rfind("MAP,FILE," + std::to_string(m->find("/Docs/contiguous.txt")->parent), 0),
        0u);

    EXPECT_EQ(tool.finish(), 0);
}

// The upper end is exclusive, so 0 to 6 covers the seven fixtures; a new fixture needs a higher
// end. Test names may hold letters, digits and underscores, so "hfsplus-4k" becomes "hfsplus_4k".
INSTANTIATE_TEST_SUITE_P(Fixtures, Volumes, ::testing::Range<size_t>(0, 7), [](const auto &info) {
    std::string n = fixtures()[info.param].name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

TEST(Volumes, SparseJournaledVolumeHasItsMetadataZone)
{
    KR_REQUIRE_ROOT();
    TempDir dir;
    VolumeSpec s = baseSpec(4096, 500ull << 30);
    s.journaled = true;
    const std::string image = dir.file("big.img");
    auto m = buildVolume(s, Target{image});
    ASSERT_TRUE(m.ok()) << m.error().describe();
    // Pins the zone to a fixed number. The other predictions take it from metadataZoneBlocks(), so
    // an error there would otherwise go into the expected values as well.
    ASSERT_EQ(firstDataBlock(*m), 425984u);

    Tool tool({image});
    ASSERT_EQ(tool.line(), "READY");
    tool.send("FRAGINFO\n");
    auto lines = tool.linesUntil("FRAGINFO,DONE");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], predictedFragInfo(*m));
    // The zone ends in the middle of a group: 425984 / 65536 is 6.5. The mask fills six groups and
    // exactly half of the seventh, which is enough to show that one as used.
    tool.send("BITMAP -m 65536\n");
    lines = tool.linesUntil("BITMAP,DONE");
    std::vector<std::string> body(lines.begin() + 1, lines.end() - 1);
    EXPECT_EQ(body, predictedBitmap(readBitmap(image, *m), m->totalBlocks, 65536, 425984, 4096));
    // The zone's blocks count as used and are never the first unused block.
    EXPECT_GE(std::stoul(body[body.size() - 2].substr(strlen("BITMAP,FIRSTUNUSEDBLOCK,"))),
              425984ul);
    EXPECT_EQ(tool.finish(), 0);
}

// ---- The line protocol ----

struct ProtocolCase
{
    const char *name;
    std::vector<std::string> args; // "@" stands for the image
    // When empty, nothing is sent and the tool sees the end of its input at once.
    std::string input;
    // The complete output expected, apart from BITMAP data records, which the test removes.
    std::vector<std::string> output;
    int status;
};

TEST(Protocol, CommandLineAndLinesTable)
{
    KR_REQUIRE_ROOT();
    TempDir dir;
    const std::string image = dir.file("p.img");
    ASSERT_TRUE(buildVolume(baseSpec(4096, 16 << 20), Target{image}).ok());
    // Errors are part of the protocol, so the status is 0 in these cases too. A failure before the
    // volume is open replaces the READY line, while a bad command leaves the tool running for the
    // next line. 4294967296 is one more than a 32-bit file ID can hold, and the last case shows
    // that a line without its newline is not carried out.
    const std::vector<ProtocolCase> cases = {
        {"no device", {}, "", {"ERROR,No device specified."}, 0},
        {"interval 0",
         {"-i", "0", "@"},
         "",
         {"ERROR,Option -i requires a positive time interval."},
         0},
        {"interval last", {"@", "-i"}, "", {"ERROR,Option -i requires an argument."}, 0},
        {"strings missing",
         {"-s", "/nonexistent", "@"},
         "",
         {"ERROR,Strings file /nonexistent is invalid."},
         0},
        {"unknown option taken as device",
         {"-x", "@"},
         "",
         {"ERROR,Unable to open -x. An error 2 occurred."},
         0},
        {"help", {"-h", "@"}, "", {}, 0},
        {"quit option", {"-q", "@"}, "", {}, 0},
        {"empty and unknown",
         {"@"},
         "\n   \nFOO bar\nquit\n",
         {"READY", "ERROR,FOO is not a recognized command."},
         0},
        {"lower case and blanks",
         {"@"},
         "   fraginfo extra\n",
         {"READY", "FRAGINFO,START", "FRAGINFO,ERROR,Unknown option: extra", "FRAGINFO,DONE"},
         0},
        {"two lines in one write",
         {"@"},
         "BITMAP\nBITMAP 0\nBITMAP 8 9\n",
         {"READY",
          "BITMAP,START",
          "BITMAP,ERROR,Scale argument is required.",
          "BITMAP,DONE",
          "BITMAP,START",
          "BITMAP,ERROR,0 is not a positive integer.",
          "BITMAP,DONE",
          "BITMAP,START",
          "BITMAP,ERROR,Unknown option: 9",
          "BITMAP,DONE"},
         0},
        {"map errors",
         {"@"},
         "MAP\nMAP -i 0\nMAP -i 4294967296\nMAP -p\nMAP -i 99999\n",
         {"READY",
          "MAP,START",
          "MAP,ERROR,No options specified.",
          "MAP,DONE",
          "MAP,START",
          "MAP,ERROR,0 is not a valid CNID.",
          "MAP,DONE",
          "MAP,START",
          "MAP,ERROR,4294967296 is not a valid CNID.",
          "MAP,DONE",
          "MAP,START",
          "MAP,ERROR,Option -p requires an argument.",
          "MAP,DONE",
          "MAP,START",
          "MAP,ERROR,Lookup failed for CNID 99999.",
          "MAP,DONE"},
         0},
        {"last line without newline", {"@"}, "FRAGINFO x", {"READY"}, 0},
    };
    // Every case runs on a terminal and on plain pipes, and must give the same lines in both.
    for (bool pty : {true, false}) {
        for (const auto &c : cases) {
            std::vector<std::string> args;
            for (auto &a : c.args)
                args.push_back(a == "@" ? image : a);
            Tool tool(args, pty);
            if (!c.input.empty())
                tool.send(c.input);
            std::vector<std::string> out;
            // BITMAP 8 prints a data line between its records: drop it.
            int status = tool.finish(&out);
            out.erase(std::remove_if(out.begin(),
                                     out.end(),
                                     [](auto &l) { return l.rfind("BITMAP,DATA,", 0) == 0; }),
                      out.end());
            EXPECT_EQ(out, c.output) << c.name << (pty ? " (terminal)" : " (pipe)");
            EXPECT_EQ(status, c.status) << c.name;
        }
    }
}

TEST(Protocol, StringsFileTranslatesMessages)
{
    KR_REQUIRE_ROOT();
    TempDir dir;
    const std::string strings = dir.file("Localizable.strings");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the tool starts.
    std::ofstream(strings) << "\"No device specified.\" = \"Kein Gerät, bitte.\";\n";
    Tool tool({"-s", strings});
    std::vector<std::string> out;
    EXPECT_EQ(tool.finish(&out), 0);
    // The comma of the translation is escaped in the output, so the message remains a single
    // field.
    EXPECT_EQ(out, (std::vector<std::string>{"ERROR,Kein Gerät\\, bitte."}));
}

TEST(Protocol, InterruptDuringScanEndsItCleanly)
{
    KR_REQUIRE_ROOT();
    TempDir dir;
    VolumeSpec s = baseSpec(4096, 256 << 20);
    s.catalogNodeSize = 4096;
    // Enough files to keep the scan busy while the test reads two lines and sends its signal.
    for (int i = 0; i < 20000; ++i) {
        EntrySpec e;
        e.path = "/Docs/n" + std::to_string(i);
        s.entries.push_back(e);
    }
    const std::string image = dir.file("many.img");
    ASSERT_TRUE(buildVolume(s, Target{image}).ok());
    Tool tool({image});
    ASSERT_EQ(tool.line(), "READY");
    // Both commands go out in one write, so FRAGINFO is already waiting when the interrupt
    // arrives.
    tool.send("SCAN\nFRAGINFO\n");
    ASSERT_EQ(tool.line(), "SCAN,START");
    ASSERT_TRUE(tool.line()); // the scan is under way
    tool.signal(SIGINT);
    std::vector<std::string> rest;
    // A status of 0 shows that the tool handled the signal and left by itself; finish() would
    // answer -1 if the signal had killed the process.
    EXPECT_EQ(tool.finish(&rest), 0);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "SCAN,DONE");
    for (auto &l : rest)
        EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
    // The queued FRAGINFO never ran.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "FRAGINFO,START"), 0);
}

TEST(Protocol, ProgressRecordsFollowTheInterval)
{
    KR_REQUIRE_ROOT();
    TempDir dir;
    VolumeSpec s = baseSpec(4096, 64 << 20);
    for (int i = 0; i < 3000; ++i) {
        EntrySpec e;
        e.path = "/Docs/p" + std::to_string(i);
        s.entries.push_back(e);
    }
    const std::string image = dir.file("progress.img");
    ASSERT_TRUE(buildVolume(s, Target{image}).ok());
    // The interval is in seconds and may be a fraction. A millionth of a second has passed by the
    // time the scan has done any work, while 1000 seconds is far longer than this scan takes.
    for (auto [interval, expectSome] : {std::pair{"0.000001", true}, {"1000", false}}) {
        Tool tool({"-i", interval, image});
        ASSERT_EQ(tool.line(), "READY");
        tool.send("SCAN\n");
        auto lines = tool.linesUntil("SCAN,DONE");
        auto progress = std::count_if(
            lines.begin(), lines.end(), [](auto &l) { return l.rfind("SCAN,PROGRESS,", 0) == 0; });
        if (expectSome)
            EXPECT_GT(progress, 0) << interval;
        else
            EXPECT_EQ(progress, 0) << interval;
        EXPECT_EQ(tool.finish(), 0);
    }
}

TEST(Protocol, LaunchGuard)
{
    KR_REQUIRE_ROOT();
    // Not started by korvaned.
    int status = system((std::string(KR_KRDEFRAG) + " -h >/dev/null 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 57);
    // Not root.
    Tool tool({"-h"}, false, {"--uid", "65534"});
    EXPECT_EQ(tool.finish(), 1);
}

// ---- Device opening ----

// How the tool opened a device, from its information line: "mounted,
// read-only" and the like, or the first line it printed.
std::string openMode(std::vector<std::string> args)
{
    // The child copies the environment at the fork inside Tool's constructor, so the variable has
    // to be set before it. It is removed right after, so that tools started later don't print the
    // information lines.
    setenv("QFDebugLevel", "info", 1);
    Tool tool(std::move(args));
    unsetenv("QFDebugLevel");
    std::vector<std::string> out;
    tool.send("QUIT\n");
    tool.finish(&out);
    for (auto &l : out) {
        auto at = l.find("Volume info         = ");
        if (at == std::string::npos)
            continue;
        // The ", " in front is needed, because "mounted, read-only" is also the end of "unmounted,
        // read-only". With it, each text matches its own mode.
        for (const char *mode : {"unmounted, read/write",
                                 "unmounted, read-only",
                                 "mounted, read/write",
                                 "mounted, read-only"})
            if (l.find(std::string(", ") + mode) != std::string::npos)
                return mode;
    }
    // Without an information line the first line is returned, so a failed comparison shows, for
    // instance, the error that the tool printed.
    return out.empty() ? "" : out.front();
}

TEST(DeviceOpen, Table)
{
    KR_REQUIRE_LOOP();
    TempDir dir;
    const std::string image = dir.file("dev.img");
    VolumeSpec spec = baseSpec(4096, 32 << 20);
    ASSERT_TRUE(buildVolume(spec, Target{image}).ok());
    auto loop = kr::test::LoopDevice::attach(image);
    KR_SKIP_IF_FAILED(loop);
    const std::string dev = loop->path();

    {
        EXPECT_EQ(openMode({dev}), "unmounted, read/write");
        // Unmounted: read-write with a claim; the claim keeps others out.
        Tool first({dev});
        // Waiting for READY makes sure that the first tool holds its claim before the second one
        // tries to open the device.
        ASSERT_EQ(first.line(), "READY");
        Tool second({dev});
        std::vector<std::string> out;
        EXPECT_EQ(second.finish(&out), 0);
        EXPECT_EQ(out, (std::vector<std::string>{"ERROR,The device is busy."}));
        EXPECT_EQ(first.finish(), 0);
    }
    {
        // Held exclusively by another process (as the daemon's claim holds
        // a disk): refused, unless the tool is told that the exclusive open
        // is held for it.
        kr::UniqueFd held(::open(dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
        // O_EXCL without O_CREAT claims a block device on Linux. O_CLOEXEC keeps the descriptor
        // out of the tools started below, so the claim belongs to this process and lasts until the
        // end of the block.
        ASSERT_TRUE(held);
        Tool refused({dev});
        std::vector<std::string> out;
        EXPECT_EQ(refused.finish(&out), 0);
        EXPECT_EQ(out, (std::vector<std::string>{"ERROR,The device is busy."}));
        EXPECT_EQ(openMode({"--claim-held", dev}), "unmounted, read/write");
    }
    {
        // The raw-device form of the name is accepted.
        Tool tool({"/dev/r" + loop->name()});
        EXPECT_EQ(tool.line(), "READY");
        EXPECT_EQ(tool.finish(), 0);
    }
    {
        // A read-only device: the open falls back to reading only.
        auto ro = kr::test::LoopDevice::attach(image, {.readOnly = true});
        KR_SKIP_IF_FAILED(ro);
        EXPECT_EQ(openMode({ro->path()}), "unmounted, read-only");
        Tool tool({ro->path()});
        EXPECT_EQ(tool.line(), "READY");
        tool.send("FRAGINFO\n");
        auto lines = tool.linesUntil("FRAGINFO,DONE");
        EXPECT_EQ(lines.size(), 3u);
        EXPECT_EQ(tool.finish(), 0);
    }
    // The skip leaves the test here, after the unmounted cases have run. Failures recorded up to
    // this point still count.
    if (std::string(KR_FUSEBLK).empty() || kr::test::whyNoFuse())
        GTEST_SKIP() << "no FUSE here for the mounted cases";
    // The tool has to choose reading only for both, so a volume mounted read/write gives the same
    // answers as one mounted read-only.
    for (const char *mode : {"rw", "ro"}) {
        const std::string mnt = dir.file(std::string("mnt-") + mode);
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        pid_t pid = fork();
        if (pid == 0) {
            execl(KR_FUSEBLK, KR_FUSEBLK, mnt.c_str(), dev.c_str(), mode, nullptr);
            _exit(127);
        }
        // The mount comes up once the program has started (a while on a busy
        // machine), unless the program ends first.
        bool up = false, ended = false;
        int st = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!up && !ended && std::chrono::steady_clock::now() < deadline) {
            up = kr::test::isMountPoint(mnt);
            // A successful waitpid reaps the program, so `ended` also means that it must not be
            // waited for or signalled again below.
            ended = !up && waitpid(pid, &st, WNOHANG) == pid;
            if (!up && !ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (up) {
            // Mounted: opened read-only, and the volume still serves the
            // read-only commands; "--safe-boot" and "--claim-held" change
            // nothing for either.
            for (const char *option : {"", "--safe-boot", "--claim-held"}) {
                // The empty text stands for a run without an option. It must not be passed on,
                // since the tool would get it as an empty argument.
                const bool given = *option != 0;
                std::vector<std::string> args = {dev};
                if (given)
                    args.insert(args.begin(), option);
                EXPECT_EQ(openMode(args), "mounted, read-only") << mode << " " << option;
                Tool tool(args);
                EXPECT_EQ(tool.line(), "READY") << mode << " " << option;
                tool.send("FRAGINFO\n");
                EXPECT_EQ(tool.linesUntil("FRAGINFO,DONE").size(), 3u);
                EXPECT_EQ(tool.finish(), 0);
            }
        }
        // An unmount refused while another program still looks at the
        // volume is tried again; one that never goes through (or a mount
        // that came up late) is detached, so the program ends either way.
        const std::string unmount = "fusermount3 -u " + kr::test::shellQuote(mnt);
        const auto unmountBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Tries every 100 ms until the unmount succeeds or 60 seconds have passed. A mount that
        // did not come up skips the loop.
        while (up && !kr::test::runCommand(unmount).ok()
               && std::chrono::steady_clock::now() < unmountBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // After a successful unmount neither branch applies and the program ends by itself.
        // Otherwise the mount is detached, or a program that hasn't mounted yet is told to stop,
        // so that the waitpid can return.
        if (!ended) {
            if (kr::test::isMountPoint(mnt))
                kr::test::runCommand("fusermount3 -u -z " + kr::test::shellQuote(mnt));
            else if (!up)
                ::kill(pid, SIGTERM);
            waitpid(pid, &st, 0);
        }
        // Checked last, so that a failure leaves neither the program nor its mount behind.
        ASSERT_TRUE(up) << "the fuseblk mount did not come up";
    }
}

// ---- Damaged volumes ----

TEST(Damaged, ConsistencyChecksAtOpening)
{
    KR_REQUIRE_ROOT();
    TempDir dir;
    struct Case
    {
        const char *name;
        // Gets the finished image opened for reading and writing, and the manifest from which it
        // works out where to write.
        std::function<void(std::fstream &, const Manifest &)> damage;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"unclean",
         [](std::fstream &f, const Manifest &m) {
             // Clear the unmounted bit (attributes at offset 4 of the header).
             char a[4];
             // The volume header begins 1024 bytes into the volume. Its numbers are big-endian, so
             // the unmounted bit, 0x100 of the 32-bit attributes, is the lowest bit of the third
             // byte, a[2].
             f.seekg(std::streamoff(m.volumeOffset + 1024 + 4));
             f.read(a, 4);
             a[2] = char(a[2] & ~0x01);
             // The read moved the position on by four bytes, and a file stream needs a seek
             // between reading and writing.
             f.seekp(std::streamoff(m.volumeOffset + 1024 + 4));
             f.write(a, 4);
         },
         "ERROR,Volume is inconsistent."},
        {"hfsx version 4",
         [](std::fstream &f, const Manifest &m) {
             // Changes the header and its alternate copy 1024 bytes before the end, so that both
             // carry the same version. The length 4 is given because the text holds a zero byte.
             for (uint64_t at : {m.volumeOffset + 1024, m.volumeOffset + m.volumeBytes - 1024}) {
                 f.seekp(std::streamoff(at));
                 f.write("HX\0\4", 4);
             }
         },
         "ERROR,Unsupported volume format."},
        {"catalog header",
         [](std::fstream &f, const Manifest &m) {
             const ManifestEntry *cat = nullptr;
             for (auto &s : m.specialFiles)
                 if (s.path == "(catalog)")
                     cat = &s;
             // The header record's node count of 0 cannot describe a tree.
             f.seekp(std::streamoff(
                 m.volumeOffset + uint64_t(cat->data.extents[0].start) * m.blockSize + 14 + 22));
             // The 14 bytes are the node descriptor at the start of the header node; the total
             // number of nodes lies 22 bytes into the header record after it.
             f.write("\0\0\0\0", 4);
         },
         "ERROR,B-Tree header is inconsistent."},
        {"header node record count",
         [](std::fstream &f, const Manifest &m) {
             const ManifestEntry *ext = nullptr;
             for (auto &s : m.specialFiles)
                 if (s.path == "(extents)")
                     ext = &s;
             // A record count far beyond what the node can hold.
             f.seekp(std::streamoff(m.volumeOffset
                                    + uint64_t(ext->data.extents[0].start) * m.blockSize + 10));
             // The record count is the 16-bit number at offset 10 of the node descriptor, here set
             // to 65535.
             f.write("\xFF\xFF", 2);
         },
         "ERROR,B-Tree header is inconsistent."},
        {"not hfs",
         [](std::fstream &f, const Manifest &m) {
             f.seekp(std::streamoff(m.volumeOffset + 1024));
             f.write("XY", 2);
         },
         "ERROR,Unsupported volume format."},
    };
    // Each case damages a newly built volume, so the effects don't add up. A single error line is
    // expected, with no READY before it and status 0.
    for (const auto &c : cases) {
        const std::string image = dir.file(std::string(c.name) + ".img");
        auto m = buildVolume(baseSpec(4096, 16 << 20), Target{image});
        ASSERT_TRUE(m.ok());
        {
            // The stream closes at the end of this block, which writes its buffer out. Without
            // that the tool could still read the undamaged bytes.
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            c.damage(f, *m);
        }
        Tool tool({image});
        std::vector<std::string> out;
        EXPECT_EQ(tool.finish(&out), 0);
        EXPECT_EQ(out, (std::vector<std::string>{c.expect})) << c.name;
    }
}
