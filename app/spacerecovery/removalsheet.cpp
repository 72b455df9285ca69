/*
 * Keeps a list of search results due for removal and judges whether an archive of them fits on a
 * chosen volume. setFiles builds the list and the space requirement in one pass, and
 * validateDestination later compares that requirement with what the volume query reports for the
 * destination's folder. The query is passed in at construction, so the rules work on any source of
 * free-space figures.
 */
#include "app/spacerecovery/removalsheet.h"

#include "framework/product/productlogger.h"
#include "platform/bytecount.h"
#include "platform/hooks.h"

#include <algorithm>
#include <cmath>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace kr {

namespace {

// Only the first "%@" is replaced, and a text without one comes back unchanged.
std::string fill(std::string text, const std::string &value)
{
    if (auto at = text.find("%@"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the volume query always gets a
// non-empty folder.
std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
                                      : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

} // namespace

std::optional<RSVolumeSpace> volumeSpaceOfFolder(const std::string &folder)
{
    struct statvfs vfs;
    if (::statvfs(folder.c_str(), &vfs) != 0)
        return std::nullopt;
    RSVolumeSpace space;
    // Both factors are widened first, so the product cannot overflow a narrower block-count type.
    space.availableBytes = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
    struct statfs fs;
    // FAT volumes cap a file at 4 GiB - 1.
    if (::statfs(folder.c_str(), &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC)
        space.supportsLargeFiles = false;
    return space;
}

RSRemovalSheetModel::RSRemovalSheetModel(RSVolumeSpaceQuery query)
    : m_query(std::move(query))
{}

void RSRemovalSheetModel::setFiles(const std::vector<RSSearchController::NodePtr> &files)
{
    m_items.clear();
    for (const auto &file : files) {
        // The pointer test spares the deeper isEqual for the same node; of equal results the first
        // one passed in stays.
        const bool seen = std::any_of(m_items.begin(), m_items.end(), [&](const auto &item) {
            return item == file || item->isEqual(*file);
        });
        if (!seen)
            m_items.push_back(file);
    }
    RSSearchController::sortNodes(m_items, {{"size", false}});
    uint64_t total = 0;
    for (const auto &item : m_items)
        total += item->archivedSize();
    KRDebugLog("LX: raw archive size is %llu", static_cast<unsigned long long>(total));
    // Rounding up keeps fractions from lowering the need: 10 bytes give 22.5, stored as 23.
    m_minArchiveSize = uint64_t(std::ceil(double(total) * 2.25));
}

void RSRemovalSheetModel::removeFromList(size_t row)
{
    if (row >= m_items.size())
        return;
    // The mark has to be cleared before the erase, after which `row` names the next item or none.
    m_items[row]->setState(false);
    m_items.erase(m_items.begin() + long(row));
}

std::optional<RSRemovalSheetModel::Refusal>
RSRemovalSheetModel::validateDestination(const std::string &path, bool log) const
{
    const std::string folder = folderOf(path);
    const std::optional<RSVolumeSpace> space = m_query(folder);
    // An unreadable volume counts as 0 bytes free, which the next test refuses for every
    // requirement. Past that test `space` therefore holds a value and can be dereferenced.
    const uint64_t available = space ? space->availableBytes : 0;
    if (available <= m_minArchiveSize) {
        if (log)
            KRLog("Lorvex: %s has %llu bytes free, %llu bytes are required; cannot continue.",
                  folder.c_str(),
                  static_cast<unsigned long long>(available),
                  static_cast<unsigned long long>(m_minArchiveSize));
        return Refusal{28,
                       fill(localizedString("The selected archive destination is not large "
                                            "enough; another %@ is needed. Please select another "
                                            "destination."),
                            humanReadableStringFromByteCount(m_minArchiveSize - available))};
    }
    // The large-file rule starts at 2 GiB (1 << 31); smaller archives may go to a volume without
    // large files.
    if (m_minArchiveSize >= (uint64_t(1) << 31) && !space->supportsLargeFiles)
        return Refusal{1,
                       localizedString("The selected destination does not support large files. "
                                       "Please select a destination on another volume.")};
    return std::nullopt;
}

} // namespace kr
