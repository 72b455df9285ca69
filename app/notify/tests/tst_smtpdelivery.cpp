// Notification mail over real SMTP, to a sink (python3-aiosmtpd) on
// 127.0.0.1 that each test starts: what arrives, in what order, what outside
// text cannot do to the headers, refusals, logins with passwords from a
// file or the Secret Service, and TLS that is not trusted.

#include "app/notify/notificationcontrollers.h"
#include "app/notify/tests/notifytestsupport.h"
#include "framework/product/medium.h"
#include "tests/support/skip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kr::notify {
namespace {

using test::SmtpSink;
using test::strings;

// Gives the reason to skip, or nothing if the sink can run. A machine without the Python module
// then skips these tests and does not fail them.
std::optional<std::string> whyNoSink()
{
    if (kr::test::runCommand(kr::test::pythonProgram() + " -c 'import aiosmtpd'").ok())
        return std::nullopt;
    return "python3-aiosmtpd is not installed";
}

// The real controller and SMTP transport over the test host. Just the keyring is a fake, so a test
// does not touch the user's own; it starts empty and misses until set() is called.
struct Delivery
{
    kr::test::TempDir dir;
    std::shared_ptr<test::TestHost> host = std::make_shared<test::TestHost>(dir.path());
    std::shared_ptr<FakeSecretStore> keyring = std::make_shared<FakeSecretStore>();
    std::shared_ptr<SmtpMailTransport> transport
        = std::make_shared<SmtpMailTransport>(std::make_shared<AccountSecrets>(keyring));
    KREmailNotificationController controller{host, transport};

    explicit Delivery(const SmtpSink &sink, const std::string &extra = {})
        : Delivery(sink.url(), extra)
    {}
    // Takes the server as text for tests that need another scheme or host than the sink's plain
    // loopback URL.
    explicit Delivery(const std::string &server, const std::string &extra = {})
    {
        test::writeAccount(host->resourceFolder + "/Scripts/default.plist",
                           server,
                           "korvane@testhost.example",
                           extra);
        host->setSetting("EmailTo", Value::array({Value(" a@b.c\n")}));
        host->setSetting("monitorSystemIdlePeriod", Value(int64_t(0)));
    }

    // Goes in through toolDidFinish(), as a finished operation does, while sendEmailWithSubject()
    // lets a test choose subject and body itself.
    void finish(const std::string &operation, const std::string &medium, const std::string &text)
    {
        Notification n;
        n.name = kToolOperationDidFinish;
        n.userInfo["operation"] = operation;
        n.userInfo["message"] = text;
        n.userInfo["cancelled"] = false;
        n.userInfo["media"] = std::shared_ptr<const ProductMedium>(
            std::make_shared<ProductMediumFake>("loop0p1", medium, std::string(40, 'a')));
        controller.toolDidFinish(n);
    }

