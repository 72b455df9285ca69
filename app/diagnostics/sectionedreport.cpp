/*
 * Collects labelled text blocks in a list and joins them into one document on request. The add
 * functions gather their text first and then go through addEntryWithLabel, which writes null as
 * "(null)" and trims; only copying from another report appends entries directly. Facts come from
 * files, from bundle and machine queries, and from two outside programs, journalctl and gdb, whose
 * output is awaited. A source that fails leads to empty text, a left-out line or no block at all,
 * depending on the function.
 */
#include "app/diagnostics/sectionedreport.h"

#include "framework/bundleinfo.h"
#include "framework/machinefacts.h"
#include "framework/spawner.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>

#include <cerrno>
#include <cmath>

namespace kr::app {

namespace {

// Empty text that is not the null text ("(null)").
QString nonNull(const QString &text)
{
    // Keeps a present but empty text from being written as "(null)" by addEntryWithLabel.
    return text.isNull() ? QStringLiteral("") : text;
}

QString orNull(const QString &text)
{
    return text.isNull() ? QStringLiteral("(null)") : text;
}

QString bundleValue(const char *key)
{
    const auto bundle = QMBundleInfo::mainBundle();
    return bundle ? QString::fromStdString(bundle->infoString(key)) : QString();
}

QByteArray readWhole(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    // The flag tells an unreadable file from an empty one, since both return no bytes.
    return *ok ? file.readAll() : QByteArray();
}

// Strict UTF-8: none for bytes that are not.
std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end of the bytes an error, instead of keeping it
    // for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The system log as text: the syslog file when there is one, else this
// boot's journal.
QString systemLogText()
{
    bool ok = false;
    const QByteArray bytes
        = readWhole(QString::fromStdString(paths::systemPath("/var/log/syslog")), &ok);
    // Invalid bytes are replaced here rather than refused, so one damaged line does not lose the
    // whole log.
    if (ok)
        return QString::fromUtf8(bytes);
    if (!paths::rootPrefix().empty())
        return {}; // a test's system: never the machine's own journal
    const QString journalctl = QStandardPaths::findExecutable("journalctl");
    if (journalctl.isEmpty())
        return {};
    return QString::fromStdString(
        outputStringForTaskAtPath(journalctl.toStdString(), {"-b", "--no-pager", "-o", "short"}));
}

QString osReleaseName()
{
    bool ok = false;
    const QByteArray bytes
        = readWhole(QString::fromStdString(paths::systemPath("/etc/os-release")), &ok);
    QString name;
    for (const QByteArray &line : bytes.split('\n')) {
        const int eq = line.indexOf('=');
        // Skips empty lines, lines without "=" and lines with nothing before it.
        if (eq <= 0)
            continue;
        const QByteArray key = line.left(eq).trimmed();
        QString value = QString::fromUtf8(line.mid(eq + 1)).trimmed();
        // One pair of matching quotes is removed: "Debian" in quotes gives Debian. The size check
        // keeps a lone quote from being taken as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
            && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        // PRETTY_NAME wins wherever it stands; the first non-empty NAME is kept only as a fallback
        // for the end of the loop.
        if (key == "PRETTY_NAME")
            return value;
        if (key == "NAME" && name.isEmpty())
            name = value;
    }
    return name;
}

// The id of the process with this id or name; none when there is none.
std::optional<qint64> processIdFor(const QString &process)
{
    bool numeric = false;
    const qint64 pid = process.toLongLong(&numeric);
    // Text that parses as a number is treated as an id only, and is never looked up as a name.
    if (numeric)
        return pid > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid))
                   ? std::optional<qint64>(pid)
                   : std::nullopt;
    const QStringList ids = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::optional<qint64> first;
    for (const QString &id : ids) {
        bool isId = false;
        const qint64 candidate = id.toLongLong(&isId);
        if (!isId)
            continue;
        bool ok = false;
        const QByteArray comm = readWhole("/proc/" + id + "/comm", &ok).trimmed();
        // The lowest id wins. The folder list is sorted as text, with "10" before "9", so the
        // numbers have to be compared.
        if (ok && QString::fromUtf8(comm) == process && (!first || candidate < *first))
            first = candidate;
    }
    return first;
}

} // namespace

void QMSectionedReport::addEntriesFromReport(const QMSectionedReport *report)
{
    // A null report is ignored. Adding a report to itself doubles its entries, and goes through a
    // copy so that the list does not read from itself while it grows.
    if (report && report != this)
        m_entries.append(report->m_entries);
    else if (report)
        m_entries.append(QList<Entry>(m_entries));
}

void QMSectionedReport::addEntryWithLabel(const QString &label, const QString &value)
{
    // Only the value is trimmed; the label keeps its spaces. An empty value stays empty, while a
    // null one becomes "(null)".
    m_entries.append({orNull(label), orNull(value).trimmed()});
}

QString QMSectionedReport::formattedOutput() const
{
    QString out;
    // Both texts go into one arg call, which fills the places in a single pass. Chained calls
    // would replace a "%2" that happens to stand in a label.
    for (const Entry &e : m_entries)
        out += QStringLiteral("* * * * * * * * * %1 * * * * * * * * *\n\n\n%2\n\n\n")
                   .arg(e.label, e.text);
    // Removes the line feeds after the last block; a report without entries gives empty text.
    return out.trimmed();
}

