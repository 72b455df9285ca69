/*
 * Lets the notification code run in a test without a desktop session. The host answers from public
 * fields that a test may change between calls, while the sink receives mail over a real socket. An
 * account file written below the host's folders is found through the host, and its server URL
 * leads the transport to the port that the sink printed. Received messages come back as JSON files
 * in the sink's own folder. Check running() before using url(), since the port stays 0 when the
 * start fails.
 */
#pragma once

// Shared pieces of the notification tests: a host over injected facts and
// a real settings domain, and an SMTP sink on 127.0.0.1 run as a child.

#include "app/notify/notificationcontrollers.h"
#include "framework/gui/systemidle.h"
#include "platform/fileio.h"
#include "platform/spawn.h"
#include "tests/support/command.h"
#include "tests/support/tempdir.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr::notify::test {

// Facts of a program as the test sets them; settings in a domain of the
// test's own folder; the user's idle time from a fake clock.
class TestHost : public ApplicationEmailHost
{
public:
    // Delegates so that one domain object reaches both the base class and the settings field; what
    // setSetting() stores is then in the domain the base class was given.
    explicit TestHost(const std::string &folder)
        : TestHost(folder, std::make_shared<Defaults>("com.quenmoor.Korvane", folder))
    {}
    TestHost(const std::string &folder, std::shared_ptr<Defaults> domain)
        : ApplicationEmailHost(domain)
        , settings(domain)
        , clock(std::make_shared<FakeIdleClock>())
        , idleSource(new FakeIdleTimeSource(clock))
        , idle(std::unique_ptr<IdleTimeSource>(idleSource), clock, center)
        , emailFolderPath(folder + "/Email")
        , resourceFolder(folder + "/Resources")
    {}

    void setSetting(const std::string &key, Value value) { settings->set(key, std::move(value)); }

