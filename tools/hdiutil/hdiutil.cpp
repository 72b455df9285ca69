/*
 * Turns an argument vector into one of three actions and an exit status. run() has parse() check
 * the vector strictly against a table of verbs, then calls the verb's function. create and attach
 * work on the file system directly, while convert hands its job to an ImageService, normally the
 * one that reaches the daemon. That service starts the job with an ImageDelegate and turns the
 * main run loop until the delegate's callbacks have recorded an end. The verb functions read
 * required options with at(), so they rely on an Invocation that parse() has accepted.
 */
#include "tools/hdiutil/hdiutil.h"

#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"
#include "platform/paths.h"
#include "platform/runloop.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::hdiutil {

namespace {

// What one verb accepts. An option must be in `flags` or `valued` to be recognised. `required`
// adds no option of its own: a name listed there but not in `valued` could not be satisfied by any
// command line.
struct Grammar
{
    std::set<std::string> flags;
    std::set<std::string> valued;
    std::set<std::string> required;
};

const std::map<std::string, Grammar> &grammars()
{
    // Built once and shared, so the find() and end() iterators that parse() takes from separate
    // calls belong to the same map.
    static const std::map<std::string, Grammar> table = {
        {"create",
         {{"-puppetstrings"}, {"-fs", "-volName", "-megabytes", "-type", "-imageKey"}, {}}},
        {"attach",
         {{"-puppetstrings", "-noverify", "-nobrowse", "-noautoopen"},
          {"-mountpoint"},
          {"-mountpoint"}}},
        {"convert", {{"-puppetstrings", "-ov"}, {"-format", "-o"}, {"-format", "-o"}}},
    };
    return table;
}

std::string reason(int err)
{
    return std::strerror(err);
}

// Is `path` an empty folder of this user, reached without a link at its
// end? 0 or an errno (ENOTEMPTY, EPERM for another owner).
int checkEmptyOwnFolder(const std::string &path)
{
    // O_NOFOLLOW refuses a link in the last component only; links earlier in the path are
    // followed. The later checks use the descriptor, not the path, so they all concern the same
    // folder even if the name is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // ELOOP, from a link, becomes ENOTDIR, so a link and a plain file are reported alike. ENOENT
    // passes through, because attach() treats it separately.
    if (fd < 0)
        return errno == ELOOP ? ENOTDIR : errno;
    struct stat st
    {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (st.st_uid != ::getuid()) {
        ::close(fd);
        return EPERM;
    }
    // On success the stream owns the descriptor and closedir() releases it; only the failure
    // branch still closes fd itself.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int result = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // A folder lists itself and its parent even when empty. The first other name settles the
        // answer, so the rest is not read.
        if (name != "." && name != "..") {
            result = ENOTEMPTY;
            break;
        }
    }
    ::closedir(dir);
    return result;
}

// Records the outcome of one daemon job for the loop that waits on it: `ended` stops the loop,
// then `failed` and `failure` say how the job went.
class ImageDelegate : public HelperDelegate
{
public:
    // Called with (-1, true) for verification and (percent, false) otherwise. May be empty, in
    // which case reports are dropped.
    std::function<void(double, bool)> progress;
    bool ended = false;
    bool failed = false;
    std::string failure;

    void endAsyncCommand(const Value &result) override
    {
        ended = true;
        // A non-empty "error" alone decides failure. "info" is preferred as the text, with "error"
        // as the fallback, so `failure` is not left empty here.
        if (!result["error"].toString().empty()) {
            failed = true;
            failure = result["info"].toString();
            if (failure.empty())
                failure = result["error"].toString();
        }
    }
    void progressReport(const Value &report) override
    {
        if (!progress)
            return;
        // Verification wins over a percentage in the same report; a report with neither is
        // ignored.
        if (report["verifying"].toBool())
            progress(-1, true);
        else if (report.contains("percent"))
            progress(report["percent"].toReal(), false);
    }
    void commandDidCancel(const Value &) override
    {
        // A cancelled job counts as ended too, otherwise the waiting loop would keep turning.
        ended = true;
        failed = true;
        failure = "cancelled";
    }
    std::string delegateID() override
    {
        // Made on first request and kept, so later calls return the same id.
        if (m_id.empty())
            m_id = makeDelegateID(this);
        return m_id;
    }

private:
    std::string m_id;
};

} // namespace

// Reads the arguments once from left to right, so path and options may come in any order. Required
// options are checked only after the loop, when all have been seen.
std::optional<Invocation> parse(const std::vector<std::string> &arguments, std::string &error)
{
    if (arguments.empty()) {
        error = "usage: hdiutil create|attach|convert ...";
        return std::nullopt;
    }
    Invocation call;
    call.verb = arguments[0];
    auto grammar = grammars().find(call.verb);
    if (grammar == grammars().end()) {
        error = "hdiutil: unknown verb " + call.verb;
        return std::nullopt;
    }
    bool havePath = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string &a = arguments[i];
        // Tested before the leading dash is looked at. For `create -volName -rf /a`, i is 1 here,
        // the assignment below moves it to 2 and stores "-rf", and the loop goes on with "/a".
        if (grammar->second.valued.count(a)) {
            if (i + 1 >= arguments.size()) {
                error = "hdiutil " + call.verb + ": " + a + " needs a value";
                return std::nullopt;
            }
            // Only options with values are refused when repeated; a repeated flag is simply
            // recorded again.
            if (call.values.count(a)) {
                error = "hdiutil " + call.verb + ": " + a + " given twice";
                return std::nullopt;
            }
            call.values[a] = arguments[++i];
        } else if (grammar->second.flags.count(a)) {
            call.flags.push_back(a);
        } else if (!a.empty() && a[0] == '-') {
            error = "hdiutil " + call.verb + ": unknown option " + a;
            return std::nullopt;
        } else if (havePath) {
            error = "hdiutil " + call.verb + ": more than one image path";
            return std::nullopt;
        } else {
            call.path = a;
            havePath = true;
        }
    }
    // An empty argument has no leading dash, so the loop takes it as the path; it is refused here.
    if (!havePath || call.path.empty()) {
        error = "hdiutil " + call.verb + ": no image path";
        return std::nullopt;
    }
    // A required option given as an empty string counts as missing.
    for (const std::string &option : grammar->second.required)
        if (!call.values.count(option) || call.values[option].empty()) {
            error = "hdiutil " + call.verb + ": " + option + " is required";
            return std::nullopt;
        }
    return call;
}