    // Searches the whole line, unlike TestHost::logged(), which looks at its start. That makes it
    // fit to show that a password is nowhere in the log.
    bool logsMention(const std::string &text)
    {
        for (const std::string &line : host->logLines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// A macro because skipping and ASSERT_TRUE return from the function they stand in, which must be
// the test itself. The skip goes first: a missing module is no failure, but a sink that does not
// start although the module is there is one.
#define START_SINK(sink)                                                                           \
    KR_TEST_SKIP_WITH(whyNoSink());                                                                \
    ASSERT_TRUE((sink).running()) << (sink).why

TEST(SmtpDelivery, FinishedScanArrives)
{
    SmtpSink sink;
    START_SINK(sink);
    Delivery d(sink);
    d.finish("Scan", "My Disk", "No bad blocks were found.");
    // The mail is delivered from the queue; the sink's folder may still be empty before this
    // returns.
    KREmailNotificationController::waitForQueue();
    const auto mails = sink.messages();
    ASSERT_EQ(mails.size(), 1u) << ::testing::PrintToString(d.host->logLines());
    const QJsonObject &m = mails[0];
    EXPECT_EQ(m["subject"].toString().toStdString(), "Korvane: Scan");
    // Here the body ends with a line break that the controller's text does not have, because the
    // encoding closes the last line.
    EXPECT_EQ(m["body"].toString().toStdString(),
              "Scan finished on \"My Disk\"\nNo bad blocks were found.\n\n"
              "testhost.example\nLinux 6.1.0-test\nKorvane 3.0/300 (x86_64)\n");
    // The recipient is checked twice: as given to the server in the dialogue, which decides the
    // delivery, and below as the "To" header shows it.
    EXPECT_EQ(strings(m["rcpt"]), (std::vector<std::string>{"a@b.c"}));
    EXPECT_EQ(m["from"].toString().toStdString(), "korvane@testhost.example");
    EXPECT_EQ(m["to"].toString().toStdString(), "a@b.c");
    const auto headers = strings(m["headers"]);
    for (const char *name : {"Date", "From", "To", "Subject", "Message-ID", "Content-Type"})
        EXPECT_NE(std::find(headers.begin(), headers.end(), name), headers.end()) << name;
    EXPECT_TRUE(m["defects"].toArray().isEmpty());
    EXPECT_EQ(d.host->settings->array("EmailTo")[0].asString(), " a@b.c\n");
}

TEST(SmtpDelivery, OrderDotLinesAndUnicodeSurvive)
{
    SmtpSink sink;
    START_SINK(sink);
    Delivery d(sink);
    // In SMTP a line with a single dot ends the message. The sender has to double a leading dot
    // and the server takes one away again: without that, the text would stop after "above" and
    // ".." would lose a dot.
    d.controller.sendEmailWithSubject("first", std::string("above\n.\nbelow\n..\nend"));
    d.controller.sendEmailWithSubject("Pr\xc3\xbc"
                                      "fung \xe2\x9c\x93 of a rather long subject that must be "
                                      "folded onto more than one line",
                                      std::string("Disque \xc2\xab r\xc3\xa9seau \xc2\xbb"));
    KREmailNotificationController::waitForQueue();
    const auto mails = sink.messages();
    ASSERT_EQ(mails.size(), 2u) << ::testing::PrintToString(d.host->logLines());
    EXPECT_EQ(mails[0]["subject"].toString().toStdString(), "Korvane: first");
    // The 22 characters are the five lines with their ends and the blank line; the host's
    // descriptions follow.
    EXPECT_EQ(mails[0]["body"].toString().toStdString().substr(0, 22),
              "above\n.\nbelow\n..\nend\n\n");
    // The long subject was sent as several folded words and must come back as one line, with no
    // blank lost or added at the folds.
    EXPECT_EQ(mails[1]["subject"].toString().toStdString(),
              "Korvane: Pr\xc3\xbc"
              "fung \xe2\x9c\x93 of a rather long subject that must be folded onto more than "
              "one line");
    // Looking from position 0 and expecting 0 makes this a test of how the body starts.
    EXPECT_EQ(mails[1]["body"].toString().toStdString().rfind(
                  "Disque \xc2\xab r\xc3\xa9seau \xc2\xbb\n\ntesthost.example\n", 0),
              0u)
        << mails[1]["body"].toString().toStdString();
}

TEST(SmtpDelivery, OutsideTextMakesNoHeaderNorRecipient)
{
    SmtpSink sink;
    START_SINK(sink);
    Delivery d(sink);
    // The first entry is the one that can be mailed. The second has its line break in the middle,
    // where trimming does not reach, and the third has a display name.
    d.host->setSetting(
        "EmailTo",
        Value::array(
            {Value(" a@b.c\n"), Value("b@c.d\r\nBcc: evil@x.y"), Value("Boss <boss@x.y>")}));
    // The name tries two things: a line that looks like a header, and an empty line that would end
    // the headers early.
    const std::string volume = "My\r\nBcc: evil@x.y\r\n\r\nDisk";
    // Outside text takes two ways into a mail: here through the subject, in the next call through
    // the body, where the medium's name is quoted.
    d.controller.sendEmailWithSubject("Scan on " + volume, std::string("text"));
    d.finish("Scan", volume, "done");
    KREmailNotificationController::waitForQueue();
    const auto mails = sink.messages();
    ASSERT_EQ(mails.size(), 2u) << ::testing::PrintToString(d.host->logLines());
    for (const QJsonObject &m : mails) {
        EXPECT_EQ(strings(m["rcpt"]), (std::vector<std::string>{"a@b.c"}));
        const auto headers = strings(m["headers"]);
        EXPECT_EQ(std::find(headers.begin(), headers.end(), "Bcc"), headers.end());
        // The raw lines are checked besides the header names, so that a stray line is noticed even
        // if a parser would not list it as a header.
        for (const std::string &line : strings(m["rawHeaderLines"]))
            EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
        EXPECT_TRUE(m["defects"].toArray().isEmpty());
    }
    // Each CR and LF became one space, which gives two blanks after "My" and four before "Disk".
    EXPECT_EQ(mails[0]["subject"].toString().toStdString(),
              "Korvane: Scan on My  Bcc: evil@x.y    Disk");
    // Control characters are written out as \x0d and \x0a, so a refused entry cannot break the log
    // into lines of its own either.
    EXPECT_TRUE(d.host->logged("left out a recipient that is not one plain address: "
                               "\"b@c.d\\x0d\\x0aBcc: evil@x.y\""));
}

TEST(SmtpDelivery, RefusingServerIsLogged)
{
    SmtpSink sink({"--refuse"});
    START_SINK(sink);
    Delivery d(sink);
    d.controller.sendEmailWithSubject("x", std::string("y"));
    KREmailNotificationController::waitForQueue();
    EXPECT_TRUE(sink.messages().empty());
    EXPECT_TRUE(d.host->logged("sending email generated an exception: "))
        << ::testing::PrintToString(d.host->logLines());
    // The server's own reply code has to reach the log; without it a refusal would look like any
    // other failure.
    EXPECT_TRUE(d.logsMention("550"));
}

// A sink that wants a login; the password in a file of the test's own.
struct LoginCase
{
    kr::test::TempDir files;
    std::string passwordFile = files.path() + "/password";

    // The mode is set again by chmod because the umask can take bits away on creation. With a
    // strict umask a 0644 file could end up as 0600, and the refusal tests would test nothing. The
    // password ends with a line break, as an editor would leave it.
    LoginCase(mode_t mode)
    {
        (void) writeFileAtomic(passwordFile, std::string("s3cret pass\n"), mode);
        ::chmod(passwordFile.c_str(), mode);
    }
    // The account names the user and the path to the password, but not the password itself.
    std::string accountKeys() const
    {
        return "<key>user</key><string>mailer</string><key>passwordFile</key><string>"
               + passwordFile + "</string>";
    }
};

TEST(SmtpDelivery, LoginWithPasswordFile)
{
    SmtpSink sink({"--login", "mailer:s3cret pass"});
    START_SINK(sink);
    // Readable by its owner alone, the mode that the refusal test below shows to be required.
    LoginCase login(0600);
    Delivery d(sink, login.accountKeys());
    d.controller.sendEmailWithSubject("x", std::string("y"));
    KREmailNotificationController::waitForQueue();
    const auto mails = sink.messages();
    // The sink's password has no line break while the file's has one, so a login that works shows
    // that the end of the line is cut off. The blank inside is kept.
    ASSERT_EQ(mails.size(), 1u) << ::testing::PrintToString(d.host->logLines());
    EXPECT_EQ(mails[0]["login"].toString().toStdString(), "mailer");
    EXPECT_EQ(mails[0]["body"].toString().toStdString().find("s3cret"), std::string::npos);
    EXPECT_FALSE(d.logsMention("s3cret"));
    // One lookup that finds nothing, and then the file is used.
    EXPECT_EQ(d.keyring->lookups(), 1) << "the Secret Service is asked first";
}

TEST(SmtpDelivery, PasswordFileRefusals)
{
    SmtpSink sink({"--login", "mailer:s3cret pass"});
    START_SINK(sink);
    struct Case
    {
        const char *what;
        mode_t mode;
        bool link;
        const char *reason;
    };
    // The first two files can be read by the group or by others. In the third row the target's
    // mode is right, so the link itself is the reason for the refusal.
    const Case cases[] = {
        {"mode 0644", 0644, false, "mode 0600"},
        {"mode 0640", 0640, false, "mode 0600"},
        {"a link to a 0600 file", 0600, true, "link"},
    };
    for (const Case &c : cases) {
        LoginCase login(c.mode);
        std::string keys = login.accountKeys();
        if (c.link) {
            // Placed next to the password file, in the folder that lives as long as this row.
            const std::string link = login.files.path() + "/link";
            ASSERT_EQ(::symlink(login.passwordFile.c_str(), link.c_str()), 0);
            keys = "<key>user</key><string>mailer</string><key>passwordFile</key><string>" + link
                   + "</string>";
        }
        Delivery d(sink, keys);
        d.controller.sendEmailWithSubject("x", std::string("y"));
        KREmailNotificationController::waitForQueue();
        // One sink serves all the rows and keeps what it receives, so this covers the rows before
        // as well.
        EXPECT_TRUE(sink.messages().empty()) << c.what;
        EXPECT_TRUE(d.host->logged("sending email generated an exception: no password for mailer"))
            << c.what << ::testing::PrintToString(d.host->logLines());
        // The reason has to be in the log, so that the user learns whether to change the mode or
        // to replace the link.
        EXPECT_TRUE(d.logsMention(c.reason)) << c.what;
        EXPECT_FALSE(d.logsMention("s3cret")) << c.what;
    }
    // The keyring's password wins over a file that would be refused.
    LoginCase login(0644);
    Delivery d(sink, login.accountKeys());
    // The fake compares server and user exactly, so the URL has to be the one in the account file.
    // The file would be refused for its mode; a mail that arrives shows that the keyring's
    // password was enough.
    d.keyring->set(sink.url(), "mailer", "s3cret pass");
    d.controller.sendEmailWithSubject("x", std::string("y"));
    KREmailNotificationController::waitForQueue();
    ASSERT_EQ(sink.messages().size(), 1u) << ::testing::PrintToString(d.host->logLines());
    EXPECT_FALSE(d.logsMention("s3cret"));
}

// A certificate for 127.0.0.1 signed by no one the system trusts.
struct SelfSigned
{
    kr::test::TempDir files;
    std::string cert = files.path() + "/cert.pem";
    std::string key = files.path() + "/key.pem";
    // Built last, since the command needs both paths, and run as soon as the struct is made; a
    // test has to check `made` before using the files. The client connects by IP address, so the
    // certificate names that address as well; otherwise it would fail the check of the host even
    // when trusted. The key has no passphrase, so the sink can load it unattended.
    kr::test::CommandResult made = kr::test::runCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout "
        + kr::test::shellQuote(key) + " -out " + kr::test::shellQuote(cert) + " 2>&1");
};

TEST(SmtpDelivery, StartTlsWithUntrustedCertificateGetsNothing)
{
    KR_REQUIRE_PROGRAM("openssl");
    SelfSigned tls;
    ASSERT_TRUE(tls.made.ok()) << tls.made.describe("openssl req");
    SmtpSink sink({"--starttls", tls.cert, tls.key});
    START_SINK(sink);
    {
        Delivery d(sink);
        d.controller.sendEmailWithSubject("x", std::string("y"));
        KREmailNotificationController::waitForQueue();
        // The sender must not go on in the clear once the upgrade has failed, not even to a
        // loopback server.
        EXPECT_TRUE(sink.messages().empty());
        EXPECT_TRUE(d.host->logged("sending email generated an exception: "))
            << ::testing::PrintToString(d.host->logLines());
    }
    // The same sink with its certificate trusted: the upgrade itself works.
    Delivery d(sink);
    // A self-signed certificate is its own issuer, so the file can serve as the authority. This
    // call is the one difference from the block above, which pins the first refusal on the missing
    // trust.
    d.transport->setCertificateAuthorityFile(tls.cert);
    d.controller.sendEmailWithSubject("x", std::string("y"));
    KREmailNotificationController::waitForQueue();
    // The sink is the same, so a count of one also confirms that the first attempt left nothing
    // behind.
    EXPECT_EQ(sink.messages().size(), 1u) << ::testing::PrintToString(d.host->logLines());
}

TEST(SmtpDelivery, ImplicitTlsIsVerified)
{
    KR_REQUIRE_PROGRAM("openssl");
    SelfSigned tls;
    ASSERT_TRUE(tls.made.ok()) << tls.made.describe("openssl req");
    SmtpSink sink({"--smtps", tls.cert, tls.key});
    START_SINK(sink);
    {
        // With "smtps" the connection is encrypted from its first byte and there is no upgrade to
        // ask for. The certificate has to be checked on this path too.
        Delivery d(sink.url("smtps"));
        d.controller.sendEmailWithSubject("x", std::string("y"));
        KREmailNotificationController::waitForQueue();
        EXPECT_TRUE(sink.messages().empty());
        EXPECT_TRUE(d.host->logged("sending email generated an exception: "))
            << ::testing::PrintToString(d.host->logLines());
    }
    Delivery d(sink.url("smtps"));
    // As with STARTTLS, trusting the certificate is all that changes between the attempt that
    // fails and the one that works.
    d.transport->setCertificateAuthorityFile(tls.cert);
    d.controller.sendEmailWithSubject("x", std::string("y"));
    KREmailNotificationController::waitForQueue();
    EXPECT_EQ(sink.messages().size(), 1u) << ::testing::PrintToString(d.host->logLines());
}

// This machine's first address that is not a loopback one, or none.
std::optional<std::string> outsideAddress()
{
    const auto result = kr::test::runCommand("hostname -I");
    // The addresses come in one line with blanks between them, so the text up to the first blank
    // or line end is the first address.
    std::string first = result.out.substr(0, result.out.find_first_of(" \n"));
    // An address with ":" is IPv6 and would need brackets in the URL, so it counts as none, like a
    // failed command or empty output.
    if (!result.ok() || first.empty() || first.find(':') != std::string::npos
        || first.rfind("127.", 0) == 0)
        return std::nullopt;
    return first;
}

TEST(SmtpDelivery, PlainSmtpGoesOnlyToLoopback)
{
    const auto address = outsideAddress();
    if (!address)
        GTEST_SKIP() << "this machine has no IPv4 address outside the loopback";
    // The sink has to listen on that address; on the loopback one the connection would fail before
    // encryption came into it.
    SmtpSink sink({"--host", *address});
    START_SINK(sink);
    // The same sink, reached by an outside address, offers no STARTTLS:
    // nothing is sent in the clear.
    Delivery d(sink.url("smtp", *address));
    d.controller.sendEmailWithSubject("x", std::string("y"));
    KREmailNotificationController::waitForQueue();
    EXPECT_TRUE(sink.messages().empty());
    EXPECT_TRUE(d.host->logged("sending email generated an exception: "))
        << ::testing::PrintToString(d.host->logLines());
    // A server that cannot be reached would also send nothing and log an exception. Looking for
    // the reason tells the two apart.
    EXPECT_TRUE(d.logsMention("TLS") || d.logsMention("SSL"))
        << "refused for the missing encryption: " << ::testing::PrintToString(d.host->logLines());
}

TEST(SmtpDelivery, PasswordFromTheSecretService)
{
    // Not START_SINK, because the programs are checked before a sink is started.
    KR_TEST_SKIP_WITH(whyNoSink());
    for (const char *program : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
        KR_REQUIRE_PROGRAM(program);
    SmtpSink sink({"--login", "mailer:kr1ng pass"});
    ASSERT_TRUE(sink.running()) << sink.why;
    kr::test::TempDir home;
    const std::string account = home.path() + "/account.plist";
    // The account names a user but no password file, so a login that works must have its password
    // from the Secret Service.
    test::writeAccount(
        account, sink.url(), "korvane@testhost.example", "<key>user</key><string>mailer</string>");
    // A keyring of its own on a private session bus, unlocked, holding the
    // password as the user would put it there.
    const std::string script
        = "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77\n"
          "printf 'kr1ng pass' | secret-tool store --label=mail service com.quenmoor.Korvane2 "
          "server "
          + kr::test::shellQuote(sink.url())
          + " user mailer || exit 77\n"
            "exec "
          + kr::test::shellQuote(KR_NOTIFY_SENDPROBE) + " " + kr::test::shellQuote(account)
          + " a@b.c\n";
    // Dropping the bus address and moving the home and data folders keeps the user's own session
    // and keyring out of this. The script is quoted as a whole because it passes through a second
    // shell; its parts were already quoted for that one.
    const auto result = kr::test::runCommand(
        "env -u DBUS_SESSION_BUS_ADDRESS HOME=" + kr::test::shellQuote(home.path())
        + " XDG_DATA_HOME=" + kr::test::shellQuote(home.path() + "/data")
        + " XDG_RUNTIME_DIR=" + kr::test::shellQuote(home.path()) + " dbus-run-session -- sh -c "
        + kr::test::shellQuote(script));
    // The script ends with 77 when the keyring cannot be set up. The probe itself ends with 0, 1
    // or 2, so a failed mail is not mistaken for a reason to skip.
    if (result.status == 77)
        GTEST_SKIP() << "no keyring could be started on a private session bus: " << result.err;
    ASSERT_TRUE(result.ok()) << result.describe("send probe") << result.out;
    const auto mails = sink.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["login"].toString().toStdString(), "mailer");
    // The password must not show up in what the keyring tools and the probe print.
    EXPECT_EQ(result.out.find("kr1ng"), std::string::npos);
    EXPECT_EQ(result.err.find("kr1ng"), std::string::npos);
}

TEST(SmtpDelivery, WithoutSessionBusThePasswordFileServes)
{
    SmtpSink sink({"--login", "mailer:s3cret pass"});
    START_SINK(sink);
    // The mode has to be 0600 here, or the file would be refused and the test would fail for
    // another reason.
    LoginCase login(0600);
    kr::test::TempDir home;
    const std::string account = home.path() + "/account.plist";
    test::writeAccount(account, sink.url(), "korvane@testhost.example", login.accountKeys());
    // Removing the bus address is not enough, since a bus can also be found by its socket in the
    // runtime folder. Pointing that at the test's folder leaves none to find, and the missing
    // service must not stop the send.
    const auto result = kr::test::runCommand("env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="
                                             + kr::test::shellQuote(home.path()) + " "
                                             + kr::test::shellQuote(KR_NOTIFY_SENDPROBE) + " "
                                             + kr::test::shellQuote(account) + " a@b.c");
    ASSERT_TRUE(result.ok()) << result.describe("send probe");
    ASSERT_EQ(sink.messages().size(), 1u);
}

} // namespace
} // namespace kr::notify
