/*
 * Asks the user which tool should take a set of paths and hands that tool back to the caller
 * synchronously. The paths become a bit mask, the candidate tools are filtered by it, and the view
 * builds a button for every tool that passes. A click, the close button or Escape leaves the view
 * as one signal, chosen, with null meaning no tool. The chooser turns that signal into a return
 * value by spinning nested event loops, so other slots can run before runModalForPaths returns.
 * Its state lives in one shared instance that handles a single run at a time.
 */
#include "app/tools/chooser/fileoperationchooser.h"

#include "app/localized.h"
#include "app/toolcontroller.h"
#include "app/toolhost.h"
#include "app/tooltable.h"
#include "framework/gui/itemicons.h"
#include "framework/gui/productgui.h"

#include <QApplication>
#include <QEnterEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QShortcut>
#include <QTimer>

#include <algorithm>

namespace kr::app {

namespace {

constexpr double kCellWidth = 128;
constexpr double kCellHeight = 160;
// 128 for the cell plus a gap of 10.
constexpr double kCellPitch = 138;
constexpr double kRowHeight = 170;
constexpr double kQuestionHeight = 24;
const QColor kLightColor(230, 232, 250);
constexpr double kLightBrightness = 2.0;
// Multiplied with the brightness and doubled in paintEvent, this gives the light a peak alpha of
// 2.0 x 0.12 x 2 = 0.48.
constexpr double kLightConcentration = 0.12;

// Several paths are not inspected one by one: two plain files also demand the folder bit. An empty
// list, or a single path that does not exist, falls through to the file bit.
uint32_t requiredMask(const QStringList &paths)
{
    if (paths.size() > 1)
        return DeviceMask::Files | DeviceMask::MultipleItems | DeviceMask::Folders;
    if (!paths.isEmpty() && QFileInfo(paths.front()).isDir())
        return DeviceMask::Folders;
    return DeviceMask::Files;
}

// Lets the event loop run for a moment (the panel's transitions).
void waitInEventLoop(int milliseconds)
{
    // User input is still delivered during the wait, so callers must expect their state to have
    // changed when it returns.
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

QFont titleFont()
{
    QFont font = QApplication::font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    return font;
}

} // namespace

// All required bits must be present, not just one. Several items need 0x20 | 0x40 | 0x80 = 0xE0,
// so a tool with 0xA0 is left out although it would be offered for a single file or a single
// folder. Null candidates are dropped, which lets the cells use their tool unchecked.
std::vector<ToolController *> offeredTools(const QStringList &paths,
                                           const std::vector<ToolController *> &candidates)
{
    const uint32_t required = requiredMask(paths);
    std::vector<ToolController *> offered;
    for (ToolController *tool : candidates) {
        // The disabled bit is not consulted: only the accepted-item bits.
        if (tool && (tool->deviceMask() & required) == required)
            offered.push_back(tool);
    }
    return offered;
}

// The count is tested first, so a mix of files and folders is also called "files"; an empty list
// gets the singular file question.
QString chooserQuestion(const QStringList &paths)
{
    if (paths.size() > 1)
        return localized("What would you like to do with the files?");
    if (requiredMask(paths) == DeviceMask::Folders)
        return localized("What would you like to do with the folder?");
    return localized("What would you like to do with the file?");
}

// --- The cells -----------------------------------------------------------------

KRFileOperationCell::KRFileOperationCell(ToolController *tool, bool effects, QWidget *parent)
    : QAbstractButton(parent)
    , m_tool(tool)
    , m_effects(effects)
{
    // The tool is borrowed, not owned: it must be non-null here and outlive the cell, because
    // painting reads its icon again.
    setFixedSize(int(kCellWidth), int(kCellHeight));
    setToolTip(tool->description());
    setText(tool->title());
    setCursor(Qt::PointingHandCursor);
}

void KRFileOperationCell::setLit(bool lit)
{
    // One pointer entry can arrive as both Enter and HoverEnter; the second changes nothing and
    // costs no repaint.
    if (m_lit == lit)
        return;
    m_lit = lit;
    update();
}

void KRFileOperationCell::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    // With effects the background stays unpainted, so the view's own dark panel shows through.
    if (!m_effects)
        p.fillRect(bounds, QColor(0, 0, 0, 204));
    if (isDown())
        p.fillRect(bounds, QColor(255, 255, 255, 40));
    const QImage &icon = m_tool->icon();
    if (!icon.isNull())
        p.drawImage(QRectF(0, 0, kCellWidth, kCellWidth), icon);
    p.setFont(titleFont());
    p.setPen(QColor(255, 255, 255));
    // The strip left under the square icon: y from 128 to 160. Longer titles are elided to the
    // cell width.
    const QRectF titleRect(0, kCellWidth, kCellWidth, kCellHeight - kCellWidth);
    p.drawText(titleRect,
               Qt::AlignHCenter | Qt::AlignVCenter,
               p.fontMetrics().elidedText(text(), Qt::ElideRight, int(kCellWidth)));
    if (m_lit) {
        // A light from above the cell aimed at its middle: brightest at the
        // middle, fading with a wide cone.
        QRadialGradient light(bounds.center(), bounds.height() * 0.75);
        QColor centre = kLightColor;
        centre.setAlphaF(std::min(1.0, kLightBrightness * kLightConcentration * 2));
        // Same colour at zero alpha, so that the light fades out without shifting in hue.
        QColor edge = kLightColor;
        edge.setAlpha(0);
        light.setColorAt(0, centre);
        light.setColorAt(1, edge);
        // Adds the light to the pixels already there, brightening icon and title instead of
        // covering them. It therefore has to be painted last.
        p.setCompositionMode(QPainter::CompositionMode_Plus);
        p.fillRect(bounds, light);
    }
}

// --- The button view -------------------------------------------------------------

KRFileOperationView::KRFileOperationView(const QStringList &paths,
                                         const std::vector<ToolController *> &candidates,
                                         bool effects,
                                         QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
    const std::vector<ToolController *> tools = offeredTools(paths, candidates);
    // Counts a full pitch per cell, so the row ends with an unused gap of 10.
    const double rowWidth = double(tools.size()) * kCellPitch;
    m_rowFrame = QRectF(20, 20, rowWidth, kRowHeight);

    m_question = new QLabel(chooserQuestion(paths), this);
    m_question->setAlignment(Qt::AlignCenter);
    m_question->setFont(titleFont());
    m_question->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    const QSize fitted = m_question->sizeHint();
    double questionWidth = fitted.width();
    const double questionHeight = std::max<double>(fitted.height(), 1);
    // For example, a question 300 wide over one cell (row 138) becomes 320, and the row moves to x
    // = 20 + (320 - 138) / 2 = 111.
    if (questionWidth > rowWidth) {
        questionWidth += 20;
        m_rowFrame.moveLeft(20 + (questionWidth - rowWidth) / 2);
    }
    m_questionFrame = QRectF(20, 220, questionWidth, questionHeight);
    const double width = std::max(rowWidth, questionWidth) + 44;
    const double height = 200 + questionHeight + 44;
    // Must precede the toWidget calls below, which flip coordinates using the widget's current
    // height.
    setFixedSize(int(std::ceil(width)), int(std::ceil(height)));
    m_question->setGeometry(toWidget(m_questionFrame));

    for (size_t i = 0; i < tools.size(); ++i) {
        auto *cell = new KRFileOperationCell(tools[i], effects, this);
        // The cells fill the top of the row, 10 apart.
        const QRectF frame(m_rowFrame.x() + double(i) * kCellPitch,
                           m_rowFrame.y() + kRowHeight - kCellHeight,
                           kCellWidth,
                           kCellHeight);
        cell->setGeometry(toWidget(frame));
        connect(cell, &QAbstractButton::clicked, this, [this, cell] { emit chosen(cell->tool()); });
        m_cells.push_back(cell);
    }

    m_spotlight = effects && tools.size() >= 2;
    if (m_spotlight) {
        for (KRFileOperationCell *cell : m_cells) {
            // Makes Qt send hover events to the cell; the view sees them through its event filter
            // and moves the light.
            cell->setAttribute(Qt::WA_Hover);
            cell->installEventFilter(this);
        }
    }

    m_close = new ui::QMStopButton(this);
    m_closeFrame = QRectF(8, height - 23, 15, 15);
    m_close->setGeometry(toWidget(m_closeFrame));
    m_close->stopCell()->setFillColor(QColor::fromRgbF(0.85, 0.85, 0.85, 0.7));
    m_close->stopCell()->setHighlightedFillColor(QColor::fromRgbF(0.65, 0.65, 0.65, 0.7));
    m_close->stopCell()->setStrokeColor(Qt::black);
    connect(m_close, &QAbstractButton::clicked, this, [this] { emit chosen(nullptr); });
    // Catches Escape wherever the focus is inside the window, while keyPressEvent handles the key
    // when it reaches the view itself. Should both fire, the chooser ignores the second answer.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] { emit chosen(nullptr); });
}

void KRFileOperationView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        emit chosen(nullptr);
        return;
    }
    QWidget::keyPressEvent(event);
}

