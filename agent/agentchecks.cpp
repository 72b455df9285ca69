/*
 * Implements the agent's background checks of fragmentation, drive surface, volume consistency and
 * preference files. registerAgentChecks() registers their factories, which read a medium through
 * mediumFacts() and return null where the check does not apply. issueCommand() starts the work,
 * and the replies pass through KRAgentTask, which holds back those of a stopped command before
 * they reach checkProgress(), checkDidEnd() or checkDidCancel(). The checks turn the replies into
 * posted messages and then hand them to the base class. The surface scan also stores its position,
 * so that it can resume after an interruption.
 */
#include "agent/agentchecks.h"

#include "agent/agentsettings.h"
#include "agent/tasks/taskclock.h"
#include "framework/bundleinfo.h"
#include "framework/product/krapplication.h"
#include "framework/product/standarddefaults.h"
#include "platform/paths.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <sys/stat.h>

namespace kr::agent {

namespace {

// The delay used while a scan is still incomplete, so that it resumes soon; kScanInterval applies
// once it is complete.
constexpr double kScanRetry = 60;
// Serves twice: as the pause between complete scans, and as the age at which persistenceChanged()
// discards a stored position.
constexpr double kScanInterval = 2592000;
constexpr const char *kScanLastBlock = "ScanLastBlock";
constexpr const char *kScanBadBlocks = "ScanBadBlocks";
constexpr const char *kScanLastProgress = "ScanLastProgress";

// The function object is never destroyed, so it stays usable while other static objects are being
// torn down at exit. It starts empty, which makes mediumFacts() read the medium itself.
std::function<CheckMediumFacts(const media::MediaPtr &)> &factsReader()
{
    static auto *reader = new std::function<CheckMediumFacts(const media::MediaPtr &)>;
    return *reader;
}

// Kept alive in the same way as the facts reader; while empty, the system lookup is used.
std::function<std::optional<std::string>(const std::string &)> &nameLookup()
{
    static auto *lookup = new std::function<std::optional<std::string>(const std::string &)>;
    return *lookup;
}

// Without a stored value the answer is true, so the checks that call this with one argument are on
// until a setting turns them off.
bool setting(const char *key, bool fallback = true)
{
    return standardUserDefaults()->boolean(key, fallback);
}

// Takes a fraction, not a percentage: a value such as 25 must be divided by 100 first.
std::string percent(double fraction)
{
    return KRPercentFormatter().stringFromDouble(fraction);
}

// Integers keep their own path because a double cannot hold every integer above 2^53, and block
// addresses must be shown exactly.
std::string decimal(const Value &v)
{
    if (v.type() == Value::Type::Integer || v.type() == Value::Type::UnsignedInteger)
        return KRDecimalFormatter().stringFromInteger(static_cast<long long>(v.toInt64()));
    return KRDecimalFormatter().stringFromDouble(v.toReal());
}

// Every failure of stat() reads as absent, including a folder that may not be searched. Symbolic
// links are followed.
bool exists(const std::string &path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0;
}

// Avoids a doubled slash: "/" and "etc/xdg" give "/etc/xdg", and "/mnt/a" gives "/mnt/a/etc/xdg".
std::string joinPath(const std::string &folder, const std::string &leaf)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + leaf;
    return folder + "/" + leaf;
}

// "Name=" of the main group of a desktop entry.
std::optional<std::string> desktopEntryName(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string line;
    bool main = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            // Each group header switches this on or off, so a "Name=" inside an action's group is
            // not taken for the application's name.
            main = line == "[Desktop Entry]";
            continue;
        }
        // The match must start the line and include the equals sign, which leaves out translated
        // entries such as "Name[de]=".
        if (main && line.rfind("Name=", 0) == 0)
            return line.substr(5);
    }
    return std::nullopt;
}

