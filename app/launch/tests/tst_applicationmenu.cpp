// The application and Help menus as start-up completes them, the bundle's
// name in their titles, and what the added items open.

#include "launchtest.h"
#include "tests/support/tempdir.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <filesystem>
#include <set>

namespace kr::app::test {

namespace {

// An application menu of `count` items with the insertion point at `at`,
// and a Help menu of two items, in a menu bar.
struct Menus
{
    // The bar owns both menus, so the pointers below are valid only as long as this object lives.
    QMenuBar bar;
    QMenu *application = nullptr;
    QMenu *help = nullptr;

    // An `at` of -1 matches no index, which gives a menu without an insertion point.
    Menus(int count, int at)
    {
        application = bar.addMenu("Korvane");
        setMenuTag(application->menuAction(), kApplicationMenuTag);
        for (int i = 0; i < count; ++i) {
            // The product name stands in each title so that a test can see which titles a renaming
            // reaches.
            QAction *item = application->addAction(QString("Item %1 of Korvane").arg(i));
            if (i == at)
                setMenuTag(item, kApplicationMenuInsertionTag);
        }
        help = bar.addMenu("Help");
        setMenuTag(help->menuAction(), kHelpMenuTag);
        help->addAction("Korvane Help");
        help->addAction("Korvane Release Notes");
    }
    // Separators have no text of their own to compare, so they are listed as "-".
    QStringList titles(QMenu *menu) const
    {
        QStringList out;
        for (QAction *item : menu->actions())
            out << (item->isSeparator() ? QStringLiteral("-") : item->text());
        return out;
    }
};

// A start-up whose effects are recorded in its own fields. The functions set in the constructor
// capture `this`, so the object must stay where it was built and outlive the LaunchChecks made
// from it.
struct MenuStart
{
    kr::test::TempDir dir;
    std::unique_ptr<QuietEnvironment> quiet;
    std::vector<QUrl> opened;
    std::vector<std::string> started;
    int newsletterPrompts = 0;
    bool subscribed = false;
    std::set<std::string> present;

