/*
 * Answers whether a named process runs, asking the daemon when it can be reached and the local
 * query otherwise, and can register itself as the application's query.
 */
#include "media/daemonclient/helperprocessquery.h"

#include "framework/product/krapplication.h"
#include "media/daemonclient/helperlaunch.h"
#include "media/daemonclient/helperproxy.h"

namespace kr {

HelperProcessQuery::HelperProcessQuery(std::shared_ptr<ProcessQuery> local)
    : m_local(local ? std::move(local) : std::make_shared<ProcProcessQuery>())
{}

bool HelperProcessQuery::isProcessRunning(const std::string &name)
{
    // Both are needed: the proxy object outlives its connections, and without one its call() would
    // answer no instead of falling back.
    auto proxy = KRHelperProxy::sharedHelperProxy();
    if (proxy && helperRootProxy())
        return proxy->call("isProcessRunning:", {Value(name)}).toBool(false);
    return m_local->isProcessRunning(name);
}

void installHelperProcessQuery()
{
    KRApplication::setProcessQuery(std::make_shared<HelperProcessQuery>());
}

} // namespace kr
