/*
 * Keeps one process-wide hook and counter; a beep raises the count before it runs the hook, so the
 * hook already sees itself counted.
 */
#include "uikit/beep.h"

#include <QApplication>

namespace kr::ui {

namespace {

std::function<void()> &hook()
{
    static std::function<void()> s_hook;
    return s_hook;
}

uint64_t s_count = 0;

} // namespace

void systemBeep()
{
    ++s_count;
    if (hook())
        hook()();
    else
        QApplication::beep();
}

void setBeepHook(std::function<void()> h)
{
    hook() = std::move(h);
}

uint64_t beepCount()
{
    return s_count;
}

} // namespace kr::ui
