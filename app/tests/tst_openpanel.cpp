// The open panel: its set-up from the tool's abilities, which items it
// enables, and the panel itself greying out what it refuses.

#include "app/korvanecontroller.h"
#include "app/openpanel.h"
#include "app/tests/apptest.h"
#include "app/tests/controllerfakes.h"
#include "framework/product/standarddefaults.h"
#include "platform/fileio.h"
#include "tests/support/tempdir.h"

#include <QAbstractProxyModel>
#include <QFileSystemModel>
#include <QLabel>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

// Checks the mapping from ability bits to panel settings as a pure function, without opening a
// panel.
TEST(OpenPanel, SetUpFromTheToolsAbilities)
{
    const QString both = "Volumes, possible system files, and alias files cannot be opened.";
    struct Case
    {
        uint32_t abilities;
        bool allow;
        bool files, multiple, folders, resolves;
        QString message;
    };
    // By these rows 0x20 lets files be chosen, 0x40 several items, 0x80 folders and 0x100 has
    // aliases resolved, each bit independent of the others. Allowing system files removes them
    // from the message, and with aliases resolved as well just the volumes remain. The last row
    // keeps the full message although it resolves aliases, because system files are not allowed
    // there.
    const std::vector<Case> cases = {
        {0x20, false, true, false, false, false, both},
        {0x20, true, true, false, false, false, "Volumes, and alias files cannot be opened."},
        {0x40 | 0x20, false, true, true, false, false, both},
        {0x80, false, false, false, true, false, both},
        {0x100 | 0x20, true, true, false, false, true, "Volumes cannot be opened."},
        {0x100 | 0x80 | 0x40, false, false, true, true, true, both},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.abilities);
        const OpenPanelSetup s = openPanelSetup(c.abilities, c.allow);
        EXPECT_EQ(s.files, c.files);
        EXPECT_EQ(s.multiple, c.multiple);
        EXPECT_EQ(s.folders, c.folders);
        EXPECT_EQ(s.resolvesAliases, c.resolves);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.prompt, "Select");
    }
}

TEST(OpenPanel, WhichItemsItEnables)
{
    kr::test::TempDir dir;
    const std::string home = dir.path() + "/home";
    ASSERT_TRUE(makeDirectories(home));
    const std::string file = home + "/file.txt";
    std::ofstream(file) << "x";
    const std::string link = home + "/link";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // An ordinary folder; it counts as a volume only because the check below is handed it in the
    // list of mount points.
    const std::string volume = home + "/volume";
    ASSERT_TRUE(makeDirectories(volume));
    kr::test::TempDir outside;
    const std::string system = outside.path() + "/system.conf";
    std::ofstream(system) << "x";
    // The file outside HOME belongs to the user running the test, so it looks like a system file
    // only when that is root.
    const bool root = ::geteuid() == 0;
    struct Case
    {
        std::string path;
        bool resolves;
        bool allow;
        bool enabled;
    };
    // A link is refused unless aliases are resolved, and then its target decides. A mount point
    // stays refused even with system files allowed, and so does a path that does not exist. The
    // outside file depends on its owner while the filter is on and passes for everyone once it is
    // off.
    const std::vector<Case> cases = {
        {file, false, false, true},
        {link, false, false, false},
        {link, true, false, true},
        {volume, true, true, false},
        {home + "/missing", false, true, true},
        {system, false, false, !root},
        {system, false, true, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(panelShouldEnablePath(c.path, c.resolves, c.allow, {volume}, home), c.enabled)
            << c.path << " resolves " << c.resolves << " allow " << c.allow;
}

TEST(OpenPanel, ThePanelGreysOutLinksAndRunsAsASheet)
{
    kr::test::TempDir dir;
    Calls calls;
    FakeServices services(calls, dir.path());
    const std::string home = dir.path() + "/home";
    ASSERT_TRUE(makeDirectories(home));
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    std::ofstream(home + "/file.txt") << "x";
    ASSERT_EQ(::symlink((home + "/file.txt").c_str(), (home + "/link").c_str()), 0);
    auto settings = std::make_shared<Defaults>(kKorvaneDomain, dir.path() + "/prefs");
    RecordingController controller(settings, services);
    controller.applicationWillFinishLaunching();
    controller.applicationDidFinishLaunching();
    // The current tool takes single files and does not resolve aliases, so the panel has to refuse
    // the link made above.
    services.window.abilities = 0x20;

    services.window.toolRunning = true;
    // While a tool runs no panel is made: the caller gets null and the user a beep.
    EXPECT_EQ(controller.openItem(), nullptr);
    EXPECT_TRUE(contains(calls, "beep"));
    services.window.toolRunning = false;

    auto *panel = qobject_cast<QFileDialog *>(controller.openItem());
    ASSERT_TRUE(panel);
    // Window modality together with the main window as parent is what makes the dialog a sheet of
    // that window.
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->parentWidget(), services.window.window());
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), "Select");
    auto *message = panel->findChild<QLabel *>("panelMessage");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), "Volumes, possible system files, and alias files cannot be opened.");
    panel->setDirectory(QString::fromStdString(home));
    // The refusal sits in a proxy over the file system model: the source lists the items and the
    // proxy takes the enabled flag from those the panel must not open.
    auto *proxy = panel->proxyModel();
    ASSERT_TRUE(proxy);
    auto *source = qobject_cast<QFileSystemModel *>(proxy->sourceModel());
    ASSERT_TRUE(source);
    // QFileSystemModel reads folders on a thread of its own, so the entries appear only after the
    // loop has run for a while. Flags of an invalid index would say nothing about the link.
    ASSERT_TRUE(pumpUntil([&] {
        return source->index(QString::fromStdString(home + "/link")).isValid()
               && source->index(QString::fromStdString(home + "/file.txt")).isValid();
    }));
    // Looks a path up in the source model and asks the proxy for the flags, as the views of the
    // dialog do.
    const auto flagsOf = [&](const std::string &path) {
        return proxy->flags(proxy->mapFromSource(source->index(QString::fromStdString(path))));
    };
    EXPECT_TRUE(flagsOf(home + "/file.txt") & Qt::ItemIsEnabled);
    EXPECT_FALSE(flagsOf(home + "/link") & Qt::ItemIsEnabled);

    // A chosen file goes to the current tool.
    emit panel->filesSelected({QString::fromStdString(home + "/file.txt")});
    ASSERT_TRUE(
        pumpUntil([&] { return contains(calls, "window.openFiles " + home + "/file.txt"); }));

    // A chosen system file: the panel closes as it reports the choice, and
    // the notice why nothing opened comes after it, not inside it.
    calls.clear();
    const auto noticed = [&] {
        return std::any_of(calls.begin(), calls.end(), [](const std::string &call) {
            return call.rfind("notice Possible System Files:", 0) == 0;
        });
    };
    // /usr/bin exists on the system and lies outside the test's HOME, so it is filtered even when
    // the test does not run as root. The check right after the signal shows that the notice is not
    // raised from within it.
    emit panel->filesSelected({QStringLiteral("/usr/bin")});
    EXPECT_FALSE(noticed()) << ::testing::PrintToString(calls);
    panel->close();
    ASSERT_TRUE(pumpUntil([&] { return noticed(); })) << ::testing::PrintToString(calls);
    // Lets work that is still queued run while the controller and the test's HOME are in place.
    pumpQueued();
    ::setenv("HOME", oldHome.c_str(), 1);
}
