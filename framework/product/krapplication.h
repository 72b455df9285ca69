#pragma once

// KRApplication: the product's application object, shared by the main
// application, the agent and the shell (the build says which). Above the
// framework's QMApplication it gives every front end the same product
// services: identity texts, where the main application and its resources
// are, logging into the product log, alerts for failed media operations,
// the start-up work every front end needs, external settings, action
// playlists, tool selections and the watcher of other programs.
//
// Threads: the start-up hook and the alerts run on the main thread; the
// rest may be called from any thread. Process-wide values (the main
// application's path and bundle, the watched set) are guarded here.

#include "framework/application.h"
#include "framework/bundleinfo.h"
#include "framework/product/medium.h"
#include "framework/product/processquery.h"
#include "framework/product/productlogger.h"
#include "platform/notificationcenter.h"
#include "platform/numberformat.h"
#include "platform/value.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kr {

// Keys that pruneResources removes from a settings dictionary.
inline constexpr const char *kPrunedResourceKeys[]
    = {"BBNetUpdateLastCheck", "QMCrashReporter_Reports", "RecentFiles", "RecentFolders"};

// Where the main application leaves the action playlist for the shell of the
// minimal environment (through paths::systemPath; Debian empties /tmp at
// boot). The settings snapshot lies beside it (minimalsystem.h).
inline constexpr const char *kActionPlaylistPath
    = "/etc/korvane/minsys/com.quenmoor.Korvane.playlist.plist";

// Workspace notifications of the process watcher (userInfo
// "NSApplicationPath": std::string, the watched path).
inline constexpr const char *kWorkspaceDidLaunchApplicationNotification
    = "NSWorkspaceDidLaunchApplicationNotification";
inline constexpr const char *kWorkspaceDidTerminateApplicationNotification
    = "NSWorkspaceDidTerminateApplicationNotification";
inline constexpr const char *kApplicationPathKey = "NSApplicationPath";

// The centre on which the workspace's launch and termination notifications
// are posted.
NotificationCenter &workspaceNotificationCenter();

// The notification of a failed media operation and its userInfo keys
// (values are kr::Value; the object is a std::shared_ptr<const
// ProductMedium>).
inline constexpr const char *kMediaOpFailureNotification = "ExtFSMediaNotificationOpFailure";
inline constexpr const char *kMediaOpFailureTypeKey = "ExtMediaKeyOpFailureType";
inline constexpr const char *kMediaOpFailureErrorKey = "ExtMediaKeyOpFailureError";
inline constexpr const char *kMediaOpFailureErrorStringKey = "ExtMediaKeyOpFailureErrorString";
inline constexpr const char *kMediaOpFailureMsgStringKey = "ExtMediaKeyOpFailureMsgString";
// YES when the program asked for the operation on its own (the mount of a
// volume after a tool's work): its failure goes to the log, not to an alert.
inline constexpr const char *kMediaOpFailureUnaskedKey = "ExtMediaKeyOpFailureUnasked";

// A resource of a tool selection: nothing, a medium, a path, or a URL.
struct ToolResourceURL
{
    std::string url;
};
using ToolResource = std::
    variant<std::monostate, std::shared_ptr<const ProductMedium>, std::string, ToolResourceURL>;

// The shared number formatters of a front end. Decimal: at most two
// fraction digits; decimal-down: the same, rounding towards zero; integer:
// no fraction digits; percent: the value times 100 with at most two fraction
// digits and "%". Grouping as the user's locale has it.
class KRNumberFormatter
{
public:
    enum class Style { Decimal, DecimalDown, Integer, Percent };
    explicit KRNumberFormatter(Style style);
    KRNumberFormatter(Style style, const std::string &localeName);
    Style style() const { return m_style; }
    std::string stringFromDouble(double value) const;
    std::string stringFromInteger(long long value) const;

private:
    Style m_style;
    NumberFormatter m_formatter;
};
const KRNumberFormatter &KRDecimalFormatter();
const KRNumberFormatter &KRDecimalDownFormatter();
const KRNumberFormatter &KRIntegerFormatter();
const KRNumberFormatter &KRPercentFormatter();

// "Memory: <MiB>MB, CPU: <physical>[ (<available>)] @ <MHz> Mhz"; memory
// and frequency rounded down.
std::string hardwareDescriptionText(uint64_t memoryBytes,
                                    unsigned physicalCPUs,
                                    unsigned availableCPUs,
                                    uint64_t frequencyHz);

// Path filters for lists of paths the user hands to a tool.
// Whether the item looks like a system file: owned by root, on the same
// file system as "/", and not inside `home` (compared by whole path
// components). An item whose attributes cannot be read counts as owned by
// root and on the startup volume.
bool possibleSystemFile(const std::string &path, const std::string &home);
// Without the possible system files (unless "AllowSystemFiles" is on in the
// standard preferences, which answers the list unchanged); the removed paths
// are logged.
std::vector<std::string> arrayByRemovingSystemPaths(const std::vector<std::string> &paths);
// Without the paths that equal one of `mountedVolumes`; the removed paths
// are logged.
std::vector<std::string>
arrayByRemovingMountedVolumePaths(const std::vector<std::string> &paths,
                                  const std::vector<std::string> &mountedVolumes);

