#pragma once

// Users and groups as the installer helper sees them: the system's database
// (getpwnam, getgrnam), or two files in the passwd and group formats for
// tests (a fake home folder for a peer, names the machine does not have).

#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace kr {

struct QMUserRecord
{
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

class QMUserDatabase
{
public:
    virtual ~QMUserDatabase() = default;
    virtual std::optional<QMUserRecord> userNamed(const std::string &name) const = 0;
    virtual std::optional<QMUserRecord> userWithID(uid_t uid) const = 0;
    virtual std::optional<gid_t> groupNamed(const std::string &name) const = 0;

    // The system's database.
    static std::shared_ptr<QMUserDatabase> system();
    // Reads `passwdFile` and `groupFile` (either may be missing) once.
    static std::shared_ptr<QMUserDatabase> fromFiles(const std::string &passwdFile,
                                                     const std::string &groupFile);
};

} // namespace kr