// Looks at the main application's own bundle first, then at desktop entries, with the user's data
// folder ahead of the system's. The first entry with a name wins.
std::optional<std::string> systemApplicationName(const std::string &identifier)
{
    // The identifier becomes part of a file name below, so one with a slash would point to another
    // folder.
    if (identifier.empty() || identifier.find('/') != std::string::npos)
        return std::nullopt;
    if (auto *app = dynamic_cast<KRApplication *>(QMApp())) {
        if (auto bundle = app->korvaneBundle();
            bundle && bundle->bundleIdentifier() == identifier) {
            std::string name = bundle->infoString("CFBundleName");
            return name.empty() ? bundle->bundlePath() : name;
        }
    }
    std::vector<std::string> folders{paths::dataHome()};
    const char *dirs = std::getenv("XDG_DATA_DIRS");
    // An unset and an empty variable both fall back to the standard pair of folders. Empty parts,
    // as in "/a::/b", are skipped.
    std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty())
            folders.push_back(dir);
    for (const auto &folder : folders)
        if (auto name
            = desktopEntryName(joinPath(folder, "applications/" + identifier + ".desktop")))
            return name;
    return std::nullopt;
}

} // namespace

// Gathers what the checks need in one value, so that they decide without asking the medium again.
// An installed reader replaces all of it and also receives a null medium; without one, null gives
// the default facts.
CheckMediumFacts mediumFacts(const media::MediaPtr &medium)
{
    if (factsReader())
        return factsReader()(medium);
    CheckMediumFacts f;
    if (!medium)
        return f;
    f.displayName = medium->displayName();
    f.solidState = medium->isSolidState();
    f.writable = medium->isWritable();
    f.deviceWritable = medium->isMediaWritable();
    f.privateFileSystem = medium->isFilesystemPrivate();
    f.hfs = medium->isHFS();
    f.drobo = medium->isDrobo();
    f.whole = medium->isWholeDisk();
    f.mounted = medium->isMounted();
    f.transportType = medium->transportType();
    f.mountPoint = medium->mountPoint();
    f.fsBlockCount = medium->blockCount();
    f.devBlockCount = medium->devBlockCount();
    f.devBlockSize = medium->devBlockSize();
    f.size = medium->size();
    // Free space is only asked of a mounted file system; otherwise it is 0, which the
    // fragmentation check treats as unknown.
    f.availableSize = f.mounted ? medium->availableSize() : 0;
    return f;
}

// An empty function restores the reading from the medium itself.
void setMediumFactsReader(std::function<CheckMediumFacts(const media::MediaPtr &)> reader)
{
    factsReader() = std::move(reader);
}

std::optional<std::string> applicationNameForIdentifier(const std::string &identifier)
{
    if (nameLookup())
        return nameLookup()(identifier);
    return systemApplicationName(identifier);
}

void setApplicationNameLookup(std::function<std::optional<std::string>(const std::string &)> lookup)
{
    nameLookup() = std::move(lookup);
}

// The first folder does not depend on the mount point; only the system-wide one is placed below
// it.
std::vector<std::string> preferenceFolders(const std::string &startupMountPoint)
{
    return {paths::configHome(), joinPath(startupMountPoint, "etc/xdg")};
}

void registerAgentChecks()
{
    static std::once_flag once;
    // Repeated calls do nothing, even from several threads, so no class is registered twice.
    std::call_once(once, [] {
        // The lambdas keep the bare pointers, which is sound because every caller below passes
        // string literals.
        auto add = [](const char *cls, const char *display, const char *icon, auto factory) {
            tasks::KRTask::registerTaskClass(
                {cls,
                 [display] { return std::string(display); },
                 [icon]() -> std::string {
                     // The icon is looked up when it is requested, so registration may happen
                     // before the application object exists. Without an application or the
                     // resource, the path is empty.
                     if (auto *app = dynamic_cast<KRApplication *>(QMApp()))
                         return app->pathForResource(icon, "png").value_or(std::string());
                     return {};
                 },
                 factory,
                 {},
                 true});
        };
        add("KRAgentFragStatusTask",
            "Fragmentation Status",
            "defrag",
            &KRAgentFragStatusTask::taskWithMedia);
        add("KRAgentScanTask", "Physical Drive Check", "scan", &KRAgentScanTask::taskWithMedia);
        add("KRAgentVerifyTask",
            "Volume Consistency Check",
            "repair",
            &KRAgentVerifyTask::taskWithMedia);
        add("KRVerifyPrefsTask", "Verify Preferences", "repair", &KRVerifyPrefsTask::taskWithMedia);
    });
}

// --- KRAgentTask ---------------------------------------------------------

