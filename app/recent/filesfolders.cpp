/*
 * Keeps recently used files and folders in two lists backed by the settings and shows the newest
 * of them in a table under a choose button. Additions, removals and clearing change m_files and
 * m_folders, update the settings and then call rebuild, which merges the lists picked by m_flags
 * into m_content and resets the model. Model and cell work from m_content by row, so they see a
 * change only after a rebuild. Selection changes run through selectionChanged to the handler,
 * except while m_disableSelectionCallback is set. Drops on the view reach addPaths with select
 * true and so are handed on.
 */
#include "app/recent/filesfolders.h"

#include "app/localized.h"
#include "framework/application.h"
#include "framework/product/standarddefaults.h"
#include "media/extfsmedia.h"
#include "media/extfsmediacontroller.h"

#include <QAbstractButton>
#include <QAction>
#include <QDragEnterEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStorageInfo>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kr::app {

namespace {

constexpr int kMaxEntries = 3;
constexpr int kRowHeight = 40;
constexpr int kIconSide = 32;

// Asks the file system on each call, so the answer can change between two paints. A symbolic link
// whose target is gone counts as missing.
bool pathExists(const QString &path)
{
    return QFileInfo::exists(path);
}

// Keeps the stored order and skips records without a string path. The list is not cut here: a
// stored list longer than kMaxEntries is trimmed when addPaths next adds to it.
QList<FilesFoldersController::Entry> readList(Defaults &defaults, const char *key)
{
    QList<FilesFoldersController::Entry> list;
    for (const Value &item : defaults.array(key)) {
        const Value *path = item.find("path");
        if (!path || !path->isString())
            continue;
        list.append({QString::fromStdString(path->asString()), item["date"].toDate({})});
    }
    return list;
}

void sortNewestFirst(QList<FilesFoldersController::Entry> &list)
{
    // Stable, so equal dates keep their input order: rebuild appends files before folders, and a
    // file and a folder of the same date come out file first.
    std::stable_sort(
        list.begin(), list.end(), [](const auto &a, const auto &b) { return a.date > b.date; });
}

// The volume's label, else its mount point's name, else (the root, whose
// mount point has no name) its device's name, from the media list.
QString mediaVolumeName(const QString &path)
{
    const QStorageInfo storage(path);
    if (!storage.isValid())
        return {};
    // The media list is searched by mount point, not by the item's own path, so an item deep
    // inside a volume still finds its medium.
    const QString root = storage.rootPath();
    if (auto controller = media::ExtFSMediaController::mediaController()) {
        if (auto medium = controller->mediaMountedAtPath(root.toStdString())) {
            if (auto name = medium->volumeName(); name && !name->empty())
                return QString::fromStdString(*name);
            const QString point = QFileInfo(root).fileName();
            return point.isEmpty() ? QString::fromStdString(medium->bsdName()) : point;
        }
    }
    // Reached when there is no media controller or it knows no medium at this mount point; the
    // system's own volume data then has to do.
    if (!storage.name().isEmpty())
        return storage.name();
    const QString name = QFileInfo(root).fileName();
    if (!name.isEmpty())
        return name;
    // A device such as /dev/sda1 gives "sda1". Only when that is empty too does the mount point
    // itself become the name.
    const QString device = QFileInfo(QString::fromUtf8(storage.device())).fileName();
    return device.isEmpty() ? root : device;
}

// Draws a row: the item's icon, then its name in bold black (cut in the
// middle when too long) over the volume's name, or a red "File not found!".
class FilesFoldersCell : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Paints the whole row without calling the base class, so the selection tint below is the only
    // sign of state a row gets.
    void paint(QPainter *painter,
               const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        painter->save();
        const QRect r = option.rect;
        if (option.state & QStyle::State_Selected)
            painter->fillRect(r, QColor(0, 0, 0, 30));
        const QImage icon = index.data(Qt::DecorationRole).value<QImage>();
        // Centres the icon in the row: with a height of 40 and an icon of 32, 4 pixels stay free
        // above and below.
        const QRect iconRect(
            r.left() + 4, r.top() + (r.height() - kIconSide) / 2, kIconSide, kIconSide);
        if (!icon.isNull())
            painter->drawImage(iconRect, icon);
        // QRect::right() is left + width - 1. In a row from 0 to 239 the icon ends at 35, the text
        // starts at 41 and is 239 - 35 - 8 = 196 wide, so it ends at 236.
        const QRect text(
            iconRect.right() + 6, r.top() + 2, r.right() - iconRect.right() - 8, r.height() - 4);
        QFont bold = option.font;
        bold.setBold(true);
        painter->setFont(bold);
        painter->setPen(Qt::black);
        const QString name = QFontMetrics(bold).elidedText(
            index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, text.width());
        // The name gets the upper half of the text area. In a 40 pixel row at 0 that area covers 2
        // to 37; taking 18 off the bottom leaves 2 to 19, and the second line gets 20 to 37.
        painter->drawText(
            text.adjusted(0, 0, 0, -text.height() / 2), Qt::AlignLeft | Qt::AlignVCenter, name);
        painter->setFont(option.font);
        // The colour follows ExistsRole rather than the text, so it does not depend on the
        // localized wording.
        painter->setPen(index.data(ExistsRole).toBool() ? QColor(Qt::black) : QColor(Qt::red));
        const QString second
            = QFontMetrics(option.font)
                  .elidedText(index.data(SecondLineRole).toString(), Qt::ElideMiddle, text.width());
        painter->drawText(
            text.adjusted(0, text.height() / 2, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, second);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // Must agree with the default section size set on the table's vertical header, which uses
        // the same constant.
        return QSize(option.rect.width(), kRowHeight);
    }

private:
    static constexpr int ExistsRole = FilesFoldersController::ExistsRole;
    static constexpr int SecondLineRole = FilesFoldersController::SecondLineRole;
};

} // namespace

