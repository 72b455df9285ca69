// The media submenus of the status menu: the entries of a medium's tasks as
// they come and go, the medium going away, revealing a mounted volume, the
// title colours, and the texts and sizes of the item views.

#include "agent/ui/mediamenu.h"
#include "agent/ui/tests/agentuitest.h"
#include "kittest.h"
#include "media/mediamanager.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidgetAction>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::agent;
using namespace kr::agent::test;

namespace {

class MediaMenuTest : public AgentUITest
{
protected:
    MediaMenuServices services()
    {
        // Two services are replaced; the icon ones stay empty here and get their defaults when the
        // services are completed.
        MediaMenuServices s;
        // Captures the fixture, so a menu built with these services must not outlive it.
        s.showFolder = [this](const std::string &path) { shown.push_back(path); };
        s.overview = [](const media::MediaPtr &m) {
            return QString::fromStdString(m->displayName() + " overview");
        };
        return s;
    }
    // The menu inside a parent menu, as the status menu holds it.
    std::unique_ptr<KRMediaMenu> make(const media::MediaPtr &medium)
    {
        auto menu = std::make_unique<KRMediaMenu>(medium, tasks, services());
        // addMenu() with an existing menu takes no ownership, so the returned pointer stays the
        // sole owner.
        parent.addMenu(menu.get());
        return menu;
    }
    static std::vector<std::string> taskNames(const KRMediaMenu &menu)
    {
        std::vector<std::string> names;
        for (auto *view : menu.taskItemViews())
            if (auto task = view->task().lock())
                names.push_back(task->description());
        return names;
    }
    // The colour of the first character of the view's text.
    static QColor firstColor(KRMediaMenuItemView *view)
    {
        QTextCursor cursor(view->infoText()->document());
        // A cursor without a selection reports the format of the character before it, so position
        // 1 reads the first character.
        cursor.setPosition(1);
        return cursor.charFormat().foreground().color();
    }

    tasks::KRTaskController tasks;
    QMenu parent;
    std::vector<std::string> shown;
};

TEST_F(MediaMenuTest, TaskEntriesComeAndGoWithTheirTasks)
{
    auto medium = makeMedium("sdb1", "Data");
    auto otherMedium = makeMedium("sdc1", "Other");
    // Queued before the menu exists: its entry has to come from the controller's list, as no later
    // announcement is made for it.
    auto queued = makeTask(medium, tasks);
    auto menu = make(medium);
    ASSERT_EQ(menu->actions().size(), 2) << "the medium's entry and the queued task's";
    EXPECT_EQ(menu->mediaItemView()->text(), "Data overview");

    // Another medium's task adds nothing.
    auto other = makeTask(otherMedium, tasks);
    // Announced by hand, so the menu hears of a task whose medium is not its own and has to pass
    // it over.
    other->postNotification(tasks::kTaskCreated);
    EXPECT_EQ(menu->taskItemViews().size(), 1u);

    // A new task of the medium is added once, however often it is announced.
    auto second = makeTask(medium, tasks);
    second->postNotification(tasks::kTaskCreated);
    second->postNotification(tasks::kTaskCreated);
    auto third = makeTask(medium, tasks);
    third->postNotification(tasks::kTaskCreated);
    // Four entries would mean that the repeated announcement of `second` was counted: queued,
    // second and third make three.
    ASSERT_EQ(menu->taskItemViews().size(), 3u);
    EXPECT_EQ(menu->taskItemViews()[1]->task().lock(), second);

    // A terminated task takes exactly its entry.
    second->terminate();
    // Three entries less the terminated one. The test still holds `second`, so the lookup by its
    // pointer below is well defined.
    EXPECT_EQ(menu->taskItemViews().size(), 2u);
    EXPECT_EQ(menu->actionForTask(second.get()), nullptr);
    EXPECT_NE(menu->actionForTask(queued.get()), nullptr);
    EXPECT_NE(menu->actionForTask(third.get()), nullptr);
    other->terminate();
    EXPECT_EQ(menu->taskItemViews().size(), 2u);
}

TEST_F(MediaMenuTest, IconClickRevealsAMountedVolumeOnly)
{
    const std::string where = folder("Data");
    auto mounted = makeMedium("sdb1", "Data", true, where);
    auto unmounted = makeMedium("sdc1", "Spare");
    ASSERT_TRUE(mounted->isMounted());
    auto menu = make(mounted);
    auto idle = make(unmounted);
    QPushButton *button = menu->mediaItemView()->revealButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->objectName(), QString::number(kRevealButtonTag));
    EXPECT_FALSE(button->isEnabled()) << "until the submenu first opens";
    // Stands for opening the submenu without putting a popup on screen; the button's state is
    // settled at this moment.
    emit menu->aboutToShow();
    emit idle->aboutToShow();
    EXPECT_TRUE(button->isEnabled());
    button->click();
    EXPECT_EQ(shown, std::vector<std::string>{where});
    // Whether the button ignores the click or the menu finds no mount point, the record must stay
    // at the one path from before.
    idle->mediaItemView()->revealButton()->click();
    EXPECT_EQ(shown.size(), 1u);

