/*
 * Carries the application-level services of the product: number formatting, filtering of path
 * lists, finding the Korvane bundle and its resources, and reporting media failures. Resource
 * lookups go through korvaneBundle, which takes the running bundle in the main application and
 * otherwise the path found by resolveKorvaneAlias; results are cached in ProductState under its
 * mutex. A media failure arrives as a notification or a dictionary, becomes one localized message,
 * and ends in the log or in criticalAlertWithTitle. Launch and termination do their own work first
 * and then call the base class.
 */
#include "framework/product/krapplication.h"

#include "framework/machinefacts.h"
#include "framework/product/standarddefaults.h"
#include "framework/product/systemlog.h"
#include "platform/fileio.h"
#include "platform/hooks.h"
#include "platform/paths.h"
#include "platform/uuid.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace kr {

namespace {

// Process-wide values of the product layer.
struct ProductState
{
    std::mutex mutex;
    // Set only by a successful search, so none means "not found so far", not "absent".
    std::optional<std::string> korvanePath;
    std::shared_ptr<const QMBundleInfo> korvaneBundle;
};

ProductState &productState()
{
    static ProductState *s = new ProductState; // lives until exit
    return *s;
}

bool exists(const std::string &path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0;
}

// The destination of a symbolic link, taken relative to the link's own
// folder; none when the link is not one, cannot be read, or belongs to
// someone other than root and this process's user.
std::optional<std::string> trustedLinkTarget(const std::string &link, const struct stat &st)
{
    if (!S_ISLNK(st.st_mode))
        return std::nullopt;
    // The status must come from lstat: with stat the owner would be that of the destination, and
    // the link test above would fail.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return std::nullopt;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::nullopt;
    std::string destination(target, size_t(n));
    if (destination.front() != '/')
        destination = paths::join(paths::dirName(link), destination);
    return QMBundleInfo::standardPath(destination);
}

// Fills "%@" placeholders in order and "%X" with the number in hexadecimal;
// "%%" is a percent sign. None when the template has any other conversion
// or a different number of placeholders than values: a translation is
// never trusted to match its arguments.
std::optional<std::string> fillTemplate(std::string_view templ,
                                        const std::vector<std::string> &objects,
                                        std::optional<unsigned> hexNumber)
{
    std::string out;
    size_t object = 0;
    bool hexUsed = false;
    for (size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] != '%') {
            out += templ[i];
            continue;
        }
        if (i + 1 >= templ.size())
            return std::nullopt;
        const char c = templ[++i];
        if (c == '%') {
            out += '%';
        } else if (c == '@') {
            if (object >= objects.size())
                return std::nullopt;
            // Values are appended as they are and not scanned again, so a "%" in a disk name stays
            // plain text.
            out += objects[object++];
        } else if (c == 'X' && hexNumber && !hexUsed) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%X", *hexNumber);
            out += buf;
            hexUsed = true;
        } else {
            return std::nullopt;
        }
    }
    // Each value must have been used: with two objects, a template holding one "%@" gives none,
    // and so does one that lacks "%X" when a number was passed.
    if (object != objects.size() || hexUsed != hexNumber.has_value())
        return std::nullopt;
    return out;
}

// The localized form of an English template filled with the values; the
// English one when the translation does not fit them.
std::string localizedFill(const char *english,
                          const std::vector<std::string> &objects,
                          std::optional<unsigned> hexNumber = std::nullopt)
{
    if (auto text = fillTemplate(localizedString(english), objects, hexNumber))
        return *text;
    // The English template goes through the same check; if it does not fit either, it is returned
    // with its placeholders unfilled.
    return fillTemplate(english, objects, hexNumber).value_or(english);
}

std::string valueText(const Value &value)
{
    if (value.isString())
        return value.asString();
    // Signed and unsigned integers are read apart so that a value above the signed 64-bit range
    // does not come out negative. Other types give an empty text.
    if (value.isInteger())
        return value.isSigned() ? std::to_string(value.toInt64())
                                : std::to_string(value.toUInt64());
    return {};
}

} // namespace

NotificationCenter &workspaceNotificationCenter()
{
    static NotificationCenter *center = new NotificationCenter; // lives until exit
    return *center;
}

// --- Formatters -------------------------------------------------------------

