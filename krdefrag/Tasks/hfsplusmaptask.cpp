/*
 * Looks up catalog entries by CNID or path, as the task's arguments ask, and prints each one.
 * map() walks the arguments as pairs of option and value, fetches a record for each pair and hands
 * it to mapRecord(), which finds the full path and writes the output line. The volume's gate is
 * closed before the first lookup and opened once after the loop, however the loop ended. A failed
 * lookup or mapping ends the loop, while an unknown option is noted and passed over.
 */
#include "krdefrag/Tasks/hfsplusmaptask.h"

#include "krdefrag/HFSPlus/hfspluscatalog.h"
#include "krdefrag/HFSPlus/hfsplusextents.h"
#include "krdefrag/HFSPlus/hfsplusvolume.h"
#include "krdefrag/Tasks/hfsplusscantask.h"
#include "krdefrag/Tasks/kroutput.h"

#include <cctype>

using namespace hfs;

HFSPlusMapTask::HFSPlusMapTask(HFSPlusVolume &volume, const QFToolEventRef &event)
    : KRDefragTask(volume)
{
    setUpWithEvent(event, "MAP", [this] { map(); });
}

// The printed path is looked up from the record's ID, so both kinds of option give the same line.
// A lookup that fails passes its error on; one that succeeds without a path gets its own message.
KRStatus HFSPlusMapTask::mapRecord(const HFSPlusCatalogRecord &record)
{
    const uint32_t id
        = record.type == kHFSPlusFolderRecord ? record.u.folder.folderID : record.u.file.fileID;
    auto path = m_volume.catalog()->copyPath(id);
    if (!path)
        return path.error();
    if (!path.value())
        return KRDefragError::withFormat("Path lookup failed for CNID %1$@.", {std::to_string(id)});
    if (record.type == kHFSPlusFolderRecord) {
        KROutput::writeLine("MAP,DIR," + std::to_string(record.key.parentID) + ","
                            + std::to_string(id) + "," + KROutputSafeString(*path.value()));
        return {};
    }
    std::string line
        = KRFileRecordFields("MAP", record.key.parentID, id, *path.value(), record.u.file, false);
    // The line is written even when adding the extents fails, and the error is returned only
    // afterwards.
    KRStatus s = KRAppendForkExtents(line, *m_volume.extents(), record.u.file);
    line += '\n';
    KROutput::writeLocked(line);
    return s;
}

void HFSPlusMapTask::map()
{
    reportTaskStart();
    std::optional<KRDefragError> error;
    const auto &args = arguments();
    bool gateClosed = false;
    // Options start at index 1, so fewer than two arguments means none were given.
    if (args.size() < 2)
        error = KRDefragError::withFormat("No options specified.");
    for (size_t i = 1; i < args.size() && args.size() >= 2; ++i) {
        const std::string &w = args[i];
        const bool byID = w == "-i" || w == "--cnid";
        const bool byPath = w == "-p" || w == "--path";
        if (!byID && !byPath) {
            error = KRDefragError::withFormat("Unknown option: %1$@", {w});
            // Only this word is skipped; the next one is read as an option again, not as its
            // value.
            continue;
        }
        if (i + 1 >= args.size()) {
            error = KRDefragError::withFormat("Option %1$@ requires an argument.", {w});
            break;
        }
        const std::string &value = args[++i];
        HFSPlusCatalogRecord record;
        // Closed at the first option that has a value, and only once for the whole run.
        if (!gateClosed) {
            m_volume.closeGate();
            gateClosed = true;
        }
        if (byID) {
            uint64_t v = 0;
            // Ten digits at most keep stoull from overflowing. The range check then does the rest:
            // 4294967295 passes, 4294967296 and 0 are refused.
            bool ok = !value.empty() && value.size() <= 10;
            for (char c : value)
                ok = ok && isdigit((unsigned char) c);
            if (ok)
                v = std::stoull(value);
            if (!ok || v < 1 || v > 0xFFFFFFFFull) {
                error = KRDefragError::withFormat("%1$@ is not a valid CNID.", {value});
                break;
            }
            KRStatus s = m_volume.catalog()->copyRecord(record, uint32_t(v));
            if (!s) {
                error = s.error();
                break;
            }
            // Type 0 after a successful call means that no record was found.
            if (record.type == 0) {
                error = KRDefragError::withFormat("Lookup failed for CNID %1$u.", {unsigned(v)});
                break;
            }
            error.reset(); // a mapping by ID clears an earlier unknown option
        } else {
            KRStatus s = m_volume.catalog()->copyRecordForPath(record, value);
            if (!s) {
                error = s.error();
                break;
            }
            if (record.type == 0) {
                error = KRDefragError::withFormat("Lookup failed for path %1$@.",
                                                  {KROutputSafeString(value)});
                break;
            }
        }
        KRStatus s = mapRecord(record);
        if (!s) {
            error = s.error();
            break;
        }
    }
    if (gateClosed)
        m_volume.openGate();
    reportTaskError(error);
    reportTaskDone();
}