int create(const Invocation &call, const Printer &out, const Printer &err)
{
    // mkdir() is also the test for an existing path: it fails on a folder, file or link, leaving
    // no gap between checking and creating.
    if (::mkdir(call.path.c_str(), 0700) != 0) {
        err("hdiutil: create failed - " + reason(errno));
        return 1;
    }
    // Whatever the umask: the folder is the user's alone.
    if (::chmod(call.path.c_str(), 0700) != 0) {
        // The message is built before rmdir() can change errno. Removing the new folder lets a
        // later create use the same path.
        err("hdiutil: create failed - " + reason(errno));
        ::rmdir(call.path.c_str());
        return 1;
    }
    out("created: " + call.path);
    return 0;
}

int attach(const Invocation &call, const Printer &out, const Printer &err)
{
    const std::string &mountPoint = call.values.at("-mountpoint");
    const int problem = checkEmptyOwnFolder(mountPoint);
    // A missing folder gets a message of its own, without the path or the system's error text.
    if (problem == ENOENT) {
        err("Error: failed to create temporary archive location.");
        return 1;
    }
    if (problem != 0) {
        err("hdiutil: attach failed - " + mountPoint + ": " + reason(problem));
        return 1;
    }
    out(call.path + "\t" + mountPoint);
    return 0;
}

int convert(const Invocation &call,
            const ImageService &service,
            const Printer &out,
            const Printer &err)
{
    // Refused before the service is called, so no job starts for another format.
    if (call.values.at("-format") != "UDRO") {
        err("hdiutil: convert failed - only the read-only format UDRO is made");
        return 1;
    }
    std::string failure;
    const bool made = service.makeImage(
        call.path,
        call.values.at("-o"),
        [&out](double percent, bool verifying) {
            // A report of 0 prints nothing and 12.5 prints "PERCENT:12.500000". Negative
            // percentages are dropped too, which keeps -1 for verification.
            if (verifying) {
                out("PERCENT:-1");
            } else if (percent > 0) {
                char line[64];
                std::snprintf(line, sizeof line, "PERCENT:%.6f", percent);
                out(line);
            }
        },
        failure);
    if (!made) {
        err("hdiutil: convert failed - " + (failure.empty() ? std::string("error") : failure));
        return 1;
    }
    out("created: " + call.values.at("-o"));
    return 0;
}

ImageService daemonImageService()
{
    ImageService service;
    service.makeImage = [](const std::string &folder,
                           const std::string &archive,
                           std::function<void(double, bool)> progress,
                           std::string &failure) {
        // Shared, because the launch and the command both receive it while this function goes on
        // reading its fields.
        auto delegate = std::make_shared<ImageDelegate>();
        delegate->progress = std::move(progress);
        HelperLaunchConfig config;
        // The front end that runs this tool has checked the installation
        // when it connected; this is one more connection of the same user.
        const int launched = launchHelperWithArgs(
            paths::join(paths::sharedSupportFolder(), "korvaned"), {}, delegate, true, config);
        if (launched != 0) {
            failure = "the daemon cannot be reached (" + std::to_string(launched) + ")";
            return false;
        }
        auto proxy = KRHelperProxy::sharedHelperProxy();
        if (!proxy) {
            failure = "the daemon cannot be reached";
            return false;
        }
        const int32_t serial
            = proxy->startCommand("startMakeArchiveImage:",
                                  Value::dictionary({{"folder", folder}, {"archivePath", archive}}),
                                  delegate);
        // Every start ends with exactly one end (a refused one as well).
        while (!delegate->ended)
            RunLoop::main().runOnce(std::chrono::milliseconds(100));
        // Comes after the loop, so the connection is not given up before the job has ended.
        releaseHelperRootProxy();
        // Without this, a start that returned no positive serial and reported no error would pass
        // for success.
        if (serial < 1 && !delegate->failed) {
            failure = "the daemon refused the image";
            return false;
        }
        if (delegate->failed)
            failure = delegate->failure.empty() ? "the image was not made" : delegate->failure;
        return !delegate->failed;
    };
    return service;
}

int run(const std::vector<std::string> &arguments, const Printer &out, const Printer &err)
{
    std::string error;
    auto call = parse(arguments, error);
    if (!call) {
        err(error);
        return 1;
    }
    if (call->verb == "create")
        return create(*call, out, err);
    if (call->verb == "attach")
        return attach(*call, out, err);
    // parse() lets through only verbs from the table, so convert is what remains. A verb added to
    // the table needs its own branch above, or it would run as convert.
    return convert(*call, daemonImageService(), out, err);
}

} // namespace kr::hdiutil