namespace {

int fractionDigits(KRNumberFormatter::Style style)
{
    return style == KRNumberFormatter::Style::Integer ? 0 : 2;
}

} // namespace

KRNumberFormatter::KRNumberFormatter(Style style)
    : m_style(style)
    , m_formatter(fractionDigits(style))
{}

KRNumberFormatter::KRNumberFormatter(Style style, const std::string &localeName)
    : m_style(style)
    , m_formatter(localeName, fractionDigits(style))
{}

std::string KRNumberFormatter::stringFromDouble(double value) const
{
    // The value is a fraction, so 0.256 goes to the formatter as 25.6 before the sign is added.
    if (m_style == Style::Percent)
        return m_formatter.stringFromDouble(value * 100.0) + "%";
    if (m_style == Style::DecimalDown && std::isfinite(value)) {
        // Cut the decimal text rather than scaling the binary value, which
        // would turn 0.29 into 0.28.
        char buf[64];
        // Twelve digits round off the binary error: 0.29 prints as 0.290000000000. For 1.239 the
        // text is "1.239000000000", the dot is at index 1, and the cut to 1 + 3 characters leaves
        // "1.23". Negative values are cut toward zero as well: -1.239 gives "-1.23".
        std::snprintf(buf, sizeof buf, "%.12f", value);
        std::string text = buf;
        const size_t dot = text.find('.');
        if (dot != std::string::npos && text.size() > dot + 3)
            text.resize(dot + 3);
        return m_formatter.stringFromDouble(std::strtod(text.c_str(), nullptr));
    }
    return m_formatter.stringFromDouble(value);
}

std::string KRNumberFormatter::stringFromInteger(long long value) const
{
    if (m_style == Style::Percent)
        return stringFromDouble(double(value));
    return m_formatter.stringFromInteger(long(value));
}

namespace {

struct Formatters
{
    KRNumberFormatter decimal{KRNumberFormatter::Style::Decimal};
    KRNumberFormatter decimalDown{KRNumberFormatter::Style::DecimalDown};
    KRNumberFormatter integer{KRNumberFormatter::Style::Integer};
    KRNumberFormatter percent{KRNumberFormatter::Style::Percent};
};

const Formatters &formatters()
{
    static const Formatters *f = new Formatters; // never released
    return *f;
}

} // namespace

const KRNumberFormatter &KRDecimalFormatter()
{
    return formatters().decimal;
}
const KRNumberFormatter &KRDecimalDownFormatter()
{
    return formatters().decimalDown;
}
const KRNumberFormatter &KRIntegerFormatter()
{
    return formatters().integer;
}
const KRNumberFormatter &KRPercentFormatter()
{
    return formatters().percent;
}

// --- Path filters -----------------------------------------------------------

bool possibleSystemFile(const std::string &path, const std::string &home)
{
    struct stat item
    {};
    struct stat root
    {};
    // These starting values stand when either lookup fails, so a path that cannot be examined
    // counts as a system file unless it lies in the home folder.
    uid_t owner = 0;
    bool onStartupVolume = true;
    if (::lstat(path.c_str(), &item) == 0 && ::stat("/", &root) == 0) {
        owner = item.st_uid;
        onStartupVolume = item.st_dev == root.st_dev;
    }
    if (owner != 0 || !onStartupVolume)
        return false;
    // Inside the home folder when the home's components are a prefix of the
    // path's: /home/al does not hold /home/alice.
    const std::string homePath = QMBundleInfo::standardPath(home);
    const std::string itemPath = QMBundleInfo::standardPath(path);
    if (!homePath.empty() && !itemPath.empty()) {
        // With "/" as home every absolute path is inside it, and the separator test below would
        // miss that: "/etc" has "e", not "/", at index 1.
        if (homePath == "/")
            return false;
        if (itemPath == homePath
            || (itemPath.size() > homePath.size() && itemPath.starts_with(homePath)
                && itemPath[homePath.size()] == '/'))
            return false;
    }
    return true;
}

namespace {

std::string pathListText(const std::vector<std::string> &paths)
{
    std::string text = "(";
    for (size_t i = 0; i < paths.size(); ++i)
        text += (i ? ", \"" : "\"") + paths[i] + "\"";
    return text + ")";
}

} // namespace

