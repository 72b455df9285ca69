/*
 * Builds device paths and partition names and picks a disk's title, working on the given strings
 * alone without looking at the system.
 */
#include "media/naming.h"

#include <cctype>

namespace kr::media {

std::string devicePathForBSDName(const std::string &bsdName)
{
    return "/dev/" + bsdName;
}

std::string rawDevicePathForBSDName(const std::string &bsdName)
{
    return devicePathForBSDName(bsdName);
}

std::string partitionBSDName(const std::string &disk, unsigned number)
{
    // "sda" and 1 give "sda1", but "loop7" and 1 give "loop7p1"; without the "p", "loop71" would
    // read as another disk.
    if (!disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back())))
        return disk + "p" + std::to_string(number);
    return disk + std::to_string(number);
}

bool isPlainDeviceName(const std::string &name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        // The character tests of <cctype> are undefined for negative values, which a plain char
        // may hold.
        unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-' && c != '_' && c != '.' && c != '!' && c != ':')
            return false;
    }
    return true;
}

bool isVendorNumber(const std::string &vendor)
{
    if (vendor.size() < 3 || vendor[0] != '0' || (vendor[1] != 'x' && vendor[1] != 'X'))
        return false;
    for (size_t i = 2; i < vendor.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(vendor[i])))
            return false;
    return true;
}

std::string diskTitle(const std::string &vendor,
                      const std::string &product,
                      const std::string &backingFile,
                      const std::string &kernelName)
{
    auto trimmed = [](std::string text) {
        const size_t first = text.find_first_not_of(" \t\n");
        if (first == std::string::npos)
            return std::string();
        text.erase(0, first);
        text.erase(text.find_last_not_of(" \t\n") + 1);
        return text;
    };
    // Vendor "0x1af4" with product "Disk" gives "Disk"; the outer trim drops the joining space
    // when either part is empty.
    const std::string maker = isVendorNumber(trimmed(vendor)) ? std::string() : trimmed(vendor);
    std::string title = trimmed(maker + " " + trimmed(product));
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is kept.
    if (title.empty() && !backingFile.empty())
        title = backingFile.substr(backingFile.find_last_of('/') + 1);
    return title.empty() ? kernelName : title;
}

} // namespace kr::media
