// The item cache: appending, readers that catch up with the writer, freezing
// and invalidation with readers still positioned, paths and the containing
// package memo.

#include "app/spacerecovery/itemcache.h"

#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>

using namespace kr;

namespace {

// The fixed rsrcLogicalSize of 1 makes a node's logicalSize come out as size + 1, so losing either
// part of the sum shows: 41 must give 42. The half second in accessDate shows up a conversion that
// drops the fraction.
KRCatalogInfo info(uint16_t flags = 0, uint64_t size = 0)
{
    KRCatalogInfo i;
    i.nodeFlags = flags;
    i.dataLogicalSize = size;
    i.rsrcLogicalSize = 1;
    i.dataPhysicalSize = 4096;
    i.accessDate = UTCDateTime::fromUnix(1700000000, 500000000);
    return i;
}

KRItemCacheNode *
add(KRItemCache &cache, std::string_view name, KRItemCacheNode *parent, uint16_t flags = 0)
{
    // The cache copies the node made here and frees it, so only the pointer that addEntry()
    // returns may be used as a later parent.
    return cache.addEntry(KRItemCache::entryWithName(name, info(flags)), parent);
}

} // namespace

TEST(ItemCache, NodesCopyTheCatalogInformationAndNameTheirEntries)
{
    auto node = KRItemCache::entryWithPath("/a/b/c.txt", false, info(0, 41));
    ASSERT_TRUE(node);
    EXPECT_STREQ(node->name(), "c.txt");
    EXPECT_EQ(node->logicalSize, 42u);
    EXPECT_EQ(node->physicalSize, 4096u);
    // info() leaves lastUsedDate unset, and an unset date is kept as NaN rather than as 0, which
    // would be a real date in 1970.
    EXPECT_TRUE(std::isnan(node->lastUsedDate));
    EXPECT_EQ(node->accessDate, UTCDateTime::fromUnix(1700000000, 500000000));
    // With true the whole path becomes the name, as a root needs. With false the name is what
    // follows the last slash, so a path without a slash yields no node.
    EXPECT_STREQ(KRItemCache::entryWithPath("/a/b", true, info())->name(), "/a/b");
    EXPECT_FALSE(KRItemCache::entryWithPath("noslash", false, info()));
}

TEST(ItemCache, PathsJoinTheRootAndTheNamesBelowIt)
{
    for (const char *root : {"/srv/data", "/"}) {
        SCOPED_TRACE(root);
        auto cache = std::make_shared<KRItemCache>();
        KRItemCacheNode *head = add(*cache, root, nullptr, KRNodeIsDirectory);
        KRItemCacheNode *dir = add(*cache, "dir", head, KRNodeIsDirectory);
        add(*cache, "file", dir);
        add(*cache, "top", head);
        // A root of "/" already ends in the separator. The expected base is therefore empty,
        // giving "/dir" and not "//dir", while "/srv/data" gives "/srv/data/dir".
        const std::string base = std::string(root) == "/" ? "" : root;
        auto context = cache->cacheContext();
        std::vector<std::string> paths;
        // Without the freeze, nextEntry() would wait at the tail for a fifth entry and the loop
        // below would never end.
        cache->freeze();
        std::string path;
        while (cache->nextEntry(*context, &path))
            paths.push_back(path);
        KRItemCache::releaseCacheContext(std::move(context));
        EXPECT_EQ(
            paths,
            (std::vector<std::string>{root, base + "/dir", base + "/dir/file", base + "/top"}));
        EXPECT_EQ(cache->count(), 4u);
        EXPECT_EQ(KRItemCache::entryParent(dir), head);
    }
}

