/*
 * Shows a two-page picture menu and turns pointer movement, clicks and dropped files into calls to
 * the delegate or the application. setTools must come first, as it works out each page's hot
 * rectangles as fractions of the view; setupTrackingRects scales them to the current size, again
 * after a resize, move or show. Pointer events run through trackPointer, which keeps the entry
 * under the mouse in m_indexMouseInRect, and a release acts on that entry. Rectangles and pointer
 * positions are compared with y growing upwards, unlike Qt's own.
 */
#include "app/staticmenu.h"

#include "app/toolcontroller.h"
#include "app/tooltable.h"
#include "platform/delayedcalls.h"
#include "uikit/bundleart.h"
#include "uikit/kitservices.h"
#include "uikit/kitview.h"
#include "uikit/openfilesreceiver.h"

#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include <cmath>

namespace kr::app {

StaticMenuController::StaticMenuController()
{
    resize(100, 100);
    // Hovering depends on this: without it Qt sends move events only while a button is held.
    setMouseTracking(true);
    setAcceptDrops(true);
    // The label has no parent until showTitle adopts it, and hideTitle releases it again.
    m_titleField = new QLabel;
    m_titleField->resize(200, 23);
    m_titleField->setAlignment(Qt::AlignCenter);
    QPalette p = m_titleField->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgbF(0.0f, 0.424f, 1.0f, 1.0f));
    m_titleField->setPalette(p);
    // The label may lie over an entry; letting mouse events through keeps it from taking the
    // pointer away from the view.
    m_titleField->setAttribute(Qt::WA_TransparentForMouseEvents);
}

StaticMenuController::~StaticMenuController()
{
    DelayedCalls::main().cancelAll(this);
    removeTrackingRects();
    // While the title is shown, the label is a child and Qt deletes it with this widget; otherwise
    // it must be deleted here.
    if (!m_titleField->parent())
        delete m_titleField;
}

void StaticMenuController::setTools(const std::vector<ToolController *> &tools)
{
    m_tools = tools;
    m_mainMenuEntriesCount = 7;
    // The first page has six tools and More; the second has Back and the remaining tools, size - 6
    // + 1 entries. Ten tools give five entries: Back and tools 6 to 9.
    m_advancedMenuEntriesCount = int(tools.size()) - 5;
    prepareTrackingRects();
}

void StaticMenuController::prepareTrackingRects()
{
    m_mainMenuRects = ui::arenaEntryFractions(m_mainMenuEntriesCount, true);
    // Fewer than five tools make the count negative, hence the lower bound.
    m_advancedMenuRects = ui::arenaEntryFractions(std::max(m_advancedMenuEntriesCount, 0), false);
}

QPointF StaticMenuController::toView(const QPointF &p) const
{
    // Converts from Qt's coordinates, with y growing down, to those of the rectangles.
    return QPointF(p.x(), height() - p.y());
}

void StaticMenuController::setupTrackingRects(bool firstPage)
{
    removeTrackingRects();
    hideTitle();
    const std::vector<QRectF> &fractions = firstPage ? m_mainMenuRects : m_advancedMenuRects;
    const double W = width();
    const double H = height();
    // Entries are seeded with the pointer's present position, so one that already contains it
    // sends no entered event. It answers only after the pointer has left and come back.
    const QPointF mouse = toView(mapFromGlobal(ui::cursorPosition()));
    m_trackingRects.clear();
    m_inside.clear();
    for (const QRectF &f : fractions) {
        QRectF r(f.x() * W, f.y() * H, f.width() * W, f.height() * H);
        // Left and bottom edges belong to the rectangle, right and top do not, so two that touch
        // never both contain a point. trackPointer must use the same test.
        const bool inside = r.x() <= mouse.x() && mouse.x() < r.x() + r.width()
                            && r.y() <= mouse.y() && mouse.y() < r.y() + r.height();
        m_trackingRects.push_back(r);
        m_inside.push_back(inside);
    }
    m_trackingInstalled = true;
    setFocus();
    QFont font = QWidget::font();
    // Title sizes follow the view's width: 1000 gives a 20-point font and a 200 by 24 label. The
    // minimum is there because Qt needs a point size above 0.
    font.setPointSizeF(std::max(1.0, W / 50.0));
    m_titleField->setFont(font);
    m_titleField->resize(int(W / 5), int(W / 45 + 2));
    m_indexMouseInRect = -1;
}

void StaticMenuController::removeTrackingRects()
{
    // A repeated call does nothing, so callers need not check whether tracking is on.
    if (!m_trackingInstalled)
        return;
    m_indexMouseInRect = -1;
    m_trackingRects.clear();
    m_inside.clear();
    m_trackingInstalled = false;
}

