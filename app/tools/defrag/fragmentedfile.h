#pragma once

// A file the defragmenter reported as fragmented, with its extents in map
// blocks; and a package's fragmented files gathered into one row.

#include <QString>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kr::app {

class FragmentedFile
{
public:
    // Start and length, in map blocks.
    using Range = std::pair<int64_t, int64_t>;

    virtual ~FragmentedFile() = default;

    QString path;
    QString displayName;
    std::vector<Range> blockRanges;
    uint64_t size = 0;
    bool isPackage = false;

    virtual uint64_t numberOfFragments() const { return blockRanges.size(); }
    virtual bool isGroup() const { return false; }
};

using FragmentedFilePtr = std::shared_ptr<FragmentedFile>;

class GroupedFile : public FragmentedFile
{
public:
    // Declared for the row's owner; the package's path is kept in `path`.
    QString packagePath;
    std::vector<FragmentedFilePtr> files;
    uint64_t fragmentCount = 0;

    uint64_t numberOfFragments() const override { return fragmentCount; }
    bool isGroup() const override { return true; }
};

using GroupedFilePtr = std::shared_ptr<GroupedFile>;

} // namespace kr::app
