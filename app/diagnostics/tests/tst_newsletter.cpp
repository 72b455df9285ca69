// The newsletter prompt: which addresses are posted, the form's fields,
// what a reply, no reply and every other answer store, the page a
// translation may name, and the prompt driven through its widgets.

#include "app/diagnostics/anonymousid.h"
#include "app/diagnostics/appstats.h"
#include "app/diagnostics/newsletter.h"
#include "app/web/serviceurl.h"
#include "diagtest.h"
#include "localhttpserver.h"
#include "platform/defaults.h"
#include "tests/support/tempdir.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using kr::test::HttpAnswer;
using kr::test::LocalHttpServer;
using kr::test::diag::multipartFields;
using kr::test::diag::waitUntil;
using kr::test::diag::writeBelow;

namespace {

// QMUploader objects are looked up as children of the application object, at any depth, so an
// empty list means that no post is left under way there.
bool noPostRunning()
{
    return QCoreApplication::instance()->findChildren<QMUploader *>().isEmpty();
}

// A loopback service, the user's global preferences and the machine's
// identifier in folders of the test's own.
struct NewsletterBench
{
    // The folder is declared before the settings and the server so that it is destroyed after
    // them, as both Defaults objects are given a path inside it.
    kr::test::TempDir dir;
    std::shared_ptr<Defaults> global
        = std::make_shared<Defaults>(kQMGlobalPreferencesDomain, dir.file("prefs"));
    std::shared_ptr<Defaults> app
        = std::make_shared<Defaults>("com.quenmoor.Korvane", dir.file("prefs"));
    LocalHttpServer server;

    // The server starts before its address is written to the settings, because the tests post to
    // the URL made from that setting. The application settings and the global preferences are
    // handed over as process-wide state, which the destructor has to take back.
    NewsletterBench()
    {
        server.start();
        server.setAnswers({{HttpAnswer::Reply, 200, "subscribed"}});
        app->set(kQMServiceURLKey, Value(server.url("").toString().toStdString()));
        AppStatsEnvironment env;
        env.settings = app;
        setAppStatsEnvironment(env);
        setNewsletterPreferences(global);
        ::setenv("KORVANE_ROOT", dir.file("root").c_str(), 1);
        writeBelow(dir.file("root"), "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
        // This comes after the new machine-id file is written, so that an identifier remembered
        // from an earlier bench cannot stand in for this one.
        forgetAnonymousIDForTesting();
    }
    ~NewsletterBench()
    {
        // Posts still running are given time to end before the preferences they store their result
        // in are taken away and the server goes.
        waitUntil(noPostRunning);
        setAppStatsEnvironment({});
        setNewsletterPreferences(nullptr);
        ::unsetenv("KORVANE_ROOT");
        forgetAnonymousIDForTesting();
    }
    // The value is null when the key is absent, which differs from a stored false. The tests below
    // rely on telling the two apart.
    Value stored() const { return global->value(kQMSubscribedResponseKey); }
    QUrl url() const { return defaultSubscriptionURL(); }
};

// Hidden prompts are passed over, so one that is closed but not yet deleted is not mistaken for
// the one on the screen.
QMSubscribePrompt *shownPrompt()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *p = qobject_cast<QMSubscribePrompt *>(w); p && p->isVisible())
            return p;
    return nullptr;
}

} // namespace

