#pragma once

// The crash reporter: at the end of start-up it looks for crash logs of the
// application and of the programs registered with it (the daemon, the
// agent) that are at most a day old and were never offered, and when there
// are any opens its window. On Send it checks that the maker's service can
// be reached, builds one sectioned report (the comments, the crash logs,
// the process facts, the system log's lines naming the programs, a system
// profile and what the delegate adds), compresses it with gzip and posts
// it as the file of a multipart form, over verified HTTPS only, to
// "/resources/crashreporter/main.php"; the service's XML reply says whether
// it was accepted. The report can instead be saved as a text file (Base64
// of the compressed report under a line naming the support address).
// Whatever the user does, the logs found are remembered in the settings
// ("QMCrashReporter_Reports") and never offered again.
//
// Crash logs are looked for in "CrashReporter" and "DiagnosticReports" of
// the user's log folder, then of the daemon log folder. Only the files
// directly in them whose names end in ".crash" or ".crash.log" (in any
// case) and hold a registered name count; a name ending in ".app" also
// matches without that ending. A log's date is its modification time in
// whole seconds (crash logs are written once).
//
// Threads: the search and the report's building run on the global queue;
// everything else on the main thread.

#include "app/diagnostics/sectionedreport.h"
#include "app/web/uploader.h"
#include "platform/dates.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kr {
class Defaults;
}

namespace kr::app {

class QMCrashReporter;

inline constexpr const char *kQMCrashReporterReportsKey = "QMCrashReporter_Reports";
inline constexpr const char *kQMReportPath = "QMReportPath";
inline constexpr const char *kQMReportDate = "QMReportDate";
inline constexpr const char *kQMCrashReportPath = "/resources/crashreporter/main.php";
inline constexpr const char *kQMSupportEmailKey = "QMSupportEmail";
inline constexpr const char *kQMDefaultSupportEmail = "support@quenmoor.com";

struct CrashReportRecord
{
    QString path;
    qint64 date = 0; // seconds since 1970
    bool operator==(const CrashReportRecord &) const = default;
};

class QMCrashReporterDelegate
{
public:
    virtual ~QMCrashReporterDelegate() = default;
    // The reporter has nothing more to do; the delegate may delete it (later).
    virtual void crashReporterDidFinish(QMCrashReporter *reporter) = 0;
    // Adds the delegate's blocks to the report about to be built (any thread).
    virtual void crashReporterWillSendReport(QMCrashReporter *reporter, QMSectionedReport *report)
    {
        (void) reporter;
        (void) report;
    }
};

// The window's side of a send.
class QMCrashReporterControllerDelegate
{
public:
    enum Status { CheckingConnection = 0, CollectingData = 1, Sending = 2 };
    enum Result { Done = 0, NoConnection = 1, Failure = 2 };
    virtual ~QMCrashReporterControllerDelegate() = default;
    virtual void crashReporterStatusDidChange(QMCrashReporter *reporter, int status) = 0;
    virtual void crashReporterDidFinishWithError(QMCrashReporter *reporter,
                                                 int result,
                                                 const std::optional<QString> &message)
        = 0;
};

class QMCrashReporter : public QObject, private QMUploaderDelegate
{
    Q_OBJECT
public:
    // `settings`: the application's domain (remembered reports, the service
    // and support addresses).
    QMCrashReporter(QMCrashReporterDelegate *delegate,
                    std::shared_ptr<Defaults> settings,
                    QObject *parent = nullptr);
    ~QMCrashReporter() override;

    void registerAdditionalApplications(const QStringList &names);
    QStringList apps() const;

    void setDefaultSaveLocation(const QString &folder) { m_defaultSavePath = folder; }
    QString defaultSaveLocation() const;
    void setDefaultAppName(const QString &name) { m_defaultAppName = name; }
    QString defaultAppName() const;

    // First call: searches in the background and calls itself again on the
    // main thread. Then: the window when there are new reports, else
    // crashReporterDidFinish at once.
    void showWindowIfNewCrashReportExists();
    // The search (blocking; any thread).
    void loadCrashReports();
    QStringList crashReporterFolders() const;
    bool isAppCrashReport(const QString &path) const;
    bool isNewReport(const CrashReportRecord &record) const;
    // None until a search ran.
    const std::optional<std::vector<CrashReportRecord>> &newCrashReports() const
    {
        return m_newCrashReports;
    }

    void setControllerDelegate(QMCrashReporterControllerDelegate *delegate)
    {
        m_controllerDelegate = delegate;
    }
    void sendWithUserComments(const QString &comments);
    bool saveToFile(const QString &path);
    // Remembers the new reports, then crashReporterDidFinish.
    void cleanup();

    // The formatted report and its gzip form (empty when compression
    // fails).
    QString crashReportText();
    QByteArray crashReportData();
    // "<app> <login> <seconds>.quenlog".
    QString attachmentName() const;
    QUrl crashReportURL() const;
    QString supportEmail() const;

    // Stand-ins for tests: the clock, the reachability test, the window.
    void setClock(std::function<SystemTime()> now) { m_now = std::move(now); }
    void setReachability(std::function<bool(const QUrl &)> reachable)
    {
        m_reachable = std::move(reachable);
    }
    // Shows the window for the reporter (default: the reporter's window,
    // centred).
    void setWindowFactory(std::function<void(QMCrashReporter *)> factory)
    {
        m_windowFactory = std::move(factory);
    }
    QWidget *window() const;

    // The service's reply: the message of an "ok" status (none when blank),
    // or none at all for any other answer.
    struct ReplyVerdict
    {
        bool ok = false;
        std::optional<QString> message;
    };
    static ReplyVerdict parseReply(const QByteArray &reply);

private:
    void uploaderDidFinishWithReply(QMUploader *uploader,
                                    const std::optional<QByteArray> &reply) override;
    void setStatus(int status);
    void finishWithError(int result, const std::optional<QString> &message);
    std::vector<CrashReportRecord> storedReports() const;

    QMCrashReporterDelegate *m_delegate = nullptr;
    std::shared_ptr<Defaults> m_settings;
    std::set<QString> m_apps;
    std::vector<CrashReportRecord> m_existingCrashReports;
    std::optional<std::vector<CrashReportRecord>> m_newCrashReports;
    bool m_searching = false;
    QPointer<QMUploader> m_uploader;
    QString m_userComments;
    QMCrashReporterControllerDelegate *m_controllerDelegate = nullptr;
    QString m_defaultSavePath;
    QString m_defaultAppName;
    std::function<SystemTime()> m_now;
    std::function<bool(const QUrl &)> m_reachable;
    std::function<void(QMCrashReporter *)> m_windowFactory;
    QPointer<QWidget> m_window;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace kr::app
