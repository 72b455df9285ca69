/*
 * Finds recent crash logs of the registered programs, offers them to the user once, and sends or
 * saves them as one compressed report. A search fills m_newCrashReports, the window works on that
 * list, and cleanup moves it to the known reports kept in the settings. Folder searches, the
 * connection test and the building of a report to send run on the global queue; results return to
 * the main thread through queued calls, which check that the reporter still exists before touching
 * its members. Sending reports its progress and result to the controller delegate.
 */
#include "app/diagnostics/crashreporter.h"

#include "app/diagnostics/crashreporterwindow.h"
#include "app/web/serviceurl.h"
#include "framework/application.h"
#include "platform/base64.h"
#include "platform/defaults.h"
#include "platform/gzip.h"
#include "platform/paths.h"
#include "platform/queue.h"
#include "platform/urls.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QWidget>
#include <QXmlStreamReader>

#include <cerrno>
#include <cmath>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::app {

namespace {

// One day: older logs are not offered, even when the settings do not know them.
constexpr qint64 kOfferedSeconds = 86400;

QString processName()
{
    return QString::fromLocal8Bit(program_invocation_short_name);
}

QString loginName()
{
    if (const passwd *pw = ::getpwuid(::getuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

qint64 secondsOf(SystemTime t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Matches without regard to case and anywhere in the name, so "KRAgent.app" accepts
// "kragent_1.crash" through its shortened form. Empty names are passed over because every string
// contains the empty one, which would let in the crash logs of all programs.
bool nameMatches(const QString &fileName, const std::set<QString> &apps)
{
    const QString name = fileName.toLower();
    if (!name.endsWith(QLatin1String(".crash")) && !name.endsWith(QLatin1String(".crash.log")))
        return false;
    for (const QString &app : apps) {
        QString wanted = app.toLower();
        if (!wanted.isEmpty() && name.contains(wanted))
            return true;
        // "KRAgent.app" writes its logs under its program's name.
        if (wanted.endsWith(QLatin1String(".app"))) {
            wanted.chop(4);
            if (!wanted.isEmpty() && name.contains(wanted))
                return true;
        }
    }
    return false;
}

// The crash logs directly in the folders (no subfolders, dot files or
// links) that name one of the programs and pass `isNew`, in folder order
// and by name within a folder.
std::vector<CrashReportRecord>
searchFolders(const QStringList &folders,
              const std::set<QString> &apps,
              const std::function<bool(const CrashReportRecord &)> &isNew)
{
    std::vector<CrashReportRecord> found;
    for (const QString &folder : folders) {
        const QByteArray encoded = QFile::encodeName(folder);
        DIR *dir = ::opendir(encoded.constData());
        // A folder that does not exist or cannot be opened adds nothing; the search goes on with
        // the next.
        if (!dir)
            continue;
        QStringList names;
        while (dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            names.append(QFile::decodeName(entry->d_name));
        }
        ::closedir(dir);
        // readdir promises no order; sorting keeps the list, and the report text made from it, the
        // same from run to run.
        names.sort();
        for (const QString &name : names) {
            const QString path = folder + '/' + name;
            struct stat st
            {};
            // lstat looks at the link itself where stat would follow it, so a link to a log is not
            // a regular file here.
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
                continue; // links, folders and everything but plain files
            if (!nameMatches(name, apps))
                continue;
            CrashReportRecord record{path, qint64(st.st_mtim.tv_sec)};
            if (isNew(record))
                found.push_back(record);
        }
    }
    return found;
}

// A file that cannot be opened or is not valid UTF-8 becomes the text "(null)", so one bad log
// leaves its mark in the report and the others are still included.
QString readUtf8OrNull(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(null)");
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(file.readAll());
    return decoder.hasError() ? QStringLiteral("(null)") : text;
}

struct ReportInputs
{
    QString comments;
    std::vector<CrashReportRecord> reports;
    QStringList apps;
};

// Runs on the thread of its caller: a worker when sending, the caller's own when saving. The
// delegate is called on that same thread and must be ready for both.
QString buildReportText(const ReportInputs &in,
                        QMCrashReporterDelegate *delegate,
                        QMCrashReporter *reporter)
{
    QString crashText;
    for (const CrashReportRecord &record : in.reports)
        crashText += readUtf8OrNull(record.path) + QStringLiteral("\n\n");
    // The delegate fills a report of its own, which is appended last, so its entries follow the
    // standard ones whatever it adds.
    QMSectionedReport delegateReport;
    if (delegate)
        delegate->crashReporterWillSendReport(reporter, &delegateReport);
    QMSectionedReport report;
    report.addEntryWithLabel(QStringLiteral("Comments"), in.comments);
    report.addEntryWithLabel(QStringLiteral("Crash Report"), crashText);
    report.addProcessInfoEntry();
    report.addSystemLogEntryFilteredForApplications(in.apps);
    report.addSystemProfileEntry();
    report.addEntriesFromReport(&delegateReport);
    return report.formattedOutput();
}

// An empty result means that compression failed; saveToFile relies on this to give up before it
// touches the file.
QByteArray compress(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    const auto packed = gzipCompressed(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t *>(utf8.constData()), size_t(utf8.size())));
    if (!packed)
        return {};
    return QByteArray(reinterpret_cast<const char *>(packed->data()), qsizetype(packed->size()));
}

} // namespace

QMCrashReporter::QMCrashReporter(QMCrashReporterDelegate *delegate,
                                 std::shared_ptr<Defaults> settings,
                                 QObject *parent)
    : QObject(parent)
    , m_delegate(delegate)
    , m_settings(std::move(settings))
    , m_apps{processName()}
    , m_now([] { return std::chrono::system_clock::now(); })
    , m_reachable([](const QUrl &url) { return connectionPossible(url.toString().toStdString()); })
{}

QMCrashReporter::~QMCrashReporter()
{
    // The uploader reports back to this object, so a running upload is cancelled before the object
    // goes.
    if (m_uploader)
        m_uploader->cancel();
    if (m_window)
        m_window->deleteLater();
}

// Names form a set, so repeats have no effect. A background search works on a copy taken at its
// start; names added later count from the next search.
void QMCrashReporter::registerAdditionalApplications(const QStringList &names)
{
    for (const QString &name : names)
        m_apps.insert(name);
}

QStringList QMCrashReporter::apps() const
{
    return QStringList(m_apps.begin(), m_apps.end());
}

QString QMCrashReporter::defaultSaveLocation() const
{
    return m_defaultSavePath.isEmpty() ? QDir::homePath() : m_defaultSavePath;
}

QString QMCrashReporter::defaultAppName() const
{
    return m_defaultAppName.isEmpty() ? processName() : m_defaultAppName;
}

// Gives four folders, the user's two before the daemon's two; searchFolders keeps this order in
// its result.
QStringList QMCrashReporter::crashReporterFolders() const
{
    QStringList folders;
    for (const std::string &logs : {paths::userLogFolder(), paths::daemonLogFolder()}) {
        for (const char *sub : {"CrashReporter", "DiagnosticReports"})
            folders.append(QString::fromStdString(paths::join(logs, sub)));
    }
    return folders;
}

bool QMCrashReporter::isAppCrashReport(const QString &path) const
{
    return nameMatches(path.mid(path.lastIndexOf('/') + 1), m_apps);
}

// A log exactly 86400 seconds old still passes. A known report is recognised by its modification
// second alone, not by its path, so a log that was moved with its time intact is not offered
// again.
bool QMCrashReporter::isNewReport(const CrashReportRecord &record) const
{
    if (secondsOf(m_now()) - record.date > kOfferedSeconds)
        return false;
    for (const CrashReportRecord &known : m_existingCrashReports) {
        if (known.date == record.date)
            return false;
    }
    return true;
}

std::vector<CrashReportRecord> QMCrashReporter::storedReports() const
{
    std::vector<CrashReportRecord> records;
    if (!m_settings)
        return records;
    for (const Value &item : m_settings->array(kQMCrashReporterReportsKey)) {
        if (!item.isDictionary())
            continue;
        CrashReportRecord record;
        record.path = QString::fromStdString(item[kQMReportPath].toString());
        const Value &date = item[kQMReportDate];
        if (!date.isDate())
            continue;
        // File times are compared in whole seconds, so a stored fraction is cut off: 1700000000.7
        // becomes 1700000000 and equals the tv_sec of the same file.
        record.date = qint64(std::floor(date.toDate().unixTime()));
        records.push_back(record);
    }
    return records;
}

// Searches on the calling thread and blocks it. Afterwards m_newCrashReports has a value, so
// showWindowIfNewCrashReportExists goes straight to showing or finishing.
void QMCrashReporter::loadCrashReports()
{
    m_existingCrashReports = storedReports();
    m_newCrashReports
        = searchFolders(crashReporterFolders(), m_apps, [this](const CrashReportRecord &r) {
              return isNewReport(r);
          });
}

void QMCrashReporter::showWindowIfNewCrashReportExists()
{
    // No value means not searched yet, an empty list means searched and nothing found. The first
    // starts a search, the second ends with the delegate's notice.
    if (!m_newCrashReports) {
        // Calls during a search are dropped; the running one shows the window when it ends.
        if (m_searching)
            return;
        m_searching = true;
        // The search works on copies; its answer comes back to the main
        // thread only while the reporter lives.
        const QStringList folders = crashReporterFolders();
        const std::set<QString> apps = m_apps;
        const std::vector<CrashReportRecord> existing = storedReports();
        const auto now = m_now;
        QPointer<QMCrashReporter> self(this);
        Queue::global().async([self, folders, apps, existing, now] {
            // The time is read once, so the logs of one search are measured against the same
            // instant. The test repeats isNewReport on the copies, since the members belong to the
            // main thread.
            const qint64 nowSeconds = secondsOf(now());
            auto found = searchFolders(folders, apps, [&](const CrashReportRecord &r) {
                if (nowSeconds - r.date > kOfferedSeconds)
                    return false;
                for (const CrashReportRecord &known : existing)
                    if (known.date == r.date)
                        return false;
                return true;
            });
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, existing, found = std::move(found)] {
                    // The pointer is tested here, on the main thread, and not on the worker, where
                    // the reporter could go between the test and its use.
                    if (!self)
                        return;
                    self->m_searching = false;
                    self->m_existingCrashReports = existing;
                    self->m_newCrashReports = found;
                    // The second pass finds m_newCrashReports set, even if empty, so it shows the
                    // window or finishes and does not search again.
                    self->showWindowIfNewCrashReportExists();
                },
                Qt::QueuedConnection);
        });
        return;
    }
    if (!m_newCrashReports->empty()) {
        // A factory takes the place of the built-in window; m_window is then left as it was.
        if (m_windowFactory) {
            m_windowFactory(this);
            return;
        }
        auto *window = new QMCrashReporterWindowController(this);
        m_window = window;
        window->showCentered();
        return;
    }
    // Nothing new was found, so the delegate hears the same notice that cleanup gives after the
    // user has dealt with a report.
    if (m_delegate)
        m_delegate->crashReporterDidFinish(this);
}

QWidget *QMCrashReporter::window() const
{
    return m_window.data();
}

QUrl QMCrashReporter::crashReportURL() const
{
    return serviceURL(m_settings.get(), QString::fromLatin1(kQMCrashReportPath));
}

QString QMCrashReporter::supportEmail() const
{
    const std::string configured
        = m_settings ? m_settings->string(kQMSupportEmailKey) : std::string();
    return configured.empty() ? QString::fromLatin1(kQMDefaultSupportEmail)
                              : QString::fromStdString(configured);
}

// Joins program, login name and Unix time; format 'f' with precision 0 writes the seconds without
// exponent or decimals, as in "App user 1700000000.quenlog".
QString QMCrashReporter::attachmentName() const
{
    return QStringLiteral("%1 %2 %3.quenlog")
        .arg(defaultAppName(), loginName())
        .arg(double(secondsOf(m_now())), 0, 'f', 0);
}

QString QMCrashReporter::crashReportText()
{
    ReportInputs in{
        m_userComments, m_newCrashReports.value_or(std::vector<CrashReportRecord>{}), apps()};
    return buildReportText(in, m_delegate, this);
}

QByteArray QMCrashReporter::crashReportData()
{
    return compress(crashReportText());
}

void QMCrashReporter::setStatus(int status)
{
    if (m_controllerDelegate)
        m_controllerDelegate->crashReporterStatusDidChange(this, status);
}

// Carries every outcome, success too: the result is then Done, with the server's message if it
// sent one.
void QMCrashReporter::finishWithError(int result, const std::optional<QString> &message)
{
    if (m_controllerDelegate)
        m_controllerDelegate->crashReporterDidFinishWithError(this, result, message);
}

// Goes back and forth between threads: a worker tests the connection, the main thread copies the
// inputs, a worker builds and compresses the report, and the main thread creates the uploader. The
// call returns at once; the outcome arrives through finishWithError, either from these steps or
// from uploaderDidFinishWithReply.
void QMCrashReporter::sendWithUserComments(const QString &comments)
{
    m_userComments = comments;
    setStatus(QMCrashReporterControllerDelegate::CheckingConnection);
    const QUrl url = crashReportURL();
    const auto reachable = m_reachable;
    QPointer<QMCrashReporter> self(this);
    Queue::global().async([self, url, reachable] {
        const bool possible = reachable(url);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, possible] {
                if (!self)
                    return;
                if (!possible) {
                    self->finishWithError(QMCrashReporterControllerDelegate::NoConnection,
                                          std::nullopt);
                    return;
                }
                self->setStatus(QMCrashReporterControllerDelegate::CollectingData);
                // The inputs are copied on the main thread, so a cleanup or newly registered names
                // during the collection do not change the list the worker reads.
                ReportInputs in{self->m_userComments,
                                self->m_newCrashReports.value_or(std::vector<CrashReportRecord>{}),
                                self->apps()};
                QMCrashReporterDelegate *delegate = self->m_delegate;
                QMCrashReporter *raw = self.data();
                Queue::global().async([self, in, delegate, raw] {
                    const QByteArray data = compress(buildReportText(in, delegate, raw));
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [self, data] {
                            if (!self)
                                return;
                            self->setStatus(QMCrashReporterControllerDelegate::Sending);
                            QVariantMap file;
                            file[kQMUploaderPostFileData] = data;
                            file[kQMUploaderPostFileName] = self->attachmentName();
                            QMUploader *uploader
                                = QMUploader::create(self->crashReportURL(),
                                                     {{QStringLiteral("file"), file}},
                                                     self.data(),
                                                     self.data());
                            self->m_uploader = uploader;
                            // Without an uploader no reply will come, so the failure has to be
                            // reported here or the controller would stay at Sending.
                            if (!uploader)
                                self->finishWithError(QMCrashReporterControllerDelegate::Failure,
                                                      std::nullopt);
                        },
                        Qt::QueuedConnection);
                });
            },
            Qt::QueuedConnection);
    });
}

