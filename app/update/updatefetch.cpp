/*
 * Streams one HTTP transfer into memory or a newly made file and reports the outcome through a
 * single callback. The factories hand a new Fetch to start(), which checks the address and wires
 * the reply's signals; take() counts arriving bytes against the cap; success, error, refused
 * redirect and cancellation all end in finish(), where m_finished lets only the first ending
 * count. Failures found before the request goes out are queued, so the caller holds the returned
 * pointer before its callback runs.
 */
#include "app/update/updatefetch.h"

#include "app/web/uploader.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

namespace kr::app::update {

namespace {

std::atomic<int> g_timeout{60000};

QNetworkAccessManager *updateNetwork()
{
    static QNetworkAccessManager *shared = [] {
        auto *m = new QNetworkAccessManager(QCoreApplication::instance());
        m->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
        return m;
    }();
    return shared;
}

} // namespace

void Fetch::setTransferTimeout(int milliseconds)
{
    g_timeout = milliseconds > 0 ? milliseconds : 60000;
}

Fetch::Fetch(QObject *parent, qint64 cap, Done done)
    : QObject(parent)
    , m_cap(cap)
    , m_done(std::move(done))
{}

Fetch *Fetch::toMemory(const QUrl &url, qint64 cap, Done done, QObject *parent)
{
    auto *f = new Fetch(parent, cap, std::move(done));
    f->start(url);
    return f;
}

Fetch *Fetch::toFile(const QUrl &url, const QString &path, qint64 cap, Done done, QObject *parent)
{
    auto *f = new Fetch(parent, cap, std::move(done));
    // O_EXCL makes this fail when the path already exists, even as a symbolic link, so no existing
    // file is overwritten; mode 0600 applies from the moment of creation.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    if (fd < 0) {
        QMetaObject::invokeMethod(
            f,
            [f] { f->finish(false, QStringLiteral("The download file could not be made.")); },
            Qt::QueuedConnection);
        return f;
    }
    f->m_file = std::make_unique<QFile>();
    (void) f->m_file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    f->start(url);
    return f;
}

void Fetch::start(const QUrl &url)
{
    if (!QMUploader::isAllowedURL(url)) {
        QMetaObject::invokeMethod(
            this,
            [this, url] {
                finish(false, QStringLiteral("Not an allowed address: ") + url.toString());
            },
            Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(g_timeout.load());
    m_reply = updateNetwork()->get(request);
    // Under the user-verified policy the reply waits at a redirect until redirectAllowed is
    // emitted, so each hop passes the same address check as the first URL.
    connect(m_reply, &QNetworkReply::redirected, this, [this](const QUrl &to) {
        if (m_reply && QMUploader::isAllowedURL(to))
            emit m_reply->redirectAllowed();
        else
            finish(false, QStringLiteral("Redirected to a refused address."));
    });
    connect(m_reply, &QNetworkReply::readyRead, this, [this] { take(); });
    connect(m_reply, &QNetworkReply::finished, this, [this] {
        if (m_finished || !m_reply)
            return;
        // Bytes may still be unread when the reply finishes. This last take() can itself end the
        // transfer, over the cap or on a failed write, hence the second look at m_finished.
        take();
        if (m_finished)
            return;
        if (m_reply->error() != QNetworkReply::NoError) {
            finish(false, m_reply->errorString());
            return;
        }
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200) {
            finish(false, QStringLiteral("The server answered %1.").arg(status));
            return;
        }
        finish(true, {});
    });
}

void Fetch::take()
{
    if (m_finished || !m_reply)
        return;
    const QByteArray chunk = m_reply->readAll();
    m_received += chunk.size();
    // With a cap of 1000, 900 bytes held and a chunk of 200, the count becomes 1100 and the chunk
    // is dropped unstored; exactly 1000 is accepted.
    if (m_received > m_cap) {
        finish(false, QStringLiteral("The server sent more than expected."));
        return;
    }
    if (m_file) {
        if (m_file->write(chunk) != chunk.size())
            finish(false, QStringLiteral("The download could not be written."));
    } else {
        m_data += chunk;
    }
}

void Fetch::cancel()
{
    finish(false, QStringLiteral("Cancelled."));
}

void Fetch::finish(bool ok, const QString &error)
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    QString why = error;
    if (m_file) {
        if (ok && (!m_file->flush() || ::fsync(m_file->handle()) != 0)) {
            ok = false;
            why = QStringLiteral("The download could not be written.");
        }
        m_file->close();
    }
    // The callback must drop this object with deleteLater(), not delete: the reply's finished
    // handler still reads m_finished after take() returns.
    auto done = std::move(m_done);
    if (done)
        done(ok, ok ? QString() : (why.isEmpty() ? QStringLiteral("Failed.") : why));
}

} // namespace kr::app::update
