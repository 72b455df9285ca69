#pragma once

// The process watcher's question asked of the daemon: while a daemon
// connection exists, "isProcessRunning:" through the shared helper proxy (the
// daemon, as root, sees every user's processes; a failed call answers no);
// without one, the in-process query answers (by default /proc of this
// process's view).
//
// installHelperProcessQuery() makes it the application's process query;
// KRHelperProxy::initWithPath installs it when no query was set, so every
// front end's watcher asks the daemon once connected.
//
// Threads: any (the watcher asks from its own thread).

#include "framework/product/processquery.h"

#include <memory>

namespace kr {

class HelperProcessQuery : public ProcessQuery
{
public:
    explicit HelperProcessQuery(std::shared_ptr<ProcessQuery> local = nullptr);
    bool isProcessRunning(const std::string &name) override;

private:
    std::shared_ptr<ProcessQuery> m_local;
};

void installHelperProcessQuery();

} // namespace kr
