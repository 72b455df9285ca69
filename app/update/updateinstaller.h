#pragma once

// Installing a release: the archive is downloaded into a new private folder
// (0700), never more than the feed's length and exactly that length; its
// Ed25519 signature is checked with the running bundle's public key before
// anything reads it; only then is it unpacked with tar beside the installed
// bundle, and the unpacked bundle must have the installed identifier and the
// release's version. The agent is told (willInstall) just before the
// installed bundle and the new one change places by renames, undone when
// the second rename fails. Whatever fails, nothing is replaced and no
// temporary file is left.
//
// When the bundle's folder cannot be written (read-only file system or
// mount, no right), the verified archive is moved into the download folder
// instead and the user is told where it is.
//
// Threads: main thread's event loop; the checks and the unpacking run on it
// too (they take a moment for an archive of a few megabytes).

#include "app/update/updatefeed.h"
#include "app/update/updatefetch.h"
#include "platform/error.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace kr::app::update {

// Whether `signature` is `key`'s Ed25519 signature of `data`. The key is
// the text of "QMUpdatePublicKey": Base64 of the 32 raw key bytes or of
// its DER public-key structure, or that structure in PEM form.
bool verifyEd25519(const QByteArray &data,
                   const QByteArray &signature,
                   const QByteArray &key,
                   QString *error = nullptr);

// Unpacks the gzip-compressed tar `archive` into the folder `into` with
// the system's tar, started without a shell; files get the caller's owner.
Status unpackArchive(const std::string &archive, const std::string &into);

// The one bundle (a folder holding Contents/Info.plist) at the top of
// `folder`; none when there is none or more than one.
std::optional<std::string> unpackedBundle(const std::string &folder);

// Puts `replacement` in the place of `installed` by two renames through
// `parking` (a path that does not exist yet, on the same file system); when
// the second rename fails the first is undone. The installed bundle ends at
// `parking`.
Status swapBundles(const std::string &installed,
                   const std::string &replacement,
                   const std::string &parking);

// Whether the folder holding `bundle`, or the bundle itself, cannot be
// changed by this process (read-only file system or mount, no write right).
bool bundleFolderIsReadOnly(const std::string &bundle);

class UpdateInstaller : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        Installed,        // the bundle was replaced
        SavedToDownloads, // the verified archive waits in the download folder
        Failed,           // nothing changed
    };

    struct Request
    {
        FeedRelease release;
        std::string bundlePath;
        QByteArray publicKey;              // "QMUpdatePublicKey"
        std::string downloadFolder;        // where a read-only install's archive goes
        std::string temporaryFolder;       // where the private download folder is made
        std::function<void()> willInstall; // just before the swap
    };

    explicit UpdateInstaller(QObject *parent = nullptr);
    ~UpdateInstaller() override;

    void start(Request request);
    bool isRunning() const { return m_running; }
    void cancel();

signals:
    void progress(qint64 received, qint64 total);
    // Installed: `detail` is the bundle's path; SavedToDownloads: the
    // archive's path; Failed: why.
    void finished(kr::app::update::UpdateInstaller::Outcome outcome, const QString &detail);

private:
    void downloaded(bool ok, const QString &error);
    void fail(const QString &why);
    void done(Outcome outcome, const QString &detail);
    void cleanUp();

    Request m_request;
    QPointer<Fetch> m_fetch;
    std::string m_downloadDir;
    std::string m_archive;
    std::string m_staging;
    bool m_running = false;
};

} // namespace kr::app::update
