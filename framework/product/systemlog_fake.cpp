/*
 * Keeps each line with its priority under a mutex and hands out copies, so tests can read while
 * other threads write.
 */
#include "framework/product/systemlog.h"

namespace kr {

void SystemLogFake::write(int priority, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    m_lines.push_back({priority, std::string(text)});
}

std::vector<SystemLogFake::Line> SystemLogFake::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void SystemLogFake::clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

} // namespace kr
