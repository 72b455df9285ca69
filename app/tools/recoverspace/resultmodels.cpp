/*
 * Feeds a plan's results to Qt item views in two shapes, a flat table and a folder tree, with
 * shared helpers that format dates, sizes and tool tips. The table copies the plan's node handles
 * in reload() and answers by row number from that copy. The tree keeps no copy: its indexes carry
 * node pointers, and it walks the plan's tree under withTree() to find children, parents and row
 * counts. A mark set in either model goes to the plan first, then to the views as a change signal
 * or a reset, and last to the plan's delegate.
 */
#include "app/tools/recoverspace/resultmodels.h"

#include "app/localized.h"
#include "app/tools/recoverspace/resultcell.h"
#include "platform/bytecount.h"
#include "uikit/drawinghelpers.h"
#include "uikit/mediaiconart.h"
#include "uikit/placeholders.h"

#include <QApplication>
#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace kr::app {

namespace {

QVariant dateText(const std::optional<Value::Date> &date)
{
    // No date gives an invalid variant, so the cell stays blank instead of showing a day in 1970.
    if (!date)
        return {};
    // unixTime() counts seconds with a fraction and Qt wants whole milliseconds: 12.3456 becomes
    // 12345.6 and is cut to 12345.
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(qint64(date->unixTime() * 1000.0)),
                              QLocale::ShortFormat);
}

// The Size column: the byte count in words, right-aligned.
QVariant sizeData(uint64_t bytes, int role)
{
    if (role == Qt::DisplayRole)
        return QString::fromStdString(humanReadableStringFromByteCount(bytes));
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    // Any other role gets an invalid variant, which leaves the view its default.
    return {};
}

// Turns the plan's three-way mark into Qt's: 1 is checked, -1 is mixed, and any other number, 0
// among them, is unchecked.
Qt::CheckState checkState(int state)
{
    return state == 1 ? Qt::Checked : state == -1 ? Qt::PartiallyChecked : Qt::Unchecked;
}

} // namespace

// Cuts the file name, then the root, then one slash: "/Data/Docs/x.txt" below "/data" goes to
// "/Data/Docs", "/Docs" and last "Docs".
QString resultFolderText(const std::string &path, const std::string &root)
{
    const QString full = QString::fromStdString(path);
    // Without a slash lastIndexOf() gives -1, and left(-1) would return the whole string, so a
    // bare name would pass for its own folder. The lower bound of 0 makes that folder empty.
    QString folder = full.left(std::max<qsizetype>(0, full.lastIndexOf('/')));
    const QString base = QString::fromStdString(root);
    // A folder that does not begin with the root is kept whole, less its leading slash.
    if (folder.size() >= base.size() && folder.startsWith(base, Qt::CaseInsensitive))
        folder = folder.mid(base.size());
    if (folder.startsWith('/'))
        folder = folder.mid(1);
    return folder;
}

// Edits the locale's time pattern instead of the finished text: "h:mm:ss AP t" loses its zone
// letter and becomes "h:mm:ss AP".
QString longDateMediumTime(const QDateTime &when, const QLocale &locale)
{
    // The locale's long time without its time zone: hours, minutes and
    // seconds.
    const QString longTime = locale.timeFormat(QLocale::LongFormat);
    QString time;
    bool quoted = false;
    for (const QChar c : longTime) {
        // Quoted parts of a pattern are literal text, so a "t" inside them must stay. The quotes
        // themselves are copied too, or toString() would read the literal letters as fields. A
        // doubled quote flips the flag twice and changes nothing.
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (quoted || c != QLatin1Char('t'))
            time += c;
    }
    // Removing the zone letter leaves the space that stood beside it.
    time = time.trimmed();
    // Date and time are both taken from the one converted value; near midnight the local day can
    // differ from the day in the zone of `when`.
    const QDateTime local = when.toLocalTime();
    return locale.toString(local.date(), QLocale::LongFormat) + QLatin1Char(' ')
           + locale.toString(local.time(), time);
}

