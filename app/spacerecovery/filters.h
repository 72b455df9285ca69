#pragma once

// The filters of the space-recovery plans: plain functions the catalog walk
// calls for each entry it offers (on the walking thread). Each answers
// whether the entry becomes a result and may add entries to it through the
// state's extra dictionary.

#include "app/spacerecovery/catalogsearch.h"
#include "platform/appregistry.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kr {

class QMBundleInfo;

// The duplicate plan's files, gathered while the walk offers them: every
// file that passes the plan's tests, in walk order, and their positions by
// logical size. They are compared once the walk is over, all files of one
// size together.
struct DuplicateCandidates
{
    struct File
    {
        std::string path;
        KRCatalogInfo info;
    };
    std::vector<File> files;
    std::unordered_map<uint64_t, std::vector<uint32_t>> bySize;
};

// First block read and compared, in bytes.
inline constexpr size_t kDuplicateBlock = 8192;
// Later steps grow up to this many bytes per file.
inline constexpr size_t kDuplicateStep = 1 << 20;
// Files of one size open and compared together at most.
inline constexpr size_t kDuplicateFilesAtOnce = 64;
// Threads comparing files of different sizes at once at most.
inline constexpr size_t kDuplicateWorkers = 4;

std::vector<std::string> temporaryPatterns();
std::vector<std::string> cachePatterns();
std::vector<std::string> orphanExclusions();
// The kept codes with their display names in "en_US".
std::set<std::string> keptLanguageNames(const std::vector<std::string> &codes);
// The display name of a language in `locale` ("" for the system's), or the
// code itself when there is none.
std::string languageDisplayName(const std::string &code, const std::string &locale);

bool largeFileFilter(const std::string &path,
                     const KRCatalogInfo &info,
                     KRCatalogSearchState &state);
bool duplicateFileFilter(const std::string &path,
                         const KRCatalogInfo &info,
                         KRCatalogSearchState &state);
// The duplicate plan's step after the walk: compares the gathered files of
// each size and reports the duplicates.
void reportDuplicates(KRCatalogSearchState &state);
// Splits files of one size into sets of equal contents, reading each file
// once, all in step (the first block, then steps growing to
// kDuplicateStep). Answers the sets, singletons included, members in the
// given order; files that cannot be opened or read are left out. Nothing
// when `cancelled` answers true.
std::vector<std::vector<uint32_t>> splitByContents(const std::vector<uint32_t> &files,
                                                   const std::vector<std::string> &paths,
                                                   const std::function<bool()> &cancelled);
bool temporaryItemFilter(const std::string &path,
                         const KRCatalogInfo &info,
                         KRCatalogSearchState &state);
bool cacheItemFilter(const std::string &path,
                     const KRCatalogInfo &info,
                     KRCatalogSearchState &state);
bool orphanFilter(const std::string &path, const KRCatalogInfo &info, KRCatalogSearchState &state);
bool localizationFilter(const std::string &path,
                        const KRCatalogInfo &info,
                        KRCatalogSearchState &state);
bool universalBinaryFilter(const std::string &path,
                           const KRCatalogInfo &info,
                           KRCatalogSearchState &state);
bool enumerateFilter(const std::string &path,
                     const KRCatalogInfo &info,
                     KRCatalogSearchState &state);

// Bundles the localization and universal-binary plans leave alone.
bool isExcludedVendorBundle(const QMBundleInfo &bundle);

// The outermost package holding the entry being offered (never the entry
// itself), during a walk as during a replay; none outside packages.
std::optional<std::string>
holdingPackagePath(const std::string &path, const KRCatalogInfo &info, KRCatalogSearchState &state);

} // namespace kr
