/*
 * Turns the dictionaries of the item searches into result objects and answers what each item
 * covers and costs. The constructor copies one dictionary's entries;
 * addWorkingPathFromDictionary() folds further ones into the same object. workingPaths() joins
 * both at each call, and isEqual() and hash() rest on that list. Whether the path is a package,
 * and its size, are asked on first need and cached in atomics. Nodes own their children through
 * shared pointers but hold a raw parent pointer, which containingBundle() climbs.
 */
#include "app/spacerecovery/searchresult.h"

#include "platform/files.h"
#include "platform/packages.h"
#include "platform/strings.h"

#include <QMimeDatabase>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

namespace kr {

namespace {

std::string sortedNames(const Value &names)
{
    std::vector<std::string> list;
    for (const Value &n : names.asArray())
        if (n.isString())
            list.push_back(n.asString());
    std::sort(list.begin(), list.end(), [](const std::string &a, const std::string &b) {
        return caseInsensitiveNumericCompare(a, b) < 0;
    });
    std::string out;
    for (const std::string &n : list)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

std::optional<Value::Date> dateOf(const Value &v)
{
    if (!v.isDate())
        return std::nullopt;
    return v.toDate();
}

std::string kindOf(const std::string &path)
{
    static thread_local QMimeDatabase mimes;
    // By default Qt matches by name and, where needed, by content, so this may read the file.
    const QMimeType type = mimes.mimeTypeForFile(QString::fromStdString(path));
    return type.isValid() ? type.comment().toStdString() : std::string();
}

} // namespace

RSSearchResult::RSSearchResult(const Value &d)
{
    if (d["path"].isString())
        setPath(d["path"].asString());
    m_size = d["NSFileSize"].toUInt64();
    m_modificationDate = dateOf(d["NSFileModificationDate"]);
    m_creationDate = dateOf(d["NSFileCreationDate"]);
    m_accessDate = dateOf(d["KRFileAccessDate"]);
    m_duplicateOf = d["KRDuplicateOf"].toString();
    for (const Value &p : d["KRLocalizationPaths"].asArray())
        if (p.isString())
            m_localizationPaths.push_back(p.asString());
    m_binaryPath = d["KRBundleBinary"].toString();
    // A node without a path gets no kind, and no file is looked up for it.
    if (!m_path.empty())
        m_kind = kindOf(m_path);
    if (d["KRLocalizationNames"].size() > 0)
        m_userDescription = sortedNames(d["KRLocalizationNames"]);
    else
        m_userDescription = d["KRBinaryFlavors"].toString();
}

Value RSSearchResult::dictionaryForPath(const std::string &path)
{
    Value d = Value::dictionary({{"path", path}, {"NSFileSize", uint64_t(0)}});
    struct statx stx
    {};
    // A symbolic link gives its own dates, not its target's. If the call fails, the dictionary
    // keeps just the path and size 0, and the result has no dates.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &stx)
        == 0) {
        d.set(
            "NSFileModificationDate",
            Value::Date::fromUnixTime(double(stx.stx_mtime.tv_sec) + stx.stx_mtime.tv_nsec / 1e9));
        // Not every file system records a birth time; the mask tells whether this one was filled
        // in.
        if (stx.stx_mask & STATX_BTIME)
            d.set("NSFileCreationDate",
                  Value::Date::fromUnixTime(double(stx.stx_btime.tv_sec)
                                            + stx.stx_btime.tv_nsec / 1e9));
    }
    return d;
}

void RSSearchResult::setPath(const std::string &path)
{
    m_path = path;
    // Trailing slashes are skipped before the separator is sought: for "/a/b//" the last other
    // character is at 3, the slash before it at 2, and "b//" is then trimmed to "b". A path of
    // slashes alone ends as "/".
    const size_t slash = path.find_last_not_of('/') == std::string::npos
                             ? std::string::npos
                             : path.rfind('/', path.find_last_not_of('/'));
    m_displayName = slash == std::string::npos ? path : path.substr(slash + 1);
    while (m_displayName.size() > 1 && m_displayName.back() == '/')
        m_displayName.pop_back();
}

uint64_t RSSearchResult::bundleSize() const
{
    // 0 doubles as "not measured yet". No lock is held, so two threads arriving together may both
    // measure.
    uint64_t size = m_bundleSize.load();
    if (size == 0) {
        size = physicalSizeOfDirectory(m_path);
        m_bundleSize.store(size);
    }
    return size;
}

void RSSearchResult::setState(bool marked)
{
    // Atomic bit operations, because isBundle() may set its bits in the same word from another
    // thread.
    if (marked)
        m_flags.fetch_or(Marked);
    else
        m_flags.fetch_and(~uint32_t(Marked));
}

bool RSSearchResult::isBundle() const
{
    const uint32_t flags = m_flags.load();
    if (flags & PackageKnown)
        return flags & IsPackage;
    const bool package = !m_path.empty() && isPackageFolder(m_path);
    // Both bits go in with one operation, so a thread that sees PackageKnown also sees the right
    // IsPackage.
    m_flags.fetch_or(uint32_t(PackageKnown) | (package ? uint32_t(IsPackage) : 0u));
    return package;
}

std::vector<std::string> RSSearchResult::workingPaths() const
{
    std::vector<std::string> paths;
    // The first source that has something wins. A grouping package has no path of its own here, so
    // its list is just the merged paths.
    if (!m_localizationPaths.empty())
        paths = m_localizationPaths;
    else if (!m_binaryPath.empty())
        paths.push_back(m_binaryPath);
    else if (!m_path.empty() && !isBundle())
        paths.push_back(m_path);
    if (m_workingPaths)
        paths.insert(paths.end(), m_workingPaths->begin(), m_workingPaths->end());
    return paths;
}

void RSSearchResult::addWorkingPathFromDictionary(const Value &d)
{
    if (d["KRLocalizationPaths"].size() > 0) {
        // Read before the loop adds paths: the names become the description only with the first
        // localization paths.
        const bool had = !m_localizationPaths.empty();
        for (const Value &p : d["KRLocalizationPaths"].asArray())
            if (p.isString())
                m_localizationPaths.push_back(p.asString());
        if (!had)
            m_userDescription = sortedNames(d["KRLocalizationNames"]);
    } else {
        if (!m_workingPaths)
            m_workingPaths.emplace();
        const std::string path = d["KRBundleBinary"].isString() ? d["KRBundleBinary"].asString()
                                                                : d["path"].toString();
        // Without a path nothing is merged, and the size below is not counted either.
        if (path.empty())
            return;
        if (m_userDescription.empty() && d["KRBinaryFlavors"].isString())
            m_userDescription = d["KRBinaryFlavors"].asString();
        if (std::find(m_workingPaths->begin(), m_workingPaths->end(), path)
            == m_workingPaths->end())
            m_workingPaths->push_back(path);
    }
    // Merged bytes stay apart from the own size: 100 own and 40 merged give 140, and setSize(0)
    // then leaves 40.
    if (d.contains("NSFileSize"))
        m_workingPathsSize += d["NSFileSize"].toUInt64();
}

bool RSSearchResult::isEqual(const RSSearchResult &other) const
{
    if (dynamic_cast<const RSSearchResultNode *>(this)
        && !dynamic_cast<const RSSearchResultNode *>(&other))
        return false;
    // The order of the paths counts, here and in hash(), so equal lists give equal hashes.
    return workingPaths() == other.workingPaths();
}

size_t RSSearchResult::hash() const
{
    size_t h = 0;
    for (const std::string &p : workingPaths())
        h = h * 1000003u ^ std::hash<std::string>()(p);
    return h;
}

std::string RSSearchResult::description() const
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void *>(this));
    const char *name
        = dynamic_cast<const RSSearchResultNode *>(this) ? "RSSearchResultNode" : "RSSearchResult";
    return std::string("<") + name + ": " + address + "> " + m_path;
}

