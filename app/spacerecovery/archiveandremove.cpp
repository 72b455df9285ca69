/*
 * Removes files, storing them in a disk image first if an archive is wanted, and then trims marked
 * universal binaries. It is a step machine: advance() moves to m_next, and each step sets its
 * successor before starting work. Steps 0 and 1 create and attach the working image, 2 removes
 * files, 3 trims binaries, 4 leads over to 5, which converts the image, and -1 finishes; without
 * an archive path a run begins at 2. Tasks report back through runTask()'s callback and daemon
 * commands through endAsyncCommand(), and both call advance() again. m_context carries the run's
 * paths and error between steps.
 */
#include "app/spacerecovery/archiveandremove.h"

#include "framework/product/productlogger.h"
#include "platform/hooks.h"
#include "platform/plist.h"
#include "platform/queue.h"

#include <QUuid>

#include <cmath>
#include <cstdio>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr const char *kEllipsis = "\u2026";

std::string loc(const char *english)
{
    return localizedString(english);
}

// Replaces the first %@ alone, so nested calls fill a text's placeholders from left to right.
std::string fill(std::string text, const std::string &value)
{
    if (auto at = text.find("%@"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

std::string itemName(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives "." for "a.dmg", "/" for "/a.dmg" and "/x" for "/x/a.dmg".
std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
                                      : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

Value::Data bytesOf(const Value &plist)
{
    auto encoded = encodeBinaryPlist(plist);
    if (!encoded)
        return {};
    return Value::Data(encoded->begin(), encoded->end());
}

// The distinct union of the results' working paths, in order.
std::vector<std::string> workingPaths(const std::vector<RSSearchController::NodePtr> &nodes)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto &node : nodes)
        for (const std::string &path : node->workingPaths())
            if (seen.insert(path).second)
                out.push_back(path);
    return out;
}

} // namespace

// Adds a fifth as reserve, then converts to MiB; the final 1 makes up for the fraction the shift
// drops. 10485760 bytes get a reserve of 2097152, which makes 12 MiB and a result of 13; a total
// of 0 gives 1.
uint64_t RSArchiveAndRemove::imageMegabytes(uint64_t total)
{
    const float t = float(total);
    const uint64_t reserve = uint64_t(std::ceil(t * 0.2f));
    return ((total + reserve) >> 20) + 1;
}

// keep64 is tested first, so with both flags false the answer is "64". "32" needs a 64-bit system,
// and an empty string names no variant.
std::string RSArchiveAndRemove::trimVariant(bool keep64, bool keep32, bool sixtyFourBitSystem)
{
    if (!keep64)
        return "64";
    if (sixtyFourBitSystem && !keep32)
        return "32";
    return "";
}

// The item numbered current is still being worked on, so current - 1 are done: 3 of 4 gives 50 and
// 4 of 4 gives 75. The zero check keeps the unsigned subtraction from wrapping and max from
// dividing by zero.
double RSArchiveAndRemove::progressValue(uint32_t current, uint32_t max)
{
    if (current == 0 || max == 0)
        return 0;
    return double(float(current - 1) * 100.0f / float(max));
}

RSArchiveAndRemove::RSArchiveAndRemove(Defaults &settings,
                                       RSArchiveView &view,
                                       RSDaemonPort daemon,
                                       RSTaskRunner task)
    : m_settings(settings)
    , m_view(view)
    , m_daemon(std::move(daemon))
    , m_task(std::move(task))
    , m_uuid(
          [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); })
    , m_alive(std::make_shared<bool>(true))
{}

// Callbacks hold their own share of this flag and can still read it after the object is gone. The
// plain bool needs them to run on the thread that destroys the object.
RSArchiveAndRemove::~RSArchiveAndRemove()
{
    *m_alive = false;
}

void RSArchiveAndRemove::setProgressText(const std::string &text)
{
    m_view.setProgressText(text);
}

// Resets what an earlier run left and picks the first step. The run can be over before this
// returns: a folder at the archive path leads straight to finish() and archiveDidFinish().
void RSArchiveAndRemove::start(Request request)
{
    m_request = std::move(request);
    m_context.clear();
    m_cancelled = false;
    m_converted = false;
    m_archiveFilled = false;
    m_helperCommand = -1;
    m_running = true;
    m_state = -1;
    m_view.setProgressValue(std::nullopt);
    if (m_request.archivePath) {
        const std::string &path = *m_request.archivePath;
        m_context["archivePath"] = Value(path);
        struct stat st;
        // lstat looks at a link itself, and unlink removes the link and not its target. An unused
        // path skips the block.
        if (::lstat(path.c_str(), &st) == 0) {
            // A regular file (or link) the user chose to replace goes; a
            // folder is never deleted.
            if (S_ISDIR(st.st_mode) || ::unlink(path.c_str()) != 0) {
                m_context["error"] = Value(loc("Failed to create the archive."));
                m_next = -1;
                advance();
                return;
            }
        }
        m_next = 0;
    } else {
        m_next = 2;
    }
    advance();
}

