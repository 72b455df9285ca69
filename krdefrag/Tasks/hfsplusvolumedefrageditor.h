#pragma once

// The editing layer of the volume as DEFRAG and COMPACT use it: windows of
// the extent map filled from the volume's metadata, forks read and remapped
// through their extent records, free space from the allocation bitmap, and
// the volume's write-back.

#include "krdefrag/Tasks/hfsplusdefragtask.h"

class HFSPlusExtentMap;
class HFSPlusVolume;

// A window backed by the volume's extent map.
class HFSPlusExtentMapWindow : public HFSPlusDefragWindow
{
public:
    explicit HFSPlusExtentMapWindow(std::unique_ptr<HFSPlusExtentMap> map);
    ~HFSPlusExtentMapWindow() override;

    HFSPlusExtentMap &map() { return *m_map; }

    uint32_t startBlock() const override;
    uint32_t endBlock() const override;
    uint32_t blockCountForType(uint8_t extentType) const override;
    uint32_t dataBlockTotal() const override;
    std::optional<HFSPlusWindowEntry> firstEntry() const override;
    std::optional<HFSPlusWindowEntry> nextEntry(const HFSPlusWindowEntry &after) const override;
    std::optional<HFSPlusWindowEntry> findEntry(uint32_t block) const override;
    KRStatus removeEntry(const HFSPlusWindowEntry &first) override;
    KRStatus removeToBlock(uint32_t block) override;
    KRStatus deleteRange(uint32_t start, uint32_t count) override;
    KRStatus insert(uint32_t start, uint32_t count, uint32_t cnid, uint32_t info) override;

private:
    std::unique_ptr<HFSPlusExtentMap> m_map;
};

class HFSPlusVolumeDefragEditor : public HFSPlusDefragEditor
{
public:
    explicit HFSPlusVolumeDefragEditor(HFSPlusVolume &volume)
        : m_volume(volume)
    {}

    KRStatus buildWindow(uint32_t block,
                         const HFSPlusFileForkSet &immutableForks,
                         std::unique_ptr<HFSPlusDefragWindow> &window) override;
    KRResult<std::vector<hfs::HFSPlusExtentDescriptor>>
    forkDescriptors(uint32_t fileID, uint8_t forkType, uint32_t block) override;
    KRResult<HFSPlusAllocateRun> freeSpaceAfter(uint32_t zoneEnd, uint32_t n) override;
    KRStatus remapFork(const HFSPlusCopyEntry *moves,
                       size_t count,
                       std::vector<hfs::HFSPlusExtentDescriptor> &before,
                       std::vector<hfs::HFSPlusExtentDescriptor> &after) override;
    KRStatus synchronize() override;
    KRStatus flush() override;
    void setCleanlyUnmounted(bool clean) override;
    void setPinsDirtyCaches(bool pin) override;
    KRResult<std::vector<hfs::HFSPlusExtentDescriptor>> emptyPlaylist() override;

private:
    HFSPlusVolume &m_volume;
};
