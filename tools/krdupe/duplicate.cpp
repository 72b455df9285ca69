#include "tools/krdupe/duplicate.h"

#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/uniquefd.h"
#include "tools/common/options.h"
#include "tools/common/toolinfo.h"
#include "tools/krdupe/crc64.h"
#include "tools/krdupe/hfsroute.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kr::krdupe {

using namespace toolcommon;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t ChunkBytes = 1024 * 1024;
// Chunks that go down in one write at most during a copy.
constexpr size_t MaxWriteChunks = 8;
constexpr int Source = ToolCode::SourceSide;
constexpr int Target = ToolCode::TargetSide;

uint64_t roundDown(uint64_t v, uint64_t unit)
{
    return v / unit * unit;
}

std::string readAttribute(const std::string &path)
{
    auto text = readFileText(path);
    if (!text)
        return {};
    std::string t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    return t;
}

// File systems that store no holes: an image file on them gets every byte.
bool storesSparseFiles(int image)
{
    struct statfs fs
    {};
    if (::fstatfs(image, &fs) != 0)
        return true;
    constexpr long MsdosMagic = 0x4d44;
    constexpr long ExfatMagic = 0x2011BAB0;
    return fs.f_type != MsdosMagic && fs.f_type != ExfatMagic;
}

// The image the caller handed over, opened again for the copy's own I/O
// (direct where the file system allows it) through /proc, which reaches the
// same file without looking its name up.
Result<std::shared_ptr<BlockDevice>> reopenHandedImage(int image, const std::string &label)
{
    bool direct = false;
    auto fd = openDeviceDescriptor(
        "/proc/self/fd/" + std::to_string(image), O_RDWR | O_DIRECT | O_CLOEXEC, &direct);
    if (!fd)
        return fd.error();
    (void) ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_RANDOM);
    return adoptBlockDevice(fd->release(), label);
}

class Sha256
{
public:
    Sha256()
        : m_ctx(EVP_MD_CTX_new())
    {
        if (m_ctx)
            EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr);
    }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    bool valid() const { return m_ctx != nullptr; }
    void add(const void *p, size_t n) { EVP_DigestUpdate(m_ctx, p, n); }
    std::string finish()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(m_ctx, md, &len);
        return std::string(reinterpret_cast<char *>(md), len);
    }

private:
    EVP_MD_CTX *m_ctx;
};

// Reads the copy's chunks ahead of the writer, on a thread of its own, into
// a ring of buffers: the source stays busy while a chunk is written and
// checked. The chunks come in the copy's order. The ring is one block of
// memory, so chunks that follow each other on the source and in the ring
// are read with one request (the device gets several transfers at once)
// and can be written with one. A failed read is handed over as it is and
// the reader waits until the copy has dealt with those chunks (its prompts
// and retries come first), then goes on behind them.
class ReadAhead
{
public:
    struct Slot
    {
        uint8_t *data = nullptr;
        uint64_t position = 0; // in the copy, before the volume's start
        size_t length = 0;
        Result<size_t> read = size_t(0);

        bool whole() const { return read && *read >= length; }
    };

    static constexpr size_t Depth = 16;

    // Reads the pieces of `ranges` (each cut into chunks) from `skip` bytes
    // into the first range on. Empty (valid() false) when the buffers
    // cannot be had; the copy then reads each chunk itself.
    ReadAhead(std::shared_ptr<BlockDevice> source,
              std::vector<ByteRange> ranges,
              uint64_t skip,
              uint64_t volumeStart,
              uint64_t chunk,
              uint32_t sourceBlock,
              size_t bufferBytes,
              size_t alignment)
        : m_source(std::move(source))
        , m_ranges(std::move(ranges))
        , m_skip(skip)
        , m_volumeStart(volumeStart)
        , m_chunk(chunk)
        , m_sourceBlock(sourceBlock)
    {
        // Chunks lie back to back when the chunk keeps the alignment;
        // otherwise each slot starts on an aligned address of its own.
        m_stride = m_chunk % alignment == 0 ? size_t(m_chunk)
                                            : (bufferBytes + alignment - 1) / alignment * alignment;
        const size_t tail = bufferBytes > m_stride ? bufferBytes - m_stride : 0;
        // Not zero-filled: every slot is read into before it is used, and
        // the copy's first write need not wait for all the ring's pages.
        m_ring = AlignedBuffer(Depth * m_stride + tail, alignment, AlignedBuffer::Fill::None);
        if (m_ring.empty())
            return;
        m_slots = std::vector<Slot>(Depth);
        for (size_t i = 0; i < Depth; ++i)
            m_slots[i].data = m_ring.data() + i * m_stride;
        m_thread = std::thread([this] { readAll(); });
    }
    ~ReadAhead()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    bool valid() const { return !m_slots.empty(); }