    bool limitedSystem() override { return limited; }
    bool hasSystemBeenIdleFor(double seconds) override { return idle.hasBeenIdleFor(seconds); }
    std::optional<std::string> mailtoHandler() override { return handler; }
    bool applicationInstalled(const std::string &identifier) override
    {
        return std::find(installed.begin(), installed.end(), identifier) != installed.end();
    }
    std::string emailFolder() override { return emailFolderPath; }
    std::optional<std::string> pathForResource(const std::string &name,
                                               const std::string &type,
                                               const std::string &folder) override
    {
        // Name "default", type "plist" and folder "Scripts" give "Scripts/default.plist" below the
        // resource folder. The file is looked for at each call, so a test may add or unlink it in
        // between.
        const std::string path = resourceFolder + "/" + folder + "/" + name + "." + type;
        if (::access(path.c_str(), F_OK) != 0)
            return std::nullopt;
        return path;
    }
    std::string hostName() override { return "testhost.example"; }
    std::string systemDescription() override { return "Linux 6.1.0-test"; }
    std::string applicationDescription() override { return "Korvane 3.0/300 (x86_64)"; }
    void log(const std::string &line) override
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> logLines()
    {
        // The copy is made under the lock, so callers can walk the lines while another thread goes
        // on logging.
        std::lock_guard lock(mutex);
        return lines;
    }
    bool logged(const std::string &prefix)
    {
        // Matches the start of a line, not its middle. The mutex must not be held here, because
        // logLines() takes it and it is not recursive.
        for (const std::string &line : logLines())
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    std::shared_ptr<Defaults> settings;
    NotificationCenter center;
    std::shared_ptr<FakeIdleClock> clock;
    // A bare pointer for driving the source from a test; it is valid as long as `idle` lives.
    // Members are built in the order declared, so center, clock and idleSource have to stay above
    // `idle`, which takes all three.
    FakeIdleTimeSource *idleSource; // owned by `idle`
    QMSystemIdle idle;
    bool limited = false;
    std::optional<std::string> handler;
    std::vector<std::string> installed;
    std::string emailFolderPath;
    std::string resourceFolder;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Writes an account file.
inline void writeAccount(const std::string &path,
                         const std::string &server,
                         const std::string &from = "korvane@testhost.example",
                         const std::string &extra = {})
{
    // The extra text is raw XML put in before the end of the dict, so pass whole key and value
    // elements.
    const std::string text
        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "<key>server</key><string>"
          + server + "</string>\n<key>from</key><string>" + from + "</string>\n" + extra
          + "</dict>\n</plist>\n";
    (void) makeDirectories(path.substr(0, path.rfind('/')));
    (void) writeFileAtomic(path, text);
}

// The SMTP sink (smtpsink.py) as a child of the test.
class SmtpSink
{
public:
    // Blocks until the child has printed its first line or closed its output. If the spawn fails
    // or no port line comes, port stays 0 and `why` holds the reason.
    explicit SmtpSink(std::vector<std::string> options = {})
    {
        SpawnOptions spawn;
        spawn.argv = {kr::test::pythonProgram(), KR_NOTIFY_TESTS "/smtpsink.py", dir.path()};
        for (std::string &option : options)
            spawn.argv.push_back(std::move(option));
        // This pipe stays open for the life of the sink; closing it in the destructor gives the
        // child its end of input.
        spawn.stdinMode = ChildIo::Pipe;
        spawn.stdoutMode = ChildIo::Pipe;
        // The sessions it ends on purpose (refused TLS) print tracebacks.
        spawn.stderrMode = ChildIo::Null;
        auto child = spawnProcess(spawn);
        if (!child) {
            why = child.error().describe();
            return;
        }
        m_child = std::move(*child);
        // The first line tells the port; end of output means it failed.
        std::string line;
        char c = 0;
        while (::read(m_child.stdoutFd.get(), &c, 1) == 1 && c != '\n')
            line += c;
        // "PORT 2525" has a prefix of five characters, so substr(5) is "2525" and the port becomes
        // 2525.
        if (line.rfind("PORT ", 0) == 0)
            port = std::stoi(line.substr(5));
        else
            why = "the SMTP sink did not start (is python3-aiosmtpd installed?)";
    }
    ~SmtpSink()
    {
        // Close before waiting: otherwise the wait would be for a child that has not been told to
        // end. Both happen before the members are destroyed, so the child is gone before its
        // folder.
        m_child.stdinFd.reset();
        if (m_child.pid > 0)
            (void) waitForExit(m_child.pid);
    }
    bool running() const { return port > 0; }
    std::string url(const std::string &scheme = "smtp", const std::string &host = "127.0.0.1") const
    {
        return scheme + "://" + host + ":" + std::to_string(port);
    }

    // The messages kept so far, in the order received.
    std::vector<QJsonObject> messages() const
    {
        std::vector<std::string> names;
        if (DIR *d = ::opendir(dir.path().c_str())) {
            while (dirent *entry = ::readdir(d)) {
                const std::string name = entry->d_name;
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                    names.push_back(name);
            }
            ::closedir(d);
        }
        // The folder is read in no fixed order. Sorting by name gives the order of arrival as long
        // as the sink's file names sort that way.
        std::sort(names.begin(), names.end());
        std::vector<QJsonObject> out;
        for (const std::string &name : names) {
            // A file that cannot be read is left out, while one that is not a JSON object still
            // counts, as an empty object.
            auto text = readFileText(dir.path() + "/" + name);
            if (text)
                out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(*text)).object());
        }
        return out;
    }

    kr::test::TempDir dir;
    int port = 0;
    std::string why;

private:
    SpawnedProcess m_child;
};

// A value that is not an array gives an empty list, and an item that is not a string gives an
// empty string.
inline std::vector<std::string> strings(const QJsonValue &value)
{
    std::vector<std::string> out;
    for (const QJsonValue &item : value.toArray())
        out.push_back(item.toString().toStdString());
    return out;
}

} // namespace kr::notify::test
