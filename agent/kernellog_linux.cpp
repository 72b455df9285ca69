/*
 * Reads new kernel messages from /dev/kmsg or the systemd journal behind one interface. A caller
 * opens a source, which places it behind the existing messages, and then calls wait() repeatedly;
 * each call sleeps in poll() on the source and the caller's wake descriptor and appends the text
 * of what arrived. A source that fails closes itself and has to be opened again before the next
 * wait(). Records of /dev/kmsg are cut and decoded to plain text, while the journal hands over its
 * message field.
 */
#include "agent/kernellog.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace kr::agent {

namespace {

// A read of /dev/kmsg returns one whole record and fails with EINVAL if the buffer is too small
// for it, so this must not be lowered.
constexpr size_t kRecordBytes = 8192;

// Waits for `fd` or `wakeFd`; 1 source ready, 0 woken, -1 error.
int waitFor(int fd, short events, int wakeFd, int timeoutMs = -1)
{
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeoutMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Looked at first, so a wake-up wins when both are ready; the messages stay unread for the
        // next call. The wake descriptor is not emptied here.
        if (fds[1].revents)
            return 0;
        if (fds[0].revents & (POLLERR | POLLNVAL))
            return -1;
        // A timeout ends here as well and counts as ready, which lets the journal do its periodic
        // processing.
        return 1;
    }
}

class KmsgSource : public KernelLogSource
{
public:
    explicit KmsgSource(std::string path)
        : m_path(std::move(path))
    {}
    ~KmsgSource() override { close(); }
    std::string path() const override { return m_path; }
    bool open() override
    {
        close();
        // Non-blocking, because wait() reads until EAGAIN; a blocking read would hang there and no
        // longer notice the wake descriptor.
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        ::lseek(m_fd, 0, SEEK_END);
        return true;
    }
    WaitResult wait(int wakeFd, std::vector<std::string> &lines) override
    {
        const int ready = waitFor(m_fd, POLLIN, wakeFd);
        if (ready == 0)
            return WaitResult::Interrupted;
        if (ready < 0) {
            close();
            return WaitResult::Failed;
        }
        char buffer[kRecordBytes];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                lines.push_back(kmsgRecordText(std::string(buffer, size_t(n))));
                continue;
            }
            // The reader has been moved on to the oldest record still held, so reading simply
            // continues.
            if (n < 0 && errno == EPIPE)
                continue; // overwritten records
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return WaitResult::Lines;
            close();
            return WaitResult::Failed;
        }
    }
    void close() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

class JournalSource : public KernelLogSource
{
public:
    explicit JournalSource(std::string folder)
        : m_folder(std::move(folder))
    {}
    ~JournalSource() override { close(); }
    std::string path() const override
    {
        // For messages only; with an empty folder open() leaves it to the library to find the
        // journal.
        return m_folder.empty() ? std::string("/var/log/journal") : m_folder;
    }
    bool open() override
    {
        close();
        const int r = m_folder.empty() ? sd_journal_open(&m_journal, SD_JOURNAL_LOCAL_ONLY)
                                       : sd_journal_open_directory(&m_journal, m_folder.c_str(), 0);
        if (r < 0) {
            m_journal = nullptr;
            return false;
        }
        // The match comes before the seek, so that stepping back from the tail lands on the last
        // kernel entry and not on one of another transport.
        if (sd_journal_add_match(m_journal, "_TRANSPORT=kernel", 0) < 0
            || sd_journal_seek_tail(m_journal) < 0) {
            close();
            return false;
        }
        // Stand on the last entry, so that the next one read is new.
        (void) sd_journal_previous(m_journal);
        if (sd_journal_get_fd(m_journal) < 0) {
            close();
            return false;
        }
        return true;
    }
    WaitResult wait(int wakeFd, std::vector<std::string> &lines) override
    {
        // Entries may already be waiting before poll() is reached, so they are read first. The
        // wake descriptor is then looked at in a later call, once nothing is left to read.
        if (readNew(lines))
            return WaitResult::Lines;
        const int fd = sd_journal_get_fd(m_journal);
        const int events = sd_journal_get_events(m_journal);
        uint64_t timeout = 0;
        int timeoutMs = -1;
        if (sd_journal_get_timeout(m_journal, &timeout) >= 0 && timeout != uint64_t(-1)) {
            struct timespec now
            {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUs = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
            // The library gives a point in monotonic time in microseconds. The rest is rounded up,
            // so 1500 us become 2 ms and poll() does not return too early; a time already past
            // gives 0.
            timeoutMs = timeout > nowUs ? int((timeout - nowUs + 999) / 1000) : 0;
        }
        const int ready = waitFor(fd, short(events < 0 ? POLLIN : events), wakeFd, timeoutMs);
        if (ready == 0)
            return WaitResult::Interrupted;
        // Processing takes in the change notices, including added and removed files, and must come
        // before reading on. It may bring no new entry, so Lines can be returned with nothing
        // added.
        if (ready < 0 || sd_journal_process(m_journal) < 0) {
            close();
            return WaitResult::Failed;
        }
        readNew(lines);
        return WaitResult::Lines;
    }
    void close() override
    {
        if (m_journal)
            sd_journal_close(m_journal);
        m_journal = nullptr;
    }

private:
    bool readNew(std::vector<std::string> &lines)
    {
        bool any = false;
        while (sd_journal_next(m_journal) > 0) {
            const void *data = nullptr;
            size_t length = 0;
            if (sd_journal_get_data(m_journal, "MESSAGE", &data, &length) < 0)
                continue;
            // Copied at once, since the library's buffer is valid only until the next call and has
            // no closing zero.
            std::string field(static_cast<const char *>(data), length);
            // The data reads "MESSAGE=text"; cutting at the first '=' keeps later ones in the
            // text.
            lines.push_back(field.substr(field.find('=') + 1));
            any = true;
        }
        return any;
    }

    std::string m_folder;
    sd_journal *m_journal = nullptr;
};

} // namespace

std::string kmsgRecordText(const std::string &record)
{
    const size_t semicolon = record.find(';');
    std::string text = semicolon == std::string::npos ? record : record.substr(semicolon + 1);
    // Cut before decoding, so that a line feed written as \x0a inside the message is not taken for
    // the end of the text.
    const size_t newline = text.find('\n');
    if (newline != std::string::npos)
        text.erase(newline);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Each escape is decoded once: \x5cx41 gives a backslash followed by "x41", not "A". An
        // incomplete escape at the end is kept as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x'
            && std::isxdigit(static_cast<unsigned char>(text[i + 2]))
            && std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out.push_back(char(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::unique_ptr<KernelLogSource> makeKmsgSource(std::string path)
{
    return std::make_unique<KmsgSource>(std::move(path));
}

std::unique_ptr<KernelLogSource> makeJournalSource(std::string folder)
{
    return std::make_unique<JournalSource>(std::move(folder));
}

std::unique_ptr<KernelLogSource> makeKernelLogSource()
{
    struct stat st
    {};
    // Decided once, when the source is made; nothing is opened until the caller calls open().
    if (::stat("/run/systemd/journal/socket", &st) == 0)
        return makeJournalSource();
    return makeKmsgSource();
}

} // namespace kr::agent
