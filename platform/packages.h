#pragma once

// The package test shared by the space-recovery walk, the daemon's archive
// copy, the defragment list and the volume file sampler: a package is a
// folder the file manager shows as one item. On Linux that is a folder whose
// name ends in ".app", ".bundle", ".framework", ".plugin", ".kext" or ".pkg"
// (in any letter case), or one that holds "Contents/Info.plist".

#include <string>

namespace kr {

// Whether the name alone marks a package.
bool isPackageName(const std::string &name);

// Whether the folder `name` in the open folder `folder` (or a path, with
// AT_FDCWD) is a package. Links are not followed; anything but a folder is
// no package.
bool isPackageFolderAt(int folder, const std::string &name);
bool isPackageFolder(const std::string &path);

} // namespace kr
