/*
 * Reads, writes and compares files, and lists the applications using a path, on behalf of a
 * client. The functions that take a ClientIdentity pack their arguments into a dictionary with an
 * "op" and hand it to runCallerJob; callerFileWork is the other end, which picks the work by "op"
 * and sends one dictionary back. The op names and dictionary keys are the contract between the two
 * halves, so they must change together. The requesting half checks the shape of an answer before
 * using it and turns a job that failed into an ordinary negative result.
 */
#include "daemon/callerfiles.h"

#include "daemon/callerrights.h"
#include "daemon/partitionops.h"
#include "platform/fileio.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

// Gives the answer the "error" string that answerOf insists on.
Value errorAnswer(const char *error)
{
    return Value::dictionary({{"error", error}});
}

// Opens the regular file `path` as this process may: reached without
// following a link, looked at first without opening it (O_PATH), then
// opened again through its descriptor, which the kernel judges as an open
// of the file.
int openRegular(const std::string &path, bool write, UniqueFd &file)
{
    // The parent folder is held by descriptor, so the last name is looked up in that very folder
    // even if the path is renamed meanwhile.
    UniqueFd folder;
    std::string leaf;
    if (const int err = openParentFolder(path, nullptr, folder, leaf))
        return err;
    // With O_PATH, O_NOFOLLOW does not fail on a link but yields the link itself, which the
    // S_ISREG test below then refuses. O_PATH also keeps a FIFO or device node from being really
    // opened.
    UniqueFd looked(::openat(folder.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!looked)
        return errno;
    struct stat st
    {};
    if (::fstat(looked.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    // Goes through the descriptor and not the name, so a file swapped in under that name is not
    // picked up. `looked` has to stay open until this open is done.
    const std::string again = "/proc/self/fd/" + std::to_string(looked.get());
    UniqueFd opened(::open(again.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOCTTY | O_CLOEXEC));
    if (!opened)
        return errno;
    // Device and inode number together identify a file; a mismatch gives EAGAIN. `file` is set
    // only after this check, so on failure the caller's descriptor is untouched.
    struct stat same
    {};
    if (::fstat(opened.get(), &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino)
        return EAGAIN;
    file = std::move(opened);
    return 0;
}

// Answers 0 when fstat fails, so the range checks then refuse any request for at least one byte.
uint64_t sizeOf(int fd)
{
    struct stat st
    {};
    return ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

Value readWork(const Value &arguments)
{
    UniqueFd file;
    if (openRegular(arguments["path"].toString(), false, file) != 0)
        return errorAnswer("file_open");
    const int64_t addr = arguments["addr"].toInt64(-1);
    const int64_t size = arguments["size"].toInt64(-1);
    // Both numbers are known to be non-negative before the casts, so their unsigned sum cannot
    // wrap. Example: addr 4096 and size 512 end at 4608, which a file of 4500 bytes refuses. The
    // limit is checked before the buffer is allocated, so it also bounds the memory used.
    if (addr < 0 || size < 0 || size > arguments["limit"].toInt64(0)
        || uint64_t(addr) + uint64_t(size) > sizeOf(file.get()))
        return errorAnswer("file_read");
    Value::Data data(static_cast<size_t>(size));
    // The file may shrink after the size check; a short read is refused as a whole, with no
    // partial data in the answer.
    auto got = preadFull(file.get(), data.data(), data.size(), uint64_t(addr));
    if (!got || *got != data.size())
        return errorAnswer("file_read");
    return Value::dictionary({{"error", ""}, {"data", Value(std::move(data))}});
}

Value writeWork(const Value &arguments)
{
    UniqueFd file;
    if (openRegular(arguments["path"].toString(), true, file) != 0)
        return errorAnswer("file_open");
    const int64_t addr = arguments["addr"].toInt64(-1);
    const Value::Data empty;
    const Value::Data &data = arguments["data"].isData() ? arguments["data"].asData() : empty;
    // Written inside the file's size, which never grows.
    if (addr < 0 || uint64_t(addr) + data.size() > sizeOf(file.get()))
        return errorAnswer("file_write");
    // Success is answered only after fsync, and a failure can leave some of the new bytes in the
    // file.
    if (!pwriteFull(file.get(), data.data(), data.size(), uint64_t(addr))
        || ::fsync(file.get()) != 0)
        return errorAnswer("file_write");
    return errorAnswer("");
}

// Whether `path` names something this process can reach.
bool reachable(const std::string &path, struct stat &st)
{
    return ::stat(path.c_str(), &st) == 0;
}

// A bundle: Contents/Info.plist is there.
bool isBundle(const std::string &path)
{
    struct stat st
    {};
    return reachable(paths::join(path, "Contents/Info.plist"), st);
}

// The executable of a bundle: Contents/MacOS/<bundle name without ".app">.
std::string bundleExecutable(const std::string &bundle)
{
    // Only the last extension goes: "/Apps/A.b.app" leads to "/Apps/A.b.app/Contents/MacOS/A.b".
    std::string name = paths::baseName(bundle);
    if (auto dot = name.rfind('.'); dot != std::string::npos)
        name.resize(dot);
    return paths::join(bundle, "Contents/MacOS/" + name);
}

// Opens a regular file for reading as this process may, looked at before
// it is opened.
bool openForComparing(const std::string &path, UniqueFd &file)
{
    // Unlike openRegular this follows links, so a link to a regular file is compared by what it
    // points to.
    UniqueFd looked(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st
    {};
    if (!looked || ::fstat(looked.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const std::string again = "/proc/self/fd/" + std::to_string(looked.get());
    file = UniqueFd(::open(again.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    return bool(file);
}

bool sameContents(const std::string &a, const std::string &b)
{
    UniqueFd fa, fb;
    if (!openForComparing(a, fa) || !openForComparing(b, fb))
        return false;
    struct stat sa
    {
    }, sb{};
    // Files of different length are told apart here without reading them.
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        // The comparison relies on readFull filling the buffer unless the file ends, so equal
        // counts mean both files stand at the same position. Differing counts catch a file that
        // changed length since the size check, and 0 from both means the end was reached without a
        // difference.
        auto na = readFull(fa.get(), ba.data(), ba.size());
        auto nb = readFull(fb.get(), bb.data(), bb.size());
        if (!na || !nb || *na != *nb)
            return false;
        if (*na == 0)
            return true;
        if (std::memcmp(ba.data(), bb.data(), *na) != 0)
            return false;
    }
}

// Stops at the first pair that differs and names it in "differ". An empty list of names counts as
// the same.
Value compareWork(const Value &arguments)
{
    const std::string directory1 = arguments["directory1"].toString();
    std::string directory2 = arguments["directory2"].toString();
    // The bundle's executables folder beside the shared-support folder.
    while (directory2.size() > 1 && directory2.back() == '/')
        directory2.pop_back();
    // For "/A.app/Contents/SharedSupport/" the slash is trimmed first, so that dirName drops the
    // last folder and the result is "/A.app/Contents/MacOS".
    const std::string executables = paths::join(paths::dirName(directory2), "MacOS");
    if (!arguments["names"].isArray())
        return Value::dictionary({{"same", false}});
    for (const Value &entry : arguments["names"].asArray()) {
        const std::string name = entry.toString();
        // Plain file names only: the list names entries of one folder.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return Value::dictionary({{"same", false}});
        const std::string file1 = paths::join(directory1, name);
        std::string file2 = paths::join(directory2, name);
        struct stat st
        {};
        // Only the second side has this fallback. A name found in neither folder fails to open
        // later and counts as different.
        if (!reachable(file2, st))
            file2 = paths::join(executables, name);
        bool same;
        // Two bundles are judged by their main executables alone, not by their other files. A
        // bundle paired with something that is not one is different.
        if (isBundle(file1) || isBundle(file2))
            same = isBundle(file1) && isBundle(file2)
                   && sameContents(bundleExecutable(file1), bundleExecutable(file2));
        else
            same = sameContents(file1, file2);
        if (!same)
            return Value::dictionary({{"same", false}, {"differ", file1 + " != " + file2}});
    }
    return Value::dictionary({{"same", true}});
}

// This answer has no "error" key, so applicationsUsingPathFor calls runCallerJob itself instead of
// going through answerOf.
Value usersWork(const Value &arguments)
{
    Value::Array names;
    for (std::string &name : applicationsUsingPath(arguments["path"].toString()))
        names.emplace_back(std::move(name));
    return Value::dictionary({{"names", Value(std::move(names))}});
}

// For work whose answer must carry an "error" string. A job that failed and an answer of the wrong
// shape are both logged and replaced by `failure`, so callers can read "error" without further
// checks.
Value answerOf(const ClientIdentity &who, const Value &arguments, const char *failure)
{
    auto answer = runCallerJob(who, kCallerFileJob, arguments);
    if (!answer || !answer->isDictionary() || !(*answer)["error"].isString()) {
        server().log(1,
                     std::string("file work for uid ") + std::to_string(who.uid) + ": "
                         + (answer ? "an answer without its error" : answer.error().describe()));
        return errorAnswer(failure);
    }
    return *answer;
}

} // namespace

// The limit is applied in readWork; here the answer is held to exactly `size` bytes, since it
// comes from the caller's job and not from this process.
Value readCallerFile(
    const ClientIdentity &who, const std::string &path, int64_t addr, int64_t size, int64_t limit)
{
    Value answer = answerOf(
        who,
        Value::dictionary(
            {{"op", "read"}, {"path", path}, {"addr", addr}, {"size", size}, {"limit", limit}}),
        "file_open");
    // Only what was asked for goes back to the client.
    if (answer["error"].toString().empty()
        && (!answer["data"].isData() || int64_t(answer["data"].asData().size()) != size))
        return errorAnswer("file_read");
    return answer;
}

Value writeCallerFile(const ClientIdentity &who,
                      const std::string &path,
                      int64_t addr,
                      const Value::Data &data)
{
    Value answer = answerOf(
        who,
        Value::dictionary({{"op", "write"}, {"path", path}, {"addr", addr}, {"data", Value(data)}}),
        "file_open");
    // Built anew so that nothing but the error text is passed on from the job's answer.
    return Value::dictionary({{"error", answer["error"].toString()}});
}

// A job that fails gives an empty list, which the caller cannot tell from a path nobody uses.
std::vector<std::string> applicationsUsingPathFor(const ClientIdentity &who,
                                                  const std::string &path)
{
    std::vector<std::string> names;
    auto answer
        = runCallerJob(who, kCallerFileJob, Value::dictionary({{"op", "users"}, {"path", path}}));
    if (!answer || !(*answer)["names"].isArray())
        return names;
    for (const Value &name : (*answer)["names"].asArray())
        if (name.isString())
            names.push_back(name.asString());
    return names;
}

// False also when the job itself fails, so it does not prove that the files differ. The differing
// pair is logged only with `debug` set.
bool compareCallerFiles(const ClientIdentity &who,
                        const std::vector<std::string> &names,
                        const std::string &directory1,
                        const std::string &directory2,
                        bool debug)
{
    Value::Array list;
    for (const std::string &name : names)
        list.emplace_back(name);
    auto answer = runCallerJob(who,
                               kCallerFileJob,
                               Value::dictionary({{"op", "compare"},
                                                  {"names", Value(std::move(list))},
                                                  {"directory1", directory1},
                                                  {"directory2", directory2}}));
    if (!answer)
        return false;
    if (debug && (*answer)["differ"].isString())
        server().log(3, (*answer)["differ"].asString());
    return (*answer)["same"].toBool();
}

// Returns 0 once an answer is sent, even one that reports an error, and 1 when sending fails. An
// unknown op returns 64 and sends nothing.
int callerFileWork(CallerChannel &channel, const Value &arguments)
{
    const std::string op = arguments["op"].toString();
    Value answer;
    if (op == "read")
        answer = readWork(arguments);
    else if (op == "write")
        answer = writeWork(arguments);
    else if (op == "users")
        answer = usersWork(arguments);
    else if (op == "compare")
        answer = compareWork(arguments);
    else
        return 64;
    return channel.send(answer) ? 0 : 1;
}

} // namespace kr
