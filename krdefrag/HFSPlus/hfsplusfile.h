#pragma once

// HFSPlusFile: one fork of a file of the volume (always the data fork), read
// and written by byte offset through the fork's extents. The fork record is
// the volume's: for the special files the copy inside the host-order volume
// header, for other files the entry the volume caches for the ID.
// Used by one thread at a time (the holder of the volume's gate).

#include "krdefrag/HFSPlus/hfsplusformat.h"
#include "krdefrag/HFSPlus/krdefragerror.h"

#include <cstdint>

class HFSPlusVolume;

class HFSPlusFile
{
public:
    HFSPlusFile(HFSPlusVolume &volume, uint32_t fileID);
    virtual ~HFSPlusFile() = default;
    HFSPlusFile(const HFSPlusFile &) = delete;
    HFSPlusFile &operator=(const HFSPlusFile &) = delete;

    uint32_t fileID() const { return m_fileID; }
    HFSPlusVolume &volume() const { return m_volume; }
    bool hasForkData() const { return m_hostForkData != nullptr; }
    uint64_t logicalSize() const { return m_hostForkData ? m_hostForkData->logicalSize : 0; }
    uint32_t totalBlocks() const { return m_hostForkData ? m_hostForkData->totalBlocks : 0; }

    KRStatus read(void *buf, uint64_t nbyte, uint64_t offset) const;
    KRStatus write(const void *buf, uint64_t nbyte, uint64_t offset);
    // In: a file offset; out: the volume offset. Answers the contiguous bytes
    // from there (0 with an error when out of range).
    KRResult<uint64_t> translateOffset(uint64_t &offset) const;

protected:
    HFSPlusVolume &m_volume;
    uint32_t m_fileID;
    const hfs::HFSPlusForkData *m_hostForkData;
};
