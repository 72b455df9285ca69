#pragma once

// Fetching a feed or an archive over verified HTTPS (plain http only from a
// loopback address), never from the cache, never following a redirect to
// an address that would not be allowed itself. A transfer that passes its
// size cap is stopped and fails.
//
// Threads: main thread's event loop.

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkReply;

namespace kr::app::update {

class Fetch : public QObject
{
    Q_OBJECT
public:
    // The outcome: `ok`, else `error` says why.
    using Done = std::function<void(bool ok, const QString &error)>;

    // Into memory (result()), at most `cap` bytes.
    static Fetch *toMemory(const QUrl &url, qint64 cap, Done done, QObject *parent = nullptr);
    // Into the file at `path` (created new, mode 0600), at most `cap` bytes.
    static Fetch *
    toFile(const QUrl &url, const QString &path, qint64 cap, Done done, QObject *parent = nullptr);

    const QByteArray &result() const { return m_data; }
    qint64 received() const { return m_received; }
    // Stops the transfer; `done` gets a failure.
    void cancel();

    // The transfer time-out in milliseconds (tests shorten it).
    static void setTransferTimeout(int milliseconds);

private:
    Fetch(QObject *parent, qint64 cap, Done done);
    void start(const QUrl &url);
    void take();
    void finish(bool ok, const QString &error);

    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<QFile> m_file;
    QByteArray m_data;
    qint64 m_cap = 0;
    qint64 m_received = 0;
    Done m_done;
    bool m_finished = false;
};

} // namespace kr::app::update
