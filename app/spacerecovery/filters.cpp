#include "app/spacerecovery/filters.h"

#include "app/spacerecovery/binaryflavors.h"
#include "framework/bundleinfo.h"
#include "platform/crc64.h"
#include "platform/executableheader.h"
#include "platform/fileio.h"
#include "platform/files.h"
#include "platform/packages.h"

#include <QMimeDatabase>
#include <QString>

#include <algorithm>
#include <array>
#include <cstring>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unicode/uloc.h>
#include <unistd.h>

namespace kr {

namespace {

bool containsNoCase(const std::string &text, const std::string &needle)
{
    return ::strcasestr(text.c_str(), needle.c_str()) != nullptr;
}

bool inVersionControl(const std::string &path)
{
    return containsNoCase(path, "/.svn/") || containsNoCase(path, "/.git/");
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string fileName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(const std::string &name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : lower(name.substr(dot + 1));
}

// Opens the entry being offered for reading, relative to its folder during a
// walk, by path in a replay.
Result<UniqueFd> openEntry(const std::string &path, const KRCatalogSearchState &state)
{
    if (state.folderFd >= 0 && !state.entryName.empty())
        return openFileUntouched(state.entryName, state.folderFd);
    return openFileUntouched(path);
}

bool isPackageEntry(const std::string &path,
                    const KRCatalogInfo &info,
                    const KRCatalogSearchState &state)
{
    if (!info.isFolder())
        return false;
    if (state.folderFd >= 0 && !state.entryName.empty())
        return isPackageFolderAt(state.folderFd, state.entryName);
    return isPackageFolder(path);
}

std::shared_ptr<const QMBundleInfo>
packageBundle(const std::string &path, const KRCatalogInfo &info, const KRCatalogSearchState &state)
{
    if (!isPackageEntry(path, info, state))
        return nullptr;
    return QMBundleInfo::bundleWithPath(path);
}

// The holding package's bundle description, when it has one.
std::shared_ptr<const QMBundleInfo> holdingBundle(const std::optional<std::string> &holder)
{
    if (!holder || !isPackageFolder(*holder))
        return nullptr;
    return QMBundleInfo::bundleWithPath(*holder);
}

// Reads up to `size` bytes; -1 on a read error.
ssize_t readBlock(int fd, uint8_t *buffer, size_t size)
{
    auto got = readFull(fd, buffer, size);
    return got ? ssize_t(*got) : -1;
}

double dateSeconds(const Value &v)
{
    return v.isDate() ? v.toDate().sinceReferenceDate : 0;
}

} // namespace

std::vector<std::string> temporaryPatterns()
{
    return {"/tmp/", "/TemporaryItems/", "/-Tmp-/"};
}

std::vector<std::string> cachePatterns()
{
    return {"/-Cache-/", "/Library/Caches/", "/.cache/"};
}

std::vector<std::string> orphanExclusions()
{
    return {"/tmp/",
            "/TemporaryItems/",
            "/-Tmp-/",
            "/-Cache-/",
            "/Library/Caches/",
            "/Application Support/Apple/Developer Tools/",
            "/Library/Preferences/SystemConfiguration/",
            "/Library/Printers/",
            "/Library/Safari/",
            "/Library/Modem Scripts",
            "/iTunes/Album Artwork/",
            "/Library/Lockdown/",
            "/.SIUExtras/",
            "/.svn/",
            "/.git/",
            "/CVS/",
            ".iMovieProject/",
            ".app/",
            "/Application Support/AddressBook/",
            "/Application Support/SyncServices/",
            "/.Trash/",
            "/.Trashes/",
            "/.cache/"};
}

std::string languageDisplayName(const std::string &code, const std::string &locale)
{
    std::array<UChar, 256> buffer{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uloc_getDisplayLanguage(code.c_str(),
                                              locale.empty() ? nullptr : locale.c_str(),
                                              buffer.data(),
                                              int32_t(buffer.size()),
                                              &status);
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || n <= 0)
        return code;
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()), n).toStdString();
}

std::set<std::string> keptLanguageNames(const std::vector<std::string> &codes)
{
    std::set<std::string> kept;
    for (const std::string &code : codes) {
        kept.insert(code);
        kept.insert(languageDisplayName(code, "en_US"));
    }
    return kept;
}

