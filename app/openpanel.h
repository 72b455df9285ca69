#pragma once

// The open panel of the main application: a (non-native) file dialog set
// up from the current tool's abilities, with the prompt "Select", a message
// saying what cannot be opened, and the items it refuses greyed out.
// Abilities: 0x20 files, 0x40 several items, 0x80 folders, 0x100 aliases
// (symbolic links) are resolved by the panel.
//
// Main thread.

#include <QFileDialog>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace kr::app {

inline constexpr uint32_t kKRAbilityFiles = 0x20;
inline constexpr uint32_t kKRAbilityMultiple = 0x40;
inline constexpr uint32_t kKRAbilityFolders = 0x80;
inline constexpr uint32_t kKRAbilityResolveAliases = 0x100;

struct OpenPanelSetup
{
    bool files = false;
    bool multiple = false;
    bool folders = false;
    bool resolvesAliases = false;
    QString prompt;
    QString message;
};

OpenPanelSetup openPanelSetup(uint32_t abilities, bool allowSystemFiles);

// Whether the panel enables the item: not a possible system file (unless
// allowed), not a mounted volume's mount point, and, unless the panel
// resolves aliases, not an alias (symbolic link); an item whose kind cannot
// be read is enabled.
bool panelShouldEnablePath(const std::string &path,
                           bool resolvesAliases,
                           bool allowSystemFiles,
                           const std::vector<std::string> &mountPoints,
                           const std::string &home);

// The panel (not shown), parented to `parent` when given. `enable` answers
// for each listed path.
QFileDialog *makeOpenPanel(const OpenPanelSetup &setup,
                           std::function<bool(const QString &path)> enable,
                           QWidget *parent);

} // namespace kr::app
