#pragma once

// An anonymous, stable identifier of the machine: SHA-1 over the machine's
// identifier (the 16 bytes written in /etc/machine-id) followed by a fixed
// salt, written as 40 upper-case hexadecimal digits in groups of 8, 4, 4, 4,
// 12 and 8 joined by "-" (45 characters). Every product with the same salt
// gets the same identifier on one machine; it cannot be turned back into
// the machine identifier.

#include <QByteArray>
#include <QString>

#include <optional>

namespace kr::app {

// The salt (24 bytes), the same in every build.
QByteArray anonymousIDSalt();

// The identifier, kept for the life of the process once made; none when the
// machine identifier cannot be read (a later call tries again). Any thread.
std::optional<QString> QMCopyAnonymousID();
// Forgets the kept identifier (tests that change the machine identifier).
void forgetAnonymousIDForTesting();

// The identifier made from 16 machine-identifier bytes.
QString anonymousIDFromMachineBytes(const QByteArray &machineBytes);
// The 16 bytes of a machine-id file's text (32 hexadecimal digits); none
// for anything else.
std::optional<QByteArray> machineIDBytes(const QByteArray &fileText);

} // namespace kr::app