std::optional<std::string>
holdingPackagePath(const std::string &path, const KRCatalogInfo &info, KRCatalogSearchState &state)
{
    if (state.currentNode)
        return state.cache->entryBundle(state.currentNode);
    // A folder met during a walk has no node yet: its holder is the
    // outermost package among its folder and that folder's ancestors.
    KRItemCacheNode *a = state.parentNode;
    if (!a || !(a->nodeFlags & KRNodeInPackage))
        return std::nullopt;
    while (a->parent && (a->parent->nodeFlags & KRNodeInPackage))
        a = a->parent;
    return state.cache->entryPath(a, state.cacheContext);
}

// --- Large, duplicate, temporary and cache items ---------------------------

bool largeFileFilter(const std::string &, const KRCatalogInfo &info, KRCatalogSearchState &state)
{
    if (info.nodeFlags & KRNodeInPackage)
        return false;
    return matchCatalogCriteria(info, state);
}

bool temporaryItemFilter(const std::string &path,
                         const KRCatalogInfo &info,
                         KRCatalogSearchState &state)
{
    if ((info.nodeFlags & KRNodeForkOpen) || !matchCatalogCriteria(info, state))
        return false;
    for (const std::string &p : state.patterns)
        if (containsNoCase(path, p))
            return !inVersionControl(path);
    return false;
}

bool cacheItemFilter(const std::string &path,
                     const KRCatalogInfo &info,
                     KRCatalogSearchState &state)
{
    if ((info.nodeFlags & KRNodeForkOpen) || !matchCatalogCriteria(info, state))
        return false;
    if (state.patterns.empty())
        return true;
    for (const std::string &p : state.patterns)
        if (containsNoCase(path, p))
            return true;
    return false;
}

bool duplicateFileFilter(const std::string &path,
                         const KRCatalogInfo &info,
                         KRCatalogSearchState &state)
{
    const uint64_t size = info.logicalSize();
    if ((info.nodeFlags & KRNodeInPackage) || size == 0 || !matchCatalogCriteria(info, state)
        || inVersionControl(path))
        return false;
    auto &masters = state.duplicates->bySize[size];
    if (masters.empty()) {
        Value record = makeResultDictionary(info, path, state);
        record.set("crc", uint64_t(0));
        masters.push_back(std::move(record));
        return false;
    }
    auto file = openEntry(path, state);
    if (!file)
        return false;
    std::vector<uint8_t> &mine = state.duplicates->mine, &theirs = state.duplicates->theirs;
    if (mine.size() < kDuplicateStep) {
        mine.resize(kDuplicateStep);
        theirs.resize(kDuplicateStep);
    }
    const ssize_t first = readBlock(file->get(), mine.data(), kDuplicateBlock);
    if (first < 1)
        return false;
    const uint64_t crc = crc64weUpdate(0, mine.data(), size_t(first));

    Value *match = nullptr;
    for (Value &master : masters) {
        const uint64_t masterCrc = master["crc"].toUInt64();
        if (masterCrc != 0 && masterCrc != crc)
            continue;
        auto other = openFileUntouched(master["path"].asString());
        if (!other)
            continue;
        if (::lseek(file->get(), 0, SEEK_SET) != 0)
            break;
        bool equal = false;
        // The first block alone, for its checksum, then a block again, then
        // steps doubling up to kDuplicateStep: files that differ early are
        // left after little reading, long equal ones are read in large steps.
        size_t step = kDuplicateBlock;
        for (bool firstStep = true;;
             step = firstStep ? step : std::min(step * 2, kDuplicateStep), firstStep = false) {
            const ssize_t a = readBlock(file->get(), mine.data(), step);
            const ssize_t b = readBlock(other->get(), theirs.data(), step);
            if (a < 0 || b < 0)
                break;
            // A master's checksum is computed once, on its first comparison.
            if (firstStep && b >= 1 && masterCrc == 0) {
                const uint64_t c = crc64weUpdate(0, theirs.data(), size_t(b));
                master.set("crc", c);
                if (c != crc)
                    break;
            }
            if (a != b || std::memcmp(mine.data(), theirs.data(), size_t(a)) != 0)
                break;
            if (a == 0) {
                equal = true;
                break;
            }
        }
        if (equal) {
            match = &master;
            break;
        }
    }

    if (!match) {
        Value record = makeResultDictionary(info, path, state);
        record.set("crc", crc);
        masters.push_back(std::move(record));
        return false;
    }
    const double myAccess
        = info.accessDate.isZero()
              ? 0
              : Value::Date::fromUnixTime(info.accessDate.unixTime()).sinceReferenceDate;
    const double myMod
        = info.contentModDate.isZero()
              ? 0
              : Value::Date::fromUnixTime(info.contentModDate.unixTime()).sinceReferenceDate;
    if (myAccess <= dateSeconds((*match)["KRFileAccessDate"])
        && myMod <= dateSeconds((*match)["NSFileModificationDate"])) {
        state.extra["KRDuplicateOf"] = (*match)["path"];
        return true;
    }
    // This copy is the more recently used one: it becomes the master and the
    // former master is reported as its duplicate.
    Value former = std::move(*match);
    Value record = makeResultDictionary(info, path, state);
    record.set("crc", crc);
    *match = std::move(record);
    former.remove("crc");
    former.set("KRDuplicateOf", path);
    state.search->queueReplacedMaster(former["path"].asString(), path);
    state.search->addResults({std::move(former)});
    return false;
}

