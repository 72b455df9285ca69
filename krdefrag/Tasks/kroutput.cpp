#include "krdefrag/Tasks/kroutput.h"

#include <cerrno>

#include <unistd.h>

namespace {

std::recursive_mutex g_lock;
std::function<void(std::string_view)> g_sink;

void writeFd(std::string_view text)
{
    const char *p = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return; // the reader went away; nothing else to tell
        }
        p += w;
        n -= size_t(w);
    }
}

} // namespace

std::recursive_mutex &KROutput::lock()
{
    return g_lock;
}

void KROutput::writeLocked(std::string_view text)
{
    std::lock_guard l(g_lock);
    if (!g_sink) {
        writeFd(text);
        return;
    }
    // A sink gets the text a line (or a piece of one) at a time.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const size_t n = end == std::string_view::npos ? text.size() : end + 1;
        g_sink(text.substr(0, n));
        text.remove_prefix(n);
    }
}

void KROutput::writeLine(std::string_view line)
{
    std::string s;
    s.reserve(line.size() + 1);
    s.append(line);
    s += '\n';
    writeLocked(s);
}

void KROutput::setSink(std::function<void(std::string_view)> sink)
{
    std::lock_guard l(g_lock);
    g_sink = std::move(sink);
}