// The first case that fits decides the text: duplicate, localization, description, then the bare
// dates. A duplicate that also has a description therefore shows only its master.
QString resultToolTip(const RSSearchResultNode &node, const std::string &root)
{
    if (!node.isLeaf())
        return {};
    const QLocale locale;
    auto text = [&](const std::optional<Value::Date> &date) {
        return date ? longDateMediumTime(
                   QDateTime::fromMSecsSinceEpoch(qint64(date->unixTime() * 1000.0)), locale)
                    : QString();
    };
    // Only the access date has a word for "none"; a missing modification or creation date leaves
    // its place empty.
    const QString accessed = node.accessDate() ? text(node.accessDate()) : localized("Unknown");
    const QString modified = text(node.modificationDate());
    const QString created = text(node.creationDate());
    if (!node.duplicateOf().empty()) {
        std::string master = node.duplicateOf();
        // Only an absolute master path is shortened; any other text is shown as it stands. With
        // root "/data", "/data/a/b.txt" becomes "a/b.txt".
        if (master.front() == '/') {
            // A master shorter than the root simply compares unequal here, so erase() runs only
            // when the whole root is there to remove.
            if (master.compare(0, root.size(), root) == 0)
                master.erase(0, root.size());
            // The master can be empty after the root is cut, and front() must not be called on an
            // empty string.
            if (!master.empty() && master.front() == '/')
                master.erase(0, 1);
        }
        return ui::fillPlaceholders(
            localized("Accessed: %@\nModified: %@\nCreated: %@\nDuplicate of: %@"),
            {accessed, modified, created, QString::fromStdString(master)});
    }
    if (!node.localizationPaths().empty())
        return ui::fillPlaceholders(localized("%@: %@"),
                                    {localized("Localizations to be removed"),
                                     QString::fromStdString(node.userDescription())});
    if (!node.userDescription().empty())
        return ui::fillPlaceholders(
            localized("Accessed: %@\nModified: %@\nCreated: %@\n%@"),
            {accessed, modified, created, QString::fromStdString(node.userDescription())});
    return ui::fillPlaceholders(localized("Accessed: %@\nModified: %@\nCreated: %@"),
                                {accessed, modified, created});
}

// --- List --------------------------------------------------------------------------

QString RSResultListModel::columnIdentifier(int column)
{
    // Indexed by Column, so the order must follow the enum.
    static const char *ids[]
        = {"State", "Main", "Size", "DateModified", "DateCreated", "DateAccessed", "Kind"};
    return column >= 0 && column < ColumnCount ? ids[column] : QString();
}

// Loads the rows at once, so `plan` must be usable already. The model keeps the bare pointer and
// does not delete it, so the plan must outlive the model.
RSResultListModel::RSResultListModel(RSSearchController *plan, QObject *parent)
    : QAbstractTableModel(parent)
    , m_plan(plan)
{
    reload();
}

// Takes a fresh snapshot of the list. The handles are copied inside withList(), and later calls
// read m_rows without it. The nodes are still the plan's own, so a mark set through a row reaches
// the plan.
void RSResultListModel::reload()
{
    // The rows may change only between the begin and end calls, as attached views drop their
    // indexes and selection on a reset.
    beginResetModel();
    m_rows.clear();
    m_plan->withList([&](const auto &list) { m_rows = list; });
    endResetModel();
}

