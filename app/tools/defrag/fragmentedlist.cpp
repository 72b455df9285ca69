/*
 * Turns raw file reports into rows of a sorted table model and into marks on the block map. A
 * report is read on the main thread, converted on a serial queue, then handed back to the main
 * thread in one blocking call that groups, marks, counts and lists the file. Package members are
 * kept in their group whether or not they are shown, so the display setting can be switched
 * without a new load. Queued work reaches the list through a weak reference and compares the
 * delegate identifier before it changes anything but the pending count. The rest serves the table:
 * cell data, icons with fallbacks, and revealing a file.
 */
#include "app/tools/defrag/fragmentedlist.h"

#include "app/applicationside.h"
#include "app/tools/defrag/defragview.h"
#include "framework/gui/itemicons.h"
#include "platform/bytecount.h"
#include "platform/files.h"
#include "platform/packages.h"
#include "uikit/tablecells.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QUrl>

#include <algorithm>

namespace kr::app {

namespace {

constexpr int kIconSize = 32;

void revealOverSessionBus(const QString &path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call
        = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                         QStringLiteral("/org/freedesktop/FileManager1"),
                                         QStringLiteral("org.freedesktop.FileManager1"),
                                         QStringLiteral("ShowItems"));
    // ShowItems takes URIs rather than plain paths, hence the conversion.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // NoBlock sends the call without waiting for a reply, so a slow file manager can't stall the
    // window; a failure there goes unnoticed here.
    bus.call(call, QDBus::NoBlock);
}

// A drawn page: the icon when the desktop has no icon theme.
QImage plainPage(const QColor &fill)
{
    QImage image(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setPen(QColor(120, 120, 120));
    painter.setBrush(fill);
    // Centred in the 32 by 32 image: 6.5 + 19 = 25.5 leaves 6.5 on the right, and 2.5 + 27 = 29.5
    // leaves 2.5 below.
    painter.drawRect(QRectF(6.5, 2.5, 19, 27));
    return image;
}

// The theme's icon of a MIME type, null when the theme has none.
QImage mimeIcon(const QMimeType &type)
{
    // The default type is what the MIME database answers when it recognises nothing, so it counts
    // as no type at all.
    if (!type.isValid() || type.isDefault())
        return {};
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull())
        return {};
    return icon.pixmap(kIconSize, kIconSize).toImage();
}

// The icon for a name's extension; null without an extension or an icon.
QImage extensionIcon(const QString &name, bool *known)
{
    const QString suffix = QFileInfo(name).suffix();
    *known = false;
    if (suffix.isEmpty())
        return {};
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    // An extension the database doesn't know leaves `known` false, which sends the caller on to
    // its next source.
    if (!type.isValid() || type.isDefault())
        return {};
    *known = true;
    QImage image = mimeIcon(type);
    if (image.isNull()) {
        // No icon theme: a plain page still tells the type apart from none.
        image = plainPage(Qt::white);
    }
    return image;
}

QImage genericDocumentIcon()
{
    QImage image = mimeIcon(QMimeDatabase().mimeTypeForName(QStringLiteral("text/plain")));
    if (image.isNull()) {
        image = plainPage(QColor(225, 225, 225));
    }
    return image;
}

} // namespace

// --- FragmentedFileModel ----------------------------------------------------

FragmentedFileModel::FragmentedFileModel(QObject *parent)
    : QAbstractTableModel(parent)
{}

QString FragmentedFileModel::columnIdentifier(int column)
{
    switch (column) {
    case FileColumn:
        return QStringLiteral("file");
    case SizeColumn:
        return QStringLiteral("size");
    case CountColumn:
        return QStringLiteral("count");
    default:
        return {};
    }
}

int FragmentedFileModel::rowCount(const QModelIndex &parent) const
{
    // A table has no child rows, so any valid parent gets 0; otherwise Qt would take each cell for
    // a tree node.
    return parent.isValid() ? 0 : int(m_files.size());
}

int FragmentedFileModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant FragmentedFileModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_files.size()))
        return {};
    const FragmentedFile &f = *m_files[size_t(index.row())];
    switch (index.column()) {
    case FileColumn:
        if (role == ui::TitleRole)
            return f.displayName;
        if (role == ui::SubtitleRole || role == Qt::ToolTipRole)
            return f.path;
        if (role == ui::IconRole && iconForFile)
            return iconForFile(f);
        break;
    case SizeColumn:
        // A package row shows the size of 0 bytes until the background count started in groupFile
        // delivers its total.
        if (role == Qt::DisplayRole)
            return QString::fromStdString(humanReadableStringFromByteCount(f.size));
        break;
    case CountColumn:
        if (role == Qt::DisplayRole)
            return qulonglong(f.numberOfFragments());
        break;
    default:
        break;
    }
    return {};
}

QVariant FragmentedFileModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case FileColumn:
        return tr("File");
    case SizeColumn:
        return tr("Size");
    case CountColumn:
        return tr("Fragments");
    default:
        return {};
    }
}

int FragmentedFileModel::indexOf(const FragmentedFile *file) const
{
    for (size_t i = 0; i < m_files.size(); ++i)
        if (m_files[i].get() == file)
            return int(i);
    return -1;
}

bool FragmentedFileModel::contains(const FragmentedFile *file) const
{
    // The set mirrors `m_files` and answers without a walk through the rows. It holds bare
    // pointers, which stay valid because the rows own the files, so both must change together.
    return m_listed.contains(file);
}

FragmentedFilePtr FragmentedFileModel::fileAt(int row) const
{
    if (row < 0 || row >= int(m_files.size()))
        return nullptr;
    return m_files[size_t(row)];
}

void FragmentedFileModel::addFile(const FragmentedFilePtr &file)
{
    if (!file || contains(file.get()))
        return;
    // After every row with at least as many fragments.
    const auto at = std::upper_bound(m_files.begin(),
                                     m_files.end(),
                                     file,
                                     [](const FragmentedFilePtr &a, const FragmentedFilePtr &b) {
                                         // With counts 9, 5, 5, 2 a new file of 5 goes to row 3,
                                         // behind its equals, so ties keep their order of arrival.
                                         // The search relies on sorted rows: a listed file whose
                                         // count changes must go through resort before another
                                         // insertion.
                                         return a->numberOfFragments() > b->numberOfFragments();
                                     });
    const int row = int(at - m_files.begin());
    beginInsertRows({}, row, row);
    m_files.insert(at, file);
    m_listed.insert(file.get());
    endInsertRows();
}

void FragmentedFileModel::removeFile(const FragmentedFile *file)
{
    if (!contains(file))
        return;
    const int row = indexOf(file);
    if (row < 0)
        return;
    beginRemoveRows({}, row, row);
    // This may release the last reference to the file; after it `file` serves only as a key for
    // the set and must not be dereferenced.
    m_files.erase(m_files.begin() + row);
    m_listed.remove(file);
    endRemoveRows();
}

// Does nothing for a file that isn't listed, so groupFile can call it while package rows are
// hidden. The row is found by pointer, not by count, because its count no longer matches its
// place.
void FragmentedFileModel::resort(const FragmentedFile *file)
{
    if (!contains(file))
        return;
    const int row = indexOf(file);
    if (row < 0)
        return;
    // Holds a reference across the removal, which could otherwise destroy the file before it is
    // added again.
    FragmentedFilePtr keep = m_files[size_t(row)];
    removeFile(file);
    addFile(keep);
}

void FragmentedFileModel::clear()
{
    beginResetModel();
    m_files.clear();
    m_listed.clear();
    endResetModel();
}

// --- FragmentedFileList -----------------------------------------------------

FragmentedFileList::FragmentedFileList(KRDefragView *map, QObject *parent)
    : QObject(parent)
    , m_map(map)
    , m_model(new FragmentedFileModel(this))
    , m_fragQ(Queue::serial("defrag.files"))
    , m_icons(makeFileItemIconProvider())
    , m_self(std::make_shared<FragmentedFileList *>(this))
{
    reveal = &revealOverSessionBus;
    m_model->iconForFile = [this](const FragmentedFile &file) { return iconForFile(file); };
}

FragmentedFileList::~FragmentedFileList() = default;

void FragmentedFileList::setIconProvider(std::shared_ptr<ItemIconProvider> provider)
{
    // Passing null restores the default provider.
    m_icons = provider ? std::move(provider) : makeFileItemIconProvider();
}

bool FragmentedFileList::showPackageContents()
{
    return applicationSide().userDefaultBool(QStringLiteral("DefragShowPackageContents"));
}

