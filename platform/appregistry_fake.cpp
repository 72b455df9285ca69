/*
 * Turns each added application into keys in three sets and answers the queries by looking them up.
 * Names and MIME types are lowered both when stored and when asked for, while identifiers must
 * match exactly.
 */
#include "platform/appregistry.h"
#include "platform/strings.h"

#include <algorithm>
#include <cctype>

namespace kr {

namespace {

std::string lower(std::string s)
{
    // tolower is undefined for negative values, hence the unsigned char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

void AppRegistryFake::add(FakeApplication app)
{
    m_identifiers.insert(app.identifier);
    for (const std::string &n : {app.name, app.identifier, app.exec}) {
        if (!n.empty())
            m_names.insert(lower(n));
    }
    // The last component counts as a name too: "org.example.Maps" adds "maps". An identifier
    // ending in a dot adds nothing here.
    const size_t dot = app.identifier.rfind('.');
    if (dot != std::string::npos && dot + 1 < app.identifier.size())
        m_names.insert(lower(app.identifier.substr(dot + 1)));
    for (const std::string &type : app.mimeTypes)
        m_mimeTypes.insert(lower(type));
}

bool AppRegistryFake::hasBundleIdentifier(const std::string &identifier) const
{
    return !identifier.empty() && m_identifiers.count(identifier);
}

bool AppRegistryFake::hasApplicationNamed(const std::string &name) const
{
    return !name.empty() && m_names.count(lower(name));
}

bool AppRegistryFake::opensAnyMimeType(const std::vector<std::string> &types) const
{
    for (const std::string &t : types)
        if (m_mimeTypes.count(lower(t)))
            return true;
    return false;
}

} // namespace kr