// ---- the table's model -----------------------------------------------------

class FilesFoldersController::Model : public QAbstractListModel
{
public:
    // The model stores no rows: it reads the owner's m_content directly. As the owner's child it
    // is deleted with it.
    explicit Model(FilesFoldersController *owner)
        : QAbstractListModel(owner)
        , m_owner(owner)
    {}

    // A reset fits because rebuild replaces all rows at once. It also drops the table's selection
    // without a selectionChanged signal, so the handler hears nothing of it.
    void reload() { beginResetModel(), endResetModel(); }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        // A flat list: a valid parent is a row, and rows have no children.
        return parent.isValid() ? 0 : int(m_owner->m_content.size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_owner->m_content.size())
            return {};
        const QString &path = m_owner->m_content[index.row()];
        // Checked anew for each role asked, so a repaint after a deletion shows the missing state
        // without a rebuild.
        const bool exists = pathExists(path);
        switch (role) {
        case Qt::DisplayRole: {
            // A path ending in a slash, such as "/", has no last component; the full path is shown
            // instead of a blank name.
            const QString name = QFileInfo(path).fileName();
            return name.isEmpty() ? path : name;
        }
        case Qt::DecorationRole:
            return m_owner->iconForPath(path);
        case Qt::ToolTipRole:
            // An invalid value means no tool tip; only missing items need one.
            if (exists)
                return {};
            return localized("The file cannot be found:\n\n%@").replace("%@", path);
        case SecondLineRole:
            return exists ? m_owner->volumeNameForPath(path) : localized("File not found!");
        case ExistsRole:
            return exists;
        case PathRole:
            return path;
        default:
            return {};
        }
    }

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
        // Without the selectable flag a click cannot select a missing item, so its path is not
        // handed on that way.
        if (pathExists(m_owner->m_content.value(index.row())))
            f |= Qt::ItemIsSelectable;
        return f;
    }

private:
    FilesFoldersController *m_owner;
};

// ---- FilesFoldersView ------------------------------------------------------

FilesFoldersView::FilesFoldersView(QWidget *parent)
    : ColorView(parent)
{
    // Without this Qt delivers no drag or drop events to the view.
    setAcceptDrops(true);
}

void FilesFoldersView::drawRect(QPainter &painter, const QRectF &dirtyRect)
{
    // The background goes first so that the frame is painted on top of it.
    ColorView::drawRect(painter, dirtyRect);
    if (!m_inDrag)
        return;
    painter.setPen(QPen(Qt::blue, 4));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(bounds());
}

