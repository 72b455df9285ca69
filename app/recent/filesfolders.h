#pragma once

// The "Files/Folders" section of the main window's source list: a choose
// button with its label, and the files and folders recently handed to a
// tool, newest first. Clicking a row hands the item on again; files dropped
// on the section are added and handed on; the context menu clears the list.
//
// FilesFoldersController keeps two lists of at most three entries each
// ({"path", "date"}, newest first), stored in the settings "RecentFiles" and
// "RecentFolders". Which list the table shows follows the current tool's
// device mask: 0x20 files, 0x80 folders, both the three newest of the two.
// Items that no longer exist stay listed: drawn with a red
// "File not found!", not selectable, explained in their tool tip.
// Main thread only.

#include "framework/gui/itemicons.h"
#include "platform/defaults.h"
#include "platform/value.h"
#include "uikit/colorview.h"
#include "uikit/sourcelist.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QAbstractItemDelegate;
class QLabel;
class QToolButton;

namespace kr::app {

class FilesFoldersController;

inline constexpr uint32_t kRecentFilesMask = 0x20;
inline constexpr uint32_t kRecentFoldersMask = 0x80;

// The section's background: one colour, and a blue 4-point frame while
// files are dragged over it. Dropped files go to the delegate.
class FilesFoldersView : public kr::ui::ColorView
{
    Q_OBJECT
public:
    explicit FilesFoldersView(QWidget *parent = nullptr);

    FilesFoldersController *delegate() const { return m_delegate; }
    void setDelegate(FilesFoldersController *delegate) { m_delegate = delegate; }
    bool inDrag() const { return m_inDrag; }

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    FilesFoldersController *m_delegate = nullptr; // not owned
    bool m_inDrag = false;
};

class FilesFoldersController : public QObject
{
    Q_OBJECT
public:
    struct Entry
    {
        QString path;
        Value::Date date;
    };
    // Roles of the table's model beyond Qt's own.
    enum Role {
        SecondLineRole = Qt::UserRole + 1, // volume name or "File not found!"
        ExistsRole,
        PathRole,
    };

    // Reads both lists from `defaults` (the application's preferences when
    // none is given).
    explicit FilesFoldersController(std::shared_ptr<Defaults> defaults = {},
                                    QObject *parent = nullptr);
    ~FilesFoldersController() override;

    FilesFoldersView *view() const { return m_view; }
    kr::ui::NonHighlightningTableView *tableView() const { return m_tableView; }
    QToolButton *chooseButton() const { return m_chooseButton; }
    QLabel *chooseLabel() const { return m_chooseLabel; }

    uint32_t flags() const { return m_flags; }
    // The current tool's device mask: label, button image, then rebuild.
    void setFlags(uint32_t mask);

    // Adds the existing paths to the front of their lists; selects the
    // newest row, handing it on only with `select`.
    void addPaths(const QStringList &paths, bool select = false);
    // Forgets the paths (the shred tool destroyed them).
    void removePaths(const QStringList &paths);
    void clearRecents();
    void rebuild();
    // Clears the selection; the change is handed on.
    void deselectAll();

    void setBackgroundColor(const QColor &color);
    // The cell that draws the rows; the controller's own when none is set.
    void setCell(QAbstractItemDelegate *cell);
    void setChooseButtonAction(std::function<void()> action);
    // Called with the selected row's path, or none when nothing is selected.
    void setSelectionChangeHandler(std::function<void(const std::optional<QString> &)> handler);

    const QList<Entry> &files() const { return m_files; }
    const QList<Entry> &folders() const { return m_folders; }
    // What the table shows, in row order.
    const QStringList &content() const { return m_content; }

    // Where "now" comes from (tests); the system clock by default.
    void setClock(std::function<Value::Date()> clock);
    // The name of the volume holding a path; the default looks the mount
    // point up among the media (label, else the mount point's name).
    void setVolumeNamer(std::function<QString(const QString &path)> namer);
    QString volumeNameForPath(const QString &path) const;
    QImage iconForPath(const QString &path) const;

private:
    class Model;

    void writeList(const char *key, const QList<Entry> &list);
    void selectFirstRow(bool handOn);
    void selectionChanged();

    std::shared_ptr<Defaults> m_defaults;
    std::shared_ptr<ItemIconProvider> m_icons;
    std::function<Value::Date()> m_clock;
    std::function<QString(const QString &)> m_volumeNamer;
    std::function<void(const std::optional<QString> &)> m_selectionHandler;
    std::function<void()> m_chooseAction;

    uint32_t m_flags = 0;
    QList<Entry> m_folders;
    QList<Entry> m_files;
    QStringList m_content;
    bool m_disableSelectionCallback = false;

    // Owned; the window that shows it may end it first.
    QPointer<FilesFoldersView> m_view;
    kr::ui::NonHighlightningTableView *m_tableView = nullptr;
    QToolButton *m_chooseButton = nullptr;
    QLabel *m_chooseLabel = nullptr;
    Model *m_model = nullptr;
    QAbstractItemDelegate *m_ownCell = nullptr;
    QMenu *m_menu = nullptr;
};

} // namespace kr::app
