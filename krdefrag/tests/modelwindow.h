#pragma once

// A simple model of the extent map's window for the defragmenter's tests:
// runs in a std::map keyed by start block, with the same rules for insertion
// (into one free run, never merging), freeing (merging free neighbours) and
// head removal.

#include "krdefrag/Tasks/hfsplusdefragwindow.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

class ModelWindow : public HFSPlusDefragWindow
{
public:
    ModelWindow(uint32_t start, uint32_t end)
        : m_start(start)
        , m_end(end)
    {
        if (end > start)
            m_runs[start] = {0, HFSPlusExtentInfoWord(kHFSPlusExtentUnalloced, 0)};
    }

    uint32_t startBlock() const override { return m_start; }
    uint32_t endBlock() const override { return m_end; }
    uint32_t blockCountForType(uint8_t type) const override
    {
        uint32_t n = 0;
        for (auto e = firstEntry(); e; e = nextEntry(*e))
            if (e->extentType() == type)
                n += e->count;
        return n;
    }
    uint32_t dataBlockTotal() const override { return m_dataTotal; }
    size_t entryCount() const { return m_runs.size(); }

    std::optional<HFSPlusWindowEntry> firstEntry() const override
    {
        if (m_runs.empty())
            return std::nullopt;
        return make(m_runs.begin());
    }
    std::optional<HFSPlusWindowEntry> nextEntry(const HFSPlusWindowEntry &after) const override
    {
        auto it = m_runs.upper_bound(after.start);
        if (it == m_runs.end())
            return std::nullopt;
        return make(it);
    }
    std::optional<HFSPlusWindowEntry> findEntry(uint32_t block) const override
    {
        if (block < m_start || block >= m_end || m_runs.empty())
            return std::nullopt;
        auto it = m_runs.upper_bound(block);
        if (it == m_runs.begin())
            return std::nullopt;
        return make(std::prev(it));
    }
    KRStatus removeEntry(const HFSPlusWindowEntry &first) override
    {
        if (m_runs.empty() || m_runs.begin()->first != first.start)
            return KR_INTERNAL_ERROR();
        m_runs.erase(m_runs.begin());
        m_start = m_runs.empty() ? m_end : m_runs.begin()->first;
        return {};
    }
    KRStatus removeToBlock(uint32_t block) override
    {
        while (!m_runs.empty() && m_runs.begin()->first < block) {
            auto e = *firstEntry();
            if (e.end() <= block) {
                removeEntry(e);
            } else {
                auto run = m_runs.begin()->second;
                m_runs.erase(m_runs.begin());
                m_runs[block] = run;
                m_start = block;
            }
        }
        return {};
    }
    KRStatus deleteRange(uint32_t start, uint32_t count) override
    {
        uint64_t s = std::max(start, m_start),
                 e = std::min<uint64_t>(uint64_t(start) + count, m_end);
        for (uint64_t b = s; b < e;) {
            split(uint32_t(b));
            auto it = m_runs.find(uint32_t(b));
            uint64_t runEnd = make(it).end();
            if (runEnd > e) {
                split(uint32_t(e));
                runEnd = e;
            }
            it->second = {0, HFSPlusExtentInfoWord(kHFSPlusExtentUnalloced, 0)};
            b = runEnd;
        }
        mergeFree();
        return {};
    }
    KRStatus insert(uint32_t start, uint32_t count, uint32_t cnid, uint32_t info) override
    {
        if (count == 0)
            return {};
        if (uint8_t(info >> 24) == kHFSPlusExtentAllocated)
            m_dataTotal += count;
        uint64_t s = std::max(start, m_start),
                 e = std::min<uint64_t>(uint64_t(start) + count, m_end);
        if (s >= e)
            return {};
        auto c = findEntry(uint32_t(s));
        if (!c || c->extentType() != kHFSPlusExtentUnalloced || c->end() < e)
            return KRDefragError("overlap at " + std::to_string(s));
        split(uint32_t(s));
        split(uint32_t(e));
        m_runs[uint32_t(s)] = {cnid, info};
        return {};
    }
    // Pulls the window's end back over its last entry.
    void clipLast()
    {
        auto last = std::prev(m_runs.end());
        m_end = last->first;
        m_runs.erase(last);
    }

private:
    struct Run
    {
        uint32_t cnid;
        uint32_t info;
    };
    HFSPlusWindowEntry make(std::map<uint32_t, Run>::const_iterator it) const
    {
        auto next = std::next(it);
        const uint32_t end = next == m_runs.end() ? m_end : next->first;
        return {it->first, end - it->first, it->second.cnid, it->second.info};
    }
    void split(uint32_t at)
    {
        if (at >= m_end || m_runs.count(at))
            return;
        auto it = std::prev(m_runs.upper_bound(at));
        m_runs[at] = it->second;
    }
    void mergeFree()
    {
        for (auto it = m_runs.begin(); it != m_runs.end();) {
            auto next = std::next(it);
            if (next != m_runs.end() && next->second.cnid == it->second.cnid
                && next->second.info == it->second.info
                && uint8_t(it->second.info >> 24) == kHFSPlusExtentUnalloced)
                m_runs.erase(next);
            else
                it = next;
        }
    }

    uint32_t m_start, m_end;
    uint32_t m_dataTotal = 0;
    std::map<uint32_t, Run> m_runs;
};

using Descs = std::vector<hfs::HFSPlusExtentDescriptor>;

// Descriptors that continue each other become one.
inline Descs mergeDescs(const Descs &in)
{
    Descs out;
    for (auto &d : in) {
        if (!out.empty() && out.back().startBlock + out.back().blockCount == d.startBlock)
            out.back().blockCount += d.blockCount;
        else
            out.push_back(d);
    }
    return out;
}

// Records that `count` blocks at `from` now live at `to`: the descriptor
// holding them is split around them.
inline KRStatus modelMove(Descs &d, uint32_t from, uint32_t to, uint32_t count)
{
    for (size_t i = 0; i < d.size(); ++i) {
        const uint32_t s = d[i].startBlock, e = s + d[i].blockCount;
        if (from < s || from >= e)
            continue;
        if (from + count > e)
            return KRDefragError("move past an extent");
        Descs parts;
        if (from > s)
            parts.push_back({s, from - s});
        parts.push_back({to, count});
        if (from + count < e)
            parts.push_back({from + count, e - from - count});
        d.erase(d.begin() + long(i));
        d.insert(d.begin() + long(i), parts.begin(), parts.end());
        return {};
    }
    return KRDefragError("move outside the fork");
}
