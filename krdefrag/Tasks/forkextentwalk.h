#pragma once

// Walks every extent of one fork in fork order: the eight of the catalog
// record, then, while fewer blocks than the fork's total were walked, the
// records of the extents-overflow tree. Empty extents (start or count 0)
// are skipped. A record that is not in the tree, or that would not take the
// walk further, ends it with "Overflow extent record missing.".

#include "krdefrag/HFSPlus/hfsplusformat.h"
#include "krdefrag/HFSPlus/krdefragerror.h"

#include <type_traits>
#include <utility>

class HFSPlusExtents;

// What the walk calls for each extent: a reference to the caller's callable
// (a lambda), which must outlive the walk. Nothing is copied or allocated,
// so walking every fork of a large catalog costs no memory traffic.
class KRExtentVisitor
{
public:
    template<class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, KRExtentVisitor>>>
    KRExtentVisitor(F &&f)
        : m_callable(const_cast<void *>(static_cast<const void *>(&f)))
        , m_call([](void *c, uint32_t start, uint32_t count) {
            (*static_cast<std::remove_reference_t<F> *>(c))(start, count);
        })
    {}
    void operator()(uint32_t start, uint32_t count) const { m_call(m_callable, start, count); }

private:
    void *m_callable;
    void (*m_call)(void *, uint32_t, uint32_t);
};

// `visit` gets each non-empty extent (host order); the overflow walk stops
// once the total is reached.
KRStatus KRWalkForkExtents(HFSPlusExtents &extents,
                           uint32_t fileID,
                           uint8_t forkType,
                           const hfs::HFSPlusForkData &fork,
                           KRExtentVisitor visit);
