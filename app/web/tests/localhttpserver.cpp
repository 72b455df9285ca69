/*
 * Plays the server side of an HTTP exchange for tests and makes the certificates its TLS mode
 * needs. A new connection becomes a plain or a TLS socket, and both go to handle(), which gathers
 * bytes until a request is complete, records it and picks the answer by the request's place in the
 * record. Record and answer table belong to the server, not to a connection, so the numbering runs
 * on across connections. A test must set its answers before the request they are meant for is
 * complete.
 */
#include "localhttpserver.h"

#include <QFile>
#include <QSslSocket>
#include <QUrl>

#include <cstdlib>

namespace kr::test {

// Compares names without regard to case and returns the first match, or an empty array. Splitting
// at LF leaves a CR on each line's end, which trimmed() removes from the value.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

LocalHttpServer::LocalHttpServer(QSslCertificate certificate, QSslKey key)
    : m_tls(true)
    , m_certificate(std::move(certificate))
    , m_key(std::move(key))
{}

bool LocalHttpServer::start()
{
    return listen(QHostAddress::LocalHost, 0);
}

QUrl LocalHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(m_tls ? "https" : "http")
                    .arg(serverPort())
                    .arg(path));
}

void LocalHttpServer::incomingConnection(qintptr descriptor)
{
    // Counted before any handshake, so a TLS client that gives up still counts as a connection
    // though it leaves no request.
    ++m_connections;
    if (!m_tls) {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        handle(socket);
        return;
    }
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    // The server asks for no client certificate; checking the server's certificate is the client's
    // part.
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // The reader is connected before encryption starts; readyRead then delivers decrypted bytes,
    // so handle() needs no TLS case.
    handle(socket);
    socket->startServerEncryption();
}

void LocalHttpServer::handle(QTcpSocket *socket)
{
    // Shared by the handler's calls, since a request may arrive in several pieces.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        const int end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        HttpRequest r;
        r.head = buffer->left(end);
        const qsizetype length = r.header("Content-Length").toLongLong();
        // The 4 is the blank line's CR LF CR LF: a head of 100 bytes and a body of 5 need 109
        // bytes. Without a Content-Length the length is 0 and the head alone completes the
        // request.
        if (buffer->size() < end + 4 + length)
            return;
        r.raw = buffer->left(end + 4 + length);
        r.body = buffer->mid(end + 4, length);
        const QList<QByteArray> words = r.head.left(r.head.indexOf('\r')).split(' ');
        r.method = words.value(0);
        r.path = words.value(1);
        buffer->clear();
        m_requests.append(r);
        // The request is already in the list, so size - 1 is its index. With two answers, the
        // third request takes min(2, 1) = 1, the last one again. An empty table gives the default
        // answer, status 200 with no body.
        const HttpAnswer answer
            = m_answers.isEmpty()
                  ? HttpAnswer{}
                  : m_answers.value(qMin(m_requests.size() - 1, m_answers.size() - 1));
        if (answer.kind == HttpAnswer::Close) {
            socket->abort();
        } else if (answer.kind == HttpAnswer::Reply) {
            socket->write("HTTP/1.1 " + QByteArray::number(answer.status)
                          + " Answer\r\n"
                            "Content-Type: text/plain\r\nConnection: close\r\nContent-Length: "
                          + QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body);
            // Closes only after the pending answer is written, unlike abort() above, which drops
            // the connection at once.
            socket->disconnectFromHost();
        }
        emit requestReceived();
    });
}

namespace {

bool run(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

QByteArray readFile(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TestCertificates makeTestCertificates(const std::string &folder)
{
    const std::string d = folder + "/";
    TestCertificates t;
    // The order matters: signing the server certificate needs the CA pair, the request and ext.cnf
    // from the steps before it. The first failing command ends the chain. The address stands in
    // subjectAltName because clients match an IP host against that entry.
    const bool made
        = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Korvane-Test-CA"
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
              " -keyout '"
              + d + "ca.key' -out '" + d + "ca.pem'")
          && run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout '" + d
                 + "server.key' -out '" + d + "server.csr'")
          && run("printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > '" + d
                 + "ext.cnf'")
          && run("openssl x509 -req -in '" + d + "server.csr' -CA '" + d + "ca.pem' -CAkey '" + d
                 + "ca.key' -CAcreateserial -days 2 -extfile '" + d + "ext.cnf' -out '" + d
                 + "server.pem'")
          && run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                 " -addext subjectAltName=IP:127.0.0.1 -keyout '"
                 + d + "self.key' -out '" + d + "self.pem'");
    if (!made)
        return t;
    t.ca = QSslCertificate(readFile(d + "ca.pem"));
    t.server = QSslCertificate(readFile(d + "server.pem"));
    t.serverKey = QSslKey(readFile(d + "server.key"), QSsl::Rsa);
    t.selfSigned = QSslCertificate(readFile(d + "self.pem"));
    t.selfSignedKey = QSslKey(readFile(d + "self.key"), QSsl::Rsa);
    // A file that could not be read gives empty bytes and so a null certificate or key, which is
    // caught here.
    t.ok = !t.ca.isNull() && !t.server.isNull() && !t.serverKey.isNull() && !t.selfSigned.isNull()
           && !t.selfSignedKey.isNull();
    return t;
}

} // namespace kr::test
