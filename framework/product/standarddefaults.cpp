/*
 * Keeps the process's one Defaults object behind a mutex and makes it on first request. Callers
 * get shared ownership, so an object already handed out stays valid after a replacement.
 */
#include "framework/product/standarddefaults.h"

#include "framework/bundleinfo.h"

#include <mutex>

namespace kr {

namespace {

struct Holder
{
    std::mutex mutex;
    std::shared_ptr<Defaults> defaults;
};

Holder &holder()
{
    static Holder *h = new Holder; // lives until exit
    return *h;
}

} // namespace

std::shared_ptr<Defaults> standardUserDefaults()
{
    std::lock_guard lock(holder().mutex);
    // Tested under the lock, so that two first callers get the same object.
    if (!holder().defaults) {
        std::string domain;
        if (auto bundle = QMBundleInfo::mainBundle())
            domain = bundle->bundleIdentifier();
        if (!Defaults::isValidDomain(domain))
            domain = "com.quenmoor.Korvane";
        holder().defaults = std::make_shared<Defaults>(domain);
    }
    return holder().defaults;
}

void setStandardUserDefaults(std::shared_ptr<Defaults> defaults)
{
    std::lock_guard lock(holder().mutex);
    holder().defaults = std::move(defaults);
}

} // namespace kr
