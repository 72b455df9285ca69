#pragma once

// The rows of the drive and volume tables: one medium per row, one column,
// drawn by the source list's cell from the kit's item roles (name over size,
// icon, selectable for the current tool). The list is the window's own
// vector; the rows follow it when they are laid out anew (follow()), and
// hold still where the user's hand is: while the rows in view are held (a
// click may be on its way to one of them), media that come are shown only
// above or below those rows, those rows keep their places on screen, and a
// medium gone from among them keeps its row, drawn as one that cannot be
// chosen, until the rows are let go. Main thread.

#include "media/extfsmedia.h"
#include "uikit/attributedstring.h"
#include "uikit/sourcelist.h"

#include <QAbstractTableModel>

#include <functional>
#include <vector>

namespace kr::app {

class MediaTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    struct Hooks
    {
        std::function<bool(const media::MediaPtr &)> selectable;
        std::function<QImage(const media::MediaPtr &)> icon;
        std::function<QString(int row)> toolTip;
    };

    MediaTableModel(const std::vector<media::MediaPtr> *media,
                    Hooks hooks,
                    QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The medium of a row; none for a row whose medium has left the list.
    media::MediaPtr mediumAt(int row) const;
    // The medium a row shows, also one that has left the list.
    media::MediaPtr shownMediumAt(int row) const;
    bool isGone(int row) const;
    // The row of a medium still listed (-1: none).
    int rowOf(const media::MediaPtr &medium) const;
    // Where the rows stand after follow(): the row to show first and the
    // pixels of it above the view's top.
    struct RowPlace
    {
        int first = 0;
        int offset = 0;
    };
    // Lays the rows out anew from the list, keeping what `window` has in
    // view in its place on screen.
    RowPlace follow(const ui::RowWindow &window);
    // The rows show the list as it is: nothing held back.
    bool isCurrent() const;
    // Lays the rows out as the list is, from the first (no view to keep).
    void reload();
    void redrawRow(int row);

    // A row's name ("name\nsize"), in the bold of the list's cells: red for
    // a failing drive, black when mounted, a dark grey legible on white and
    // on the list's blue-grey when not.
    static ui::AttributedString rowTitle(const QString &name, const media::ExtFSMedia &medium);

private:
    const std::vector<media::MediaPtr> *m_media;
    std::vector<media::MediaPtr> m_rows;
    // Per row: its medium has left the list.
    std::vector<bool> m_gone;
    Hooks m_hooks;
};

// Where rows stand after the list they show changed: `rows` (with `gone`
// marking those whose medium left the list), the row to show first and
// the pixels of it above the view's top.
struct RowLayout
{
    std::vector<media::MediaPtr> rows;
    std::vector<bool> gone;
    int first = 0;
    int offset = 0;
};

// Lays out `list` (sorted) over rows that showed `shown` (`gone` as above)
// in `window`. Not held: the rows are the list, the first row in view that
// is still listed keeping its place on screen. Held: the rows in view stay
// (a medium gone from them keeps its row, marked gone; another listed anew
// under the same name waits), the list's media that sort before
// them come above (when the view can scroll down as far, so the rows in
// view keep their places), those after them come below, and those that
// sort among them wait.
RowLayout layOutRows(const std::vector<media::MediaPtr> &shown,
                     const std::vector<bool> &gone,
                     const std::vector<media::MediaPtr> &list,
                     const ui::RowWindow &window);

} // namespace kr::app
