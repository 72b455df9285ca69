/*
 * Keeps elements in comparator order in linked lists stacked by level, where the sparser upper
 * ones let a walk skip ahead. Insert, remove and search start at the head on the highest level in
 * use and step down; a null node pointer stands for the head. Insert and remove note the last node
 * passed on each level so that they can relink it. A new node's element must be filled in before
 * the node is inserted, because inserting compares the contents.
 */
#include "krdefrag/HFSPlus/skiplist.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

// Node layout: the element (its size rounded up to a multiple of 4), the
// node's level (32-bit, the top level index), then one forward link per
// level from 0 to that level.
struct __skiplist
{
    uint32_t levels;
    uint32_t level; // highest level in use
    size_t elementSize;
    skiplist_compare_proc compare;
    void **head; // forward links of the head, `levels` of them
};

namespace {

std::mutex g_randomLock;
bool g_randomReady = false;
uint32_t g_buffer[250];
int g_index = 0;

// The Park-Miller minimal standard generator (Schrage's method).
uint32_t parkMiller(uint32_t &seed)
{
    // Splitting by q keeps both products within 32 bits. Seed 127773 gives hi 1 and lo 0, so s is
    // -2836, and adding m yields 2147480811, the same as 16807 * 127773.
    constexpr int32_t a = 16807, m = 2147483647, q = m / a, r = m % a;
    int32_t s = int32_t(seed);
    const int32_t hi = s / q, lo = s % q;
    s = a * lo - r * hi;
    if (s <= 0)
        s += m;
    seed = uint32_t(s);
    return seed;
}

void seedR250()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t seed = uint32_t(uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec));
    // The generator needs a seed from 1 to 2147483646; from 0 it would answer 2147483647 for ever.
    seed %= 2147483647u;
    if (seed == 0)
        seed = 1;
    for (uint32_t &word : g_buffer) {
        word = parkMiller(seed);
        // parkMiller gives only 31 bits, so a second draw sets the top bit about half the time.
        if (parkMiller(seed) > 1073741824u)
            word |= 0x80000000u;
    }
    // Every 7th word from word 3 gets a single bit at a falling position,
    // so the words are linearly independent.
    uint32_t mask = 0xFFFFFFFFu, msb = 0x80000000u;
    for (int j = 0; j < 32; ++j) {
        const int k = 7 * j + 3;
        g_buffer[k] &= mask;
        g_buffer[k] |= msb;
        mask >>= 1;
        msb >>= 1;
    }
    g_index = 0;
    g_randomReady = true;
}

size_t storageSize(const __skiplist *list)
{
    return (list->elementSize + 3) / 4 * 4;
}

uint32_t &nodeLevel(const __skiplist *list, const void *node)
{
    return *reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(const_cast<void *>(node))
                                         + storageSize(list));
}

// With 10-byte elements and 8-byte pointers the level sits at 12 and the links start at 16; with
// 16-byte elements they are at 16 and 24.
void **forward(const __skiplist *list, const void *node)
{
    // The links follow the level word, aligned for pointers.
    const size_t at = (storageSize(list) + sizeof(uint32_t) + alignof(void *) - 1) / alignof(void *)
                      * alignof(void *);
    return reinterpret_cast<void **>(static_cast<uint8_t *>(const_cast<void *>(node)) + at);
}

void **links(__skiplist *list, void *node)
{
    return node ? forward(list, node) : list->head;
}

} // namespace

uint32_t skiplist_random()
{
    std::lock_guard<std::mutex> lock(g_randomLock);
    if (!g_randomReady)
        seedR250();
    // The partner word is 103 places ahead in the ring of 250: index 0 pairs with 103, and index
    // 147 wraps round to 0.
    const int j = g_index >= 147 ? g_index - 147 : g_index + 103;
    const uint32_t value = g_buffer[g_index] ^= g_buffer[j];
    g_index = g_index >= 249 ? 0 : g_index + 1;
    return value;
}

