#pragma once

// The space-recovery plans' summary and options ("RSSearchOptions"): the
// summary page stacks one row per plan (its name and the one-sentence
// description of what it looks for) evenly in the plans view, with a
// Change Options button; the options page edits the thresholds, the
// handling of duplicates, the processor flavors and the languages to keep,
// through the options controller, which keeps its rules (one flavor and
// one language always kept). Save goes back to the summary with fresh
// descriptions. Main thread.

#include "app/spacerecovery/searchoptions.h"

#include <QRect>
#include <QWidget>

#include <functional>
#include <set>
#include <vector>

class QCheckBox;
class QLabel;
class QScrollArea;
class QSpinBox;
class QStackedWidget;

namespace kr::app {

// Places rows of the given heights in `bounds`: the gap is
// floor((height - sum of heights) / (rows + 1)); the first row a gap below
// the top, each at the full width, the next a gap below the one before.
std::vector<QRect> stackSummaryRows(const QRect &bounds, const std::vector<int> &heights);

// One plan's summary row: its checkbox, picture, name and what it looks
// for. For assistive applications the row is one element standing for its
// checkbox: the name is its title, what it looks for its help, and its
// state and actions are the checkbox's; it has no children.
class RSPlanSummaryRow : public QWidget
{
    Q_OBJECT

public:
    explicit RSPlanSummaryRow(QWidget *parent = nullptr);
    void setParts(QCheckBox *state, QLabel *title, QLabel *description);
    QCheckBox *stateBox() const { return m_state; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *descriptionLabel() const { return m_description; }

private:
    QCheckBox *m_state = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_description = nullptr;
};

// The plans view: summary rows stacked as above inside its border.
// It is drawn white with a border of white 0.4; for assistive applications
// it is a group titled "Select one or more vesking plans." whose children
// are the rows not hidden, each at its index among all rows; a point over a
// shown row hits that row, elsewhere the view itself.
class RSPlansView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kBorder = 1;
    explicit RSPlansView(QWidget *parent = nullptr);
    void addRow(QWidget *row);
    const std::vector<QWidget *> &rows() const { return m_rows; }
    void stackRows();
    // A row's height in the stack: its size hint, within its maximum.
    static int rowHeight(const QWidget *row);
    // The rows shown, in order.
    std::vector<QWidget *> accessibleChildren() const;
    // The shown row at `point` (the view's coordinates), else none.
    QWidget *rowAt(const QPoint &point) const;
    // A hidden row takes no place and is no child for assistive
    // applications.
    void setRowHidden(QWidget *row, bool hidden);
    bool isRowHidden(QWidget *row) const { return m_hidden.count(row) > 0; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    std::vector<QWidget *> m_rows;
    std::set<QWidget *> m_hidden;
};

// A view in a scroll area that is never shorter than the area's visible
// part, nor than the height it was given with setMaxHeight (its own height
// otherwise follows the larger of the two), so its content stays at the top.
class TopAnchoredView : public QWidget
{
public:
    explicit TopAnchoredView(QWidget *parent = nullptr);
    int maxHeight() const { return m_maxHeight; }
    void setMaxHeight(int height);
    // Takes the larger of the starting height and the visible height.
    void anchor();

protected:
    bool event(QEvent *event) override;

private:
    int m_maxHeight = 0;
    bool m_anchoring = false;
};

class RSSearchOptionsView : public QWidget
{
public:
    // The delegate's actions.
    enum Action { ShowOptions = 0, ShowSummary = 1 };

    // One summary row per plan of `planTags`; `expertTags` are the
    // experts' plans, whose names carry "Experts Only".
    RSSearchOptionsView(Defaults &settings,
                        const std::vector<int> &planTags,
                        QWidget *parent = nullptr,
                        std::set<int> expertTags = {});
    // A plan's row label: "Experts Only: <label>" for an experts' plan.
    static QString planLabel(const QString &label, bool expert);
    // A plan's checkbox (on: the plan searches) and its row.
    QCheckBox *stateBox(int tag) const;
    QWidget *summaryRow(int tag) const;
    void setRowHidden(int tag, bool hidden);

    RSSearchOptionsController &controller() { return m_controller; }
    void setDelegate(std::function<void(int action)> delegate) { m_delegate = std::move(delegate); }

    void changeOptions();
    void saveOptions();
    void updateDescriptions();

    bool showsOptions() const;
    RSPlansView *plansView() const { return m_plans; }
    QLabel *descriptionLabel(int tag) const;
    QSpinBox *spinBox(const char *key) const;
    QCheckBox *checkBox(const char *key) const;
    QCheckBox *languageBox(size_t index) const;
    QScrollArea *languageScroll() const { return m_languageScroll; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void syncFromSettings();
    QWidget *buildSummary();
    QWidget *buildOptions();

    Defaults &m_settings;
    RSSearchOptionsController m_controller;
    std::vector<int> m_tags;
    std::function<void(int)> m_delegate;
    QStackedWidget *m_pages = nullptr;
    RSPlansView *m_plans = nullptr;
    std::set<int> m_expertTags;
    std::vector<std::pair<int, QLabel *>> m_descriptions;
    std::vector<std::pair<int, QCheckBox *>> m_states;
    std::vector<std::pair<int, QWidget *>> m_rows;
    std::vector<std::pair<std::string, QSpinBox *>> m_spins;
    std::vector<std::pair<std::string, QCheckBox *>> m_checks;
    std::vector<QCheckBox *> m_languages;
    QScrollArea *m_languageScroll = nullptr;
    bool m_syncing = false;
};

} // namespace kr::app
