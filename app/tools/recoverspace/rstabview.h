#pragma once

// The space-recovery pane's plan tab strip: a column of tab buttons on the
// left, one per plan, each with the plan's name, a count badge and, while
// the plan's results are still being worked on, a small spinner; on the
// right, inside a rounded light-grey panel, the selected plan's content.
//
// RSTabView is the composite view; RSTabViewItem one tab's model (label,
// count, plan state, content view), RSTabButtonView its button, RSCountView
// the badge and RSSimpleView the rounded panel. Exactly one button is on
// after any click or selectTabItem(), and its item's content is the one
// shown. A button keeps taking clicks when its tab is disabled: the flag
// only passes to the plan's (hidden) box. Main thread.

#include "uikit/kitview.h"
#include "uikit/progressspinner.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QColor>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QStackedWidget;

namespace kr::ui {
class EtchedText;
}

namespace kr::app {

class RCheckboxButton;
class RSTabView;
class RSTabViewItem;

// The strip's delegate: told when a click or selectTabItem() shows an item.
class RSTabViewDelegate
{
public:
    virtual ~RSTabViewDelegate() = default;
    virtual void tabViewDidSelectItem(RSTabView *tabView, RSTabViewItem *item)
    {
        (void) tabView;
        (void) item;
    }
};

// The badge: the count in bold white on a grey capsule, nothing at all at
// count 0.
class RSCountView : public ui::KitView
{
public:
    static constexpr int kHeight = 14;
    static constexpr int kMinWidth = 22;
    static constexpr int kPadding = 12;

    explicit RSCountView(QWidget *parent = nullptr);
    ~RSCountView() override;

    // The badge's size for `count`: the count written by the application's
    // integer formatter in the badge font, plus the padding, at least the
    // minimum width; 14 high.
    static QSize sizeForCount(uint32_t count);
    static QString textForCount(uint32_t count);
    static QFont countFont();

    void setCount(uint32_t count);
    uint32_t count() const { return mCount; }
    bool countIsHidden() const { return mCount == 0; }
    ui::EtchedText *countField() const { return m_countField; }

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    ui::EtchedText *m_countField = nullptr;
    // The badge's own striped busy animation; never started (the tab's busy
    // sign is its spinner), so the timer stays none and the step 0.
    int32_t m_timer = 0;
    int32_t m_ani = 0;
    uint32_t mCount = 0;
};

// A rounded panel: filled with its background colour, optionally outlined
// in its border colour, rounded at the corners of its corner mask (the
// rounded-rectangle helper's bits). Its child views fill it.
class RSSimpleView : public ui::KitView
{
public:
    static constexpr double kRadius = 8.0;

    explicit RSSimpleView(QWidget *parent = nullptr);

    void setBackgroundColor(const QColor &color);
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBorderColor(const std::optional<QColor> &color);
    std::optional<QColor> borderColor() const { return m_borderColor; }
    void setCorners(int32_t corners);
    int32_t corners() const { return m_corners; }

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
    // Its child views fill it.
    void resizeEvent(QResizeEvent *event) override;

private:
    QColor m_backgroundColor;
    std::optional<QColor> m_borderColor;
    int32_t m_corners = 0;
    // Nothing sets it; while it is empty nothing more is drawn.
    QRectF m_selRect;
};

// The tab spinner: the kit's indeterminate spinner stepped on the delayed
// calls' clock (so a test moves it by advancing that clock).
class RSTabSpinner : public ui::QMProgressSpinner
{
public:
    static constexpr double kTick = 0.05; // seconds

    explicit RSTabSpinner(QWidget *parent = nullptr);
    ~RSTabSpinner() override;
    void start();
    void stop();
    bool isSpinning() const { return m_spinning; }

private:
    void tick();
    bool m_spinning = false;
};

// One tab's button: 28 high, the name from x 4 to the badge, the badge 4
// from the right edge, the spinner (while animating) right of the badge.
class RSTabButtonView : public QAbstractButton
{
    Q_OBJECT

public:
    static constexpr int kWidth = 190;
    static constexpr int kHeight = 28;
    static constexpr int kSpacing = 4;
    static constexpr int kInset = 4;
    static constexpr int kSpinnerSide = 16;
    static constexpr int kNameHeight = 14;

    explicit RSTabButtonView(QWidget *parent = nullptr);
    explicit RSTabButtonView(const QString &title, QWidget *parent = nullptr);
    ~RSTabButtonView() override;