void StaticMenuController::reinstall()
{
    removeTrackingRects();
    // A detached menu gets no rectangles back, for example when it is resized after destroy.
    if (parentWidget() && window())
        setupTrackingRects(!m_advancedMenu);
}

void StaticMenuController::showTitle(int entry)
{
    if (m_titleField->parentWidget() == this)
        hideTitle();
    if (entry < 0 || size_t(entry) >= m_trackingRects.size())
        return;
    const QRectF r = m_trackingRects[size_t(entry)];
    const double fw = m_titleField->width();
    // Centred over the entry, 10 above its top edge. For x 100, width 60 and a 200-wide title, x
    // becomes 100 + (60 - 200) / 2 = 30.
    const QRectF frame(
        r.x() + (r.width() - fw) / 2, r.y() + r.height() + 10, fw, m_titleField->height());
    QString text;
    int code;
    if (m_advancedMenu) {
        if (entry == 0) {
            text = localized("Back") + QChar(0x2026);
            code = kMenuBack;
        } else {
            // Entry 1 of the second page is tool 1 + 7 - 2 = 6, the first one not on the main
            // page. The same sum is used in paintEvent and mouseReleaseEvent and must stay equal
            // there.
            code = entry + m_mainMenuEntriesCount - 2;
            text = size_t(code) < m_tools.size() ? m_tools[size_t(code)]->title() : QString();
        }
    } else if (entry >= m_mainMenuEntriesCount - 1) {
        text = localized("More") + QChar(0x2026);
        code = kMenuMore;
    } else {
        code = entry;
        // An index past the end of the tools gives an empty title, but the delegate still receives
        // the code.
        text = size_t(code) < m_tools.size() ? m_tools[size_t(code)]->title() : QString();
    }
    m_titleField->setText(text);
    if (m_delegate)
        m_delegate->menuControllerDidHoverTool(this, code);
    m_titleField->setParent(this);
    ui::setFrame(m_titleField, frame);
    // Qt hides a widget when its parent changes, so show must come after setParent.
    m_titleField->show();
    update();
}

void StaticMenuController::hideTitle()
{
    if (m_titleField->parentWidget()) {
        m_titleField->hide();
        m_titleField->setParent(nullptr);
    }
    // Sent even when no title was up, so the delegate can get this call several times in a row.
    if (m_delegate)
        m_delegate->menuControllerDidShowMenu(this);
}

void StaticMenuController::mouseEntered(int entry)
{
    if (!hasFocus())
        setFocus();
    showTitle(entry);
    m_indexMouseInRect = entry;
}

void StaticMenuController::mouseExited(int)
{
    m_indexMouseInRect = -1;
    hideTitle();
}

void StaticMenuController::trackPointer(const QPointF &p)
{
    if (!m_trackingInstalled)
        return;
    // Exits before entries, as the window system reports them.
    std::vector<int> entered;
    for (size_t i = 0; i < m_trackingRects.size(); ++i) {
        const QRectF &r = m_trackingRects[i];
        const bool inside = r.x() <= p.x() && p.x() < r.x() + r.width() && r.y() <= p.y()
                            && p.y() < r.y() + r.height();
        // Only a change of state counts; moving about within an entry sends nothing.
        if (inside == m_inside[i])
            continue;
        m_inside[i] = inside;
        if (inside)
            entered.push_back(int(i));
        else
            mouseExited(int(i));
    }
    // Going straight from entry 2 to entry 3 first hides title 2, then shows title 3. The other
    // way round, the exit would hide the new title and reset the index to -1.
    for (int i : entered)
        mouseEntered(i);
}

void StaticMenuController::startMenu()
{
    if (m_delegate)
        m_delegate->menuControllerWillStart(this);
    showMainMenu(true);
}

void StaticMenuController::destroy()
{
    removeTrackingRects();
    hide();
    // Detaches the widget without deleting it.
    setParent(nullptr);
}

void StaticMenuController::toolSelected(int index)
{
    // The delegate hears of the choice while the menu is still in place, and is asked to run the
    // tool only once the menu is hidden and detached.
    if (m_delegate)
        m_delegate->menuControllerDidSelectTool(this, index);
    removeTrackingRects();
    hide();
    setParent(nullptr);
    if (m_delegate)
        m_delegate->menuControllerShouldRunTool(this, index);
}

void StaticMenuController::returnToMenuFromTool(ToolController *tool)
{
    // The menu starts while the tool is still there; the tool, which may be null, is removed
    // afterwards.
    startMenu();
    if (tool)
        tool->remove();
}

void StaticMenuController::showMainMenu(bool firstPage)
{
    // Page flag and rectangles must change together, because showTitle and mouseReleaseEvent read
    // an entry's number according to this flag.
    m_advancedMenu = !firstPage;
    update();
    setupTrackingRects(firstPage);
}

