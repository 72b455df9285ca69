/*
 * Compresses bytes in memory into one gzip stream, and reads a gzip file back into bytes, both
 * through zlib. The two functions share no state: each grows a vector as output arrives and
 * releases its zlib handle before it returns. Both answer nullopt for every kind of failure, so
 * the caller learns that it failed but not why.
 */
#include "platform/gzip.h"

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace kr {

namespace {

constexpr size_t kOutputStep = 16384;
constexpr unsigned kReadChunk = 1024;

} // namespace

std::optional<std::vector<uint8_t>> gzipCompressed(std::span<const uint8_t> data)
{
    if (data.empty())
        return std::nullopt;
    z_stream z{};
    // Window bits 15 plus 16 asks zlib for the gzip wrapper.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::vector<uint8_t> out(kOutputStep);
    size_t produced = 0;
    size_t consumed = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (produced == out.size())
            out.resize(out.size() + kOutputStep);
        // zlib counts in 32-bit units; feed larger inputs in pieces.
        const size_t inChunk = std::min<size_t>(data.size() - consumed, UINT_MAX);
        z.next_in = const_cast<Bytef *>(data.data() + consumed);
        z.avail_in = static_cast<uInt>(inChunk);
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(out.size() - produced);
        const bool last = consumed + inChunk == data.size();
        // Z_FINISH is passed once the chunk reaches the end of the data. The condition then stays
        // true, as zlib requires until it answers Z_STREAM_END.
        rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        consumed += inChunk - z.avail_in;
        produced = out.size() - z.avail_out;
        // Z_BUF_ERROR only says that this call could make no progress; the stream stays usable for
        // the next round.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            deflateEnd(&z);
            return std::nullopt;
        }
    }
    deflateEnd(&z);
    out.resize(produced);
    return out;
}

std::optional<std::vector<uint8_t>> dataWithDecompressedContentsOfGzipFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    gzFile file = gzdopen(fd, "rb");
    // gzdopen owns the descriptor only when it succeeds, so a failure has to close it here.
    if (!file) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    uint8_t buf[kReadChunk];
    int n;
    while ((n = gzread(file, buf, kReadChunk)) > 0)
        out.insert(out.end(), buf, buf + n);
    int err = Z_OK;
    if (n < 0)
        err = Z_ERRNO;
    else
        gzerror(file, &err);
    // gzclose closes the descriptor too. A truncated stream reports
    // Z_BUF_ERROR here, which is damage as much as a bad checksum is.
    const int closeRc = gzclose(file);
    // A sound gzip file with zero bytes of content also ends as nullopt, through out.empty().
    if (n < 0 || (err != Z_OK && err != Z_STREAM_END) || closeRc != Z_OK || out.empty())
        return std::nullopt;
    return out;
}

} // namespace kr
