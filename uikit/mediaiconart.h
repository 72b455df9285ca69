#pragma once

// The pictures of media the kit draws itself, so that no icon theme is
// needed on the machine: one per kind of medium, square, transparent
// around the drawing. The image store answers them as "MediaIcon<kind>"
// (128 x 128) and the default media icon as "Removable".
//
// Kinds: "Internal", "External", "Removable", "Optical", "DiskImage",
// "RAID", and volumes by file system: "VolumeHFS", "VolumeExt", "VolumeFAT",
// "Volume" (any other). Main thread.

#include <QImage>
#include <QString>
#include <QStringList>

namespace kr::ui {

// Every kind, in the order above.
QStringList mediaIconKinds();
// The drawing of `kind` at `size` pixels; a null image for an unknown kind.
QImage drawnMediaIcon(const QString &kind, int size = 128);

// The pictures of partition-map rows that have no medium: "Apple_Free"
// (free space: an empty, dashed outline) and "Apple_Unknown" (a partition
// whose volume is unknown: a grey drive with a question mark).
QImage drawnPartitionIcon(const QString &name, int size = 128);

// The pictures of the space-recovery plans ("vesk_large.png" large files,
// "vesk_dupes.png" duplicates, "vesk_orphans.png" orphaned files,
// "vesk_temp.png" cache and temporary items, "vesk_local.png" unused
// localizations, "vesk_univ.png" universal binaries) and "No Icon.png"; a
// null image for any other name.
QImage drawnPlanIcon(const QString &name, int size = 64);

// Pictures of files by kind, for lists of files where the system's icon
// theme has no icon: "Folder", "Application" (a bundle), "Image", "Audio",
// "Video", "Text", "Archive", "Binary" (programs and libraries),
// "Document" (anything else).
QStringList fileIconKinds();
QImage drawnFileIcon(const QString &kind, int size = 32);
// The kind of the file or folder at `path` (by its type, read from its name
// and, for files without a telling name, its first bytes).
QString fileIconKind(const QString &path);
// The icon of the item at `path` at `size` pixels: the icon theme's icon of
// its type when the theme has one, else the drawing of its kind. Made once
// per type and size.
QImage fileIconForPath(const QString &path, int size);

// The volume icons a user can give a volume: a drive in a colour of its own
// with a white sign on it. The names, in the order the icons are offered.
QStringList volumeIconNames();
QImage drawnVolumeIcon(const QString &name, int size = 128);

} // namespace kr::ui
