#pragma once

// The checks and prompts of the main application's start-up, each one step
// the application controller runs at its place: the light edition and the
// boot environment, the battery warning, the settings shipped beside the
// application, the licence agreement, the administrator check, the copy of
// an application that runs from a read-only disk, the system-file warning,
// and the graphics capability with the application menus.
//
// LaunchEnvironment holds everything the checks ask of the system, one
// function each, so tests replace what they need: the real one comes from
// LaunchEnvironment::system(). Main thread.

#include "app/launch/applicationmenu.h"
#include "app/launch/bootenvironment.h"
#include "app/launch/graphicsprobe.h"
#include "framework/gui/guiapplication.h"
#include "framework/ipc/authority.h"
#include "framework/machinefacts.h"
#include "platform/defaults.h"
#include "platform/value.h"

#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

class QAction;
class QMenu;
class QMenuBar;

namespace kr::app {

inline constexpr const char *kLightEditionIdentifier = "com.quenmoor.Korvane3LE";
inline constexpr const char *kAdministratorRight = "system.privilege.admin";

struct LaunchEnvironment
{
    // --- Who and where ------------------------------------------------
    std::function<uid_t()> realUserId;
    std::function<uid_t()> effectiveUserId;
    // The mount table (mountinfo form).
    std::function<std::string()> mountTable;
    // The owner of a folder; none when it cannot be examined.
    std::function<std::optional<uid_t>(const std::string &path)> ownerOf;
    // Memory, power supplies and the kernel's command line.
    MachineFacts machineFacts;
    // The running application's bundle.
    std::string bundlePath;
    std::function<std::optional<InstallVolumeFacts>(const std::string &path)> volumeFacts;
    // Where the application volume's file-system number goes.
    std::function<void(uint64_t device)> recordAppVolumeDevice;

    // --- Processes ------------------------------------------------------
    std::function<std::optional<pid_t>(const std::string &bundleID)> firstProcessOf;
    std::function<void(pid_t pid, int signal)> sendSignal;
    // Ends this process at once.
    std::function<void(int status)> exitNow;

    // --- The user -------------------------------------------------------
    // Answers the code of the button pressed: 1 default, 0 alternate,
    // -1 other.
    std::function<int(gui::AlertStyle style,
                      const std::string &title,
                      const std::string &message,
                      const gui::AlertButtons &buttons)>
        alert;
    std::function<void()> beep;
    std::function<bool(uid_t uid)> userIsAdmin;
    std::shared_ptr<QMAuthority> authority;
    // Runs a harmless program ("/bin/true") with a granted right; answers
    // whether it ran.
    std::function<bool(const QMAuthorization &authorization)> runAuthorized;
    // Shows the licence agreement modally; answers whether it was accepted.
    // Empty: there is no agreement to show.
    std::function<bool()> licenseViewer;

    // --- Files ----------------------------------------------------------
    // The settings shipped beside the application (pruned), or none.
    std::function<std::optional<Value::Dictionary>()> externalResources;
    // The installed application as the shared support folder's link names
    // it, or none.
    std::function<std::optional<std::string>()> resolveKorvaneAlias;
    // The local folder of applications.
    std::string applicationsFolder;
    // The user's and the volumes' trash folders hold a path.
    std::function<bool(const std::string &path)> isInTrash;
    std::function<bool(const std::string &path)> isWritableFolder;
    std::function<bool(const std::string &path)> moveToTrash;
    // Copies a bundle (a folder tree) to a path that does not exist yet.
    std::function<bool(const std::string &from, const std::string &to)> copyBundle;
    // Quits this application and starts the one at the path once it has
    // ended.
    std::function<void(const std::string &path)> relaunch;

    // --- Graphics and menus ----------------------------------------------
    std::shared_ptr<GraphicsProbe> graphics;
    std::function<void(bool on)> setRichGraphics;
    std::function<bool()> newsletterSubscribed;
    std::function<void()> newsletterPrompt;
    std::function<void(const QUrl &url)> openURL;
    std::function<bool(const std::string &program)> startProgram;
    std::function<bool(const std::string &path)> fileExists;

    // --- Logs -----------------------------------------------------------
    // The daemon's log, at a level.
    std::function<void(unsigned level, const std::string &line)> daemonLog;
    // The application's own log.
    std::function<void(const std::string &line)> log;