// Every case runs on a fresh bench. The usable length starts at four characters after trimming: "
// a@b  " shrinks to three and is refused, while "  a@bc\t" shrinks to four and is posted as
// "a@bc".
TEST(Newsletter, OnlyAUsableAddressIsPostedAndAReplyStoresYes)
{
    struct Case
    {
        const char *what;
        bool subscribe;
        QStringList values;
        bool posted;
        QByteArray email;
    } cases[] = {
        {"three characters with @", true, {"Ann", "a@b"}, false, {}},
        {"four characters with @", true, {"Ann", "a@bc"}, true, "a@bc"},
        {"spaces around do not count", true, {" Ann ", "  a@b  "}, false, {}},
        {"spaces around are trimmed", true, {" Ann ", "  a@bc\t"}, true, "a@bc"},
        {"no @", true, {"Ann", "abcdef"}, false, {}},
        {"one value only", true, {"Ann"}, false, {}},
        {"Don't Subscribe", false, {"Ann", "ann@example.org"}, false, {}},
    };
    for (const Case &c : cases) {
        NewsletterBench bench;
        bench.global->set(kQMSubscribedResponseKey, Value(true)); // whatever it held before
        QMSubscribePrompt::answer(c.subscribe, c.values, bench.url());
        // A refused answer is checked without waiting, so false has to be stored by the time
        // answer() returns. The true set above shows that false was really written.
        if (!c.posted) {
            EXPECT_EQ(bench.stored(), Value(false)) << c.what;
            continue;
        }
        // The preset true is removed once answer() has returned, so the true waited for next can
        // come only from the server's reply.
        bench.global->remove(kQMSubscribedResponseKey);
        ASSERT_TRUE(waitUntil([&] { return bench.stored() == Value(true); })) << c.what;
        ASSERT_EQ(bench.server.requests().size(), 1) << c.what;
        const auto request = bench.server.requests()[0];
        EXPECT_EQ(request.path, "/resources/subscribe.php");
        // The boundary has to be the one used in the posted body, or the fields cannot be told
        // apart.
        const auto fields = multipartFields(request.body, "0xKhTmLbOuNdArY");
        QList<QByteArray> names;
        for (const auto &f : fields)
            names.append(f.first);
        // The lists are compared in order, and the index lookups below depend on that order: 0 is
        // the name, 1 the email and 4 the identifier. value() gives an empty pair for a missing
        // index, so a short form fails the check instead of crashing.
        EXPECT_EQ(names, (QList<QByteArray>{"name", "email", "lang", "cid", "anonID"})) << c.what;
        EXPECT_EQ(fields.value(0).second, "Ann") << c.what;
        EXPECT_EQ(fields.value(1).second, c.email) << c.what;
        EXPECT_EQ(fields.value(4).second.size(), 45) << c.what;
    }
}

// Two posts run on one bench: the first lacks the identifier, the second gets no reply. The server
// keeps both requests in its list.
TEST(Newsletter, WithoutIdentifierOrReply)
{
    NewsletterBench bench;
    // No machine identifier: the form goes without "anonID".
    ::unlink((bench.dir.file("root") + "/etc/machine-id").c_str());
    // Forgetting has to follow the removal of the file, otherwise an identifier already read could
    // still be sent.
    forgetAnonymousIDForTesting();
    QMSubscribePrompt::answer(true, {"Ann", "ann@example.org"}, bench.url());
    // Waiting for the uploader to go as well keeps the first post from overlapping with the second
    // one below.
    ASSERT_TRUE(waitUntil([&] { return bench.stored() == Value(true) && noPostRunning(); }));
    QList<QByteArray> names;
    for (const auto &f : multipartFields(bench.server.requests().value(0).body, "0xKhTmLbOuNdArY"))
        names.append(f.first);
    EXPECT_EQ(names, (QList<QByteArray>{"name", "email", "lang", "cid"}));

    // No reply leaves the preference as it was.
    bench.global->remove(kQMSubscribedResponseKey);
    bench.server.setAnswers({{HttpAnswer::Close}});
    QMSubscribePrompt::answer(true, {"Ann", "ann@example.org"}, bench.url());
    // The list still holds the first request, so the failed post makes it two. The comparison
    // allows more, in case the network layer tries the closed connection again.
    ASSERT_TRUE(waitUntil([&] { return bench.server.requests().size() >= 2 && noPostRunning(); }));
    // The key was removed before the post, so a null value shows that the failure wrote neither
    // true nor false. QMIsSubscribed() treats that absence as not subscribed.
    EXPECT_TRUE(bench.stored().isNull());
    EXPECT_FALSE(QMIsSubscribed());
    bench.global->set(kQMSubscribedResponseKey, Value(true));
    EXPECT_TRUE(QMIsSubscribed());
}

