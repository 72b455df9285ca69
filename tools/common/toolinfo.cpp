/*
 * Decides whether an executable is the program expected, by its file name or by the bundle
 * identifier it carries. parentProcessMatches resolves the parent's path and hands it to
 * executableMatches, which asks readBundleInfo first and readEmbeddedInfo when that gives nothing.
 */
#include "tools/common/toolinfo.h"

#include "platform/fileio.h"
#include "platform/paths.h"
#include "tools/common/localizer.h"

#include <cstring>
#include <filesystem>

#include <elf.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace kr::toolcommon {

namespace {

bool equalsIgnoringCase(const std::string &a, const std::string &b)
{
    // strcasecmp stops at the first zero byte, so the sizes are compared too: "ab" does not equal
    // "ab" followed by a zero and more text.
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

} // namespace

std::optional<std::map<std::string, std::string>> readEmbeddedInfo(const std::string &executable)
{
    auto fd = openFile(executable, O_RDONLY);
    if (!fd)
        return std::nullopt;
    Elf64_Ehdr eh{};
    auto n = preadFull(fd->get(), &eh, sizeof eh, 0);
    // Checked before any header field is used as a size or index. At most 4096 section headers of
    // 64 bytes are read, 256 KiB in all.
    if (!n || *n != sizeof eh || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0
        || eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr)
        || eh.e_shnum == 0 || eh.e_shnum > 4096 || eh.e_shstrndx >= eh.e_shnum)
        return std::nullopt;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    size_t tableSize = sizeof(Elf64_Shdr) * eh.e_shnum;
    n = preadFull(fd->get(), sections.data(), tableSize, eh.e_shoff);
    if (!n || *n != tableSize)
        return std::nullopt;
    const Elf64_Shdr &names = sections[eh.e_shstrndx];
    if (names.sh_size > (1u << 20))
        return std::nullopt;
    std::string nameTable(names.sh_size, '\0');
    n = preadFull(fd->get(), nameTable.data(), nameTable.size(), names.sh_offset);
    if (!n || *n != nameTable.size())
        return std::nullopt;
    for (const Elf64_Shdr &s : sections) {
        // Below the table's size the string's own final zero ends the comparison. A NOBITS section
        // has no bytes in the file.
        if (s.sh_name >= nameTable.size() || s.sh_type == SHT_NOBITS)
            continue;
        if (std::strcmp(nameTable.c_str() + s.sh_name, ".kr_info_plist") != 0)
            continue;
        if (s.sh_size == 0 || s.sh_size > 65536)
            return std::nullopt;
        std::string body(s.sh_size, '\0');
        n = preadFull(fd->get(), body.data(), body.size(), s.sh_offset);
        if (!n || *n != body.size())
            return std::nullopt;
        // The macro embeds a character array with its terminating zero; the text ends there.
        body.resize(std::strlen(body.c_str()));
        return parseStringsFile(body);
    }
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> readBundleInfo(const std::string &bundle)
{
    auto text = readFileText(paths::join(bundle, "Contents/Info.plist"));
    if (!text)
        return std::nullopt;
    return parseStringsFile(*text);
}

bool executableMatches(const std::string &executable,
                       const std::optional<std::string> &bundleIdentifier,
                       const std::optional<std::string> &name)
{
    if (executable.empty())
        return false;
    if (name)
        return equalsIgnoringCase(paths::baseName(executable), *name);
    if (!bundleIdentifier)
        return false;
    std::string folder = paths::dirName(executable);
    std::optional<std::map<std::string, std::string>> info;
    // For "/opt/T.app/Contents/MacOS/tool" the two folder names match and "/opt/T.app" is read as
    // the bundle. Elsewhere the embedded list answers.
    if (equalsIgnoringCase(paths::baseName(folder), "MacOS")) {
        std::string contents = paths::dirName(folder);
        if (equalsIgnoringCase(paths::baseName(contents), "Contents"))
            info = readBundleInfo(paths::dirName(contents));
    }
    if (!info)
        info = readEmbeddedInfo(executable);
    if (!info)
        return false;
    auto it = info->find("CFBundleIdentifier");
    return it != info->end() && equalsIgnoringCase(it->second, *bundleIdentifier);
}

bool parentProcessMatches(const std::optional<std::string> &bundleIdentifier,
                          const std::optional<std::string> &name)
{
    std::string link = "/proc/" + std::to_string(::getppid()) + "/exe";
    char buf[4096];
    // readlink adds no terminating zero, so the length builds the string.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    std::string exe(buf, size_t(n));
    // Linux appends this when the file was removed; the path then no longer names the running
    // program.
    if (exe.ends_with(" (deleted)"))
        return false;
    return executableMatches(exe, bundleIdentifier, name);
}

} // namespace kr::toolcommon
