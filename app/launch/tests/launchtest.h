#pragma once

// Helpers of the start-up check tests: alerts answered through their
// buttons, bundles and machine trees made in a temporary folder, and an
// environment whose every outside effect is recorded.

#include "app/launch/launchchecks.h"
#include "platform/plist.h"
#include "platform/value.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kr::app::test {

// One alert as the user saw it.
struct SeenAlert
{
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
};

// Answers the modal boxes that come up, in order, by pressing the button
// with the next queued title. Waits for each box through the event loop
// (a zero timer that posts itself again until the box is up).
class AlertAnswerer : public QObject
{
public:
    explicit AlertAnswerer(std::vector<std::string> answers)
        : m_answers(std::move(answers))
    {
        arm();
    }
    std::vector<SeenAlert> seen;

private:
    void arm()
    {
        QTimer::singleShot(0, this, [this] { poll(); });
    }
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == m_last) {
            if (m_next < m_answers.size())
                arm();
            return;
        }
        m_last = box;
        SeenAlert alert;
        alert.title = box->text().toStdString();
        alert.message = box->informativeText().toStdString();
        QAbstractButton *press = nullptr;
        for (QAbstractButton *button : box->buttons()) {
            alert.buttons.push_back(button->text().toStdString());
            if (m_next < m_answers.size() && button->text().toStdString() == m_answers[m_next])
                press = button;
        }
        seen.push_back(alert);
        ++m_next;
        if (press)
            press->click();
        else
            box->done(0);
        if (m_next < m_answers.size())
            arm();
    }

    std::vector<std::string> m_answers;
    size_t m_next = 0;
    QPointer<QMessageBox> m_last;
};

inline void writeText(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// <folder>/<name> with an Info.plist of the given identifier and version.
inline std::string makeBundle(const std::string &folder,
                              const std::string &name,
                              const std::string &identifier,
                              const std::string &shortVersion,
                              const std::string &executable = {})
{
    const std::string bundle = folder + "/" + name;
    Value::Dictionary info{{"CFBundleIdentifier", Value(identifier)},
                           {"CFBundleShortVersionString", Value(shortVersion)},
                           {"CFBundleName", Value(std::string("Korvane"))}};
    if (!executable.empty())
        info["CFBundleExecutable"] = Value(executable);
    writeText(bundle + "/Contents/Info.plist", *encodeXmlPlist(Value(info)));
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    return bundle;
}

// An environment that reaches nothing outside the test: no light edition,
// a plain user, no battery, no alerts (every alert is recorded and answered
// with its default button).
struct QuietEnvironment
{
    LaunchEnvironment env;
    std::vector<SeenAlert> alerts;
    std::vector<int> answers; // queued answers; default button when empty
    std::vector<std::string> daemonLines;
    std::vector<std::string> logLines;
    std::vector<std::string> relaunched;
    std::vector<std::string> trashed;
    std::vector<int> exits;
    int beeps = 0;

    explicit QuietEnvironment(const std::string &machineRoot)
    {
        env.realUserId = [] { return uid_t(1000); };
        env.effectiveUserId = [] { return uid_t(1000); };
        env.mountTable = [] { return std::string(); };
        env.ownerOf = [](const std::string &) { return std::optional<uid_t>(0); };
        env.machineFacts = MachineFacts(machineRoot);
        env.volumeFacts = [](const std::string &) { return std::optional<InstallVolumeFacts>(); };
        env.firstProcessOf = [](const std::string &) { return std::optional<pid_t>(); };
        env.exitNow = [this](int status) { exits.push_back(status); };
        env.alert = [this](gui::AlertStyle,
                           const std::string &title,
                           const std::string &message,
                           const gui::AlertButtons &buttons) {
            SeenAlert alert{title, message, {}};
            for (const std::string *button :
                 {&buttons.defaultButton, &buttons.alternateButton, &buttons.otherButton})
                if (!button->empty())
                    alert.buttons.push_back(*button);
            alerts.push_back(alert);
            if (answers.empty())
                return 1;
            const int answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        };
        env.beep = [this] { ++beeps; };
        env.userIsAdmin = [](uid_t) { return true; };
        env.daemonLog = [this](unsigned level, const std::string &line) {
            daemonLines.push_back(std::to_string(level) + " " + line);
        };
        env.log = [this](const std::string &line) { logLines.push_back(line); };
        env.relaunch = [this](const std::string &path) { relaunched.push_back(path); };
        env.graphics = std::make_shared<FakeGraphicsProbe>();
        env.setRichGraphics = [](bool) {};
    }
};

// A machine tree with `memoryKiB` of memory and, when asked, a battery.
inline void makeMachineTree(const std::string &root,
                            uint64_t memoryKiB,
                            const std::string &batteryStatus = {},
                            const std::string &cmdline = "BOOT_IMAGE=/vmlinuz ro quiet")
{
    writeText(root + "/proc/meminfo", "MemTotal:       " + std::to_string(memoryKiB) + " kB\n");
    writeText(root + "/proc/cmdline", cmdline + "\n");
    std::filesystem::create_directories(root + "/sys/class/power_supply");
    if (!batteryStatus.empty()) {
        writeText(root + "/sys/class/power_supply/BAT0/type", "Battery\n");
        writeText(root + "/sys/class/power_supply/BAT0/status", batteryStatus + "\n");
        writeText(root + "/sys/class/power_supply/AC/type", "Mains\n");
        writeText(root + "/sys/class/power_supply/AC/online",
                  batteryStatus == "Discharging" ? "0\n" : "1\n");
    }
}

} // namespace kr::app::test
