#pragma once

// The software update of the main application, as the front ends see it:
// an updater for a host bundle with an automatic-check switch, and the
// questions it asks its delegate about feed items. No updater is linked by
// default; a build that has one installs its factory. The agent's set-up
// ends silently without one.
//
// Threads: main thread.

#include "platform/value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// One item of the update feed.
struct UpdateItem
{
    std::string version;        // compared, newest first
    std::string displayVersion; // shown
    Value::Dictionary info;     // the rest of the item
};

class UpdaterDelegate
{
public:
    virtual ~UpdaterDelegate() = default;
    virtual bool shouldPromptForPermissionToCheck() { return false; }
    // Whether `item` may be offered for the bundle at `hostBundle`.
    virtual bool itemIsValid(const UpdateItem &item, const std::string &hostBundle) = 0;
    // The update to offer among `items`; none offers nothing.
    virtual std::optional<UpdateItem> bestValidUpdate(const std::vector<UpdateItem> &items,
                                                      const std::string &hostBundle)
        = 0;
};

class Updater
{
public:
    virtual ~Updater() = default;
    virtual std::string hostBundle() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
    virtual void setSendsSystemProfile(bool on) = 0;
    virtual void checkForUpdates() = 0;
};

using UpdaterFactory = std::function<std::unique_ptr<Updater>(const std::string &hostBundle,
                                                              UpdaterDelegate *delegate)>;
// The updater linked into the program; none by default.
void setUpdaterFactory(UpdaterFactory factory);
std::unique_ptr<Updater> makeUpdater(const std::string &hostBundle, UpdaterDelegate *delegate);

// Orders version texts component by component, numbers by value: negative
// when `a` is older than `b`, 0 when equal, positive when newer.
int compareVersionTexts(const std::string &a, const std::string &b);

// The automatic-check switch from the main application's settings: YES
// unless "BBNetUpdateDontAskConnect" holds a value with a boolean reading,
// which then decides.
bool automaticUpdateChecksFrom(const Value::Dictionary &mainSettings);

} // namespace kr
