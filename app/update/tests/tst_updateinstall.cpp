/*
 * Runs whole updates against a local server, from the feed through offer, download and
 * verification to the replaced bundle, and tests the accepted forms of an Ed25519 key. A release
 * is packed and signed on the spot with openssl and tar, the feed setting is pointed at the test's
 * server, and checkForUpdate does the rest. The hooks write what the controller asks for into
 * events, in order. The tests compare that list with the files on disk, because a refused update
 * must leave the old program in place and nothing behind.
 */
#include "app/update/tests/updatetestkit.h"
#include "app/update/updatecontroller.h"
#include "app/web/tests/localhttpserver.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <QSslConfiguration>

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/mount.h>

namespace kr::app::update {
namespace {

namespace fs = std::filesystem;
using kr::test::HttpAnswer;
using kr::test::LocalHttpServer;
using namespace kr::app::update::test;

// Sorted, so comparisons do not depend on directory order. A folder that cannot be read gives an
// empty list: with an error code the iterator becomes the end iterator instead of throwing.
std::vector<std::string> entries(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Holds an installed bundle under apps and the state the hooks write to. The hooks capture the
// fixture, so a controller must end before it does; as a local of the test body it does.
class UpdateInstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureQtApplication();
        KR_REQUIRE_PROGRAM("openssl");
        KR_REQUIRE_PROGRAM("tar");
        apps = dir.file("Applications");
        tmp = dir.file("tmp");
        // Only the path is set. The folder is not created, so its existence later tells whether
        // the controller saved an archive there.
        downloads = dir.file("Downloads");
        source = dir.file("source");
        fs::create_directories(apps);
        fs::create_directories(tmp);
        fs::create_directories(source);
        // The private key signs the releases; the installed bundle carries the public half.
        key = dir.file("key.pem");
        publicKey = makeKey(key);
        ASSERT_FALSE(publicKey.empty());
        bundle = apps + "/Korvane.app";
        makeBundle(bundle, {.publicKey = publicKey});
        settings = std::make_shared<Defaults>("com.quenmoor.Korvane2", dir.file("prefs"));
    }

    // Packs a bundle made from `spec` and signs it with `signingKey`.
    void makeRelease(const BundleSpec &spec, const std::string &signingKey)
    {
        // The table test calls this once per case, so the tree and archive of the case before are
        // removed first and cannot get into the new package.
        fs::remove_all(source + "/Korvane.app");
        makeBundle(source + "/Korvane.app", spec);
        archive = dir.file("Korvane-3.2.2.tar.gz");
        fs::remove(archive);
        ASSERT_TRUE(packBundle(source + "/Korvane.app", archive));
        archiveBytes = QByteArray::fromStdString(readAll(archive));
        signature = sign(signingKey, archive);
        // An Ed25519 signature is 64 bytes long; any other size means the signing itself failed.
        ASSERT_EQ(signature.size(), 64);
    }

    std::unique_ptr<UpdateController> controller()
    {
        UpdateHooks h;
        // Records what the installed program holds at this moment: "kill:old" proves that the
        // monitor was ended before the bundle was replaced.
        h.killBackgroundMonitor
            = [this] { events.push_back("kill:" + readAll(bundle + "/Contents/MacOS/Korvane")); };
        h.quitSelfAndLaunchApp
            = [this](const std::string &path) { events.push_back("relaunch:" + path); };
        // Answers at once, inside the call, with whatever the test has put into choice.
        h.offer = [this](const FeedRelease &r, const std::string &installed, auto answer) {
            events.push_back("offer:" + r.version + " over " + installed);
            answer(choice);
        };
        // Bare "nothing:" means the feed was read and held no release to offer; text after the
        // colon is the error.
        h.nothingFound
            = [this](const QString &error) { events.push_back("nothing:" + error.toStdString()); };
        h.alert = [this](const QString &title, const QString &message) {
            events.push_back("alert:" + title.toStdString());
            alertText = message.toStdString();
        };
        h.applicationVersion = [] { return std::string("3.2"); };
        h.downloadFolder = [this] { return downloads; };
        // A folder of the test's own, so it can be checked for leftovers.
        h.temporaryFolder = tmp;
        h.scheduleAppStats = [this] { ++stats; };
        auto c = std::make_unique<UpdateController>(settings, bundle, h);
        QObject::connect(c.get(), &UpdateController::installFinished, [this] { ++installs; });
        return c;
    }

