// A console with a few commands for the console's tests:
//   say <words>      writes the words (standard output)
//   err <words>      writes the words as an error
//   inplace <text>   writes an in-place line
//   progress <n> <k> switches input off, writes in-place lines of n
//                    characters k times, switches input on
//   twice            switches input off twice and on once, writes "still
//                    off", then switches it on again a turn later
//   ask              asks with buttons "Continue" (default), "Cancel" and
//                    "Other" and writes the answer
//   check            a command with an identifier alias and an option line
//   throw            throws from the command
// With CONSOLE_SLOW_LAUNCH set, the launch writes "launching" and then holds
// the main thread for half a second.

#include "shell/cliapplication.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

using namespace kr;
using namespace kr::shell;

namespace {

std::string rest(const std::vector<std::string> &words)
{
    std::string out;
    for (size_t i = 1; i < words.size(); ++i)
        out += (i > 1 ? " " : "") + words[i];
    return out;
}

class ConsoleApp : public QMCLIApplication
{
public:
    void applicationDidFinishLaunching() override
    {
        setPrompt("kr> ");
        if (std::getenv("CONSOLE_SLOW_LAUNCH")) {
            // A launch that writes and then keeps the main thread busy, as
            // a loaded machine may.
            write("launching");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        QMCLIApplication::applicationDidFinishLaunching();
        add("say", [this](const auto &w) { write(rest(w)); });
        add("err", [this](const auto &w) { writeError(rest(w)); });
        add("inplace", [this](const auto &w) { write(":n:" + rest(w)); });
        add("progress", [this](const auto &w) {
            const size_t width = w.size() > 1 ? std::stoul(w[1]) : 3;
            const int times = w.size() > 2 ? std::stoi(w[2]) : 2;
            disableInput();
            for (int i = 0; i < times; ++i)
                write(":n:" + std::string(width, char('a' + i)));
            write("done");
            enableInput();
        });
        add("twice", [this](const auto &) {
            setInputEnabled(false);
            setInputEnabled(false);
            setInputEnabled(true);
            write("still off");
            Queue::main().async([this] { setInputEnabled(true); });
        });
        add("ask", [this](const auto &) {
            const int answer = alertWithTitle("Title", "Proceed?", "Continue", "Cancel", "Other");
            write("answer " + std::to_string(answer));
        });
        add("throw", [](const auto &) -> void { throw std::runtime_error("command broke"); });
        registerCommand("check",
                        Command{"check",
                                "",
                                [this](const auto &) { write("checked"); },
                                {"941F318E-6045-418C-835D-8D17040C12DC"},
                                {"-l: The long form."},
                                "Check something."});
        write("console ready");
    }

private:
    void add(const std::string &name, Action action)
    {
        registerCommand(name, Command{name, "", std::move(action), {}, {}, {}});
    }
};

} // namespace

int main(int argc, char **argv)
{
    return QMApplicationMain([] { return new ConsoleApp; }, argc, argv);
}
