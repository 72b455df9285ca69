#pragma once

// The found item in a row of a plan's result views: the file's icon, its
// name and, in the large variant (the list, rows of 34), the folder it lies
// in and a reveal arrow that shows the file in the file manager (and, for a
// duplicate, its master too). The outline uses the small variant (rows of
// 18): icon and name only. A click in the arrow's 14-point square reveals;
// a click elsewhere is a normal row click; in the limited system the arrow
// is drawn but reveals nothing. Main thread.

#include <QRect>
#include <QStyledItemDelegate>

#include <functional>

namespace kr::app {

// The cell's model data beyond the name (display) and icon (decoration).
enum RSResultCellRole {
    RSFolderTextRole = Qt::UserRole + 40, // the folder text of the large variant
    RSRevealPathsRole,                    // QStringList: what the arrow reveals
};

struct RSResultCellLayout
{
    QRect icon, name, folder, reveal; // `folder`, `reveal` empty when absent

    // Frame (x, y, w, h): icon s = 32 large / 16 small, gap g = 4 / 12,
    // reveal allowance r = 30 with an arrow; icon (x, y, s + g, h); name
    // (x + s + g, y, w - (s + g) - r, 17), vertically centred when there is
    // no folder text; folder (x + 36, y + 17, w - 36 - r, 14); arrow
    // (x + w - 22, y + floor((h - 14) / 2), 14, 14).
    static RSResultCellLayout
    forFrame(const QRect &frame, bool large, bool hasFolderText, bool hasReveal);
};

// Shows `path` selected in the file manager: ShowItems of
// org.freedesktop.FileManager1 on the session bus, else the folder opened
// by the desktop. Tests replace it.
void revealInFileManager(const QString &path);
void setRevealHook(std::function<void(const QString &path)> hook);

class RSResultCellDelegate : public QStyledItemDelegate
{
public:
    // `hud`: drawn on a dark background (names white 0.9, white 0.1 while
    // selected).
    RSResultCellDelegate(bool large, QObject *parent = nullptr, bool hud = false);
    bool isLarge() const { return m_large; }
    bool isHUD() const { return m_hud; }

    void paint(QPainter *painter,
               const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event,
                     QAbstractItemModel *model,
                     const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

private:
    bool m_large;
    bool m_hud;
};

// The plain cells of the rows beside a result cell, in rows of a fixed
// height (the views' rows follow their tallest cell).
class RSFixedRowDelegate : public QStyledItemDelegate
{
public:
    RSFixedRowDelegate(int rowHeight, QObject *parent = nullptr);
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    int m_rowHeight;
};

} // namespace kr::app