    MenuStart()
    {
        // Memory is counted in KiB: 4 << 20 is 4194304 KiB, or 4 GiB.
        makeMachineTree(dir.path() + "/machine", 4 << 20);
        quiet = std::make_unique<QuietEnvironment>(dir.path() + "/machine");
        quiet->env.openURL = [this](const QUrl &url) { opened.push_back(url); };
        quiet->env.startProgram = [this](const std::string &program) {
            started.push_back(program);
            return true;
        };
        // The flag is read at the time of the call, so a test may still change `subscribed` after
        // construction. The same holds for `present`.
        quiet->env.newsletterSubscribed = [this] { return subscribed; };
        quiet->env.newsletterPrompt = [this] { ++newsletterPrompts; };
        quiet->env.fileExists = [this](const std::string &path) { return present.count(path) > 0; };
    }
    std::unique_ptr<LaunchChecks> checks()
    {
        // The environment is passed by value, but its copied functions still point at this object
        // and at `quiet`, so what the checks do is recorded here. The menu steps are run without
        // settings, hence the null.
        return std::make_unique<LaunchChecks>(quiet->env, nullptr);
    }
};

} // namespace

TEST(ApplicationMenu, ReferralNewsletterAndSeparatorFollowTheInsertionPoint)
{
    MenuStart s;
    Menus menus(9, 5);
    // Held in a variable, not a temporary, because the added items are triggered further down and
    // the checks should still exist then.
    auto checks = s.checks();
    checks->addApplicationMenuItems(
        menuWithTag(&menus.bar, kApplicationMenuTag), menuWithTag(&menus.bar, kHelpMenuTag), false);
    const QList<QAction *> items = menus.application->actions();
    // Nine items plus the referral, the newsletter and the separator. The size is asserted first
    // because the fixed indexes below would otherwise read past the end.
    ASSERT_EQ(items.size(), 12);
    // The added items start three places after the insertion point: 5 + 3 = 8.
    EXPECT_EQ(items[8]->text(), "Refer a Friend");
    EXPECT_EQ(menuTag(items[8]), kReferFriendItemTag);
    EXPECT_EQ(items[8]->data().toUrl(), referralPageURL());
    EXPECT_TRUE(items[9]->text().startsWith("Subscribe"));
    // The title ends in the single ellipsis character U+2026, not in three full stops.
    EXPECT_TRUE(items[9]->text().endsWith(QChar(0x2026)));
    EXPECT_TRUE(items[10]->isSeparator());
    // The original items keep their order around the added ones.
    EXPECT_EQ(menus.titles(menus.application).mid(0, 8),
              QStringList({"Item 0 of Korvane",
                           "Item 1 of Korvane",
                           "Item 2 of Korvane",
                           "Item 3 of Korvane",
                           "Item 4 of Korvane",
                           "Item 5 of Korvane",
                           "Item 6 of Korvane",
                           "Item 7 of Korvane"}));
    // Item 8 stood at index 8 and is pushed back by the three added items to 11.
    EXPECT_EQ(items[11]->text(), "Item 8 of Korvane");
    // The help menu has the F.A.Q. second.
    const QList<QAction *> help = menus.help->actions();
    ASSERT_EQ(help.size(), 3);
    EXPECT_EQ(help[1]->text(), "Korvane F.A.Q.");
    EXPECT_EQ(help[1]->data().toUrl(), faqPageURL());

    // The items do what they offer.
    items[8]->trigger();
    help[1]->trigger();
    ASSERT_EQ(s.opened.size(), 2u);
    EXPECT_EQ(s.opened[0], referralPageURL());
    EXPECT_EQ(s.opened[1], faqPageURL());
    // This item runs the prompt instead of opening a page, so the count of prompts is what shows
    // the click arrived.
    items[9]->trigger();
    EXPECT_EQ(s.newsletterPrompts, 1);
}

TEST(ApplicationMenu, TheAddedItemsStandAtTheirIndexes)
{
    struct Row
    {
        // Appended to each failure message, since the rows share the same assertions.
        const char *what;
        int count;
        int at;
        // A subscriber gets no newsletter item, so the separator moves up from index 10 to 9.
        bool subscribed;
        // index -> "R" referral, "N" newsletter, "-" separator
        std::vector<std::pair<int, char>> added;
    };
    // With the insertion point at 2 the first addition stands at 2 + 3 = 5. At 1 nothing is added,
    // although index 4 would lie well inside the eight items, so it is the position of the point
    // that decides, not the length of the menu.
    const Row rows[] = {
        {"insertion point at 5", 8, 5, false, {{8, 'R'}, {9, 'N'}, {10, '-'}}},
        {"subscribed", 8, 5, true, {{8, 'R'}, {9, '-'}}},
        {"insertion point at 2", 6, 2, false, {{5, 'R'}, {6, 'N'}, {7, '-'}}},
        {"insertion point at 1", 8, 1, false, {}},
        {"insertion point at 0", 8, 0, false, {}},
        {"no insertion point", 8, -1, false, {}},
    };
    for (const Row &row : rows) {
        MenuStart s;
        s.subscribed = row.subscribed;
        Menus menus(row.count, row.at);
        // The checks are destroyed at the end of this statement, so the items examined below have
        // to remain in the menu without them.
        s.checks()->addApplicationMenuItems(menus.application, menus.help, false);
        const QList<QAction *> items = menus.application->actions();
        // The total also catches an extra item at an index the row does not list.
        EXPECT_EQ(items.size(), row.count + int(row.added.size())) << row.what;
        for (const auto &[index, kind] : row.added) {
            // Stops the whole test, later rows included, before an index out of range is used.
            ASSERT_LT(index, items.size()) << row.what;
            switch (kind) {
            case 'R':
                EXPECT_EQ(menuTag(items[index]), kReferFriendItemTag) << row.what;
                break;
            case 'N':
                EXPECT_TRUE(items[index]->text().endsWith(QChar(0x2026))) << row.what;
                break;
            default:
                EXPECT_TRUE(items[index]->isSeparator()) << row.what;
            }
        }
    }
}

TEST(ApplicationMenu, TheLimitedSystemOffersConsoleAndTerminalWithoutTheFAQ)
{
    struct Row
    {
        bool console;
        bool terminal;
        QStringList added;
    };
    const Row rows[] = {
        {true, true, {"Open Console", "Open Terminal"}},
        {false, true, {"Open Terminal"}},
        {true, false, {"Open Console"}},
        {false, false, {}},
    };
    for (const Row &row : rows) {
        MenuStart s;
        // The environment's fileExists answers from `present`, so inserting a path makes that
        // program count as installed.
        if (row.console)
            s.present.insert(kConsoleProgram);
        if (row.terminal)
            s.present.insert(kTerminalProgram);
        Menus menus(8, 5);
        s.checks()->addApplicationMenuItems(menus.application, menus.help, true);
        // Comparing the whole list checks three things at once: the additions come last, Console
        // precedes Terminal, and no F.A.Q. item appears.
        EXPECT_EQ(menus.titles(menus.help),
                  QStringList({"Korvane Help", "Korvane Release Notes"}) + row.added);
        // No referral or newsletter in the limited system.
        EXPECT_EQ(menus.application->actions().size(), 8);
    }
    // Outside it, never.
    MenuStart s;
    // Both programs are present, so their absence from the menu can only come from the `false`
    // passed below.
    s.present = {kConsoleProgram, kTerminalProgram};
    Menus menus(8, 5);
    s.checks()->addApplicationMenuItems(menus.application, menus.help, false);
    EXPECT_FALSE(menus.titles(menus.help).contains("Open Console"));
}

TEST(ApplicationMenu, TheBundleNameReplacesTheProductName)
{
    Menus menus(3, -1);
    replaceProductNameInMenus(menus.application, menus.help, "Korvane Pro");
    EXPECT_EQ(menus.application->title(), "Korvane Pro");
    EXPECT_EQ(
        menus.titles(menus.application),
        QStringList({"Item 0 of Korvane Pro", "Item 1 of Korvane Pro", "Item 2 of Korvane Pro"}));
    // Only the Help menu's first item.
    EXPECT_EQ(menus.titles(menus.help), QStringList({"Korvane Pro Help", "Korvane Release Notes"}));
    // A menu bar without the menus is left alone.
    QMenuBar empty;
    // A bar without a menu of that tag gives null, and the call below must accept null for both
    // menus; it passes by returning.
    EXPECT_EQ(menuWithTag(&empty, kApplicationMenuTag), nullptr);
    replaceProductNameInMenus(nullptr, nullptr, "X");
}

TEST(ApplicationMenu, InTheLimitedSystemAnItemStartsItsProgram)
{
    MenuStart s;
    // A bundle with an executable, a bundle without one, a plain program.
    const std::string good
        = makeBundle(s.dir.path(), "Console.app", "org.example.console", "1.0", "console");
    // The executable goes where the bundle's Info.plist names it; makeBundle has already created
    // the MacOS folder that the copy needs.
    std::filesystem::copy_file("/bin/true", good + "/Contents/MacOS/console");
    const std::string bad = makeBundle(s.dir.path(), "Broken.app", "org.example.broken", "1.0");
    const std::string plain = s.dir.file("terminal");
    std::filesystem::copy_file("/bin/true", plain);

    auto checks = s.checks();
    QMenu menu;
    // The path travels in the action's data as a file URL, which is where openMenuItemURL finds
    // it.
    const auto item = [&menu](const std::string &path) {
        QAction *action = menu.addAction("item");
        action->setData(QUrl::fromLocalFile(QString::fromStdString(path)));
        return action;
    };
    checks->openMenuItemURL(item(good), true);
    checks->openMenuItemURL(item(plain), true);
    // A bundle is resolved to the executable inside it, while a plain program is started by its
    // own path. The starter here only records, so nothing is run.
    EXPECT_EQ(s.started, (std::vector<std::string>{good + "/Contents/MacOS/console", plain}));
    EXPECT_TRUE(s.quiet->logLines.empty());
    checks->openMenuItemURL(item(bad), true);
    checks->openMenuItemURL(item(s.dir.file("missing.app")), true);
    EXPECT_EQ(s.quiet->logLines,
              (std::vector<std::string>{"Could not open " + bad
                                            + ", it does not appear to be a valid bundle.",
                                        "Could not open " + s.dir.file("missing.app")
                                            + ", it does not appear to be a valid bundle."}));
    // Still the two earlier starts: a refused item is logged and nothing else.
    EXPECT_EQ(s.started.size(), 2u);
    EXPECT_TRUE(s.opened.empty());

    // Outside the limited system the URL is opened; an item without a URL
    // does nothing.
    checks->openMenuItemURL(item(good), false);
    ASSERT_EQ(s.opened.size(), 1u);
    // Here the bundle itself is opened, not the executable inside it.
    EXPECT_EQ(s.opened[0].toLocalFile().toStdString(), good);
    QAction *text = menu.addAction("text");
    // The data is a string, not a QUrl, so it does not count as a URL even though it reads like
    // one.
    text->setData(QString("https://example.com/"));
    checks->openMenuItemURL(text, false);
    checks->openMenuItemURL(text, true);
    checks->openMenuItemURL(nullptr, true);
    EXPECT_EQ(s.opened.size(), 1u);
    EXPECT_EQ(s.started.size(), 2u);
}

TEST(ApplicationMenu, TheRealStarterRunsTheProgramDetached)
{
    // The default environment starts the program without waiting for it.
    kr::test::TempDir dir;
    const std::string program = dir.file("tool");
    std::filesystem::copy_file("/bin/true", program);
    LaunchEnvironment env = LaunchEnvironment::system({});
    EXPECT_TRUE(env.fileExists(program));
    EXPECT_FALSE(env.fileExists(dir.file("nothing")));
    // True says only that the program was started; its exit status is not looked at.
    EXPECT_TRUE(env.startProgram(program));
}

} // namespace kr::app::test
