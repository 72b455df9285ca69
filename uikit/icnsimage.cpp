/*
 * Packs an image into an icon container as PNG elements, and picks the widest picture back out of
 * one. Writer and reader share the big-endian helpers and one element layout: four type bytes, a
 * length that counts its own 8-byte header, then the data. The file reader only limits the size
 * and hands the bytes to the data reader, which leaves anything without the container's opening
 * bytes to Qt's own decoders.
 */
#include "uikit/icnsimage.h"

#include <QBuffer>
#include <QFile>

#include <cstdint>

namespace kr::ui {

namespace {

constexpr qint64 kMaxIconFile = 8 * 1024 * 1024;

void putBe32(QByteArray &out, uint32_t value)
{
    out.append(char(value >> 24));
    out.append(char(value >> 16));
    out.append(char(value >> 8));
    out.append(char(value));
}

uint32_t be32(const QByteArray &data, qsizetype at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

const char *typeForSize(int size)
{
    switch (size) {
    case 16:
        return "icp4";
    case 32:
        return "icp5";
    case 64:
        return "icp6";
    case 128:
        return "ic07";
    case 256:
        return "ic08";
    case 512:
        return "ic09";
    case 1024:
        return "ic10";
    default:
        return nullptr;
    }
}

bool holdsPng(const QByteArray &type)
{
    static const char *const types[]
        = {"icp4", "icp5", "icp6", "ic07", "ic08", "ic09", "ic10", "ic11", "ic12", "ic13", "ic14"};
    for (const char *t : types)
        if (type == t)
            return true;
    return false;
}

} // namespace

QByteArray icnsData(const QImage &image, const std::vector<int> &sizes)
{
    QByteArray body;
    for (int size : sizes) {
        const char *type = typeForSize(size);
        if (!type || image.isNull())
            continue;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        // A picture that is not square keeps its proportions, so 200 by 100 pixels at size 128 is
        // stored as 128 by 64.
        const QImage scaled
            = image.width() == size && image.height() == size
                  ? image
                  : image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!scaled.save(&buffer, "PNG"))
            continue;
        body.append(type, 4);
        // The length counts the 8 header bytes: a 100-byte PNG is written as 108.
        putBe32(body, uint32_t(png.size() + 8));
        body.append(png);
    }
    QByteArray out("icns", 4);
    putBe32(out, uint32_t(body.size() + 8));
    out.append(body);
    return out;
}

QImage imageFromIcnsData(const QByteArray &data)
{
    if (data.size() < 8 || !data.startsWith("icns")) {
        QImage plain;
        plain.loadFromData(data);
        return plain;
    }
    // The stated length can shorten the walk but not carry it past the bytes there are.
    const qsizetype end = std::min<qsizetype>(data.size(), qsizetype(be32(data, 4)));
    QImage best;
    for (qsizetype at = 8; at + 8 <= end;) {
        const QByteArray type = data.mid(at, 4);
        const uint32_t length = be32(data, at + 4);
        // A length of 0 would keep the walk on this header for ever. Pictures found before the
        // stop are still returned.
        if (length < 8 || qsizetype(length) > end - at)
            break;
        if (holdsPng(type)) {
            QImage image;
            // A null image has width 0, so the first readable picture wins, and of equal widths
            // the earlier one stays.
            if (image.loadFromData(data.mid(at + 8, qsizetype(length) - 8))
                && image.width() > best.width())
                best = image;
        }
        at += qsizetype(length);
    }
    return best;
}

QImage imageFromIcnsFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxIconFile)
        return QImage();
    return imageFromIcnsData(file.readAll());
}

} // namespace kr::ui
