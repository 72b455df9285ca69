// The confirmation sheet, offscreen, through its widgets: whether it is made
// at all, its texts, the button layout, the modal run and its answers, the
// blur and the glow, the pause of the perform animation, its place.

#include "app/applicationside.h"
#include "app/korvane.h"
#include "app/mainwindowcontroller.h"
#include "app/performanimationcontroller.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/confirm/confirmoperation.h"
#include "app/tools/confirm/engineconfirmation.h"
#include "kittest.h"
#include "tests/support/tempdir.h"
#include "uikit/composition.h"
#include "uikit/hudpanels.h"
#include "uikit/imagebuttons.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"
#include "uikit/viewanimation.h"
#include "uikit/windowblur.h"

#include <QDir>
#include <QFontMetrics>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVariantAnimation>

#include <functional>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Fixed switches in place of the program's own: the two animation questions share one flag and
// layer effects have another, so a test can turn either on alone.
struct Side : ApplicationSide
{
    bool effects = false;
    bool animations = false;
    bool machineSupportsAnimation() const override { return animations; }
    bool showToolAnimations() const override { return animations; }
    bool layerEffectsEnabled() const override { return effects; }
};

// Installs a side with the given switches for the scope.
class SideScope
{
public:
    // Both switches are set before the side is installed, so nothing reads it half set. Declare
    // the scope ahead of the fixture: locals go in reverse order, so the window is then built and
    // destroyed under this side.
    SideScope(bool effects, bool animations)
    {
        auto side = std::make_shared<Side>();
        side->effects = effects;
        side->animations = animations;
        m_previous = setApplicationSide(side);
    }
    // Puts back the side that was in force before, so nested scopes undo themselves in the right
    // order.
    ~SideScope() { setApplicationSide(m_previous); }

private:
    std::shared_ptr<ApplicationSide> m_previous;
};

// The setting lives in the shared defaults and outlasts a test, so the tests set it themselves
// rather than count on what an earlier one left.
void setConfirmationsOff(bool off)
{
    ui::UserDefaultsController::shared().setValue("DoNotConfirmOperations", off);
}

QString text(ui::TextField *field)
{
    return field->stringValue();
}

// Runs `step` once the sheet is up (from inside its modal run), then shows it.
void showAndThen(KRConfirmOperationController &sheet,
                 const std::function<void()> &step,
                 const std::function<void()> &whileShown = {})
{
    // showWindow() blocks, so the steps run from a zero timer inside its modal loop. The closure
    // holds itself and the arguments by reference; that works because this function stays in
    // showWindow() until the sheet is answered, which `step` must bring about.
    std::function<void()> poll;
    poll = [&] {
        // Too early: try again on the next turn of the event loop. Once the sheet is up nothing is
        // queued again, so `whileShown` may pump events without the step running twice.
        if (!sheet.isShowing() || !sheet.window()->isVisible()) {
            QTimer::singleShot(0, poll);
            return;
        }
        if (whileShown)
            whileShown();
        // An ASSERT that fails in `whileShown` leaves only that lambda, so the step still runs and
        // the sheet doesn't stay open.
        step();
    };
    QTimer::singleShot(0, poll);
    sheet.showWindow();
}

// Sends a press and release to the middle of the button, so the answer takes the button's own
// mouse handling and not a direct call of buttonClicked().
void click(QWidget *button)
{
    QTest::mouseClick(
        button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() / 2));
}

// Once a modal sheet with three buttons is up: notes the texts it shows in
// `shown` and the outermost widget it belongs to in `over`, and clicks the
// button tagged `tag`. Lives for the scope.
class SheetAnswerer
{
public:
    // Make it before the call that shows the sheet, since that call blocks. `shown` and `over` are
    // kept as plain pointers and must outlive this object.
    SheetAnswerer(int tag, QStringList *shown, QWidget **over = nullptr)
    {
        m_poll.setInterval(0);
        QObject::connect(&m_poll, &QTimer::timeout, [this, tag, shown, over] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            // Hidden buttons count as well, so three are found even on a sheet that shows no
            // alternate button. With fewer, this is not the sheet waited for and the next tick
            // looks again.
            const auto buttons = modal->findChildren<ui::CellButton *>();
            if (buttons.size() < 3)
                return;
            // Stopped before the click, so that events handled during the answer can't bring a
            // second one.
            m_poll.stop();
            // The panel may be the child of other widgets: follow the parents up to the one that
            // has none.
            if (over) {
                *over = modal;
                while ((*over)->parentWidget())
                    *over = (*over)->parentWidget();
            }
            // Text fields are picked by their C++ type out of all child widgets, and their texts
            // noted before the click, while the sheet still stands.
            for (QWidget *w : modal->findChildren<QWidget *>())
                if (auto *field = dynamic_cast<ui::TextField *>(w))
                    *shown << field->stringValue();
            for (ui::CellButton *button : buttons)
                if (button->property("tag").toInt() == tag) {
                    click(button);
                    // The click may end the modal run, so the buttons are not touched after it.
                    return;
                }
        });
        m_poll.start();
    }

private:
    // The connection to the closure ends when this timer goes, so no tick can use the plain
    // pointers after the scope.
    QTimer m_poll;
};

} // namespace

// With confirmations off, make() gives no sheet unless its second argument is true. A sheet forced
// that way reports showDontAsk() as false, an ordinary one as true.
TEST(ConfirmSheet, MadeOnlyWhenConfirmationsAreOnOrTheCallerMustAsk)
{
    AppFixture f;
    setConfirmationsOff(true);
    EXPECT_FALSE(KRConfirmOperationController::make(&f.window()));
    auto forced = KRConfirmOperationController::make(&f.window(), true);
    ASSERT_TRUE(forced);
    EXPECT_FALSE(forced->showDontAsk());
    setConfirmationsOff(false);
    auto asked = KRConfirmOperationController::make(&f.window());
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->showDontAsk());
}