    // installs counts over the whole test, so a loop passes the number of its round.
    bool finished(size_t installsWanted = 1) { return size_t(installs) >= installsWanted; }

    kr::test::TempDir dir;
    std::string apps, tmp, downloads, source, key, publicKey, bundle, archive;
    QByteArray archiveBytes, signature;
    std::shared_ptr<Defaults> settings;
    std::vector<std::string> events;
    std::string alertText;
    UpdateChoice choice = UpdateChoice::Install;
    int installs = 0;
    int stats = 0;
};

TEST_F(UpdateInstallTest, InstallReplacesTheBundleAfterTheAgentEnded)
{
    // The installed program's text is "old", so the content alone shows which bundle is in place.
    makeRelease({.version = "3.2.2", .publicKey = publicKey, .executableText = "new"}, key);
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    // Answers go out in request order: the feed first, then the archive.
    server.setAnswers({{HttpAnswer::Reply,
                        200,
                        feedFor("3.2.2",
                                server.url("/Korvane-3.2.2.tar.gz").toEncoded(),
                                archiveBytes.size(),
                                signature)},
                       {HttpAnswer::Reply, 200, archiveBytes}});
    settings->set(kFeedURLKey, Value(server.url("/feed.xml").toString().toStdString()));
    auto c = controller();
    bool sawProgress = false;
    QObject::connect(c.get(), &UpdateController::versionCheckInProgressChanged, [&] {
        // Latched, because the property is false again by the time the test looks.
        sawProgress = sawProgress || c->versionCheckInProgress();
    });
    c->checkForUpdate(true);
    EXPECT_TRUE(c->versionCheckInProgress());
    EXPECT_EQ(stats, 1);
    ASSERT_TRUE(waitFor([&] { return finished(); }));
    EXPECT_TRUE(sawProgress);
    EXPECT_FALSE(c->versionCheckInProgress());
    // The order matters: the offer comes first, the monitor ends while the old program is still
    // there, and the relaunch comes last, at the unchanged path.
    EXPECT_EQ(events,
              (std::vector<std::string>{"offer:3.2.2 over 3.2", "kill:old", "relaunch:" + bundle}));
    EXPECT_EQ(readAll(bundle + "/Contents/MacOS/Korvane"), "new");
    // No backup or half-unpacked copy may stay beside the bundle.
    EXPECT_EQ(entries(apps), std::vector<std::string>{"Korvane.app"});
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_TRUE(UpdatePolicy(*settings, {}).lastCheck().has_value());
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[1].path, "/Korvane-3.2.2.tar.gz");
}

