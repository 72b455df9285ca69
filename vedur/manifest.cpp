/*
 * Builds an install manifest by walking the bundle's support folder depth first, and supplies the
 * SHA-256 code that gives each file its digest. Install entries come out parent before child, with
 * the manifest's own entry last; removals come out with the enclosing folder last. The first item
 * that cannot be read, or is neither file nor folder, ends the walk with an error, so a caller
 * gets a whole manifest or none.
 */
#include "vedur/manifest.h"

#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/uniquefd.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr const char *kSupportFolder = "Contents/SharedSupport";

// 0755 becomes "755". The buffer holds seven digits, and the modes passed here never exceed 0755.
std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%o", unsigned(mode));
    return text;
}

// An empty `from` stands for a folder to be made: the entry then has no "From" and its "CSV" is
// false.
Value installEntry(const std::string &from, const std::string &to, mode_t mode)
{
    Value e = Value::dictionary({{"CSV", Value(!from.empty())},
                                 {"To", Value(to)},
                                 {"User", Value("root")},
                                 {"Group", Value("root")},
                                 {"Mask", Value(octal(mode))}});
    if (!from.empty())
        e.set("From", Value(from));
    return e;
}

Value removal(const std::string &path, bool ignoreForced)
{
    Value r = Value::dictionary({{"Path", Value(path)}});
    if (ignoreForced)
        r.set("IgnoreForced", Value(true));
    return r;
}

Result<std::vector<std::string>> sortedEntries(const std::string &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return Error::fromErrno("cannot list the folder", folder);
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives names in no fixed order; sorting makes the same folder yield the same manifest
    // each time.
    std::sort(names.begin(), names.end());
    return names;
}

// Adds the install entries of the folder `relative` (below the bundle) going
// to `destination`, depth first.
Status addFolder(const std::string &bundle,
                 const std::string &relative,
                 const std::string &destination,
                 Value &resources)
{
    auto names = sortedEntries(paths::join(bundle, relative));
    if (!names)
        return names.error();
    for (const std::string &name : *names) {
        // Skipped at the top level only, because makeInstallManifest adds it last. A file of the
        // same name in a subfolder is listed like any other.
        if (relative == kSupportFolder && name == kManifestName)
            continue;
        // Recorded relative to the bundle, as in "Contents/SharedSupport/tool", so the entry does
        // not depend on where the bundle lay when the manifest was made.
        const std::string from = relative + "/" + name;
        const std::string path = paths::join(bundle, from);
        const std::string to = paths::join(destination, name);
        // With O_NOFOLLOW a symbolic link fails to open and ends the walk. Type, mode and digest
        // are all taken from this one descriptor, so they describe the same file.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st
        {};
        if (!fd || ::fstat(fd.get(), &st) != 0)
            return Error::fromErrno("cannot read the bundle's item", path);
        // Drops write permission for group and others and the set-id and sticky bits: 0775 and
        // 04755 both become 0755, 0664 becomes 0644.
        const mode_t mode = st.st_mode & 0755;
        if (S_ISDIR(st.st_mode)) {
            // The folder goes in ahead of its contents, so that an installer working down the list
            // finds each parent in place.
            resources.append(installEntry({}, to, mode));
            if (Status s = addFolder(bundle, from, to, resources); !s)
                return s;
        } else if (S_ISREG(st.st_mode)) {
            std::optional<std::string> digest = sha256OfDescriptor(fd.get());
            if (!digest)
                return Error::fromErrno("cannot read the bundle's item", path);
            Value e = installEntry(from, to, mode);
            e.set(kDigestKey, Value(*digest));
            resources.append(std::move(e));
        } else {
            return Error::posix(
                EINVAL, "The bundle holds an item that is not a file or folder.", path);
        }
    }
    return {};
}

} // namespace

struct Sha256::Context
{
    // May be null when memory runs out; the constructor then sets m_failed, and freeing null does
    // nothing.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{
    // A failure is only remembered here. update then does nothing and hex gives none, so callers
    // need to check just the final result.
    m_failed = !m_context->ctx || EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) != 1;
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void *data, size_t size)
{
    if (!m_failed && size > 0)
        m_failed = EVP_DigestUpdate(m_context->ctx, data, size) != 1;
}

std::optional<std::string> Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (m_failed || EVP_DigestFinal_ex(m_context->ctx, digest, &length) != 1)
        return std::nullopt;
    m_failed = true; // finished: a second answer would be wrong
    static const char *digits = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 gives "a7", and the 32 bytes of a digest give the 64
        // characters isDigestText expects.
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

std::optional<std::string> sha256OfDescriptor(int fd)
{
    Sha256 digest;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        Result<size_t> got = readFull(fd, buffer.data(), buffer.size());
        if (!got)
            return std::nullopt;
        digest.update(buffer.data(), *got);
        // A short read means the end. A file of exactly 65536 bytes takes a second round that
        // reads 0 bytes, which update ignores.
        if (*got < buffer.size())
            break;
    }
    return digest.hex();
}

bool isDigestText(const std::string &text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               // The cast matters: isxdigit is undefined for negative values, which a plain char
               // may hold.
               return std::isxdigit((unsigned char) c);
           });
}

Result<Value> makeInstallManifest(const std::string &bundlePath, const std::string &location)
{
    if (location.empty() || location[0] != '/')
        return Error::posix(EINVAL, "The install location is not an absolute path.", location);
    // The location itself comes first, as everything else goes inside it.
    Value resources = Value::array({installEntry({}, location, 0755)});
    if (Status s = addFolder(bundlePath, kSupportFolder, location, resources); !s)
        return s.error();
    // Last: with the manifest in place the installed folder answers for the
    // bundle's, name for name.
    Value manifest = installEntry(std::string(kSupportFolder) + "/" + kManifestName,
                                  paths::join(location, kManifestName),
                                  0644);
    // A file cannot contain its own digest, so the mark installEntry set for it is taken back.
    manifest.set("CSV", Value(false));
    resources.append(std::move(manifest));

    Value removals = Value::array({});
    auto top = sortedEntries(paths::join(bundlePath, kSupportFolder));
    if (!top)
        return top.error();
    // Top-level names only: a subfolder gets one removal entry, not one for each item inside it.
    for (const std::string &name : *top)
        if (name != kManifestName)
            removals.append(removal(paths::join(location, name), false));
    removals.append(removal(paths::join(location, kManifestName), false));
    removals.append(removal(paths::join(location, "Korvane.alias"), true));
    removals.append(removal(paths::join(location, "PrivilegedHelperTools"), true));
    // Last, once the entries for what lies inside it have been dealt with.
    removals.append(removal(location, true));

    return Value::dictionary(
        {{"Install",
          Value::dictionary({{"DefaultLocation", Value(location)}, {"Resources", resources}})},
         {"Uninstall", Value::dictionary({{"Resources", removals}})}});
}

} // namespace kr
