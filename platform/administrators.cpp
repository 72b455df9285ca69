/*
 * Starts from the default group and replaces it only when a small property list passes the
 * ownership and mode checks, decodes, and holds a string under the key; any failure leaves the
 * default.
 */
#include "platform/administrators.h"

#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/uniquefd.h"
#include "platform/value.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace kr {

AdministratorsSetting readAdministratorsSetting()
{
    AdministratorsSetting setting;
    const std::string path = paths::join(paths::systemSettingsFolder(), kVedurSettingsName);
    // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place, before fstat can
    // reject it. A symbolic link fails here, so it gives the default without setting
    // unsafeFileIgnored.
    Result<UniqueFd> fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd)
        return setting;
    struct stat st
    {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0
        || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        setting.unsafeFileIgnored = true;
        return setting;
    }
    // The descriptor checked is the one read: a settings file is small.
    constexpr size_t kLimit = 1 << 20;
    if (st.st_size < 0 || uint64_t(st.st_size) > kLimit)
        return setting;
    std::string text(size_t(st.st_size), '\0');
    Result<size_t> got = readFull(fd->get(), text.data(), text.size());
    if (!got)
        return setting;
    // The file may have shrunk since fstat; this drops the unread zero bytes.
    text.resize(*got);
    if (Result<Value> v = decodePlist(text))
        if (const Value &g = (*v)[kAdministratorsGroupKey]; g.isString())
            setting.group = g.asString();
    return setting;
}

std::string administratorsGroupName()
{
    return readAdministratorsSetting().group;
}

} // namespace kr