// --- Orphans, localizations, universal binaries, enumeration ----------------

bool isExcludedVendorBundle(const QMBundleInfo &bundle)
{
    std::string id = lower(bundle.bundleIdentifier());
    id.erase(std::remove(id.begin(), id.end(), '"'), id.end());
    for (const char *vendor : {"com.adobe", "com.microsoft", "net.telestream.wmv"})
        if (id.rfind(vendor, 0) == 0)
            return true;
    if (!bundle.bundleIdentifier().empty())
        return false;
    if (bundle.infoString("CFBundleSignature") == "8BIM")
        return true;
    if (auto pkgInfo = readFileText(bundle.bundlePath() + "/Contents/PkgInfo");
        pkgInfo && pkgInfo->size() >= 4 && pkgInfo->compare(pkgInfo->size() - 4, 4, "8BIM") == 0)
        return true;
    return ::strcasecmp(fileName(bundle.bundlePath()).c_str(), "Photoshop Adapter.plugin") == 0;
}

bool orphanFilter(const std::string &path, const KRCatalogInfo &info, KRCatalogSearchState &state)
{
    if (info.nodeFlags & (KRNodeInPackage | KRNodeForkOpen))
        return false;
    const AppRegistry *apps = state.apps.get();
    const std::string name = fileName(path);
    const std::string ext = extensionOf(name);
    if (ext == "plist") {
        const std::string stem = name.substr(0, name.size() - 6);
        if (apps && (apps->hasBundleIdentifier(stem) || apps->hasApplicationNamed(name + ".app")))
            return false;
        if (name.rfind("com.apple", 0) == 0 || name.rfind(".GlobalPreferences", 0) == 0)
            return false;
    } else if (apps) {
        static thread_local QMimeDatabase mimes;
        const QString qpath = QString::fromStdString(path);
        const QMimeType type = mimes.mimeTypeForFile(qpath, QMimeDatabase::MatchDefault);
        std::vector<std::string> types;
        if (type.isValid() && !type.isDefault()) {
            types.push_back(type.name().toStdString());
            for (const QString &parent : type.allAncestors())
                types.push_back(parent.toStdString());
        }
        if (!types.empty() && apps->opensAnyMimeType(types))
            return false;
    }
    for (const std::string &p : state.patterns)
        if (containsNoCase(path, p))
            return false;
    for (const char *bad : {"bom", "log", "cikernel", "gch", "pch", "sol"})
        if (ext == bad)
            return false;
    if (apps) {
        for (auto it = state.pathComponents.rbegin(); it != state.pathComponents.rend(); ++it) {
            std::string c = *it;
            if (c.empty())
                continue;
            if (c[0] == '.')
                c.erase(0, 1);
            if (c.empty())
                continue;
            std::string squeezed = c;
            squeezed.erase(std::remove(squeezed.begin(), squeezed.end(), ' '), squeezed.end());
            for (const std::string &n : {c, squeezed})
                if (apps->hasApplicationNamed(n + ".app") || apps->hasApplicationNamed(n))
                    return false;
        }
    }
    if (info.dataLogicalSize >= 8192) {
        if (auto fd = openEntry(path, state)) {
            if (readExecutableHeaderOfFile(fd->get()))
                return false;
            // Linux programs and libraries are executables as well.
            std::array<char, 4> magic{};
            auto got = preadFull(fd->get(), magic.data(), magic.size(), 0);
            if (got && *got == 4
                && std::memcmp(magic.data(),
                               "\x7f"
                               "ELF",
                               4)
                       == 0)
                return false;
        }
    }
    if (info.dataLogicalSize >= 40) {
        if (auto fd = openEntry(path, state)) {
            std::array<char, 40> head{};
            auto got = preadFull(fd->get(), head.data(), head.size(), 0);
            if (got && *got == head.size() && std::memcmp(head.data(), "Joy!peff", 8) == 0)
                return false;
        }
    }
    return matchCatalogCriteria(info, state);
}

