/*
 * Reads each named file whole into memory, checks it as a property list and prints one verdict
 * line for it. plutilMain goes through the paths, lintLine turns one path into its line, and
 * readWhole supplies the bytes or an error. Failures travel as return values, so a bad file
 * changes the exit status but does not stop the ones after it.
 */
#include "tools/plutil/plutil.h"

#include "platform/plist.h"
#include "platform/uniquefd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::plutil {

namespace {

// The file's bytes, or the reason it cannot be read.
Result<std::string> readWhole(const std::string &path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then turns it away. Checking the descriptor, not the path, means that the tests and the
    // reads see the same file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return Error::fromErrno("file does not exist or is not readable", path);
    struct stat st
    {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::fromErrno({}, path);
    if (!S_ISREG(st.st_mode))
        return Error::posix(EINVAL, "not a regular file", path);
    if (uint64_t(st.st_size) > kPlistMaxInput)
        return Error::posix(E2BIG, "file too large for a property list", path);
    std::string bytes(size_t(st.st_size), '\0');
    size_t have = 0;
    // A read may return fewer bytes than asked for. If the file shrank after fstat, the zero read
    // ends the loop and the resize drops the unfilled tail.
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::fromErrno("read failed", path);
        if (n == 0)
            break;
        have += size_t(n);
    }
    bytes.resize(have);
    return bytes;
}

} // namespace

std::string lintLine(const std::string &path, bool *ok)
{
    auto fail = [&](const std::string &why) {
        if (ok)
            *ok = false;
        return path + ": " + why;
    };
    auto bytes = readWhole(path);
    if (!bytes) {
        std::string why = bytes.error().message;
        std::replace(why.begin(), why.end(), ':', ';');
        return fail(why);
    }
    if (bytes->empty())
        return fail("empty file");
    // Relies on a default Status testing as success: a decode that works leaves it as it is.
    Status checked;
    if (bytes->rfind("bplist00", 0) == 0) {
        checked = validateBinaryPlist(*bytes);
    } else if (auto decoded = decodePlist(*bytes); !decoded) {
        checked = decoded.error();
    }
    if (!checked) {
        // Readers take the path as what comes before the line's last colon.
        std::string why = checked.error().message.empty() ? std::string(std::strerror(EINVAL))
                                                          : checked.error().message;
        std::replace(why.begin(), why.end(), ':', ';');
        return fail(why);
    }
    if (ok)
        *ok = true;
    return path + ": OK";
}

int plutilMain(int argc, char **argv, std::ostream &out, std::ostream &err)
{
    if (argc < 2 || std::strcmp(argv[1], "-lint") != 0) {
        err << "usage: plutil -lint file...\n";
        return 2;
    }
    int status = 0;
    // With no files the loop is skipped and the status stays 0.
    for (int i = 2; i < argc; ++i) {
        bool ok = false;
        out << lintLine(argv[i], &ok) << '\n';
        if (!ok)
            status = 1;
    }
    out.flush();
    return status;
}

} // namespace kr::plutil