void FragmentedFileList::fileFound(const Value &report)
{
    // Without a map, or before its block count is known, there is nothing to mark, and the report
    // is ignored.
    if (!m_map || m_map->totalBlocks() == 0)
        return;
    // The identifier, zoom and setting are read here, on the main thread, and travel with the
    // report, so the conversion uses the values of the moment it arrived. The scale is at least 1
    // because it is a divisor below.
    const std::string id = delegateID ? delegateID() : std::string();
    const uint64_t scale = std::max<uint64_t>(1, zoom ? zoom() : 1);
    const bool showContents = showPackageContents();
    std::weak_ptr<FragmentedFileList *> self = m_self;
    ++m_pending;
    m_fragQ.async([self, id, scale, showContents, report] {
        // A report of an earlier load is dropped; the identifier is compared
        // on the main thread, where the list may also be going away.
        const auto current = [&](FragmentedFileList &l) {
            return (l.delegateID ? l.delegateID() : std::string()) == id;
        };
        auto file = std::make_shared<FragmentedFile>();
        file->path = QString::fromStdString(report["fspath"].toString());
        file->displayName = QString::fromStdString(report["display_name"].toString());
        const Value &extents = report["extents"];
        // Extents come as a flat list of start and length pairs. At zoom 8, the pair 800, 80
        // becomes the range (100, 10). A list of odd length is not read at all, which leaves the
        // file with no fragments.
        if (extents.isArray() && extents.size() % 2 == 0) {
            for (size_t i = 0; i + 1 < extents.size(); i += 2)
                file->blockRanges.emplace_back(int64_t(extents.at(i).toUInt64() / scale),
                                               int64_t(extents.at(i + 1).toUInt64() / scale));
        }
        file->size = report["size"].toUInt64();
        QString package;
        // Only absolute paths are searched for a package. The search starts at the parent folder,
        // so the reported item itself is never taken for its own package.
        if (file->path.startsWith(u'/')) {
            package = topPackagePathForPath(QFileInfo(file->path).path());
            file->isPackage = !package.isEmpty();
        }
        // One trip to the main thread: group, mark, count and list.
        Queue::main().sync([&] {
            auto list = self.lock();
            if (!list)
                return;
            FragmentedFileList &l = **list;
            // Counted down before the identifier check, so that reports of an earlier load also
            // leave the pending count. Both changes of the counter happen on the main thread, so
            // it needs no lock.
            --l.m_pending;
            if (!current(l))
                return;
            if (file->isPackage)
                l.groupFile(file, package, showContents);
            l.addConverted(file, showContents);
        });
    });
}

// Tests the folder itself, then each parent, and returns the first package met: for nested
// packages that is the innermost one. The root ends the walk with an empty result, as does a
// relative path that runs out of slashes; 256 levels is the upper limit.
QString FragmentedFileList::topPackagePathForPath(const QString &folder)
{
    QString path = QDir::cleanPath(folder);
    for (int level = 0; level < 256; ++level) {
        if (path.isEmpty() || path == QStringLiteral("/"))
            return {};
        if (isPackageFolder(path.toStdString()))
            return path;
        const int slash = path.lastIndexOf(u'/');
        if (slash < 0)
            return {};
        path = slash == 0 ? QStringLiteral("/") : path.left(slash);
    }
    return {};
}