    // The oldest chunk read and not yet released, waiting for it; null
    // when every chunk was handed out.
    Slot *front()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_filled > m_taken || m_finished; });
        return m_filled > m_taken ? &m_slots[m_taken % Depth] : nullptr;
    }
    // The chunk `n` places behind the front when it is already read;
    // null otherwise (no waiting).
    Slot *readyBehindFront(size_t n)
    {
        std::lock_guard lock(m_mutex);
        return m_filled > m_taken + n ? &m_slots[(m_taken + n) % Depth] : nullptr;
    }
    // Gives the front slot back; a failed read's release lets the reader go on.
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_taken;
        }
        m_changed.notify_all();
    }

private:
    // Chunks read with one request at most.
    static constexpr size_t ReadBatch = 4;

    void readAll()
    {
        size_t index = 0;
        uint64_t offset = m_skip;
        while (index < m_ranges.size()) {
            const ByteRange &range = m_ranges[index];
            if (offset >= range.length) {
                ++index;
                offset = 0;
                continue;
            }
            size_t first = 0, count = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] {
                    return m_stop || (m_taken >= m_resumeAt && m_filled - m_taken < Depth);
                });
                if (m_stop)
                    break;
                first = size_t(m_filled % Depth);
                count = size_t(Depth - (m_filled - m_taken));
            }
            // Back to back in the ring (no wrap) and on the source (one range).
            const uint64_t left = range.length - offset;
            count = std::min({count,
                              Depth - first,
                              m_stride == m_chunk ? ReadBatch : size_t(1),
                              size_t((left + m_chunk - 1) / m_chunk)});
            uint64_t bytes = 0;
            for (size_t i = 0; i < count; ++i) {
                Slot &slot = m_slots[first + i];
                slot.position = range.offset + offset + bytes;
                slot.length = size_t(std::min(m_chunk, left - bytes));
                bytes += slot.length;
            }
            // Direct reads take whole blocks; a file's tail is asked for in
            // full and answered short.
            const size_t request
                = size_t((bytes + m_sourceBlock - 1) / m_sourceBlock * m_sourceBlock);
            const Result<size_t> read = m_source->readAt(
                m_slots[first].data, request, m_volumeStart + m_slots[first].position);
            bool whole = true;
            for (size_t i = 0; i < count; ++i) {
                Slot &slot = m_slots[first + i];
                const uint64_t before = slot.position - m_slots[first].position;
                if (!read)
                    slot.read = read;
                else
                    slot.read = *read > before ? *read - size_t(before) : size_t(0);
                whole = whole && slot.whole();
            }
            {
                std::lock_guard lock(m_mutex);
                m_filled += count;
                if (!whole)
                    m_resumeAt = m_filled;
            }
            m_changed.notify_all();
            offset += bytes;
        }
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_changed.notify_all();
    }

    const std::shared_ptr<BlockDevice> m_source;
    const std::vector<ByteRange> m_ranges;
    const uint64_t m_skip;
    const uint64_t m_volumeStart;
    const uint64_t m_chunk;
    const uint32_t m_sourceBlock;
    size_t m_stride = 0; // bytes from one slot's buffer to the next
    AlignedBuffer m_ring;
    std::vector<Slot> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_filled = 0;   // slots the reader filled, ever
    uint64_t m_taken = 0;    // slots the copy released, ever
    uint64_t m_resumeAt = 0; // after a failed read: the releases to wait for
    bool m_finished = false;
    bool m_stop = false;
    std::thread m_thread;
};

// One copy from set-up to the last record.
class Duplicator
{
public:
    Duplicator(ToolEnvironment &env, const DupeOptions &options, const DupeHooks &hooks)
        : m_env(env)
        , m_options(options)
        , m_hooks(hooks)
    {}

    int run(const std::string &sourcePath, const std::string &targetPath);

private:
    enum class Answer { Yes, No };

    int setUpSource(const std::string &path);
    int setUpTarget(const std::string &path);
    int copy();
    int readChunk(uint64_t position, size_t length, size_t *got);
    int readBlockByBlock(uint64_t position, size_t length, size_t *got);
    int writeOut(uint64_t position, const uint8_t *data, size_t size);
    int writePiece(const uint8_t *data, size_t size, uint64_t offset);
    bool writeJoined(uint64_t position, const uint8_t *data, size_t size);
    int verifyChunk(uint64_t position, const uint8_t *data, size_t size);
    int secondVerification();
    int finishTarget();
    Answer ask(uint64_t offset);

    ToolEnvironment &m_env;
    DupeOptions m_options;
    DupeHooks m_hooks;