    // Everything from the running system, for the bundle at `bundlePath`.
    static LaunchEnvironment system(const std::string &bundlePath);
};

// The observable animation keys of the application controller.
class AnimationCapability : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool machineSupportsAnimation READ machineSupportsAnimation WRITE
                   setMachineSupportsAnimation NOTIFY machineSupportsAnimationChanged)
    Q_PROPERTY(bool showAnimatedMenu READ showAnimatedMenu NOTIFY showAnimatedMenuChanged)
    Q_PROPERTY(bool showToolAnimations READ showToolAnimations NOTIFY showToolAnimationsChanged)
    Q_PROPERTY(QString machineSupportsAnimationDescription READ machineSupportsAnimationDescription
                   NOTIFY machineSupportsAnimationDescriptionChanged)

public:
    // `setting` reads a boolean setting ("UseAnimatedMenu",
    // "DisplayAnimations").
    explicit AnimationCapability(std::function<bool(const QString &key)> setting,
                                 QObject *parent = nullptr);

    bool machineSupportsAnimation() const { return m_supported; }
    // Changes the value only when it differs, then announces the keys that
    // follow from it.
    void setMachineSupportsAnimation(bool supported);
    bool showAnimatedMenu() const;
    bool showToolAnimations() const;
    QString machineSupportsAnimationDescription() const;

    // A setting changed: re-announces the keys that read it.
    void settingChanged(const QString &key);

signals:
    void machineSupportsAnimationChanged(bool supported);
    void showAnimatedMenuChanged(bool show);
    void showToolAnimationsChanged(bool show);
    void machineSupportsAnimationDescriptionChanged();

private:
    void publish();

    std::function<bool(const QString &)> m_setting;
    bool m_supported = false;
};

class LaunchChecks
{
public:
    LaunchChecks(LaunchEnvironment environment, std::shared_ptr<Defaults> settings);
    ~LaunchChecks();

    LaunchEnvironment &environment() { return m_env; }
    AnimationCapability &animation() { return *m_animation; }

    // Each step answers false when the application must end (the refusal
    // has been shown; the caller terminates).
    struct BootEnvironment
    {
        bool limitedSystem = false;
        bool readOnlyInstall = false;
    };
    // The light edition (its "Quit" ends this process at once), the limited
    // system, a read-only install and the application volume's number.
    BootEnvironment initializeBootEnvironment();
    bool displayBatteryWarning();
    // Lays the shipped settings over `registered` and registers them;
    // answers whether there were any.
    bool loadExternalResources(Value::Dictionary &registered);
    bool displayLicense();
    bool authenticateNonAdminUser();
    // When it answers true and `relaunched` is set, the copy has been
    // started: the caller ends.
    bool handleReadOnlyInstall(bool &relaunched);
    void displaySystemFileWarning();

    // The graphics capability: logs it, sets the flags, and turns off a
    // stored animated menu the machine cannot run (after one alert).
    // Answers whether animations are supported.
    bool initializeAnimations(bool limitedSystem);
    bool richEffectsAvailable() const { return m_richEffects; }
    void addApplicationMenuItems(QMenu *applicationMenu, QMenu *helpMenu, bool limitedSystem);
    // The menu bar of the main interface, once it is built: the bundle's
    // name replaces the product's in its application menu (tag 100) and the
    // first item of its Help menu (tag 9900).
    void setMenuBar(QMenuBar *bar);
    // The items for the menus of the menu bar set (none: nothing).
    void addApplicationMenuItems(bool limitedSystem);
    void openMenuItemURL(QAction *sender, bool limitedSystem);

    // The installed copy and target folder of a read-only install.
    struct Relocation
    {
        std::optional<std::string> installedCopy;
        std::string targetFolder;
    };
    Relocation findInstalledCopy();

private:
    int alert(gui::AlertStyle style,
              const std::string &title,
              const std::string &message,
              const gui::AlertButtons &buttons);
    std::string shortVersionOf(const std::string &bundle) const;

    LaunchEnvironment m_env;
    std::shared_ptr<Defaults> m_settings;
    std::unique_ptr<AnimationCapability> m_animation;
    QPointer<QMenuBar> m_menuBar;
    bool m_richEffects = false;
};

} // namespace kr::app