namespace {

// A click on the choose button's label acts as a click on the button: the
// label names what the button does and reads as part of it.
class LabelClicks : public QObject
{
public:
    // The filter is a child of the label, so it is deleted with it and needs no other owner.
    LabelClicks(QLabel *label, QAbstractButton *button)
        : QObject(label)
        , m_button(button)
    {
        label->installEventFilter(this);
        label->setCursor(Qt::PointingHandCursor);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonRelease && m_button) {
            auto *release = static_cast<QMouseEvent *>(event);
            auto *label = static_cast<QWidget *>(watched);
            // As with a real button, letting go outside the label cancels the click: the release
            // still arrives here, but its position is outside the rectangle.
            if (release->button() == Qt::LeftButton
                && label->rect().contains(release->position().toPoint())) {
                // click() emits the button's clicked signal, so label and button share one path to
                // the choose action.
                m_button->click();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Guarded, because button and label are deleted separately and the button may go first.
    QPointer<QAbstractButton> m_button;
};

// Keeps only URLs of local files, in their given order. An empty result means there is nothing to
// add, which is how dragEnterEvent decides to refuse a drag.
QStringList droppedPaths(const QMimeData *data)
{
    QStringList paths;
    if (!data)
        return paths;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    return paths;
}

} // namespace

void FilesFoldersView::dragEnterEvent(QDragEnterEvent *event)
{
    if (droppedPaths(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    m_inDrag = true;
    update();
}

void FilesFoldersView::dragLeaveEvent(QDragLeaveEvent *event)
{
    m_inDrag = false;
    update();
    event->accept();
}

void FilesFoldersView::dropEvent(QDropEvent *event)
{
    // A drop is not followed by a leave event, so the frame has to be taken away here as well.
    m_inDrag = false;
    update();
    const QStringList paths = droppedPaths(event->mimeData());
    // Passing true hands the new first row on to the selection handler, unlike a plain addPaths.
    if (m_delegate && !paths.isEmpty())
        m_delegate->addPaths(paths, true);
    event->acceptProposedAction();
}

// ---- FilesFoldersController ------------------------------------------------

FilesFoldersController::FilesFoldersController(std::shared_ptr<Defaults> defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults ? std::move(defaults) : standardUserDefaults())
    , m_icons(makeFileItemIconProvider())
    , m_clock(Value::Date::now)
    , m_volumeNamer(mediaVolumeName)
{
    m_folders = readList(*m_defaults, "RecentFolders");
    m_files = readList(*m_defaults, "RecentFiles");

    // Created without a parent; a window may adopt it later and delete it, which m_view notices as
    // a QPointer.
    m_view = new FilesFoldersView;
    m_view->setDelegate(this);
    m_chooseButton = new QToolButton(m_view);
    m_chooseButton->setAutoRaise(true);
    m_chooseButton->setFixedSize(kIconSide, kIconSide);
    m_chooseButton->setIconSize(QSize(kIconSide, kIconSide));
    m_chooseLabel = new QLabel(m_view);
    m_chooseLabel->setObjectName("chooseLabel");
    new LabelClicks(m_chooseLabel, m_chooseButton);
    m_tableView = new kr::ui::NonHighlightningTableView(m_view);
    m_model = new Model(this);
    // Has to come before the selection signal is connected below: setModel gives the table a new
    // selection model, and a connection to an earlier one would miss the changes.
    m_tableView->setModel(m_model);
    m_tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tableView->horizontalHeader()->hide();
    m_tableView->horizontalHeader()->setStretchLastSection(true);
    m_tableView->verticalHeader()->hide();
    m_tableView->verticalHeader()->setDefaultSectionSize(kRowHeight);
    m_tableView->setShowGrid(false); // no spacing between cells
    m_tableView->setFrameShape(QFrame::NoFrame);
    m_tableView->viewport()->setAutoFillBackground(false);
    m_tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The table does not take ownership of a delegate, so the controller is its parent.
    m_ownCell = new FilesFoldersCell(this);
    m_tableView->setItemDelegate(m_ownCell);

    auto *chooser = new QHBoxLayout;
    chooser->addWidget(m_chooseButton);
    chooser->addWidget(m_chooseLabel, 1);
    auto *column = new QVBoxLayout(m_view);
    column->setContentsMargins(4, 4, 4, 4);
    column->addLayout(chooser);
    column->addWidget(m_tableView, 1);

    // Only created here; rebuild attaches it to the table when there are rows and detaches it when
    // there are none.
    m_menu = new QMenu(m_tableView);
    QAction *clear = m_menu->addAction(localized("Clear Recents"));
    connect(clear, &QAction::triggered, this, [this] { clearRecents(); });

    // The action is looked up at the time of the click, so it can be set or replaced after
    // construction.
    connect(m_chooseButton, &QToolButton::clicked, this, [this] {
        if (m_chooseAction)
            m_chooseAction();
    });
    connect(m_tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        selectionChanged();
    });
    // m_flags is still 0 here, so the table starts empty, whatever was stored, until setFlags
    // picks a list.
    rebuild();
}

FilesFoldersController::~FilesFoldersController()
{
    // Ends the table before the lists and the model it reads from. If a window has already deleted
    // the view, m_view is null and this does nothing.
    delete m_view;
}

void FilesFoldersController::setClock(std::function<Value::Date()> clock)
{
    // An empty function brings back the system clock, so m_clock can be called without a check.
    m_clock = clock ? std::move(clock) : std::function<Value::Date()>(Value::Date::now);
}

void FilesFoldersController::setVolumeNamer(std::function<QString(const QString &)> namer)
{
    m_volumeNamer
        = namer ? std::move(namer) : std::function<QString(const QString &)>(mediaVolumeName);
}

QString FilesFoldersController::volumeNameForPath(const QString &path) const
{
    return m_volumeNamer(path);
}

QImage FilesFoldersController::iconForPath(const QString &path) const
{
    QImage icon = m_icons->iconForPath(path.toStdString());
    // A null image is passed on as it is; the cell then leaves the icon's place blank.
    if (icon.isNull())
        return icon;
    return icon.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

void FilesFoldersController::setFlags(uint32_t mask)
{
    m_flags = mask;
    const bool files = mask & kRecentFilesMask;
    const bool folders = mask & kRecentFoldersMask;
    std::optional<QFileIconProvider::IconType> type;
    // With neither bit set, label and button image keep their last state while the table becomes
    // empty.
    if (files || folders) {
        const char *label = files && folders ? "Choose File or Folder"
                            : files          ? "Choose File"
                                             : "Choose Folder";
        // The ellipsis is added after the lookup, so the localization keys are the bare phrases.
        m_chooseLabel->setText(localized(label) + QChar(0x2026));
        // The folder image wins when both bits are set (0xA0).
        type = folders ? QFileIconProvider::Folder : QFileIconProvider::File;
    }
    rebuild();
    if (type) {
        const QSize side = m_chooseButton->size();
        m_chooseButton->setIcon(QFileIconProvider().icon(*type).pixmap(side));
        m_chooseButton->setIconSize(side);
        // Records the type on the button, because the icon itself cannot be asked which type it
        // came from.
        m_chooseButton->setProperty("kr_iconType", int(*type));
    }
}

void FilesFoldersController::rebuild()
{
    QList<Entry> shown;
    const bool files = m_flags & kRecentFilesMask;
    const bool folders = m_flags & kRecentFoldersMask;
    if (files)
        shown += m_files;
    if (folders)
        shown += m_folders;
    // Files dated 3 and 1 with folders dated 4 and 2 become 4, 3, 2, 1; the cut below then drops
    // 1. The stored lists are not touched, so that item returns under a files-only mask.
    sortNewestFirst(shown);
    while (shown.size() > kMaxEntries)
        shown.removeLast();
    m_content.clear();
    for (const Entry &e : shown)
        m_content.append(e.path);
    // m_content must be complete by now, as the table reads its rows from it after the reset.
    m_model->reload();
    m_tableView->setMenu(m_content.isEmpty() ? nullptr : m_menu);
}

// Writes the record shape that readList expects. An empty list is stored as an empty array; the
// key stays.
void FilesFoldersController::writeList(const char *key, const QList<Entry> &list)
{
    Value::Array array;
    for (const Entry &e : list)
        array.push_back(Value(
            Value::Dictionary{{"path", Value(e.path.toStdString())}, {"date", Value(e.date)}}));
    m_defaults->set(key, Value(std::move(array)));
}

void FilesFoldersController::addPaths(const QStringList &paths, bool select)
{
    bool added = false;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        // Paths that do not exist are skipped without an error.
        if (!info.exists())
            continue;
        QList<Entry> &list = info.isDir() ? m_folders : m_files;
        // Compares the exact strings, so two spellings of one location count as two entries.
        const auto same = std::find_if(
            list.begin(), list.end(), [&](const Entry &e) { return e.path == path; });
        if (same != list.end())
            list.erase(same);
        // Each path goes to the front with its own date, so the last path of a call ends up first.
        // A repeat was erased above and moves up instead of appearing twice.
        list.prepend({path, m_clock()});
        while (list.size() > kMaxEntries)
            list.removeLast();
        added = true;
    }
    // An empty list is not written, so adding a file does not create an empty folders setting.
    if (!m_folders.isEmpty())
        writeList("RecentFolders", m_folders);
    if (!m_files.isEmpty())
        writeList("RecentFiles", m_files);
    if (added)
        (void) m_defaults->synchronize();
    rebuild();
    // The table can be empty despite an addition, for instance when a file is added under a
    // folders-only mask with no folders stored.
    if (added && !m_content.isEmpty())
        selectFirstRow(select);
}

void FilesFoldersController::selectFirstRow(bool handOn)
{
    // The old value is put back rather than false, so an outer block on the callback survives this
    // call.
    const bool wasDisabled = m_disableSelectionCallback;
    if (!handOn)
        m_disableSelectionCallback = true;
    try {
        // Signals selectionChanged before it returns, so the flag has to be set around this call.
        m_tableView->selectionModel()->select(m_model->index(0),
                                              QItemSelectionModel::ClearAndSelect);
        // Moves the current row along with the selection; NoUpdate keeps this from changing the
        // selection a second time.
        m_tableView->selectionModel()->setCurrentIndex(m_model->index(0),
                                                       QItemSelectionModel::NoUpdate);
    } catch (...) {
        // An exception thrown by the selection handler ends here, so the flag below is still
        // restored.
        QMLogCaughtException("FilesFoldersController", __LINE__);
    }
    m_disableSelectionCallback = wasDisabled;
}

void FilesFoldersController::removePaths(const QStringList &paths)
{
    bool removed = false;
    for (const QString &path : paths) {
        const auto match = [&](const Entry &e) { return e.path == path; };
        auto folder = std::find_if(m_folders.begin(), m_folders.end(), match);
        if (folder != m_folders.end()) {
            m_folders.erase(folder);
            removed = true;
            continue;
        }
        auto file = std::find_if(m_files.begin(), m_files.end(), match);
        if (file != m_files.end()) {
            m_files.erase(file);
            removed = true;
        }
    }
    // When no path was known, settings and selection stay as they are.
    if (!removed)
        return;
    // Both lists are written, even when empty: after the last removal the keys hold empty arrays,
    // while clearRecents removes the keys.
    writeList("RecentFolders", m_folders);
    writeList("RecentFiles", m_files);
    (void) m_defaults->synchronize();
    rebuild();
    const bool wasDisabled = m_disableSelectionCallback;
    // Items being removed is not a choice by the user, so the handler must not be told that
    // nothing is selected.
    m_disableSelectionCallback = true;
    try {
        m_tableView->clearSelection();
    } catch (...) {
        QMLogCaughtException("FilesFoldersController", __LINE__);
    }
    m_disableSelectionCallback = wasDisabled;
}

void FilesFoldersController::clearRecents()
{
    m_folders.clear();
    m_files.clear();
    m_defaults->remove("RecentFolders");
    m_defaults->remove("RecentFiles");
    (void) m_defaults->synchronize();
    // The model reset drops the selection silently, so clearing does not call the selection
    // handler.
    rebuild();
}

void FilesFoldersController::deselectAll()
{
    // The callback is not blocked here, so the handler gets std::nullopt if a row was selected.
    // With no selection nothing changes and no call follows.
    m_tableView->clearSelection();
}

void FilesFoldersController::setBackgroundColor(const QColor &color)
{
    m_view->setColor(color);
}

void FilesFoldersController::setCell(QAbstractItemDelegate *cell)
{
    // A delegate set for a column takes precedence over the table's own. The table does not own
    // the cell, so the caller must keep it alive while it is in use.
    m_tableView->setItemDelegateForColumn(0, cell ? cell : m_ownCell);
}

void FilesFoldersController::setChooseButtonAction(std::function<void()> action)
{
    m_chooseAction = std::move(action);
}

void FilesFoldersController::setSelectionChangeHandler(
    std::function<void(const std::optional<QString> &)> handler)
{
    m_selectionHandler = std::move(handler);
}

void FilesFoldersController::selectionChanged()
{
    if (m_disableSelectionCallback || !m_selectionHandler)
        return;
    const QModelIndexList rows = m_tableView->selectionModel()->selectedRows();
    // An empty selection is passed as std::nullopt, which keeps it apart from a path.
    if (rows.isEmpty())
        m_selectionHandler(std::nullopt);
    else
        m_selectionHandler(m_content.value(rows.front().row()));
}

} // namespace kr::app
