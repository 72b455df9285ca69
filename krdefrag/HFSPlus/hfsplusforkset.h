#pragma once

// HFSPlusFileForkSet: an ordered set of (file ID, fork type) pairs: the
// forks that must never move, the profile forks and the hot forks. Entries
// keep their insertion order; adding one that is present does nothing.

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

class HFSPlusVolume;

class HFSPlusFileForkSet
{
public:
    explicit HFSPlusFileForkSet(HFSPlusVolume *volume = nullptr)
        : m_volume(volume)
    {}

    size_t count() const { return m_entries.size(); }
    // The entry at an index (below count()).
    void fileFork(size_t index, uint32_t &fileID, uint8_t &forkType) const;
    void add(uint32_t fileID, uint8_t forkType);
    bool contains(uint32_t fileID, uint8_t forkType) const;
    void removeFileForkAtIndex(size_t index);
    // Debugging aid: one line per entry with its path, at the debug level.
    void dump() const;

private:
    struct Entry
    {
        uint32_t fileID;
        uint8_t forkType;
        bool operator==(const Entry &) const = default;
    };
    struct Hash
    {
        size_t operator()(const Entry &e) const
        {
            return e.fileID ^ (e.fileID * 256u) ^ e.forkType;
        }
    };

    HFSPlusVolume *m_volume;
    std::vector<Entry> m_entries;
    std::unordered_set<Entry, Hash> m_set;
};
