#pragma once

// QMCLIApplication: the terminal form of the product's application object.
// It turns standard input into commands, dispatches each command to the
// action registered for its first word, writes all output one block at a
// time on the serial queue "com.quenmoor.clioutput", redraws progress lines
// in place on a terminal, shows the prompt after every output while input is
// accepted, and asks the user the framework's alert questions on the
// terminal.
//
// Output: write() and writeError() go to standard output and standard
// error; a text that begins with ":n:" is an in-place line (the marker is
// dropped), a ":n:" anywhere else is printed as it is. Errors on a terminal
// begin with "// ".
//
// Input is switched off and on by several parties at once (a counter):
// each disableInput() needs its enableInput(). End of file on standard input
// quits (see endOfInput()); empty lines are skipped.
//
// Threads: commands, input and the switches run on the main thread; output
// blocks on the output queue; the counter is atomic because they read it.

#include "framework/product/krapplication.h"
#include "framework/userinteraction.h"
#include "platform/queue.h"
#include "platform/runloop.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kr::shell {

class QMCLIApplication : public KRApplication, public QMUserInteraction
{
public:
    using Action = std::function<void(const std::vector<std::string> &words)>;
    struct Command
    {
        std::string cmd;
        std::string uuid; // the tool the command stands for, or ""
        Action action;
        std::set<std::string> aliases;
        std::vector<std::string> options;
        std::optional<std::string> help;
    };

    explicit QMCLIApplication(ProductBuild build = ProductBuild::Shell);

    // --- Output ---------------------------------------------------------
    // Every write goes through here; subclasses change output only here.
    virtual void writeData(int fd, const std::string &text);
    void write(const std::string &text) { writeData(1, text); }
    void writeError(const std::string &text) override { writeData(2, text); }
    void log(const std::string &text) override { writeData(2, text); }
    // Waits until every queued output block has run.
    void waitForOutput();

    // --- Commands ---------------------------------------------------------
    // Stores the record under its name and every alias; none removes the
    // named command and its aliases.
    void registerCommand(const std::string &name, std::optional<Command> record);
    std::optional<Command> command(const std::string &name) const;
    void inputReceived(const std::string &line);
    void processCommand(const std::vector<std::string> &words);
    void dataReceived(const std::string &bytes);
    void help();

    // --- Input switch -------------------------------------------------------
    bool inputEnabled() const { return m_inputDisabled.load() <= 0; }
    void setInputEnabled(bool enabled);
    bool enableInput();
    bool disableInput();

    std::optional<std::string> prompt() const;
    void setPrompt(std::optional<std::string> prompt);

    // Switches input off, writes what is queued, then ends the process.
    void terminate(int status = 0) override;

    // --- Alerts -------------------------------------------------------------
    int alertWithTitle(const std::string &title,
                       const std::string &message,
                       const std::string &defaultButton,
                       const std::string &alternateButton,
                       const std::string &otherButton) override;
    int criticalAlertWithTitle(const std::string &title,
                               const std::string &message,
                               const std::string &defaultButton,
                               const std::string &alternateButton,
                               const std::string &otherButton) override;
    int alertWithTitle(const std::string &title,
                       const std::string &message,
                       const std::string &defaultButton) override;
    int criticalAlertWithTitle(const std::string &title,
                               const std::string &message,
                               const std::string &defaultButton) override;

    void applicationDidFinishLaunching() override;

protected:
    // Standard input ended: quit. Subclasses may only stop reading.
    virtual void endOfInput();
    void stopReadingInput();
    // Seconds an alert of one button stays before the program goes on.
    double oneButtonPause = 2.0;

private:
    void readCallback();
    void discardPendingInput();
    int askUntilAnswered(const std::string &message,
                         const std::string &defaultButton,
                         const std::string &alternateButton,
                         const std::string &otherButton);

    std::map<std::string, std::shared_ptr<Command>> m_commands;
    std::string m_inputBuffer;
    // Off until the launch has finished (applicationDidFinishLaunching).
    std::atomic<int64_t> m_inputDisabled{1};
    std::optional<RunLoop::SourceId> m_inputSource;
    bool m_plainInput = false; // standard input cannot be watched (a file)
    int m_readDepth = 0;       // inside dataReceived
    mutable std::mutex m_promptMutex;
    std::optional<std::string> m_prompt;
};

} // namespace kr::shell
