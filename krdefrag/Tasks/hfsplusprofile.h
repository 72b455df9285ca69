#pragma once

// The usage profiles DEFRAG can place first: the boot profile, the forks the
// system reads while it starts (from the boot-cache playlist
// "/private/var/db/BootCache.playlist", ordered by batch), and the
// application profile, every fork below "/Applications" (folders depth
// first, each folder's files before its subfolders' files). Both add
// (file ID, fork type) pairs to a fork set, leaving pairs already present
// where they are.

#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusfile.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"

#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

class HFSPlusFileForkSet;

inline constexpr const char *kBootCachePlaylistPath = "/private/var/db/BootCache.playlist";
inline constexpr const char *kApplicationsPath = "/Applications";

// The playlist, read through its own file ID. While the object lives the
// playlist's fork record is in the volume's fork-data cache.
class HFSPlusBootCacheProfile : public HFSPlusFile, public HFSPlusCatalogFileScanner
{
public:
    // One range of the playlist, in allocation blocks; `fileID` stays 0 until
    // a file claims it.
    struct Element
    {
        uint32_t startBlock;
        uint32_t blockCount;
        uint32_t fileID;
        uint8_t forkType;
        uint32_t batch;
    };

    // Adds the boot forks to `fileForks`. Null without an error when the
    // volume has no usable playlist (missing, smaller than 12 bytes or larger
    // than 1 MiB, unknown magic, too many entries); an error when it could
    // not be read or the catalog could not be walked.
    static KRResult<std::unique_ptr<HFSPlusBootCacheProfile>> create(HFSPlusVolume &volume,
                                                                     HFSPlusFileForkSet &fileForks);
    ~HFSPlusBootCacheProfile() override;

    // The playlist's entries in the volume's blocks (those below the first
    // data block and empty ones left out), in start-block order, with the
    // owners the catalog walk found.
    static KRResult<std::vector<Element>> parsePlaylist(const uint8_t *bytes,
                                                        size_t size,
                                                        uint32_t blockSize,
                                                        uint32_t firstDataBlock,
                                                        bool &known);

    bool scanCatalogFile(const uint8_t *fileRecord,
                         const uint8_t *key,
                         std::optional<KRDefragError> &error) override;

private:
    HFSPlusBootCacheProfile(HFSPlusVolume &volume, uint32_t fileID, HFSPlusFileForkSet &fileForks);
    KRStatus build();
    // The element whose range holds the block, or null.
    Element *elementContaining(uint32_t block);

    HFSPlusFileForkSet &m_fileForkSet;
    std::vector<Element> m_bootCacheExtents; // by start block
    std::vector<uint64_t> m_reachBefore;     // greatest range end of elements 0..i
};

class HFSPlusApplicationProfile : public HFSPlusCatalogFolderDelegate
{
public:
    // Adds the application forks to `fileForks`. No profile (and no error)
    // when "/Applications" is not a folder; a failed folder walk is an error.
    static KRStatus create(HFSPlusVolume &volume, HFSPlusFileForkSet &fileForks);

    bool iterateFolderFile(const uint8_t *record,
                           const uint8_t *key,
                           std::optional<KRDefragError> &error) override;
    bool iterateFolderFolder(const uint8_t *record,
                             const uint8_t *key,
                             std::optional<KRDefragError> &error) override;

private:
    explicit HFSPlusApplicationProfile(HFSPlusFileForkSet &fileForks)
        : m_fileForkSet(fileForks)
    {}

    HFSPlusFileForkSet &m_fileForkSet;
    std::deque<uint32_t> m_folderIDs;
    std::vector<uint32_t> m_subfolders;     // of the folder being walked, in catalog order
    std::unordered_set<uint32_t> m_visited; // a damaged catalog cannot make the walk loop
};
