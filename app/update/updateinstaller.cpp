/*
 * Runs one update from download to swapped bundle as a chain of checks, where the first miss ends
 * the run through fail(). start() makes a private folder and launches a Fetch whose callback is
 * downloaded(); that method does the rest in sequence: size, signature, read-only test, unpacking,
 * identity, version, swap. Both endings pass through cleanUp() before the finished signal goes
 * out, so m_downloadDir, m_archive and m_staging hold paths of a single run. The free functions
 * keep no state between calls.
 */
#include "app/update/updateinstaller.h"

#include "app/update/updatefetch.h"
#include "app/update/updatelog.h"
#include "framework/bundleinfo.h"
#include "platform/paths.h"
#include "platform/spawn.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kr::app::update {

namespace fs = std::filesystem;

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Tells the forms apart by content: a "-----BEGIN" prefix means PEM, anything else must be strict
// Base64. Decoded data of exactly 32 bytes is taken as the raw key, any other size as DER. The
// result is null when parsing fails, and PEM or DER may yield another kind of key, so the caller
// checks the type.
Pkey updatePublicKey(const QByteArray &text)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.startsWith("-----BEGIN")) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(trimmed.constData(), int(trimmed.size())), &BIO_free);
        return Pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    }
    const auto decoded
        = QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return nullptr;
    const QByteArray raw = *decoded;
    if (raw.size() == 32)
        return Pkey(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519,
                                        nullptr,
                                        reinterpret_cast<const unsigned char *>(raw.constData()),
                                        32));
    const auto *p = reinterpret_cast<const unsigned char *>(raw.constData());
    return Pkey(d2i_PUBKEY(nullptr, &p, long(raw.size())));
}

std::string makePrivateFolder(const std::string &parent, const std::string &prefix)
{
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy. An empty result means failure.
    std::string templ = paths::join(parent, prefix + "XXXXXX");
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) // mode 0700
        return {};
    return std::string(buf.data());
}

void removeTree(const std::string &path)
{
    // An empty path means the folder was never made or is already gone; cleanUp() relies on this
    // to be callable at any stage.
    if (path.empty())
        return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

// A name in `folder` that is not taken: `name`, else "name-2", ...
std::string freeNameIn(const std::string &folder, const std::string &name)
{
    std::string candidate = paths::join(folder, name);
    std::string stem = name, ext;
    // Splitting at the first dot keeps a double extension whole: a taken "app.tar.gz" becomes
    // "app-2.tar.gz", then "app-3.tar.gz". A leading dot is not a split point, so ".app" becomes
    // ".app-2".
    if (auto dot = name.find('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    // symlink_status looks at the link itself, so a dangling link also counts as a taken name.
    for (int i = 2; fs::exists(fs::symlink_status(candidate)); ++i)
        candidate = paths::join(folder, stem + "-" + std::to_string(i) + ext);
    return candidate;
}

Status moveFile(const std::string &from, const std::string &to)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return {};
    // Only a move across file systems falls back to copying, as when the temporary folder and the
    // download folder are on different ones. rename() would replace an existing target, which is
    // why the caller picks a free name first.
    if (errno != EXDEV)
        return Error::fromErrno("The archive could not be moved", to);
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::none, ec)) {
        fs::remove(to, ec);
        return Error::posix(ec.value() ? ec.value() : EIO, "The archive could not be copied", to);
    }
    fs::remove(from, ec);
    return {};
}

} // namespace

bool verifyEd25519(const QByteArray &data,
                   const QByteArray &signature,
                   const QByteArray &key,
                   QString *error)
{
    auto say = [&](const char *why) {
        if (error)
            *error = QString::fromUtf8(why);
        return false;
    };
    Pkey pkey = updatePublicKey(key);
    // PEM and DER can carry RSA or other keys, which must not reach an Ed25519 check.
    if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519)
        return say("The application holds no usable update key.");
    if (signature.size() != 64)
        return say("The update's signature is missing or malformed.");
    // Ed25519 hashes internally, so the digest argument stays null and the data goes in with one
    // call, not in pieces.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return say("The update's signature could not be checked.");
    const int ok = EVP_DigestVerify(ctx.get(),
                                    reinterpret_cast<const unsigned char *>(signature.constData()),
                                    size_t(signature.size()),
                                    reinterpret_cast<const unsigned char *>(data.constData()),
                                    size_t(data.size()));
    // Only 1 means a match; 0 is a mismatch and a negative value an error, so testing for non-zero
    // would accept errors.
    if (ok != 1)
        return say("The update's signature does not match.");
    return true;
}

