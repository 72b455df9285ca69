/*
 * Runs a command console on standard input and output. Bytes read from descriptor 0 gather in a
 * buffer and are cut into lines and words, and the first word picks a registered command to run.
 * Text given to writeData() goes through one queue shared by the process, which keeps in-place
 * lines and prompts in order. A counter switches input off and on: it is off while lines are
 * handled or a question is open, and the switch back to on brings the prompt. Each disableInput()
 * therefore needs its own enableInput(), except on the way out in terminate().
 */
#include "shell/cliapplication.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace kr::shell {

namespace {

// The process's output queue and group, and the length of the last in-place
// line (characters; 0 when none), read and written on the queue only.
struct Output
{
    Queue queue = Queue::serial("com.quenmoor.clioutput");
    Group group;
    size_t lastInPlace = 0;
};

Output &output()
{
    static auto *o = new Output;
    return *o;
}

void writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

size_t characterCount(const std::string &text)
{
    size_t count = 0;
    // Continuation bytes (10xxxxxx) are skipped: the two bytes of "é" count as one, matching the
    // one backspace needed to go over it.
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

enum class Decoded { Valid, Incomplete, Invalid };

// UTF-8 check; Incomplete when the text is valid but ends inside a
// character (the rest comes with the next read).
Decoded decodeUTF8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return Decoded::Invalid;
        }
        for (size_t k = 1; k <= extra; ++k) {
            // The bytes so far fit the lead byte, so E2 82 at the end of the text waits for its
            // third byte.
            if (i + k >= text.size())
                return Decoded::Incomplete;
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return Decoded::Invalid;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF; C0 80, for instance,
        // decodes to 0, which one byte can hold.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)
            || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return Decoded::Invalid;
        i += extra + 1;
    }
    return Decoded::Valid;
}

bool validUTF8(const std::string &text)
{
    return decodeUTF8(text) == Decoded::Valid;
}

std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

} // namespace

QMCLIApplication::QMCLIApplication(ProductBuild build)
    : KRApplication(build)
{}

void QMCLIApplication::writeData(int fd, const std::string &given)
{
    std::string text = given;
    bool inPlace = false;
    // A leading ":n:" marks text that the next in-place write may go back over; the marker itself
    // is not printed.
    if (text.rfind(":n:", 0) == 0) {
        inPlace = true;
        text.erase(0, 3);
    }
    // Whether the prompt follows is decided here, on the writer's side of
    // the switch: a block that runs after input came back on must not show
    // a prompt before the switch-on has dropped what was typed meanwhile.
    std::optional<std::string> shownPrompt = prompt();
    if (!inputEnabled())
        shownPrompt.reset();
    output().group.async(output().queue, [fd, text, inPlace, shownPrompt] {
        Output &o = output();
        const bool errorIsTerminal = ::isatty(2) == 1;
        // Goes back over the previous in-place line: 12 characters take 12 backspaces, while more
        // than 1023 start a new line instead.
        if (errorIsTerminal && inPlace && o.lastInPlace > 0)
            writeAll(fd,
                     o.lastInPlace > 1023 ? std::string("\n") : std::string(o.lastInPlace, '\b'));
        if (errorIsTerminal && fd == 2) {
            writeAll(fd, "// " + text);
        } else {
            writeAll(fd, text);
            o.lastInPlace = characterCount(text);
        }
        // The prompt goes to standard output even after text for another descriptor, provided
        // standard output is a terminal. It brings its own line break and leaves the cursor off
        // the in-place line, hence the reset.
        if (shownPrompt && (::isatty(1) == 1 || fd == 1)) {
            writeAll(1, "\n" + *shownPrompt);
            o.lastInPlace = 0;
        } else if (!inPlace) {
            writeAll(fd, "\n");
        }
        if (!inPlace)
            o.lastInPlace = 0;
    });
}

void QMCLIApplication::waitForOutput()
{
    // Must not be called from a block in this group, which would then wait for itself.
    output().group.wait();
}

void QMCLIApplication::registerCommand(const std::string &name, std::optional<Command> record)
{
    if (!record) {
        auto it = m_commands.find(name);
        if (it == m_commands.end())
            return;
        // Holding a shared_ptr keeps the alias list alive while the map entries that point to the
        // record are erased.
        const auto held = it->second;
        for (const auto &alias : held->aliases)
            m_commands.erase(alias);
        m_commands.erase(name);
        return;
    }
    auto held = std::make_shared<Command>(std::move(*record));
    m_commands[held->cmd] = held;
    for (const auto &alias : held->aliases)
        m_commands[alias] = held;
}

std::optional<QMCLIApplication::Command> QMCLIApplication::command(const std::string &name) const
{
    auto it = m_commands.find(name);
    if (it == m_commands.end())
        return std::nullopt;
    return *it->second;
}

void QMCLIApplication::inputReceived(const std::string &line)
{
    if (line.empty())
        return;
    std::vector<std::string> words;
    size_t start = 0;
    while (true) {
        // Each single space separates, so two spaces between "a" and "b" give "a", "" and "b".
        const size_t space = line.find(' ', start);
        words.push_back(
            line.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos)
            break;
        start = space + 1;
    }
    processCommand(words);
}

