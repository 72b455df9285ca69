#pragma once

// What the Scan tool makes of the surface scan's reports: the counts of bad,
// spared and suspect blocks, one log line per such block, the one-line
// summary (rebuilt at most once a second for reports that name a block),
// the log as it ends (summary on top, the engine's message last), the
// drive-integrity warning the counts call for, and the saved results file.
// Numbers are grouped (integer formatter), fractions shown as percentages.

#include "framework/product/krapplication.h"
#include "platform/value.h"

#include <QString>

#include <cstdint>

namespace kr::app {

class ScanLog
{
public:
    enum class Alert { None, FailedToSpare, SignificantBadBlocks, ExtensiveSparing };

    ScanLog();
    ScanLog(const KRNumberFormatter &integer, const KRNumberFormatter &percent);

    // A new run: counts, summary and pacing start over (the log stays).
    void reset();

    // One progress report ("current", "max", and for a block in question
    // "info" and "addr") at `now` seconds. Answers the log line it added
    // (with its line feed; empty for none) and whether the summary was
    // rebuilt.
    struct Step
    {
        QString line;
        bool summaryRebuilt = false;
    };
    Step progressReport(const Value &report, double now);

    uint64_t badBlocks() const { return m_bad; }
    uint64_t sparedBlocks() const { return m_spared; }
    uint64_t warnBlocks() const { return m_warn; }
    const QString &summary() const { return m_summary; }
    const QString &log() const { return m_log; }
    void clearLog() { m_log.clear(); }
    uint64_t summaryRebuilds() const { return m_rebuilds; }

    // The end of a run: the summary and two line feeds go on top of the log,
    // the engine's message (when there is one) after it; the summary is
    // forgotten. Answers the done message (`doneText`, a blank and the
    // summary) or `doneText` alone without a summary.
    QString finish(const QString &doneText, const QString &message);

    // The warning the counts call for; none for a medium scanned read-only.
    Alert integrityAlert(bool writable, bool sparing, uint64_t threshold) const;
    // Its text, naming the medium.
    QString alertMessage(Alert alert, const QString &mediumName) const;
    static QString alertTitle();

    // "<registry name> Korvane Scan Results.txt", or the title alone.
    static QString resultsFileName(const QString &registryName);
    // The file's text: with a device, the application's description, the
    // registry name and the log, a line each; else the log.
    QString
    resultsText(const QString &appDescription, const QString &registryName, bool hasDevice) const;
    // Writes `text` as UTF-8; a failed write sounds the system beep.
    static bool saveResults(const QString &path, const QString &text);

private:
    QString integer(uint64_t value) const;
    QString percent(double fraction) const;
    void rebuildSummary(uint64_t current, uint64_t max);

    const KRNumberFormatter &m_integer;
    const KRNumberFormatter &m_percent;
    uint64_t m_bad = 0;
    uint64_t m_spared = 0;
    uint64_t m_warn = 0;
    double m_lastProgress = 0;
    QString m_summary;
    QString m_log;
    uint64_t m_rebuilds = 0;
};

} // namespace kr::app
