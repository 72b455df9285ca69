// The multipart uploader: the body it builds, and uploads to a loopback
// server over HTTP and verified HTTPS (a test CA), with failures, time-out,
// cancel and refused addresses; the relay e-mailer.

#include "app/web/uploader.h"
#include "framework/application.h"
#include "localhttpserver.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSslConfiguration>

#include <fstream>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using kr::test::HttpAnswer;
using kr::test::LocalHttpServer;

namespace {

// Keeps log messages in memory so that tests can check them; an entry is the level, a space and
// the text, as in "1 Failed to create ...".
class LogApp : public QMApplication
{
public:
    void logWithLevel(unsigned level, const std::string &text) override
    {
        lines.push_back(std::to_string(level) + " " + text);
    }
    std::vector<std::string> lines;
};

// Creates the Qt application and the logging application on the first call and hands out the same
// object afterwards. Tests therefore share `lines`, and one that counts them must clear them
// first.
LogApp &logApp()
{
    // QCoreApplication keeps references to argc and argv, so these must live as long as it does;
    // hence static.
    static int argc = 1;
    static char name[] = "tst_web";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *qt = new QCoreApplication(argc, argv);
    (void) qt;
    static LogApp *app = new LogApp;
    return *app;
}

// Runs the event loop until `done` holds (a generous cap keeps a broken
// test from hanging).
bool waitFor(const std::function<bool()> &done)
{
    QDeadlineTimer cap(60000);
    while (!done() && !cap.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Asked once more after the loop, so a condition that came true in the last pass before the
    // cap still counts.
    return done();
}

struct Recorder : QMUploaderDelegate
{
    // One entry per message, in order of arrival. An entry without value means the upload failed;
    // an empty reply would still be an entry with a value.
    std::vector<std::optional<QByteArray>> replies;
    void uploaderDidFinishWithReply(QMUploader *, const std::optional<QByteArray> &reply) override
    {
        replies.push_back(reply);
    }
};

// Builds the form value for a file. An invalid QVariant leaves its key out, which is how the tests
// make dictionaries without a name or without data.
QVariant fileDictionary(const QVariant &name, const QVariant &data)
{
    QVariantMap map;
    if (name.isValid())
        map[kQMUploaderPostFileName] = name;
    if (data.isValid())
        map[kQMUploaderPostFileData] = data;
    return map;
}

} // namespace

// Compares whole bodies byte for byte. A part is the boundary line, its header, a blank line, the
// value and CR LF; the closing line follows the last part. Parts keep the form's order: "yes",
// "no", "n" come out as given, not sorted.
TEST(Uploader, BodyHasOnePartPerUsableField)
{
    logApp();
    kr::test::TempDir dir;
    const std::string file = dir.file("report.txt");
    // The temporary stream is destroyed at the end of this statement, so the bytes are in the file
    // before the uploader reads it.
    std::ofstream(file) << "file bytes";
    const QByteArray b = "--0xKhTmLbOuNdArY";
    // The closing line is the delimiter with two more dashes, and it ends every expected body,
    // even that of a form whose fields are all unusable.
    const QByteArray end = b + "--\r\n";
    // The byte arrays holding a zero byte are given their length of 2, as a plain C string would
    // end at the zero.
    struct Case
    {
        const char *what;
        UploadForm form;
        QByteArray body;
    } cases[] = {
        {"empty form: only the closing line", {}, end},
        {"one text field: five lines",
         {{"k", "v"}},
         b + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n" + end},
        {"booleans and numbers",
         {{"yes", true}, {"no", false}, {"n", 42}},
         b + "\r\nContent-Disposition: form-data; name=\"yes\"\r\n\r\n1\r\n" + b
             + "\r\nContent-Disposition: form-data; name=\"no\"\r\n\r\n0\r\n" + b
             + "\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n42\r\n" + end},
        {"web URL and incomplete file dictionaries add nothing",
         {{"web", QUrl("https://example.org/a.txt")},
          {"nameless", fileDictionary({}, QByteArray("x"))},
          {"dataless", fileDictionary(QString("a"), {})},
          {"list", QStringList{"a"}}},
         end},
        {"bytes without file name",
         {{"raw", QByteArray("\x00\x01", 2)}},
         b + "\r\nContent-Disposition: form-data; name=\"raw\"\r\n\r\n" + QByteArray("\x00\x01", 2)
             + "\r\n" + end},
        {"file dictionary",
         {{"file", fileDictionary(QString("a b.quenlog"), QByteArray("zz"))}},
         b
             + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a "
               "b.quenlog\"\r\n\r\nzz\r\n"
             + end},
        {"file path: name and bytes",
         {{"f", QUrl::fromLocalFile(QString::fromStdString(file))}},
         b
             + "\r\nContent-Disposition: form-data; name=\"f\"; "
               "filename=\"report.txt\"\r\n\r\nfile bytes\r\n"
             + end},
        {"quote, CR and LF in names are escaped",
         {{"a\"b", fileDictionary(QString("x\"y\r\nz"), QByteArray("1"))}},
         b
             + "\r\nContent-Disposition: form-data; name=\"a%22b\"; "
               "filename=\"x%22y%0D%0Az\"\r\n\r\n1\r\n"
             + end},
    };
    for (const Case &c : cases) {
        const QMUploader::Request r = QMUploader::requestForForm(c.form);
        EXPECT_EQ(r.contentType, "multipart/form-data; boundary=0xKhTmLbOuNdArY") << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
}

// A boundary that occurs inside a value would split that part for the receiver, so the usual one
// must give way, even when it stands in the middle of a line as here.
TEST(Uploader, ContentHoldingTheBoundaryGetsAnother)
{
    logApp();
    const QByteArray held = "before --0xKhTmLbOuNdArY after";
    const QMUploader::Request r
        = QMUploader::requestForForm({{"a", QString("plain")}, {"b", held}});
    EXPECT_NE(r.boundary, "0xKhTmLbOuNdArY");
    EXPECT_FALSE(held.contains(r.boundary));
    EXPECT_FALSE(QByteArray("plain").contains(r.boundary));
    EXPECT_EQ(r.contentType, "multipart/form-data; boundary=" + r.boundary);
    EXPECT_TRUE(r.body.startsWith("--" + r.boundary + "\r\n"));
    EXPECT_TRUE(r.body.endsWith("--" + r.boundary + "--\r\n"));
    // Two fields give two opening delimiters, and the closing line holds the third. A higher count
    // would mean that a value contains the delimiter.
    EXPECT_EQ(r.body.count("--" + r.boundary), 3);
}

// The HTTP status does not decide success: the page sent with status 500 reaches the delegate as a
// reply just like the one sent with 200.
TEST(Uploader, PostsTheFormAndHandsBackTheReplyEvenAnErrorPage)
{
    logApp();
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    // The first upload takes the first entry and the second upload the second, as the server
    // counts requests across connections.
    server.setAnswers(
        {{HttpAnswer::Reply, 200, "ok"}, {HttpAnswer::Reply, 500, "<h1>broken</h1>"}});
    Recorder rec;
    const UploadForm form = {{"k", "v"}, {"n", 7}};
    std::unique_ptr<QMUploader> u(QMUploader::create(server.url("/resources/x.php"), form, &rec));
    ASSERT_TRUE(u);
    ASSERT_TRUE(waitFor([&] { return rec.replies.size() == 1; }));
    EXPECT_EQ(rec.replies[0], std::optional<QByteArray>("ok"));
    ASSERT_EQ(server.requests().size(), 1);
    // Refers into the server's own list, which the next request may reallocate, so `req` must not
    // be used after the second upload starts.
    const kr::test::HttpRequest &req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/resources/x.php");
    EXPECT_EQ(req.header("Content-Type"), "multipart/form-data; boundary=0xKhTmLbOuNdArY");
    // Building the form again yields the same bytes, because the boundary stays the usual one as
    // long as no value contains it.
    EXPECT_EQ(req.body, QMUploader::requestForForm(form).body);

    std::unique_ptr<QMUploader> second(QMUploader::create(server.url("/p"), {}, &rec));
    ASSERT_TRUE(waitFor([&] { return rec.replies.size() == 2; }));
    EXPECT_EQ(rec.replies[1], std::optional<QByteArray>("<h1>broken</h1>"));

    // Cancelling a finished upload does nothing.
    second->cancel();
    // Gives a message queued by the cancel the chance to arrive; without these passes the count
    // below would prove nothing.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(rec.replies.size(), 2u);
}

// Three ways to fail share one recorder, so the entries 0, 1 and 2 belong to the refused, the
// timed-out and the cancelled upload. Each must report once, without a value.
TEST(Uploader, RefusedTimedOutAndCancelledUploadsGiveNone)
{
    logApp();
    Recorder rec;
    quint16 closedPort = 0;
    {
        // The server lives only in this block; leaving it closes the listener, and its port then
        // refuses connections.
        LocalHttpServer gone;
        ASSERT_TRUE(gone.start());
        closedPort = gone.serverPort();
    }
    std::unique_ptr<QMUploader> refused(QMUploader::create(
        QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort)), {{"a", "b"}}, &rec));
    // A refused connection is no refused address: the object is created, and the failure comes
    // later through the delegate.
    ASSERT_TRUE(refused);
    ASSERT_TRUE(waitFor([&] { return rec.replies.size() == 1; }));
    EXPECT_FALSE(rec.replies[0]);

    LocalHttpServer silent;
    ASSERT_TRUE(silent.start());
    silent.setAnswers({{HttpAnswer::Silence}});
    // The time-out is a static setting shared by uploads. It is set back right after the creation,
    // so `slow` must take its 300 ms when it is created and the next upload does not inherit them.
    QMUploader::setTransferTimeout(300);
    std::unique_ptr<QMUploader> slow(QMUploader::create(silent.url("/x"), {{"a", "b"}}, &rec));
    QMUploader::setTransferTimeout(0);
    ASSERT_TRUE(waitFor([&] { return rec.replies.size() == 2; }));
    EXPECT_FALSE(rec.replies[1]);

    std::unique_ptr<QMUploader> cancelled(QMUploader::create(silent.url("/x"), {{"a", "b"}}, &rec));
    // Request 1 came from `slow`, so a count of 2 shows that this upload has been sent completely.
    // The cancel thus hits an upload that is waiting for its answer.
    ASSERT_TRUE(waitFor([&] { return silent.requests().size() == 2; }));
    cancelled->cancel();
    ASSERT_TRUE(waitFor([&] { return rec.replies.size() == 3; }));
    EXPECT_FALSE(rec.replies[2]);
    // One more pass, so that a second message for the cancelled upload would show up in the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(rec.replies.size(), 3u) << "one message per upload";
}

// For a refused address create() returns null and logs one line, so the caller learns of it at
// once and not through the delegate.
TEST(Uploader, AddressesOtherThanHttpsOrLoopbackHttpMakeNoConnection)
{
    LogApp &app = logApp();
    // Earlier tests may have logged into the shared object, and the counts of 4 and 5 below need
    // an empty start.
    app.lines.clear();
    Recorder rec;
    // The cases differ in what rules them out: plain HTTP to a public host, another scheme even on
    // loopback, a local file, and plain HTTP to a private address that is not loopback.
    for (const char *url : {"http://example.org/resources/x.php",
                            "ftp://127.0.0.1/x",
                            "file:///etc/passwd",
                            "http://10.0.0.1/x"}) {
        EXPECT_EQ(QMUploader::create(QUrl(url), {{"a", "b"}}, &rec), nullptr) << url;
    }
    ASSERT_EQ(app.lines.size(), 4u);
    // The leading "1 " is the level, put there by LogApp.
    EXPECT_EQ(app.lines[0], "1 Failed to create connection to http://example.org/resources/x.php");
    EXPECT_TRUE(QMUploader::isAllowedURL(QUrl("https://example.org/x")));
    EXPECT_TRUE(QMUploader::isAllowedURL(QUrl("http://127.0.0.1:8080/x")));
    EXPECT_TRUE(QMUploader::isAllowedURL(QUrl("http://[::1]:8080/x")));

    // The class method's handler never runs for such an address.
    bool ran = false;
    QMUploader::uploadPostData({{"a", "b"}},
                               QUrl("http://example.org/x"),
                               [&](const std::optional<QByteArray> &) { ran = true; });
    // The loop above left 4 lines, so the fifth is this call's refusal. Waiting for it, and for
    // one more pass, makes sure the handler had its chance before its absence is checked.
    ASSERT_TRUE(waitFor([&] { return app.lines.size() == 5u; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(Uploader, ClassMethodCallsTheHandlerWithTheReply)
{
    logApp();
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    server.setAnswers({{HttpAnswer::Reply, 200, "done"}});
    std::optional<QByteArray> got;
    // Kept apart from `got`, since a failed upload also hands over an optional without value,
    // which would look like a handler that has not run.
    bool ran = false;
    QMUploader::uploadPostData(
        {{"a", "b"}}, server.url("/x"), [&](const std::optional<QByteArray> &reply) {
            got = reply;
            ran = true;
        });
    // The handler writes to local variables by reference, so the test has to stay here until it
    // has run.
    ASSERT_TRUE(waitFor([&] { return ran; }));
    EXPECT_EQ(got, std::optional<QByteArray>("done"));
}

TEST(Uploader, HttpsOnlyWithACertificateThatVerifies)
{
    logApp();
    KR_REQUIRE_PROGRAM("openssl");
    kr::test::TempDir dir;
    const kr::test::TestCertificates certs = kr::test::makeTestCertificates(dir.path());
    ASSERT_TRUE(certs.ok);
    // The default TLS configuration holds for the whole process, so the old one is kept and put
    // back at the end; otherwise later tests would accept the test CA too.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificate(certs.ca);
    // Must come before the uploads are created, so that their connections start out with the test
    // CA.
    QSslConfiguration::setDefaultConfiguration(trusting);

    LocalHttpServer good(certs.server, certs.serverKey);
    ASSERT_TRUE(good.start());
    good.setAnswers({{HttpAnswer::Reply, 200, "secure"}});
    Recorder rec;
    std::unique_ptr<QMUploader> a(QMUploader::create(good.url("/x"), {{"k", "v"}}, &rec));
    ASSERT_TRUE(a);
    ASSERT_TRUE(waitFor([&] { return rec.replies.size() == 1; }));
    EXPECT_EQ(rec.replies[0], std::optional<QByteArray>("secure"));
    EXPECT_EQ(good.requests().size(), 1);

    LocalHttpServer selfSigned(certs.selfSigned, certs.selfSignedKey);
    ASSERT_TRUE(selfSigned.start());
    std::unique_ptr<QMUploader> b(QMUploader::create(selfSigned.url("/x"), {{"k", "v"}}, &rec));
    // The address itself is allowed, so an object is returned; the certificate is rejected later,
    // during the handshake.
    ASSERT_TRUE(b);
    ASSERT_TRUE(waitFor([&] { return rec.replies.size() == 2; }));
    EXPECT_FALSE(rec.replies[1]);
    // The server records a request only after decrypting it, so an empty list shows that the form
    // was never sent, although a connection was opened.
    EXPECT_TRUE(selfSigned.requests().isEmpty()) << "no request crossed an unverified link";
    QSslConfiguration::setDefaultConfiguration(original);
}

// Follows one mailer through refused calls, a successful message, a call while busy and a second
// message whose reply is close to "true" but not equal to it.
TEST(ServerEmailer, SaysYesOnlyForTrueAndRefusesWhileBusyOrIncomplete)
{
    logApp();
    LocalHttpServer server;
    ASSERT_TRUE(server.start());
    // The second reply has a line feed after the word, to show that the text is compared as it
    // stands, without trimming.
    server.setAnswers({{HttpAnswer::Reply, 200, "true"}, {HttpAnswer::Reply, 200, "true\n"}});
    QMServerEmailer mailer(server.url("/relay.php"));
    std::vector<bool> statuses;
    QObject::connect(&mailer, &QMServerEmailer::finishedWithStatus, [&](bool status) {
        statuses.push_back(status);
    });

    // The three calls lack a recipient list, a group and a sender in turn. They must not reach the
    // server: the body of request 0 is compared below with that of the first complete message.
    EXPECT_FALSE(mailer.emailMessageToEmails("t", "s", {}, "me@example.org"));
    EXPECT_FALSE(mailer.emailMessageToGroup("t", "s", QString(), "me@example.org"));
    EXPECT_FALSE(mailer.emailMessageToEmails("t", "s", {"a@example.org"}, ""));
    EXPECT_TRUE(mailer.emailMessageToEmails("hello",
                                            QString(),
                                            {"a@example.org", "b@example.org"},
                                            "me@example.org",
                                            "data",
                                            "log.txt"));
    // The reply can arrive only while the event loop runs, and it has not run since the call
    // above, so the mailer is surely still busy.
    EXPECT_FALSE(mailer.emailMessageToGroup("t", "s", "team", "me@example.org")) << "busy";
    ASSERT_TRUE(waitFor([&] { return statuses.size() == 1; }));
    EXPECT_TRUE(statuses[0]);
    // Fixes the order of the fields as well as their content. The null subject is sent as an empty
    // text, the two recipients are joined by a comma without a space, and the attachment travels
    // as a file dictionary.
    const QMUploader::Request expected = QMUploader::requestForForm(
        {{"subject", QString("")},
         {"from", "me@example.org"},
         {"to", "a@example.org,b@example.org"},
         {"text", "hello"},
         {"file", fileDictionary(QString("log.txt"), QByteArray("data"))}});
    EXPECT_EQ(server.requests()[0].body, expected.body);

    // The same call that was refused while busy is accepted now, so finishing a message frees the
    // mailer for the next.
    EXPECT_TRUE(mailer.emailMessageToGroup("t", "s", "team", "me@example.org"));
    ASSERT_TRUE(waitFor([&] { return statuses.size() == 2; }));
    EXPECT_FALSE(statuses[1]) << "only exactly \"true\" is YES";
    // A group goes out under its own field name, "to_group", where the addresses above went under
    // "to".
    EXPECT_TRUE(server.requests()[1].body.contains("name=\"to_group\"\r\n\r\nteam\r\n"));
}