    std::shared_ptr<BlockDevice> m_source;
    std::shared_ptr<BlockDevice> m_target;
    struct stat m_sourceStat
    {};
    struct stat m_targetStat
    {};
    UniqueFd m_imageFd; // the image target as created, for its final length
    bool m_sourceIsFile = false;
    bool m_targetIsFile = false;
    bool m_forceWhole = false;
    uint32_t m_sourceBlock = 0;
    uint64_t m_sourceBytes = 0;
    uint32_t m_targetBlock = 0;
    uint64_t m_targetBytes = 0;
    uint64_t m_chunk = 0;
    uint64_t m_maxWrite = 0;
    uint64_t m_volumeStart = 0;
    std::optional<std::vector<ByteRange>> m_ranges;
    uint64_t m_total = 0;
    uint64_t m_done = 0;

    size_t m_alignment = 0; // of every buffer the copy reads into
    AlignedBuffer m_buffer;
    AlignedBuffer m_align;
    AlignedBuffer m_block; // one source block
    AlignedBuffer m_verify;
    AlignedBuffer m_bounce;
    std::unique_ptr<Sha256> m_sourceDigest;
};

int Duplicator::setUpSource(const std::string &path)
{
    auto opened = m_env.openDevice(path, OpenMode::ReadOnly);
    if (!opened)
        return m_env.fatal(opened.error().code | Source, "Failed to open the source device.");
    m_source = *opened;
    if (m_sourceIsFile) {
        auto bs = m_source->blockSize();
        m_sourceBlock = bs && *bs > 0 ? *bs : 512;
        // The file's length, not its allocated blocks: a sparse image is
        // copied to its full size.
        m_sourceBytes = uint64_t(m_sourceStat.st_size);
    } else {
        if (isDeviceMountedReadWrite(path, m_env.mounts))
            return m_env.fatal(Source | ToolCode::Mounted, "The source device is mounted.");
        auto count = m_source->blockCount();
        if (!count)
            return m_env.fatal(count.error().code | Source, "Failed to obtain source block count.");
        auto bs = m_source->blockSize();
        if (!bs || *bs == 0)
            return m_env.fatal((bs ? EINVAL : bs.error().code) | Source,
                               "Failed to obtain source block size.");
        m_sourceBlock = *bs;
        m_sourceBytes = *count * *bs;
    }
    m_chunk = std::max<uint64_t>(roundDown(ChunkBytes, m_sourceBlock), m_sourceBlock);
    return 0;
}