__skiplist *skiplist_create(uint32_t levels, size_t elementSize, skiplist_compare_proc compare)
{
    // The update arrays in insert and remove have 32 entries, so more levels would overrun them.
    if (levels < 1 || levels > 32)
        return nullptr;
    auto *list = static_cast<__skiplist *>(calloc(1, sizeof(__skiplist)));
    if (!list)
        return nullptr;
    list->head = static_cast<void **>(calloc(levels, sizeof(void *)));
    if (!list->head) {
        free(list);
        return nullptr;
    }
    list->levels = levels;
    list->elementSize = elementSize;
    list->compare = compare;
    (void) skiplist_random(); // the generator starts with the first list
    return list;
}

void *skiplist_new_node(__skiplist *list)
{
    uint32_t level = 0;
    while (level + 1 < list->levels && !(skiplist_random() & 0x80000000u))
        ++level;
    // Must match the offset that forward() computes, or the links would run outside the block.
    const size_t linksAt = (storageSize(list) + sizeof(uint32_t) + alignof(void *) - 1)
                           / alignof(void *) * alignof(void *);
    void *node = calloc(1, linksAt + sizeof(void *) * (level + 1));
    if (!node)
        return nullptr;
    nodeLevel(list, node) = level;
    return node;
}

void skiplist_insert(__skiplist *list, void *node)
{
    void *update[32];
    void *x = nullptr; // the head
    for (int l = int(list->level); l >= 0; --l) {
        void *next;
        while ((next = links(list, x)[l]) && list->compare(next, node) < 0)
            x = next;
        update[l] = x;
    }
    const uint32_t level = nodeLevel(list, node);
    // These levels were empty, so the head comes before the node there. This has to run before
    // list->level is raised, which would end the loop at once and leave the entries unset.
    for (uint32_t l = list->level + 1; l <= level; ++l)
        update[l] = nullptr;
    if (level > list->level)
        list->level = level;
    for (uint32_t l = 0; l <= level; ++l) {
        forward(list, node)[l] = links(list, update[l])[l];
        links(list, update[l])[l] = node;
    }
}

void *skiplist_remove(__skiplist *list, const void *key)
{
    void *update[32];
    void *x = nullptr;
    for (int l = int(list->level); l >= 0; --l) {
        void *next;
        while ((next = links(list, x)[l]) && list->compare(next, key) < 0)
            x = next;
        update[l] = x;
    }
    void *found = links(list, x)[0];
    if (!found || list->compare(found, key) != 0)
        return nullptr;
    for (uint32_t l = 0; l <= list->level; ++l) {
        // found is the first match, so a level where another node follows does not contain it, and
        // neither do the levels above.
        if (links(list, update[l])[l] != found)
            break;
        links(list, update[l])[l] = forward(list, found)[l];
    }
    while (list->level > 0 && !list->head[list->level])
        --list->level;
    return found;
}

void *skiplist_search(__skiplist *list, skiplist_search_proc proc, void *user)
{
    void *x = nullptr;
    for (int l = int(list->level); l >= 0; --l) {
        void *next;
        // With elements starting at 0, 10 and 20 and target 15, a proc that matches ranges is
        // negative at 0 and answers 0 at 10, where the walk stops.
        while ((next = links(list, x)[l]) && proc(next, forward(list, next)[0], user) < 0)
            x = next;
    }
    void *candidate = links(list, x)[0];
    if (candidate && proc(candidate, forward(list, candidate)[0], user) == 0)
        return candidate;
    return nullptr;
}

void *skiplist_first(__skiplist *list)
{
    return list->head[0];
}

void *skiplist_next(__skiplist *list, const void *node)
{
    return forward(list, node)[0];
}

void *skiplist_last(__skiplist *list)
{
    void *x = nullptr;
    for (int l = int(list->level); l >= 0; --l)
        while (links(list, x)[l])
            x = links(list, x)[l];
    return x;
}

void skiplist_free_node(__skiplist *, void *node)
{
    free(node);
}

void skiplist_destroy(__skiplist *list)
{
    if (!list)
        return;
    void *x = list->head[0];
    while (x) {
        // Read before the node is freed. Nodes that are not linked are not reached here and remain
        // the caller's to free.
        void *next = forward(list, x)[0];
        free(x);
        x = next;
    }
    free(list->head);
    free(list);
}
