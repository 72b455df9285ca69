#pragma once

// The names the front end shows for a medium: one rule for every place a
// user reads one (the source list's rows, the selection's header, the
// tools' questions, progress and end texts), so one drive or volume goes by
// one name everywhere. Main thread or any; reads the medium only.

#include "media/extfsmedia.h"

#include <QString>

namespace kr::app {

// A medium that can be mounted: its volume name, else the last component of
// its mount point, else its device name. One that cannot (a drive, a
// partition without a file system): its registry name (a drive's vendor
// and model, or its disk image's file name; a partition's name in the
// table), else its device name.
QString mediumTitle(const media::ExtFSMedia &medium);

// What a question or a report calls the medium a tool works on, with the
// drive it lies on: "the volume 'Travel' on the drive 'Backup Disk'", "the
// partition 'Data' on the drive 'Backup Disk'" for one without a file
// system, "the drive 'Backup Disk'" for a whole drive.
QString targetPhrase(const media::ExtFSMedia &medium);

} // namespace kr::app
