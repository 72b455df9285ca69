// The notification mail's text and its account files: plain addresses,
// header text, quoted-printable, the account lookup order, compiling, and
// the default "mailto" handler.

#include "app/notify/mailaccount.h"
#include "app/notify/mailmessage.h"
#include "app/notify/tests/notifytestsupport.h"
#include "platform/base64.h"
#include "platform/strings.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kr::notify {
namespace {

// A plain address is a bare local part, one "@" and a domain. Names, lists, quotes, blanks, line
// breaks and bytes outside ASCII are refused.
TEST(MailText, PlainAddressTable)
{
    struct Case
    {
        const char *address;
        bool plain;
    };
    // The domain needs no dot, but may not have an empty label or one that starts with "-". The
    // address with a final line break is refused because nothing is trimmed at this level;
    // plainRecipients() does that beforehand.
    const Case cases[] = {
        {"a@b.c", true},
        {"first.last+tag@mail.example.org", true},
        {"x@localhost", true},
        {"", false},
        {"a@", false},
        {"@b.c", false},
        {"a b@c.d", false},
        {"a@b.c, d@e.f", false},
        {"Name <a@b.c>", false},
        {"<a@b.c>", false},
        {"a@b@c.d", false},
        {"a@b..c", false},
        {"a..b@c.d", false},
        {"a@-b.c", false},
        {"a@b.c\r\nBcc: e@f.g", false},
        {"a@b.c\n", false},
        {"\"q\"@b.c", false},
        {"caf\xc3\xa9@b.c", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isPlainAddress(c.address), c.plain) << "\"" << c.address << "\"";
}

// Of five entries two pass once trimmed, and the other three come back in `refused` in their
// order. The empty entry is reported too and not silently skipped.
TEST(MailText, RecipientsAreTrimmedAndCheckedAfterTrimming)
{
    std::vector<std::string> refused;
    const auto out
        = plainRecipients({" a@b.c\n", "\tx@y.z  ", "Boss <b@c.d>", "e@f.g, h@i.j", ""}, &refused);
    EXPECT_EQ(out, (std::vector<std::string>{"a@b.c", "x@y.z"}));
    EXPECT_EQ(refused, (std::vector<std::string>{"Boss <b@c.d>", "e@f.g, h@i.j", ""}));
}

TEST(MailText, SubjectStaysOneLine)
{
    // Each control character becomes one space: CR and LF give two, the tab gives one. The text
    // stays readable but can no longer start a header line.
    EXPECT_EQ(singleLineText("Scan on \"My\r\nBcc: x@y.z\"\tdone"),
              "Scan on \"My  Bcc: x@y.z\" done");
    // Plain short text stays as is; anything else becomes encoded words,
    // each at most 75 characters, folded, whole characters each.
    EXPECT_EQ(encodeHeaderText("Korvane: Scan"), "Korvane: Scan");
    // The text mixes characters of two, three and four bytes, so that cutting it at a fixed number
    // of bytes would be likely to split one.
    const std::string text = "Korvane: Scan finished on \xe2\x80\x9c"
                             "Disque r\xc3\xa9seau \xf0\x9f\x92\xbe\xe2\x80\x9d and more words";
    const std::string encoded = encodeHeaderText(text);
    std::string decoded;
    size_t pos = 0;
    // Takes the encoded words apart one by one, checks each, and joins the decoded pieces to
    // compare them with the whole text.
    while (pos < encoded.size()) {
        const size_t start = encoded.find("=?UTF-8?B?", pos);
        ASSERT_NE(start, std::string::npos);
        const size_t end = encoded.find("?=", start + 10);
        ASSERT_NE(end, std::string::npos);
        // The opening mark has 10 characters and the closing one 2, which leaves 63 of 75 for
        // base64. Its groups of four fill 60 of them, enough for 45 bytes of text.
        EXPECT_LE(end + 2 - start, 75u);
        auto bytes = dataWithBase64EncodedString(encoded.substr(start + 10, end - start - 10));
        ASSERT_TRUE(bytes.has_value());
        const std::string piece(bytes->begin(), bytes->end());
        // No word ends inside a character.
        EXPECT_EQ(outsideUtf8Text(piece), piece);
        decoded += piece;
        pos = end + 2;
        if (pos < encoded.size()) {
            // A fold is CR, LF and one space, and stands between words but not after the last.
            // Mail readers drop the blank between two encoded words, so a space of the text has to
            // be inside a word.
            EXPECT_EQ(encoded.substr(pos, 3), "\r\n ");
            pos += 3;
        }
    }
    EXPECT_EQ(decoded, text);
}

TEST(MailText, QuotedPrintableBody)
{
    // LF, CR LF and a lone CR all end a line and come out as CR LF; a last line without an end
    // gets one.
    EXPECT_EQ(quotedPrintable("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd\r\n");
    // A lone dot is left as it is, since doubling it belongs to the SMTP dialogue and not to this
    // encoding.
    EXPECT_EQ(quotedPrintable("."), ".\r\n");
    // "=" is byte 3D and has to be escaped because it starts an escape itself. The space before
    // the line end becomes "=20", as blanks there may be stripped on the way.
    EXPECT_EQ(quotedPrintable("x=1 \n"), "x=3D1=20\r\n");
    EXPECT_EQ(quotedPrintable("\xc3\xa9"), "=C3=A9\r\n");
    const std::string longLine(200, 'x');
    const std::string qp = quotedPrintable(longLine);
    size_t lineStart = 0;
    while (lineStart < qp.size()) {
        const size_t end = qp.find("\r\n", lineStart);
        ASSERT_NE(end, std::string::npos);
        // The limit of 76 includes the "=" that marks a soft break, so 200 characters need at
        // least three lines, such as 75, 75 and 50.
        EXPECT_LE(end - lineStart, 76u);
        lineStart = end + 2;
    }
}

TEST(MailText, DateAndMessageId)
{
    // The expected text holds an offset, so the zone is fixed first. The setting stays in force
    // for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(mailDate(1797330573), "Tue, 15 Dec 2026 10:29:33 +0000");
    const std::string id = newMessageId("host.example");
    EXPECT_EQ(id.front(), '<');
    // "@", the twelve characters of the host and ">" make 14.
    EXPECT_EQ(id.substr(id.size() - 14), "@host.example>");
    EXPECT_NE(id, newMessageId("host.example"));
    // A host with a blank or a line break would spoil the header, so "localhost" takes its place.
    // Position 33 is behind the "<" and the 32 characters that come before the "@".
    EXPECT_EQ(newMessageId("bad host\r\n").substr(33), "@localhost>");
}

// Compiling is strict: a row marked false must give an error, not an account with the odd part
// left out.
TEST(MailAccounts, CompilingTable)
{
    kr::test::TempDir dir;
    struct Case
    {
        const char *server;
        const char *from;
        const char *extra;
        bool ok;
    };
    // Among the refused are another scheme, a missing host, a login inside the URL, a port above
    // 65535 and a path beyond "/". A password written in the file itself is refused as well;
    // passwordFile has to name it, and not by a relative path.
    const Case cases[] = {
        {"smtp://localhost", "k@localhost", "", true},
        {"smtps://mail.example.org:465",
         "k@example.org",
         "<key>user</key><string>k</string>",
         true},
        {"smtp://[::1]:2525", "k@example.org", "", true},
        {"smtp://127.0.0.1:25/", "k@example.org", "", true},
        {"http://mail.example.org", "k@example.org", "", false},
        {"smtp://", "k@example.org", "", false},
        {"smtp://user:pw@mail.example.org", "k@example.org", "", false},
        {"smtp://mail.example.org:99999", "k@example.org", "", false},
        {"smtp://mail.example.org/x?y", "k@example.org", "", false},
        {"smtp://mail.example.org", "Name <k@example.org>", "", false},
        {"smtp://mail.example.org",
         "k@example.org",
         "<key>password</key><string>s</string>",
         false},
        {"smtp://mail.example.org",
         "k@example.org",
         "<key>passwordFile</key><string>rel</string>",
         false},
        {"smtp://mail.example.org", "k@example.org", "<key>user</key><integer>3</integer>", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        // A file of its own for each row, so no row can read what an earlier one left.
        const std::string path = dir.path() + "/a" + std::to_string(n++) + ".plist";
        test::writeAccount(path, c.server, c.from, c.extra);
        auto account = compileMailAccount(path);
        EXPECT_EQ(account.ok(), c.ok) << c.server << " " << c.from << " " << c.extra;
    }
    (void) writeFileAtomic(dir.path() + "/broken.plist", std::string("<plist><dict><key>"));
    EXPECT_FALSE(compileMailAccount(dir.path() + "/broken.plist").ok());
    (void) writeFileAtomic(dir.path() + "/array.plist",
                           std::string("<plist version=\"1.0\"><array/></plist>"));
    // The plist is well formed here, but its root is an array where a dict is needed.
    EXPECT_FALSE(compileMailAccount(dir.path() + "/array.plist").ok());
}

TEST(MailAccounts, ExpandsPasswordFileAndKnowsLoopback)
{
    kr::test::TempDir dir;
    test::writeAccount(dir.path() + "/a.plist",
                       "smtp://LOCALHOST:2525",
                       "k@example.org",
                       "<key>user</key><string>k</string>"
                       "<key>passwordFile</key><string>~/secret</string>");
    // Set before compiling, because that is when "~" is replaced. The password file does not
    // exist, which shows that compiling settles its path without opening it.
    setenv("HOME", dir.path().c_str(), 1);
    auto account = compileMailAccount(dir.path() + "/a.plist");
    ASSERT_TRUE(account.ok()) << account.error().describe();
    EXPECT_EQ(account->passwordFile, dir.path() + "/secret");
    // The host was written in capitals, so its case must not matter.
    EXPECT_TRUE(account->loopback());
    EXPECT_FALSE(account->implicitTls());
    struct Case
    {
        const char *server;
        bool loopback;
        bool tls;
    };
    // The whole 127 block is loopback and 128 is just outside it. A name that merely begins with
    // "localhost" is not loopback, and the scheme is read without regard to case.
    const Case cases[] = {
        {"smtp://127.0.0.2", true, false},
        {"smtp://[::1]", true, false},
        {"smtps://127.0.0.1", true, true},
        {"smtp://localhost.example.org", false, false},
        {"SMTPS://mail.example.org", false, true},
        {"smtp://128.0.0.1", false, false},
    };
    for (const Case &c : cases) {
        MailAccount a;
        a.server = c.server;
        EXPECT_EQ(a.loopback(), c.loopback) << c.server;
        EXPECT_EQ(a.implicitTls(), c.tls) << c.server;
    }
}

TEST(MailAccounts, LookupOrder)
{
    kr::test::TempDir dir;
    const std::string email = dir.path() + "/Email";
    const std::string scripts = dir.path() + "/Resources/Scripts";
    // Gives a path whether or not the file exists, so mailAccountPath() has to check that itself;
    // the first expectation, with no files at all, depends on it.
    const ResourceLookup resource
        = [&](const std::string &name, const std::string &type, const std::string &folder) {
              return std::optional<std::string>(dir.path() + "/Resources/" + folder + "/" + name
                                                + "." + type);
          };
    EXPECT_EQ(mailAccountPath("org.mail.App", email, resource), std::nullopt);
    // Files are added from the lowest rank to the highest, so each new one must take over from the
    // one before.
    test::writeAccount(scripts + "/default.plist", "smtp://localhost");
    EXPECT_EQ(mailAccountPath("org.mail.App", email, resource), scripts + "/default.plist");
    test::writeAccount(scripts + "/org.mail.App.plist", "smtp://localhost");
    EXPECT_EQ(mailAccountPath("org.mail.App", email, resource), scripts + "/org.mail.App.plist");
    test::writeAccount(email + "/org.mail.App.plist", "smtp://localhost");
    EXPECT_EQ(mailAccountPath("org.mail.App", email, resource), email + "/org.mail.App.plist");
    // Another application's files are not taken; an id is never a path.
    EXPECT_EQ(mailAccountPath("other", email, resource), scripts + "/default.plist");
    // Joined to the email folder, this id would lead to a file that exists. Getting the default
    // account shows that the id was turned down and not merely not found.
    EXPECT_EQ(mailAccountPath("../Email/org.mail.App", email, resource),
              scripts + "/default.plist");
}

TEST(MailAccounts, DefaultMailtoHandlerFromMimeappsLists)
{
    kr::test::TempDir dir;
    // All four places for the lists point into the test's folder; otherwise the machine's own mail
    // program could be the answer.
    setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir.path() + "/etc").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir.path() + "/share").c_str(), 1);
    // The variable is a list of desktop names. There is no list for the first, so the search has
    // to go on to the second, whose file name uses it in small letters.
    setenv("XDG_CURRENT_DESKTOP", "Test:GNOME", 1);
    EXPECT_EQ(defaultMailtoHandler(), std::nullopt);
    (void) makeDirectories(dir.path() + "/share/applications");
    (void) writeFileAtomic(dir.path() + "/share/applications/mimeapps.list",
                           std::string("[Default Applications]\n"
                                       "x-scheme-handler/mailto=org.system.Mail.desktop\n"));
    // The system list serves while the user has none, and the ".desktop" ending is cut off. No
    // desktop file was written, so the entry is taken without looking for the program.
    EXPECT_EQ(defaultMailtoHandler(), "org.system.Mail");
    (void) makeDirectories(dir.path() + "/config");
    (void) writeFileAtomic(
        dir.path() + "/config/mimeapps.list",
        std::string("[Added Associations]\n"
                    "x-scheme-handler/mailto=wrong.desktop;\n"
                    "[Default Applications]\n"
                    "text/plain=editor.desktop\n"
                    "x-scheme-handler/mailto=user.Mail.desktop;other.desktop;\n"));
    // The line under "Added Associations" comes earlier but does not count. Of the two defaults,
    // separated by ";", the first is taken.
    EXPECT_EQ(defaultMailtoHandler(), "user.Mail");
    (void) writeFileAtomic(dir.path() + "/config/gnome-mimeapps.list",
                           std::string("[Default Applications]\n"
                                       "x-scheme-handler/mailto=gnome.Mail.desktop\n"));
    // In the same folder, the list of the current desktop goes before the general one.
    EXPECT_EQ(defaultMailtoHandler(), "gnome.Mail");
}

} // namespace
} // namespace kr::notify
