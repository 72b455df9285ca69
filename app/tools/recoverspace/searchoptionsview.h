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
#include <vector>

class QCheckBox;
class QLabel;
class QSpinBox;
class QStackedWidget;

namespace kr::app {

// Places rows of the given heights in `bounds`: the gap is
// floor((height - sum of heights) / (rows + 1)); the first row a gap below
// the top, each at the full width, the next a gap below the one before.
std::vector<QRect> stackSummaryRows(const QRect &bounds, const std::vector<int> &heights);

// The plans view: summary rows stacked as above inside its border.
class RSPlansView : public QWidget
{
public:
    static constexpr int kBorder = 1;
    explicit RSPlansView(QWidget *parent = nullptr);
    void addRow(QWidget *row);
    const std::vector<QWidget *> &rows() const { return m_rows; }
    void stackRows();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    std::vector<QWidget *> m_rows;
};

class RSSearchOptionsView : public QWidget
{
public:
    // The delegate's actions.
    enum Action { ShowOptions = 0, ShowSummary = 1 };

    RSSearchOptionsView(Defaults &settings,
                        const std::vector<int> &planTags,
                        QWidget *parent = nullptr);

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
    std::vector<std::pair<int, QLabel *>> m_descriptions;
    std::vector<std::pair<std::string, QSpinBox *>> m_spins;
    std::vector<std::pair<std::string, QCheckBox *>> m_checks;
    std::vector<QCheckBox *> m_languages;
    bool m_syncing = false;
};

} // namespace kr::app