TEST(ItemCache, AddedNodesKeepTheirFieldsAndNamesAcrossTheCachesBlocks)
{
    // Enough nodes for many of the cache's blocks, names of every length a
    // file system allows, a root path longer than a block, and both ways of
    // adding (a node made before, which the cache copies and frees, and one
    // made in place).
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "made in place" : "copied");
        auto cache = std::make_shared<KRItemCache>();
        auto addOne = [&](const std::string &name, const KRCatalogInfo &i, KRItemCacheNode *p) {
            return inPlace ? cache->addEntry(name, i, p)
                           : cache->addEntry(KRItemCache::entryWithName(name, i), p);
        };
        const std::string root = "/" + std::string(70000, 'r');
        KRItemCacheNode *head = addOne(root, info(KRNodeIsDirectory), nullptr);
        // Each entry's name and the index of its folder's entry (-1: the
        // root).
        std::vector<std::pair<std::string, int>> entries;
        // Counts the bare minimum for a node: the structure, its name and the terminating zero.
        // The sum is the lower bound for nodeBytes() below.
        uint64_t bytes = sizeof(KRItemCacheNode) + root.size() + 1;
        KRItemCacheNode *folder = head;
        int folderIndex = -1;
        for (int i = 0; i < 3000; ++i) {
            // Lengths run from 1 character (i = 0) to 253 (i = 1249: four digits and 249 fillers),
            // so nodes end at many different offsets and the alignment check below has something
            // to catch.
            const std::string name = std::to_string(i) + std::string(i % 250, 'x');
            // Every hundredth entry is a folder under the root and the entries after it go into
            // it: 0 is a folder, 1 to 99 lie in it, 100 starts the next one.
            const bool isFolder = i % 100 == 0;
            KRItemCacheNode *node = addOne(name,
                                           info(isFolder ? KRNodeIsDirectory : 0, uint64_t(i)),
                                           isFolder ? head : folder);
            EXPECT_STREQ(node->name(), name.c_str());
            EXPECT_EQ(reinterpret_cast<uintptr_t>(node) % alignof(KRItemCacheNode), 0u);
            entries.emplace_back(name, isFolder ? -1 : folderIndex);
            if (isFolder) {
                folder = node;
                folderIndex = i;
            }
            bytes += sizeof(KRItemCacheNode) + name.size() + 1;
        }
        cache->freeze();
        // The node bytes cover every node and little more: alignment, and
        // per block its header and the end left unused.
        const uint64_t blocks = bytes / (64 * 1024) + 2;
        EXPECT_GE(cache->nodeBytes(), bytes);
        // 3001 is the root plus 3000 entries, each allowed one alignment's worth of padding. The
        // longest name takes 254 bytes with its zero, so a block whose rest is too short for the
        // next node wastes less than sizeof(KRItemCacheNode) + 256.
        EXPECT_LE(cache->nodeBytes(),
                  bytes + 3001 * alignof(KRItemCacheNode)
                      + blocks * (64 + sizeof(KRItemCacheNode) + 256));

        auto context = cache->cacheContext();
        std::string path;
        // Comparing pointers, not names, shows that the reader hands out the same node that
        // addEntry() returned.
        ASSERT_EQ(cache->nextEntry(*context, &path), head);
        EXPECT_EQ(path, root);
        std::vector<KRItemCacheNode *> read;
        for (size_t i = 0; i < entries.size(); ++i) {
            // Whole paths for the first folder's entries; names and folders
            // for all.
            KRItemCacheNode *node = cache->nextEntry(*context, i < 100 ? &path : nullptr);
            ASSERT_TRUE(node);
            read.push_back(node);
            const auto &[name, folderAt] = entries[i];
            EXPECT_STREQ(node->name(), name.c_str());
            // The folder is looked up among the nodes already read, which works because a folder
            // is added, and so read, before its entries.
            EXPECT_EQ(node->parent, folderAt < 0 ? head : read[size_t(folderAt)]);
            if (i < 100) {
                // The first hundred entries are folder 0 and what lies in it, so entries[0] is the
                // only folder name needed: entry 1 must read root + "/0/1x".
                EXPECT_EQ(path, root + (folderAt < 0 ? "" : "/" + entries[0].first) + "/" + name);
            }
            EXPECT_EQ(node->logicalSize, i + 1);
            EXPECT_EQ(node->physicalSize, 4096u);
            EXPECT_EQ(node->accessDate, UTCDateTime::fromUnix(1700000000, 500000000));
            EXPECT_TRUE(std::isnan(node->lastUsedDate));
            EXPECT_EQ(node->nodeFlags, i % 100 == 0 ? KRNodeIsDirectory : 0);
            EXPECT_EQ(node->bundle, nullptr);
        }
        EXPECT_EQ(cache->nextEntry(*context, &path), nullptr);
        KRItemCache::releaseCacheContext(std::move(context));
        EXPECT_EQ(cache->count(), 3001u);
    }
}

TEST(ItemCache, AddingToAFrozenOrInvalidCacheThrows)
{
    for (bool invalidate : {false, true}) {
        KRItemCache cache;
        add(cache, "/r", nullptr);
        // Both ways of closing a cache must refuse new entries with the same message, so a caller
        // can't tell them apart by the text.
        invalidate ? cache.invalidate() : cache.freeze();
        for (bool inPlace : {false, true}) {
            try {
                inPlace ? cache.addEntry("x", info(), nullptr) : add(cache, "x", nullptr);
                FAIL() << "no exception";
            } catch (const std::invalid_argument &e) {
                EXPECT_STREQ(e.what(), "cache frozen!");
            }
        }
    }
}

TEST(ItemCache, AReaderFollowsTheWriterAndEndsAfterTheFreeze)
{
    auto cache = std::make_shared<KRItemCache>();
    KRItemCacheNode *head = add(*cache, "/r", nullptr, KRNodeIsDirectory);
    auto context = cache->cacheContext();
    std::string path;
    ASSERT_EQ(cache->nextEntry(*context, &path), head);

    // The reader waits at the tail; each append wakes it.
    std::promise<void> waiting;
    std::vector<std::string> seen;
    // Only this thread writes `seen`, and the test reads it after join(), so it needs no lock.
    std::thread reader([&] {
        waiting.set_value();
        std::string p;
        while (cache->nextEntry(*context, &p))
            seen.push_back(p);
    });
    // The promise shows that the thread runs, not that it already waits in nextEntry(). The result
    // is the same either way, since entries appended early stay in the list until they are read.
    waiting.get_future().wait();
    for (int i = 0; i < 50; ++i)
        add(*cache, "f" + std::to_string(i), head);
    // Ends the reader's loop once it has read everything; without it join() would block forever.
    cache->freeze();
    reader.join();
    // The root isn't among the 50, because the context had already moved past it before the thread
    // started.
    ASSERT_EQ(seen.size(), 50u);
    EXPECT_EQ(seen.front(), "/r/f0");
    EXPECT_EQ(seen.back(), "/r/f49");
    KRItemCache::releaseCacheContext(std::move(context));
}