int RSResultListModel::rowCount(const QModelIndex &parent) const
{
    // A table's cells have no children, so a valid parent has no rows; only the invalid parent
    // stands for the table itself.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int RSResultListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// An invalid index has row -1 and so yields null, which data(), flags() and setData() test for
// before they touch a node.
RSSearchController::NodePtr RSResultListModel::nodeAt(int row) const
{
    return row >= 0 && size_t(row) < m_rows.size() ? m_rows[size_t(row)] : nullptr;
}

QVariant RSResultListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return {};
    // Tool tip, alignment and picture are answered first, because the next test turns away every
    // role but the display text.
    if (role == Qt::ToolTipRole)
        return section == State ? localized("Check/Uncheck All")
                                : localized("Control-click to hide or show columns");
    if (role == Qt::TextAlignmentRole && section == Size)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    // The State column has an empty title, so this picture is all its header shows.
    if (role == Qt::DecorationRole && section == State)
        return QPixmap::fromImage(stateHeaderImage());
    if (role != Qt::DisplayRole)
        return {};
    static const char *titles[]
        = {"", "Name", "Size", "Date Modified", "Date Created", "Date Accessed", "Kind"};
    return section >= 0 && section < ColumnCount ? localized(titles[section]) : QVariant();
}

QVariant RSResultListModel::data(const QModelIndex &index, int role) const
{
    RSSearchController::NodePtr node = nodeAt(index.row());
    if (!node)
        return {};
    // Asked afresh on each call and not kept, so a changed answer shows at the next repaint
    // without a reload.
    const bool exists = RSSearchController::nodeExists(*node);
    if (role == Qt::AccessibleTextRole && index.column() == Main)
        return localized("File to be vesked");
    if (role == Qt::ToolTipRole)
        return resultToolTip(*node, m_plan->sourcePath());
    switch (index.column()) {
    case State:
        // A vanished file is drawn unmarked even if its node still holds a mark; the node itself
        // is not changed here.
        if (role == Qt::CheckStateRole)
            return exists && node->state() ? Qt::Checked : Qt::Unchecked;
        return {};
    case Main: {
        if (role == Qt::DisplayRole)
            return QString::fromStdString(node->displayName());
        if (role == Qt::ForegroundRole && !exists)
            return QColor(Qt::red);
        // The icon is asked for at 32, the size that the large result cell draws.
        if (role == Qt::DecorationRole)
            return QIcon(
                QPixmap::fromImage(ui::fileIconForPath(QString::fromStdString(node->path()), 32)));
        const QString path = QString::fromStdString(node->path());
        const QString folder = resultFolderText(node->path(), m_plan->sourcePath());
        if (role == RSFolderTextRole)
            return folder;
        if (role == Qt::AccessibleDescriptionRole)
            return kr::ui::fillPlaceholders(localized("%@ in %@."),
                                            {QString::fromStdString(node->displayName()), folder});
        // The result's own path comes first; a duplicate adds its master as the second entry.
        if (role == RSRevealPathsRole) {
            QStringList paths{path};
            if (!node->duplicateOf().empty())
                paths << QString::fromStdString(node->duplicateOf());
            return paths;
        }
        return {};
    }
    case Size:
        return sizeData(node->size(), role);
    case DateModified:
        return role == Qt::DisplayRole ? dateText(node->modificationDate()) : QVariant();
    case DateCreated:
        return role == Qt::DisplayRole ? dateText(node->creationDate()) : QVariant();
    case DateAccessed:
        return role == Qt::DisplayRole ? dateText(node->accessDate()) : QVariant();
    case Kind:
        return role == Qt::DisplayRole ? QString::fromStdString(node->kind()) : QVariant();
    default:
        return {};
    }
}

// Decides in one place whether a mark may change. The State cell is checkable only with a node,
// checkboxes enabled and the file present; otherwise that cell is disabled, while the row's other
// cells stay selectable.
Qt::ItemFlags RSResultListModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    RSSearchController::NodePtr node = nodeAt(index.row());
    if (index.column() == State && node && m_plan->checkboxesEnabled()
        && RSSearchController::nodeExists(*node))
        f |= Qt::ItemIsUserCheckable;
    else if (index.column() == State)
        f &= ~Qt::ItemIsEnabled;
    return f;
}

