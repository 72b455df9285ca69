/*
 * Picks the name a user reads for a medium by trying candidates in turn, and sets that name into a
 * localized phrase for a drive, a volume or a partition.
 */
#include "app/medianames.h"

#include "app/localized.h"

#include <filesystem>

namespace kr::app {

QString mediumTitle(const media::ExtFSMedia &medium)
{
    if (medium.canMount()) {
        if (auto name = medium.volumeName(); name && !name->empty())
            return QString::fromStdString(*name);
        // The root ("/") has no last component: its device names it.
        if (auto point = medium.mountPoint(); point && !point->empty()) {
            // "/Volumes/Travel" gives "Travel"; a path ending in a slash gives an empty string and
            // falls through to the device name.
            const std::string last = std::filesystem::path(*point).filename().string();
            if (!last.empty())
                return QString::fromStdString(last);
        }
        return QString::fromStdString(medium.bsdName());
    }
    const std::string registry = medium.ioRegistryName();
    return QString::fromStdString(registry.empty() ? medium.bsdName() : registry);
}

QString targetPhrase(const media::ExtFSMedia &medium)
{
    const QString name = mediumTitle(medium);
    std::shared_ptr<const media::ExtFSMedia> drive;
    // Climbs to the outermost ancestor. A medium without a parent leaves drive null and is itself
    // called the drive.
    for (auto up = medium.parent(); up; up = up->parent())
        drive = up;
    if (!drive)
        return localized("the drive '%1'").arg(name);
    const QString driveName = mediumTitle(*drive);
    if (medium.hasFileSystem())
        return localized("the volume '%1' on the drive '%2'").arg(name, driveName);
    return localized("the partition '%1' on the drive '%2'").arg(name, driveName);
}

} // namespace kr::app