void KRAgentTask::stop()
{
    // The abort is sent before the local cancel handling, while the serial of the running command
    // is still at hand.
    tasks::TaskCommandPort::current().call(
        "abortAsyncCommand:",
        {Value::dictionary({{"cmdserial", Value(cid())}, {"dieNow", Value(true)}})});
    // A serial of -1 stands for no command, so there is no reply to wait for. Otherwise the next
    // end or cancel belongs to the stopped command and must not be taken for that of a new one.
    if (cid() != -1)
        m_awaitingStopped = true;
    // Marks the cancel as the task's own. Should the base class call back into commandDidCancel(),
    // the flag sends it straight to the base instead of using up the awaited reply.
    m_selfCancel = true;
    KRScheduledTask::commandDidCancel(Value(Value::Dictionary{}));
    m_selfCancel = false;
}

// A start that comes too early is remembered and reported as successful; the command itself is
// sent when the old one's end or cancel arrives.
bool KRAgentTask::start()
{
    if (m_awaitingStopped) {
        // The stopped command's end comes first; the command follows it.
        m_deferredStart = true;
        return true;
    }
    return issueCommand();
}

void KRAgentTask::commandDidCancel(const Value &result)
{
    if (m_selfCancel) {
        KRScheduledTask::commandDidCancel(result);
        return;
    }
    // This is the stopped command's late reply. It is consumed here, and the checks never see it.
    if (m_awaitingStopped) {
        m_awaitingStopped = false;
        // The exchange comes first so that the remembered start is cleared even if the task no
        // longer runs; it could otherwise fire after a later stop.
        if (std::exchange(m_deferredStart, false) && isRunning())
            (void) issueCommand();
        return;
    }
    checkDidCancel(result);
}

// A stopped command may also finish normally before the abort reaches it, so an end releases the
// waiting start just as a cancel does.
void KRAgentTask::endAsyncCommand(const Value &result)
{
    if (m_awaitingStopped) {
        m_awaitingStopped = false;
        if (std::exchange(m_deferredStart, false) && isRunning())
            (void) issueCommand();
        return;
    }
    checkDidEnd(result);
}

void KRAgentTask::progressReport(const Value &progress)
{
    // Progress of the stopped command must not count for the next run, for example as a bad block
    // or a volume error.
    if (m_awaitingStopped)
        return;
    checkProgress(progress);
}

// --- Fragmentation status ----------------------------------------------------

tasks::TaskPtr KRAgentFragStatusTask::taskWithMedia(const media::MediaPtr &medium)
{
    const auto f = mediumFacts(medium);
    // Only writable HFS volumes that are neither solid state, private nor on a Drobo get this
    // check.
    if (f.solidState || !f.writable || f.privateFileSystem || !f.hfs || f.drobo)
        return nullptr;
    return create<KRAgentFragStatusTask>(medium);
}

bool KRAgentFragStatusTask::canRun() const
{
    return KRAgentTask::canRun() && setting(kMonitorFragKey);
}

// Only the totals are requested, not the list of fragmented files, and at low priority.
bool KRAgentFragStatusTask::issueCommand()
{
    return startCommand("startBitmapLoad:",
                        Value::dictionary({{"dev", Value(media()->bsdName())},
                                           {"fragInfo", Value(true)},
                                           {"lowpri", Value(true)},
                                           {"noFragFiles", Value(true)}}));
}

void KRAgentFragStatusTask::checkProgress(const Value &progress)
{
    if (progress.contains("fragInfo")) {
        const double p = progress[std::string_view("fragPercent")].toReal();
        // Below 1 percent nothing is posted, whatever the share of total space.
        if (p >= 1) {
            const auto f = facts();
            double total = double(f.fsBlockCount);
            // Without a file system block count, the device size is converted into 4096-byte
            // blocks: 1,000,000 device blocks of 512 bytes count as 125,000.
            if (total == 0)
                total = double(f.devBlockCount) * double(f.devBlockSize) / 4096.0;
            const double r
                = total > 0 ? progress[std::string_view("fragBlocks")].toReal() / total : 0;
            // The second condition: with 125,000 blocks in total, at least 1,250 must be
            // fragmented before a message is posted.
            if (r >= 0.01) {
                const int64_t threshold
                    = standardUserDefaults()->integer(kMonitorFragThresholdKey, 25);
                // The sizes are unsigned, so more free space than size gives 0 here instead of
                // wrapping to a huge number.
                const uint64_t used = f.size > f.availableSize ? f.size - f.availableSize : 0;
                // A warning needs fragmentation at the threshold (25 by default), a volume at
                // least half full, and known, non-zero free space. With a size of 100 and 40 free,
                // 60 are used and 120 >= 100 holds; with 60 free, 80 >= 100 fails and the message
                // is only informational.
                const bool warn
                    = p >= double(threshold) && used * 2 >= f.size && f.availableSize != 0;
                postMessage("The used space on the volume " + f.displayName + " is "
                                + percent(p / 100) + " fragmented (" + percent(r)
                                + " of total space). Fragmented files may slow down "
                                  "data-intensive applications such as those using "
                                  "databases, music, or video.",
                            warn ? tasks::Level::Warning : tasks::Level::Informational);
            }
        }
    }
    KRAgentTask::checkProgress(progress);
}