    void setTitle(const QString &title);
    QString title() const { return m_title; }
    void setCount(uint32_t count);
    uint32_t count() const;
    void setCheckboxState(bool on);
    // The tab's enabled flag. It only passes to the hidden box; the button
    // itself stays clickable (QWidget's own enabled state is left alone).
    void setEnabled(bool enabled);
    bool enabled() const { return m_enabled; }

    void startAnimation();
    void stopAnimation();
    RSTabSpinner *progress() const { return m_progress; }

    // The plan's on/off box, kept with the tab but never shown on it (the
    // plans list shows the plan's box): 18 x 18 at x 4, vertically centred.
    RCheckboxButton *checkbox() const { return m_checkbox.get(); }
    RSCountView *countView() const { return m_countView; }
    ui::EtchedText *nameField() const { return m_nameField; }

    void setFirstButton(bool first) { m_firstButton = first; }
    void setLastButton(bool last) { m_lastButton = last; }

    // Places the badge and the name for the current count and spinner.
    void repositionViews();
    // "%@, %u items found" with the title and the count.
    QString accessibilityDescription() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    // A click turns an off button on; an on button stays on.
    void nextCheckState() override;

private:
    void drawBackground(QPainter &painter, const QRectF &frame);

    QString m_title;
    ui::EtchedText *m_nameField = nullptr;
    std::unique_ptr<RCheckboxButton> m_checkbox;
    RSCountView *m_countView = nullptr;
    RSTabSpinner *m_progress = nullptr;
    bool m_firstButton = false;
    bool m_lastButton = false;
    bool m_enabled = true;
};

// One tab: what the pane keeps per plan. Every setter forwards to the tab's
// button. Not an accessibility element (its button is).
class RSTabViewItem
{
public:
    RSTabViewItem();
    ~RSTabViewItem();

    void setState(bool on);
    bool state() const { return m_state; }
    void setLabel(const QString &label);
    QString label() const { return m_label; }
    void setCount(uint64_t count);
    uint64_t count() const { return m_count; }
    void setToolTip(const QString &toolTip);
    QString toolTip() const { return m_toolTip; }
    void setView(QWidget *view) { m_view = view; }
    QWidget *view() const { return m_view; }
    void setEnabled(bool enabled);
    bool enabled() const;
    void setHidden(bool hidden);
    bool isHidden() const;
    void startAnimation();
    void stopAnimation();
    RSTabButtonView *tabButton() const { return m_tabButton; }
    void setTabButton(RSTabButtonView *button) { m_tabButton = button; }

private:
    bool m_state = false;
    QString m_label;
    uint64_t m_count = 0;
    QString m_toolTip;
    QPointer<QWidget> m_view;
    QPointer<RSTabButtonView> m_tabButton;
};

class RSTabView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kLeftWidth = RSTabButtonView::kWidth;
    // The first button's top edge below the strip's top.
    static constexpr int kFirstTop = 28;

    explicit RSTabView(QWidget *parent = nullptr);
    ~RSTabView() override;

    // A new tab below the last one showing `view` when selected; the strip
    // keeps the item.
    RSTabViewItem *addTabItemWithView(QWidget *view);
    void selectTabItem(RSTabViewItem *item);
    RSTabViewItem *selectedTabItem() const;
    RSTabViewItem *tabViewItemForTabButton(const RSTabButtonView *button) const;
    void clickedTabButton(RSTabButtonView *button);
    void setContentView(QWidget *view);
    RSTabViewDelegate *delegate() const { return m_delegate; }
    void setDelegate(RSTabViewDelegate *delegate) { m_delegate = delegate; }

    QWidget *leftView() const { return m_leftView; }
    RSSimpleView *rightView() const { return m_rightView; }
    QStackedWidget *innerTabView() const { return m_tabView; }
    std::vector<RSTabViewItem *> tabItems() const;
    // The button under `point` (strip coordinates), for the accessibility
    // hit test.
    RSTabButtonView *tabButtonAt(const QPoint &point) const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    RSTabViewDelegate *m_delegate = nullptr;
    QWidget *m_leftView = nullptr;
    std::vector<std::unique_ptr<RSTabViewItem>> m_tabItems;
    RSSimpleView *m_rightView = nullptr;
    QStackedWidget *m_tabView = nullptr;
};

// Qt has no text for an element's role description; the strip's elements
// answer theirs as this one.
inline constexpr QAccessible::Text kRSRoleDescriptionText = QAccessible::UserText;

} // namespace kr::app