int Duplicator::setUpTarget(const std::string &path)
{
    const bool handed = m_options.targetFd >= 0;
    struct stat st
    {};
    bool exists = handed ? ::fstat(m_options.targetFd, &st) == 0 : ::stat(path.c_str(), &st) == 0;
    if (!exists && (handed || errno != ENOENT))
        return m_env.fatal(errno | Target, "Failed to open the target device.");
    if ((exists && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode))
        || (handed && !S_ISREG(st.st_mode)))
        return m_env.fatal(ToolCode::TargetNotSupported, "The target file type is not supported.");
    // Only an image target may be created or cut to length; any other path
    // must already be a device.
    if (!exists || S_ISREG(st.st_mode)) {
        if (!m_options.imageTarget) {
            if (!exists)
                return m_env.fatal(ENOENT | Target, "Failed to open the target device.");
            return m_env.fatal(ToolCode::TargetNotSupported,
                               "The target file type is not supported.");
        }
        // Nor is an image made in /dev, where only the kernel makes nodes: a
        // missing node there is a device that went away.
        if (!handed && paths::inDeviceFolder(path)) {
            if (!exists)
                return m_env.fatal(ENOENT | Target, "Failed to open the target device.");
            return m_env.fatal(ToolCode::TargetNotSupported,
                               "The target file type is not supported.");
        }
        if (exists && st.st_dev == m_sourceStat.st_dev && st.st_ino == m_sourceStat.st_ino)
            return m_env.fatal(ToolCode::NotRoot, "The source and the target are the same device.");
        UniqueFd image;
        if (handed) {
            image = UniqueFd(::fcntl(m_options.targetFd, F_DUPFD_CLOEXEC, 3));
            if (!image || ::ftruncate(image.get(), 0) != 0)
                return m_env.fatal(errno | Target, "Failed to open the target device.");
        } else {
            auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (!fd)
                return m_env.fatal(fd.error().code | Target, "Failed to open the target device.");
            image = std::move(*fd);
        }
        if (::fstat(image.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return m_env.fatal(ToolCode::TargetNotSupported,
                               "The target file type is not supported.");
        m_imageFd = std::move(image);
        m_targetIsFile = true;
    }
    m_targetStat = st;

    if (!m_targetIsFile) {
        if (S_ISBLK(st.st_mode) && S_ISBLK(m_sourceStat.st_mode)
            && devicesOverlap(m_sourceStat.st_rdev, st.st_rdev, m_hooks.sysfsRoot))
            return m_env.fatal(ToolCode::NotRoot, "The source and the target are the same device.");
        if (S_ISCHR(st.st_mode) && S_ISCHR(m_sourceStat.st_mode)
            && st.st_rdev == m_sourceStat.st_rdev)
            return m_env.fatal(ToolCode::NotRoot, "The source and the target are the same device.");
        // Any mount, read-only too: the copy would change a file system under
        // the kernel's feet.
        if (isDeviceMounted(path, m_env.mounts))
            return m_env.fatal(Target | ToolCode::Mounted, "The target device is mounted.");
    }

    auto opened = handed ? reopenHandedImage(m_imageFd.get(), path)
                         : m_env.openDevice(path, OpenMode::ReadWrite);
    if (!opened && !m_targetIsFile) {
        std::this_thread::sleep_for(1s);
        opened = m_env.openDevice(path, OpenMode::ReadWrite);
    }
    if (!opened)
        return m_env.fatal(opened.error().code | Target, "Failed to open the target device.");
    m_target = *opened;

    if (m_targetIsFile) {
        m_targetBlock = m_sourceBlock;
        m_targetBytes = 0;
        m_maxWrite = m_chunk;
        // The copy writes only what it read; the image still has the
        // source's full length (holes read as zeros).
        if (::ftruncate(m_imageFd.get(), off_t(m_sourceBytes)) != 0)
            return m_env.fatal(errno | Target, "Failed to open the target device.");
        if (!storesSparseFiles(m_imageFd.get()))
            m_forceWhole = true;
        return 0;
    }
    auto count = m_target->blockCount();
    if (!count)
        return m_env.fatal(count.error().code | Target, "Failed to obtain target block count.");
    auto bs = m_target->blockSize();
    if (!bs || *bs == 0)
        return m_env.fatal((bs ? EINVAL : bs.error().code) | Target,
                           "Failed to obtain target block size.");
    m_targetBlock = *bs;
    m_targetBytes = *count * *bs;
    if (m_sourceBytes > m_targetBytes)
        return m_env.fatal(ToolCode::TooLarge,
                           "The target device is smaller than the source device.");
    // The block layer cuts a direct write into requests of the driver's
    // largest size and sends them together; cutting it here instead would
    // wait for each piece in turn. So a whole chunk goes down at once, and
    // the driver's size matters only when it is larger.
    uint64_t max = roundDown(m_target->maxTransferBytes(), m_targetBlock);
    m_maxWrite = std::max<uint64_t>(max, roundDown(m_chunk, m_targetBlock));
    if (m_maxWrite == 0)
        m_maxWrite = m_targetBlock;
    return 0;
}

int Duplicator::run(const std::string &sourcePath, const std::string &targetPath)
{
    if (::stat(sourcePath.c_str(), &m_sourceStat) != 0)
        return m_env.fatalUnlocalized(errno | Source, "failed to query source");
    if (!S_ISBLK(m_sourceStat.st_mode) && !S_ISCHR(m_sourceStat.st_mode)
        && !S_ISREG(m_sourceStat.st_mode))
        return m_env.fatal(ToolCode::NotSupported, "The source file type is not supported.");
    if (sourcePath == targetPath)
        return m_env.fatal(ToolCode::NotRoot, "The source and the target are the same device.");
    m_sourceIsFile = S_ISREG(m_sourceStat.st_mode);

    if (int rc = setUpSource(sourcePath))
        return rc;
    // From here on with the user's rights: the target is the user's to
    // open, make and write.
    if (m_options.runAs) {
        if (auto became = becomeUser(*m_options.runAs); !became)
            return m_env.fatal(became.error().code | Target, "Failed to open the target device.");
    }
    if (int rc = setUpTarget(targetPath))
        return rc;

    const size_t alignment = std::max(m_source->bufferAlignment(), m_target->bufferAlignment());
    m_alignment = alignment;
    const uint64_t extra = std::max(m_targetBlock, m_sourceBlock);
    m_buffer = AlignedBuffer(m_chunk + extra, alignment);
    m_align = AlignedBuffer(m_targetBlock, alignment);
    m_block = AlignedBuffer(m_sourceBlock, alignment);
    if (m_options.verify > 0)
        m_verify = AlignedBuffer(m_chunk + 2 * uint64_t(m_targetBlock), alignment);
    if (m_buffer.empty() || m_align.empty() || m_block.empty()
        || (m_options.verify > 0 && m_verify.empty()))
        return m_env.fatal(ToolCode::NoMemory, "Memory allocation failure.");

    if (!m_forceWhole) {
        HfsRouteInput in{m_source, m_sourceIsFile ? 0 : m_sourceBlock, m_targetBlock};
        auto route = planVolumeRanges(in, m_env);
        if (!route)
            return route.error().code; // already reported
        if (route->has_value()) {
            m_ranges = std::move((*route)->ranges);
            m_volumeStart = (*route)->volumeStart;
            m_total = 0;
            for (const ByteRange &r : *m_ranges)
                m_total += r.length;
        }
    }
    if (!m_ranges)
        m_total = m_sourceBytes;

    if (m_options.verify > 1 && !m_ranges) {
        m_sourceDigest = std::make_unique<Sha256>();
        if (!m_sourceDigest->valid())
            return m_env.fatal(ToolCode::NoMemory, "Memory allocation failure.");
    }

    if (int rc = copy())
        return rc;
    if (m_sourceDigest) {
        if (int rc = secondVerification())
            return rc;
    }
    return finishTarget();
}

Duplicator::Answer Duplicator::ask(uint64_t offset)
{
    m_env.record("PROMPT,BADBLK,%lld", {(long long) offset});
    if (m_options.answerYes)
        return Answer::Yes;
    // One answer a line: the first byte decides, the rest of the line is
    // dropped. Blank lines left from an earlier answer are skipped.
    int answer = -1;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(m_hooks.inputFd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (answer < 0) {
            if (c == '\n' || c == '\r')
                continue;
            answer = (unsigned char) c;
        }
        if (c == '\n')
            break;
    }
    return answer == 'y' || answer == 'Y' ? Answer::Yes : Answer::No;
}

int Duplicator::readBlockByBlock(uint64_t position, size_t length, size_t *got)
{
    const uint64_t bs = m_sourceBlock;
    size_t have = 0;
    while (have < length) {
        const size_t want = size_t(std::min<uint64_t>(bs, length - have));
        const uint64_t offset = position + have;
        // One block at a time through an aligned block of its own: the
        // chunk buffer's later blocks need not meet direct I/O's alignment.
        auto r = m_source->readAt(m_block.data(), bs, m_volumeStart + offset);
        if (r) {
            if (*r == 0)
                break;
            std::memcpy(m_buffer.data() + have, m_block.data(), std::min(*r, want));
            have += std::min(*r, want);
            if (*r < want)
                break;
            continue;
        }
        const int err = r.error().code;
        if (err != EIO || !(m_options.prompt || m_options.answerYes))
            return m_env.fatal(err | Source,
                               "A secondary source read error occurred at offset %lld.",
                               {(long long) offset});
        if (ask(offset) == Answer::No)
            return m_env.fatal(Source | ToolCode::IoError,
                               "A source read error occurred at offset %lld.",
                               {(long long) offset});
        std::memset(m_buffer.data() + have, 0, want);
        have += want;
    }
    *got = have;
    return 0;
}

int Duplicator::readChunk(uint64_t position, size_t length, size_t *got)
{
    // Direct reads take whole blocks; a file's tail is asked for in full and
    // answered short.
    const size_t request = size_t((length + m_sourceBlock - 1) / m_sourceBlock * m_sourceBlock);
    auto r = m_source->readAt(m_buffer.data(), request, m_volumeStart + position);
    if (r) {
        *got = std::min(*r, length);
        return 0;
    }
    const int err = r.error().code;
    if (err == EIO)
        return readBlockByBlock(position, length, got);
    if (err == EACCES) {
        std::this_thread::sleep_for(100ms);
        size_t half
            = size_t(std::max<uint64_t>(roundDown(request / 2, m_sourceBlock), m_sourceBlock));
        auto again = m_source->readAt(m_buffer.data(), half, m_volumeStart + position);
        if (!again)
            return m_env.fatal(
                again.error().code | Source,
                "A source read error occurred at offset %lld and the recovery attempt failed.",
                {(long long) position});
        m_env.warn(Source | EACCES,
                   "A source read error occurred at offset %lld, but recovery was successful.",
                   {(long long) position});
        *got = std::min(*again, length);
        return 0;
    }
    return m_env.fatal(
        err | Source, "A source read error occurred at offset %lld.", {(long long) position});
}

int Duplicator::writePiece(const uint8_t *data, size_t size, uint64_t offset)
{
    // Direct writes need aligned memory; pieces behind an unaligned head
    // go through a bounce buffer.
    if (reinterpret_cast<uintptr_t>(data) % m_target->bufferAlignment() != 0) {
        if (m_bounce.size() < size)
            m_bounce
                = AlignedBuffer(std::max<uint64_t>(size, m_chunk), m_target->bufferAlignment());
        if (m_bounce.empty())
            return m_env.fatal(ToolCode::NoMemory, "Memory allocation failure.");
        std::memcpy(m_bounce.data(), data, size);
        data = m_bounce.data();
    }
    size_t written = 0;
    bool retried = false;
    while (written < size) {
        auto r = m_target->writeAt(data + written, size - written, offset + written);
        if (r && *r > 0) {
            written += *r;
            continue;
        }
        int err = r ? ENOSPC : r.error().code;
        if (err == EIO && !retried) {
            retried = true;
            continue;
        }
        return m_env.fatal(err | Target,
                           "A target write error occurred at offset %llu.",
                           {(unsigned long long) (offset + written)});
    }
    return 0;
}

bool Duplicator::writeJoined(uint64_t position, const uint8_t *data, size_t size)
{
    // Whole aligned target blocks from an aligned buffer: one request,
    // which the block layer cuts up and sends at once. No error is
    // reported here.
    size_t written = 0;
    while (written < size) {
        auto r = m_target->writeAt(data + written, size - written, position + written);
        if (!r || *r == 0)
            return false;
        written += *r;
    }
    return true;
}

int Duplicator::writeOut(uint64_t position, const uint8_t *data, size_t size)
{
    const uint64_t bs = m_targetBlock;
    uint64_t at = position;
    size_t left = size;
    while (left > 0) {
        size_t piece = 0;
        if (at % bs != 0) {
            // The target block holding the position keeps its earlier bytes.
            const uint64_t blockStart = roundDown(at, bs);
            auto r = m_target->readAt(m_align.data(), bs, blockStart);
            if (!r || *r < bs) {
                if (!r || !m_targetIsFile)
                    return m_env.fatal(
                        (r ? EIO : r.error().code) | Target,
                        "A target read error occurred at offset %llu while trying to align "
                        "the write.",
                        {(unsigned long long) blockStart});
                std::memset(m_align.data() + *r, 0, bs - *r);
            }
            piece = size_t(std::min<uint64_t>(bs - at % bs, left));
            std::memcpy(m_align.data() + at % bs, data, piece);
            if (int rc = writePiece(m_align.data(), bs, blockStart))
                return rc;
        } else if (left >= bs) {
            piece = size_t(std::min<uint64_t>(roundDown(left, bs), m_maxWrite));
            if (int rc = writePiece(data, piece, at))
                return rc;
        } else {
            std::memset(m_align.data(), 0, bs);
            std::memcpy(m_align.data(), data, left);
            piece = left;
            if (int rc = writePiece(m_align.data(), bs, at))
                return rc;
        }
        data += piece;
        at += piece;
        left -= piece;
    }
    return 0;
}

int Duplicator::verifyChunk(uint64_t position, const uint8_t *data, size_t size)
{
    const uint64_t bs = m_targetBlock;
    const uint64_t start = roundDown(position, bs);
    const size_t length = size_t(roundDown(size, bs) + 2 * bs);
    auto r = m_target->readAt(m_verify.data(), length, start);
    if (!r)
        return m_env.fatal(r.error().code | Target,
                           "A target read error occurred at offset  %llu.",
                           {(unsigned long long) start});
    const size_t skip = size_t(position - start);
    const size_t have = *r > skip ? std::min(*r - skip, size) : 0;
    if (have < size || crc64(data, size) != crc64(m_verify.data() + skip, have))
        return m_env.fatal(Target | ToolCode::BadUsage,
                           "Target verification failed at offset %llu.",
                           {(unsigned long long) position});
    return 0;
}

int Duplicator::copy()
{
    // After the first chunk, the chunks are read ahead on a thread of their
    // own while the copy writes and checks the earlier ones (plain reads; a
    // failure there is met again, with its prompts and retries, by the
    // ordinary read of that chunk).
    std::unique_ptr<ReadAhead> ahead;
    bool aheadPossible = true; // false once its buffers could not be had
    // The target's write cache is flushed once, at the end: a flush in
    // between holds back the writes queued behind it (a loop device's file
    // is synchronised before its next request is taken).
    size_t rangeIndex = 0;
    while (m_done < m_total) {
        uint64_t position = 0;
        size_t length = 0;
        if (!m_ranges) {
            position = m_done;
            length = size_t(std::min(m_chunk, m_total - m_done));
        } else {
            if (rangeIndex >= m_ranges->size())
                return m_env.fatal(
                    Source | ToolCode::BadUsage,
                    "Volume copy ended prematurely; the volume may need to be repaired.");
            const ByteRange &r = (*m_ranges)[rangeIndex];
            position = r.offset;
            length = size_t(std::min(m_chunk, r.length));
        }

        size_t got = 0;
        const uint8_t *data = m_buffer.data();
        ReadAhead::Slot *slot = nullptr;
        if (ahead) {
            slot = ahead->front();
            if (!slot || slot->position != position || slot->length != length) {
                // The copy left the chunks planned at its start (a short
                // read): from here each chunk is read on its own.
                ahead.reset();
                slot = nullptr;
            } else if (slot->read && *slot->read >= length) {
                data = slot->data;
                got = length;
            }
        }
        const bool readAhead = slot && got == length;
        if (!readAhead) {
            if (int rc = readChunk(position, length, &got))
                return rc;
            if (slot)
                ahead->release();
            if (got != length)
                ahead.reset();
        }
        if (!ahead && aheadPossible && got == length) {
            // The chunks after this one, from the ranges still to copy.
            std::vector<ByteRange> plan;
            if (m_ranges)
                plan.assign(m_ranges->begin() + long(rangeIndex), m_ranges->end());
            else
                plan.push_back(ByteRange{position, m_total - position});
            ahead = std::make_unique<ReadAhead>(m_source,
                                                std::move(plan),
                                                uint64_t(length),
                                                m_volumeStart,
                                                m_chunk,
                                                m_sourceBlock,
                                                m_buffer.size(),
                                                m_alignment);
            if (!ahead->valid()) {
                ahead.reset();
                aheadPossible = false;
            }
        }
        if (got == 0)
            return m_env.fatal(Source | ToolCode::IoError,
                               "The source end was encountered with %llu bytes remaining to copy.",
                               {(unsigned long long) (m_total - m_done)});
        if (got < length && got % m_sourceBlock != 0 && !m_sourceIsFile)
            return m_env.fatal(Source | ToolCode::BadUsage,
                               "Invalid source read of %lld bytes at offset %lld.",
                               {(long long) got, (long long) position});

        // Chunks read ahead behind this one that follow it on the target
        // too go down with it in one write; each is then checked and
        // counted as before.
        size_t chunks = 1;
        size_t bytes = got;
        if (readAhead && got == m_chunk && position % m_targetBlock == 0
            && got % m_targetBlock == 0) {
            while (chunks < MaxWriteChunks) {
                const ReadAhead::Slot *next = ahead->readyBehindFront(chunks);
                if (!next || !next->whole() || next->data != data + bytes
                    || next->position != position + bytes || next->length % m_targetBlock != 0)
                    break;
                bytes += next->length;
                ++chunks;
                if (next->length != m_chunk)
                    break;
            }
        }

        // The running digest of the source takes the chunks on a thread of
        // its own while they are written and checked: all of them only
        // read the buffers, which stay as they are until each is done.
        std::future<void> hashing;
        if (m_sourceDigest) {
            Sha256 *digest = m_sourceDigest.get();
            hashing = std::async(std::launch::async,
                                 [digest, data, bytes] { digest->add(data, bytes); });
        }
        // A joined write that fails is done again chunk by chunk, each with
        // its own retry and its own offset in the error.
        const bool joined = chunks > 1 && writeJoined(position, data, bytes);
        int rc = 0;
        size_t passed = 0;
        for (size_t i = 0; i < chunks && rc == 0; ++i) {
            const size_t length = i == 0 ? got : ahead->readyBehindFront(i)->length;
            const uint64_t at = position + passed;
            const uint8_t *chunkData = data + passed;
            if (!joined)
                rc = writeOut(at, chunkData, length);
            if (rc == 0 && m_options.verify > 0)
                rc = verifyChunk(at, chunkData, length);
            if (rc)
                break;
            passed += length;

            m_done += length;
            if (m_ranges) {
                ByteRange &r = (*m_ranges)[rangeIndex];
                r.offset += length;
                r.length -= length;
                if (r.length == 0)
                    ++rangeIndex;
            }
            m_env.record("PROGRESS,%ld,%llu,%llu",
                         {long(length), (unsigned long long) m_done, (unsigned long long) m_total});
        }
        if (hashing.valid())
            hashing.get();
        if (rc)
            return rc;
        if (readAhead)
            for (size_t i = 0; i < chunks; ++i)
                ahead->release();
    }
    return 0;
}

int Duplicator::secondVerification()
{
    const std::string expected = m_sourceDigest->finish();
    Sha256 target;
    if (!target.valid())
        return m_env.fatal(ToolCode::NoMemory, "Memory allocation failure.");
    const uint64_t piece = std::max<uint64_t>(roundDown(m_chunk, m_targetBlock), m_targetBlock);
    uint64_t verified = 0;
    while (verified < m_total) {
        const size_t want = size_t(std::min(piece, m_total - verified));
        const size_t request = size_t((want + m_targetBlock - 1) / m_targetBlock * m_targetBlock);
        auto r = m_target->readAt(m_verify.data(), request, verified);
        if (!r)
            return m_env.fatal(r.error().code | Target,
                               "A target read error occurred during secondary verification at "
                               "offset  %llu.",
                               {(unsigned long long) verified});
        const size_t got = std::min(*r, want);
        if (got == 0)
            break;
        target.add(m_verify.data(), got);
        verified += got;
        m_env.record("VPROGRESS,%ld,%llu,%llu",
                     {long(got), (unsigned long long) verified, (unsigned long long) m_total});
    }
    if (verified < m_total || target.finish() != expected)
        return m_env.fatal(Target | ToolCode::BadUsage, "Target secondary verification failed.");
    return 0;
}

int Duplicator::finishTarget()
{
    if (m_targetIsFile) {
        // A tail shorter than a block was written as a whole block.
        if (::ftruncate(m_imageFd.get(), off_t(m_sourceBytes)) != 0)
            return m_env.fatal(errno | Target,
                               "A target write error occurred at offset %llu.",
                               {(unsigned long long) m_sourceBytes});
    } else {
        int rc = finishVolumeOnTarget(m_target, m_env);
        if (rc < 0 && m_targetBytes > m_sourceBytes) {
            // No HFS Plus volume of its own at the target's start: clear the
            // target's last blocks, so no stale alternate header of an earlier
            // volume is found behind the copy.
            const uint64_t clear
                = std::min<uint64_t>(64 * uint64_t(m_targetBlock), m_targetBytes - m_sourceBytes);
            const uint64_t at = roundDown(m_targetBytes - clear, m_targetBlock);
            AlignedBuffer zeros(size_t(m_targetBytes - at), m_target->bufferAlignment());
            if (zeros.empty())
                return m_env.fatal(ToolCode::NoMemory, "Memory allocation failure.");
            if (int w = writePiece(zeros.data(), zeros.size(), at))
                return w;
        } else if (rc > 0) {
            return rc;
        }
    }
    if (auto flushed = m_target->flush(); !flushed)
        return m_env.fatal(flushed.error().code | Target,
                           "A target write error occurred at offset %llu.",
                           {(unsigned long long) 0});
    return 0;
}

} // namespace

