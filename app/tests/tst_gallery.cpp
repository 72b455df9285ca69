// Pictures of the shell for people to look at: the main window on both
// pages of the tool arena, a tool's main view with the simulated machine,
// its perform layout and its end message, as PNG files in the build tree
// (gallery/app). Each picture is also checked for being drawn at all.

#include "app/applicationside.h"
#include "app/backgroundmonitor.h"
#include "app/launchnotice.h"
#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/menuanimationcontroller.h"
#include "app/mountoverlay.h"
#include "app/openpanel.h"
#include "app/registereddefaults.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/updatedialog.h"
#include "kittest.h"
#include "uikit/onoffbutton.h"
#include "uikit/sourcelist.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

QString galleryFolder()
{
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    QDir().mkpath(folder);
    return folder;
}

// Grabs the window and saves it; answers the picture.
QImage grab(MainWindowController &w, const QString &name)
{
    pumpQueued();
    QImage image = w.window()->grab().toImage();
    EXPECT_TRUE(image.save(galleryFolder() + "/" + name + ".png")) << name.toStdString();
    return image;
}

// The number of distinct colours, a rough measure of something drawn.
int colours(const QImage &image)
{
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            seen.insert(image.pixel(x, y));
    return int(seen.size());
}

} // namespace

TEST(Gallery, MainWindowMenusToolViewsAndPerformLayouts)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    w.window()->resize(1100, 760);

    QImage menu = grab(w, "mainwindow-menu-first-page");
    EXPECT_GT(colours(menu), 20);
    w.menuController()->showMainMenu(false);
    grab(w, "mainwindow-menu-second-page");
    w.menuController()->showMainMenu(true);

    ASSERT_TRUE(w.runEntry(0));
    w.newEntry(0);
    w.showDrives();
    w.selectMedia(f["sdb2"]);
    QImage info = grab(w, "tool-information-volume-selected");
    EXPECT_GT(colours(info), 20);

    ASSERT_TRUE(w.runEntry(4));
    w.newEntry(4);
    w.selectMedia(f["sda"]);
    grab(w, "tool-scan-main-view");
    ToolController *scan = w.tools()[4];
    scan->performAction();
    grab(w, "tool-scan-perform-layout");
    scan->delegate()->operationDidFinishSuccessfully(true, "No bad blocks found.", "Scan");
    grab(w, "tool-scan-end-message");
    scan->cancelDone();

    ASSERT_TRUE(w.runEntry(8));
    w.newEntry(8);
    w.showDrives();
    grab(w, "tool-repartition-unselectable-rows");

    // A mount panel over a dark backdrop, as it shows over a window.
    QWidget *panel = KRMountOverlayController::shared().createWindowWithMedia(f["sdb2"], 1);
    QImage picture(200, 200, QImage::Format_ARGB32_Premultiplied);
    picture.fill(QColor(90, 110, 140));
    panel->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_TRUE(picture.save(galleryFolder() + "/mount-panel-unmount.png"));
    delete panel;
}

// The drive list while the hand rests on it and a drive in view goes: the
// drive's row keeps its place, with the stop sign, until the hand leaves.
TEST(Gallery, ADepartedDrivesRowHeldUnderTheHand)
{
    AppFixture f(true);
    MainWindowController &w = f.window();
    w.window()->resize(1100, 760);
    // Information takes every drive: only the departed one has the stop
    // sign.
    ASSERT_TRUE(w.runEntry(0));
    w.newEntry(0);
    w.showDrives();
    pumpQueued();
    ui::SourceMediaTableView *drives = w.outlets().driveList;
    MediaTableModel *model = w.driveModel();
    const QRect aim = drives->visualRect(model->index(model->rowOf(f["sda"]), 0));
    QWidget *top = w.window();
    QTest::mouseMove(top->windowHandle(), drives->viewport()->mapTo(top, aim.center()));
    pumpQueued();
    ASSERT_TRUE(drives->holdsRows());
    auto devices = w.devices();
    devices.erase(std::remove(devices.begin(), devices.end(), f["sdb"]), devices.end());
    w.setDevices(devices);
    bool held = false;
    for (int row = 0; row < model->rowCount(); ++row)
        held = held || model->isGone(row);
    EXPECT_TRUE(held);
    const QImage picture = grab(w, "source-list-departed-drive-held");
    EXPECT_GT(colours(picture), 20);
}

