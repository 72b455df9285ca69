/*
 * Turns the scan engine's progress reports into running counts, a growing log and a one-line
 * summary. progressReport() counts and logs a block first and only then decides whether the
 * summary is due, so blocks held back by the pacing still show up in the next summary. finish()
 * moves the summary into the log and empties it but leaves the counts alone, so integrityAlert()
 * and alertMessage() can be asked afterwards. A run therefore goes reset(), progress reports,
 * finish(), then the alert.
 */
#include "app/tools/scan/scanlog.h"

#include "platform/hooks.h"
#include "uikit/beep.h"
#include "app/localized.h"

#include <QFile>

namespace kr::app {

namespace {} // namespace

ScanLog::ScanLog()
    : ScanLog(KRIntegerFormatter(), KRPercentFormatter())
{}

// Both formatters are held by reference, so they must outlive the log.
ScanLog::ScanLog(const KRNumberFormatter &integer, const KRNumberFormatter &percent)
    : m_integer(integer)
    , m_percent(percent)
{}

void ScanLog::reset()
{
    m_bad = m_spared = m_warn = 0;
    // Zero stands for "no block report yet", which lets the first block of the new run rebuild the
    // summary at once.
    m_lastProgress = 0;
    m_summary.clear();
}

QString ScanLog::integer(uint64_t value) const
{
    return QString::fromStdString(m_integer.stringFromInteger((long long) value));
}

QString ScanLog::percent(double fraction) const
{
    // The formatter takes a fraction, not a percentage: 4 of 1,000 blocks arrive here as 0.004 and
    // come out as 0.4%.
    return QString::fromStdString(m_percent.stringFromDouble(fraction));
}

// A report without "info" is plain progress: it skips counting and pacing and goes straight to the
// rebuild. One with "info" is counted and logged, then may return early with the old summary still
// in place.
ScanLog::Step ScanLog::progressReport(const Value &report, double now)
{
    Step step;
    const uint64_t current = report["current"].toUInt64();
    const uint64_t max = report["max"].toUInt64();
    if (const Value *info = report.find("info")) {
        const std::string kind = info->toString();
        const QString block = integer(current);
        const QString offset = integer(report["addr"].toUInt64());
        // A kind other than these three counts nothing and logs nothing, but it still passes
        // through the pacing below.
        if (kind == "BAD") {
            ++m_bad;
            step.line = app::localized("Error: Block %1 at offset %2 is bad.").arg(block, offset);
        } else if (kind == "SPARED") {
            ++m_spared;
            step.line = app::localized("Notice: Block %1 at offset %2 has been spared.")
                            .arg(block, offset);
        } else if (kind == "WARN") {
            ++m_warn;
            step.line
                = app::localized("Warning: Block %1 at offset %2 can be accessed, but has failed "
                                "an extended scan.")
                      .arg(block, offset);
        }
        if (!step.line.isEmpty()) {
            step.line += u'\n';
            m_log += step.line;
        }
        // Blocks in question come in bursts: the summary follows at most
        // once a second.
        if (m_lastProgress != 0 && now - m_lastProgress <= 1.0)
            return step;
        // Only reports that name a block move this time. With blocks at 500.0, 500.4, 501.0 and
        // 501.2 seconds, the first and last rebuild; 501.0 is exactly one second after 500.0 and
        // is still held back.
        m_lastProgress = now;
    }
    rebuildSummary(current, max);
    step.summaryRebuilt = true;
    return step;
}

void ScanLog::rebuildSummary(uint64_t current, uint64_t max)
{
    const uint64_t suspect = m_bad + m_warn;
    // Before the block count is known max is 0, and the fraction is then taken as 0 instead of
    // dividing by zero.
    const auto fraction = [max](uint64_t n) { return max == 0 ? 0.0 : double(n) / double(max); };
    const QString scanned
        = app::localized("Scanned %1 of %2 blocks.").arg(integer(current), integer(max));
    // Bad and warned blocks are shown as one figure, spared ones as another, and a figure of zero
    // drops its sentence. One bad and one warned block of 10,000 give "0.02% (2) are bad or
    // suspect".
    if (suspect == 0 && m_spared == 0) {
        m_summary = scanned;
    } else if (suspect == 0) {
        m_summary = app::localized("Scanned %1 of %2 blocks. %3 (%4) have been spared.")
                        .arg(integer(current),
                             integer(max),
                             percent(fraction(m_spared)),
                             integer(m_spared));
    } else if (m_spared == 0) {
        m_summary
            = app::localized("Scanned %1 of %2 blocks. %3 (%4) are bad or suspect.")
                  .arg(
                      integer(current), integer(max), percent(fraction(suspect)), integer(suspect));
    } else {
        m_summary
            = app::localized("Scanned %1 of %2 blocks. %3 (%4) are bad or suspect. %5 (%6) have "
                            "been spared.")
                  .arg(integer(current),
                       integer(max),
                       percent(fraction(suspect)),
                       integer(suspect),
                       percent(fraction(m_spared)),
                       integer(m_spared));
    }
    // Not cleared by reset(), so a caller measures a run by the difference between two readings.
    ++m_rebuilds;
}

// Calling this twice puts the summary on top only once, because the first call empties it; the
// second answers `doneText` unchanged.
QString ScanLog::finish(const QString &doneText, const QString &message)
{
    QString done = doneText;
    if (!m_summary.isEmpty()) {
        done = doneText + QStringLiteral(" ") + m_summary;
        m_log.prepend(m_summary + QStringLiteral("\n\n"));
        m_summary.clear();
    }
    if (!message.isEmpty())
        m_log += message;
    return done;
}

// The order of the tests ranks the warnings. With sparing on, a single block that stayed bad
// outranks both thresholds. The thresholds are exclusive: at 50, fifty bad blocks give no warning
// and fifty-one do. Warned blocks play no part here.
ScanLog::Alert ScanLog::integrityAlert(bool writable, bool sparing, uint64_t threshold) const
{
    if (!writable)
        return Alert::None;
    if (m_bad > 0 && sparing)
        return Alert::FailedToSpare;
    if (m_bad > threshold)
        return Alert::SignificantBadBlocks;
    if (m_spared > threshold)
        return Alert::ExtensiveSparing;
    return Alert::None;
}

QString ScanLog::alertTitle()
{
    return app::localized("Drive Integrity Warning");
}

QString ScanLog::alertMessage(Alert alert, const QString &name) const
{
    switch (alert) {
    case Alert::FailedToSpare:
        // Both values go into one arg() call, so a "%1" inside a medium's name is not taken for a
        // placeholder.
        return app::localized("Failed to spare %1 bad blocks on %2. The drive should be replaced as "
                             "soon as possible.")
            .arg(integer(m_bad), name);
    case Alert::SignificantBadBlocks:
        return app::localized("%1 contains a significant number of bad blocks. The drive should be "
                             "replaced as soon as possible.")
            .arg(name);
    case Alert::ExtensiveSparing:
        return app::localized(
                   "An extensive number of bad blocks were spared on %1. This may indicate "
                   "the drive integrity is suspect even though the bad blocks were spared. "
                   "You may want to consider replacing the drive as a precaution against "
                   "future data loss.")
            .arg(name);
    case Alert::None:
        break;
    }
    return {};
}

QString ScanLog::resultsFileName(const QString &registryName)
{
    const QString title = app::localized("Korvane Scan Results");
    if (registryName.isEmpty())
        return title + QStringLiteral(".txt");
    return registryName + QStringLiteral(" ") + title + QStringLiteral(".txt");
}

QString ScanLog::resultsText(const QString &appDescription,
                             const QString &registryName,
                             bool hasDevice) const
{
    if (!hasDevice)
        return m_log;
    return appDescription + u'\n' + registryName + u'\n' + m_log;
}

bool ScanLog::saveResults(const QString &path, const QString &text)
{
    QFile file(path);
    const QByteArray bytes = text.toUtf8();
    // The size is compared in UTF-8 bytes, not characters, so a short write is noticed. The flush
    // pushes buffered data out here, where an error can still be reported to the caller.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
        || !file.flush()) {
        ui::systemBeep();
        return false;
    }
    return true;
}

} // namespace kr::app
