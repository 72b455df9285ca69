#pragma once

// The rows of the drive and volume tables: one medium per row, one column,
// drawn by the source list's cell from the kit's item roles (name over size,
// icon, selectable for the current tool). The list is the window's own
// vector, read on every call. Main thread.

#include "media/extfsmedia.h"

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

    media::MediaPtr mediumAt(int row) const;
    int rowOf(const media::MediaPtr &medium) const;
    void reload();
    void redrawRow(int row);

private:
    const std::vector<media::MediaPtr> *m_media;
    Hooks m_hooks;
};

} // namespace kr::app
