#pragma once

// Icon files in the ".icns" container: the four bytes "icns", the file's
// length (big-endian 32-bit), then elements of a four-byte type, their own
// length (header included) and their data. The elements written and read
// here are the ones that hold a PNG stream ("ic07" 128, "ic08" 256, "ic09"
// 512, "ic10" 1024 pixels, and the small "icp4"/"icp5"/"icp6"); older
// bitmap elements are skipped. A file that is a plain PNG (or any other
// format Qt reads) is taken as it is. Main thread or any.

#include <QByteArray>
#include <QImage>

#include <vector>

namespace kr::ui {

// An .icns file holding `image` scaled to each of `sizes` (pixels; 128,
// 256, 512 and 1024 are the sizes the container names).
QByteArray icnsData(const QImage &image, const std::vector<int> &sizes = {128, 256});
// The largest image in `data`; a null image for data that is neither an
// icon file with a PNG element nor an image Qt reads. Lengths are checked
// against the data, so a damaged file gives a null image.
QImage imageFromIcnsData(const QByteArray &data);
// The same for a file (null when it cannot be read or is larger than 8 MiB).
QImage imageFromIcnsFile(const QString &path);

} // namespace kr::ui
