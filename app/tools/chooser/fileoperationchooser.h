#pragma once

// The file-operation chooser: when items reach the main window and the
// current tool cannot take them, a borderless panel over the centre of the
// main window offers one large button per tool that accepts them, under a
// question and beside a small close button, and runs modally until the
// user picks a tool or closes it (the close button or Escape: none).
//
// Offered: the file tools whose device mask holds every required bit (0x20
// for one file, 0x80 for one folder, 0x20, 0x40 and 0x80 for several
// items), in table order; a tool's disabled bit is not looked at.
//
// Geometry of the button view, y-up as the layout is described, origin at
// the bottom left: the row of n cells (128 x 160, 10 apart) at (20, 20,
// n x 138, 170); the question above it at (20, 220), sized to its text and,
// when wider than the row, widened by 20 with the row centred under it;
// the close button 15 x 15 at (8, height - 23); width = the larger of row
// and question + 44, height = 200 + question height + 44.
//
// With rich effects the main window's content is blurred under the panel,
// the panel comes in and goes out animated, and with two or more tools a
// light follows the pointer over the cells; without them none of this and
// the cells are black at 80 %.

#include "uikit/stopbutton.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QEventLoop;

namespace kr::app {

class ToolController;

// The tools of `candidates` (in their order) that accept the items.
std::vector<ToolController *> offeredTools(const QStringList &paths,
                                           const std::vector<ToolController *> &candidates);
QString chooserQuestion(const QStringList &paths);

// One tool's button: its icon above its title.
class KRFileOperationCell : public QAbstractButton
{
    Q_OBJECT
public:
    KRFileOperationCell(ToolController *tool, bool effects, QWidget *parent = nullptr);
    ToolController *tool() const { return m_tool; }
    bool isLit() const { return m_lit; }
    void setLit(bool lit);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ToolController *m_tool;
    bool m_effects;
    bool m_lit = false;
};

class KRFileOperationView : public QWidget
{
    Q_OBJECT
public:
    KRFileOperationView(const QStringList &paths,
                        const std::vector<ToolController *> &candidates,
                        bool effects,
                        QWidget *parent = nullptr);

    const std::vector<KRFileOperationCell *> &toolButtons() const { return m_cells; }
    ui::QMStopButton *closeButton() const { return m_close; }
    QLabel *questionField() const { return m_question; }
    bool hasSpotlight() const { return m_spotlight; }
    // The cell the light is on, or none.
    KRFileOperationCell *litCell() const;

    // Frames in the view's y-up space.
    QRectF rowFrame() const { return m_rowFrame; }
    QRectF questionFrame() const { return m_questionFrame; }
    QRectF closeButtonFrame() const { return m_closeFrame; }
    // A y-up rectangle in the widget's own (y-down) coordinates.
    QRect toWidget(const QRectF &yUp) const;

signals:
    // The chosen tool, or none.
    void chosen(kr::app::ToolController *tool);

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::vector<KRFileOperationCell *> m_cells;
    ui::QMStopButton *m_close = nullptr;
    QLabel *m_question = nullptr;
    QRectF m_rowFrame;
    QRectF m_questionFrame;
    QRectF m_closeFrame;
    bool m_spotlight = false;
};

class KRFileOperationChooser : public QObject
{
    Q_OBJECT
public:
    static KRFileOperationChooser &sharedFileOperationChooser();

    // Shows the panel centred on `mainWindow` for the items and waits for
    // the answer. Main thread.
    ToolController *runModalForPaths(const QStringList &paths,
                                     const std::vector<ToolController *> &candidates,
                                     QWidget *mainWindow);

    // The panel and its view during a run (none between runs).
    QWidget *panel() const { return m_panel; }
    KRFileOperationView *contentView() const { return m_view; }
    QWidget *parentOverlay() const { return m_overlay; }
    bool isRunning() const { return m_running; }
    // Overrides the rich-effects flag (tests); none follows the flag.
    void setRichEffectsOverride(std::optional<bool> effects) { m_effectsOverride = effects; }
    bool effects() const;

private:
    KRFileOperationChooser() = default;
    void didChooseTool(ToolController *tool);

    QPointer<QWidget> m_panel;
    QPointer<KRFileOperationView> m_view;
    QPointer<QWidget> m_overlay;
    ToolController *m_selectedTool = nullptr;
    std::optional<bool> m_effectsOverride;
    bool m_running = false;
    QEventLoop *m_loop = nullptr;
};

// Makes the chooser the main window's way to ask (the program calls it at
// start).
void registerFileOperationChooser();

} // namespace kr::app