// Reads a fresh sheet before changing it, which pins the standard texts word by word. Then the
// title is set and must still read the same, while the warning line and the description take the
// new text.
TEST(ConfirmSheet, DefaultTextsAndTheFixedTitle)
{
    AppFixture f;
    setConfirmationsOff(false);
    auto sheet = KRConfirmOperationController::make(&f.window());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(text(sheet->titleText()), "Warning");
    EXPECT_EQ(text(sheet->warningText()),
              "The operation you are about to perform may cause data loss.");
    EXPECT_EQ(text(sheet->descriptionText()),
              "If the computer is turned off or a volume error occurs while this operation is in "
              "progress, data may be lost. Please make sure you have a current backup of your "
              "data. Korvane's Duplication tool can make a copy of your drive.");
    EXPECT_EQ(sheet->okButton()->title(), "Continue");
    EXPECT_EQ(sheet->cancelButton()->title(), "Cancel");
    // isVisibleTo() asks whether the button would show if the content did. isVisible() would tell
    // nothing here, as it is false for the other buttons too while the sheet is not shown.
    EXPECT_FALSE(sheet->alternateButton()->isVisibleTo(sheet->contentView()));
    sheet->setTitle("Continue With Scan?");
    EXPECT_EQ(text(sheet->titleText()), "Warning");
    sheet->setWarningTitle("Careful.");
    sheet->setMessage("Body.");
    EXPECT_EQ(text(sheet->warningText()), "Careful.");
    EXPECT_EQ(text(sheet->descriptionText()), "Body.");
}

