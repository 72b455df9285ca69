/*
 * Creates the main window's widget tree and hands back plain pointers to its parts; it connects no
 * signals and shows nothing. The window owns the content view, which holds the source list at the
 * left and the container with the status bar beside it. The two tables, the description field and
 * the device panel come out without a parent, for the caller to place. Frames are worked out once
 * from the sizes passed in, and the resize masks carry the layout through later changes.
 */
#include "app/aniui.h"

#include "app/autoresize.h"
#include "app/tooltable.h"
#include "uikit/collapsiblelist.h"
#include "uikit/colorview.h"
#include "uikit/imagebuttons.h"
#include "uikit/imageview.h"
#include "uikit/kitview.h"
#include "uikit/popupbuttons.h"
#include "uikit/progressspinner.h"
#include "uikit/segmentedcontrol.h"
#include "uikit/sourcelist.h"
#include "uikit/textfield.h"

#include <QHeaderView>
#include <QMainWindow>
#include <QTextBrowser>
#include <QToolBar>

namespace kr::app {

namespace {

constexpr double kContentWidth = 960;
// The 128 point icon with a margin of 20 above and below: 20 + 128 + 20 = 168.
constexpr double kDeviceInfoHeight = 168;

// Makes a table that looks like a plain list: no headers, grid or frame, one whole row chosen at a
// time. It has no parent, so whoever takes the outlet must put it into a widget or delete it.
ui::SourceMediaTableView *mediaTable(const char *name)
{
    auto *table = new ui::SourceMediaTableView;
    table->setObjectName(name);
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    // With the header hidden the user can't drag a column wider, so the last one fills the width
    // by itself.
    table->horizontalHeader()->setStretchLastSection(true);
    table->setShowGrid(false);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Tab leaves the list: it never moves the chosen medium along it.
    table->setTabKeyNavigation(false);
    // The vertical header sets the row height even while it is hidden.
    table->verticalHeader()->setDefaultSectionSize(120);
    table->setFrameShape(QFrame::NoFrame);
    return table;
}

} // namespace

AniUIOutlets buildAniUI(double statusBarHeight, double listWidth, double sideBarWidth)
{
    AniUIOutlets o;
    const double W = kContentWidth;
    // A 16 : 9 area with the status bar added below: 960 * 9 / 16 = 540, and a bar of 90 makes it
    // 630.
    const double H = (kContentWidth * 9.0 / 16.0) + statusBarHeight;

    o.window = new QMainWindow;
    o.window->setWindowTitle("Korvane");
    o.window->setObjectName("KRMainWindow");
    o.contentView = new QWidget;
    o.contentView->setObjectName("contentView");
    o.contentView->resize(int(W), int(H));
    o.contentView->setAutoFillBackground(true);
    o.window->setCentralWidget(o.contentView);

    // Source list at the left edge.
    o.deviceListView = new QWidget(o.contentView);
    o.deviceListView->setObjectName("deviceListView");
    ui::setFrame(o.deviceListView, QRectF(0, 0, listWidth, H));
    setResizeMask(o.deviceListView, Resize::Height | Resize::RightMargin);
    o.sourceList = new ui::QMCollapsibleList(o.deviceListView);
    ui::setFrame(o.sourceList, QRectF(0, 0, listWidth, H));
    setResizeMask(o.sourceList, Resize::Height);
    o.driveList = mediaTable("driveList");
    o.volumeList = mediaTable("volumeList");

    // The container right of the list.
    o.containerView = new QWidget(o.contentView);
    o.containerView->setObjectName("containerView");
    ui::setFrame(o.containerView, QRectF(listWidth, 0, W - listWidth, H));
    setResizeMask(o.containerView, Resize::Width | Resize::Height);
    const double Cw = W - listWidth;

    o.statusBarMain = new ui::QMStatusBarMidView(o.containerView);
    o.statusBarMain->setObjectName("statusBarMain");
    // Frames count y from the bottom, so 0 puts the bar at the container's lower edge and the
    // flexible top margin keeps it there.
    ui::setFrame(o.statusBarMain, QRectF(0, 0, Cw, statusBarHeight));
    setResizeMask(o.statusBarMain, Resize::Width | Resize::TopMargin);
    o.statusBarLeft = new ui::QMStatusBarLeftSideView(o.statusBarMain);
    o.statusBarLeft->setObjectName("statusBarLeft");
    // Only the last 25 points lie inside the bar; the parent clips the rest. With a width of 200
    // the frame runs from -175 to 25. The right side bar mirrors this from Cw - 25.
    ui::setFrame(o.statusBarLeft, QRectF(25 - sideBarWidth, 0, sideBarWidth, statusBarHeight));
    setResizeMask(o.statusBarLeft, Resize::RightMargin);
    o.statusBarRight = new ui::QMStatusBarRightSideView(o.statusBarMain);
    o.statusBarRight->setObjectName("statusBarRight");
    ui::setFrame(o.statusBarRight, QRectF(Cw - 25, 0, sideBarWidth, statusBarHeight));
    setResizeMask(o.statusBarRight, Resize::LeftMargin);

    o.menuDescription = new ui::TextField;
    o.menuDescription->setObjectName("menuDescription");
    o.menuDescription->resize(int(Cw - 90), int(statusBarHeight - 20));
    // Descriptions run over several lines of the status bar.
    o.menuDescription->setWraps(true);
    o.menuDescription->setTruncatesLastVisibleLine(true);

    // The device information panel (put in place by the tools).
    o.deviceInfoView = new ui::ColorView;
    o.deviceInfoView->setObjectName("deviceInfoView");
    o.deviceInfoView->resize(int(Cw), int(kDeviceInfoHeight));
    setResizeMask(o.deviceInfoView, Resize::Width | Resize::BottomMargin);
    o.deviceIcon = new ui::ImageView(o.deviceInfoView);
    o.deviceIcon->setObjectName("deviceIcon");
    ui::setFrame(o.deviceIcon, QRectF(20, 20, 128, 128));
    o.deviceName = new ui::TextField(o.deviceInfoView);
    o.deviceName->setObjectName("deviceName");
    // Text starts 12 points right of the icon (20 + 128 + 12 = 160). The name ends at Cw - 60,
    // which leaves 16 points before the spinner at Cw - 44.
    ui::setFrame(o.deviceName, QRectF(160, 120, Cw - 220, 32));
    setResizeMask(o.deviceName, Resize::Width);
    o.deviceDescription = new QTextBrowser(o.deviceInfoView);
    o.deviceDescription->setObjectName("deviceDescription");
    o.deviceDescription->setFrameShape(QFrame::NoFrame);
    ui::setFrame(o.deviceDescription, QRectF(160, 10, Cw - 180, 106));
    setResizeMask(o.deviceDescription, Resize::Width);
    o.deviceSpinner = new ui::QMProgressSpinner(o.deviceInfoView);
    o.deviceSpinner->setObjectName("deviceSpinner");
    ui::setFrame(o.deviceSpinner, QRectF(Cw - 44, 128, 24, 24));
    setResizeMask(o.deviceSpinner, Resize::LeftMargin);
    o.deviceSpinner->hide(); // shown by the panes while they work

    // The toolbar: back/forward, back to the main menu, a flexible space and
    // the tool pop-up.
    o.toolbar = new QToolBar(o.window);
    o.toolbar->setObjectName("mainToolbar");
    o.toolbar->setMovable(false);
    o.toolbar->setFloatable(false);
    o.toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // Takes the toolbar out of the window's context menu, where the user could otherwise hide it.
    o.toolbar->toggleViewAction()->setVisible(false);
    o.window->addToolBar(Qt::TopToolBarArea, o.toolbar);
    o.backForwardButton = new ui::QMITSegmentedControl;
    o.backForwardButton->setObjectName("Back/Forward");
    o.backForwardButton->resize(60, 24);
    o.backForwardButton->setFixedSize(60, 24);
    o.showAllButton = new ui::GradientButton;
    o.showAllButton->setObjectName("Back to Main Menu");
    o.showAllButton->setTitle(localized("Main Menu"));
    o.showAllButton->setFixedSize(90, 24);
    o.toolSelectButton = new ui::ToolbarPopUpButton;
    o.toolSelectButton->setObjectName("Select a Tool");
    o.toolSelectButton->setFixedSize(170, 24);
    o.toolbar->addWidget(o.backForwardButton);
    o.toolbar->addWidget(o.showAllButton);
    auto *space = new QWidget;
    space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    o.toolbar->addWidget(space);
    o.toolbar->addWidget(o.toolSelectButton);
    // The casts give the list one element type, since the buttons have different classes.
    // toolbarItems follows their order in the toolbar.
    for (QWidget *view : {static_cast<QWidget *>(o.backForwardButton),
                          static_cast<QWidget *>(o.showAllButton),
                          static_cast<QWidget *>(o.toolSelectButton)})
        o.toolbarItems.append(new ui::KRToolbarViewItem(view, o.window));

    // Asked only now that the buttons are in, because the hint depends on the toolbar's contents.
    // Adding it leaves the content view its full height H below the toolbar.
    o.window->resize(int(W), int(H) + o.toolbar->sizeHint().height());
    return o;
}

} // namespace kr::app
