#include "app/mediatablemodel.h"

#include "app/applicationside.h"
#include "app/mainwindowcontroller.h"
#include "uikit/attributedstring.h"
#include "uikit/style.h"
#include "uikit/tablecells.h"

#include <QApplication>
#include <QPalette>

namespace kr::app {

MediaTableModel::MediaTableModel(const std::vector<media::MediaPtr> *media,
                                 Hooks hooks,
                                 QObject *parent)
    : QAbstractTableModel(parent)
    , m_media(media)
    , m_hooks(std::move(hooks))
{}

int MediaTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_media->size());
}

int MediaTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 1;
}

media::MediaPtr MediaTableModel::mediumAt(int row) const
{
    if (row < 0 || size_t(row) >= m_media->size())
        return nullptr;
    return (*m_media)[size_t(row)];
}

int MediaTableModel::rowOf(const media::MediaPtr &medium) const
{
    if (!medium)
        return -1;
    for (size_t i = 0; i < m_media->size(); ++i)
        if ((*m_media)[i] == medium)
            return int(i);
    return -1;
}

QVariant MediaTableModel::data(const QModelIndex &index, int role) const
{
    media::MediaPtr m = mediumAt(index.row());
    if (!m)
        return {};
    switch (role) {
    case ui::TitleRole: {
        const QString name = MainWindowController::rowName(*m);
        return QString("%1\n%2").arg(name, QString::fromStdString(m->prettySize()));
    }
    case ui::AttributedTitleRole: {
        const QString name = MainWindowController::rowName(*m);
        ui::AttributedString text(
            QString("%1\n%2").arg(name, QString::fromStdString(m->prettySize())));
        ui::TextAttributes nameAttributes;
        QFont bold = QApplication::font();
        bold.setBold(true);
        nameAttributes.font = bold;
        if (m->smartStatus() >= 20)
            nameAttributes.foregroundColor = QColor(Qt::red);
        else if (m->isMounted())
            nameAttributes.foregroundColor = QColor(Qt::black);
        else
            // The dimmed name of an unmounted medium stays readable on the
            // list's blue-grey.
            nameAttributes.foregroundColor = ui::calibratedWhite(0.36);
        nameAttributes.paragraphStyle = middleTruncatingParagraphStyle();
        text.addAttributes(nameAttributes, 0, int(name.size()));
        return QVariant::fromValue(text);
    }
    case ui::IconRole:
        return m_hooks.icon ? m_hooks.icon(m) : QImage();
    case ui::SelectableRole:
        return m_hooks.selectable ? m_hooks.selectable(m) : true;
    case Qt::ToolTipRole:
        return m_hooks.toolTip ? m_hooks.toolTip(index.row()) : QString();
    default:
        return {};
    }
}

Qt::ItemFlags MediaTableModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void MediaTableModel::reload()
{
    beginResetModel();
    endResetModel();
}

void MediaTableModel::redrawRow(int row)
{
    if (row < 0 || size_t(row) >= m_media->size())
        return;
    emit dataChanged(index(row, 0), index(row, 0));
}

} // namespace kr::app