// Accepts a reply such as <response><status>ok</status></response>: the whole text must be
// well-formed XML and the status exactly "ok". A missing status compares unequal and fails too.
QMCrashReporter::ReplyVerdict QMCrashReporter::parseReply(const QByteArray &reply)
{
    QXmlStreamReader xml(reply);
    // Names of the open elements from the root down. Comparing the whole path keeps a "status"
    // nested deeper, or under another root, from counting.
    QStringList path;
    std::optional<QString> status;
    std::optional<QString> message;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            path.append(xml.name().toString());
            if (path == QStringList{"response", "status"}) {
                status = xml.readElementText(QXmlStreamReader::IncludeChildElements);
                // readElementText also consumes the closing tag, so the end-element branch does
                // not see it and the name is removed here. Otherwise the path would stay at
                // response/status and a following message would not match.
                path.removeLast();
            } else if (path == QStringList{"response", "message"}) {
                message = xml.readElementText(QXmlStreamReader::IncludeChildElements);
                path.removeLast();
            }
        } else if (xml.isEndElement()) {
            if (!path.isEmpty())
                path.removeLast();
        }
    }
    ReplyVerdict verdict;
    if (xml.hasError() || status != QStringLiteral("ok"))
        return verdict;
    verdict.ok = true;
    // A blank message is left out, so the controller gets none rather than an empty text.
    if (message && !message->trimmed().isEmpty())
        verdict.message = message;
    return verdict;
}

