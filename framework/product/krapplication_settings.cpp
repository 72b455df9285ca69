// External settings, action playlists and tool selections of KRApplication.

#include "framework/product/krapplication.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

// Settings and playlists are small; a larger file is not one of them.
constexpr off_t kMaxProductFile = 16 << 20;

struct FileRules
{
    bool followLinks = true;
    // Only root's own file, which neither group nor others may change.
    bool rootOwnedOnly = false;
};

// The property-list dictionary in a regular file; none for anything else.
std::optional<Value::Dictionary> readDictionaryFile(const std::string &path, FileRules rules)
{
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    if (!rules.followLinks)
        flags |= O_NOFOLLOW;
    auto fd = openFile(path, flags);
    if (!fd)
        return std::nullopt;
    struct stat st
    {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxProductFile)
        return std::nullopt;
    if (rules.rootOwnedOnly && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
        return std::nullopt;
    std::string bytes(size_t(st.st_size), '\0');
    auto n = readFull(fd->get(), bytes.data(), bytes.size());
    if (!n)
        return std::nullopt;
    bytes.resize(*n);
    auto value = decodePlist(bytes);
    if (!value || !value->isDictionary())
        return std::nullopt;
    return std::move(value->asDictionary());
}

} // namespace

// --- External settings ------------------------------------------------------

std::optional<Value::Dictionary> KRApplication::externalResources()
{
    auto app = korvanePath();
    const std::string id = korvaneID();
    if (!app || id.empty() || id.find('/') != std::string::npos)
        return std::nullopt;
    const std::string file = paths::join(paths::dirName(*app), id + ".plist");
    auto settings = readDictionaryFile(file, {});
    if (!settings)
        return std::nullopt;
    return pruneResources(*settings);
}

Value::Dictionary KRApplication::pruneResources(const Value::Dictionary &settings)
{
    Value::Dictionary pruned = settings;
    for (const char *key : kPrunedResourceKeys)
        pruned.erase(std::string(key));
    return pruned;
}

Value::Dictionary KRApplication::stripResources(const Value::Dictionary &settings)
{
    Value::Dictionary stripped = pruneResources(settings);
    stripped.erase(std::string("cfgData"));
    for (const auto &[key, value] : settings) {
        if (key.starts_with("NS"))
            stripped.erase(key);
    }
    return stripped;
}

// --- Action playlists -------------------------------------------------------

std::optional<Value::Dictionary> KRApplication::loadActionPlaylist(const std::string &path)
{
    // Root plays what the file says in the minimal environment: a file in a
    // shared folder such as /tmp that another user planted or may change is
    // not the main application's.
    FileRules rules;
    if (::geteuid() == 0) {
        rules.followLinks = false;
        rules.rootOwnedOnly = true;
    }
    return readDictionaryFile(path, rules);
}

bool KRApplication::saveActionPlaylist(const Value::Dictionary &playlist, const std::string &path)
{
    Value copy(playlist);
    copy.remove("description");
    auto bytes = encodeXmlPlist(copy);
    if (!bytes)
        return false;
    // Written to a new temporary file beside it and renamed into place: a
    // link planted at `path` is replaced, never followed.
    return writeFileAtomic(path, *bytes, 0600).ok();
}

bool KRApplication::playbackActionPlaylist(const Value::Dictionary &playlist)
{
    auto actions = playlist.find("actions");
    auto pid = playlist.find("pid");
    if (actions == playlist.end() || !actions->second.isArray() || pid == playlist.end())
        return false;
    // The playlist's identifier names the entry that carries the playlist.
    const std::string pidKey = pid->second.toString();
    for (const Value &item : actions->second.asArray()) {
        Value::Dictionary action;
        if (item.isString()) {
            action["action"] = item;
        } else if (item.isDictionary()) {
            action = item.asDictionary();
        } else {
            continue;
        }
        action["pid"] = pid->second;
        action[pidKey] = Value(playlist);
        try {
            actionHandler(action);
        } catch (...) {
            QMLogCaughtException("-[KRApplication playbackActionPlaylist:]", 588);
        }
    }
    return true;
}

void KRApplication::actionHandler(const Value::Dictionary &) {}

// --- Tool selections --------------------------------------------------------

std::optional<Value::Dictionary>
KRApplication::toolSelectionWithID(const std::optional<std::string> &id,
                                   const ToolResource &resource)
{
    if (!id)
        return std::nullopt;
    Value::Dictionary selection{{"ID", Value(*id)}};
    if (const auto *medium = std::get_if<std::shared_ptr<const ProductMedium>>(&resource)) {
        if (*medium) {
            selection["dev"] = Value((*medium)->bsdName());
            selection["deviceID"] = Value((*medium)->persistentID());
        }
    } else if (const auto *path = std::get_if<std::string>(&resource)) {
        selection["path"] = Value(*path);
    } else if (const auto *url = std::get_if<ToolResourceURL>(&resource)) {
        if (auto filePath = pathFromFileURL(url->url))
            selection["path"] = Value(*filePath);
    }
    return selection;
}

} // namespace kr