void StaticMenuController::setTracking(bool on)
{
    if (on)
        setupTrackingRects(!m_advancedMenu);
    else
        removeTrackingRects();
}

QImage StaticMenuController::pageImage() const
{
    return ui::kitImageNamed(m_advancedMenu ? "AdvancedMenu.jpg" : "MainMenu.jpg");
}

void StaticMenuController::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QImage image = pageImage();
    if (image.isNull()) {
        // Without the page's picture: the stage drawn here, with the tools'
        // own icons at the hot spots.
        std::vector<QImage> icons;
        const int entries = m_advancedMenu ? m_advancedMenuEntriesCount : m_mainMenuEntriesCount;
        for (int i = 0; i < entries; ++i) {
            // -1 stands for the entry that is no tool: Back comes first on the second page, More
            // last on the main one.
            int tool;
            if (m_advancedMenu)
                tool = i == 0 ? -1 : i + m_mainMenuEntriesCount - 2;
            else
                tool = i >= m_mainMenuEntriesCount - 1 ? -1 : i;
            if (tool < 0)
                icons.push_back(ui::kitImageNamed(m_advancedMenu ? "back" : "more"));
            else if (size_t(tool) < m_tools.size())
                icons.push_back(m_tools[size_t(tool)]->icon());
            else
                icons.push_back(QImage());
        }
        image = ui::drawnArenaPage(size(), !m_advancedMenu, icons);
    }
    p.drawImage(rect(), image);
}

void StaticMenuController::resizeEvent(QResizeEvent *)
{
    reinstall();
}

void StaticMenuController::moveEvent(QMoveEvent *)
{
    // A move changes where the pointer lies relative to the entries, even though their size stays
    // the same.
    reinstall();
}

void StaticMenuController::showEvent(QShowEvent *)
{
    reinstall();
}

void StaticMenuController::mouseMoveEvent(QMouseEvent *event)
{
    trackPointer(toView(event->position()));
}

void StaticMenuController::mousePressEvent(QMouseEvent *event)
{
    trackPointer(toView(event->position()));
}

void StaticMenuController::mouseReleaseEvent(QMouseEvent *event)
{
    // Tracking the release point first means that a press on one entry, dragged off and released
    // outside, selects nothing.
    trackPointer(toView(event->position()));
    if (m_indexMouseInRect < 0)
        return;
    const int entry = m_indexMouseInRect;
    if (m_advancedMenu) {
        if (entry == 0)
            showMainMenu(true);
        else
            toolSelected(entry + m_mainMenuEntriesCount - 2);
    } else {
        if (entry == m_mainMenuEntriesCount - 1)
            showMainMenu(false);
        else
            toolSelected(entry);
    }
}

void StaticMenuController::leaveEvent(QEvent *)
{
    // A point far outside the view lies in no rectangle, so an entry still marked as entered gets
    // its exit and the title goes.
    trackPointer(QPointF(-1e9, -1e9));
}

void StaticMenuController::dragEnterEvent(QDragEnterEvent *event)
{
    // Entries stop answering while a drag is over the view. Any drag is accepted here; its content
    // is examined only in dropEvent.
    setTracking(false);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void StaticMenuController::dragMoveEvent(QDragMoveEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void StaticMenuController::dragLeaveEvent(QDragLeaveEvent *)
{
    setTracking(true);
}

void StaticMenuController::dropEvent(QDropEvent *event)
{
    QStringList paths;
    // URLs that are not local files are skipped, so a drop of web links alone ends up as an empty
    // list.
    if (event->mimeData()->hasUrls())
        for (const QUrl &url : event->mimeData()->urls())
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
    if (paths.isEmpty()) {
        // Nothing to open: the arena answers the pointer again.
        setTracking(true);
        event->ignore();
        return;
    }
    // Opening waits for a later call, so the drop event is answered first. The paths are copied
    // into the call, and the guarded pointer turns it into nothing if the menu has been deleted by
    // then.
    QPointer<StaticMenuController> self(this);
    DelayedCalls::main().perform(this, "openDraggedFiles:", 0.0, [self, paths] {
        if (self)
            self->openDraggedFiles(paths);
    });
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void StaticMenuController::openDraggedFiles(const QStringList &paths)
{
    // With no receiver the paths go nowhere, and tracking comes back on if the menu still has a
    // parent.
    if (ui::OpenFilesReceiver *receiver = ui::applicationOpenFilesReceiver())
        receiver->applicationOpenFiles(paths);
    // A drop the application refuses (a volume, a system file, a sheet up)
    // reaches no tool and the arena stays: it answers the pointer again. One
    // it takes goes on to the window, which then takes the arena down or
    // switches tracking off and on around its own question.
    if (parentWidget())
        setTracking(true);
}

} // namespace kr::app