// An erase names its target as the source list's row names it, with the
// drive it lies on: a volume by its volume name (else the last part of its
// mount point, else its device), a drive or a partition without a file
// system by the name the system gives it.
TEST(ConfirmSheet, MediumWordingNamesTheTargetAndItsDriveAsTheirRowsDo)
{
    AppFixture f(true);
    setConfirmationsOff(false);
    const QString destroy = "The operation you are about to perform will destroy all data.";
    // Only the target differs between the wordings, so the rest of the sentence is written once
    // and %1 takes the target.
    const auto expected = [](const QString &target) {
        return QString("Continuing will destroy all data on %1. Please make sure you have a "
                       "current backup of your data. Korvane's Duplication tool can make a copy "
                       "of your disk.")
            .arg(target);
    };
    // A drive with a name of its own, and a named volume on it.
    f.fake->addDevice(media::FakeDeviceSource::recordFromValue(
        fakeDevice("sdk",
                   400,
                   16ull << 30,
                   fakeDisk("GUID_partition_scheme"),
                   {{"serviceName", Value("Backup Disk")}})));
    // The parent entry places this partition on sdk, whose service name the volume's wording must
    // then mention.
    f.fake->addDevice(media::FakeDeviceSource::recordFromValue(
        fakeDevice("sdk1",
                   401,
                   15ull << 30,
                   fakePart("48465300-0000-11AA-AA11-00306543ECAC"),
                   {{"parent", Value("sdk")}})));
    // Waits for the partition to turn up and for pending probes to end, so that none is still open
    // when the wordings are read.
    ASSERT_TRUE(pumpUntil(
        [&] { return f.controller->mediaWithBSDName("sdk1") && !f.controller->probePending(); }));
    media::MediaPtr drive = f["sdk"], volume = f["sdk1"];
    const struct
    {
        media::MediaPtr medium;
        QString target;
    } cases[] = {
        {drive, "the drive 'Backup Disk'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.medium->bsdName());
        auto sheet = KRConfirmOperationController::make(&f.window());
        sheet->setMessageWithMedia(*c.medium);
        EXPECT_EQ(text(sheet->descriptionText()), expected(c.target));
        EXPECT_EQ(text(sheet->warningText()), destroy);
    }
    // Probed: the volume by its name.
    volume->applyProbeResult(
        {{"name", Value("Photos")}, {"fstype", Value(int64_t(media::FSType::HFSPlus))}});
    // Two names meet in this wording: 'Photos' from the probe result just applied, and 'Backup
    // Disk' from the drive the volume lies on.
    auto named = KRConfirmOperationController::make(&f.window());
    named->setMessageWithMedia(*volume);
    EXPECT_EQ(text(named->descriptionText()),
              expected("the volume 'Photos' on the drive 'Backup Disk'"));

    // A medium nothing is known of: no volume name, mountable, so its
    // device name; once probed with a volume name, that name.
    auto barePtr = std::make_shared<media::ExtFSMedia>("sdz9");
    media::ExtFSMedia &bare = *barePtr;
    auto sheet = KRConfirmOperationController::make(&f.window());
    sheet->setMessageWithMedia(bare);
    EXPECT_EQ(text(sheet->descriptionText()), expected("the drive 'sdz9'"));
    bare.applyProbeResult({{"name", Value("Backup")}});
    // Asked again on the same sheet: the text is built afresh from the medium and replaces the
    // first one, so the new name shows and 'sdz9' is gone.
    sheet->setMessageWithMedia(bare);
    EXPECT_EQ(text(sheet->descriptionText()), expected("the drive 'Backup'"));
}

// What an operation changes goes ahead of the sheet's description, and
// stays there when the message changes after.
TEST(ConfirmSheet, TheTargetGoesAheadOfTheDescription)
{
    AppFixture f;
    setConfirmationsOff(false);
    auto sheet = KRConfirmOperationController::make(&f.window());
    // Taken from the sheet rather than written out, so this test doesn't depend on the standard
    // wording.
    const QString standard = text(sheet->descriptionText());
    const QString target = "Continuing will defragment the volume 'Photos' on the drive 'Disk'.";
    sheet->setTarget(target);
    EXPECT_EQ(text(sheet->descriptionText()), target + " " + standard);
    // The new message replaces only the standard one. The target is kept apart from it and put in
    // front again, with one space between the two.
    sheet->setMessage("Body.");
    EXPECT_EQ(text(sheet->descriptionText()), target + " Body.");

    // Long names and a long message: the sheet grows, no line is cut off
    // and the buttons stay below the text, inside the sheet.
    const QRect okBefore = sheet->okButton()->geometry();
    // The button's place was noted with the short text still in, so the growth checked below is
    // that from 'Body.' to the long text.
    sheet->setTarget("Continuing will scan the volume 'Family Photos and Videos 2009-2024' on "
                     "the drive 'Western Digital My Passport Ultra 25E2 USB Device'.");
    sheet->setMessage(
        "To spare a bad block, Korvane must write data to the drive. This will most likely "
        "result in volume or data corruption if a bad block is found and spared. In addition, "
        "an extended scan may cause corruption if the computer is turned off or a disk error is "
        "encountered during the scan.");
    ui::TextField *description = sheet->descriptionText();
    // Measured with the font of the text's first character, because another font would wrap
    // elsewhere and give another height.
    const QFontMetrics metrics(
        description->attributedStringValue().attributesAt(0).font.value_or(QFont()));
    // The height the wrapped text needs at the field's width. The box is 1 << 20, or 1048576,
    // high, so that only the width limits the layout.
    const int needed = metrics
                           .boundingRect(QRect(0, 0, description->width(), 1 << 20),
                                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                                         description->stringValue())
                           .height();
    EXPECT_GE(description->height(), needed) << "the description is cut off";
    const QRect ok = sheet->okButton()->geometry();
    EXPECT_GT(ok.y(), okBefore.y());
    // The row moves as one: it starts no higher than the description's last line of pixels, OK and
    // Cancel stay level, and it still ends inside the content.
    EXPECT_GE(ok.y(), description->geometry().bottom());
    EXPECT_EQ(sheet->cancelButton()->geometry().y(), ok.y());
    EXPECT_LE(ok.bottom(), sheet->contentView()->height());

    // An engine's question: its target ahead of its message, or of the
    // standard description when it has none.
    tools::ConfirmQuestion question;
    question.title = "Continue With Benchtest?";
    question.target = "Continuing will test the speed of the drive 'Disk'.";
    question.okTitle = "Benchtest";
    QStringList shown;
    SheetAnswerer answer(KRConfirmOperationController::kCancelTag, &shown);
    // The question has no message, so the engine's function leaves the standard description alone
    // and sets the target; the two must then read as one text.
    const std::optional<int> clicked = engineConfirmationSheet(&f.window())(question);
    ASSERT_TRUE(clicked.has_value());
    EXPECT_TRUE(shown.contains(question.target + " " + standard)) << shown.join("|").toStdString();
}

// One sheet per case: a folder, a file, and the two together. Each must also swap the default
// warning line for the one about destroying all data.
TEST(ConfirmSheet, PathWordings)
{
    AppFixture f;
    setConfirmationsOff(false);
    QTemporaryDir dir;
    // Only the folder exists. 'gone.txt' is never made, so a path with nothing behind it must be
    // worded as a file.
    ASSERT_TRUE(QDir(dir.path()).mkdir("Photos"));
    const QString destroy = "The operation you are about to perform will destroy all data.";
    struct Case
    {
        QStringList paths;
        QString description;
    };
    const Case cases[] = {
        {{dir.filePath("Photos")},
         "Continuing will destroy every item in the folder 'Photos' and its sub-folders. Please "
         "make sure you have a current backup of the folder."},
        {{dir.filePath("gone.txt")},
         "Continuing will destroy the file 'gone.txt'. Please make sure you have a current "
         "backup of the file."},
        {{dir.filePath("Photos"), dir.filePath("gone.txt")},
         "Continuing will destroy 2 items. In addition, every item contained in all folders will "
         "be destroyed. Please make sure you have a current backup of all items."},
    };
    for (const Case &c : cases) {
        auto sheet = KRConfirmOperationController::make(&f.window());
        // A single path goes to the singular call; two go to the list call, whose text gives their
        // number and no names.
        if (c.paths.size() == 1)
            sheet->setDestructiveMessageWithPath(c.paths.first());
        else
            sheet->setDestructiveMessageWithPaths(c.paths);
        EXPECT_EQ(text(sheet->descriptionText()), c.description);
        EXPECT_EQ(text(sheet->warningText()), destroy);
    }
}

// Titles change the widths of buttons, and this pins which edges hold still: OK keeps its right
// edge and grows to the left, the alternate button keeps its distance from OK, and Cancel keeps
// its whole frame.
TEST(ConfirmSheet, ButtonTitlesKeepEdgesAndSpacing)
{
    AppFixture f;
    setConfirmationsOff(false);
    auto sheet = KRConfirmOperationController::make(&f.window());
    ui::CellButton *ok = sheet->okButton();
    ui::CellButton *alt = sheet->alternateButton();
    const QRect before = ok->geometry();
    const double spacing = sheet->buttonSpacing();
    // Right edges are worked out as x + width, since QRect::right() is one less: a button at 100
    // with a width of 80 ends at 180, where right() gives 179.
    EXPECT_EQ(spacing, sheet->cancelButton()->x() - (before.x() + before.width()));

    // Titles short enough for the row: each button fits its title plus 40.
    sheet->setAlternateButtonTitle("Skip");
    EXPECT_TRUE(alt->isVisibleTo(sheet->contentView()));
    // 40 is kButtonPadding, added to the fit of the title: a size hint of 50 gives a button 90
    // wide.
    EXPECT_EQ(alt->width(), alt->sizeHint().width() + 40);
    EXPECT_EQ(alt->x() + alt->width(), ok->x() - spacing);

    sheet->setOKButtonTitle("Check and Go");
    const QRect after = ok->geometry();
    EXPECT_EQ(after.x() + after.width(), before.x() + before.width());
    EXPECT_EQ(after.y(), before.y());
    EXPECT_EQ(after.height(), before.height());
    EXPECT_EQ(after.width(), ok->sizeHint().width() + 40);
    EXPECT_GT(after.width(), before.width());
    // OK's left edge has moved, so the alternate button must have been placed again although its
    // own title did not change.
    EXPECT_EQ(alt->x() + alt->width(), ok->x() - spacing);

    // A shorter title must not shrink Cancel: OK ends one spacing before Cancel's left edge and
    // the alternate button one spacing before OK, so a move there would shift the whole row.
    const QRect cancel = sheet->cancelButton()->geometry();
    sheet->setCancelButtonTitle("Stop");
    EXPECT_EQ(sheet->cancelButton()->title(), "Stop");
    EXPECT_EQ(sheet->cancelButton()->geometry(), cancel);
}

// Titles too long for the usual padding must still give a row that fits the panel, whichever title
// is set first; the first two rows hold the same texts in both orders to check that.
TEST(ConfirmSheet, LongButtonTitlesStayInsideThePanel)
{
    AppFixture f;
    setConfirmationsOff(false);
    const struct
    {
        QString ok, alternate;
        bool okFirst;
    } rows[] = {
        {"Check Disk and Defrag", "Defrag Without Disk Check", true},
        {"Check Disk and Defrag", "Defrag Without Disk Check", false},
        {"Check Disk and Defrag and Then Restart", "Defrag Without Any Disk Check At All", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.alternate.toStdString() + (row.okFirst ? " after" : " before"));
        auto sheet = KRConfirmOperationController::make(&f.window());
        ui::CellButton *ok = sheet->okButton();
        ui::CellButton *alt = sheet->alternateButton();
        ui::CellButton *cancel = sheet->cancelButton();
        // Measured on the fresh sheet, before a title can move anything: the icon's left edge
        // serves as the left margin, the space right of Cancel as the right one.
        const int margin = sheet->iconView()->x();
        const double spacing = sheet->buttonSpacing();
        const int rightMargin = sheet->contentView()->width() - (cancel->x() + cancel->width());
        if (row.okFirst) {
            sheet->setOKButtonTitle(row.ok);
            sheet->setAlternateButtonTitle(row.alternate);
        } else {
            sheet->setAlternateButtonTitle(row.alternate);
            sheet->setOKButtonTitle(row.ok);
        }
        QWidget *content = sheet->contentView();
        // Inside the panel, in order, spaced as laid out, each title whole.
        EXPECT_GE(alt->x(), margin);
        EXPECT_EQ(alt->x() + alt->width(), ok->x() - spacing);
        EXPECT_EQ(ok->x() + ok->width(), cancel->x() - spacing);
        EXPECT_EQ(content->width() - (cancel->x() + cancel->width()), rightMargin);
        // 16 is kMinimumButtonPadding: a title with a size hint of 150 needs a button of at least
        // 166, where the full padding would make it 190.
        for (ui::CellButton *b : {ok, alt})
            EXPECT_GE(b->width(), b->sizeHint().width() + 16) << b->title().toStdString();
        // The panel holds the content; it stays centred on the window.
        QWidget *panel = sheet->window();
        EXPECT_GE(panel->width(), content->width());
        // A pixel probe: the alternate button is drawn inside the picture,
        // its left part too.
        const QImage picture = ui::test::renderView(content);
        const QImage button = alt->grab().toImage();
        ASSERT_FALSE(button.isNull());
        EXPECT_EQ(picture.width(), content->width());
        // Three pixels in from the button's left edge, at half its height: the part that would be
        // lost first if the row ran out of the picture on the left.
        const QPoint probe(alt->x() + 3, alt->y() + alt->height() / 2);
        ASSERT_TRUE(picture.rect().contains(probe));
        EXPECT_GT(qAlpha(picture.pixel(probe)), 0);
        // The panel's background reaches past the button row at both ends.
        for (const QPoint edge :
             {QPoint(margin / 2, alt->y() + alt->height() / 2),
              QPoint(content->width() - rightMargin / 2, cancel->y() + cancel->height() / 2)})
            EXPECT_GT(qAlpha(picture.pixel(edge)), 128) << edge.x();
    }
}

// Room is made by halves: for a height of 41 the half is 20, so title and icon rise by 20. The
// buttons drop by 20 less the gap the row already had under the icon, because the view uses that
// gap up; with a gap of 12 they would drop by 8.
TEST(ConfirmSheet, CustomContentViewMakesRoom)
{
    AppFixture f;
    setConfirmationsOff(false);
    auto sheet = KRConfirmOperationController::make(&f.window());
    const QRect title = sheet->titleText()->geometry();
    const QRect icon = sheet->iconView()->geometry();
    const QRect ok = sheet->okButton()->geometry();
    const QRect cancel = sheet->cancelButton()->geometry();
    const int gap = ok.y() - (icon.y() + icon.height());
    auto *view = new QWidget;
    view->resize(50, 41); // odd: half is rounded down
    sheet->setCustomContentView(view);
    EXPECT_EQ(sheet->titleText()->y(), title.y() - 20);
    EXPECT_EQ(sheet->iconView()->y(), icon.y() - 20);
    EXPECT_EQ(sheet->okButton()->y(), ok.y() + 20 - gap);
    EXPECT_EQ(sheet->cancelButton()->y(), cancel.y() + 20 - gap);
    // The sheet's content becomes the view's parent and with that its owner, so the bare `new`
    // above needs no delete.
    EXPECT_EQ(view->parentWidget(), sheet->contentView());
    EXPECT_EQ(view->x(), sheet->iconView()->x());
    // The view reaches from the icon's left edge to Cancel's right edge and ends where the button
    // row starts. Of the size it came with, only the height of 41 is kept for its own sake.
    EXPECT_EQ(view->y() + view->height(), sheet->cancelButton()->y());
    EXPECT_EQ(view->x() + view->width(), cancel.x() + cancel.width());
    EXPECT_EQ(view->height(), 41);
}

// Runs a sheet once for each way out: the three buttons and closing the panel. Closing gives 0,
// the same as Cancel, so a caller never takes it for consent.
TEST(ConfirmSheet, ShowReturnsOnlyAfterAnAnswer)
{
    AppFixture f;
    setConfirmationsOff(false);
    struct Case
    {
        const char *which;
        int answer;
        bool cancelled;
    };
    for (const Case c : {Case{"ok", 1, false},
                         Case{"cancel", 0, true},
                         Case{"alternate", -1, false},
                         Case{"close", 0, true}}) {
        auto sheet = KRConfirmOperationController::make(&f.window());
        // Gives the third button a title so that it shows and can be clicked.
        sheet->setAlternateButtonTitle("Other");
        bool modalWhileShown = false;
        showAndThen(
            *sheet,
            [&] {
                const std::string which = c.which;
                if (which == "ok")
                    click(sheet->okButton());
                else if (which == "cancel")
                    click(sheet->cancelButton());
                else if (which == "alternate")
                    click(sheet->alternateButton());
                else
                    sheet->window()->close();
            },
            [&] {
                // Noted inside the modal run and checked after it, since the panel is hidden by
                // then.
                modalWhileShown = sheet->window()->isVisible()
                                  && QApplication::activeModalWidget() == sheet->window();
            });
        EXPECT_TRUE(modalWhileShown) << c.which;
        EXPECT_FALSE(sheet->isShowing());
        EXPECT_FALSE(sheet->window()->isVisible());
        EXPECT_EQ(sheet->clickedButton(), c.answer) << c.which;
        EXPECT_EQ(sheet->didUserCancel(), c.cancelled) << c.which;
    }
}

// The window gets its size before the sheet is made, and the places are read without showing the
// sheet, so make() must already have laid out both the blur window and the panel.
TEST(ConfirmSheet, PanelCentredAtTheTopOfTheContent)
{
    AppFixture f;
    setConfirmationsOff(false);
    f.window().window()->resize(1000, 700);
    auto sheet = KRConfirmOperationController::make(&f.window());
    QWidget *content = ui::QMBlurExtensions::contentView(f.window().window());
    // The blur window and the panel are placed in screen coordinates, so the content's corner is
    // mapped to the screen before they are compared.
    const QRect area(content->mapToGlobal(QPoint(0, 0)), content->size());
    EXPECT_EQ(sheet->blurWindow()->geometry(), area);
    const QRect panel = sheet->window()->geometry();
    EXPECT_EQ(panel.y(), area.y());
    // One pixel of slack for halves: a panel 501 wide in an area 1000 wide would have to start at
    // 249.5.
    EXPECT_LE(std::abs(panel.center().x() - area.center().x()), 1);
}

namespace {

// A perform composition that only records its state.
class StillComposition : public ui::Composition
{
public:
    // Draws nothing: the test only asks isPaused(), which this class leaves to its base.
    void renderFrame(QPainter &, const QSizeF &, double) override {}
};

} // namespace

// Goes through the same run twice, without and with layer effects. Blur and glow must follow the
// switch, while the perform animation must pause and resume in both passes.
TEST(ConfirmSheet, EffectsBlurAndGlowOnlyWithLayerEffects)
{
    for (bool effects : {false, true}) {
        SideScope side(effects, effects);
        AppFixture f(true);
        setConfirmationsOff(false);
        MainWindowController &w = f.window();
        // A running perform animation, to see it paused while the sheet shows.
        ASSERT_TRUE(w.runEntry(4));
        w.newEntry(4);
        w.selectMedia(f["sda"]);
        ToolController *tool = w.tools()[4];
        const QString qc = tool->performAC()->qcName();
        // A registered composition outlasts a pass of the loop, so the second pass finds the name
        // taken and must not register it again.
        if (!ui::CompositionRegistry::contains(qc))
            ui::CompositionRegistry::registerComposition(
                qc, [] { return std::make_unique<StillComposition>(); });
        tool->performAction();
        ui::KRQCView *view = tool->performAC()->compositionView();

        auto sheet = KRConfirmOperationController::make(&w);
        EXPECT_EQ(bool(sheet->pulseAnimation()), effects);
        // Without effects there is no glow to wait for, so `pulsed` starts as true and the check
        // after the run passes.
        bool blurShown = false, paused = false, pulsed = !effects;
        showAndThen(
            *sheet,
            [&] { click(sheet->okButton()); },
            [&] {
                blurShown = sheet->parentOverlay() && sheet->parentOverlay()->isVisible();
                // With no composition view there is nothing to pause, which counts as paused.
                paused = !view || view->composition()->isPaused();
                if (effects) {
                    // The intensity is animated, so events are pumped until it has passed 0.05.
                    // The upper bound of 0.8 is then checked on whatever value it has reached.
                    pulsed = pumpUntil([&] { return sheet->pulseIntensity() > 0.05; });
                    EXPECT_LE(sheet->pulseIntensity(), 0.8);
                }
            });
        EXPECT_EQ(blurShown, effects);
        EXPECT_TRUE(paused);
        EXPECT_TRUE(pulsed);
        // The overlay goes with the answer, although the sheet object itself still lives.
        EXPECT_FALSE(sheet->parentOverlay());
        if (view) {
            EXPECT_FALSE(view->composition()->isPaused()) << "resumed after the sheet";
        }
        EXPECT_EQ(sheet->clickedButton(), 1);
        tool->cancelDone();
    }
}

// What an X server without a compositing manager shows of a top-level
// window: its pixels, and black wherever a see-through window is clear.
QImage shownWithoutCompositor(QWidget *window)
{
    QImage picture = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    if (!window->testAttribute(Qt::WA_TranslucentBackground))
        return picture;
    QImage onBlack(picture.size(), QImage::Format_ARGB32);
    onBlack.fill(Qt::black);
    QPainter painter(&onBlack);
    painter.drawImage(0, 0, picture);
    return onBlack;
}

TEST(ConfirmSheet, WithoutACompositorTheBlurWindowShowsTheWindowBlurred)
{
    // No compositing manager: a see-through window would show black, so
    // the blur window carries the blurred picture of the main window, with
    // or without layer effects.
    struct Opaque : Side
    {
        // Overrides just this answer; effects and animations still come from the switches of the
        // base.
        bool windowTranslucency() const override { return false; }
    };
    for (bool effects : {false, true}) {
        auto side = std::make_shared<Opaque>();
        side->effects = effects;
        // SideScope builds only the plain side, so this one is put in and taken out by hand. The
        // inner block lets the sheet and the fixture go before the old side returns.
        auto previous = setApplicationSide(side);
        {
            AppFixture f(true);
            setConfirmationsOff(false);
            MainWindowController &w = f.window();
            w.window()->resize(1100, 760);
            // Works off the queued events of the resize first, so the sheet is made over a window
            // that has its final size.
            pumpQueued();
            auto sheet = KRConfirmOperationController::make(&w);
            QImage behind, shown;
            showAndThen(
                *sheet,
                [&] { click(sheet->okButton()); },
                [&] {
                    ASSERT_TRUE(sheet->parentOverlay());
                    EXPECT_TRUE(sheet->parentOverlay()->isVisible());
                    EXPECT_FALSE(sheet->blurWindow()->testAttribute(Qt::WA_TranslucentBackground));
                    QWidget *content = ui::QMBlurExtensions::contentView(w.window());
                    // `behind` is the window's content as it stands, `shown` the picture laid over
                    // it. The blur window covers exactly that area, so a point has the same
                    // coordinates in both.
                    behind = content->grab().toImage();
                    shown = sheet->blurWindow()->grab().toImage();
                    // The picture over the window, the sheet's panel laid
                    // over it as such a screen shows it: its rounded
                    // corners on no plate of black, but on the blurred
                    // window.
                    QImage picture = shownWithoutCompositor(sheet->blurWindow());
                    // Both corners are in screen coordinates; their difference is the panel's
                    // place inside the picture.
                    const QPoint at = sheet->window()->geometry().topLeft()
                                      - sheet->blurWindow()->geometry().topLeft();
                    const QImage panel = shownWithoutCompositor(sheet->window());
                    {
                        // The painter gets a block of its own so that painting has ended before
                        // the pixels are read.
                        QPainter painter(&picture);
                        painter.drawImage(at, panel);
                    }
                    for (const QPoint corner : {QPoint(1, 1),
                                                QPoint(panel.width() - 2, 1),
                                                QPoint(1, panel.height() - 2),
                                                QPoint(panel.width() - 2, panel.height() - 2)}) {
                        // One pixel in from a corner lies in the part the rounding cuts away, so
                        // the colour seen there must come from the blur window.
                        const QColor seen = picture.pixelColor(at + corner);
                        const QColor under = behind.pixelColor(at + corner);
                        // value() is the brightness, the largest of the three colour channels.
                        // Blurring mixes in the neighbours, so the two may differ by less than 60:
                        // 150 over 200 passes, a black corner over 200 does not.
                        EXPECT_LT(std::abs(seen.value() - under.value()), 60)
                            << "corner " << corner.x() << "," << corner.y() << ": "
                            << seen.name().toStdString() << " over " << under.name().toStdString();
                    }
                    // One picture is enough for the gallery, so only the pass without effects
                    // saves it.
                    if (!effects) {
                        const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
                        QDir().mkpath(folder);
                        EXPECT_TRUE(picture.save(folder + "/confirm-sheet-no-compositor.png"));
                    }
                });
            ASSERT_FALSE(shown.isNull());
            // Probes away from the sheet's panel: the window's own colours,
            // softened, never black.
            for (const QPoint p : {QPoint(8, shown.height() - 8),
                                   QPoint(shown.width() - 8, shown.height() / 2),
                                   QPoint(shown.width() / 2, shown.height() - 40)}) {
                const QColor seen = shown.pixelColor(p);
                const QColor under = behind.pixelColor(p);
                // The lower bound is needed beside the difference: over a dark spot of 50 a black
                // pixel would be only 50 off and would pass the second check alone.
                EXPECT_GT(seen.value(), 40) << p.x() << "," << p.y();
                EXPECT_LT(std::abs(seen.value() - under.value()), 60) << p.x() << "," << p.y();
            }
            EXPECT_FALSE(sheet->parentOverlay());
        }
        setApplicationSide(previous);
    }
}

// With animations the content is revealed from the top as the sheet orders
// in and covered from the bottom as it orders out; the blur fades in and
// out. Without layer effects there are no transitions.
TEST(ConfirmSheet, TransitionsRevealTheContentAndFadeTheBlur)
{
    {
        // The plain case has a block of its own, so its window and its side are gone before the
        // animated side is installed.
        SideScope side(false, false);
        AppFixture f(true);
        setConfirmationsOff(false);
        auto sheet = KRConfirmOperationController::make(&f.window());
        EXPECT_FALSE(sheet->orderInTransition());
        EXPECT_FALSE(sheet->orderOutTransition());
    }
    SideScope side(true, true);
    AppFixture f(true);
    setConfirmationsOff(false);
    auto sheet = KRConfirmOperationController::make(&f.window());
    ui::RevealTransition *in = sheet->orderInTransition();
    ui::RevealTransition *out = sheet->orderOutTransition();
    // Both pointers are used from here on, so a missing transition has to end the test.
    ASSERT_TRUE(in && out);
    EXPECT_EQ(in->from(), ui::RevealTransition::From::Top);
    EXPECT_TRUE(in->orderingIn());
    EXPECT_DOUBLE_EQ(in->duration(), 0.1);
    EXPECT_EQ(out->from(), ui::RevealTransition::From::Bottom);
    EXPECT_FALSE(out->orderingIn());
    EXPECT_DOUBLE_EQ(out->duration(), 0.05);
    const int w = sheet->contentView()->width(), h = sheet->contentView()->height();
    // Half way in, the upper half shows; half way out, the lower half is covered.
    EXPECT_EQ(in->visiblePart(0.5), QRect(0, 0, w, h / 2));
    // The two run opposite ways: at 0.0 the reveal shows nothing yet, at 1.0 the cover leaves
    // nothing. Half way, with a content 200 high, both show the top 100.
    EXPECT_EQ(in->visiblePart(0.0).height(), 0);
    EXPECT_EQ(out->visiblePart(0.5), QRect(0, 0, w, h / 2));
    EXPECT_EQ(out->visiblePart(1.0).height(), 0);

    bool overlayShown = false, contentWhole = false;
    // The test's own guarded pointer: it turns null when the widget is deleted, whatever the sheet
    // does with its member.
    QPointer<QWidget> overlay;
    showAndThen(
        *sheet,
        [&] { click(sheet->okButton()); },
        [&] {
            overlay = sheet->parentOverlay();
            overlayShown = overlay && overlay->isVisible();
            // Waits out the reveal inside the modal run. An empty mask means that the widget is
            // not clipped, so a mask left over from the last step of the reveal would fail here.
            contentWhole = pumpUntil([&] { return !in->isRunning(); })
                           && sheet->contentView()->mask().isEmpty()
                           && sheet->contentView()->isVisible();
        });
    EXPECT_TRUE(overlayShown);
    EXPECT_TRUE(contentWhole) << "revealed completely";
    // Nothing pumps events between the return of showWindow() and these checks, so it must itself
    // have waited for the closing transition and the blur's fade.
    EXPECT_FALSE(out->isRunning());
    EXPECT_FALSE(overlay) << "the blur is gone after its fade";
    EXPECT_EQ(sheet->clickedButton(), 1);
}

// Saves pictures of the sheet for a person to look at; the checks only make sure that something
// was drawn and that the files were written. Neither sheet is shown, as rendering the content view
// is enough.
TEST(ConfirmSheet, Gallery)
{
    AppFixture f;
    setConfirmationsOff(false);
    auto sheet = KRConfirmOperationController::make(&f.window());
    sheet->setAlternateButtonTitle("Defrag Without Disk Check");
    sheet->setOKButtonTitle("Check Disk and Defrag");
    // As the Defragment tool asks: its target ahead of the description.
    sheet->setTarget(
        "Continuing will defragment the volume 'Holiday Photos' on the drive 'WD My Passport "
        "25E2'.");
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    QImage picture = ui::test::renderView(sheet->contentView());
    EXPECT_TRUE(picture.save(folder + "/confirm-sheet.png"));
    // Something is drawn behind the texts: the alert background.
    EXPECT_GT(qAlpha(picture.pixel(picture.width() / 2, picture.height() / 2)), 0);

    // A scan's question about a volume with long names: the sheet grows.
    auto scan = KRConfirmOperationController::make(&f.window());
    scan->setOKButtonTitle("Scan");
    scan->setTarget("Continuing will scan the volume 'Family Photos and Videos 2009-2024' on "
                    "the drive 'Western Digital My Passport Ultra 25E2 USB Device'.");
    scan->setMessage(
        "To spare a bad block, Korvane must write data to the drive. This will most likely "
        "result in volume or data corruption if a bad block is found and spared. In addition, "
        "an extended scan may cause corruption if the computer is turned off or a disk error is "
        "encountered during the scan.");
    EXPECT_TRUE(
        ui::test::renderView(scan->contentView()).save(folder + "/confirm-sheet-long-names.png"));
}

// Puts one question three times and answers with another button each time. The tag of that button
// must come back as the engine's answer, and the question's texts must be found on the sheet.
TEST(ConfirmSheet, EnginesAskOnTheSheet)
{
    AppFixture f;
    setConfirmationsOff(false);
    tools::ConfirmationSheet ask = engineConfirmationSheet(&f.window());
    // The values go in by position: warning title, message, default button, alternate button. The
    // checks below depend on that order.
    tools::ConfirmQuestion question{
        "Stop the defragmentation?", "Stopping now is safe.", "Stop", "Keep Going"};
    struct Case
    {
        const char *button;
        int answer;
    };
    for (const Case c : {Case{"ok", 1}, Case{"cancel", 0}, Case{"alternate", -1}}) {
        std::optional<int> answer;
        QString warning, message, ok, alternate;
        // The sheet is made inside the call; answer it once it is up. The
        // timer lives only for this case.
        QTimer poll;
        poll.setInterval(0);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            // No modal widget yet gives an empty list, and the size check below then leaves the
            // work to the next tick.
            auto buttons
                = modal ? modal->findChildren<ui::CellButton *>() : QList<ui::CellButton *>();
            // The text fields (no meta-object of their own: by their C++ type).
            QList<ui::TextField *> fields;
            if (modal)
                for (QWidget *w : modal->findChildren<QWidget *>())
                    if (auto *field = dynamic_cast<ui::TextField *>(w))
                        fields << field;
            // Three buttons, hidden ones included, and the fields for title, warning and
            // description make a complete sheet.
            if (buttons.size() < 3 || fields.size() < 3)
                return;
            poll.stop();
            // A text is noted only when it matches the question, so one that is not on the sheet
            // stays empty and fails the comparison after the run.
            for (ui::TextField *field : fields) {
                if (field->stringValue() == question.warningTitle)
                    warning = field->stringValue();
                if (field->stringValue() == question.message)
                    message = field->stringValue();
            }
            ui::CellButton *target = nullptr;
            // One walk reads both button titles and finds the button to click. The click itself
            // waits until the walk is over, so both titles are noted while the sheet is up.
            for (ui::CellButton *button : buttons) {
                const int tag = button->property("tag").toInt();
                if (tag == 1)
                    ok = button->title();
                if (tag == -1)
                    alternate = button->title();
                if ((tag == 1 && std::string(c.button) == "ok")
                    || (tag == 0 && std::string(c.button) == "cancel")
                    || (tag == -1 && std::string(c.button) == "alternate"))
                    target = button;
            }
            if (target)
                click(target);
        });
        poll.start();
        answer = ask(question);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, c.answer) << c.button;
        EXPECT_EQ(warning, question.warningTitle);
        EXPECT_EQ(message, question.message);
        EXPECT_EQ(ok, "Stop");
        EXPECT_EQ(alternate, "Keep Going");
    }
    setConfirmationsOff(true);
    // The same function as before: the setting is looked at with each question, not when the
    // function was made. No timer runs here, so a sheet that did appear would wait for an answer.
    EXPECT_FALSE(ask(question).has_value()) << "no sheet, no answer";
    // Turned back on because the tests after this one share the setting.
    setConfirmationsOff(false);
}

