#pragma once

// __skiplist: the defragmenter's ordered container, a skip list with a
// plain C interface. Elements are fixed-size blocks of bytes stored inside
// their nodes (a node pointer is its element's pointer); the order is the
// comparator's. Levels are drawn from a process-wide R250 generator, so
// each further level has probability 1/2. Lists take no locks: one thread
// uses a list at a time (the level generator itself is safe to share).

#include <cstddef>
#include <cstdint>

struct __skiplist;

// Negative, 0 or positive as `a` sorts before, with or after `b`.
typedef int (*skiplist_compare_proc)(const void *a, const void *b);
// For a node's element and its successor's (null at the end): negative
// when the target lies after the element (the search moves on), 0 when the
// element is the target, positive when the target lies before it.
typedef int (*skiplist_search_proc)(const void *element, const void *next, void *user);

// An empty list of at most `levels` levels (1 to 32) whose elements are
// `elementSize` bytes; null when memory runs out.
__skiplist *skiplist_create(uint32_t levels, size_t elementSize, skiplist_compare_proc compare);
// A zero-filled node with a random level, not yet linked; null when memory
// runs out.
void *skiplist_new_node(__skiplist *list);
// Links a node in order, before the nodes that compare equal to it.
void skiplist_insert(__skiplist *list, void *node);
// Unlinks the first node that compares equal to `node`; answers it, or
// null when there is none. The node is not freed.
void *skiplist_remove(__skiplist *list, const void *node);
void *skiplist_search(__skiplist *list, skiplist_search_proc proc, void *user);
void *skiplist_first(__skiplist *list);
void *skiplist_next(__skiplist *list, const void *node);
void *skiplist_last(__skiplist *list);
void skiplist_free_node(__skiplist *list, void *node);
// Frees every node and the list.
void skiplist_destroy(__skiplist *list);

// The next number of the process-wide R250 generator (seeded once, from
// the monotonic clock through the Park-Miller generator).
uint32_t skiplist_random();