// Mirrors the rectangle about the view's height: in a view 264 high, a cell at y = 30 with height
// 160 lands at 264 - 30 - 160 = 74. Fractional edges are rounded outwards.
QRect KRFileOperationView::toWidget(const QRectF &yUp) const
{
    return QRectF(yUp.x(), height() - yUp.y() - yUp.height(), yUp.width(), yUp.height())
        .toAlignedRect();
}

KRFileOperationCell *KRFileOperationView::litCell() const
{
    for (KRFileOperationCell *cell : m_cells)
        if (cell->isLit())
            return cell;
    return nullptr;
}

bool KRFileOperationView::eventFilter(QObject *watched, QEvent *event)
{
    if (auto *cell = qobject_cast<KRFileOperationCell *>(watched)) {
        if (event->type() == QEvent::Enter || event->type() == QEvent::HoverEnter) {
            // Entering a cell also clears the others, so at most one is lit whether the old cell's
            // leave event comes before or after.
            for (KRFileOperationCell *other : m_cells)
                other->setLit(other == cell);
        } else if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave) {
            cell->setLit(false);
        }
    }
    // The event is watched, not consumed, so the cell still does its own hover and click handling.
    return QWidget::eventFilter(watched, event);
}

void KRFileOperationView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half the 2-pixel pen, which is centred on the path, so the outline is not cut off
    // at the widget's edge.
    const QRectF outer = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath outerPath;
    outerPath.addRoundedRect(outer, 10, 10);
    p.setPen(QPen(QColor(0, 0, 0, 128), 2));
    p.drawPath(outerPath);
    const QRectF inner = outer.adjusted(2, 2, -2, -2);
    QPainterPath innerPath;
    innerPath.addRoundedRect(inner, 10, 10);
    p.fillPath(innerPath, QColor(0, 0, 0, 204));
    p.save();
    p.setClipPath(innerPath);
    // From white at 10 % at the top to black at 10 % at the bottom.
    QLinearGradient shine(inner.topLeft(), inner.bottomLeft());
    shine.setColorAt(0, QColor(255, 255, 255, 26));
    shine.setColorAt(1, QColor(0, 0, 0, 26));
    p.fillPath(innerPath, shine);
    // Drops the clip before the light border is stroked; otherwise the outer half of that stroke
    // would be lost.
    p.restore();
    p.setPen(QPen(QColor(227, 227, 227, 178), 2));
    p.drawPath(innerPath);
}