TEST(ConfirmSheet, AnEnginesTitleGoesToTheSheetAndItsWarningLineShows)
{
    AppFixture f;
    setConfirmationsOff(false);
    tools::ConfirmQuestion question;
    question.title = "Skip Bad Block?";
    question.warningTitle = "Duplication Error";
    question.message = "A possible bad block was found at offset 4096.";
    question.okTitle = "Skip Bad Block";
    question.alternateTitle = "Always Skip Bad Blocks";
    QStringList shown;
    // Picks the alternate button, so the run also shows that -1 comes through as an answer of its
    // own and is not mixed up with a cancel.
    SheetAnswerer answer(KRConfirmOperationController::kAlternateTag, &shown);
    const std::optional<int> clicked = engineConfirmationSheet(&f.window())(question);
    ASSERT_TRUE(clicked.has_value());
    EXPECT_EQ(*clicked, -1);
    // The sheet's title line keeps its own "Warning"; the warning line
    // carries the engine's warning title, not the default warning.
    EXPECT_TRUE(shown.contains("Warning")) << shown.join("|").toStdString();
    EXPECT_TRUE(shown.contains("Duplication Error")) << shown.join("|").toStdString();
    EXPECT_TRUE(shown.contains(question.message));
    EXPECT_FALSE(shown.contains("The operation you are about to perform may cause data loss."));
}

