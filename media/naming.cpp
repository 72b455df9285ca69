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
    if (!disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back())))
        return disk + "p" + std::to_string(number);
    return disk + std::to_string(number);
}

bool isPlainDeviceName(const std::string &name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-' && c != '_' && c != '.' && c != '!' && c != ':')
            return false;
    }
    return true;
}

} // namespace kr::media
