/*
 * Loads the connection settings from root's property list, starting from the defaults and
 * overwriting a field when its entry passes the checks, so a caller gets usable settings and no
 * error report.
 */
#include "media/daemonclient/helpersettings.h"

#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace kr {

namespace {

// A settings file root can trust: a regular file owned by root that neither
// group nor others may write.
bool trusted(const struct stat &st)
{
    // Mode 0644 passes; 0664 fails on the group's write bit.
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

std::string HelperSettings::settingsPath()
{
    return paths::join(paths::systemSettingsFolder(), "korvaned.plist");
}

HelperSettings HelperSettings::load()
{
    HelperSettings settings;
    auto fd = openFile(settingsPath(), O_RDONLY | O_NOFOLLOW);
    if (!fd)
        return settings;
    struct stat st
    {};
    // Checks the open descriptor, not the path, so the file examined is the one read even if the
    // name is replaced meanwhile. Exactly 1 MiB (1048576 bytes) still passes.
    if (fstat(fd->get(), &st) != 0 || !trusted(st) || st.st_size > (1 << 20))
        return settings;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    auto got = readFull(fd->get(), bytes.data(), bytes.size());
    if (!got)
        return settings;
    bytes.resize(*got);
    auto plist = decodePlist(bytes);
    if (!plist || !plist->isDictionary())
        return settings;
    if (const Value *group = plist->find("AllowedGroup");
        group && group->isString() && !group->asString().empty())
        settings.allowedGroup = group->asString();
    // The size must match exactly because the copy below takes kNexusConstantSize bytes whatever
    // the data holds; a mismatch keeps the default constant without affecting the group.
    if (const Value *constant = plist->find("NexusConstant");
        constant && constant->isData() && constant->asData().size() == kNexusConstantSize)
        std::memcpy(settings.nexusConstant.data(), constant->asData().data(), kNexusConstantSize);
    return settings;
}

std::string helperSocketPath()
{
    return paths::join(paths::runtimeFolder(), "socket");
}

} // namespace kr