void QMSectionedReport::addProcessInfoEntry()
{
    addEntryWithLabel("Process Info",
                      QStringLiteral("Name: %1\nCFBundleVersion: %2\nCFBundleShortVersion: %3")
                          .arg(QString::fromLocal8Bit(program_invocation_short_name),
                               orNull(bundleValue("CFBundleVersion")),
                               orNull(bundleValue("CFBundleShortVersionString"))));
}

QString QMSectionedReport::filteredSystemLogForApplications(const QStringList &names)
{
    // Starts as empty rather than null, so that a log without matches is not reported as "(null)".
    QString kept = QStringLiteral("");
    const QString log = systemLogText();
    if (log.isEmpty())
        return kept;
    // The lines are views into log, which must therefore live and stay unchanged through the loop.
    for (const QStringView line : QStringView(log).split(u'\n')) {
        for (const QString &name : names) {
            // An empty name would match every line, so it is passed over.
            if (!name.isEmpty() && line.contains(name, Qt::CaseInsensitive)) {
                kept += line;
                kept += u'\n';
                // A line that names two of the programs is kept once.
                break;
            }
        }
    }
    return kept;
}

void QMSectionedReport::addSystemLogEntryFilteredForApplications(const QStringList &names)
{
    addEntryWithLabel("System Log", filteredSystemLogForApplications(names));
}

QString QMSectionedReport::systemProfileText()
{
    // Each fact is optional, and one that is missing leaves out its line or its part of a line.
    const MachineFacts facts;
    QStringList lines;
    const QString os = osReleaseName();
    if (!os.isEmpty())
        lines << "Operating System: " + os;
    lines << "Kernel: " + QString::fromStdString(operatingSystemText()) + " ("
                 + QString::fromStdString(architectureText()) + ")";
    if (auto model = facts.modelName())
        lines << "Model: " + QString::fromStdString(*model);
    QString cpus;
    if (auto logical = facts.logicalCPUCount())
        cpus = QString::number(*logical);
    if (auto cores = facts.physicalCPUCount())
        cpus += QStringLiteral(" (%1 cores)").arg(*cores);
    // The parts build up a text such as "8 (4 cores), 3600 MHz", with the frequency rounded from
    // hertz.
    if (auto hz = facts.cpuFrequency())
        cpus += QStringLiteral(", %1 MHz").arg(std::llround(double(*hz) / 1e6));
    if (!cpus.isEmpty())
        lines << "Processors: " + cpus.trimmed();
    // Whole mebibytes, rounded down: 16777216000 bytes give 16000.
    if (auto bytes = facts.physicalMemory())
        lines << QStringLiteral("Memory: %1 MB").arg(*bytes / (1024 * 1024));
    return lines.join('\n');
}

void QMSectionedReport::addSystemProfileEntry()
{
    addEntryWithLabel("System Profile", systemProfileText());
}

void QMSectionedReport::addEntryWithData(const QByteArray &data, const QString &label)
{
    // No data gives an empty block, not "(null)".
    addEntryWithLabel(label, nonNull(QString::fromLatin1(data.toBase64())));
}

QStringList QMSectionedReport::sampleArguments(qint64 pid)
{
    // -batch makes gdb exit after the commands and -nx keeps the user's start-up files out. Paging
    // is turned off before the backtrace because the -ex commands run in order.
    return {"-batch",
            "-nx",
            "-p",
            QString::number(pid),
            "-ex",
            "set pagination off",
            "-ex",
            "thread apply all bt"};
}

void QMSectionedReport::addSampleForProcess(const QString &process)
{
    // An empty name, an unknown process, a missing gdb and a failed attach all return without
    // adding a block.
    if (process.isEmpty())
        return;
    const auto pid = processIdFor(process);
    if (!pid)
        return;
    const QString gdb = QStandardPaths::findExecutable("gdb");
    if (gdb.isEmpty())
        return;
    std::vector<std::string> arguments;
    for (const QString &a : sampleArguments(*pid))
        arguments.push_back(a.toStdString());
    const QString output
        = QString::fromStdString(outputStringForTaskAtPath(gdb.toStdString(), arguments));
    // Only the stacks: gdb's own chatter (symbol loading, attach notes) stays
    // out. A process it could not attach to has none.
    QStringList stacks;
    for (const QString &line : output.split('\n')) {
        // Empty lines are kept because they separate one thread's stack from the next.
        if (line.startsWith("Thread ") || line.startsWith('#') || line.isEmpty())
            stacks << line;
    }
    const QString text = stacks.join('\n').trimmed();
    // Every backtrace begins with frame #0, so text without it holds no stack.
    if (!text.contains(QLatin1String("#0")))
        return;
    addEntryWithLabel(QStringLiteral("Sample '%1'").arg(process), text);
}

void QMSectionedReport::addContentsOfURL(const QUrl &url, Encoding encoding)
{
    if (!url.isLocalFile())
        return;
    const QString path = url.toLocalFile();
    // A missing file adds nothing, but one that exists and cannot be read or decoded still gets a
    // block, with empty text.
    if (!QFileInfo::exists(path))
        return;
    bool ok = false;
    const QByteArray bytes = readWhole(path, &ok);
    QString text = QStringLiteral("");
    if (ok) {
        // Latin-1 maps each byte to a character and cannot fail, unlike the strict UTF-8 branch.
        if (encoding == Encoding::Latin1)
            text = nonNull(QString::fromLatin1(bytes));
        else if (auto decoded = decodeUtf8(bytes))
            text = nonNull(*decoded);
    }
    addEntryWithLabel(QFileInfo(path).fileName(), text);
}

} // namespace kr::app