Status unpackArchive(const std::string &archive, const std::string &into)
{
    SpawnOptions options;
    options.argv = {"tar", "--no-same-owner", "-xzf", archive, "-C", into};
    // With no input to read, tar cannot stall waiting for an answer.
    options.stdinMode = ChildIo::Null;
    auto out = captureOutput(options);
    if (!out)
        return out.error();
    if (!out->status.success())
        return Error::make(
            "update", out->status.code, "The update could not be unpacked: " + out->err, archive);
    return {};
}

std::optional<std::string> unpackedBundle(const std::string &folder)
{
    std::optional<std::string> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        // Every top-level entry has to be a real folder with a regular Contents/Info.plist, so one
        // stray file beside the bundle rejects the whole archive. is_directory() follows links,
        // hence the separate link test. A folder that cannot be listed gives no entries and so no
        // bundle.
        if (!entry.is_directory(ec) || entry.is_symlink(ec))
            return std::nullopt;
        if (!fs::is_regular_file(fs::symlink_status(entry.path() / "Contents" / "Info.plist", ec)))
            return std::nullopt;
        if (found)
            return std::nullopt;
        found = entry.path().string();
    }
    return found;
}

Status swapBundles(const std::string &installed,
                   const std::string &replacement,
                   const std::string &parking)
{
    if (::rename(installed.c_str(), parking.c_str()) != 0)
        return Error::fromErrno("The installed application could not be moved aside", installed);
    if (::rename(replacement.c_str(), installed.c_str()) != 0) {
        // Saved first because the rename that puts the old bundle back may overwrite errno.
        const int err = errno;
        if (::rename(parking.c_str(), installed.c_str()) != 0)
            logUpdate(1,
                      QStringLiteral("The installed application could not be put back from %1")
                          .arg(QString::fromStdString(parking)));
        return Error::posix(err, "The new application could not be moved in", installed);
    }
    return {};
}

bool bundleFolderIsReadOnly(const std::string &bundle)
{
    const std::string parent = paths::dirName(bundle);
    // Both are tested because the bundle can itself be a mount point. A path that cannot be
    // examined counts as read-only, which leads to saving the archive instead of a swap.
    for (const std::string &p : {bundle, parent}) {
        struct statvfs sv = {};
        if (::statvfs(p.c_str(), &sv) != 0 || (sv.f_flag & ST_RDONLY))
            return true;
    }
    // Renaming a bundle changes the entries of its parent, so the write right that matters is the
    // parent's.
    return ::access(parent.c_str(), W_OK) != 0;
}

UpdateInstaller::UpdateInstaller(QObject *parent)
    : QObject(parent)
{}

UpdateInstaller::~UpdateInstaller()
{
    // Deleted here, not left to QObject's child cleanup, which would run after this object's
    // members are gone. Fetch does not call back when deleted, so no finished signal results.
    if (m_fetch)
        delete m_fetch;
    cleanUp();
}

void UpdateInstaller::start(Request request)
{
    // A start during a run is ignored without any signal; callers can ask isRunning() first.
    if (m_running)
        return;
    m_running = true;
    m_request = std::move(request);
    const FeedRelease &r = m_request.release;
    if (r.archiveLength <= 0 || !r.archiveURL.isValid() || r.signature.isEmpty()) {
        // Queued so that finished is not emitted from inside start().
        QMetaObject::invokeMethod(
            this,
            [this] { fail(QStringLiteral("The update's feed entry is incomplete.")); },
            Qt::QueuedConnection);
        return;
    }
    std::string tmp = m_request.temporaryFolder;
    if (tmp.empty())
        tmp = fs::temp_directory_path().string();
    m_downloadDir = makePrivateFolder(tmp, "korvane-update-");
    if (m_downloadDir.empty()) {
        QMetaObject::invokeMethod(
            this,
            [this] { fail(QStringLiteral("No folder could be made for the download.")); },
            Qt::QueuedConnection);
        return;
    }
    // Only the last part of the URL's path names the file, so "/files/app.tar.gz" is stored as
    // "app.tar.gz". A name that is empty or refers to a folder is replaced by one built from the
    // version.
    std::string name = paths::baseName(r.archiveURL.path().toStdString());
    if (name.empty() || name == "." || name == "..")
        name = "Korvane-" + r.version + ".tar.gz";
    m_archive = paths::join(m_downloadDir, name);
    // The announced length serves as the cap, so a longer transfer is stopped on the way.
    m_fetch = Fetch::toFile(
        r.archiveURL,
        QString::fromStdString(m_archive),
        r.archiveLength,
        [this](bool ok, const QString &error) { downloaded(ok, error); },
        this);
}

void UpdateInstaller::cancel()
{
    // The callback runs synchronously: finished(Failed) is emitted before this returns. Once the
    // download has ended there is nothing left to cancel.
    if (m_fetch)
        m_fetch->cancel();
}