// Goes the whole way from the hook to the answer: the session makes its window, the engines get
// their sheet through it, and both go together. The test never sets the engines' sheet directly.
TEST(ConfirmSheet, TheProgramsEnginesAskOnTheSheetOverItsWindow)
{
    AppFixture f;
    setConfirmationsOff(false);
    // As the program starts: the sheet installed before its session.
    installEngineConfirmationSheet();
    kr::test::TempDir dir;
    auto source = media::FakeDeviceSource::fromPlist(machinePlist(dir.path()));
    ASSERT_TRUE(source.ok());
    tools::ConfirmQuestion question;
    question.warningTitle = "Cancel Defragment?";
    question.message = "No data will be lost, but portions of the volume may still be fragmented.";
    question.okTitle = "Continue Defrag";
    question.alternateTitle = "Stop Now";
    {
        // The hook must be in place by now, because it is what gives the engines their sheet once
        // this session's window is made.
        KorvaneSession session(media::ExtFSMediaController::create(std::move(*source)));
        for (const int tag : {KRConfirmOperationController::kDefaultTag,
                              KRConfirmOperationController::kCancelTag}) {
            // A new list for each pass, so the texts of the first sheet can't satisfy the checks
            // on the second.
            QStringList shown;
            QWidget *over = nullptr;
            SheetAnswerer answer(tag, &shown, &over);
            const std::optional<int> clicked
                = tools::KROperationController::askConfirmation(question);
            // A cancelled question still has an answer, 0, so an empty result can only mean that
            // no sheet was asked.
            ASSERT_TRUE(clicked.has_value()) << "the engine got no sheet";
            EXPECT_EQ(*clicked, tag);
            EXPECT_TRUE(shown.contains("Cancel Defragment?"));
            EXPECT_TRUE(shown.contains(question.message));
            // The sheet belongs to the session's main window.
            EXPECT_EQ(over, session.window().window());
        }
    }
    // The window is gone, and the sheet with it: no question reaches a
    // window that no longer exists.
    EXPECT_FALSE(tools::KROperationController::askConfirmation(question).has_value());
    // The hook outlasts the session, so it is cleared to keep later sessions from installing the
    // sheet.
    KorvaneSession::setWindowHook({});
}
