/*
 * Looks users and groups up through the C library's reentrant calls, giving each call a buffer of
 * its own. A failed call and a name or ID that isn't found both come back as nullopt. One shared
 * instance serves every caller of system().
 */
#include "vedur/userdatabase.h"

#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace kr {

namespace {

// Copies the strings out of `pw`, which point into the caller's buffer, so it must run before that
// buffer goes away.
std::optional<QMUserRecord> record(const passwd *pw)
{
    if (!pw)
        return std::nullopt;
    return QMUserRecord{pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir ? pw->pw_dir : ""};
}

class SystemUserDatabase : public QMUserDatabase
{
public:
    std::optional<QMUserRecord> userNamed(const std::string &name) const override
    {
        std::vector<char> buffer(4096);
        passwd pw{}, *found = nullptr;
        if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0)
            return std::nullopt;
        return record(found);
    }
    std::optional<QMUserRecord> userWithID(uid_t uid) const override
    {
        std::vector<char> buffer(4096);
        passwd pw{}, *found = nullptr;
        if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0)
            return std::nullopt;
        return record(found);
    }
    std::optional<gid_t> groupNamed(const std::string &name) const override
    {
        std::vector<char> buffer(16384);
        group gr{}, *found = nullptr;
        // A return of 0 with `found` still null means there is no such group, so both are tested.
        if (::getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::nullopt;
        return found->gr_gid;
    }
};

} // namespace

std::shared_ptr<QMUserDatabase> QMUserDatabase::system()
{
    static auto db = std::make_shared<SystemUserDatabase>();
    return db;
}

} // namespace kr