    // After the medium has gone, the submenu keeps its entries and shows
    // nothing.
    auto other = makeMedium("sdd1", "Else");
    // The notice carries a medium the menu does not show, so the menu keeps its own.
    NotificationCenter::defaultCenter().post(media::kMediaDisappeared, other);
    EXPECT_EQ(menu->media(), mounted);
    NotificationCenter::defaultCenter().post(media::kMediaDisappeared, mounted);
    EXPECT_EQ(menu->media(), nullptr);
    // No task was queued, so what remains is the medium's own entry, now without a medium behind
    // it.
    EXPECT_EQ(menu->actions().size(), 1);
    button->click();
    // Called directly as well, because a disabled button would swallow the click and leave the
    // case of no medium untried.
    menu->showMedia();
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(MediaMenuTest, TheDefaultRevealGoesThroughTheWorkspace)
{
    auto workspace = std::make_shared<RecordingWorkspace>();
    auto previous = app::setWorkspace(workspace);
    const std::string where = folder("Mounted");
    auto medium = makeMedium("sdb1", "Mounted", true, where);
    // Built without services, so the reveal takes the default path to the workspace.
    KRMediaMenu menu(medium, tasks);
    menu.showMedia();
    // Put back before the first ASSERT, which returns from the test on failure and would otherwise
    // leave the recorder installed for later tests.
    app::setWorkspace(previous);
    ASSERT_EQ(workspace->urls.size(), 1u);
    EXPECT_EQ(workspace->urls[0], QUrl::fromLocalFile(QString::fromStdString(where)));
}

TEST_F(MediaMenuTest, TitlesTakeTheWorstStateOfTheMediumsTasks)
{
    const QColor red(220, 0, 0);
    const QColor orange(255, 180, 20);
    struct Case
    {
        // One element per task to queue, each the full flag word of that task.
        std::vector<uint64_t> flags;
        std::optional<QColor> parent;
    };
    // Error outranks warning both across tasks and within one: warning on the first and error on
    // the second gives red, and so does a single task with both flags.
    const std::vector<Case> cases = {
        {{0, 0}, std::nullopt},
        {{0, tasks::TaskFlag::Warning}, orange},
        {{tasks::TaskFlag::Warning, tasks::TaskFlag::Error}, red},
        {{tasks::TaskFlag::Error | tasks::TaskFlag::Warning}, red},
        {{}, std::nullopt},
    };
    for (const auto &c : cases) {
        auto medium = makeMedium("sdb1", "Data");
        std::vector<std::shared_ptr<tasks::test::PlainTask>> made;
        for (uint64_t f : c.flags) {
            auto task = makeTask(medium, tasks);
            task->setFlags(f);
            made.push_back(task);
        }
        // The flags are in place before the menu is built and update() is called directly, so the
        // colour does not depend on a notification.
        auto menu = make(medium);
        menu->update();
        if (c.parent)
            EXPECT_EQ(menu->titleColor(), *c.parent);
        else
            EXPECT_FALSE(menu->titleColor().isValid());
        // Each task's name takes its own colour.
        for (size_t i = 0; i < made.size(); ++i) {
            // Relies on the task entries standing in the order the tasks were queued.
            auto *view = menu->taskItemViews()[i];
            view->taskDidChange();
            const QColor name = firstColor(view);
            if (made[i]->hasError())
                EXPECT_EQ(name, red);
            else if (made[i]->hasWarning())
                EXPECT_EQ(name, orange);
            else
                EXPECT_NE(name, red);
        }
        // The controller serves all rounds, so each round ends its tasks before the next one
        // queues its own.
        for (auto &task : made)
            task->terminate();
        EXPECT_FALSE(menu->titleColor().isValid()) << "no tasks left, no colour";
    }
}

TEST_F(MediaMenuTest, TaskTextNamesTheIssueOnlyWithAFinding)
{
    const std::string volume
        = "An issue was detected with this volume, please check the Event Viewer for more "
          "information.";
    const std::string device
        = "An issue was detected with this device, please check the Event Viewer for more "
          "information.";
    auto withFs = makeMedium("sdb1", "Data");
    // Without a file system the sentence speaks of a device instead of a volume.
    auto bare = makeMedium("sdc", "Bare", false);
    struct Case
    {
        media::MediaPtr medium;
        uint64_t flags;
        std::string sentence;
        std::string status;
    };
    // The status follows the Running flag and not the finding: a task with an error that is not
    // running still reads Pending.
    const std::vector<Case> cases = {
        {withFs, 0, "", "Pending"},
        {withFs, tasks::TaskFlag::Warning, volume, "Pending"},
        {bare, tasks::TaskFlag::Error, device, "Pending"},
        {withFs, tasks::TaskFlag::Running, "", "Running"},
    };
    for (const auto &c : cases) {
        auto task = makeTask(c.medium, tasks);
        task->setFlags(c.flags);
        // Created without a parent widget, so the test has to delete it.
        std::unique_ptr<KRMediaMenuItemView> view(
            KRMediaMenuItemView::itemViewWithTask(task, services()));
        const std::string text = view->text().toStdString();
        std::string expected = "Plain Check";
        // The sentence brings a line break on both sides and the status line starts with its own,
        // which leaves one blank line between them: "Plain Check", the sentence, an empty line,
        // "Status: Pending".
        if (!c.sentence.empty())
            expected += "\n" + c.sentence + "\n";
        expected += "\nStatus: " + c.status;
        EXPECT_EQ(text, expected);
        // The name is bold.
        QTextCursor cursor(view->infoText()->document());
        cursor.setPosition(1);
        EXPECT_GE(cursor.charFormat().fontWeight(), QFont::Bold);
        task->terminate();
    }
}

TEST_F(MediaMenuTest, ViewsFollowTheirTaskAndSizeToTheirText)
{
    auto medium = makeMedium("sdb1", "Data");
    auto task = makeTask(medium, tasks);
    auto menu = make(medium);
    KRMediaMenuItemView *view = menu->taskItemViews().at(0);
    EXPECT_EQ(view->width(), 290);
    // A short text still gives 64 points.
    EXPECT_EQ(view->height(), 64);
    task->setFlags(tasks::TaskFlag::Running);
    // Posted after the flag is set, since the view rereads the task when the notice arrives.
    task->postNotification(tasks::kTaskDidRun);
    EXPECT_TRUE(view->text().endsWith("Status: Running"));
    // A long text grows the view.
    auto long_ = std::unique_ptr<KRMediaMenuItemView>(new KRMediaMenuItemView);
    // Twelve lines need more than the minimum of 48, so the height has to come from the text
    // itself.
    long_->setAttributedString(QString("line<br>").repeated(12));
    EXPECT_GT(long_->height(), 64);
    // A warning of the task recolours the parent.
    task->setFlags(tasks::TaskFlag::Warning);
    task->postNotification(tasks::kTaskMessage);
    EXPECT_EQ(menu->titleColor(), QColor(255, 180, 20));
    // Another task's notification leaves this view alone.
    auto other = makeTask(medium, tasks);
    // Taken once the other task is queued, so that only its notification lies between the two
    // readings.
    const QString before = view->text();
    other->setFlags(tasks::TaskFlag::Error);
    other->postNotification(tasks::kTaskMessage);
    EXPECT_EQ(view->text(), before);
}

// A check that reports its progress.
class ProgressTask : public tasks::test::PlainTask
{
public:
    // Read afresh at each refresh of the view, so a test changes `progress` and then posts a
    // notification.
    std::string progressDescription() const override { return progress; }
    std::string progress;

protected:
    // KRTask::create() constructs the object and needs access to constructors that are not public.
    friend class tasks::KRTask;
    using PlainTask::PlainTask;
};

TEST_F(MediaMenuTest, ProgressLineFollowsTheStatusAndTraysGetTheText)
{
    auto medium = makeMedium("sdb1", "Data");
    auto task = tasks::KRTask::create<ProgressTask>(medium);
    // makeTask() builds plain tasks only, so this one is queued by hand, before the menu that
    // looks for it.
    tasks.addTask(task);
    auto menu = make(medium);
    KRMediaMenuItemView *view = menu->taskItemViews().at(0);
    // An empty progress description adds no third line and no trailing line break.
    EXPECT_EQ(view->text(), "Plain Check\nStatus: Pending");
    task->setFlags(tasks::TaskFlag::Running);
    task->progress = "1,024 of 4,096 blocks processed";
    task->postNotification(tasks::kTaskProgressUpdate);
    EXPECT_EQ(view->text(), "Plain Check\nStatus: Running\n1,024 of 4,096 blocks processed");
    // The exported text is the name and status without the progress; the medium's entry exports
    // its name, not its overview.
    EXPECT_EQ(menu->actionForTask(task.get())->text(), "Plain Check: Running");
    EXPECT_EQ(menu->actions().at(0)->text(), "Data");
}

TEST_F(MediaMenuTest, LoadedMediaIconsReachTheMediumsView)
{
    auto medium = makeMedium("sdb1", "Data");
    int asked = 0;
    QImage icon(48, 48, QImage::Format_ARGB32);
    icon.fill(Qt::blue);
    auto s = services();
    // The first request gets a null image, as if the icons were not loaded yet, and later ones the
    // blue icon. The null check below therefore also requires that building the menu asks just
    // once. `asked` and `icon` are captured by reference and declared before the menu, so they
    // outlive it.
    s.mediaIcon = [&](const media::MediaPtr &) {
        ++asked;
        return asked > 1 ? icon : QImage();
    };
    KRMediaMenu menu(medium, tasks, s);
    EXPECT_TRUE(menu.mediaItemView()->icon().isNull());
    NotificationCenter::defaultCenter().post(media::kDidLoadMediaIconsNotification);
    EXPECT_EQ(menu.mediaItemView()->icon(), icon);
    // The stored image alone would not prove that the label was given a picture.
    EXPECT_FALSE(menu.mediaItemView()->iconView()->pixmap().isNull());
}

TEST_F(MediaMenuTest, ARenamedMediumRetitlesItsParent)
{
    auto medium = makeMedium("sdb1", "Data");
    auto task = makeTask(medium, tasks);
    auto menu = make(medium);
    EXPECT_EQ(menu->menuAction()->text(), "Data");
    // Changes the same medium object in place; the file system type is repeated so that the name
    // alone differs.
    medium->applyProbeResult(
        {{"fstype", Value(int64_t(media::FSType::Ext3))}, {"name", Value("Renamed")}});
    // Nothing about the task has changed: its notice merely makes the menu take the title from the
    // medium again.
    task->postNotification(tasks::kTaskProgressUpdate);
    EXPECT_EQ(menu->menuAction()->text(), "Renamed");
    // The medium's own view follows its notices.
    NotificationCenter::defaultCenter().post(media::kMediaUpdatedInfo, medium);
    EXPECT_EQ(menu->mediaItemView()->text(), "Renamed overview");
}

TEST_F(MediaMenuTest, Gallery)
{
    auto medium = makeMedium("sdb1", "Projects", true, folder("Projects"));
    auto ok = makeTask(medium, tasks);
    auto warned = makeTask(medium, tasks);
    warned->setFlags(tasks::TaskFlag::Warning);
    // Uses the default services, so the picture shows the real overview and icons.
    auto menu = std::make_unique<KRMediaMenu>(medium, tasks);
    // popup() returns at once, where exec() would wait for the menu to close; pump() then lets it
    // be laid out and painted.
    menu->popup(QPoint(0, 0));
    pump();
    const QImage submenu = menu->grab().toImage();
    EXPECT_TRUE(saveToGallery(submenu, "media-submenu.png"))
        << menu->isVisible() << " " << menu->width() << "x" << menu->height() << " "
        << submenu.isNull();
    menu->hide();
    std::unique_ptr<KRMediaMenuItemView> view(KRMediaMenuItemView::itemViewWithTask(warned, {}));
    view->show();
    pump();
    const QImage picture = view->grab().toImage();
    EXPECT_TRUE(saveToGallery(picture, "media-item-view.png"));
    // grab() measures in device pixels, so the two heights agree at a pixel ratio of 1.
    EXPECT_EQ(picture.height(), view->height());
}

} // namespace