std::optional<DiskExtent> diskExtent(dev_t device, const std::string &sysfsRoot)
{
    const std::string folder = sysfsRoot + "/dev/block/" + std::to_string(major(device)) + ":"
                               + std::to_string(minor(device));
    std::string size = readAttribute(folder + "/size");
    if (size.empty())
        return std::nullopt;
    DiskExtent e;
    e.size = std::strtoull(size.c_str(), nullptr, 10) * 512;
    std::string partition = readAttribute(folder + "/partition");
    if (partition.empty()) {
        e.disk = device;
        return e;
    }
    e.start = std::strtoull(readAttribute(folder + "/start").c_str(), nullptr, 10) * 512;
    std::string disk = readAttribute(folder + "/../dev");
    unsigned ma = 0, mi = 0;
    if (std::sscanf(disk.c_str(), "%u:%u", &ma, &mi) != 2)
        return std::nullopt;
    e.disk = makedev(ma, mi);
    return e;
}

bool devicesOverlap(dev_t a, dev_t b, const std::string &sysfsRoot)
{
    if (a == b)
        return true;
    auto ea = diskExtent(a, sysfsRoot);
    auto eb = diskExtent(b, sysfsRoot);
    if (!ea || !eb)
        return false;
    if (ea->disk != eb->disk)
        return false;
    return ea->start < eb->start + eb->size && eb->start < ea->start + ea->size;
}

