/*
 * Posts forms as multipart/form-data through one shared network manager, gives each reply to a
 * delegate, and builds mail sending on top of that. create checks the address, has requestForForm
 * turn the form into a body through partFor, and starts the request; the reply's signals then
 * collect bytes in m_receivedData and end in finish, which calls the delegate. m_connection marks
 * a running upload: the end of the transfer and cancel both clear it before calling finish, so the
 * delegate hears only once. The manager belongs to the main thread, so create must be called
 * there; uploadPostData gets there with a queued call.
 */
#include "app/web/uploader.h"

#include "framework/application.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QThread>

#include <atomic>

namespace kr::app {

namespace {

// In milliseconds. Atomic because setTransferTimeout may run on another thread while create reads
// it; a change reaches only uploads created afterwards.
std::atomic<int> g_transferTimeout{60000};

void logLevel1(const QString &text)
{
    // Without an application object the text goes to Qt's warning output. It is passed as an
    // argument to "%s", so percent signs in a URL are not taken as format codes.
    if (QMApplication *app = QMApp())
        app->logWithLevel(1, text.toStdString());
    else
        qWarning("%s", qPrintable(text));
}

// One manager for the main thread; no cache is set, so nothing is cached.
QNetworkAccessManager *manager()
{
    // Built on the first call and owned by the application object, so it must not be used after
    // that object is gone. Redirects are followed except from https to http.
    static QNetworkAccessManager *shared = [] {
        auto *m = new QNetworkAccessManager(QCoreApplication::instance());
        m->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        return m;
    }();
    return shared;
}

struct Part
{
    QByteArray name;
    // Set only for file fields; it decides whether requestForForm writes a filename into the
    // part's header.
    std::optional<QByteArray> fileName;
    QByteArray content;
};

// A name as it goes inside the quoted header value.
QByteArray headerName(const QString &name)
{
    // A bare quote would end the quoted value, and a line break would end the header line, so a"b
    // becomes a%22b. Other characters stay as UTF-8.
    QByteArray bytes = name.toUtf8();
    bytes.replace("\"", "%22").replace("\r", "%0D").replace("\n", "%0A");
    return bytes;
}

// Chooses by the exact type held in the variant, without trying conversions. No result means the
// field is left out of the body, and the rest of the form is still sent.
std::optional<Part> partFor(const QString &key, const QVariant &value)
{
    Part part{headerName(key), std::nullopt, {}};
    switch (value.metaType().id()) {
    case QMetaType::QString:
        part.content = value.toString().toUtf8();
        return part;
    case QMetaType::Bool:
        // Written out because a bool variant's own text would be "true" or "false".
        part.content = value.toBool() ? "1" : "0";
        return part;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        part.content = value.toString().toUtf8();
        return part;
    case QMetaType::QByteArray:
        part.content = value.toByteArray();
        return part;
    case QMetaType::QUrl: {
        const QUrl url = value.toUrl();
        if (!url.isLocalFile())
            return std::nullopt;
        // The file is read whole into memory while the body is built, so it must still exist then.
        // One that can't be opened drops its field without an error.
        QFile file(url.toLocalFile());
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        part.fileName = headerName(QFileInfo(url.toLocalFile()).fileName());
        part.content = file.readAll();
        return part;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        const QVariant name = map.value(kQMUploaderPostFileName);
        const QVariant data = map.value(kQMUploaderPostFileData);
        // A missing key yields an invalid variant, whose type is neither of these, so this one
        // test covers absent entries as well as wrong types.
        if (name.metaType().id() != QMetaType::QString
            || data.metaType().id() != QMetaType::QByteArray)
            return std::nullopt;
        part.fileName = headerName(name.toString());
        part.content = data.toByteArray();
        return part;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

void QMUploaderProxy::uploaderDidFinishWithReply(QMUploader *uploader,
                                                 const std::optional<QByteArray> &reply)
{
    if (m_handler)
        m_handler(uploader, reply);
}

// A form with the single field a = 1 gives "--B", the Content-Disposition line, an empty line, "1"
// and "--B--", each ended by CR LF, where B is the boundary. Parts keep the order of the form, and
// an empty form gives just the closing line.
QMUploader::Request QMUploader::requestForForm(const UploadForm &form)
{
    std::vector<Part> parts;
    for (const auto &[key, value] : form)
        if (auto part = partFor(key, value))
            parts.push_back(std::move(*part));

    // The usual boundary, unless some content holds it: then a random one
    // that none holds.
    const auto heldByAPart = [&parts](const QByteArray &boundary) {
        for (const Part &p : parts)
            if (p.content.contains(boundary))
                return true;
        return false;
    };
    QByteArray boundary = "0xKhTmLbOuNdArY";
    while (heldByAPart(boundary)) {
        const quint64 a = QRandomGenerator::system()->generate64();
        const quint64 b = QRandomGenerator::system()->generate64();
        // Two 64-bit numbers take at most 13 base-36 digits each, so the boundary has at most 7 +
        // 26 = 33 characters, within the 70 that multipart allows. The loop tests the new one
        // against the contents too.
        boundary = "0xKhTmL" + QByteArray::number(a, 36) + QByteArray::number(b, 36);
    }

    Request r;
    r.boundary = boundary;
    r.contentType = "multipart/form-data; boundary=" + boundary;
    for (const Part &p : parts) {
        r.body += "--" + boundary + "\r\n";
        if (p.fileName)
            r.body += "Content-Disposition: form-data; name=\"" + p.name + "\"; filename=\""
                      + *p.fileName + "\"\r\n\r\n";
        else
            r.body += "Content-Disposition: form-data; name=\"" + p.name + "\"\r\n\r\n";
        r.body += p.content;
        // This line break belongs to the next boundary line and not to the content, so the
        // receiver gets the field's bytes unchanged, even when they end in a line break
        // themselves.
        r.body += "\r\n";
    }
    r.body += "--" + boundary + "--\r\n";
    return r;
}

bool QMUploader::isAllowedURL(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    // Only a literal IP address parses here and no name is looked up, so plain http to the name
    // "localhost" is refused while a loopback IP passes.
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

void QMUploader::setTransferTimeout(int milliseconds)
{
    // Zero or a negative value restores the 60000 default. Qt takes 0 as no time-out, so that
    // value must not get through.
    g_transferTimeout = milliseconds > 0 ? milliseconds : 60000;
}

QMUploader::QMUploader(QMUploaderDelegate *delegate, QObject *parent)
    : QObject(parent)
    , m_delegate(delegate)
{}

QMUploader::~QMUploader()
{
    if (m_connection) {
        // abort() emits finished at once, so the signals are cut first; otherwise the slot would
        // call the delegate from a half-destroyed object. Destroying a running uploader therefore
        // tells the delegate nothing.
        m_connection->disconnect(this);
        m_connection->abort();
        m_connection->deleteLater();
    }
    delete m_ownedProxy;
}

QMUploader *QMUploader::create(const QUrl &url,
                               const UploadForm &form,
                               QMUploaderDelegate *delegate,
                               QObject *parent)
{
    if (!isAllowedURL(url)) {
        logLevel1(QStringLiteral("Failed to create connection to %1").arg(url.toString()));
        return nullptr;
    }
    auto *uploader = new QMUploader(delegate, parent);
    const Request r = requestForForm(form);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, r.contentType);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Qt counts the time without any bytes moving, so a slow transfer that keeps moving is not cut
    // off.
    request.setTransferTimeout(g_transferTimeout.load());
    QNetworkReply *reply = manager()->post(request, r.body);
    if (!reply) {
        logLevel1(QStringLiteral("Failed to create connection to %1").arg(url.toString()));
        delete uploader;
        return nullptr;
    }
    uploader->m_connection = reply;
    // The uploader is the context object of both connections, so they end with it and the lambdas
    // can't run on a deleted uploader.
    connect(reply, &QNetworkReply::readyRead, uploader, [uploader, reply] {
        uploader->m_receivedData += reply->readAll();
    });
    connect(reply, &QNetworkReply::finished, uploader, [uploader, reply] {
        if (uploader->m_connection != reply)
            return;
        // Cleared before finish, so a delegate that cancels or deletes the uploader finds no
        // running connection. The reply is still sending its signal, hence deleteLater.
        uploader->m_connection = nullptr;
        reply->deleteLater();
        // A status such as 404 sets an error but also carries a status code, so its page is
        // delivered. A refused connection has no code and gives none. An empty answer arrives as
        // empty bytes, which differs from none.
        if (reply->error() == QNetworkReply::NoError
            || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            // Whatever the server answered, an error page too, is the reply.
            uploader->m_receivedData += reply->readAll();
            uploader->finish(uploader->m_receivedData);
        } else {
            uploader->finish(std::nullopt);
        }
    });
    return uploader;
}

void QMUploader::finish(const std::optional<QByteArray> &reply)
{
    if (!m_delegate)
        return;
    // Exceptions from the delegate stop here because they must not pass through Qt's event loop.
    try {
        m_delegate->uploaderDidFinishWithReply(this, reply);
    } catch (...) {
        QMLogCaughtException(nullptr, __LINE__);
    }
}

void QMUploader::cancel()
{
    // Queued, so it runs in the uploader's own thread and the delegate is not called from inside
    // cancel(). If the transfer ends first, m_connection is null by then and nothing happens.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_connection)
                return;
            QNetworkReply *reply = m_connection;
            m_connection = nullptr;
            // As in the destructor, the signals are cut before abort(), or finished would come in
            // the middle of this.
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
            m_receivedData.clear();
            finish(std::nullopt);
        },
        Qt::QueuedConnection);
}

void QMUploader::uploadPostData(const UploadForm &form,
                                const QUrl &url,
                                std::function<void(const std::optional<QByteArray> &)> handler)
{
    // The lambda holds its own copies of the form, address and handler, so the caller's may go
    // away at once. Local files in the form are read only when it runs.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [form, url, handler = std::move(handler)] {
            QMUploaderProxy *proxy = nullptr;
            if (handler) {
                proxy = new QMUploaderProxy;
                proxy->setHandler(
                    [handler](QMUploader *uploader, const std::optional<QByteArray> &reply) {
                        try {
                            handler(reply);
                        } catch (...) {
                            QMLogCaughtException(nullptr, __LINE__);
                        }
                        // Deferred because the uploader is still on the call stack and owns the
                        // proxy whose handler is running.
                        uploader->deleteLater();
                    });
            }
            try {
                QMUploader *uploader = create(url, form, proxy, QCoreApplication::instance());
                if (!uploader) {
                    delete proxy;
                    return;
                }
                // Until here the proxy is freed by the branches of this function; from here the
                // uploader's destructor does it.
                uploader->m_ownedProxy = proxy;
                if (!proxy) {
                    // Without a handler the uploader frees itself at the end.
                    connect(uploader->m_connection,
                            &QNetworkReply::finished,
                            uploader,
                            &QObject::deleteLater);
                }
            } catch (...) {
                delete proxy;
            }
        },
        Qt::QueuedConnection);
}

// ---- QMServerEmailer -------------------------------------------------------

QMServerEmailer::QMServerEmailer(QUrl serverURL, QObject *parent)
    : QObject(parent)
    , m_serverURL(std::move(serverURL))
{}

QMServerEmailer::~QMServerEmailer()
{
    // Deleting a running upload aborts it silently, so finishedWithStatus is not emitted.
    delete m_uploader;
}

bool QMServerEmailer::emailMessageToGroup(const QString &text,
                                          const QString &subject,
                                          const QString &group,
                                          const QString &from,
                                          const QByteArray &attachment,
                                          const QString &attachmentName)
{
    UploadForm form = {{"subject", subject.isNull() ? QString("") : subject},
                       {"from", from},
                       {"to_group", group},
                       {"text", text.isNull() ? QString("") : text}};
    // Both parts are needed: an attachment that is empty but not null is sent as an empty file,
    // while one without a name is left out.
    if (!attachment.isNull() && !attachmentName.isEmpty())
        form.append({"file",
                     QVariantMap{{kQMUploaderPostFileName, attachmentName},
                                 {kQMUploaderPostFileData, attachment}}});
    return send(form, from, !group.isNull());
}

bool QMServerEmailer::emailMessageToEmails(const QString &text,
                                           const QString &subject,
                                           const QStringList &emails,
                                           const QString &from,
                                           const QByteArray &attachment,
                                           const QString &attachmentName)
{
    UploadForm form = {{"subject", subject.isNull() ? QString("") : subject},
                       {"from", from},
                       {"to", emails.join(',')},
                       {"text", text.isNull() ? QString("") : text}};
    if (!attachment.isNull() && !attachmentName.isEmpty())
        form.append({"file",
                     QVariantMap{{kQMUploaderPostFileName, attachmentName},
                                 {kQMUploaderPostFileData, attachment}}});
    return send(form, from, !emails.isEmpty());
}

bool QMServerEmailer::send(const UploadForm &form, const QString &from, bool hasRecipients)
{
    // A non-null m_uploader is the busy mark. When create fails it stays null, so the next send
    // can be tried at once.
    if (m_uploader || !hasRecipients || from.isEmpty())
        return false;
    m_uploader = QMUploader::create(m_serverURL, form, this, this);
    return m_uploader != nullptr;
}

void QMServerEmailer::uploaderDidFinishWithReply(QMUploader *uploader,
                                                 const std::optional<QByteArray> &reply)
{
    // The comparison is exact: "true" followed by a line break counts as failure, as does no
    // reply.
    const bool status = reply && QString::fromUtf8(*reply) == QLatin1String("true");
    if (uploader == m_uploader) {
        // Released before the signal, so a slot connected to it can start the next mail straight
        // away.
        m_uploader = nullptr;
        uploader->deleteLater();
    }
    emit finishedWithStatus(status);
}

} // namespace kr::app
