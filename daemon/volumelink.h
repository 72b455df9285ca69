#pragma once

// The text of the link that takes a removed duplicate's place: a path
// relative to the link's folder when the link and the copy it leads to lie
// on one mount, so that it leads to the copy wherever the volume is mounted
// later; else the copy's absolute path (a link from one volume to another
// holds only while both stay where they are).

#include <optional>
#include <string>

namespace kr {

// `target` as seen from the folder holding `linkPath`: "../" up to the
// deepest folder both share, then down to the target ("b.dat",
// "../keep/b.dat"). Both must be absolute paths without "." or ".."
// components; none otherwise, and none when the target is the link itself.
std::optional<std::string> relativeLinkText(const std::string &linkPath, const std::string &target);

// The text for a link at `linkPath`, whose folder `linkFolder` is open, to
// `target`: relativeLinkText() when the folder, the target and every
// folder on the way between them lie on the mount of the link's folder
// (links on the way are not followed), else `target` itself. Only the
// entries' metadata is read.
std::string volumeLinkText(int linkFolder, const std::string &linkPath, const std::string &target);

} // namespace kr