void UpdateInstaller::downloaded(bool ok, const QString &error)
{
    const qint64 received = m_fetch ? m_fetch->received() : 0;
    if (m_fetch) {
        // This runs inside the Fetch's own finish(), so it may not be deleted directly. Its byte
        // count is read beforehand because the pointer is cleared next.
        m_fetch->deleteLater();
        m_fetch = nullptr;
    }
    const FeedRelease &r = m_request.release;
    if (!ok) {
        fail(QStringLiteral("The update could not be downloaded: ") + error);
        return;
    }
    emit progress(received, r.archiveLength);
    // The cap catches only excess, so a short transfer is caught here: with 1000 announced, 1001
    // bytes fail in Fetch and 999 fail at this test.
    if (received != r.archiveLength) {
        fail(QStringLiteral("The update's size differs from the one announced."));
        return;
    }
    QFile file(QString::fromStdString(m_archive));
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("The downloaded update could not be read."));
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    QString why;
    // A size mismatch on reading back leaves `why` empty, which selects the general message below.
    if (bytes.size() != r.archiveLength
        || !verifyEd25519(bytes, r.signature, m_request.publicKey, &why)) {
        fail(why.isEmpty() ? QStringLiteral("The downloaded update could not be read.") : why);
        return;
    }
    const std::string &bundle = m_request.bundlePath;

    // A folder the user cannot change: the verified archive waits in the
    // download folder.
    if (bundleFolderIsReadOnly(bundle)) {
        std::error_code ec;
        // The error is not looked at because a folder that is still missing makes the move below
        // fail and be reported.
        fs::create_directories(m_request.downloadFolder, ec);
        const std::string target = freeNameIn(m_request.downloadFolder, paths::baseName(m_archive));
        if (Status moved = moveFile(m_archive, target); !moved) {
            fail(QString::fromStdString(moved.error().message));
            return;
        }
        done(Outcome::SavedToDownloads, QString::fromStdString(target));
        return;
    }

    // Staging sits beside the bundle to stay on its file system, since the swap relies on plain
    // renames.
    m_staging = makePrivateFolder(paths::dirName(bundle), ".korvane-update-");
    if (m_staging.empty()) {
        fail(QStringLiteral("No folder could be made beside the application."));
        return;
    }
    const std::string unpacked = paths::join(m_staging, "new");
    if (::mkdir(unpacked.c_str(), 0700) != 0) {
        fail(QStringLiteral("No folder could be made beside the application."));
        return;
    }
    if (Status s = unpackArchive(m_archive, unpacked); !s) {
        fail(QString::fromStdString(s.error().message));
        return;
    }
    const auto newBundle = unpackedBundle(unpacked);
    auto fresh = newBundle ? QMBundleInfo::read(*newBundle) : nullptr;
    auto installed = QMBundleInfo::read(bundle);
    if (!fresh || !installed) {
        fail(QStringLiteral("The update holds no application."));
        return;
    }
    // An empty identifier is refused even when both are empty, as two missing values would
    // otherwise compare equal.
    if (fresh->bundleIdentifier().empty()
        || fresh->bundleIdentifier() != installed->bundleIdentifier()) {
        fail(QStringLiteral("The update is for another application."));
        return;
    }
    // Compared as exact text: "3.2" does not pass for "3.2.0". A correctly signed archive of a
    // different release is refused here.
    if (fresh->infoString("CFBundleVersion") != r.version) {
        fail(QStringLiteral("The update's version is not the one announced."));
        return;
    }
    // Called after the last check, but the swap can still fail, so it announces an attempt, not a
    // result.
    if (m_request.willInstall)
        m_request.willInstall();
    // The old bundle is parked inside the staging folder, so cleanUp() removes it after a
    // successful swap.
    if (Status s = swapBundles(bundle, *newBundle, paths::join(m_staging, "old")); !s) {
        fail(QString::fromStdString(s.error().message));
        return;
    }
    // The installed bundle's information was read above from this same path, before its content
    // changed.
    QMBundleInfo::flushCache();
    done(Outcome::Installed, QString::fromStdString(bundle));
}

void UpdateInstaller::fail(const QString &why)
{
    logUpdate(1, QStringLiteral("Update failed: ") + why);
    done(Outcome::Failed, why);
}

void UpdateInstaller::done(Outcome outcome, const QString &detail)
{
    // Files are removed and m_running is reset before the signal, so a slot may call start() again
    // at once.
    cleanUp();
    m_running = false;
    emit finished(outcome, detail);
}

void UpdateInstaller::cleanUp()
{
    removeTree(m_staging);
    m_staging.clear();
    removeTree(m_downloadDir);
    m_downloadDir.clear();
    m_archive.clear();
}

} // namespace kr::app::update