// Goes through the main queue instead of calling advance() directly, so the current step returns
// before the next begins.
void RSArchiveAndRemove::advanceLater()
{
    std::shared_ptr<bool> alive = m_alive;
    Queue::main().async([this, alive] {
        if (*alive)
            advance();
    });
}

Value RSArchiveAndRemove::removalList() const
{
    std::vector<RSSearchController::NodePtr> items;
    std::set<const RSSearchResultNode *> binaries;
    for (const auto &n : m_request.markedBinaries)
        binaries.insert(n.get());
    for (const auto &n : m_request.files)
        if (!binaries.count(n.get()))
            items.push_back(n);
    std::vector<std::string> paths = workingPaths(items);
    std::set<std::string> masters;
    for (const auto &n : m_request.markedDuplicates)
        if (!n->duplicateOf().empty())
            masters.insert(n->duplicateOf());
    // A path that a marked duplicate names as its original stays off the list even if it was
    // selected: with /a marked as a duplicate of /b and both in the request, /b is left alone.
    std::erase_if(paths, [&](const std::string &p) { return masters.count(p) > 0; });
    Value::Array files;
    for (const auto &p : paths)
        files.push_back(Value(p));
    Value::Dictionary plist{{"files", Value(std::move(files))}};
    if (m_settings.boolean("RSDuplicateCreateAliases")) {
        Value::Dictionary aliases;
        for (const auto &n : m_request.markedDuplicates)
            if (!n->duplicateOf().empty())
                aliases[n->path()] = Value(n->duplicateOf());
        plist["duplicateAliases"] = Value(std::move(aliases));
    }
    return Value(std::move(plist));
}

Value RSArchiveAndRemove::trimList() const
{
    Value::Array files;
    for (const auto &p : workingPaths(m_request.markedBinaries))
        files.push_back(Value(p));
    return Value(Value::Dictionary{{"files", Value(std::move(files))}});
}