void QMCLIApplication::processCommand(const std::vector<std::string> &words)
{
    if (words.empty())
        return;
    auto it = m_commands.find(words.front());
    if (it == m_commands.end()) {
        writeError("Unknown command \"" + words.front() + "\".");
        return;
    }
    // This copy keeps the record alive if the action unregisters or replaces its own command.
    const auto record = it->second;
    if (record->action) {
        guardedNamed("-[QMCLIApplication processCommand:]", 1, [&] { record->action(words); });
        waitForOutput();
    }
}

void QMCLIApplication::dataReceived(const std::string &bytes)
{
    if (bytes.empty())
        return;
    // With input off, output from the commands carries no prompt; one prompt follows at the end,
    // from enableInput().
    disableInput();
    ++m_readDepth;
    m_inputBuffer += bytes;
    // Incomplete leaves the buffer untouched until more bytes come. Invalid drops all of it, an
    // unfinished line from earlier reads included.
    const Decoded decoded = decodeUTF8(m_inputBuffer);
    if (decoded == Decoded::Invalid) {
        m_inputBuffer.clear();
        writeError("Invalid input data received; UTF-8 string expected.");
    } else if (decoded == Decoded::Valid) {
        size_t eol;
        while ((eol = m_inputBuffer.find('\n')) != std::string::npos) {
            std::string line = m_inputBuffer.substr(0, eol);
            // Taken out before it runs, so a nested call cannot run the same line again. For
            // "foo\nba", foo runs and "ba" stays for the next read.
            m_inputBuffer.erase(0, eol + 1);
            line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
            guardedNamed("-[QMCLIApplication dataReceived:]", 2, [&] { inputReceived(line); });
        }
    }
    // The depth is lowered only after this call, because enableInput() could otherwise flush what
    // was typed for the next line.
    enableInput();
    --m_readDepth;
}

void QMCLIApplication::help()
{
    size_t width = 0;
    for (const auto &[name, record] : m_commands)
        width = std::max(width, characterCount(name));
    std::string text = "\n";
    for (const auto &[name, record] : m_commands) {
        // The map lists a record under each alias too; only the entry under its own name is shown.
        if (record->aliases.count(name))
            continue;
        if (record->help)
            text += "\t" + name + ":" + std::string(width - characterCount(name), ' ') + "   "
                    + *record->help + "\n";
        else
            text += "\t" + name + "\n";
        // Options start at width + 8 behind the tab, four columns to the right of the help text at
        // width + 4.
        for (const auto &option : record->options)
            text += "\t" + std::string(width, ' ') + "     " + "   " + option + "\n";
    }
    write(text);
}

void QMCLIApplication::setInputEnabled(bool enabled)
{
    if (enabled)
        enableInput();
    else
        disableInput();
}

bool QMCLIApplication::disableInput()
{
    // fetch_add() gives the old count, so only the step from 0 to 1 switches the source off;
    // nested calls just count.
    if (m_inputDisabled.fetch_add(1) + 1 != 1)
        return false;
    if (m_inputSource)
        RunLoop::main().setEnabled(*m_inputSource, false);
    return true;
}

bool QMCLIApplication::enableInput()
{
    // What was typed while input was off is dropped, before the count can
    // reach zero: from then on a prompt may be shown, and a line typed after
    // it must stay. Bytes that came in while a line was being read are the
    // next line's.
    if (m_inputDisabled.load() <= 1 && m_readDepth == 0)
        discardPendingInput();
    int64_t now = m_inputDisabled.fetch_sub(1) - 1;
    if (now > 0)
        return false;
    // An enable without a matching disable is put back to 0, so that it does not cancel the next
    // disableInput().
    if (now < 0) {
        m_inputDisabled.store(0);
        now = 0;
    }
    if (m_inputSource)
        RunLoop::main().setEnabled(*m_inputSource, true);
    else if (m_plainInput)
        Queue::main().async([this] { readCallback(); });
    // The empty text is only a carrier for the prompt. It must come after the count has reached 0,
    // as writeData() leaves the prompt out while input is off.
    if (prompt())
        write("");
    return now == 0;
}

std::optional<std::string> QMCLIApplication::prompt() const
{
    std::lock_guard lock(m_promptMutex);
    return m_prompt;
}

void QMCLIApplication::setPrompt(std::optional<std::string> prompt)
{
    std::lock_guard lock(m_promptMutex);
    m_prompt = std::move(prompt);
}

void QMCLIApplication::discardPendingInput()
{
    if (::isatty(0) == 1)
        ::tcflush(0, TCIFLUSH);
}

void QMCLIApplication::readCallback()
{
    guardedNamed("-[QMCLIApplication readCallback]", 3, [this] {
        // A callback queued earlier may arrive after input was switched off.
        if (!inputEnabled())
            return;
        if (!m_plainInput) {
            // A zero timeout only asks: the bytes behind this event may have been flushed or read
            // by a question since, and read() could then block the main thread.
            pollfd p{0, POLLIN, 0};
            int ready;
            while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
            }
            if (ready <= 0)
                return;
        }
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        if (n > 0) {
            dataReceived(std::string(buffer, size_t(n)));
            if (m_plainInput && inputEnabled())
                Queue::main().async([this] { readCallback(); });
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // Zero bytes mean end of file. EAGAIN only means nothing is there yet, so reading goes
            // on later; other errors end input as well.
            endOfInput();
        }
    });
}

