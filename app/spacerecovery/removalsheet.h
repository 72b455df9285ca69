#pragma once

// The removal sheet's rules, without its widgets: the items listed (each
// once, largest first), the room an archive of them needs (2.25 times their
// archived size, rounded up), the check of an archive destination, and
// dropping a line (which unmarks its result). Main thread.

#include "app/spacerecovery/searchplancontroller.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// What the sheet needs to know of a destination's volume.
struct RSVolumeSpace
{
    uint64_t availableBytes = 0;
    bool supportsLargeFiles = true;
};
// The volume holding `folder` (statvfs f_bavail x f_frsize; large files
// unless the file system caps files below 4 GiB); none when it cannot be
// read.
using RSVolumeSpaceQuery = std::function<std::optional<RSVolumeSpace>(const std::string &folder)>;
std::optional<RSVolumeSpace> volumeSpaceOfFolder(const std::string &folder);

class RSRemovalSheetModel
{
public:
    explicit RSRemovalSheetModel(RSVolumeSpaceQuery query = volumeSpaceOfFolder);

    // Each item once (results equal by the result model count once),
    // largest first.
    void setFiles(const std::vector<RSSearchController::NodePtr> &files);
    const std::vector<RSSearchController::NodePtr> &items() const { return m_items; }
    uint64_t minArchiveSize() const { return m_minArchiveSize; }
    bool deleteEnabled() const { return !m_items.empty(); }
    // Unmarks the item at `row` and drops it.
    void removeFromList(size_t row);

    // A destination for the archive at `path`: none when it may be used,
    // else the POSIX code (28 no room, 1 no large files) and the reason.
    struct Refusal
    {
        int code = 0;
        std::string reason;
    };
    // With `log`, a destination without room is written to the log (the
    // sheet's delete button does; the save panel's check does not).
    std::optional<Refusal> validateDestination(const std::string &path, bool log = true) const;

private:
    RSVolumeSpaceQuery m_query;
    std::vector<RSSearchController::NodePtr> m_items;
    uint64_t m_minArchiveSize = 0;
};

} // namespace kr