std::vector<std::string> arrayByRemovingSystemPaths(const std::vector<std::string> &paths)
{
    // This default switches the filter off: the list comes back unchanged and nothing is logged.
    if (standardUserDefaults()->boolean("AllowSystemFiles"))
        return paths;
    const std::string home = paths::homeFolder();
    std::vector<std::string> kept, removed;
    for (const std::string &path : paths)
        (possibleSystemFile(path, home) ? removed : kept).push_back(path);
    if (!removed.empty())
        KRLog("The following paths were filtered because they appear to be system files: %s",
              pathListText(removed).c_str());
    return kept;
}

// Compares whole strings, so only the mount point itself is dropped: with "/mnt/a" mounted,
// "/mnt/a/file" and "/mnt/a/" are both kept. The kept paths stay in their order.
std::vector<std::string>
arrayByRemovingMountedVolumePaths(const std::vector<std::string> &paths,
                                  const std::vector<std::string> &mountedVolumes)
{
    std::vector<std::string> kept, removed;
    for (const std::string &path : paths) {
        bool mounted = false;
        for (const std::string &volume : mountedVolumes)
            mounted = mounted || volume == path;
        (mounted ? removed : kept).push_back(path);
    }
    if (!removed.empty())
        KRLog("The following paths were filtered because they appear to be mounted volumes: %s",
              pathListText(removed).c_str());
    return kept;
}

// --- KRApplication ----------------------------------------------------------

KRApplication::KRApplication(ProductBuild build)
    : m_build(build)
{
    if (QMApp() == this)
        KRLogger::shared().setBuild(build);
}

std::string KRApplication::systemDescription()
{
    return operatingSystemText();
}

// Divisions drop the remainder. 17179869184 bytes, 4 physical and 8 available processors and
// 2400000000 Hz give "Memory: 16384MB, CPU: 4 (8) @ 2400 Mhz"; the number in parentheses appears
// only when it is the larger one.
std::string hardwareDescriptionText(uint64_t memoryBytes,
                                    unsigned physicalCPUs,
                                    unsigned availableCPUs,
                                    uint64_t frequencyHz)
{
    char cpus[64];
    if (availableCPUs > physicalCPUs)
        std::snprintf(cpus, sizeof cpus, "%u (%u)", physicalCPUs, availableCPUs);
    else
        std::snprintf(cpus, sizeof cpus, "%u", physicalCPUs);
    char text[160];
    std::snprintf(text,
                  sizeof text,
                  "Memory: %" PRIu64 "MB, CPU: %s @ %" PRIu64 " Mhz",
                  memoryBytes / 1048576,
                  cpus,
                  frequencyHz / 1000000);
    return text;
}

std::string KRApplication::hardwareDescription()
{
    return hardwareDescriptionText(
        physicalMemory(), physicalCPUCount(), availableCPUCount(), cpuFrequency());
}

std::string KRApplication::description()
{
    auto bundle = QMBundleInfo::mainBundle();
    auto entry
        = [&bundle](const char *key) { return bundle ? bundle->infoString(key) : std::string(); };
    return entry("CFBundleName") + " " + entry("CFBundleShortVersionString") + "/"
           + entry("CFBundleVersion") + " (" + architectureText() + ")";
}

bool KRApplication::isKnownDevice(const ProductMedium &)
{
    return true;
}

// Tries the alias first, then a Korvane.app beside the running bundle: a program in
// /Applications/Tool.app looks at /Applications/Korvane.app. An alias that is refused or leads
// nowhere is passed over, while a refused sibling link ends the search with none. Nothing is
// cached here; korvanePath does that.
std::optional<std::string> KRApplication::resolveKorvaneAlias()
{
    // The link the installer helper leaves when it installs.
    const std::string alias = paths::join(sharedApplicationSupportPath(), "Korvane.alias");
    struct stat st
    {};
    if (::lstat(alias.c_str(), &st) == 0) {
        auto target = trustedLinkTarget(alias, st);
        if (target && !target->empty() && exists(*target)) {
            KRLog("Resolved KR link from bookmark. %s", target->c_str());
            return target;
        }
    }
    auto running = QMBundleInfo::mainBundle();
    if (!running)
        return std::nullopt;
    const std::string sibling = paths::join(paths::dirName(running->bundlePath()), "Korvane.app");
    if (::lstat(sibling.c_str(), &st) != 0)
        return std::nullopt;
    std::string candidate = sibling;
    const char *kind = "sibling";
    if (S_ISLNK(st.st_mode)) {
        auto target = trustedLinkTarget(sibling, st);
        if (!target || target->empty())
            return std::nullopt;
        candidate = *target;
        kind = "symlink";
    }
    // The lstat above only showed that the entry is there; a link's destination may still be
    // missing.
    if (!exists(candidate))
        return std::nullopt;
    KRLog("Resolved KR link from %s. %s", kind, candidate.c_str());
    return candidate;
}