TEST_F(UpdateInstallTest, AnythingWrongReplacesNothingAndLeavesNoFile)
{
    // A proper key pair, but not the one whose public half the installed bundle carries.
    const std::string otherKey = dir.file("other.pem");
    ASSERT_FALSE(makeKey(otherKey).empty());
    struct Case
    {
        const char *what;
        BundleSpec spec;
        bool otherKey;
        int flipAt;         // byte of the served archive flipped, -1 none
        // For an archive of 1000 bytes, -1 announces 999 and the download runs past it ("more
        // than"); 1 announces 1001 and the download ends short ("size").
        qint64 lengthDelta; // added to the announced length
        const char *why;    // part of the alert's message
    };
    // Each row spoils one thing and leaves the rest right, so the alert has to name that very
    // check. The last two are correctly signed, which shows that a good signature alone is not
    // enough.
    const Case cases[] = {
        {"flipped byte", {.version = "3.2.2", .executableText = "new"}, false, 40, 0, "signature"},
        {"another key", {.version = "3.2.2", .executableText = "new"}, true, -1, 0, "signature"},
        {"length too short",
         {.version = "3.2.2", .executableText = "new"},
         false,
         -1,
         -1,
         "more than"},
        {"length too long", {.version = "3.2.2", .executableText = "new"}, false, -1, 1, "size"},
        {"another identifier",
         {.identifier = "org.example.Other", .version = "3.2.2", .executableText = "new"},
         false,
         -1,
         0,
         "another application"},
        {"another version", {.version = "3.2.3", .executableText = "new"}, false, -1, 0, "version"},
    };
    int round = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        events.clear();
        alertText.clear();
        BundleSpec spec = k.spec;
        // The release carries the installed bundle's key in every case, so a differing key inside
        // it cannot be the reason for a refusal.
        spec.publicKey = publicKey;
        makeRelease(spec, k.otherKey ? otherKey : key);
        QByteArray served = archiveBytes;
        // One bit is flipped after signing. The length still fits, so it is left to the signature
        // to catch the change.
        if (k.flipAt >= 0)
            served[k.flipAt] = char(served[k.flipAt] ^ 0x01);
        LocalHttpServer server;
        ASSERT_TRUE(server.start());
        server.setAnswers({{HttpAnswer::Reply,
                            200,
                            feedFor("3.2.2",
                                    server.url("/a.tar.gz").toEncoded(),
                                    archiveBytes.size() + k.lengthDelta,
                                    signature)},
                           {HttpAnswer::Reply, 200, served}});
        // Each round has its own server, so the feed address is set anew.
        settings->set(kFeedURLKey, Value(server.url("/feed.xml").toString().toStdString()));
        auto c = controller();
        c->checkForUpdate(false);
        ++round;
        // installFinished is emitted for a refused install too, which is what ends the round.
        ASSERT_TRUE(waitFor([&] { return finished(round); }));
        // Just the offer and the alert: a refused update neither ends the monitor nor relaunches
        // the application.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], "alert:Update Failed");
        EXPECT_NE(alertText.find(k.why), std::string::npos) << alertText;
        EXPECT_EQ(readAll(bundle + "/Contents/MacOS/Korvane"), "old");
        EXPECT_EQ(entries(apps), std::vector<std::string>{"Korvane.app"});
        EXPECT_TRUE(entries(tmp).empty());
        // An archive that failed a check must not be left for the user to open either.
        EXPECT_FALSE(fs::exists(downloads));
    }
}

