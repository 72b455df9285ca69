/*
 * Keeps a table's rows as a snapshot of a list of media owned elsewhere and brings the two
 * together on request. layOutRows() works out the new rows from the old rows, the list and the
 * view's window without touching the model; follow() installs the result under a model reset and
 * returns where the view should scroll. Between two calls the list may change while the rows do
 * not, so rows are answered from the snapshot and isCurrent() tells whether the two differ.
 */
#include "app/mediatablemodel.h"

#include "app/applicationside.h"
#include "app/mainwindowcontroller.h"
#include "uikit/style.h"
#include "uikit/tablecells.h"

#include <QApplication>
#include <QPalette>

#include <algorithm>
#include <cstdint>

namespace kr::app {

namespace {

// One medium: the same object, or the one listed under its name now.
bool sameMedium(const media::MediaPtr &a, const media::MediaPtr &b)
{
    // Two nulls match, while a null and a medium do not.
    return a == b || (a && b && a->bsdName() == b->bsdName());
}

int indexIn(const std::vector<media::MediaPtr> &list, const media::MediaPtr &medium)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (sameMedium(list[i], medium))
            return int(i);
    return -1;
}

} // namespace

RowLayout layOutRows(const std::vector<media::MediaPtr> &shown,
                     const std::vector<bool> &gone,
                     const std::vector<media::MediaPtr> &list,
                     const ui::RowWindow &window)
{
    const int shownCount = int(shown.size());
    // The window may describe more rows than are shown now, so both ends are clamped. With 5 rows,
    // first 3 and count 10 the view covers rows 3 and 4.
    const int first = std::clamp(window.first, 0, shownCount);
    const int end = std::clamp(first + std::max(window.count, 0), first, shownCount);
    const auto isGone = [&](int row) { return size_t(row) < gone.size() && gone[size_t(row)]; };
    RowLayout out;
    out.offset = std::max(window.offset, 0);

    if (!window.hold || first == end) {
        out.rows = list;
        out.gone.assign(list.size(), false);
        // The first row in view that is still listed stays where it is on
        // screen; failing that, the nearest one below the view, then above.
        bool anchored = false;
        for (int row = first; row < shownCount && !anchored; ++row) {
            const int at = isGone(row) ? -1 : indexIn(list, shown[size_t(row)]);
            if (at >= 0) {
                // Shown A B C D with B on top, and B leaves: C, one row below the top, is now at
                // 1, so first is 1 - 1 = 0 and C is still one row below the top.
                out.first = at - (row - first);
                anchored = true;
            }
        }
        for (int row = first - 1; row >= 0 && !anchored; --row) {
            const int at = isGone(row) ? -1 : indexIn(list, shown[size_t(row)]);
            if (at >= 0) {
                out.first = at + (first - row);
                anchored = true;
            }
        }
        // A negative first means that the anchor has fewer rows above it than the view showed.
        // Shown A B C from 0 with only C left gives 0 - 2 = -2, so the view starts at the very
        // top.
        if (!anchored || out.first < 0) {
            out.first = 0;
            out.offset = 0;
        }
        return out;
    }

    // Held: the rows in view stay, each with the medium it showed. Another
    // disk that comes under a name that has gone from them is not that
    // medium: it waits, and the row stays gone.
    std::vector<media::MediaPtr> kept(shown.begin() + first, shown.begin() + end);
    std::vector<bool> keptGone(kept.size(), true);
    std::vector<bool> placed(list.size(), false);
    for (size_t k = 0; k < kept.size(); ++k) {
        // Matches the object itself, not its name as sameMedium() does. The old gone marks are not
        // consulted, so a row whose own object is listed again comes back to life.
        const auto at = std::find(list.begin(), list.end(), kept[k]);
        // Each list entry can be claimed by one row only; what stays unplaced is sorted above or
        // below next.
        if (at != list.end() && !placed[size_t(at - list.begin())]) {
            keptGone[k] = false;
            placed[size_t(at - list.begin())] = true;
        }
    }
    // Neither reference can dangle or be empty: an empty view returned earlier, and kept is only
    // copied from below, not moved.
    const media::MediaPtr &top = kept.front();
    const media::MediaPtr &bottom = kept.back();
    std::vector<media::MediaPtr> above, below;
    for (size_t i = 0; i < list.size(); ++i) {
        if (placed[i])
            continue;
        const media::MediaPtr &m = list[i];
        if (m->compare(*top) < 0)
            above.push_back(m);
        else if (m->compare(*bottom) > 0)
            below.push_back(m);
        // Others sort among the rows in view: they wait.
    }
    // The rows in view keep their places only where the view can scroll
    // down past what comes above them: a list that does not reach below
    // its view cannot, and what comes above waits.
    const int64_t reach = int64_t(kept.size() + below.size()) * window.rowHeight - out.offset;
    // With 3 rows kept, 2 below, a row height of 40 and an offset of 10, reach is 5 * 40 - 10 =
    // 190. A view 200 high could not scroll that far down, so new rows above would push the kept
    // ones.
    if (reach < window.height) {
        // Only newcomers are held back. Media already shown above the view, matched by name, stay
        // there.
        std::vector<media::MediaPtr> before(shown.begin(), shown.begin() + first);
        above.erase(
            std::remove_if(above.begin(),
                           above.end(),
                           [&](const media::MediaPtr &m) { return indexIn(before, m) < 0; }),
            above.end());
    }
    // The first kept row follows directly after the ones above, and the offset is unchanged, so
    // the view's top falls on the same pixel.
    out.first = int(above.size());
    out.rows = std::move(above);
    out.gone.assign(out.rows.size(), false);
    out.rows.insert(out.rows.end(), kept.begin(), kept.end());
    out.gone.insert(out.gone.end(), keptGone.begin(), keptGone.end());
    out.rows.insert(out.rows.end(), below.begin(), below.end());
    out.gone.resize(out.rows.size(), false);
    return out;
}