void FragmentedFileList::groupFile(const FragmentedFilePtr &file,
                                   const QString &package,
                                   bool showContents)
{
    GroupedFilePtr group = m_groupedFiles.value(package);
    if (!group) {
        group = std::make_shared<GroupedFile>();
        group->displayName = QFileInfo(package).fileName();
        group->path = package;
        m_groupedFiles.insert(package, group);
        // The new group still has a count of 0 and lands at the end; the resort at the end of this
        // method moves it to its place.
        if (!showContents)
            m_model->addFile(group);
        // The package's size, counted away from the main thread.
        std::weak_ptr<GroupedFile> weakGroup = group;
        std::weak_ptr<FragmentedFileList *> self = m_self;
        const std::string path = package.toStdString();
        Queue::global(Queue::Priority::Background).async([weakGroup, self, path] {
            uint64_t total = 0;
            try {
                // A count that throws or comes to 0 leaves the group's size as it was.
                total = logicalSizeOfDirectory(path);
            } catch (...) {
                return;
            }
            if (total == 0)
                return;
            Queue::main().async([weakGroup, self, total] {
                auto group = weakGroup.lock();
                auto list = self.lock();
                // The group may have been dropped by clear, or the list destroyed, while the
                // folder was being counted; the total is then discarded.
                if (!group || !list)
                    return;
                group->size = total;
                // The row is looked up only now, since later files may have moved it. It is -1
                // while package contents are shown; the size is still stored for when the group is
                // listed again.
                const int row = [&] {
                    const auto &files = (*list)->m_model->files();
                    for (size_t i = 0; i < files.size(); ++i)
                        if (files[i].get() == group.get())
                            return int(i);
                    return -1;
                }();
                if (row >= 0)
                    emit(*list)->m_model->dataChanged((*list)->m_model->index(row, 1),
                                                      (*list)->m_model->index(row, 1));
            });
        });
    }
    // The count has to grow before the resort, which sorts by it: a group of 3 fragments that
    // gains a file of 4 is placed as 7.
    group->fragmentCount += file->numberOfFragments();
    group->files.push_back(file);
    m_model->resort(group.get());
}

void FragmentedFileList::addConverted(const FragmentedFilePtr &file, bool showContents)
{
    // The map and the counter take in package members too, whatever the setting. Three files in
    // one package and one loose file count as 4, though the table may show 2 rows.
    if (m_map)
        m_map->addFragmentedFile(file);
    ++m_numberOfFragmentedFiles;
    emit numberOfFragmentedFilesChanged();
    if (!file->isPackage || showContents)
        m_model->addFile(file);
}

void FragmentedFileList::regroupPackages()
{
    const bool showContents = showPackageContents();
    // Both directions work from the stored groups. addFile ignores files already listed and
    // removeFile those that aren't, so a repeated call changes nothing.
    for (const GroupedFilePtr &group : std::as_const(m_groupedFiles)) {
        if (showContents) {
            for (const FragmentedFilePtr &member : group->files)
                m_model->addFile(member);
            m_model->removeFile(group.get());
        } else {
            m_model->addFile(group);
            for (const FragmentedFilePtr &member : group->files)
                m_model->removeFile(member.get());
        }
    }
}

// Leaves the marks on the map alone and doesn't cancel queued conversions: those are dropped on
// arrival only if the delegate identifier has changed by then.
void FragmentedFileList::clear()
{
    m_model->clear();
    m_groupedFiles.clear();
    if (m_numberOfFragmentedFiles != 0) {
        m_numberOfFragmentedFiles = 0;
        emit numberOfFragmentedFilesChanged();
    }
}

bool FragmentedFileList::doubleClickedRow(int row)
{
    FragmentedFilePtr file = m_model->fileAt(row);
    if (!file || !file->path.startsWith(u'/') || !QFileInfo::exists(file->path))
        return false;
    if (reveal)
        reveal(file->path);
    // True means the row had an existing absolute path, not that a file manager opened.
    return true;
}

QString FragmentedFileList::toolTipForRow(int row, int column) const
{
    if (column != FragmentedFileModel::FileColumn)
        return {};
    FragmentedFilePtr file = m_model->fileAt(row);
    return file ? file->path : QString();
}

// Tries the file's own icon, then the extension of the path, then that of the display name, and
// last a generic document. `source` may be null. The result fits a 32 by 32 square with its
// proportions kept, so a 64 by 32 icon comes back as 32 by 16.
QImage FragmentedFileList::iconForFile(const FragmentedFile &file, IconSource *source) const
{
    const auto answer = [&](IconSource from, QImage image) {
        if (source)
            *source = from;
        return image.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    };
    if (file.path.startsWith(u'/') && QFileInfo::exists(file.path) && m_icons) {
        QImage own = m_icons->iconForPath(file.path.toStdString());
        if (!own.isNull())
            return answer(IconSource::OwnIcon, own);
    }
    bool known = false;
    QImage image = extensionIcon(file.path, &known);
    if (known)
        return answer(IconSource::PathExtension, image);
    image = extensionIcon(file.displayName, &known);
    if (known)
        return answer(IconSource::NameExtension, image);
    return answer(IconSource::Generic, genericDocumentIcon());
}

} // namespace kr::app