// Runs the step in m_next, so it must be called once per finished step; an extra call would start
// the next step while work is still in flight.
void RSArchiveAndRemove::advance()
{
    // An error or cancel reroutes steps up to 3. From 2 or 3 with an image the run still goes to
    // 4, so what is already archived gets converted; otherwise it ends. The step check matters
    // because step 1 sets imageMountPath before attaching, and a failed attach must end the run.
    // Steps 4 and 5 keep their m_next.
    if ((m_cancelled || m_context.count("error")) && m_state <= 3) {
        m_next = ((m_state == 2 || m_state == 3) && m_context.count("imageMountPath")) ? 4 : -1;
    }
    m_state = m_next;
    switch (m_state) {
    case -1:
        finish();
        return;
    case 0: {
        m_view.setStopEnabled(false);
        const std::string uuid = m_uuid();
        // Placed beside the archive, so the rename in finish() stays within one folder: /x/My.dmg
        // gets /x/.UUID.sparseimage.
        const std::string image = folderOf(*m_request.archivePath) + "/." + uuid + ".sparseimage";
        uint64_t total = 0;
        for (const auto &n : m_request.files)
            total += n->archivedSize();
        const uint64_t m = imageMegabytes(total);
        m_context["UUID"] = Value(uuid);
        m_context["imagePath"] = Value(image);
        m_next = 1;
        setProgressText(loc("Creating archive") + kEllipsis);
        std::string name = itemName(*m_request.archivePath);
        // Drops the last extension alone: "a.b.dmg" becomes "a.b". A name that merely starts with
        // a dot, such as ".dmg", is kept whole, which avoids an empty volume name.
        if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0)
            name.erase(dot);
        runTask({"create",
                 "-puppetstrings",
                 "-fs",
                 "HFS+",
                 "-volName",
                 name,
                 "-megabytes",
                 std::to_string(m),
                 "-type",
                 "SPARSE",
                 "-imageKey",
                 "sparse-band-size=" + std::to_string(bandSize(m)),
                 image},
                "Failed to create the archive.");
        return;
    }
    case 1: {
        // The working folder is its own mount point: nothing is mounted.
        const std::string image = m_context["imagePath"].toString();
        m_context["imageMountPath"] = Value(image);
        m_next = 2;
        runTask({"attach",
                 image,
                 "-puppetstrings",
                 "-noverify",
                 "-nobrowse",
                 "-noautoopen",
                 "-mountpoint",
                 image},
                "Failed to attach the archive.");
        return;
    }
    case 2: {
        m_view.setStopEnabled(true);
        m_next = 3;
        const Value plist = removalList();
        if (plist["files"].size() == 0) {
            advanceLater();
            return;
        }
        Value::Dictionary command{{"plist", Value(bytesOf(plist))}};
        const bool archiving = m_context.count("imageMountPath") > 0;
        if (archiving)
            command["archivePath"] = m_context["imageMountPath"];
        setProgressText(loc("Removing files") + kEllipsis);
        m_helperCommand = m_daemon.start("startRemoveFiles:", Value(std::move(command)));
        // Set as soon as the daemon takes the command, and kept through step 3; finish() uses it
        // to decide whether the working image is worth keeping.
        m_archiveFilled = m_archiveFilled || (archiving && m_helperCommand >= 1);
        if (m_helperCommand < 1) {
            // Nothing was removed: the message names what was to go.
            m_helperCommand = -1;
            const Value &files = plist["files"];
            // Three files starting with /x/a.txt give "a.txt and 2 other items"; a single one
            // gives just its name. The inner fill() sets the name, the outer one the count.
            std::string items = itemName(files.asArray().front().toString());
            if (files.size() > 1)
                items = fill(fill(loc("%@ and %@ other items"), items),
                             std::to_string(files.size() - 1));
            m_context["error"] = Value(
                fill(loc("An unknown error occurred while attempting to remove %@."), items));
            advanceLater();
        }
        return;
    }
    case 3: {
        m_next = m_context.count("imageMountPath") ? 4 : -1;
        if (m_request.markedBinaries.empty()) {
            advanceLater();
            return;
        }
        Value::Dictionary command{{"plist", Value(bytesOf(trimList()))},
                                  {"trimVariant",
                                   Value(trimVariant(m_settings.boolean("RSKeep64Bit"),
                                                     m_settings.boolean("RSKeep32Bit"),
                                                     m_sixtyFourBit))},
                                  {"trimArch", Value("ppc")}};
        const bool archiving = m_context.count("imageMountPath") > 0;
        if (archiving)
            command["archivePath"] = m_context["imageMountPath"];
        setProgressText(loc("Vesking Universal Binaries") + kEllipsis);
        m_helperCommand = m_daemon.start("startTrimUniversalBinaries:", Value(std::move(command)));
        m_archiveFilled = m_archiveFilled || (archiving && m_helperCommand >= 1);
        if (m_helperCommand < 1) {
            m_helperCommand = -1;
            advanceLater();
        }
        return;
    }
    case 4:
        // Nothing is mounted at a working folder: on to the conversion.
        m_view.setStopEnabled(false);
        m_next = 5;
        setProgressText(loc("Finalizing archive") + kEllipsis);
        advanceLater();
        return;
    case 5: {
        // Failure needs no rerouting here: -1 follows either way, and finish() tells the outcomes
        // apart by m_converted.
        m_next = -1;
        m_compressionStage = 1;
        char text[128];
        std::snprintf(text, sizeof text, loc("Compressing archive (stage %d)").c_str(), 1);
        setProgressText(text);
        runTask({"convert",
                 m_context["imagePath"].toString(),
                 "-puppetstrings",
                 "-format",
                 "UDRO",
                 "-ov",
                 "-o",
                 *m_request.archivePath},
                "Failed to create the archive.");
        return;
    }
    default:
        finish();
    }
}

// Keeps the step number from launch so that completion knows which step it closes. The failure
// text is held as a bare pointer until the task ends, so pass a string literal; it is localized
// when used.
void RSArchiveAndRemove::runTask(std::vector<std::string> arguments, const char *failure)
{
    const int step = m_state;
    std::shared_ptr<bool> alive = m_alive;
    m_task(
        arguments,
        [this, alive](const std::string &chunk) {
            if (*alive)
                taskOutput(chunk);
        },
        [this, alive, step, failure](int status, const std::string &rest) {
            if (!*alive)
                return;
            if (step == 5)
                m_view.setProgressValue(std::nullopt);
            if (status != 0) {
                KRLog("archive task: %s", rest.c_str());
                m_context["error"] = Value(loc(failure));
            } else {
                KRDebugLog("archive task: %s", rest.c_str());
                if (step == 5)
                    m_converted = true;
            }
            advance();
        });
}

// A chunk may hold several markers, and each one with a number moves the bar. For "PERCENT:42.5"
// the search skips the 8 characters of the marker and strtod reads 42.5 from the next 10 at most.
void RSArchiveAndRemove::taskOutput(const std::string &chunk)
{
    KRDebugLog("archive task: %s", chunk.c_str());
    size_t at = 0;
    while ((at = chunk.find("PERCENT:", at)) != std::string::npos) {
        at += 8;
        const std::string number = chunk.substr(at, 10);
        char *end = nullptr;
        const double value = std::strtod(number.c_str(), &end);
        if (end == number.c_str())
            continue;
        if (value < 0.000001) {
            ++m_compressionStage;
            char text[128];
            std::snprintf(text,
                          sizeof text,
                          loc("Compressing archive (stage %d)").c_str(),
                          m_compressionStage);
            setProgressText(text);
        }
        m_view.setProgressValue(value);
    }
}

