/*
 * Registers jobs by running shell scripts that write systemd units, and reads them back by parsing
 * the service unit file. Blessing and removing both go through runPrivileged, which builds the
 * command line and turns the exit status into an Error. Reading runs in this process and needs no
 * authorization. The unit file is the only record of a job: the object itself holds just its
 * options, completed in the constructor.
 */
#include "framework/ipc/connection.h"
#include "framework/ipc/ipcsocket.h"
#include "framework/ipc/jobmanager.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/spawn.h"

#include <cstdlib>
#include <sstream>

namespace kr {

namespace {

// $1 label, $2 helper in the bundle, $3 install folder, $4 unit folder,
// $5 systemctl, $6 socket path.
constexpr const char *kBlessScript = R"sh(set -eu
label=$1 helper=$2 dir=$3 units=$4 systemctl=$5 socket=$6
umask 022
mkdir -p -- "$dir" "$units"
cp -- "$helper" "$dir/.$label.new"
chown 0:0 -- "$dir/.$label.new"
chmod 0755 -- "$dir/.$label.new"
mv -f -- "$dir/.$label.new" "$dir/$label"
printf '[Unit]\nDescription=%s\n\n[Socket]\nListenStream=%s\nSocketMode=0666\n\n[Install]\nWantedBy=sockets.target\n' \
    "$label" "$socket" >"$units/.$label.socket.new"
mv -f -- "$units/.$label.socket.new" "$units/$label.socket"
printf '[Unit]\nDescription=%s\n\n[Service]\nExecStart="%s"\n' "$label" "$dir/$label" \
    >"$units/.$label.service.new"
mv -f -- "$units/.$label.service.new" "$units/$label.service"
"$systemctl" daemon-reload
"$systemctl" enable --now "$label.socket"
)sh";

// $1 label, $2 unit folder, $3 systemctl.
constexpr const char *kRemoveScript = R"sh(set -eu
label=$1 units=$2 systemctl=$3
"$systemctl" disable --now --no-block "$label.socket" "$label.service" || true
rm -f -- "$units/$label.socket" "$units/$label.service"
"$systemctl" daemon-reload
)sh";

// Splits an ExecStart= value into words; double quotes group, backslash
// escapes the next character.
std::vector<std::string> splitCommandLine(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    // inWord is kept apart from word being empty, so that "" in the input still gives an empty
    // argument.
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Applies inside quotes as well. A backslash at the very end has nothing to escape and is
        // kept as an ordinary character.
        if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            inWord = true;
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord)
                words.push_back(std::move(word));
            // The moved-from string has an unspecified value until it is cleared.
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // Adds the last word, which has no blank after it; an unclosed quote ends here too.
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

} // namespace

QMSystemdJobManager::QMSystemdJobManager()
    : QMSystemdJobManager([] {
        Options options;
        // On a machine without systemd (a test bed) another program stands
        // in for it.
        if (const char *standIn = std::getenv("KORVANE_SYSTEMCTL"); standIn && *standIn)
            options.systemctl = standIn;
        return options;
    }())
{}

QMSystemdJobManager::QMSystemdJobManager(Options options)
    : m_options(std::move(options))
{
    // An empty field means the default, so callers of this constructor can set just the folders
    // they care about.
    if (m_options.systemctl.empty())
        m_options.systemctl = "systemctl";
    if (m_options.unitFolder.empty())
        m_options.unitFolder = paths::systemPath("/etc/systemd/system");
    if (m_options.installFolder.empty())
        m_options.installFolder
            = paths::join(paths::sharedSupportFolder(), "PrivilegedHelperTools");
    if (m_options.socketFolder.empty())
        m_options.socketFolder = QMIPCConnection::serviceFolder();
}

