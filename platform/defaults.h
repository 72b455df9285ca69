#pragma once

// Defaults: the settings of one preference domain ("com.quenmoor.Korvane"),
// kept as one XML property list, <preferencesFolder>/<domain>.plist.
//
// A read answers, in order: a change made here and not yet saved, the value
// in the file (re-read when the file changed on disk), then the registered
// default; a removed key reads as its registered default. Changes stay in memory until synchronize(), which takes the
// domain's advisory lock (flock on "<domain>.plist.lock" beside the file),
// re-reads the file, applies this instance's changes key by key over it and
// replaces the file atomically (temporary file + rename). Other processes'
// changes to other keys are kept. The destructor saves pending changes.
//
// A domain name is one path component: not empty, no "/", not starting
// with "."; an instance for any other name keeps its values in memory only
// and synchronize() answers EINVAL. A file that is not a dictionary plist
// reads as empty and is replaced at the next save.
//
// Thread rules: every member may be called from any thread.

#include "platform/error.h"
#include "platform/value.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kr {

class Defaults
{
public:
    // The domain's file in paths::preferencesFolder(), or in `folder` when
    // given (tests, other users' folders).
    explicit Defaults(std::string domain, std::string folder = {});
    ~Defaults();
    Defaults(const Defaults &) = delete;
    Defaults &operator=(const Defaults &) = delete;

    static bool isValidDomain(std::string_view domain);

    const std::string &domain() const { return m_domain; }
    const std::string &path() const { return m_path; }

    // The layer under the stored values; merges into what was registered.
    void registerDefaults(const Value::Dictionary &values);

    // Null when the key has no value in any layer.
    Value value(std::string_view key) const;
    bool contains(std::string_view key) const { return !value(key).isNull(); }
    std::string string(std::string_view key, std::string fallback = {}) const;
    int64_t integer(std::string_view key, int64_t fallback = 0) const;
    double real(std::string_view key, double fallback = 0) const;
    bool boolean(std::string_view key, bool fallback = false) const;
    Value::Data data(std::string_view key) const;
    Value::Array array(std::string_view key) const;
    Value::Dictionary dictionary(std::string_view key) const;

    // A Null value removes the key, as remove() does.
    void set(std::string_view key, Value value);
    void remove(std::string_view key);

    // Every key of every layer with the value a read answers.
    Value::Dictionary dictionaryRepresentation() const;
    // Only what the file holds plus unsaved changes (no registered layer).
    Value::Dictionary persistentDomain() const;

    // Saves pending changes and picks up changes made by others.
    Status synchronize();

    // Another domain's stored values (its file only), e.g. the agent reading
    // the application's settings. A missing file answers an empty
    // dictionary.
    static Result<Value::Dictionary> readDomain(std::string_view domain, std::string folder = {});
    // Removes a domain's stored file (under its lock); instances over it
    // read it as empty from then on. A missing file is no error.
    static Status removePersistentDomain(std::string_view domain, std::string folder = {});

private:
    void refreshLocked() const;
    Value::Dictionary mergedLocked() const;

    const std::string m_domain;
    const std::string m_folder;
    const std::string m_path;
    const bool m_valid;

    mutable std::mutex m_mutex;
    Value::Dictionary m_registered;
    // Unsaved changes: a value, or nullopt for a removal.
    std::map<std::string, std::optional<Value>, std::less<>> m_pending;
    // The file as last read, and how to tell that it changed.
    mutable Value::Dictionary m_stored;
    struct FileStamp
    {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t mtimeNs = 0;
        bool operator==(const FileStamp &) const = default;
    };
    mutable std::optional<FileStamp> m_stamp;
};

} // namespace kr