TEST_F(UpdateInstallTest, AnUnverifiedHttpsFeedFindsNothing)
{
    const auto certs = kr::test::makeTestCertificates(dir.path());
    ASSERT_TRUE(certs.ok);
    // The self-signed certificate makes the TLS handshake fail. The feed behind it lists a newer
    // release, so finding nothing shows that the feed was not accepted.
    LocalHttpServer server(certs.selfSigned, certs.selfSignedKey);
    ASSERT_TRUE(server.start());
    server.setAnswers({{HttpAnswer::Reply, 200, feedFor("3.2.2", "https://127.0.0.1/x", 10, "x")}});
    settings->set(kFeedURLKey, Value(server.url("/feed.xml").toString().toStdString()));
    auto c = controller();
    c->checkForUpdate(true);
    ASSERT_TRUE(waitFor([&] { return !events.empty(); }));
    ASSERT_EQ(events.size(), 1u);
    // rfind with position 0 tests for the prefix only, as the error text after it depends on the
    // TLS library.
    EXPECT_EQ(events[0].rfind("nothing:", 0), 0u) << events[0];
    // The connection was given up before any request was sent.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(UpdateInstallTest, SkipAndLaterInstallNothingAndSkipIsRemembered)
{
    makeRelease({.version = "3.2.2", .publicKey = publicKey, .executableText = "new"}, key);
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    // The same feed answers all three checks; an archive request would show up as an extra one.
    server.setAnswers(
        {{HttpAnswer::Reply,
          200,
          feedFor("3.2.2", server.url("/a.tar.gz").toEncoded(), archiveBytes.size(), signature)}});
    settings->set(kFeedURLKey, Value(server.url("/feed.xml").toString().toStdString()));
    auto c = controller();
    choice = UpdateChoice::Later;
    c->checkForUpdate(true);
    ASSERT_TRUE(waitFor([&] { return !c->versionCheckInProgress(); }));
    EXPECT_EQ(events, std::vector<std::string>{"offer:3.2.2 over 3.2"});
    // Later stores nothing, so the same release is offered again, and this time it is skipped.
    choice = UpdateChoice::Skip;
    c->checkForUpdate(true);
    ASSERT_TRUE(waitFor([&] { return events.size() == 2; }));
    EXPECT_EQ(settings->string(kSkippedVersionKey), "3.2.2");
    c->checkForUpdate(true);
    ASSERT_TRUE(waitFor([&] { return events.size() == 3; }));
    // The skipped release is passed over, and the empty error shows that the feed itself was read.
    EXPECT_EQ(events[2], "nothing:");
    // Three checks made three feed requests, so the archive was not fetched.
    EXPECT_EQ(server.requests().size(), 3);
    EXPECT_EQ(readAll(bundle + "/Contents/MacOS/Korvane"), "old");
}

TEST_F(UpdateInstallTest, AReadOnlyBundleLeavesTheVerifiedArchiveInDownloads)
{
    // Mounting needs root, and root is not held back by file modes, so a read-only mount stands in
    // for a folder that cannot be written.
    KR_REQUIRE_ROOT();
    makeRelease({.version = "3.2.2", .publicKey = publicKey, .executableText = "new"}, key);
    if (::mount(bundle.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    // Undoes the mount also when an ASSERT leaves the test early, and before the fixture removes
    // its folder. MNT_DETACH works even while files in it are open.
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{bundle};
    // Linux ignores the read-only flag when a bind mount is first made, so it takes this second
    // call with MS_REMOUNT.
    ASSERT_EQ(::mount(nullptr, bundle.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
              0)
        << std::strerror(errno);
    ASSERT_TRUE(bundleFolderIsReadOnly(bundle));

    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    server.setAnswers({{HttpAnswer::Reply,
                        200,
                        feedFor("3.2.2",
                                server.url("/Korvane-3.2.2.tar.gz").toEncoded(),
                                archiveBytes.size(),
                                signature)},
                       {HttpAnswer::Reply, 200, archiveBytes}});
    settings->set(kFeedURLKey, Value(server.url("/feed.xml").toString().toStdString()));
    auto c = controller();
    c->checkForUpdate(true);
    ASSERT_TRUE(waitFor([&] { return finished(); }));
    // No kill and no relaunch: the bundle cannot be replaced, so the running programs are left
    // alone and the user is told where the archive lies.
    EXPECT_EQ(events,
              (std::vector<std::string>{"offer:3.2.2 over 3.2", "alert:Update Downloaded"}));
    const std::string saved = downloads + "/Korvane-3.2.2.tar.gz";
    EXPECT_NE(alertText.find(saved), std::string::npos) << alertText;
    // The saved file must be the archive byte for byte, since its signature covers exactly these
    // bytes.
    EXPECT_EQ(readAll(saved), archiveBytes.toStdString());
    EXPECT_EQ(readAll(bundle + "/Contents/MacOS/Korvane"), "old");
    EXPECT_EQ(entries(apps), std::vector<std::string>{"Korvane.app"});
    EXPECT_TRUE(entries(tmp).empty());
}

TEST(UpdateSignature, KeyForms)
{
    ensureQtApplication();
    KR_REQUIRE_PROGRAM("openssl");
    kr::test::TempDir dir;
    const std::string key = dir.file("k.pem");
    const std::string der64 = makeKey(key);
    ASSERT_FALSE(der64.empty());
    const std::string file = dir.file("data");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // openssl reads the file.
    std::ofstream(file) << "payload";
    const QByteArray sig = sign(key, file);
    std::string pem;
    ASSERT_TRUE(run({"openssl", "pkey", "-in", key, "-pubout"}, &pem));
    const QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(der64));
    // The DER form of an Ed25519 public key is 44 bytes: a 12-byte header, then the 32 bytes of
    // the key itself.
    const QByteArray raw64 = der.right(32).toBase64();
    // One key in three forms: base64 of the DER, PEM text, and base64 of the bare 32 bytes. Each
    // must accept the right text and refuse it with one letter changed.
    for (const QByteArray &form :
         {QByteArray::fromStdString(der64), QByteArray::fromStdString(pem), raw64}) {
        EXPECT_TRUE(verifyEd25519("payload", sig, form)) << form.toStdString();
        EXPECT_FALSE(verifyEd25519("payloaD", sig, form));
    }
    QString why;
    // A key that cannot be read is a refusal with a reason, not just a failed comparison.
    EXPECT_FALSE(verifyEd25519("payload", sig, "not a key", &why));
    EXPECT_FALSE(why.isEmpty());
    // 63 of the 64 bytes: a cut signature is refused even though the key and the text are right.
    EXPECT_FALSE(verifyEd25519("payload", sig.left(63), QByteArray::fromStdString(der64)));
}

} // namespace
} // namespace kr::app::update