std::optional<Value> QMSystemdJobManager::copyJobDictionary(const std::string &label)
{
    if (!ipcsocket::isValidServiceName(label))
        return std::nullopt;
    Result<std::string> unit = readFileText(paths::join(m_options.unitFolder, label + ".service"));
    if (!unit)
        return std::nullopt;
    // A unit without a usable ExecStart= line still counts as a job; its dictionary then has only
    // "Label".
    Value job;
    job.set("Label", Value(label));
    std::istringstream in(*unit);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("ExecStart="))
            continue;
        // 10 is the length of "ExecStart=". For units written by kBlessScript the rest is one
        // quoted path, so "ProgramArguments" comes out as the installed executable even when its
        // folder contains spaces.
        std::string command = line.substr(10);
        // Prefixes that change how systemd runs the command, not what it runs.
        while (!command.empty() && std::string_view("-@:+!").find(command[0]) != std::string::npos)
            command.erase(0, 1);
        Value arguments = Value(Value::Array{});
        for (std::string &word : splitCommandLine(command))
            arguments.append(Value(std::move(word)));
        if (arguments.size() > 0)
            job.set("ProgramArguments", std::move(arguments));
        // Only the first ExecStart= line is used.
        break;
    }
    return job;
}

Status QMSystemdJobManager::runPrivileged(const char *script,
                                          const std::vector<std::string> &args,
                                          const QMAuthorization &auth)
{
    std::vector<std::string> argv = auth.privilegedPrefix;
    // The second "sh" becomes $0 of the script, so the first entry of args arrives as $1. An empty
    // prefix leaves /bin/sh as the program, which then runs with this process's own rights.
    argv.insert(argv.end(), {"/bin/sh", "-c", script, "sh"});
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.argv = std::move(argv);
    options.stdoutMode = ChildIo::Pipe;
    // Puts error output into the same text, so the failure message below can quote what the tools
    // printed.
    options.stderrMode = ChildIo::Merge;
    Result<CapturedOutput> out = captureOutput(std::move(options));
    if (!out)
        return out.error();
    // pkexec answers 126 when the user dismissed its prompt.
    if (!auth.privilegedPrefix.empty() && !out->status.signaled && out->status.code == 126)
        return Error::make(ErrorDomain::Korvane,
                           kAuthorizationCanceled,
                           "The administrator prompt was dismissed.");
    // A script ended by a signal reports 128 plus its number, as shells do: signal 9 gives 137.
    // Otherwise the code is the script's exit status, and since both scripts use set -e that is
    // the status of the command that stopped them.
    if (!out->status.success()) {
        std::string text = out->out;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return Error::make(ErrorDomain::Korvane,
                           out->status.signaled ? 128 + out->status.signal : out->status.code,
                           "The job manager failed: " + text);
    }
    return {};
}

Status QMSystemdJobManager::blessJob(const std::string &label,
                                     const std::string &helperPath,
                                     const QMAuthorization &auth)
{
    // Besides giving the path to listen on, this checks the label before any privileged step. The
    // script builds file names such as "$dir/.$label.new" from it, so it must not contain a '/'.
    Result<std::string> socket = ipcsocket::socketPath(m_options.socketFolder, label);
    if (!socket)
        return socket.error();
    // The order must match $1 to $6 in kBlessScript; all are strings, so the compiler would not
    // notice a swap. The script writes each file under a temporary name and renames it, so a unit
    // or helper is never seen half written, and it reloads systemd before enabling the socket.
    return runPrivileged(kBlessScript,
                         {label,
                          helperPath,
                          m_options.installFolder,
                          m_options.unitFolder,
                          m_options.systemctl,
                          *socket},
                         auth);
}

Status QMSystemdJobManager::removeJob(const std::string &label, const QMAuthorization &auth)
{
    // Checked first, so a missing job does not bring up an administrator prompt. The lookup also
    // refuses invalid labels, which keeps them from the script's rm.
    if (!copyJobDictionary(label))
        return Error::posix(ENOENT, "There is no such job.", label);
    return runPrivileged(kRemoveScript, {label, m_options.unitFolder, m_options.systemctl}, auth);
}

} // namespace kr
