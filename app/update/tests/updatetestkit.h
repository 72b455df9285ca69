#pragma once

// What the update tests share: the event loop, an Ed25519 key made with
// openssl, test bundles and signed archives of them.

#include "platform/spawn.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace kr::app::update::test {

inline void ensureQtApplication()
{
    static int argc = 1;
    static char name[] = "tst_update";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *qt = new QCoreApplication(argc, argv);
    (void) qt;
}

// Runs the event loop until `done` holds (the cap only ends a broken test).
inline bool waitFor(const std::function<bool()> &done)
{
    QDeadlineTimer cap(120000);
    while (!done() && !cap.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

inline std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool run(std::vector<std::string> argv, std::string *out = nullptr)
{
    auto r = captureOutput(std::move(argv));
    if (!r || !r->status.success())
        return false;
    if (out)
        *out = r->out;
    return true;
}

// A private key in PEM at `path`; the public key's text as the bundle's
// "QMUpdatePublicKey" wants it (Base64 of the DER structure).
inline std::string makeKey(const std::string &path)
{
    if (!run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path}))
        return {};
    std::string der;
    if (!run({"openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"}, &der))
        return {};
    return QByteArray::fromStdString(der).toBase64().toStdString();
}

// The signature of `file` by the key at `keyPath`, as raw bytes.
inline QByteArray sign(const std::string &keyPath, const std::string &file)
{
    const std::string sig = file + ".sig";
    if (!run(
            {"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", keyPath, "-in", file, "-out", sig}))
        return {};
    const std::string bytes = readAll(sig);
    std::filesystem::remove(sig);
    return QByteArray::fromStdString(bytes);
}

struct BundleSpec
{
    std::string identifier = "com.quenmoor.Korvane2";
    std::string version = "3.2";
    std::string publicKey;
    std::string executableText = "old";
    std::string executable = "Korvane";
};

// <path>/Contents/Info.plist and Contents/MacOS/<executable>.
inline void makeBundle(const std::string &path, const BundleSpec &spec)
{
    namespace fs = std::filesystem;
    fs::create_directories(path + "/Contents/MacOS");
    std::ofstream(path + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << spec.identifier
        << "</string><key>CFBundleName</key><string>Korvane</string>"
           "<key>CFBundleExecutable</key><string>"
        << spec.executable << "</string><key>CFBundleVersion</key><string>" << spec.version
        << "</string><key>CFBundleShortVersionString</key><string>" << spec.version
        << "</string><key>QMUpdatePublicKey</key><string>" << spec.publicKey
        << "</string></dict></plist>\n";
    std::ofstream(path + "/Contents/MacOS/" + spec.executable) << spec.executableText;
    fs::permissions(path + "/Contents/MacOS/" + spec.executable,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                        | fs::perms::others_read | fs::perms::others_exec);
}

// A gzip-compressed tar at `archive` of the bundle folder `bundle`.
inline bool packBundle(const std::string &bundle, const std::string &archive)
{
    const std::filesystem::path p(bundle);
    return run({"tar", "-czf", archive, "-C", p.parent_path().string(), p.filename().string()});
}

inline QByteArray feedFor(const std::string &version,
                          const QByteArray &url,
                          qint64 length,
                          const QByteArray &signature,
                          const std::string &minimum = "")
{
    return "<?xml version=\"1.0\"?>\n<releases><release version=\""
           + QByteArray::fromStdString(version)
           + "\" date=\"2026-12-01T00:00:00Z\" minimumSystemVersion=\""
           + QByteArray::fromStdString(minimum) + "\"><archive url=\"" + url + "\" length=\""
           + QByteArray::number(length) + "\" signature=\"" + signature.toBase64()
           + "\"/><notes>Better.</notes></release></releases>\n";
}

} // namespace kr::app::update::test