// The lock is let go while the file system is searched, so two threads may both resolve; the first
// to store wins and both get its path. Failure is not stored, so a later call searches again.
std::optional<std::string> KRApplication::korvanePath()
{
    {
        std::lock_guard lock(productState().mutex);
        if (productState().korvanePath)
            return productState().korvanePath;
    }
    auto path = resolveKorvaneAlias();
    if (!path)
        return std::nullopt;
    std::lock_guard lock(productState().mutex);
    if (!productState().korvanePath)
        productState().korvanePath = path;
    return productState().korvanePath;
}

std::string KRApplication::classKorvaneID()
{
    auto bundle = QMBundleInfo::mainBundle();
    return bundle ? bundle->bundleIdentifier() : std::string();
}

std::string KRApplication::korvaneID()
{
    return classKorvaneID();
}

// The main application is its own answer. Other builds use korvanePath and fall back to their own
// bundle; whichever is stored first is kept for the process, the fallback included.
std::shared_ptr<const QMBundleInfo> KRApplication::korvaneBundle()
{
    if (m_build == ProductBuild::MainApplication)
        return QMBundleInfo::mainBundle();
    {
        std::lock_guard lock(productState().mutex);
        if (productState().korvaneBundle)
            return productState().korvaneBundle;
    }
    // The mutex is free at this point because korvanePath locks it too; holding it here would
    // deadlock.
    std::shared_ptr<const QMBundleInfo> bundle;
    if (auto path = korvanePath())
        bundle = QMBundleInfo::bundleWithPath(*path);
    if (!bundle)
        bundle = QMBundleInfo::mainBundle();
    if (!bundle)
        return nullptr;
    std::lock_guard lock(productState().mutex);
    if (!productState().korvaneBundle)
        productState().korvaneBundle = bundle;
    return productState().korvaneBundle;
}

std::optional<std::string> KRApplication::pathForResource(const std::string &name,
                                                          const std::string &type)
{
    return pathForResource(name, type, {});
}

std::optional<std::string> KRApplication::pathForResource(const std::string &name,
                                                          const std::string &type,
                                                          const std::string &folder)
{
    auto bundle = korvaneBundle();
    if (!bundle || name.empty())
        return std::nullopt;
    const std::string file = type.empty() ? name : name + "." + type;
    auto lookIn = [&](const std::string &base) -> std::optional<std::string> {
        const std::string dir = folder.empty() ? base : paths::join(base, folder);
        std::string path = paths::join(dir, file);
        if (exists(path))
            return path;
        return std::nullopt;
    };
    if (auto path = lookIn(bundle->resourcePath()))
        return path;
    const std::vector<std::string> have = bundle->localizations();
    std::vector<std::string> order = preferredLanguages();
    order.push_back("en");
    order.push_back("English");
    order.push_back("Base");
    for (const std::string &lang : order) {
        if (std::find(have.begin(), have.end(), lang) == have.end())
            continue;
        if (auto path = lookIn(paths::join(bundle->resourcePath(), lang + ".lproj")))
            return path;
    }
    return std::nullopt;
}

void KRApplication::logWithLevel(unsigned, const std::string &text)
{
    KRLogLine(text);
}

// A shell build prints to standard error and adds a line end only when the text lacks one; other
// builds write to the system log at error priority.
void KRApplication::writeError(const std::string &text)
{
    if (m_build == ProductBuild::Shell) {
        std::string line = text;
        if (line.empty() || line.back() != '\n')
            line += '\n';
        (void) writeFull(STDERR_FILENO, line.data(), line.size());
        return;
    }
    systemLog()->write(LOG_ERR, text);
}

// Shows nothing and waits for no one: the text goes to writeError, the button title is ignored and
// the answer is 1 right away.
int KRApplication::criticalAlertWithTitle(const std::string &title,
                                          const std::string &message,
                                          const std::string &)
{
    writeError(title + ": " + message);
    return 1;
}

