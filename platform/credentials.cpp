/*
 * Switches the process to another user's ids and then checks that the switch took hold, and
 * converts such credentials to and from one line of text. Each step of the switch depends on
 * rights that a later step takes away, so their order matters.
 */
#include "platform/credentials.h"

#include <cerrno>
#include <cstdlib>

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kr {

namespace {

// Whether the process holds any capability (effective, permitted or
// inheritable).
bool holdsCapabilities()
{
    // Version 3 of the interface spreads 64 capability bits over two 32-bit entries, hence the
    // array; pid 0 is the caller.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // A failed query counts as holding capabilities, so becomeUser() answers an error.
    if (::syscall(SYS_capget, &header, data) != 0)
        return true;
    for (const auto &d : data)
        if (d.effective || d.permitted || d.inheritable)
            return true;
    return false;
}

bool parseId(const std::string &text, unsigned long &out)
{
    // Ten digits are enough for any 32-bit id. strtoul would also take leading blanks and a sign,
    // which the first-digit test refuses. The bound leaves out 4294967295, which is -1 as an id;
    // 4294967294 still passes.
    if (text.empty() || text.size() > 10)
        return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoul(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' && text[0] >= '0' && text[0] <= '9'
           && out < 0xFFFFFFFFul;
}

} // namespace

Status becomeUser(const UserCredentials &user)
{
    // The set-id calls read -1 as "leave unchanged", so default credentials would otherwise
    // succeed without changing those ids.
    if (user.uid == static_cast<uid_t>(-1) || user.gid == static_cast<gid_t>(-1))
        return Error::posix(EINVAL, "no user to become");
    // Ambient capabilities would survive the change of ids.
    (void) ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // Groups and gid come before the uid: leaving uid 0 takes away the capabilities that these two
    // calls need.
    if (::setgroups(user.groups.size(), user.groups.data()) != 0)
        return Error::fromErrno("setgroups");
    if (::setresgid(user.gid, user.gid, user.gid) != 0)
        return Error::fromErrno("setresgid");
    if (::setresuid(user.uid, user.uid, user.uid) != 0)
        return Error::fromErrno("setresuid");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return Error::fromErrno("no new privileges");
    if (user.uid == 0)
        return {};
    // A change of every uid away from 0 clears the capabilities; make sure.
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || r != user.uid
        || e != user.uid || s != user.uid || rg != user.gid || eg != user.gid || sg != user.gid)
        return Error::posix(EPERM, "the ids did not change");
    // This call is expected to fail. If it succeeds the process is root again, so the error must
    // end it.
    if (::setresuid(0, 0, 0) == 0)
        return Error::posix(EPERM, "root could be taken back");
    if (holdsCapabilities())
        return Error::posix(EPERM, "capabilities are left");
    return {};
}

std::string credentialsText(const UserCredentials &user)
{
    std::string text = std::to_string(user.uid);
    text.push_back(':');
    text.append(std::to_string(user.gid));
    text.push_back(':');
    for (size_t i = 0; i < user.groups.size(); ++i) {
        if (i > 0)
            text.push_back(',');
        text.append(std::to_string(user.groups[i]));
    }
    return text;
}

std::optional<UserCredentials> parseCredentialsText(const std::string &text)
{
    const size_t first = text.find(':');
    // A missing first colon carries npos over, so one test covers either colon missing.
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    UserCredentials user;
    unsigned long id = 0;
    if (!parseId(text.substr(0, first), id))
        return std::nullopt;
    user.uid = static_cast<uid_t>(id);
    if (!parseId(text.substr(first + 1, second - first - 1), id))
        return std::nullopt;
    user.gid = static_cast<gid_t>(id);
    const std::string groups = text.substr(second + 1);
    size_t start = 0;
    // For "10,20" the commas are taken at 2 and, as the end of the text, at 5. An empty list skips
    // the loop; an empty entry, as in "1,,2", fails in parseId().
    while (start < groups.size()) {
        size_t comma = groups.find(',', start);
        if (comma == std::string::npos)
            comma = groups.size();
        if (!parseId(groups.substr(start, comma - start), id) || user.groups.size() >= 65536)
            return std::nullopt;
        user.groups.push_back(static_cast<gid_t>(id));
        start = comma + 1;
        if (comma + 1 == groups.size())
            return std::nullopt; // a trailing comma
    }
    return user;
}

} // namespace kr