RSSearchResultNode::RSSearchResultNode(const Value &dictionary)
    : RSSearchResult(dictionary)
{}

RSSearchResultNode::~RSSearchResultNode()
{
    // Children may outlive this node through other shared pointers, so their raw parent pointers
    // must be cleared.
    setSubnodes({});
    m_parent = nullptr;
}

void RSSearchResultNode::setLeaf(bool leaf)
{
    if (leaf)
        m_flags.fetch_or(Leaf);
    else
        m_flags.fetch_and(~uint32_t(Leaf));
}

void RSSearchResultNode::setSubnodes(std::vector<std::shared_ptr<RSSearchResultNode>> nodes)
{
    // Without this, setting the same children again would strip their parent while they stay in
    // the list.
    if (nodes == m_subnodes)
        return;
    // A child already moved to another folder keeps its new parent. One that is also in the new
    // list loses its parent here, so the caller must set it again.
    for (auto &child : m_subnodes)
        if (child && child->m_parent == this)
            child->m_parent = nullptr;
    m_subnodes = std::move(nodes);
}

void RSSearchResultNode::appendSubnode(std::shared_ptr<RSSearchResultNode> node)
{
    // Must precede the move, which leaves the pointer empty. The node must not be null.
    node->m_parent = this;
    m_subnodes.push_back(std::move(node));
}

RSSearchResultNode *RSSearchResultNode::containingBundle()
{
    std::vector<RSSearchResultNode *> chain;
    for (RSSearchResultNode *n = this; n; n = n->m_parent)
        chain.push_back(n);
    // Walks from the root down, so a plug-in package inside an application package yields the
    // application.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if ((*it)->isBundle())
            return *it;
    return nullptr;
}

// Results inside one package each return that whole package's size, so adding them up would count
// it repeatedly.
uint64_t RSSearchResultNode::archivedSize()
{
    if (RSSearchResultNode *bundle = containingBundle())
        return bundle->bundleSize();
    return size();
}

} // namespace kr