TEST(ItemCache, InvalidationEndsReadersAndFreesAfterTheLastRelease)
{
    // Run under the address sanitizer: reading a node of the positioned
    // reader after invalidation must still be valid memory, and the list
    // must be freed (no leak) once the reader lets go.
    auto cache = std::make_shared<KRItemCache>();
    KRItemCacheNode *head = add(*cache, "/r", nullptr, KRNodeIsDirectory);
    for (int i = 0; i < 10; ++i)
        add(*cache, "f" + std::to_string(i), head);
    auto context = cache->cacheContext();
    std::string path;
    cache->nextEntry(*context, &path);
    // The first call returned the root, so this one stops at f0 with nine entries still unread.
    KRItemCacheNode *positioned = cache->nextEntry(*context, &path);
    ASSERT_TRUE(positioned);
    cache->invalidate();
    // Unlike a freeze, invalidation ends the reader at once: f1 to f9 are never delivered.
    EXPECT_EQ(cache->nextEntry(*context, &path), nullptr);
    EXPECT_STREQ(positioned->name(), "f0");
    // The context still holds the list, so the node and its parents can be followed. `positioned`
    // must not be used after the release on the next line.
    EXPECT_EQ(cache->entryPath(positioned, context.get()), "/r/f0");
    KRItemCache::releaseCacheContext(std::move(context));
    // A context taken after invalidation holds no list.
    auto late = cache->cacheContext();
    EXPECT_EQ(cache->nextEntry(*late, &path), nullptr);
    KRItemCache::releaseCacheContext(std::move(late));

    // A reader waiting at the tail of a filling list ends on invalidation.
    auto filling = std::make_shared<KRItemCache>();
    add(*filling, "/r", nullptr);
    auto waiter = filling->cacheContext();
    filling->nextEntry(*waiter, &path);
    // The call may begin before or after invalidate() and must return null in both cases. get()
    // also ensures it has ended before its context is released.
    auto ended = std::async(std::launch::async, [&] { return filling->nextEntry(*waiter, &path); });
    filling->invalidate();
    EXPECT_EQ(ended.get(), nullptr);
    KRItemCache::releaseCacheContext(std::move(waiter));
}

TEST(ItemCache, TheContainingPackageIsTheOutermostOneAndIsMemoized)
{
    KRItemCache cache;
    KRItemCacheNode *head = add(cache, "/r", nullptr, KRNodeIsDirectory);
    KRItemCacheNode *apps = add(cache, "Apps", head, KRNodeIsDirectory);
    const uint16_t in = KRNodeInPackage | KRNodeIsDirectory;
    KRItemCacheNode *outer = add(cache, "Outer.app", apps, in);
    KRItemCacheNode *contents = add(cache, "Contents", outer, in);
    KRItemCacheNode *inner = add(cache, "Inner.bundle", contents, in);
    KRItemCacheNode *a = add(cache, "a", inner, in);
    KRItemCacheNode *b = add(cache, "b", a, in);
    KRItemCacheNode *file = add(cache, "file", b, KRNodeInPackage);
    KRItemCacheNode *loose = add(cache, "loose", apps);

    // Going up from the file, b, a, Inner.bundle, Contents and Outer.app all carry KRNodeInPackage
    // and Apps does not. The answer is the last one before Apps, not the nearest package.
    EXPECT_EQ(cache.entryBundle(file), "/r/Apps/Outer.app");
    EXPECT_EQ(file->bundle, outer);
    EXPECT_EQ(cache.entryBundle(inner), "/r/Apps/Outer.app");
    // A package never resolves to itself.
    EXPECT_EQ(cache.entryBundle(outer), std::nullopt);
    EXPECT_EQ(cache.entryBundle(loose), std::nullopt);
    // A fresh node has a null bundle, so kNoBundle is needed to remember that a search found
    // nothing. The repeated call must turn that marker back into nullopt and not treat it as a
    // node.
    EXPECT_EQ(loose->bundle, KRItemCache::kNoBundle);
    EXPECT_EQ(cache.entryBundle(loose), std::nullopt);
}

TEST(ItemCache, DatesConvertBothWays)
{
    const UTCDateTime d = UTCDateTime::fromUnix(1700000000, 250000000);
    // A quarter second is exact in binary, so the conversion back on the next line can be compared
    // for equality without rounding trouble.
    EXPECT_DOUBLE_EQ(d.unixTime(), 1700000000.25);
    EXPECT_EQ(UTCDateTime::fromUnixTime(1700000000.25), d);
    EXPECT_TRUE(std::isnan(UTCDateTime().unixTime()));
    EXPECT_LT(compareDates(d, UTCDateTime::fromUnix(1700000001, 0)), 0);
}
