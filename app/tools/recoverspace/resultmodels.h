#pragma once

// The two views of a plan's results: RSResultListModel is the flat list
// (columns "State", "Main", "Size", "DateModified", "DateCreated",
// "DateAccessed", "Kind"), RSResultOutlineModel the tree of folders below the
// search root with three-way marks. Both read the plan under its locks and
// are reset by reload() when the plan updates its views. A mark changed
// through a model is reported to the plan's delegate.
//
// A result whose file has gone shows its name in red, unmarked, with its
// checkbox disabled. Main thread.

#include "app/spacerecovery/searchplancontroller.h"

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QDateTime>
#include <QImage>
#include <QLocale>

namespace kr::app {

class RSResultListModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { State, Main, Size, DateModified, DateCreated, DateAccessed, Kind, ColumnCount };
    static QString columnIdentifier(int column);

    explicit RSResultListModel(RSSearchController *plan, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;

    // The node of a row, none outside the list.
    RSSearchController::NodePtr nodeAt(int row) const;
    // A click on the "State" header: everything marked unless every
    // existing result already is, then everything unmarked; nothing while
    // marks may not be changed or the list is empty.
    void toggleAllMarks();
    // The "State" header's picture: a black check mark (scaled by 0.8) in
    // 10 by 10 points, made once.
    static QImage stateHeaderImage();
    void reload();

private:
    RSSearchController *m_plan;
    std::vector<RSSearchController::NodePtr> m_rows; // a snapshot taken under the list lock
};

// Columns "State" (three-way mark), "Main" (the small result cell: icon
// and name; the column with the disclosure triangles) and "Size" (folder
// sizes are the sums below them). Folder rows have no tool tip.
class RSResultOutlineModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum Column { State, Main, Size, ColumnCount };

    explicit RSResultOutlineModel(RSSearchController *plan, QObject *parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;

    RSSearchResultNode *nodeOf(const QModelIndex &index) const;
    void reload();

private:
    RSSearchController *m_plan;
};

// A result's tool tip: its access, modification and creation dates (the
// access date "Unknown" when there is none), then what it duplicates (the
// master's path below the root) or its description; a localization result
// names what is removed; a folder has none.
QString resultToolTip(const RSSearchResultNode &node, const std::string &root);
// The folder of `path` below `root` (taken off without regard to case),
// without a leading "/"; "" for a result in the root itself.
QString resultFolderText(const std::string &path, const std::string &root);
// A date in the locale's long date and its time with seconds, local time.
QString longDateMediumTime(const QDateTime &when, const QLocale &locale);

} // namespace kr::app
