/*
 * Answers user and group lookups from text in the passwd and group formats. Both files are parsed
 * in the constructor and later lookups touch only memory, so edits made to the files afterwards
 * are not seen. A file that can't be read adds no entries, and a line that does not parse is
 * skipped without an error.
 */
#include "platform/fileio.h"
#include "vedur/userdatabase.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

namespace kr {

namespace {

// Empty fields in the middle are kept, so positions stay fixed, but an empty one after a final
// colon is not: "wheel:x:10:" gives three fields.
std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ':'))
        out.push_back(field);
    return out;
}

// Digits only, since strtoul itself would take a sign or leading spaces. `value` is left alone on
// false.
bool number(const std::string &text, unsigned long &value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return true;
}

class FileUserDatabase : public QMUserDatabase
{
public:
    FileUserDatabase(const std::string &passwdFile, const std::string &groupFile)
    {
        std::string line;
        if (Result<std::string> text = readFileText(passwdFile)) {
            std::istringstream in(*text);
            while (std::getline(in, line)) {
                const std::vector<std::string> f = fields(line);
                unsigned long uid = 0, gid = 0;
                // Six fields reach the home folder at f[5]; the shell after it may be absent.
                if (f.size() >= 6 && number(f[2], uid) && number(f[3], gid))
                    m_users.push_back({f[0], uid_t(uid), gid_t(gid), f[5]});
            }
        }
        if (Result<std::string> text = readFileText(groupFile)) {
            std::istringstream in(*text);
            while (std::getline(in, line)) {
                const std::vector<std::string> f = fields(line);
                unsigned long gid = 0;
                // For a repeated name emplace keeps the first entry, just as the scans over
                // m_users return the first match.
                if (f.size() >= 3 && number(f[2], gid))
                    m_groups.emplace(f[0], gid_t(gid));
            }
        }
    }
    std::optional<QMUserRecord> userNamed(const std::string &name) const override
    {
        for (const QMUserRecord &u : m_users)
            if (u.name == name)
                return u;
        return std::nullopt;
    }
    std::optional<QMUserRecord> userWithID(uid_t uid) const override
    {
        for (const QMUserRecord &u : m_users)
            if (u.uid == uid)
                return u;
        return std::nullopt;
    }
    std::optional<gid_t> groupNamed(const std::string &name) const override
    {
        auto it = m_groups.find(name);
        if (it == m_groups.end())
            return std::nullopt;
        return it->second;
    }

private:
    std::vector<QMUserRecord> m_users;
    std::map<std::string, gid_t> m_groups;
};

} // namespace

std::shared_ptr<QMUserDatabase> QMUserDatabase::fromFiles(const std::string &passwdFile,
                                                          const std::string &groupFile)
{
    return std::make_shared<FileUserDatabase>(passwdFile, groupFile);
}

} // namespace kr
