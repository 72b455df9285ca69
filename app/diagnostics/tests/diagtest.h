#pragma once

// Helpers shared by the diagnostics tests: waiting on the event loop for an
// event, a folder tree standing in for the machine, and the fields of a
// multipart/form-data body.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QList>
#include <QPair>

#include <fstream>
#include <functional>
#include <string>

namespace kr::test::diag {

// Runs the event loop until `done` holds (a generous cap keeps a broken
// test from hanging).
inline bool waitUntil(const std::function<bool()> &done)
{
    QDeadlineTimer cap(60000);
    while (!done() && !cap.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// Writes `text` at `absolute` below `root`, making the folders.
inline void
writeBelow(const std::string &root, const std::string &absolute, const std::string &text)
{
    const std::string path = root + absolute;
    QDir().mkpath(QString::fromStdString(path.substr(0, path.rfind('/'))));
    std::ofstream(path, std::ios::binary) << text;
}

// The (name, content) of each part of a multipart body, in order.
inline QList<QPair<QByteArray, QByteArray>> multipartFields(const QByteArray &body,
                                                            const QByteArray &boundary)
{
    QList<QPair<QByteArray, QByteArray>> fields;
    const QByteArray separator = "--" + boundary;
    qsizetype at = body.indexOf(separator);
    while (at >= 0) {
        at += separator.size();
        if (body.mid(at, 2) == "--")
            break;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", at);
        const qsizetype next = body.indexOf("\r\n" + separator, headEnd);
        if (headEnd < 0 || next < 0)
            break;
        const QByteArray head = body.mid(at, headEnd - at);
        const qsizetype n = head.indexOf("name=\"");
        const QByteArray name = head.mid(n + 6, head.indexOf('"', n + 6) - n - 6);
        fields.append({name, body.mid(headEnd + 4, next - headEnd - 4)});
        at = next + 2;
    }
    return fields;
}

} // namespace kr::test::diag
