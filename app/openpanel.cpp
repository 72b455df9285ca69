/*
 * Turns a tool's ability bits into plain settings, builds a Qt file dialog from them, and holds
 * the rule for which paths may be picked. Settings go from openPanelSetup() into makeOpenPanel().
 * The dialog does not know the path rule itself: it asks the `enable` callback, through a proxy
 * model, about an item whenever Qt requests that item's flags.
 */
#include "app/openpanel.h"

#include "framework/product/krapplication.h"

#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QSortFilterProxyModel>

#include <sys/stat.h>

namespace kr::app {

OpenPanelSetup openPanelSetup(uint32_t abilities, bool allowSystemFiles)
{
    OpenPanelSetup setup;
    setup.multiple = abilities & kKRAbilityMultiple;
    setup.folders = abilities & kKRAbilityFolders;
    setup.files = abilities & kKRAbilityFiles;
    setup.resolvesAliases = abilities & kKRAbilityResolveAliases;
    setup.prompt = QStringLiteral("Select");
    const QString both
        = QStringLiteral("Volumes, possible system files, and alias files cannot be opened.");
    if (setup.resolvesAliases)
        setup.message = allowSystemFiles ? QStringLiteral("Volumes cannot be opened.") : both;
    else
        setup.message = allowSystemFiles
                            ? QStringLiteral("Volumes, and alias files cannot be opened.")
                            : both;
    return setup;
}

bool panelShouldEnablePath(const std::string &path,
                           bool resolvesAliases,
                           bool allowSystemFiles,
                           const std::vector<std::string> &mountPoints,
                           const std::string &home)
{
    if (!allowSystemFiles && possibleSystemFile(path, home))
        return false;
    // Whole strings are compared: with the mount point "/mnt/usb", the path "/mnt/usb/x" is not
    // refused here, and a trailing slash on one side only prevents a match.
    for (const std::string &point : mountPoints)
        if (point == path)
            return false;
    if (resolvesAliases)
        return true;
    struct stat st
    {};
    // lstat() reads the link itself; stat() would follow it and S_ISLNK could not be true.
    if (::lstat(path.c_str(), &st) != 0)
        return true;
    return !S_ISLNK(st.st_mode);
}

namespace {

// Greys out what the panel refuses.
class PanelFilter : public QSortFilterProxyModel
{
public:
    explicit PanelFilter(std::function<bool(const QString &)> enable, QObject *parent)
        : QSortFilterProxyModel(parent)
        , m_enable(std::move(enable))
    {}
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        Qt::ItemFlags f = QSortFilterProxyModel::flags(index);
        auto *model = qobject_cast<QFileSystemModel *>(sourceModel());
        // An empty std::function throws when called, so without one the flags pass unchanged.
        if (!model || !m_enable)
            return f;
        // The index belongs to the proxy, while filePath() needs one of the source model.
        const QString path = model->filePath(mapToSource(index));
        if (!m_enable(path))
            f &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        return f;
    }

private:
    std::function<bool(const QString &)> m_enable;
};

} // namespace

QFileDialog *makeOpenPanel(const OpenPanelSetup &setup,
                           std::function<bool(const QString &path)> enable,
                           QWidget *parent)
{
    auto *panel = new QFileDialog(parent);
    // The proxy model and the grid layout used below belong to Qt's own dialog; a native one would
    // show neither the greying nor the message.
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setOption(QFileDialog::DontResolveSymlinks, !setup.resolvesAliases);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    // Folders alone select Directory mode, whatever `multiple` says: abilities 0xC0 give
    // Directory, 0x60 give ExistingFiles.
    if (setup.folders && !setup.files)
        panel->setFileMode(QFileDialog::Directory);
    else
        panel->setFileMode(setup.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (setup.folders && !setup.files)
        panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setLabelText(QFileDialog::Accept, setup.prompt);
    panel->setProxyModel(new PanelFilter(std::move(enable), panel));
    auto *message = new QLabel(setup.message, panel);
    message->setObjectName(QStringLiteral("panelMessage"));
    // Rows count from 0, so rowCount() is the first free row, below the dialog's own widgets.
    if (auto *grid = qobject_cast<QGridLayout *>(panel->layout()))
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    return panel;
}

} // namespace kr::app