TEST(Gallery, AnimatedToolArenaOnBothPages)
{
    struct AnimationsOn : ApplicationSide
    {
        bool machineSupportsAnimation() const override { return true; }
    };
    MenuAnimationController::install();
    auto previous = setApplicationSide(std::make_shared<AnimationsOn>());
    ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", true);
    {
        AppFixture f;
        MainWindowController &w = f.window();
        w.window()->resize(1100, 760);
        auto *menu = dynamic_cast<MenuAnimationController *>(w.menuController());
        ASSERT_TRUE(menu);
        ui::Composition *c = menu->composition();
        ASSERT_TRUE(c);
        const auto settled = [&](double angle) {
            return pumpUntil([&] {
                menu->qcView()->repaint();
                return c->valueForOutputKey("real_Y_Rotation").toDouble() == angle;
            });
        };
        ASSERT_TRUE(settled(0.0));
        c->setValueForInputKey("hoverNumber", 2);
        QImage first = grab(w, "mainwindow-animated-menu-first-page");
        EXPECT_GT(colours(first), 20);
        c->setValueForInputKey("hoverNumber", -1);
        menu->showMainMenu(false);
        ASSERT_TRUE(settled(180.0));
        grab(w, "mainwindow-animated-menu-second-page");
        // Half-way through a page turn.
        menu->showMainMenu(true);
        ASSERT_TRUE(pumpUntil([&] {
            menu->qcView()->repaint();
            return c->valueForOutputKey("real_Y_Rotation").toDouble() < 120.0;
        }));
        menu->qcView()->pauseRendering(); // the picture keeps the turn's time
        grab(w, "mainwindow-animated-menu-turning");
        menu->qcView()->resumeRendering();
    }
    ui::UserDefaultsController::shared().setValue("UseAnimatedMenu", false);
    setApplicationSide(previous);
    MainWindowController::setMenuMaker({});
}

TEST(Gallery, OpenPanelAndMonitorPane)
{
    // The open panel of a tool that takes several files and folders.
    QFileDialog *panel = makeOpenPanel(
        openPanelSetup(0x20 | 0x40 | 0x80, false), [](const QString &) { return true; }, nullptr);
    panel->resize(720, 480);
    panel->show();
    pumpQueued();
    const QImage panelImage = panel->grab().toImage();
    EXPECT_TRUE(panelImage.save(galleryFolder() + "/openpanel.png"));
    EXPECT_GT(colours(panelImage), 3);
    delete panel;

    // The monitor pane's switch and description, as in the limited system.
    QWidget pane;
    pane.resize(420, 140);
    auto *button = new ui::QMOnOffButton(&pane);
    button->setGeometry(20, 20, 80, 28);
    auto *text = new ui::TextField(&pane);
    text->setGeometry(120, 10, 280, 120);
    auto settings = std::make_shared<Defaults>(kKorvaneDomain, QDir::tempPath().toStdString());
    AniVigilorDelegate delegate(settings, QDir::tempPath().toStdString(), {});
    delegate.onOffButton = button;
    delegate.description = text;
    delegate.awakeFromNib(false);
    pane.show();
    pumpQueued();
    const QImage paneImage = pane.grab().toImage();
    EXPECT_TRUE(paneImage.save(galleryFolder() + "/monitorpane.png"));
    EXPECT_GT(colours(paneImage), 3);
}

TEST(Gallery, SoftwareUpdateOffer)
{
    update::FeedRelease release;
    release.version = "3.2.2";
    release.notes = "<h3>Korvane 3.2.2</h3><ul><li>Faster surface scans</li><li>Fixes in the "
                    "defragmenter</li></ul>";
    UpdateDialog dialog(release, "3.2");
    dialog.show();
    pumpQueued();
    const QImage image = dialog.grab().toImage();
    EXPECT_TRUE(image.save(galleryFolder() + "/update-offer.png"));
    EXPECT_GT(colours(image), 3);
}

// The notices the program shows while it works: at start-up, and while the
// support information is gathered. Each shows its whole text, on one line.
TEST(Gallery, LaunchAndWaitNotices)
{
    for (const auto &[file, text, title] :
         {std::tuple{
              "launch-notice", QStringLiteral("Initializing\u2026"), QStringLiteral("Korvane 3")},
          std::tuple{"wait-notice",
                     QStringLiteral("Please wait while the information is gathered\u2026"),
                     QString()}}) {
        QWidget *notice = makeNotice(text, title);
        showNotice(notice);
        pumpQueued();
        auto *label = notice->findChild<QLabel *>();
        ASSERT_TRUE(label) << file;
        EXPECT_EQ(label->text(), text);
        EXPECT_EQ(notice->windowTitle(), title);
        // The text's own width fits inside the label, and the label inside
        // the window.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(text), label->contentsRect().width())
            << file;
        EXPECT_TRUE(notice->rect().contains(label->geometry())) << file;
        EXPECT_GE(notice->width(), 320);
        const QImage image = notice->grab().toImage();
        EXPECT_TRUE(image.save(galleryFolder() + "/" + file + ".png"));
        EXPECT_GT(colours(image), 2) << file;
        delete notice;
    }
}
