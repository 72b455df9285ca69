/*
 * Reads the machine identifier, checks and decodes it, hashes it with the salt and keeps the
 * formatted result in g_id. One mutex covers the whole of QMCopyAnonymousID, file access included,
 * so threads arriving together wait for the first one's answer.
 */
#include "app/diagnostics/anonymousid.h"

#include "platform/paths.h"

#include <QFile>

#include <cctype>
#include <cstdio>
#include <mutex>

#include <openssl/sha.h>

namespace kr::app {

namespace {

std::mutex g_idMutex;
std::optional<QString> g_id;

} // namespace

QByteArray anonymousIDSalt()
{
    static const unsigned char salt[24]
        = {0x51, 0x4d, 0x8e, 0x27, 0xc3, 0x1a, 0x90, 0x6b, 0xf4, 0x02, 0x7d, 0xb5,
           0x39, 0xe8, 0x64, 0x1f, 0xa2, 0x5c, 0xd7, 0x0e, 0x83, 0x46, 0xbb, 0x19};
    return QByteArray(reinterpret_cast<const char *>(salt), sizeof salt);
}

std::optional<QByteArray> machineIDBytes(const QByteArray &fileText)
{
    // Trimming drops the newline that ends the file; a UUID written with dashes has 36 characters
    // and is refused.
    const QByteArray hex = fileText.trimmed();
    if (hex.size() != 32)
        return std::nullopt;
    // fromHex skips characters that are not hexadecimal, so without this check a damaged text
    // would give fewer than 16 bytes instead of none.
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    return QByteArray::fromHex(hex);
}

QString anonymousIDFromMachineBytes(const QByteArray &machineBytes)
{
    const QByteArray input = machineBytes + anonymousIDSalt();
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size()), digest);
    char buffer[80];
    size_t length = 0;
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
        // The index counts bytes, two digits apiece: a dash before byte 4 follows 8 digits, and
        // bytes 10 to 15 form the group of 12.
        if (i == 4 || i == 6 || i == 8 || i == 10 || i == 16)
            buffer[length++] = '-';
        std::snprintf(buffer + length, sizeof buffer - length, "%02X", digest[i]);
        length += 2;
    }
    return QString::fromLatin1(buffer, qsizetype(length));
}

void forgetAnonymousIDForTesting()
{
    std::lock_guard lock(g_idMutex);
    g_id.reset();
}

std::optional<QString> QMCopyAnonymousID()
{
    // Concurrent first calls store one value; a failed read leaves none, so
    // the next call reads again.
    std::lock_guard lock(g_idMutex);
    if (g_id)
        return g_id;
    QFile file(QString::fromStdString(paths::systemPath("/etc/machine-id")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The 32 digits and a newline fit easily; the cap bounds the read when the file holds
    // something else.
    const auto bytes = machineIDBytes(file.read(256));
    if (!bytes)
        return std::nullopt;
    g_id = anonymousIDFromMachineBytes(*bytes);
    return g_id;
}

} // namespace kr::app
