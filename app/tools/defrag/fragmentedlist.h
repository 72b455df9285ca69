#pragma once

// The list of fragmented files on the defragment tool's "File Fragmentation"
// tab. Each file report of a bitmap load becomes a FragmentedFile, is marked
// on the block map and listed; files inside a package are gathered into one
// row per package unless "DefragShowPackageContents" is on. Reports are
// converted one at a time on the serial queue "defrag.files"; the list, the
// map and the groups change on the main thread only, and reports of an
// earlier load (another delegate identifier) are dropped.

#include "app/tools/defrag/fragmentedfile.h"
#include "platform/queue.h"
#include "platform/value.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <string>

namespace kr {
class ItemIconProvider;
}

namespace kr::app {

class KRDefragView;

// Rows sorted by fragment count, largest first. Columns: "file" (title,
// subtitle and icon roles of the kit's table cell), "size", "count".
class FragmentedFileModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { FileColumn = 0, SizeColumn = 1, CountColumn = 2 };
    static QString columnIdentifier(int column);

    explicit FragmentedFileModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void addFile(const FragmentedFilePtr &file);
    void removeFile(const FragmentedFile *file);
    // Puts a row whose count changed back in order.
    void resort(const FragmentedFile *file);
    void clear();
    bool contains(const FragmentedFile *file) const;
    FragmentedFilePtr fileAt(int row) const;
    const std::vector<FragmentedFilePtr> &files() const { return m_files; }

    // Icons for the "file" column (set by the list).
    std::function<QImage(const FragmentedFile &)> iconForFile;

private:
    int indexOf(const FragmentedFile *file) const;
    std::vector<FragmentedFilePtr> m_files;
    QSet<const FragmentedFile *> m_listed;
};

class FragmentedFileList : public QObject
{
    Q_OBJECT
    Q_PROPERTY(qulonglong numberOfFragmentedFiles READ numberOfFragmentedFiles NOTIFY
                   numberOfFragmentedFilesChanged)

public:
    enum class IconSource { OwnIcon, PathExtension, NameExtension, Generic };

    explicit FragmentedFileList(KRDefragView *map, QObject *parent = nullptr);
    ~FragmentedFileList() override;

    // The pane's current delegate identifier and the engine's zoom.
    std::function<std::string()> delegateID;
    std::function<uint64_t()> zoom;
    // Shows a file in the file manager; by default over the session bus
    // (org.freedesktop.FileManager1.ShowItems), nothing without one.
    std::function<void(const QString &path)> reveal;
    void setIconProvider(std::shared_ptr<ItemIconProvider> provider);

    // A file report of the bitmap load ("fspath", "display_name",
    // "extents" in volume blocks, "size"). Main thread.
    void fileFound(const Value &report);
    // The nearest package around the folder `folder`, or empty.
    static QString topPackagePathForPath(const QString &folder);
    // Applies a change of "DefragShowPackageContents".
    void regroupPackages();
    // Forgets every file and group (another volume, or leaving the tool).
    void clear();
    // Reveals the file of `row` when its path is absolute and exists.
    bool doubleClickedRow(int row);
    QString toolTipForRow(int row, int column) const;

    uint64_t numberOfFragmentedFiles() const { return m_numberOfFragmentedFiles; }
    FragmentedFileModel *model() const { return m_model; }
    const QHash<QString, GroupedFilePtr> &groupedFiles() const { return m_groupedFiles; }
    // The "file" column's icon of `file`, and where it came from.
    QImage iconForFile(const FragmentedFile &file, IconSource *source = nullptr) const;
    // Conversions queued and not yet done.
    int pendingConversions() const { return m_pending; }
    static bool showPackageContents();

signals:
    void numberOfFragmentedFilesChanged();

private:
    void groupFile(const FragmentedFilePtr &file, const QString &package, bool showContents);
    void addConverted(const FragmentedFilePtr &file, bool showContents);

    QPointer<KRDefragView> m_map;
    FragmentedFileModel *m_model;
    QHash<QString, GroupedFilePtr> m_groupedFiles;
    uint64_t m_numberOfFragmentedFiles = 0;
    Queue m_fragQ;
    std::shared_ptr<ItemIconProvider> m_icons;
    // Lives as long as the list; queued work holds a weak reference.
    std::shared_ptr<FragmentedFileList *> m_self;
    int m_pending = 0;
};

} // namespace kr::app