class KRApplication : public QMApplication
{
public:
    explicit KRApplication(ProductBuild build);

    ProductBuild productBuild() const { return m_build; }

    // --- Identity -------------------------------------------------------
    // "<system> <release>" of the running kernel.
    virtual std::string systemDescription();
    virtual std::string hardwareDescription();
    // "<CFBundleName> <CFBundleShortVersionString>/<CFBundleVersion>
    // (<architecture>)" of the main bundle.
    virtual std::string description();

    virtual bool isKnownDevice(const ProductMedium &medium);

    // --- Main application and resources ------------------------------------
    // The main application: the link "Korvane.alias" in the shared support
    // folder, else "Korvane.app" beside the running bundle (a link's target
    // is taken relative to the link's own folder). A link is followed only
    // when it belongs to root or to this process's user, and the
    // destination must exist. None when nothing is found.
    virtual std::optional<std::string> resolveKorvaneAlias();
    // The first path resolveKorvaneAlias found, kept for the process.
    virtual std::optional<std::string> korvanePath();
    virtual std::string korvaneID();
    // The main bundle's identifier.
    static std::string classKorvaneID();
    // The main application's bundle: the main bundle in the main
    // application; in the agent and the shell the bundle at korvanePath, or
    // the main bundle when there is none (the first answer is kept).
    virtual std::shared_ptr<const QMBundleInfo> korvaneBundle();
    // <resources>/[<folder>/]<name>[.<type>] in korvaneBundle, then the same
    // in its localizations (the user's, then English); none when absent.
    virtual std::optional<std::string> pathForResource(const std::string &name,
                                                       const std::string &type);
    virtual std::optional<std::string>
    pathForResource(const std::string &name, const std::string &type, const std::string &folder);

    // --- External settings ----------------------------------------------
    // "<korvaneID>.plist" in the folder holding the main application,
    // pruned; none when missing or not a dictionary.
    virtual std::optional<Value::Dictionary> externalResources();
    virtual Value::Dictionary pruneResources(const Value::Dictionary &settings);
    // pruneResources, then without "cfgData" and every key beginning "NS".
    virtual Value::Dictionary stripResources(const Value::Dictionary &settings);

    // --- Action playlists -------------------------------------------------
    // The playlist in the file when it is a dictionary. Run as root, only a
    // regular file owned by root that neither group nor others may write
    // is read (links are not followed); anything else is refused (none).
    virtual std::optional<Value::Dictionary> loadActionPlaylist(const std::string &path);
    // Writes the playlist without "description", atomically, mode 0600,
    // never through a link at `path`.
    virtual bool saveActionPlaylist(const Value::Dictionary &playlist, const std::string &path);
    // Hands each action to actionHandler; false without an "actions" array
    // or a "pid". A handler that throws is logged and playback goes on.
    virtual bool playbackActionPlaylist(const Value::Dictionary &playlist);
    virtual void actionHandler(const Value::Dictionary &action);

    // --- Tool selections ------------------------------------------------
    // {"ID", plus "dev" and "deviceID" for a medium, "path" for a path or a
    // file URL}; none without an identifier.
    virtual std::optional<Value::Dictionary>
    toolSelectionWithID(const std::optional<std::string> &id, const ToolResource &resource);

    // --- Process watcher ------------------------------------------------
    virtual void sendProcessLaunchNote(const std::string &path);
    virtual void sendProcessDiedNote(const std::string &path);
    // The watcher loop; returns when the watched set is empty.
    virtual void processMonitorThread();
    virtual void monitorProcess(const std::string &path);
    virtual void ignoreProcess(const std::string &path);
    // Who answers "does it run?"; none answers no for every program (no
    // daemon connected).
    static void setProcessQuery(std::shared_ptr<ProcessQuery> query);
    static std::shared_ptr<ProcessQuery> processQuery();
    // Whether a watcher thread is running now.
    static bool processWatcherRunning();

    // --- Logging and alerts -----------------------------------------------
    // Into the product log (the level is not kept).
    void logWithLevel(unsigned level, const std::string &text) override;
    // The system log in the window-system front ends, standard error in the
    // shell.
    virtual void writeError(const std::string &text);
    // The alert for a failed media operation; none for a medium kept out of
    // the interface.
    virtual void mediaError(const ProductMedium &medium, const Value::Dictionary &userInfo);
    void mediaError(const Notification &notification);
    // Shows a critical alert with one button; answers the button's code.
    // Here the text is written with writeError; the window-system and
    // terminal forms show it to the user.
    virtual int criticalAlertWithTitle(const std::string &title,
                                       const std::string &message,
                                       const std::string &defaultButton);

    // --- Start-up -------------------------------------------------------
    // Moves the old support folder (main application), seeds rand(), makes
    // the shared formatters, then the base hook.
    void applicationWillFinishLaunching() override;
    // Delivers the log lines still queued, then the base hook.
    void applicationWillTerminate() override;

    // Moves <dataHome>/com.quenmoor.Korvane3LE to <dataHome>/<leaf> and
    // leaves a link "./<leaf>" in its place. Nothing happens unless the old
    // folder is a real folder and the move succeeds.
    static void migrateSupportFolder(const std::string &dataHome, const std::string &leaf);

private:
    const ProductBuild m_build;
};

} // namespace kr