// --- Surface scan ------------------------------------------------------------

tasks::TaskPtr KRAgentScanTask::taskWithMedia(const media::MediaPtr &medium)
{
    const auto f = mediumFacts(medium);
    // The scan reads the physical surface, so it takes whole, writable, non-virtual devices and
    // leaves out partitions.
    if (!f.deviceWritable || !f.whole || f.transportType == media::Transport::Virtual || f.drobo)
        return nullptr;
    return create<KRAgentScanTask>(medium);
}

KRAgentScanTask::KRAgentScanTask(media::MediaPtr medium)
    : KRAgentTask(std::move(medium))
{
    setFlags(tasks::TaskFlag::HighImpact);
}

bool KRAgentScanTask::canRun() const
{
    return KRAgentTask::canRun() && setting(kMonitorPhysicalKey);
}

// With 1,000 blocks, a last block of 998 still gives the short retry, while 999 or the stored end
// value 1,000 gives the long interval. A count of 0 gives the long one too.
double KRAgentScanTask::runInterval() const
{
    const uint64_t count = facts().devBlockCount;
    return m_lastBlock + 1 < count ? kScanRetry : kScanInterval;
}

bool KRAgentScanTask::issueCommand()
{
    // checkDidEnd() leaves the position at the block count after a complete scan, so the next run
    // starts over with a fresh tally. A smaller position is kept, and the scan resumes there.
    if (m_lastBlock >= facts().devBlockCount) {
        m_lastBlock = 0;
        m_badBlocks = 0;
    }
    return startCommand("startScan:",
                        Value::dictionary({{"dev", Value(media()->bsdName())},
                                           {"block", Value(m_lastBlock)},
                                           {"spareBlks", Value(false)},
                                           {"extScan", Value(false)},
                                           {"lowpri", Value(true)}}));
}

// One report may carry both a position and a bad block, so the two parts are handled
// independently.
void KRAgentScanTask::checkProgress(const Value &progress)
{
    if (const Value *current = progress.find("current")) {
        m_lastBlock = current->toUInt64();
        // Stored with each reported position, together with the time, so that an interrupted scan
        // can continue and its age can be judged later.
        setPersistentValue(Value(m_lastBlock), kScanLastBlock);
        setPersistentValue(Value(Value::Date{tasks::TaskClock::current().now()}),
                           kScanLastProgress);
    }
    if (progress[std::string_view("info")].toString() == "BAD") {
        // The tally carries over when a scan resumes, because the verdict in checkDidEnd() is
        // about the whole drive.
        ++m_badBlocks;
        setPersistentValue(Value(m_badBlocks), kScanBadBlocks);
        postMessage("A bad block was found on " + facts().displayName + " at offset "
                        + decimal(progress[std::string_view("addr")]) + ".",
                    tasks::Level::Warning);
    }
    KRAgentTask::checkProgress(progress);
}