TEST(Newsletter, ATranslationMayNameAnotherPageOnlyOverHttps)
{
    const QUrl fallback("https://www.quenmoor.com/resources/subscribe.php");
    EXPECT_EQ(subscriptionURL("https://www.quenmoor.de/resources/subscribe.php", fallback),
              QUrl("https://www.quenmoor.de/resources/subscribe.php"));
    for (const char *other : {"http://www.quenmoor.de/resources/subscribe.php",
                              "ftp://x/y",
                              "javascript:alert(1)",
                              "",
                              "https://"})
        EXPECT_EQ(subscriptionURL(other, fallback), fallback) << other;
    EXPECT_TRUE(isUsableEmailAddress("a@bc"));
    EXPECT_FALSE(isUsableEmailAddress("a@b"));
}

// Two prompts are answered in turn on the same bench, the first with the Subscribe button and the
// second with Escape, so the second must overwrite the true that the first one stored.
TEST(Newsletter, ThePromptThroughItsWidgets)
{
    NewsletterBench bench;
    QMSubscribePromptShow();
    QMSubscribePrompt *prompt = shownPrompt();
    ASSERT_TRUE(prompt);
    EXPECT_FALSE(prompt->isModal());
    EXPECT_TRUE(prompt->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(prompt->headerLabel()->text(), "Subscribe to Quenmoor News & Offers");
    EXPECT_EQ(prompt->messageLabel()->text(),
              "Enter your email address to signup for the latest news and special offers from "
              "Quenmoor.\n");
    EXPECT_EQ(prompt->subscribeButton()->text(), "Subscribe");
    EXPECT_EQ(prompt->dontSubscribeButton()->text(), "Don't Subscribe");
    EXPECT_TRUE(prompt->subscribeButton()->isDefault());
    EXPECT_EQ(prompt->nameField()->text(), userFullName());
    EXPECT_TRUE(prompt->emailField()->text().isEmpty());

    // The field comes filled with the user's full name, and typed text would be added to it.
    prompt->nameField()->setText(QString());
    QTest::keyClicks(prompt->nameField(), "Ann Example");
    QTest::keyClicks(prompt->emailField(), " ann@example.org ");
    // The guard turns null when the prompt is destroyed, which is how the test sees that the
    // answered prompt deletes itself.
    QPointer<QMSubscribePrompt> guard(prompt);
    QTest::mouseClick(prompt->subscribeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return bench.stored() == Value(true) && guard.isNull(); }));
    const auto fields = multipartFields(bench.server.requests().value(0).body, "0xKhTmLbOuNdArY");
    EXPECT_EQ(fields.value(0).second, "Ann Example");
    EXPECT_EQ(fields.value(1).second, "ann@example.org");

    // Escape is an answer too: NO.
    QMSubscribePromptShow();
    prompt = shownPrompt();
    ASSERT_TRUE(prompt);
    guard = prompt;
    QTest::keyClick(prompt, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return guard.isNull(); }));
    EXPECT_EQ(bench.stored(), Value(false));
    // The count is still that of the first prompt, so Escape posted nothing.
    EXPECT_EQ(bench.server.requests().size(), 1);
}

// Saves a picture of the filled-in prompt in the build folder. The test checks that a picture was
// made and written, not how it looks.
TEST(Newsletter, Gallery)
{
    NewsletterBench bench;
    QMSubscribePrompt prompt;
    // This prompt lives on the stack, so Qt must not delete it when it closes.
    prompt.setAttribute(Qt::WA_DeleteOnClose, false);
    prompt.emailField()->setText("ann@example.org");
    prompt.show();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    const QImage picture = prompt.grab().toImage();
    EXPECT_FALSE(picture.isNull());
    EXPECT_TRUE(picture.save(folder + "/newsletter-prompt.png"));
    prompt.hide();
}
