#pragma once

// Fills a window of the extent map from the volume's metadata: the boot
// blocks and the header copies, the journal and its info block, the bad
// blocks, the special files and every fork of the catalog, then checks the
// result against the allocation bitmap. Blocks the bitmap marks but nothing
// owns become immutable; blocks a fork owns but the bitmap leaves clear are
// handed to `markAllocated` to be set.

#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/Tasks/hfsplusdefragwindow.h"

#include <functional>

class HFSPlusFileForkSet;

class HFSPlusWindowBuilder : public HFSPlusCatalogFileScanner
{
public:
    using MarkAllocated = std::function<KRStatus(uint32_t start, uint32_t count)>;

    // `immutableForks`: forks entered as immutable wherever they lie.
    HFSPlusWindowBuilder(HFSPlusVolume &volume,
                         HFSPlusDefragWindow &window,
                         const HFSPlusFileForkSet &immutableForks,
                         MarkAllocated markAllocated)
        : m_volume(volume)
        , m_window(window)
        , m_immutableForks(immutableForks)
        , m_markAllocated(std::move(markAllocated))
    {}

    // Enters everything; the first error ends the build.
    KRStatus build();

    bool scanCatalogFile(const uint8_t *fileRecord,
                         const uint8_t *key,
                         std::optional<KRDefragError> &error) override;
    // The rounds look up the window's forks in the order of their blocks,
    // which is no order in the catalog.
    bool scanCatalogFilesFillsNodeCache() const override { return true; }

    KRStatus insertFileExtents(const hfs::HFSPlusCatalogFile &file, uint8_t extentType);
    KRStatus insertExtent(uint32_t start, uint32_t count, uint32_t cnid, uint32_t info);

private:
    KRStatus insertFixedAreas();
    KRStatus insertJournal();
    KRStatus insertSpecialFile(uint32_t fileID, uint8_t extentType);
    KRStatus checkBitmap();
    uint32_t fileIDForPath(const char *path);

    HFSPlusVolume &m_volume;
    HFSPlusDefragWindow &m_window;
    const HFSPlusFileForkSet &m_immutableForks;
    MarkAllocated m_markAllocated;
};