int runKrdupe(const std::vector<std::string> &args, ToolEnvironment &env, const DupeHooks &hooks)
{
    ParsedCommandLine cl = parseOptions(args, "B:IT:U:ivy");
    DupeOptions options;
    for (const ParsedOption &o : cl.options) {
        switch (o.letter) {
        case 'B':
            env.loadStrings(o.value);
            break;
        case 'I':
            options.imageTarget = true;
            break;
        case 'T': {
            char *end = nullptr;
            const long fd = std::strtol(o.value.c_str(), &end, 10);
            if (end == o.value.c_str() || *end != '\0' || fd < 3 || fd > 65535)
                return exitStatusForCode(
                    env.fatal(ToolCode::BadUsage, "Source and/or target path not supplied."));
            options.targetFd = int(fd);
            options.imageTarget = true;
            break;
        }
        case 'U':
            options.runAs = parseCredentialsText(o.value);
            if (!options.runAs)
                return exitStatusForCode(
                    env.fatal(ToolCode::BadUsage, "Source and/or target path not supplied."));
            break;
        case 'i':
            options.prompt = true;
            break;
        case 'v':
            ++options.verify;
            break;
        case 'y':
            options.prompt = options.answerYes = true;
            break;
        }
    }
    if (cl.error || cl.operands.size() != 2)
        return exitStatusForCode(
            env.fatal(ToolCode::BadUsage, "Source and/or target path not supplied."));
    if (env.effectiveUid != 0)
        return ToolCode::NotRoot;
    bool parentOk = hooks.parentIsDaemon ? hooks.parentIsDaemon()
                                         : parentProcessMatches(std::nullopt, "korvaned");
    if (!parentOk)
        return ToolCode::WrongParent;

    Duplicator dupe(env, options, hooks);
    int code = dupe.run(resolveDeviceNode(cl.operands[0]), resolveDeviceNode(cl.operands[1]));
    return exitStatusForCode(code);
}

} // namespace kr::krdupe
