#pragma once

// The installed applications, as the space-recovery orphan plan asks about
// them. On Linux an application is a desktop entry (its desktop-file id from
// $XDG_DATA_HOME/applications and $XDG_DATA_DIRS/applications, default
// "/usr/local/share:/usr/share") or an installed Flatpak application
// (/var/lib/flatpak/app/<id>, $XDG_DATA_HOME/flatpak/app/<id>).
//
// - A bundle identifier is a desktop-file id (without ".desktop") or a
//   Flatpak application id.
// - An application is named N when its Name=, its id, the last component of
//   its id or the program of its Exec= line is N, ignoring case.
// - An application opens a MIME type listed in its MimeType= line.
//
// A registry is read once (system()) and immutable afterwards: safe from any
// thread. The fake is filled by tests.

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kr {

class AppRegistry
{
public:
    virtual ~AppRegistry() = default;

    virtual bool hasBundleIdentifier(const std::string &identifier) const = 0;
    virtual bool hasApplicationNamed(const std::string &name) const = 0;
    // Whether some application opens one of `types` (a type and its parents).
    virtual bool opensAnyMimeType(const std::vector<std::string> &types) const = 0;

    // The applications of this system, read now from the environment's
    // folders.
    static std::shared_ptr<AppRegistry> system();
};

// One application of the fake registry.
struct FakeApplication
{
    std::string identifier;
    std::string name;
    std::string exec; // program name
    std::vector<std::string> mimeTypes;
};

class AppRegistryFake : public AppRegistry
{
public:
    void add(FakeApplication app);

    bool hasBundleIdentifier(const std::string &identifier) const override;
    bool hasApplicationNamed(const std::string &name) const override;
    bool opensAnyMimeType(const std::vector<std::string> &types) const override;

protected:
    // Lower-case keys.
    std::set<std::string> m_identifiers;
    std::set<std::string> m_names;
    std::set<std::string> m_mimeTypes;
};

} // namespace kr
