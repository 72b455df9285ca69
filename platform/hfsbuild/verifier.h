#pragma once

// An independent check of an HFS Plus or HFSX volume in an image file, a
// slice of one, or a device (read only). It reads the volume from scratch:
// the headers (and an HFS wrapper), every B-tree's structure and key order,
// the catalog's threads, records, valences and counts, every fork's extents
// (inside the volume, complete, not overlapping), the allocation bitmap
// against the extents in use, the free count, and the journal. Findings are
// a table of stable codes; an empty table means the volume is consistent.
//
// It also walks the catalog for the caller, so tests can read every file back
// without any other HFS Plus code.

#include "platform/error.h"
#include "platform/hfsbuild/hfsformat.h"
#include "platform/hfsbuild/manifest.h"
#include "platform/uniquefd.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kr::hfsbuild {

struct Finding
{
    std::string code;    // stable, e.g. "FREE_COUNT"
    std::string message; // one sentence
    std::string where;   // the file, tree or block it concerns
};

// Every code the verifier reports, with what it means.
struct FindingCode
{
    const char *code;
    const char *meaning;
};
const std::vector<FindingCode> &findingCodes();

struct VerifiedEntry
{
    uint32_t cnid = 0;
    uint32_t parent = 0;
    std::string path;
    bool folder = false;
    uint16_t finderFlags = 0; // of the record's Finder information
    ForkData data{};
    ForkData rsrc{};
    std::vector<Extent> dataExtents; // complete, overflow records included
    std::vector<Extent> rsrcExtents;
};

class Verifier
{
public:
    // Opens the target read-only. `size` 0 means to the end of the file.
    static Result<Verifier> open(const std::string &path, uint64_t offset = 0, uint64_t size = 0);

    // Runs every check; the findings stay available through findings().
    const std::vector<Finding> &verify();
    const std::vector<Finding> &findings() const { return m_findings; }
    bool hasCode(const std::string &code) const;
    // Findings as a table, one "CODE<TAB>message<TAB>where" line each.
    std::string table() const;

    // Results of the catalog walk (after verify()).
    const std::vector<VerifiedEntry> &entries() const { return m_entries; }
    const VerifiedEntry *find(const std::string &path) const;
    Result<std::vector<uint8_t>> readFork(const VerifiedEntry &e, uint8_t forkType) const;
    // Compares every entry of a manifest with the volume: paths, sizes,
    // extents and content hashes. Adds MANIFEST_* findings.
    void compareManifest(const Manifest &m);

    const VolumeHeader &header() const { return m_vh; }
    uint64_t volumeOffset() const { return m_volStart; }
    uint64_t volumeBytes() const { return m_volBytes; }

private:
    struct Record
    {
        const uint8_t *key;
        size_t keyLen;
        const uint8_t *data;
        size_t dataLen;
    };
    enum class KeyKind { Catalog, Extents, Attributes, HotFiles };

    void add(const char *code, std::string message, std::string where = {});
    Result<std::vector<uint8_t>> readAt(uint64_t offset, size_t size) const;
    Result<std::vector<uint8_t>> readExtents(const std::vector<Extent> &ext, uint64_t size) const;
    bool checkHeaders();
    void claim(const std::vector<Extent> &ext, const std::string &owner);
    std::vector<Extent> forkExtents(const ForkData &fd,
                                    uint32_t fileID,
                                    uint8_t forkType,
                                    const std::string &where,
                                    bool report);
    bool checkTree(const std::string &name,
                   const std::vector<uint8_t> &file,
                   KeyKind kind,
                   std::vector<Record> &leaves);
    int compareKeys(KeyKind kind, const uint8_t *a, size_t na, const uint8_t *b, size_t nb) const;
    bool keyValid(KeyKind kind, const uint8_t *k, size_t n) const;
    void checkCatalog(const std::vector<Record> &leaves);
    void checkAttributes(const std::vector<Record> &leaves);
    void checkJournal();
    void checkBitmap();

    std::string m_path;
    UniqueFd m_fd;
    uint64_t m_base = 0;     // offset of the target area in the file
    uint64_t m_size = 0;     // bytes of the target area
    uint64_t m_volStart = 0; // HFS Plus volume within the target area
    uint64_t m_volBytes = 0;
    VolumeHeader m_vh{};
    uint32_t m_B = 0;
    uint32_t m_total = 0;
    bool m_binaryKeys = false;
    std::vector<Finding> m_findings;
    std::vector<uint64_t> m_used; // blocks claimed by something
    std::map<std::pair<uint32_t, uint32_t>, std::string> m_overlapSeen;
    std::vector<std::string> m_owner;                         // owners, index in m_ownerOf
    std::map<uint64_t, std::vector<uint8_t>> m_extentRecords; // (fileID<<8|fork) -> records flat
    struct Overflow
    {
        uint32_t fileID;
        uint8_t forkType;
        uint32_t startBlock;
        ExtentRecord rec;
        bool used = false;
    };
    std::vector<Overflow> m_overflow;
    std::vector<VerifiedEntry> m_entries;
    std::map<std::string, size_t> m_byPath;
    std::vector<uint8_t> m_catalogFile, m_extentsFile, m_attributesFile;
};

} // namespace kr::hfsbuild
