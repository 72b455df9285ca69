#pragma once

// QFQueue: an ordered queue of distinct objects (a doubly linked list from
// head to tail) with an object-to-node map, so look-ups and removals do not
// walk the list. An object is queued at most once; queueing it twice, or
// relative to an object that is not queued, is a programming error that
// stops the process. Not thread-safe: callers lock around it.

#include "krdefrag/QFKit/qflog.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

template<class T, class Hash = std::hash<T>>
class QFQueue
{
public:
    QFQueue() = default;
    QFQueue(const QFQueue &) = delete;
    QFQueue &operator=(const QFQueue &) = delete;
    ~QFQueue() { dequeueAllObjects(); }

    size_t count() const { return m_map.size(); }
    bool containsObject(const T &object) const { return m_map.count(object) != 0; }
    std::optional<T> headObject() const
    {
        return m_head ? std::optional<T>(m_head->object) : std::nullopt;
    }
    std::optional<T> tailObject() const
    {
        return m_tail ? std::optional<T>(m_tail->object) : std::nullopt;
    }

    // Toward the tail; none at the tail or for an object not queued.
    std::optional<T> nextObject(const T &object) const
    {
        Node *n = find(object);
        return n && n->next ? std::optional<T>(n->next->object) : std::nullopt;
    }
    // Toward the head.
    std::optional<T> prevObject(const T &object) const
    {
        Node *n = find(object);
        return n && n->prev ? std::optional<T>(n->prev->object) : std::nullopt;
    }
    // Head to tail.
    std::vector<T> getObjects() const
    {
        std::vector<T> out;
        out.reserve(count());
        for (Node *n = m_head; n; n = n->next)
            out.push_back(n->object);
        return out;
    }

    void enqueueHeadObject(const T &object) { link(make(object), nullptr, m_head); }
    void enqueueTailObject(const T &object) { link(make(object), m_tail, nullptr); }
    // Puts `object` on the tail side of `anchor`.
    void enqueueObjectAfter(const T &object, const T &anchor)
    {
        Node *a = mustFind(anchor);
        link(make(object), a, a->next);
    }
    // Puts `object` on the head side of `anchor`.
    void enqueueObjectBefore(const T &object, const T &anchor)
    {
        Node *a = mustFind(anchor);
        link(make(object), a->prev, a);
    }

    std::optional<T> dequeueHeadObject() { return take(m_head); }
    std::optional<T> dequeueTailObject() { return take(m_tail); }
    std::optional<T> dequeueNextObject(const T &object)
    {
        Node *n = find(object);
        return n ? take(n->next) : std::nullopt;
    }
    std::optional<T> dequeuePrevObject(const T &object)
    {
        Node *n = find(object);
        return n ? take(n->prev) : std::nullopt;
    }
    // Not queued: nothing happens.
    void dequeueObject(const T &object) { take(find(object)); }
    void dequeueAllObjects()
    {
        while (m_head)
            take(m_head);
    }

private:
    struct Node
    {
        Node *next = nullptr;
        Node *prev = nullptr;
        T object;
    };

    Node *find(const T &object) const
    {
        auto it = m_map.find(object);
        return it == m_map.end() ? nullptr : it->second.get();
    }
    Node *mustFind(const T &object) const
    {
        Node *n = find(object);
        if (!n)
            QFPanic("queue anchor is not queued");
        return n;
    }
    Node *make(const T &object)
    {
        if (containsObject(object))
            QFPanic("object is already queued");
        auto node = std::make_unique<Node>();
        node->object = object;
        Node *raw = node.get();
        m_map.emplace(object, std::move(node));
        return raw;
    }
    void link(Node *n, Node *prev, Node *next)
    {
        n->prev = prev;
        n->next = next;
        (prev ? prev->next : m_head) = n;
        (next ? next->prev : m_tail) = n;
    }
    std::optional<T> take(Node *n)
    {
        if (!n)
            return std::nullopt;
        (n->prev ? n->prev->next : m_head) = n->next;
        (n->next ? n->next->prev : m_tail) = n->prev;
        T object = n->object;
        m_map.erase(object);
        return object;
    }

    Node *m_head = nullptr;
    Node *m_tail = nullptr;
    std::unordered_map<T, std::unique_ptr<Node>, Hash> m_map;
};