void QMCLIApplication::stopReadingInput()
{
    if (m_inputSource)
        RunLoop::main().remove(*m_inputSource);
    m_inputSource.reset();
    m_plainInput = false;
}

void QMCLIApplication::endOfInput()
{
    stopReadingInput();
    terminate(0);
}

void QMCLIApplication::applicationDidFinishLaunching()
{
    registerCommand("quit",
                    Command{"quit", "", [this](const auto &) { terminate(0); }, {"exit"}, {}, {}});
    registerCommand(
        "help",
        Command{"help", "", [this](const auto &) { help(); }, {"?"}, {}, "Display this help."});
    auto source = RunLoop::main().addFd(0, FdEvent::Readable, [this](unsigned) { readCallback(); });
    if (source) {
        m_inputSource = *source;
        // Input was off already when the source was made, so the count has to be applied to it
        // here.
        if (!inputEnabled())
            RunLoop::main().setEnabled(*m_inputSource, false);
    } else {
        // A file or /dev/null: read it while input is on.
        m_plainInput = true;
    }
    KRApplication::applicationDidFinishLaunching();
    // Input has been off since the console was made. It comes on once the
    // whole launch (a subclass's part included) has run: what was typed
    // before is dropped, then the first prompt follows the launch's output.
    Queue::main().async([this] { enableInput(); });
}

void QMCLIApplication::terminate(int status)
{
    if (!RunLoop::isMainThread()) {
        KRApplication::terminate(status);
        return;
    }
    disableInput();
    // The newline below bypasses the queue, so the queued output has to be finished first.
    waitForOutput();
    if (::isatty(0) == 1)
        writeAll(0, "\n");
    KRApplication::terminate(status);
}

int QMCLIApplication::askUntilAnswered(const std::string &message,
                                       const std::string &defaultButton,
                                       const std::string &alternateButton,
                                       const std::string &otherButton)
{
    disableInput();
    std::string choices;
    // Shown in the order other, alternate, default, for example "Cancel / No / Yes"; empty buttons
    // are left out.
    for (const std::string *button : {&otherButton, &alternateButton, &defaultButton}) {
        if (button->empty())
            continue;
        if (!choices.empty())
            choices += " / ";
        choices += *button;
    }
    int answer = 1;
    while (true) {
        // The question stays on its line: the answer is typed behind it.
        output().group.async(output().queue, [message, choices] {
            writeAll(1, message + "\n " + choices + ": ");
            output().lastInPlace = 0;
        });
        waitForOutput();
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            answer = 1; // nobody can answer: the default
            break;
        }
        std::string reply(buffer, size_t(n));
        if (!validUTF8(reply)) {
            answer = 1;
            break;
        }
        reply.erase(std::remove(reply.begin(), reply.end(), '\n'), reply.end());
        reply.erase(std::remove(reply.begin(), reply.end(), '\r'), reply.end());
        const std::string said = lower(reply);
        // Labels match whole and without regard to ASCII case, so "yes" picks "Yes". The default
        // is tested first and wins if two labels are alike; a reply that fits none asks again.
        if (!defaultButton.empty() && said == lower(defaultButton)) {
            answer = 1;
            break;
        }
        if (!alternateButton.empty() && said == lower(alternateButton)) {
            answer = 0;
            break;
        }
        if (!otherButton.empty() && said == lower(otherButton)) {
            answer = -1;
            break;
        }
    }
    // The loop is left by break and not by return, so this call balances the disableInput() above.
    enableInput();
    return answer;
}

int QMCLIApplication::alertWithTitle(const std::string &,
                                     const std::string &message,
                                     const std::string &defaultButton,
                                     const std::string &alternateButton,
                                     const std::string &otherButton)
{
    // The title is not shown. The answer is 1 for default, 0 for alternate and -1 for other.
    return askUntilAnswered(message, defaultButton, alternateButton, otherButton);
}

int QMCLIApplication::criticalAlertWithTitle(const std::string &,
                                             const std::string &message,
                                             const std::string &defaultButton,
                                             const std::string &alternateButton,
                                             const std::string &otherButton)
{
    return askUntilAnswered(message, defaultButton, alternateButton, otherButton);
}

int QMCLIApplication::alertWithTitle(const std::string &,
                                     const std::string &message,
                                     const std::string &)
{
    // With one button there is nothing to ask: no reply is read here, and the answer after the
    // pause is 1.
    log(message);
    waitInEventLoopFor(oneButtonPause);
    return 1;
}

int QMCLIApplication::criticalAlertWithTitle(const std::string &,
                                             const std::string &message,
                                             const std::string &)
{
    log(message);
    waitInEventLoopFor(oneButtonPause);
    return 1;
}

} // namespace kr::shell
