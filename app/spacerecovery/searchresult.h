#pragma once

// The model of the space-recovery results: RSSearchResult is one found item
// (or one package standing for several found items inside it) built from the
// walk's result dictionaries; RSSearchResultNode is its tree form, whose inner
// nodes are the folders between the search root and the results. A result
// answers for its size (own plus merged), dates, kind, the master it
// duplicates, the localizations or processor flavors it stands for, the
// paths archiving and removal act on (its working paths) and the user's
// mark.
//
// Threads: a result is built and changed by one thread at a time (the plan's
// worker, under its lock); bundleSize() and isBundle() keep their first
// answer and may be asked from any thread.

#include "platform/value.h"

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kr {

class RSSearchResult
{
public:
    enum Flag : uint32_t {
        PackageKnown = 0x1,
        IsPackage = 0x2,
        Marked = 0x4,
        Leaf = 0x8,
    };

    explicit RSSearchResult(const Value &dictionary);
    // A result for a package or folder that groups other results: size 0,
    // the dates the file system has.
    static Value dictionaryForPath(const std::string &path);
    virtual ~RSSearchResult() = default;

    const std::string &path() const { return m_path; }
    // Also sets the display name (the last path component).
    void setPath(const std::string &path);
    const std::string &displayName() const { return m_displayName; }
    void setDisplayName(std::string name) { m_displayName = std::move(name); }

    // Own plus merged bytes.
    uint64_t size() const { return m_size + m_workingPathsSize; }
    void setSize(uint64_t size) { m_size = size; }
    // The allocated size of the package tree at the path, measured once (a
    // package of 0 bytes is measured again on each call).
    uint64_t bundleSize() const;

    const std::optional<Value::Date> &modificationDate() const { return m_modificationDate; }
    const std::optional<Value::Date> &creationDate() const { return m_creationDate; }
    const std::optional<Value::Date> &accessDate() const { return m_accessDate; }
    const std::string &duplicateOf() const { return m_duplicateOf; }
    void setDuplicateOf(std::string path) { m_duplicateOf = std::move(path); }
    const std::vector<std::string> &localizationPaths() const { return m_localizationPaths; }
    const std::string &userDescription() const { return m_userDescription; }
    const std::string &binaryPath() const { return m_binaryPath; }
    // The MIME type's description of the item; "" when unknown.
    const std::string &kind() const { return m_kind; }

    bool state() const { return m_flags.load() & Marked; }
    void setState(bool marked);
    // Whether the item is a package; asked once.
    bool isBundle() const;

    // The paths archiving, removal or thinning act on: the localization
    // folders, else the executable to thin, else nothing for a package, else
    // the path itself; then the merged paths.
    std::vector<std::string> workingPaths() const;
    // Merges a further result dictionary of the same package.
    void addWorkingPathFromDictionary(const Value &dictionary);

    // Equal when the other is of this result's kind and has the same
    // working paths; the hash is that of the working paths.
    bool isEqual(const RSSearchResult &other) const;
    size_t hash() const;
    std::string description() const;

protected:
    uint64_t m_size = 0;
    uint64_t m_workingPathsSize = 0;
    mutable std::atomic<uint64_t> m_bundleSize{0};
    std::string m_path;
    std::string m_displayName;
    std::optional<Value::Date> m_modificationDate, m_creationDate, m_accessDate;
    std::string m_duplicateOf;
    std::vector<std::string> m_localizationPaths;
    std::string m_userDescription;
    std::string m_binaryPath;
    std::optional<std::vector<std::string>> m_workingPaths; // in insertion order, each once
    std::string m_kind;
    mutable std::atomic<uint32_t> m_flags{0};
};

class RSSearchResultNode : public RSSearchResult,
                           public std::enable_shared_from_this<RSSearchResultNode>
{
public:
    explicit RSSearchResultNode(const Value &dictionary = Value(Value::Dictionary{}));
    ~RSSearchResultNode() override;

    bool isLeaf() const { return m_flags.load() & Leaf; }
    void setLeaf(bool leaf);
    const std::vector<std::shared_ptr<RSSearchResultNode>> &subnodes() const { return m_subnodes; }
    // Replaces the children; the old ones lose their parent, the new ones'
    // parents are not changed.
    void setSubnodes(std::vector<std::shared_ptr<RSSearchResultNode>> nodes);
    // Appends a child and becomes its parent.
    void appendSubnode(std::shared_ptr<RSSearchResultNode> node);
    RSSearchResultNode *parent() const { return m_parent; }
    void setParent(RSSearchResultNode *parent) { m_parent = parent; }

    // The outermost package among the ancestors and the node itself.
    RSSearchResultNode *containingBundle();
    // What archiving the item costs: the containing package's bundleSize,
    // else the node's size.
    uint64_t archivedSize();

private:
    std::vector<std::shared_ptr<RSSearchResultNode>> m_subnodes;
    RSSearchResultNode *m_parent = nullptr;
};

} // namespace kr