bool localizationFilter(const std::string &path,
                        const KRCatalogInfo &info,
                        KRCatalogSearchState &state)
{
    auto bundle = packageBundle(path, info, state);
    if (!bundle)
        return false;
    std::vector<std::string> localizations = bundle->localizations();
    if (localizations.empty() || isExcludedVendorBundle(*bundle))
        return false;
    const std::optional<std::string> holder = holdingPackagePath(path, info, state);
    if (auto outer = holdingBundle(holder); outer && isExcludedVendorBundle(*outer))
        return false;
    std::set<std::string> remaining(localizations.begin(), localizations.end());
    if (remaining.size() < 2)
        return false;
    const size_t before = remaining.size();
    for (const std::string &kept : state.keptLanguages)
        remaining.erase(kept);
    if (remaining.empty() || remaining.size() == before)
        return false;
    struct stat st
    {};
    if (::lstat(bundle->resourcePath().c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    Value::Array paths, names;
    uint64_t total = 0;
    for (const std::string &l : remaining) {
        const std::string folder = bundle->resourcePath() + "/" + l + ".lproj";
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        paths.push_back(folder);
        names.push_back(languageDisplayName(l, state.locale));
        total += logicalSizeOfDirectory(folder);
    }
    if (paths.empty() || total == 0)
        return false;
    state.extra["KRLocalizationPaths"] = Value(std::move(paths));
    state.extra["KRLocalizationNames"] = Value(std::move(names));
    state.extra["NSFileSize"] = total;
    if (holder)
        state.extra["KRContainingBundlePath"] = *holder;
    return true;
}

bool universalBinaryFilter(const std::string &path,
                           const KRCatalogInfo &info,
                           KRCatalogSearchState &state)
{
    auto bundle = packageBundle(path, info, state);
    std::string executable;
    uint32_t flavors = 0;
    if (bundle) {
        if (bundle->executablePath().empty())
            return false;
        executable = bundle->bundlePath() + "/Contents/MacOS/" + bundle->executablePath();
        if (!readExecutableHeader(executable, nullptr, &flavors))
            return false;
    } else {
        if (info.isFolder() || info.dataLogicalSize < 8192 || state.reportedPaths.count(path))
            return false;
        auto fd = openEntry(path, state);
        if (!fd || !readExecutableHeaderOfFile(fd->get(), nullptr, &flavors))
            return false;
        executable = path;
    }
    uint32_t known = flavors & 0x30006;
    if (known == 0x10002 || known == 0x20004)
        known &= ~state.variantMask;
    if (known == 0 || known == 0x2 || known == 0x4 || known == 0x10000 || known == 0x20000)
        return false;
    state.reportedPaths.insert(executable);
    const std::optional<std::string> holder = holdingPackagePath(path, info, state);
    auto outer = holdingBundle(holder);
    if (outer && isExcludedVendorBundle(*outer))
        return false;
    if (bundle) {
        if (isExcludedVendorBundle(*bundle))
            return false;
        state.extra["KRBundleBinary"] = executable;
        state.extra["KRBinaryFlavors"] = binaryFlavorNames(flavors);
        if (holder && *holder != path)
            state.extra["KRContainingBundlePath"] = *holder;
        struct stat st
        {};
        if (::lstat(executable.c_str(), &st) == 0)
            state.extra["NSFileSize"] = uint64_t(st.st_blocks) * 512;
        return true;
    }
    if (holder)
        state.extra["KRContainingBundlePath"] = *holder;
    if (::strcasecmp(fileName(path).c_str(), "psmatlab.dylib") == 0) {
        state.extra.clear();
        return false;
    }
    state.extra["KRBinaryFlavors"] = binaryFlavorNames(flavors);
    return true;
}

bool enumerateFilter(const std::string &path,
                     const KRCatalogInfo &info,
                     KRCatalogSearchState &state)
{
    if (holdingBundle(holdingPackagePath(path, info, state)))
        return false;
    if (state.planObject.toBool())
        return true;
    return path.find("/.") == std::string::npos;
}

} // namespace kr
