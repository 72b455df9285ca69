#pragma once

// The fixed table of the main window's thirteen tools and the meaning of the
// device mask bits. The position in the table is the tool index the
// navigation history, the tool pop-up and the tool menus use; settings and
// remote rules name tools by identifier.

#include "app/localized.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace kr::app {

// Device mask bits.
namespace DeviceMask {
inline constexpr uint32_t Drives = 0x1;
inline constexpr uint32_t Volumes = 0x2;
inline constexpr uint32_t StartupMedia = 0x4;
inline constexpr uint32_t UnsupportedSchemes = 0x8;
inline constexpr uint32_t ReadOnlyDevices = 0x10;
inline constexpr uint32_t Files = 0x20;
inline constexpr uint32_t MultipleItems = 0x40;
inline constexpr uint32_t Folders = 0x80;
inline constexpr uint32_t ResolveAliases = 0x100;
inline constexpr uint32_t MountedWritableVolumes = 0x200;
inline constexpr uint32_t RefuseVirtual = 0x400;
inline constexpr uint32_t StartupVolumeItself = 0x800;
inline constexpr uint32_t RAIDMembers = 0x1000;
inline constexpr uint32_t SparseDrives = 0x2000;
inline constexpr uint32_t SparseVolumes = 0x4000;
inline constexpr uint32_t RawDrives = 0x8000;
inline constexpr uint32_t RawVolumes = 0x10000;
inline constexpr uint32_t MainViewAfterCancel = 0x20000000;
inline constexpr uint32_t Disabled = 0x40000000;
inline constexpr uint32_t InformationTool = 0x80000000;
} // namespace DeviceMask

struct ToolEntry
{
    QString title;
    QString icon;
    QString nibName;
    QString description;
    uint32_t deviceMask;
    QString uuid;
    // Composition of the tool's perform animation; empty for none.
    QString performAnimation;
};

// The thirteen entries in index order, titles and descriptions localized.
const std::vector<ToolEntry> &toolTable();

// The perform compositions in the order their controllers are made.
const std::vector<QString> &performAnimationOrder();

inline constexpr const char *kInformationToolID = "C72F1147-F31C-438E-95A9-772B89DE9550";
inline constexpr const char *kDefragToolID = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
inline constexpr const char *kVigilorToolID = "0FECDD36-5C48-46BB-A54E-4C920243DEBB";
inline constexpr int kToolCount = 13;
inline constexpr int kDefragToolIndex = 1;
inline constexpr int kRepartitionToolIndex = 8;

} // namespace kr::app
