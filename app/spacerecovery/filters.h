#pragma once

// The filters of the space-recovery plans: plain functions the catalog walk
// calls for each entry it offers (on the walking thread). Each answers
// whether the entry becomes a result and may add entries to it through the
// state's extra dictionary.

#include "app/spacerecovery/catalogsearch.h"
#include "platform/appregistry.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kr {

class QMBundleInfo;

// The duplicate plan's masters by logical size: result dictionaries with
// one more key, "crc" (the CRC-64/WE of the first block, 0 while unknown).
struct DuplicateMasters
{
    std::map<uint64_t, std::vector<Value>> bySize;
    // Read buffers of the comparison, kept for the whole search.
    std::vector<uint8_t> mine, theirs;
};

// First block read and compared per step, in bytes.
inline constexpr size_t kDuplicateBlock = 8192;
// The rest of two files is compared in steps growing up to this many bytes.
inline constexpr size_t kDuplicateStep = 1 << 20;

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
