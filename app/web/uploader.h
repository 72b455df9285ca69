#pragma once

// Posting a form to the maker's web service as one multipart/form-data
// request, and handing the whole reply back as bytes.
//
// A form is an ordered list of (field name, value). A value's type chooses
// its part:
//   QString                  text field, UTF-8
//   int, double, ...         text field, the number's text; a bool "1"/"0"
//   QByteArray               field without file name, the bytes as they are
//   QUrl of a local file     file field: the file's name, its bytes (read
//                            when the body is built)
//   QVariantMap {kQMUploaderPostFileName: name, kQMUploaderPostFileData:
//                bytes}      file field with that name and those bytes
//   anything else (a web URL, a map missing its name or bytes): no part.
//
// Only verified HTTPS goes out: "https" addresses, whose certificates must
// verify (errors are never ignored), or "http" to a loopback address. Any
// other address makes no connection. No reply is cached; a transfer that
// takes longer than the time-out (60 s) fails. The reply's status is not
// looked at: an error page is the reply.
//
// Every upload runs on the main thread's event loop.

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace kr::app {

using UploadForm = QList<QPair<QString, QVariant>>;

inline constexpr const char *kQMUploaderPostFileName = "QMUploaderPostFileName";
inline constexpr const char *kQMUploaderPostFileData = "QMUploaderPostFileData";

class QMUploader;

// Receives the reply, or none after a failure or cancel; once per upload.
class QMUploaderDelegate
{
public:
    virtual ~QMUploaderDelegate() = default;
    virtual void uploaderDidFinishWithReply(QMUploader *uploader,
                                            const std::optional<QByteArray> &reply)
        = 0;
};

// A delegate that calls a handler.
class QMUploaderProxy : public QMUploaderDelegate
{
public:
    using Handler = std::function<void(QMUploader *, const std::optional<QByteArray> &)>;
    const Handler &handler() const { return m_handler; }
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    void uploaderDidFinishWithReply(QMUploader *uploader,
                                    const std::optional<QByteArray> &reply) override;

private:
    Handler m_handler;
};

class QMUploader : public QObject
{
    Q_OBJECT
public:
    // The uploader with its request started; none (and a log line) when no
    // connection can be made to the address. The delegate is not owned.
    static QMUploader *create(const QUrl &url,
                              const UploadForm &form,
                              QMUploaderDelegate *delegate,
                              QObject *parent = nullptr);
    // Starts an upload from the main thread's event loop and returns at
    // once; the handler gets the reply or none, and is never called when
    // no connection could be made. Callable from any thread.
    static void uploadPostData(const UploadForm &form,
                               const QUrl &url,
                               std::function<void(const std::optional<QByteArray> &)> handler);

    ~QMUploader() override;

    // Stops a running upload: the delegate gets none. Nothing once it ended.
    void cancel();

    // The request's method, header and body for the form.
    struct Request
    {
        QByteArray contentType;
        QByteArray body;
        QByteArray boundary;
    };
    static Request requestForForm(const UploadForm &form);
    // Whether an address may be posted to (https, or http to loopback).
    static bool isAllowedURL(const QUrl &url);

    // The transfer time-out in milliseconds (tests shorten it).
    static void setTransferTimeout(int milliseconds);

private:
    QMUploader(QMUploaderDelegate *delegate, QObject *parent);
    void finish(const std::optional<QByteArray> &reply);

    QMUploaderDelegate *m_delegate = nullptr;
    QMUploaderProxy *m_ownedProxy = nullptr;
    QByteArray m_receivedData;
    QPointer<QNetworkReply> m_connection;
};

// Sends an e-mail through the maker's relay by posting a form. Answers NO
// while a send is under way, without recipients or without a sender.
class QMServerEmailer : public QObject, private QMUploaderDelegate
{
    Q_OBJECT
public:
    // The relay's address: the "QMRelayURL" setting when given.
    explicit QMServerEmailer(QUrl serverURL, QObject *parent = nullptr);
    ~QMServerEmailer() override;

    QUrl serverURL() const { return m_serverURL; }
    // To a group ("to_group") or to addresses ("to", joined with ",").
    bool emailMessageToGroup(const QString &text,
                             const QString &subject,
                             const QString &group,
                             const QString &from,
                             const QByteArray &attachment = {},
                             const QString &attachmentName = {});
    bool emailMessageToEmails(const QString &text,
                              const QString &subject,
                              const QStringList &emails,
                              const QString &from,
                              const QByteArray &attachment = {},
                              const QString &attachmentName = {});
    bool isBusy() const { return m_uploader != nullptr; }

signals:
    // YES exactly when the relay answered "true".
    void finishedWithStatus(bool status);

private:
    bool send(const UploadForm &form, const QString &from, bool hasRecipients);
    void uploaderDidFinishWithReply(QMUploader *uploader,
                                    const std::optional<QByteArray> &reply) override;

    QUrl m_serverURL;
    QMUploader *m_uploader = nullptr;
};

} // namespace kr::app
