/*
 * Layers unsaved changes over the values of a file and those over registered defaults, all guarded
 * by one mutex. Reads compare the file's stamp with the last one seen and load it again only when
 * it differs. synchronize() adds a lock between processes, merges the unsaved changes into a fresh
 * read and writes the result back. Functions ending in Locked expect the caller to hold m_mutex,
 * which is not recursive.
 */
#include "platform/defaults.h"

#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

std::string folderFor(const std::string &folder)
{
    return folder.empty() ? paths::preferencesFolder() : folder;
}

// Reads a domain file: nullopt when it is missing, an Error when it cannot
// be read or is not a dictionary property list.
Result<std::optional<Value::Dictionary>> loadDomainFile(const std::string &path)
{
    // Only ENOENT counts as a missing file; other read failures are passed on, and a decoding
    // error gets the path added so that it names the file.
    Result<std::string> text = readFileText(path);
    if (!text) {
        if (text.error().isPosix(ENOENT))
            return std::optional<Value::Dictionary>();
        return text.error();
    }
    Result<Value> root = decodePlist(*text);
    if (!root) {
        Error e = root.error();
        e.where = path;
        return e;
    }
    if (!root->isDictionary())
        return Error::posix(EINVAL, "Settings file does not hold a dictionary.", path);
    return std::optional<Value::Dictionary>(std::move(root->asDictionary()));
}

} // namespace

// Members are initialized in the order the class declares them, and m_path is built from m_domain
// and m_folder, so those two must stay declared ahead of it.
Defaults::Defaults(std::string domain, std::string folder)
    : m_domain(std::move(domain))
    , m_folder(folderFor(folder))
    , m_path(paths::join(m_folder, m_domain + ".plist"))
    , m_valid(isValidDomain(m_domain))
{}

Defaults::~Defaults()
{
    // synchronize() takes m_mutex itself, so the lock is released before the call. A failure to
    // save has nowhere to go from a destructor and is dropped.
    bool pending;
    {
        std::lock_guard lock(m_mutex);
        pending = !m_pending.empty();
    }
    if (pending)
        (void) synchronize();
}

bool Defaults::isValidDomain(std::string_view domain)
{
    // Without a slash the name cannot lead out of the folder, and the leading dot rule excludes
    // "..". With ".plist.lock" added, 200 bytes become 211, below the usual limit of 255 for a
    // file name.
    return !domain.empty() && domain.size() <= 200 && domain.front() != '.'
           && domain.find('/') == std::string_view::npos
           && domain.find('\0') == std::string_view::npos;
}

void Defaults::registerDefaults(const Value::Dictionary &values)
{
    std::lock_guard lock(m_mutex);
    for (const auto &[key, value] : values)
        m_registered.insert_or_assign(key, value);
}

