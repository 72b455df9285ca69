#pragma once

// Runs Qt's events and the main queue until `done` or the limit: how the
// space-recovery tests wait for what the pane, its tabs and the daemon do.

#include "platform/runloop.h"

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace kr::app::test::recoverspace {

inline bool pumpEventsUntil(const std::function<bool()> &done,
                            std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        RunLoop::main().runOnce(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kr::app::test::recoverspace
