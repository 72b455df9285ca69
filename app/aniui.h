#pragma once

// The main window's interface ("AniUI"): the window titled "Korvane" with
// its toolbar, the source list at the left edge (three collapsible sections
// over the drive and volume tables), the container that holds the device
// information panel, the tool views and, at its bottom, the main status bar
// with its two side bars. The builder answers the outlets; the main window
// controller wires them. Main thread.

#include <QPointer>
#include <QWidget>

class QMainWindow;
class QTextBrowser;
class QToolBar;

namespace kr::ui {
class ColorView;
class ImageView;
class KRToolbarViewItem;
class QMCollapsibleList;
class QMProgressSpinner;
class QMSegmentedControl;
class SourceMediaTableView;
class TextField;
class ToolbarPopUpButton;
class CellButton;
} // namespace kr::ui

namespace kr::app {

struct AniUIOutlets
{
    QMainWindow *window = nullptr;
    QWidget *contentView = nullptr;
    QWidget *containerView = nullptr;
    QWidget *deviceListView = nullptr;
    ui::QMCollapsibleList *sourceList = nullptr;
    ui::SourceMediaTableView *driveList = nullptr;
    ui::SourceMediaTableView *volumeList = nullptr;
    QWidget *statusBarMain = nullptr;
    QWidget *statusBarLeft = nullptr;
    QWidget *statusBarRight = nullptr;
    ui::TextField *menuDescription = nullptr;
    ui::ColorView *deviceInfoView = nullptr;
    ui::TextField *deviceName = nullptr;
    ui::ImageView *deviceIcon = nullptr;
    QTextBrowser *deviceDescription = nullptr;
    ui::QMProgressSpinner *deviceSpinner = nullptr;
    QToolBar *toolbar = nullptr;
    ui::CellButton *showAllButton = nullptr;
    ui::QMSegmentedControl *backForwardButton = nullptr;
    ui::ToolbarPopUpButton *toolSelectButton = nullptr;
    QList<ui::KRToolbarViewItem *> toolbarItems;
};

// Builds the window (not shown). Sizes: a content area of 960 by 630 points
// with a status bar of `statusBarHeight` and a source list `listWidth` wide.
AniUIOutlets buildAniUI(double statusBarHeight, double listWidth, double sideBarWidth);

} // namespace kr::app