void Defaults::refreshLocked() const
{
    if (!m_valid)
        return;
    // A missing file keeps the default stamp, so its absence is remembered like any other state.
    // The inode helps to notice a file replaced by rename even when size and time are equal.
    FileStamp stamp;
    struct stat st;
    if (::stat(m_path.c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    if (m_stamp && *m_stamp == stamp)
        return;
    // The stamp was taken before the file is read. If the file is replaced in between, the next
    // comparison differs and it is read again.
    m_stamp = stamp;
    m_stored.clear();
    if (!stamp.exists)
        return;
    // A file that fails to load leaves m_stored empty, and the stamp already set keeps it from
    // being parsed again until it changes.
    auto loaded = loadDomainFile(m_path);
    if (loaded && *loaded)
        m_stored = std::move(**loaded);
}

Value Defaults::value(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    // A pending value answers without touching the disk; a key with no pending entry costs a
    // stat() on each read.
    auto p = m_pending.find(key);
    if (p != m_pending.end() && p->second)
        return *p->second;
    // A removal waiting to be saved hides the stored value, not the
    // registered one.
    if (p == m_pending.end()) {
        refreshLocked();
        if (auto s = m_stored.find(key); s != m_stored.end())
            return s->second;
    }
    if (auto r = m_registered.find(key); r != m_registered.end())
        return r->second;
    return Value();
}

std::string Defaults::string(std::string_view key, std::string fallback) const
{
    return value(key).toString(std::move(fallback));
}

int64_t Defaults::integer(std::string_view key, int64_t fallback) const
{
    // The cast cuts off the fraction: 2.9 reads as 2 and -2.9 as -2.
    Value v = value(key);
    // Settings written by hand may hold a real where an integer is read.
    if (v.isReal())
        return int64_t(v.toReal());
    return v.toInt64(fallback);
}

double Defaults::real(std::string_view key, double fallback) const
{
    return value(key).toReal(fallback);
}

bool Defaults::boolean(std::string_view key, bool fallback) const
{
    return value(key).toBool(fallback);
}

Value::Data Defaults::data(std::string_view key) const
{
    return value(key).toData();
}

Value::Array Defaults::array(std::string_view key) const
{
    return value(key).asArray();
}

Value::Dictionary Defaults::dictionary(std::string_view key) const
{
    return value(key).asDictionary();
}

void Defaults::set(std::string_view key, Value value)
{
    std::lock_guard lock(m_mutex);
    // A removal is kept as an entry of its own, because the next save must still erase the key
    // from the file's values.
    if (value.isNull())
        m_pending.insert_or_assign(std::string(key), std::nullopt);
    else
        m_pending.insert_or_assign(std::string(key), std::move(value));
}

void Defaults::remove(std::string_view key)
{
    set(key, Value());
}

// Works on a copy, so m_stored keeps matching the file. Stored {a: 1, b: 2} with pending {b:
// removed, c: 3} gives {a: 1, c: 3}. Callers refresh first.
Value::Dictionary Defaults::mergedLocked() const
{
    Value::Dictionary merged = m_stored;
    for (const auto &[key, change] : m_pending) {
        if (change)
            merged.insert_or_assign(key, *change);
        else
            merged.erase(key);
    }
    return merged;
}

Value::Dictionary Defaults::persistentDomain() const
{
    std::lock_guard lock(m_mutex);
    refreshLocked();
    return mergedLocked();
}

Value::Dictionary Defaults::dictionaryRepresentation() const
{
    std::lock_guard lock(m_mutex);
    refreshLocked();
    // A key with a pending removal is absent from the merged values and so keeps its registered
    // default here, just as value() answers it.
    Value::Dictionary all = m_registered;
    for (auto &[key, value] : mergedLocked())
        all.insert_or_assign(key, std::move(value));
    return all;
}

Status Defaults::synchronize()
{
    std::lock_guard lock(m_mutex);
    if (!m_valid)
        return Error::posix(EINVAL, "Not a valid settings domain name.", m_domain);
    if (Status s = makeDirectories(m_folder, 0700); !s)
        return s;

    // The lock file lives beside the settings file and is never removed, so
    // every process locks the same inode.
    Result<UniqueFd> lockFd = openFile(m_path + ".lock", O_RDWR | O_CREAT, 0600);
    if (!lockFd)
        return lockFd.error();
    int rc;
    // A signal can interrupt the wait for the lock, which is then tried again. The lock lasts
    // until the descriptor is closed, so lockFd has to stay open until the file is replaced.
    do {
        rc = ::flock(lockFd->get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return Error::fromErrno("Could not lock the settings file.", m_path + ".lock");

    // Under the lock: start from what is on disk now.
    m_stamp.reset();
    // With the stamp gone, the file is read even if its metadata looks unchanged. When nothing is
    // pending this refresh is the whole work and no file is written.
    refreshLocked();
    if (m_pending.empty())
        return {};

    Value::Dictionary merged = mergedLocked();
    Result<std::string> xml = encodeXmlPlist(Value(merged));
    if (!xml) {
        Error e = xml.error();
        e.where = m_path;
        return e;
    }
    if (Status s = writeFileAtomic(m_path, *xml, 0600); !s)
        return s;
    // Changes are dropped only after the write succeeded; on the error paths above they stay
    // pending for the next attempt. The reload then makes m_stored match the new file.
    m_pending.clear();
    m_stamp.reset();
    refreshLocked();
    return {};
}

// Takes no lock, relying on saves replacing the file as a whole. Unlike refreshLocked(), it
// reports a file that cannot be loaded as an error.
Result<Value::Dictionary> Defaults::readDomain(std::string_view domain, std::string folder)
{
    if (!isValidDomain(domain))
        return Error::posix(EINVAL, "Not a valid settings domain name.", std::string(domain));
    const std::string path = paths::join(folderFor(folder), std::string(domain) + ".plist");
    auto loaded = loadDomainFile(path);
    if (!loaded)
        return loaded.error();
    return loaded->value_or(Value::Dictionary());
}

// An instance that still has unsaved changes writes the file anew at its next save, holding those
// changes alone.
Status Defaults::removePersistentDomain(std::string_view domain, std::string folder)
{
    if (!isValidDomain(domain))
        return Error::posix(EINVAL, "Not a valid settings domain name.", std::string(domain));
    const std::string dir = folderFor(folder);
    const std::string path = paths::join(dir, std::string(domain) + ".plist");
    Result<UniqueFd> lockFd = openFile(path + ".lock", O_RDWR | O_CREAT, 0600);
    if (!lockFd)
        return lockFd.error();
    int rc;
    do {
        rc = ::flock(lockFd->get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return Error::fromErrno("Could not lock the settings file.", path + ".lock");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Error::fromErrno("Could not remove the settings file.", path);
    return {};
}

} // namespace kr