void KRAgentScanTask::checkDidEnd(const Value &result)
{
    const auto f = facts();
    // After an error the position stays where it was, so runInterval() still asks for an early
    // retry and the next command continues from that block.
    if (!result[std::string_view("error")].toString().empty()) {
        postMessage("A possible hardware error was encountered while checking " + f.displayName
                        + ". (" + result[std::string_view("info")].toString() + ")",
                    tasks::Level::Warning);
        setPersistentValue(Value(), kScanLastProgress);
    } else {
        // With the default of 50, a tally of 50 gives the "significant number" message, 49 gives
        // "49 bad blocks", and 1 uses the singular.
        const uint64_t threshold
            = standardUserDefaults()->value(kBadBlockThresholdKey).toUInt64(50);
        if (m_badBlocks >= threshold)
            postMessage(f.displayName
                            + " contains a significant number of bad blocks. The drive should be "
                              "backed up and replaced as soon as possible.",
                        tasks::Level::Critical);
        else if (m_badBlocks >= 1)
            postMessage(
                f.displayName + " contains "
                    + KRDecimalFormatter().stringFromInteger(static_cast<long long>(m_badBlocks))
                    + (m_badBlocks == 1 ? " bad block" : " bad blocks")
                    + ". The drive should be backed up and erased (using zeros) as soon "
                      "as possible.",
                tasks::Level::Critical);
        setPersistentValue(Value(), kScanLastProgress);
        // The end value marks the scan as complete: runInterval() now gives the long interval, and
        // issueCommand() begins again at 0.
        m_lastBlock = f.devBlockCount;
        setPersistentValue(Value(m_lastBlock), kScanLastBlock);
    }
    KRAgentTask::checkDidEnd(result);
}

// Takes up the stored scan state, lets the base class do its part, then drops the state if it is
// too old.
void KRAgentScanTask::persistenceChanged()
{
    // Stored values are only taken when there is no position in memory and no scan is running, so
    // they cannot overwrite live progress.
    if (m_lastBlock == 0 && !isRunning()) {
        const Value last = persistentValueForKey(kScanLastBlock);
        if (last.isNumber())
            m_lastBlock = last.toUInt64();
        const Value bad = persistentValueForKey(kScanBadBlocks);
        if (bad.isNumber())
            m_badBlocks = bad.toUInt64();
    }
    KRAgentTask::persistenceChanged();
    if (m_lastBlock != 0) {
        const Value progress = persistentValueForKey(kScanLastProgress);
        std::optional<double> since;
        // The age counts from the last progress, stored as a date or a plain number. A scan that
        // has ended has none, so the task's run date is used; without that either, the state is
        // kept.
        if (progress.isDate())
            since = progress.toDate().sinceReferenceDate;
        else if (progress.isNumber())
            since = progress.toReal();
        else
            since = runDate();
        // An old position says little about the drive today, so position, tally and time are
        // cleared together, both stored and in memory, and the next scan starts at block 0.
        if (since && *since + kScanInterval < tasks::TaskClock::current().now()) {
            setPersistentValue(Value(), kScanLastBlock);
            setPersistentValue(Value(), kScanBadBlocks);
            setPersistentValue(Value(), kScanLastProgress);
            m_lastBlock = 0;
            m_badBlocks = 0;
        }
    }
}

std::string KRAgentScanTask::progressDescription() const
{
    std::string text = KRAgentTask::progressDescription();
    const uint64_t count = facts().devBlockCount;
    // A complete scan, or a device of unknown size, adds nothing, which also rules out a division
    // by zero. Block 250 of 1,000 is shown as a quarter complete, on a line below the base text.
    if (count > 0 && m_lastBlock < count) {
        if (!text.empty())
            text += "\n";
        text += percent(double(m_lastBlock) / double(count)) + " complete.";
    }
    return text;
}

// --- Consistency check -------------------------------------------------------

tasks::TaskPtr KRAgentVerifyTask::taskWithMedia(const media::MediaPtr &medium)
{
    const auto f = mediumFacts(medium);
    if (!f.writable || f.privateFileSystem || !f.hfs)
        return nullptr;
    return create<KRAgentVerifyTask>(medium);
}

KRAgentVerifyTask::KRAgentVerifyTask(media::MediaPtr medium)
    : KRAgentTask(std::move(medium))
{
    // NoFailureMessage goes with checkDidEnd(), which words the message about volume errors
    // itself.
    setFlags(tasks::TaskFlag::HighImpact | tasks::TaskFlag::NoFailureMessage);
}

bool KRAgentVerifyTask::canRun() const
{
    return KRAgentTask::canRun() && setting(kMonitorVolumesKey);
}

// The error count starts again with each command, so errors of an earlier run cannot condemn the
// volume now.
bool KRAgentVerifyTask::issueCommand()
{
    m_quick = false;
    m_errors = 0;
    const auto f = facts();
    // A mounted volume with a Backups.backupdb folder at its top gets the quick check instead of
    // the full one.
    if (f.mounted && f.mountPoint && exists(joinPath(*f.mountPoint, "Backups.backupdb")))
        m_quick = true;
    return startCommand(
        "startFsckCheck:",
        Value::dictionary({{"dev", Value(media()->bsdName())}, {"qfsck", Value(m_quick)}}));
}

