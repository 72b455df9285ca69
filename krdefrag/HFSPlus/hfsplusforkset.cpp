/*
 * Keeps the same entries twice: a vector for order and index access, and a hash set for quick
 * membership tests. add() and removeFileForkAtIndex() must change both together, or contains() and
 * the indexes would disagree.
 */
#include "krdefrag/HFSPlus/hfsplusforkset.h"

#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/QFKit/qflog.h"

#include <algorithm>

// at() throws std::out_of_range for a bad index, unlike removeFileForkAtIndex(), which ignores
// one.
void HFSPlusFileForkSet::fileFork(size_t index, uint32_t &fileID, uint8_t &forkType) const
{
    fileID = m_entries.at(index).fileID;
    forkType = m_entries.at(index).forkType;
}

void HFSPlusFileForkSet::add(uint32_t fileID, uint8_t forkType)
{
    Entry e{fileID, forkType};
    if (m_set.insert(e).second)
        m_entries.push_back(e);
}

bool HFSPlusFileForkSet::contains(uint32_t fileID, uint8_t forkType) const
{
    return m_set.count(Entry{fileID, forkType}) != 0;
}

void HFSPlusFileForkSet::removeFileForkAtIndex(size_t index)
{
    if (index >= m_entries.size())
        return;
    m_set.erase(m_entries[index]);
    // Later entries move down by one, so a caller removing while it loops must not advance past
    // this index.
    m_entries.erase(m_entries.begin() + long(index));
}

void HFSPlusFileForkSet::dump() const
{
    if (!QFLogEnabled(QFLogDebug))
        return;
    for (const Entry &e : m_entries) {
        std::string path;
        if (m_volume && m_volume->catalog()) {
            auto p = m_volume->catalog()->copyPath(e.fileID);
            if (p && p.value())
                path = KROutputSafeString(*p.value());
        }
        QFLog(QFLogDebug, "%10u:%-2X  %s\n", e.fileID, e.forkType, path.c_str());
    }
}