// Reports without a path are ignored. The step number chooses between the removing and the
// trimming text, and an image in m_context selects the archiving wording.
void RSArchiveAndRemove::progressReport(const Value &progress)
{
    if (!progress.contains("fspath"))
        return;
    const uint32_t max = uint32_t(progress["max"].toUInt64());
    const uint32_t current = uint32_t(progress["current"].toUInt64());
    // One item alone leaves the bar running as it is: only a count of two
    // or more makes it show the share done.
    if (max >= 2)
        m_view.setProgressValue(progressValue(current, max));
    else
        m_view.setProgressBarValue(progressValue(current, max));
    const std::string item = progress["fspath"].toString();
    const std::string name = itemName(item);
    const bool archiving = m_context.count("imageMountPath") > 0;
    std::string text;
    if (archiving)
        text = m_state == 2
                   ? fill(loc("Archiving and removing %@, this may take a while"), name)
                   : fill(loc("Archiving and vesking the %@ application, this may take a while"),
                          name);
    else
        text = m_state == 2 ? fill(loc("Removing %@"), name)
                            : fill(loc("Vesking the %@ application"), name);
    setProgressText(text);
    m_view.showItem(item);
}

// Closes the running daemon step: clears the command number, records an error if the result has
// one, and advances. A report that comes in after the run has finished, with no command open, is
// dropped.
void RSArchiveAndRemove::endAsyncCommand(const Value &result)
{
    if (m_helperCommand < 0 && !m_running)
        return;
    m_helperCommand = -1;
    m_view.resetOverviewInfo();
    m_view.setProgressValue(std::nullopt);
    if (!result["error"].toString().empty()) {
        const std::string path = result["fspath"].toString();
        m_context["error"] = Value(
            result["info"].toString() == "ARCHIVE"
                ? fill(loc("Failed to archive %@."), path)
                : fill(loc("An unknown error occurred while attempting to remove %@."), path));
    }
    advance();
}

// The mark in m_context keeps a repeated cancel report from advancing the same run twice.
void RSArchiveAndRemove::commandDidCancel(const Value &result)
{
    if (m_context.count("cancelReceived"))
        return;
    m_context["cancelReceived"] = Value(true);
    endAsyncCommand(result);
}

// Does not end the run itself: it aborts the daemon command in flight and sets m_cancelled, which
// takes effect at the next advance(), once the step reports its end. False means the request was
// turned down and nothing changed.
bool RSArchiveAndRemove::cancel()
{
    // Making, attaching and finishing the archive cannot be stopped (the
    // Stop button is off meanwhile): a half-made archive would be left.
    if (m_running && m_state != 2 && m_state != 3)
        return false;
    if (m_helperCommand >= 0 && m_daemon.abort)
        m_daemon.abort(m_helperCommand);
    m_cancelled = true;
    return true;
}

// Settles the working image, then reports. The view is called last, with m_running off and
// m_context empty, so a start() made from archiveDidFinish() is not undone here.
void RSArchiveAndRemove::finish()
{
    m_state = -1;
    m_view.setStopEnabled(true);
    if (m_context.count("imagePath")) {
        const std::string image = m_context["imagePath"].toString();
        const std::string archive = m_context["archivePath"].toString();
        struct stat st;
        const bool archiveExists = ::lstat(archive.c_str(), &st) == 0;
        // Must be the second lstat: st then describes the image, which the S_ISDIR test below
        // depends on.
        const bool imageExists = ::lstat(image.c_str(), &st) == 0;
        // With files archived but no conversion, the image takes the archive's name if that is
        // free. If something already lies there, neither branch runs and the working image stays
        // under its hidden name.
        if (!archiveExists && imageExists && !m_converted && m_archiveFilled) {
            // What was archived is kept where the archive was to be.
            if (::rename(image.c_str(), archive.c_str()) != 0)
                KRLog("archive: could not keep the working image at %s", archive.c_str());
        } else if (imageExists && (m_converted || !m_archiveFilled)) {
            // After a conversion that succeeded (the image tool normally
            // took it away already), or when nothing was ever archived into
            // it (its making or checking failed): no empty archive is left
            // at the archive path. Only an empty folder goes.
            const int gone = S_ISDIR(st.st_mode) ? ::rmdir(image.c_str()) : ::unlink(image.c_str());
            if (gone != 0 && !m_converted)
                KRLog("archive: could not remove the working image %s", image.c_str());
        }
    }
    // Copied out before the context is cleared.
    std::optional<std::string> error;
    if (m_context.count("error"))
        error = m_context["error"].toString();
    m_running = false;
    m_context.clear();
    m_view.archiveDidFinish(error);
}

} // namespace kr