// Only counts here; the single message is posted at the end, however many errors are reported.
void KRAgentVerifyTask::checkProgress(const Value &progress)
{
    if (!progress[std::string_view("error")].toString().empty())
        ++m_errors;
    KRAgentTask::checkProgress(progress);
}

void KRAgentVerifyTask::checkDidEnd(const Value &result)
{
    const bool failed = !result[std::string_view("error")].toString().empty();
    // In a quick check, a failed result itself counts as a volume error. In a full check only
    // errors reported as progress do.
    if (m_quick && failed)
        ++m_errors;
    // The base class gets a changed copy. A result that is not a dictionary is replaced by an
    // empty one, so that the fields below can be set.
    Value copy = result.isDictionary() ? result : Value(Value::Dictionary{});
    if (m_errors > 0) {
        postMessage("The " + facts().displayName
                        + " volume contains errors. The volume should be repaired as soon as "
                          "possible.",
                    tasks::Level::Critical);
        // Problems seen only in progress reports must also make the run count as failed, even if
        // the command itself ended without an error.
        copy.set("error", Value("failed"));
        copy.set("info", Value(""));
    } else if (!failed) {
        copy.set("error", Value(""));
    }
    // A full run that ended with an error but reported no problem (not
    // started, the checker failed) stays a failed run.
    KRAgentTask::checkDidEnd(copy);
}

// --- Preference files --------------------------------------------------------

tasks::TaskPtr KRVerifyPrefsTask::taskWithMedia(const media::MediaPtr &medium)
{
    const auto f = mediumFacts(medium);
    // Applies only to the medium mounted at "/", so the same folders are not checked again for
    // each further volume.
    if (!f.mounted || f.mountPoint != std::optional<std::string>("/"))
        return nullptr;
    return create<KRVerifyPrefsTask>(medium);
}

bool KRVerifyPrefsTask::canRun() const
{
    if (!KRAgentTask::canRun())
        return false;
    // The check can also run without a medium; one that is given must still be mounted.
    return !media() || facts().mounted;
}

bool KRVerifyPrefsTask::issueCommand()
{
    const auto f = facts();
    Value::Array folders;
    // Without a mount point the root is assumed, which gives "/etc/xdg" as the second folder.
    for (const auto &folder : preferenceFolders(f.mountPoint.value_or("/")))
        folders.emplace_back(folder);
    return startCommand("startVerifyPreferenceFiles:",
                        Value::dictionary({{"fspaths", Value(std::move(folders))}}));
}

void KRVerifyPrefsTask::checkProgress(const Value &progress)
{
    // Reports without a failure, or without any detail, post nothing and only go to the base
    // class.
    if (!progress[std::string_view("info")].toString().empty()
        && progress[std::string_view("failed")].toBool()) {
        const std::string path = progress[std::string_view("fspath")].toString();
        // Derives the identifier from the file name: "/etc/xdg/org.example.app.conf" becomes
        // "org.example.app". Without a slash the search result wraps to 0 and the whole text is
        // used.
        std::string leaf = path.substr(path.find_last_of('/') + 1);
        // Only the last extension goes, and a leading dot is no extension, so ".profile" stays
        // whole instead of becoming empty.
        if (auto dot = leaf.find_last_of('.'); dot != std::string::npos && dot > 0)
            leaf.erase(dot);
        // A name that cannot be found still gives a warning, only without naming the application.
        if (auto app = applicationNameForIdentifier(leaf))
            postMessage("The preference file at '" + path
                            + "' may be corrupted. This file may "
                              "cause "
                            + *app + " to crash and should be moved to the Trash.",
                        tasks::Level::Warning);
        else
            postMessage("The preference file at '" + path
                            + "' may be corrupted. Corrupted files can cause application "
                              "crashes and should be moved to the Trash.",
                        tasks::Level::Warning);
    }
    KRAgentTask::checkProgress(progress);
}

// While running, a fixed word replaces the base class's text; at other times the base text is
// shown.
std::string KRVerifyPrefsTask::progressDescription() const
{
    if (isRunning())
        return "Verifying";
    return KRAgentTask::progressDescription();
}

} // namespace kr::agent