// Asks flags() again, so a direct call obeys the same rule as a click. False means that nothing
// was changed or announced.
bool RSResultListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    RSSearchController::NodePtr node = nodeAt(index.row());
    if (!node || index.column() != State || role != Qt::CheckStateRole
        || !(flags(index) & Qt::ItemIsUserCheckable))
        return false;
    // The list has no mixed marks: only Qt::Checked sets the mark, any other value clears it.
    node->setState(value.toInt() == Qt::Checked);
    emit dataChanged(index, index, {Qt::CheckStateRole});
    m_plan->notifyDelegateOfMarkedChanges();
    return true;
}

QImage RSResultListModel::stateHeaderImage()
{
    static const QImage image = [] {
        QImage picture(10, 10, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        // The kit's mark (10.5 by 11, y-up) at 0.8, upright and centred.
        painter.translate(0.8, 9.4);
        // The negative y scale turns the y-up mark upright. From the origin (0.8, 9.4) it spans x
        // 0.8 to 0.8 + 8.4 = 9.2 and y 9.4 down to 9.4 - 8.8 = 0.6, so opposite margins are equal.
        painter.scale(0.8, -0.8);
        ui::QMDrawingUtilities::drawCheckmarkAtPoint(painter, QPointF(0, 0));
        return picture;
    }();
    return image;
}

void RSResultListModel::toggleAllMarks()
{
    if (!m_plan->checkboxesEnabled() || m_rows.empty())
        return;
    // One pass decides and a second applies, as the decision needs every row. Vanished files do
    // not count: with marks 1, 1, 0 and one file gone, the three present are marked, and the next
    // call clears them. If all files are gone, the flag stays true and all marks are cleared.
    bool allMarked = true;
    for (const auto &node : m_rows)
        if (RSSearchController::nodeExists(*node) && !node->state())
            allMarked = false;
    // Vanished files are written too and always end unmarked.
    for (const auto &node : m_rows)
        node->setState(!allMarked && RSSearchController::nodeExists(*node));
    // A single range covers the State column from first to last row, and the delegate then hears
    // once, not once per row.
    if (!m_rows.empty())
        emit dataChanged(index(0, State), index(int(m_rows.size()) - 1, State));
    m_plan->notifyDelegateOfMarkedChanges();
}

// --- Outline -----------------------------------------------------------------------

RSResultOutlineModel::RSResultOutlineModel(RSSearchController *plan, QObject *parent)
    : QAbstractItemModel(parent)
    , m_plan(plan)
{}

// There is nothing to reload here, but the indexes held by views carry raw node pointers. The
// reset makes the views drop them and ask again, so it is needed whenever the plan's tree changes.
void RSResultOutlineModel::reload()
{
    beginResetModel();
    endResetModel();
}

// The pointer was stored by createIndex() in index() or parent(). It does not keep the node alive,
// so an index is good only as long as the tree holds that node.
RSSearchResultNode *RSResultOutlineModel::nodeOf(const QModelIndex &index) const
{
    return index.isValid() ? static_cast<RSSearchResultNode *>(index.internalPointer()) : nullptr;
}

// The root itself never gets an index from here: the invalid parent stands for it, and its
// subnodes are the top rows. Each index carries its own node, not its parent's.
QModelIndex RSResultOutlineModel::index(int row, int column, const QModelIndex &parent) const
{
    RSSearchResultNode *found = nullptr;
    m_plan->withTree([&](RSSearchResultNode *root) {
        RSSearchResultNode *node = parent.isValid() ? nodeOf(parent) : root;
        if (node && row >= 0 && size_t(row) < node->subnodes().size())
            found = node->subnodes()[size_t(row)].get();
    });
    // With no tree or a row out of range nothing was found, and the invalid index says so.
    return found ? createIndex(row, column, found) : QModelIndex();
}

QModelIndex RSResultOutlineModel::parent(const QModelIndex &child) const
{
    QModelIndex out;
    m_plan->withTree([&](RSSearchResultNode *root) {
        RSSearchResultNode *node = nodeOf(child);
        RSSearchResultNode *up = node ? node->parent() : nullptr;
        // A child of the root is a top row, and its parent must be the invalid index.
        if (!up || up == root)
            return;
        RSSearchResultNode *grand = up->parent();
        if (!grand)
            return;
        // Nodes are not asked for a row number, so the parent's row is found by searching the
        // grandparent's subnodes. Column 0 is used because Qt's tree views hang children on the
        // first column.
        const auto &siblings = grand->subnodes();
        for (size_t i = 0; i < siblings.size(); ++i)
            if (siblings[i].get() == up)
                out = createIndex(int(i), 0, up);
    });
    return out;
}

int RSResultOutlineModel::rowCount(const QModelIndex &parent) const
{
    int n = 0;
    m_plan->withTree([&](RSSearchResultNode *root) {
        RSSearchResultNode *node = parent.isValid() ? nodeOf(parent) : root;
        // The root's children are counted even if it calls itself a leaf; below it, leaves have no
        // rows.
        if (node && (!parent.isValid() || !node->isLeaf()))
            n = int(node->subnodes().size());
    });
    return n;
}

int RSResultOutlineModel::columnCount(const QModelIndex &) const
{
    return ColumnCount;
}

QVariant RSResultOutlineModel::data(const QModelIndex &index, int role) const
{
    RSSearchResultNode *node = nodeOf(index);
    if (!node)
        return {};
    const bool leaf = node->isLeaf();
    if (role == Qt::ToolTipRole)
        return leaf ? QVariant(resultToolTip(*node, m_plan->sourcePath())) : QVariant();
    switch (index.column()) {
    case State:
        // The mark comes from the plan and not from the node's own state as in the list, because a
        // folder can be mixed.
        return role == Qt::CheckStateRole ? QVariant(checkState(m_plan->stateForNode(node)))
                                          : QVariant();
    case Main: {
        if (role == Qt::DisplayRole)
            return QString::fromStdString(node->displayName());
        if (role == Qt::DecorationRole)
            return QIcon(QPixmap::fromImage(
                leaf ? ui::fileIconForPath(QString::fromStdString(node->path()), 16)
                     : ui::drawnFileIcon(QStringLiteral("Folder"), 16)));
        if (role == Qt::ForegroundRole && leaf && !RSSearchController::nodeExists(*node))
            return QColor(Qt::red);
        if (role == Qt::AccessibleTextRole && leaf)
            return localized("File to be vesked");
        if (role == Qt::AccessibleDescriptionRole && leaf) {
            const QString path = QString::fromStdString(node->path());
            // The folder is given in full here, not cut at the root as in the list. For "/a.txt"
            // the last slash is at 0, and the minimum of 1 keeps the "/".
            return kr::ui::fillPlaceholders(
                localized("%@ in %@."),
                {QString::fromStdString(node->displayName()),
                 path.left(std::max<qsizetype>(path.lastIndexOf('/'), 1))});
        }
        return {};
    }
    case Size:
        return sizeData(node->size(), role);
    default:
        return {};
    }
}

QVariant RSResultOutlineModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char *titles[] = {"", "Name", "Size"};
    return section >= 0 && section < ColumnCount ? localized(titles[section]) : QVariant();
}

Qt::ItemFlags RSResultOutlineModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == State && m_plan->checkboxesEnabled())
        f |= Qt::ItemIsUserCheckable;
    return f;
}

bool RSResultOutlineModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    RSSearchResultNode *node = nodeOf(index);
    if (!node || index.column() != State || role != Qt::CheckStateRole
        || !(flags(index) & Qt::ItemIsUserCheckable))
        return false;
    // A mixed folder is marked by a click, as an unmarked one is.
    const bool marked = value.toInt() != Qt::Unchecked;
    // The plan is given the node, not a row, so a click on a folder is handled by the plan as a
    // whole.
    m_plan->setStateForNode(marked, node);
    // The marks of everything below and above may have changed.
    beginResetModel();
    // From here on `index` is void like every older index, so the lines after the reset must not
    // use it.
    endResetModel();
    m_plan->notifyDelegateOfMarkedChanges();
    return true;
}

} // namespace kr::app