// --- The chooser ---------------------------------------------------------------------

KRFileOperationChooser &KRFileOperationChooser::sharedFileOperationChooser()
{
    // Created on first use and kept until the process ends, so no destructor runs during static
    // teardown.
    static KRFileOperationChooser *shared = new KRFileOperationChooser;
    return *shared;
}

bool KRFileOperationChooser::effects() const
{
    return m_effectsOverride.value_or(richGraphics());
}

ToolController *KRFileOperationChooser::runModalForPaths(
    const QStringList &paths, const std::vector<ToolController *> &candidates, QWidget *mainWindow)
{
    // The nested loops can deliver another request during a run. It gets null at once, which its
    // caller cannot tell from a cancelled choice.
    if (m_running)
        return nullptr;
    m_running = true;
    m_selectedTool = nullptr;
    // Read once, so changing the override during a run cannot mix the two looks.
    const bool rich = effects();
    QWidget *content = mainWindow;
    if (auto *mw = qobject_cast<QMainWindow *>(mainWindow); mw && mw->centralWidget())
        content = mw->centralWidget();

    if (rich && mainWindow) {
        if (QWidget *overlay = gaussianBlurForWindow(mainWindow)) {
            m_overlay = overlay;
            // Reparenting hides a widget, hence the show() afterwards. The geometry is in the
            // content's own coordinates.
            if (overlay->parentWidget() != content)
                overlay->setParent(content);
            overlay->setGeometry(content->rect());
            overlay->show();
            overlay->raise();
            waitInEventLoop(300);
        }
    }

    auto *panel
        = new QWidget(mainWindow, Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    // Closing the panel at the end of the run also deletes it, and m_panel then turns null by
    // itself.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::ApplicationModal);
    m_panel = panel;
    auto *view = new KRFileOperationView(paths, candidates, rich, panel);
    m_view = view;
    panel->setFixedSize(view->size());
    connect(view, &KRFileOperationView::chosen, this, &KRFileOperationChooser::didChooseTool);

    // Centred on the main window's content.
    if (content) {
        const QRect area(content->mapToGlobal(QPoint(0, 0)), content->size());
        panel->move(area.x() + (area.width() - panel->width()) / 2,
                    area.y() + (area.height() - panel->height()) / 2);
    }
    if (rich) {
        // Set before show(), or the panel would flash at full opacity before fading in.
        panel->setWindowOpacity(0);
        auto *in = new QPropertyAnimation(panel, "windowOpacity", panel);
        in->setDuration(100);
        in->setStartValue(0.0);
        in->setEndValue(1.0);
        in->start(QAbstractAnimation::DeleteWhenStopped);
    }
    panel->show();
    panel->raise();
    panel->activateWindow();
    view->setFocus();
    waitInEventLoop(150);

    QEventLoop loop;
    m_loop = &loop;
    // The user may already have answered during the wait above, when m_loop was still null and
    // there was nothing to quit. The view is gone in that case, and entering the loop would block
    // with no answer left to end it.
    if (m_view)
        loop.exec();
    // The loop is a local, so the pointer must not outlive it.
    m_loop = nullptr;

    // Events handled in the loops may have destroyed the panel or the overlay; the guarded
    // pointers are null then.
    if (m_panel) {
        if (rich)
            waitInEventLoop(100);
        m_panel->close();
    }
    if (m_overlay)
        m_overlay->deleteLater();
    m_overlay = nullptr;
    // Cleared after the last wait, so that requests arriving while the panel closes are still
    // turned away.
    m_running = false;
    return m_selectedTool;
}

// The first answer wins: clearing m_view marks the run as answered, and later signals return
// early. The view is deleted later rather than here because this slot runs inside the view's own
// signal.
void KRFileOperationChooser::didChooseTool(ToolController *tool)
{
    if (!m_view)
        return;
    m_selectedTool = tool;
    m_view->hide();
    m_view->deleteLater();
    m_view = nullptr;
    if (m_loop)
        m_loop->quit();
}

void registerFileOperationChooser()
{
    setDefaultFileOperationChooser(
        [](const QStringList &paths,
           const std::vector<ToolController *> &tools) -> ToolController * {
            // Used when none of the tools has a host; otherwise the first hosted tool decides the
            // window. With neither, the panel has no parent and is not centred.
            QWidget *mainWindow = QApplication::activeWindow();
            for (ToolController *tool : tools) {
                if (tool && tool->host()) {
                    mainWindow = tool->host()->window();
                    break;
                }
            }
            return KRFileOperationChooser::sharedFileOperationChooser().runModalForPaths(
                paths, tools, mainWindow);
        });
}

} // namespace kr::app
