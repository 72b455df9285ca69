#pragma once

// A loopback HTTP or HTTPS server for tests, on the caller's event loop. It
// records each request byte for byte and answers the next entry of its
// table: a status and body, silence (nothing, connection kept open), or a
// close without answer. With TLS it presents the given certificate.

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

namespace kr::test {

struct HttpAnswer
{
    enum Kind { Reply, Silence, Close } kind = Reply;
    int status = 200;
    QByteArray body;
};

struct HttpRequest
{
    QByteArray raw;  // everything received, head and body
    QByteArray head; // request line and headers
    QByteArray body;
    QByteArray method;
    QByteArray path;
    QByteArray header(const QByteArray &name) const;
};

class LocalHttpServer : public QTcpServer
{
    Q_OBJECT
public:
    LocalHttpServer() = default;
    // TLS with this certificate and key.
    LocalHttpServer(QSslCertificate certificate, QSslKey key);

    // Listens on 127.0.0.1 at a free port.
    bool start();
    QUrl url(const QString &path) const;

    // Answers in order; the last one repeats.
    void setAnswers(QList<HttpAnswer> answers) { m_answers = std::move(answers); }
    const QList<HttpRequest> &requests() const { return m_requests; }
    int connections() const { return m_connections; }

signals:
    void requestReceived();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void handle(QTcpSocket *socket);

    bool m_tls = false;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<HttpAnswer> m_answers;
    QList<HttpRequest> m_requests;
    int m_connections = 0;
};

// Test certificates made with openssl in `folder`: a CA, a server
// certificate for 127.0.0.1 signed by it, and a self-signed one.
struct TestCertificates
{
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey serverKey;
    QSslCertificate selfSigned;
    QSslKey selfSignedKey;
    bool ok = false;
};
TestCertificates makeTestCertificates(const std::string &folder);

} // namespace kr::test
