#pragma once

// The install manifest an application bundle carries, made from what the
// bundle really holds, and the digests that stand for a code signature.
//
// makeInstallManifest lists every item of the bundle's SharedSupport folder
// (its daemon, tools and their master files) for installation into
// `location`, owned by root, with the item's own permission bits (never
// writable by group or others) and, for every file, its SHA-256 digest.
// The manifest itself ("BOM.plist") is installed last, without a digest, so
// that the installed folder holds the same names as the bundle's. The
// uninstall part removes each installed item, then the product alias, the
// helper's own installed copy and the folder itself; those last three are
// kept by a forced clean.

#include "platform/error.h"
#include "platform/value.h"

#include <memory>
#include <optional>
#include <string>

namespace kr {

inline constexpr const char *kManifestName = "BOM.plist";
// The key of an install entry that holds its source file's digest (SHA-256,
// 64 hexadecimal digits).
inline constexpr const char *kDigestKey = "SHA256";

// A SHA-256 digest computed piece by piece.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const void *data, size_t size);
    // The digest of everything given, in lower-case hexadecimal; none when
    // the library failed.
    std::optional<std::string> hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    bool m_failed = false;
};

// The SHA-256 digest of what remains to be read from `fd`, in lower-case
// hexadecimal; none when a read fails.
std::optional<std::string> sha256OfDescriptor(int fd);

// Whether `text` is a digest as kDigestKey holds it (either case).
bool isDigestText(const std::string &text);

Result<Value> makeInstallManifest(const std::string &bundlePath, const std::string &location);

} // namespace kr