void KRApplication::mediaError(const ProductMedium &medium, const Value::Dictionary &userInfo)
{
    auto entry = [&userInfo](const char *key) -> const Value & {
        // Missing keys share this one null value; the lambda returns a reference, so it needs an
        // object that outlives the call.
        static const Value none;
        auto it = userInfo.find(key);
        return it == userInfo.end() ? none : it->second;
    };
    const std::string operation = valueText(entry(kMediaOpFailureTypeKey));
    // Going through unsigned prints a negative code as its 32-bit pattern: -1 shows as 0xFFFFFFFF.
    const auto code = static_cast<unsigned>(entry(kMediaOpFailureErrorKey).toInt64());
    const std::string errorText = valueText(entry(kMediaOpFailureErrorStringKey));
    const Value &advice = entry(kMediaOpFailureMsgStringKey);
    const bool hasAdvice = !advice.isNull();
    // Advice, when present, takes the main sentence and moves the error text into the parentheses.
    // With "Mount", "Disk", "Busy", "sdb1", code 16 and the advice "Close it.", the English text
    // reads: Mount attempt failed for "Disk". Close it. (sdb1, Busy 0x10). Without advice "Busy"
    // takes its place and the slot before the code is empty.
    const std::string message = localizedFill("%@ attempt failed for \"%@\". %@ (%@, %@ 0x%X)",
                                              {operation,
                                               medium.displayName(),
                                               hasAdvice ? valueText(advice) : errorText,
                                               medium.bsdName(),
                                               hasAdvice ? errorText : std::string()},
                                              code);
    if (medium.suppressedUI())
        return;
    // What the program tried on its own (a volume of a disk a tool worked
    // on, mounted again) is no question for the user: the log keeps it.
    if (entry(kMediaOpFailureUnaskedKey).toBool()) {
        KRLog("%s", message.c_str());
        return;
    }
    criticalAlertWithTitle(localizedFill("%@ Error", {operation}), message, localizedString("OK"));
}

void KRApplication::mediaError(const Notification &notification)
{
    // The pointer form of any_cast gives null on a mismatch instead of throwing. The type must
    // match exactly: a shared_ptr to a non-const ProductMedium is not accepted, and the
    // notification is dropped.
    const auto *medium = std::any_cast<std::shared_ptr<const ProductMedium>>(&notification.object);
    if (!medium || !*medium)
        return;
    Value::Dictionary userInfo;
    for (const auto &[key, value] : notification.userInfo) {
        // Entries that do not hold a Value are left out, so the other overload treats them as
        // missing.
        if (const auto *v = std::any_cast<Value>(&value))
            userInfo[key] = *v;
    }
    mediaError(**medium, userInfo);
}

void KRApplication::migrateSupportFolder(const std::string &dataHome, const std::string &leaf)
{
    if (dataHome.empty() || leaf.empty())
        return;
    const std::string old = paths::join(dataHome, "com.quenmoor.Korvane3LE");
    const std::string current = paths::join(dataHome, leaf);
    struct stat st
    {};
    // Only a real folder moves: the link left by an earlier move stays.
    if (::lstat(old.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // rename does not replace a folder that has content, so data already at the new path stays and
    // the old folder is left where it is. The link is made only after a successful move; being
    // relative, it still holds when the parent folder moves.
    if (::rename(old.c_str(), current.c_str()) != 0)
        return;
    (void) ::symlink(("./" + leaf).c_str(), old.c_str());
}

// The folder move comes before the base class's launch step, so that step already finds the new
// path. Only the main application moves it. Calling formatters() here builds the shared formatters
// ahead of their first use.
void KRApplication::applicationWillFinishLaunching()
{
    if (m_build == ProductBuild::MainApplication)
        migrateSupportFolder(paths::dataHome(), applicationSupportLeaf());
    uint32_t seed = 0;
    randomBytes(&seed, sizeof seed);
    std::srand(seed);
    (void) formatters();
    QMApplication::applicationWillFinishLaunching();
}

// Flushes the log ahead of the base class's step; lines logged by that step are not covered by
// this flush.
void KRApplication::applicationWillTerminate()
{
    (void) KRLogFlush();
    QMApplication::applicationWillTerminate();
}

} // namespace kr
