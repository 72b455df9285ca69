#pragma once

// korvaned's process: the start guards of main (stack size, own session,
// I/O priority, root only, started by one of the product's front ends), and
// KRHelperApp, the application object with the daemon's options ("-s" for
// the minimal system, "-ide"), its log file "Korvane.log" in the daemon's
// log folder, and the listening socket.
//
// Exit statuses: 1 not root; 57 started by something other than a front end
// (checked only when the socket is not handed over by systemd, where the
// per-connection peer check stands instead); 74 another daemon already
// listens.

#include "framework/application.h"

#include <string>
#include <vector>

namespace kr {

inline constexpr int kExitNotRoot = 1;
inline constexpr int kExitWrongParent = 57;
inline constexpr int kExitAlreadyRunning = 74;

// The bundle identifiers of the front ends that may start the daemon.
const std::vector<std::string> &daemonClientBundleIds();
// The bundle identifier of the bundle that holds `executable`
// (".../X.app/Contents/<folder>/<name>"); "" when it is in none.
std::string bundleIdOfExecutable(const std::string &executable);

class KRHelperApp : public QMApplication
{
public:
    std::string sharedApplicationSupportPath() override;
    bool minimalSystem() override;
    int main(int argc, char **argv) override;
    void applicationWillFinishLaunching() override;
    void applicationDidFinishLaunching() override;

    // The real user's home: user database, else $HOME, else "/tmp".
    std::string homeDir() const;
    // The daemon's folder: argv[0] without its last component.
    const std::string &daemonDirectory() const { return m_daemonDirectory; }
    // The daemon's debug level and the log file's level with it.
    void setDebugLevel(int level);

private:
    std::string m_argv0;
    std::string m_daemonDirectory;
    bool m_ide = false;
};

// The daemon's main: the guards, then QMApplicationMain with KRHelperApp.
int korvanedMain(int argc, char **argv);

} // namespace kr
