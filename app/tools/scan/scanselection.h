#pragma once

// What the Scan tool offers for a selected medium: a writable scan with the
// sparing and extended-scan choices, or a read-only one (the startup drive,
// a software RAID member, a read-only or sparse-backed medium), at low
// priority for the first two; the help text that explains it; and the
// question asked before a scan that may write.

#include "media/extfsmedia.h"

#include <QString>

#include <optional>

namespace kr::app {

struct ScanSelection
{
    bool readOnlyScan = false;
    // A read-only scan beside the running system's volumes.
    bool lowpri = false;
    // Whether the two choices may be turned on (and must be off otherwise).
    bool choicesEnabled = true;
    QString helpText;
};

ScanSelection scanSelectionFor(const media::ExtFSMedia &medium);
QString scanWelcomeText();

// The question before a scan: none when neither choice is on; the message
// (empty: the sheet's default description) otherwise.
struct ScanQuestion
{
    QString title;
    QString okTitle;
    QString message;
};
std::optional<ScanQuestion> scanQuestion(bool spareBlocks, bool extendedScan);

} // namespace kr::app
