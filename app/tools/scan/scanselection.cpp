/*
 * Decides from a medium's properties how it may be scanned, and from the chosen options what must
 * be confirmed first. scanSelectionFor() settles read-only and low priority before a scan is
 * offered; scanQuestion() is asked later, with the options as they then stand. The functions keep
 * no state, so the answers depend only on the arguments and the localized strings.
 */
#include "app/tools/scan/scanselection.h"

#include "platform/hooks.h"
#include "app/localized.h"

namespace kr::app {

namespace {} // namespace

QString scanWelcomeText()
{
    return app::localized(
        "Welcome to the Scan tool. Korvane rapidly reads every block on your drive "
        "or volume and instructs the drive hardware to deallocate any bad blocks "
        "found. Please select a drive or volume and click Start to begin.");
}

ScanSelection scanSelectionFor(const media::ExtFSMedia &m)
{
    ScanSelection s;
    const bool root = m.containsRoot();
    const bool raid = m.isRAIDMember();
    // One of these four is enough to rule out writing, and the sparing and extended choices go
    // with it.
    s.readOnlyScan = root || raid || !m.isMediaWritable() || m.hasSparseBackingStore();
    s.choicesEnabled = !s.readOnlyScan;
    // Root is tested before RAID, so a startup drive that is also a RAID member gets the startup
    // text. A medium that is read-only for another reason keeps normal priority and the ordinary
    // "ready" text.
    if (root) {
        s.lowpri = true;
        s.helpText = app::localized(
            "The selected drive contains the startup volume or the volume Korvane is running "
            "from. You may perform a read-only bad block scan of this drive, but doing so may "
            "impact System performance and greatly increase the required scan time.");
    } else if (raid) {
        s.lowpri = true;
        s.helpText
            = app::localized("The selected drive is part of a software RAID set. You may "
                            "perform a read-only bad block scan of this drive, but doing so "
                            "may impact System performance and greatly increase the required "
                            "scan time.");
    } else {
        s.helpText
            = app::localized("Korvane is now ready to scan your drive or volume; please click "
                            "the Start button to begin.");
    }
    return s;
}

std::optional<ScanQuestion> scanQuestion(bool spareBlocks, bool extendedScan)
{
    if (!spareBlocks && !extendedScan)
        return std::nullopt;
    ScanQuestion q{app::localized("Continue With Scan?"), app::localized("Scan"), {}};
    if (spareBlocks) {
        q.message
            = app::localized("To spare a bad block, Korvane must write data to the drive. This "
                            "will most likely result in volume or data corruption if a bad "
                            "block is found and spared.");
        // The extended-scan warning is only ever added to the sparing one. With the extended scan
        // alone the message stays empty, and the caller leaves its sheet's own text in place.
        if (extendedScan)
            q.message
                += QStringLiteral(" ")
                   + app::localized("In addition, an extended scan may cause corruption if the "
                                   "computer is turned off or a disk error is encountered "
                                   "during the scan.");
    }
    return q;
}

} // namespace kr::app