void QMCrashReporter::uploaderDidFinishWithReply(QMUploader *uploader,
                                                 const std::optional<QByteArray> &reply)
{
    // deleteLater waits for the event loop, so the uploader stays valid while this call is still
    // in progress. Clearing m_uploader keeps the destructor from cancelling an upload that has
    // ended.
    if (uploader)
        uploader->deleteLater();
    m_uploader = nullptr;
    if (!reply) {
        finishWithError(QMCrashReporterControllerDelegate::Failure, std::nullopt);
        return;
    }
    const ReplyVerdict verdict = parseReply(*reply);
    if (!verdict.ok) {
        finishWithError(QMCrashReporterControllerDelegate::Failure, std::nullopt);
        return;
    }
    finishWithError(QMCrashReporterControllerDelegate::Done, verdict.message);
}

// Builds the report on the calling thread and blocks it. The file holds a line with the support
// address, blank lines, and then the gzip data as base64, which survives being pasted into a mail.
bool QMCrashReporter::saveToFile(const QString &path)
{
    const QByteArray data = crashReportData();
    if (data.isEmpty())
        return false;
    const std::string base64 = base64Encoding(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size())));
    if (base64.empty())
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write((QStringLiteral("Please email this crash report file to ") + supportEmail()
                + QStringLiteral("\n\n\n\n\n"))
                   .toUtf8());
    file.write(QByteArray::fromStdString(base64));
    // QSaveFile writes to a temporary file, and commit puts it in place. After a failed write
    // commit returns false and an existing file at the path keeps its content.
    return file.commit();
}

// Marks the offered reports as known, whether they were sent or not. The stored list is replaced
// as a whole, so a search must have loaded the known reports first, or the earlier entries are
// lost.
void QMCrashReporter::cleanup()
{
    if (m_newCrashReports) {
        for (const CrashReportRecord &r : *m_newCrashReports)
            m_existingCrashReports.push_back(r);
    }
    if (m_settings) {
        Value::Array stored;
        for (const CrashReportRecord &r : m_existingCrashReports) {
            stored.push_back(Value(Value::Dictionary{
                {kQMReportPath, Value(r.path.toStdString())},
                {kQMReportDate, Value(Value::Date::fromUnixTime(double(r.date)))},
            }));
        }
        m_settings->set(kQMCrashReporterReportsKey, Value(stored));
        (void) m_settings->synchronize();
    }
    // Back to "not searched": the next showWindowIfNewCrashReportExists looks at the folders
    // again, and a second cleanup does not add the same reports twice.
    m_newCrashReports.reset();
    if (m_delegate)
        m_delegate->crashReporterDidFinish(this);
}

} // namespace kr::app
