#pragma once

// A diagnostic report made of labelled blocks of text, formatted as one
// plain-text document with a banner line before each block:
//
//   * * * * * * * * * <label> * * * * * * * * *
//   (two empty lines) <text> (two empty lines)
//
// Labels need not be unique; blocks keep their order. Besides plain entries
// the report adds the standard blocks of a crash report: the process's
// facts, the lines of the system log that name given programs, a profile of
// the machine, a sample of a running process's threads (through gdb), a
// file's contents and the Base64 text of binary data.
//
// A null QString stands for a missing text or label, written "(null)".
// Not thread-safe; the sampling and log reading block the caller.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace kr::app {

class QMSectionedReport
{
public:
    struct Entry
    {
        QString label;
        QString text;
        bool operator==(const Entry &) const = default;
    };

    const QList<Entry> &entries() const { return m_entries; }
    // The other report's entries appended in their order.
    void addEntriesFromReport(const QMSectionedReport *report);
    // The text trimmed of white space and line ends at both ends.
    void addEntryWithLabel(const QString &label, const QString &value);

    QString formattedOutput() const;

    // "Process Info": the program's name and the main bundle's versions.
    void addProcessInfoEntry();
    // The lines of the system log ("/var/log/syslog", else the journal of
    // this boot) that name one of `names` (case ignored), each ended by a
    // line feed; empty when no log can be read.
    static QString filteredSystemLogForApplications(const QStringList &names);
    // The same under "System Log".
    void addSystemLogEntryFilteredForApplications(const QStringList &names);
    // "System Profile": the distribution, kernel, model, processors and
    // memory.
    void addSystemProfileEntry();
    // The data's Base64 text under the label.
    void addEntryWithData(const QByteArray &data, const QString &label);
    // "Sample '<process>'": every thread's stack of the process with that id
    // (or of the first process with that name), as gdb prints it; nothing
    // when the process cannot be found or attached to.
    void addSampleForProcess(const QString &process);

    enum class Encoding { Utf8, Latin1 };
    // A local file that exists, under its name; its text, or empty text
    // when it cannot be read in the encoding.
    void addContentsOfURL(const QUrl &url, Encoding encoding = Encoding::Utf8);

    // The machine-profile text addSystemProfileEntry adds.
    static QString systemProfileText();
    // The gdb command the sample runs, for a process id.
    static QStringList sampleArguments(qint64 pid);

private:
    QList<Entry> m_entries;
};

} // namespace kr::app
