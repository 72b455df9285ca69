/*
 * Turns a set of flavor bits into display text, tested in table order, so that equal sets always
 * read the same.
 */
#include "app/spacerecovery/binaryflavors.h"

#include "platform/executableheader.h"
#include "platform/hooks.h"

namespace kr {

std::string binaryFlavorNames(uint32_t flavors)
{
    struct Name
    {
        uint32_t bit;
        const char *text;
    };
    static const Name names[] = {
        {KRBinaryFlavorIntel, "Intel"},
        {KRBinaryFlavorIntel64, "Intel 64-bit"},
        {KRBinaryFlavorPowerPC, "PowerPC"},
        {KRBinaryFlavorPowerPC64, "PowerPC 64-bit"},
    };
    std::string out;
    auto add = [&out](const std::string &name) {
        if (!out.empty())
            out += ", ";
        out += name;
    };
    for (const Name &n : names)
        if (flavors & n.bit)
            add(n.text);
    // Kept out of the table because its name is localized at each call. With no bit set the text
    // is empty.
    if (flavors & KRBinaryFlavorUnknown)
        add(localizedString("Unknown processor"));
    return out;
}

} // namespace kr
