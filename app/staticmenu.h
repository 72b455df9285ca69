#pragma once

// The static tool arena: a picture of the tools on a flat arc with invisible
// hot spots over them. The first page holds tools 0 to 5 and "More…", the
// second "Back…" and tools 6 to the last. Hovering an entry shows its label
// above it and tells the delegate; a click chooses the tool or turns the
// page. Files dropped on it go to the application's open-files receiver.
// Main thread.

#include "app/menucontroller.h"

#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <vector>

class QLabel;

namespace kr::app {

class StaticMenuController : public QWidget, public MenuController
{
public:
    StaticMenuController();
    ~StaticMenuController() override;

    // MenuController
    QString className() const override { return "StaticMenuController"; }
    void setTools(const std::vector<ToolController *> &tools) override;
    void setDelegate(MenuControllerDelegate *delegate) override { m_delegate = delegate; }
    QWidget *view() const override { return const_cast<StaticMenuController *>(this); }
    void startMenu() override;
    void destroy() override;
    void toolSelected(int index) override;
    void returnToMenuFromTool(ToolController *tool) override;
    void showMainMenu(bool firstPage) override;
    bool viewingMainMenu() const override { return !m_advancedMenu; }
    int mainEntriesCount() const override { return m_mainMenuEntriesCount - 1; }
    int selectedTool() const override { return -1; }
    void setTracking(bool on) override;

    // Hot spots of each page in fractions of the view's size (y-up).
    const std::vector<QRectF> &mainMenuRects() const { return m_mainMenuRects; }
    const std::vector<QRectF> &advancedMenuRects() const { return m_advancedMenuRects; }
    // The installed hot spots in view coordinates (y-up).
    const std::vector<QRectF> &trackingRects() const { return m_trackingRects; }
    int trackingRectsCount() const { return int(m_trackingRects.size()); }
    int indexMouseInRect() const { return m_indexMouseInRect; }
    QLabel *titleField() const { return m_titleField; }
    void setupTrackingRects(bool firstPage);
    void removeTrackingRects();
    void showTitle(int entry);
    void hideTitle();
    void openDraggedFiles(const QStringList &paths);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void prepareTrackingRects();
    void reinstall();
    void trackPointer(const QPointF &viewPoint);
    QPointF toView(const QPointF &widgetPoint) const;
    void mouseEntered(int entry);
    void mouseExited(int entry);
    QImage pageImage() const;

    std::vector<ToolController *> m_tools;
    MenuControllerDelegate *m_delegate = nullptr;
    bool m_advancedMenu = false;
    int m_mainMenuEntriesCount = 7;
    int m_advancedMenuEntriesCount = 0;
    std::vector<QRectF> m_mainMenuRects;
    std::vector<QRectF> m_advancedMenuRects;
    std::vector<QRectF> m_trackingRects;
    std::vector<bool> m_inside;
    bool m_trackingInstalled = false;
    int m_indexMouseInRect = -1;
    QLabel *m_titleField = nullptr;
};

} // namespace kr::app