// The list is held by pointer and must outlive the model; the rows start as a copy of it.
MediaTableModel::MediaTableModel(const std::vector<media::MediaPtr> *media,
                                 Hooks hooks,
                                 QObject *parent)
    : QAbstractTableModel(parent)
    , m_media(media)
    , m_rows(*media)
    , m_gone(media->size(), false)
    , m_hooks(std::move(hooks))
{}

int MediaTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int MediaTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 1;
}

media::MediaPtr MediaTableModel::shownMediumAt(int row) const
{
    if (row < 0 || size_t(row) >= m_rows.size())
        return nullptr;
    return m_rows[size_t(row)];
}

bool MediaTableModel::isGone(int row) const
{
    return row >= 0 && size_t(row) < m_gone.size() && m_gone[size_t(row)];
}

media::MediaPtr MediaTableModel::mediumAt(int row) const
{
    return isGone(row) ? nullptr : shownMediumAt(row);
}

int MediaTableModel::rowOf(const media::MediaPtr &medium) const
{
    if (!medium)
        return -1;
    // Compares objects, not names, so a new medium under an old device name does not find the old
    // row.
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i] == medium && !m_gone[i])
            return int(i);
    return -1;
}

ui::AttributedString MediaTableModel::rowTitle(const QString &name, const media::ExtFSMedia &medium)
{
    ui::AttributedString text(
        QString("%1\n%2").arg(name, QString::fromStdString(medium.prettySize())));
    ui::TextAttributes nameAttributes;
    QFont bold = QApplication::font();
    bold.setBold(true);
    nameAttributes.font = bold;
    // Tested before the mounted state, so a mounted drive with a status of 20 or more is red too.
    if (medium.smartStatus() >= 20)
        nameAttributes.foregroundColor = QColor(Qt::red);
    else if (medium.isMounted())
        nameAttributes.foregroundColor = QColor(Qt::black);
    else
        // The dimmed name of an unmounted medium stays readable on the
        // list's blue-grey and on white.
        nameAttributes.foregroundColor = ui::calibratedWhite(0.36);
    nameAttributes.paragraphStyle = middleTruncatingParagraphStyle();
    // Covers the name alone: for "Travel" the range is 0 to 6, and the line break and size keep
    // the cell's own attributes.
    text.addAttributes(nameAttributes, 0, int(name.size()));
    return text;
}

QVariant MediaTableModel::data(const QModelIndex &index, int role) const
{
    // Uses the shown medium, so a gone row still draws its name, size and icon. An invalid index
    // has row -1 and yields an empty value.
    media::MediaPtr m = shownMediumAt(index.row());
    if (!m)
        return {};
    switch (role) {
    case ui::TitleRole: {
        const QString name = MainWindowController::rowName(*m);
        return QString("%1\n%2").arg(name, QString::fromStdString(m->prettySize()));
    }
    case ui::AttributedTitleRole:
        return QVariant::fromValue(rowTitle(MainWindowController::rowName(*m), *m));
    case ui::IconRole:
        return m_hooks.icon ? m_hooks.icon(m) : QImage();
    case ui::SelectableRole:
        // A gone row is refused before the hook is asked; without a hook the other rows can be
        // chosen.
        if (isGone(index.row()))
            return false;
        return m_hooks.selectable ? m_hooks.selectable(m) : true;
    case Qt::ToolTipRole:
        return m_hooks.toolTip ? m_hooks.toolTip(index.row()) : QString();
    default:
        return {};
    }
}

Qt::ItemFlags MediaTableModel::flags(const QModelIndex &index) const
{
    // Gone rows keep the same flags as the rest. Whether a row can be chosen is told by
    // SelectableRole.
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

MediaTableModel::RowPlace MediaTableModel::follow(const ui::RowWindow &window)
{
    // The layout is worked out from the old rows, so it has to come before they are replaced. The
    // reset invalidates model indexes held by views; callers look rows up again with rowOf().
    RowLayout layout = layOutRows(m_rows, m_gone, *m_media, window);
    beginResetModel();
    m_rows = std::move(layout.rows);
    m_gone = std::move(layout.gone);
    endResetModel();
    return {layout.first, layout.offset};
}

bool MediaTableModel::isCurrent() const
{
    // Equal sizes make the indexing below valid. Order counts as well: the same media in another
    // order are not current.
    if (m_rows.size() != m_media->size())
        return false;
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_gone[i] || m_rows[i] != (*m_media)[i])
            return false;
    return true;
}

void MediaTableModel::reload()
{
    follow({});
}

void MediaTableModel::redrawRow(int row)
{
    if (row < 0 || size_t(row) >= m_rows.size())
        return;
    emit dataChanged(index(row, 0), index(row, 0));
}

} // namespace kr::app
