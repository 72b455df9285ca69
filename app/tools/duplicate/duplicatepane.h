#pragma once

// AniDuplicateDelegate: the Duplicate tool's pane. The source is the drive
// or volume selected in the main window; the pane lists the destinations
// its engine offers (other drives and volumes, then "New Disk Image"),
// warns about destinations the copy would not suit, asks for the image's
// place for a new disk image, unmounts the source, asks before the
// destination is erased, unmounts the destination and runs
// KRDuplicateController, feeding the "duplicate" composition with what is
// copied, how much, the rate and names of files of the source.
//
// Main thread.

#include "app/tooldelegate.h"
#include "app/tools/engines/duplicatecontroller.h"
#include "app/tools/engines/erasepane.h"
#include "uikit/textfield.h"

#include <QComboBox>
#include <QListWidget>
#include <QMap>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace kr::app {

// Why a folder cannot take the new disk image: a POSIX error code and the
// reason shown to the user.
struct ImageLocationRefusal
{
    int code = 0;
    QString reason;
};

using DuplicatePaneBase = tools::ErasePane<tools::KRDuplicateController, tools::OperationDelegate>;

class AniDuplicateDelegate : public DuplicatePaneBase
{
    Q_OBJECT
    Q_PROPERTY(
        bool selectedMediaCanMount READ selectedMediaCanMount NOTIFY selectedMediaCanMountChanged)
    Q_PROPERTY(bool selectedMediaIsMounted READ selectedMediaIsMounted NOTIFY
                   selectedMediaIsMountedChanged)

public:
    AniDuplicateDelegate();

    QWidget *makeToolView();

    QListWidget *destinationDevices() const { return m_destinationDevices; }
    ui::TextField *infoText() const { return m_infoText; }
    const std::vector<media::MediaPtr> &validMedia() const { return m_validMedia; }
    media::MediaPtr newDiskImage() const { return m_newDiskImage; }
    media::MediaPtr selectedMedia() const { return m_selectedMedia; }
    // A row's name and icon as the list shows them.
    QString rowName(const media::MediaPtr &medium) const;
    QImage rowIcon(const media::MediaPtr &medium) const;
    // The chosen destination can be mounted (not the root volume, not a
    // hidden HFS partition), is mounted.
    bool selectedMediaCanMount() const { return m_selectedMediaCanMount; }
    bool selectedMediaIsMounted() const { return m_selectedMediaIsMounted; }
    // Height of a destination row: icon and two lines below it.
    static constexpr int kDestinationRowHeight = 120;

    // --- Tool life -------------------------------------------------------
    void awakeFromNib() override;
    void prepareTool() override;
    void selectedMediaDidChange(const media::MediaPtr &source) override;
    bool allowsPerforming() const override;
    bool shouldPerformAction(ToolController *tool) override;
    void operationDidFinishSuccessfully(bool success,
                                        const QString &message,
                                        const QString &messageTitle) override;
    void reinitializeOperation() override { ToolDelegate::reinitializeOperation(); }
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override;
    void leavingTool() override;
    void runTool() override {}

    // The chosen destination (none: no destination).
    void setSelectedMedia(const media::MediaPtr &medium);
    // Asks for the new disk image's file; false when the user gave none.
    bool chooseDiskImageLocation();
    // Whether the folder `folder` can take the image of the current source.
    std::optional<ImageLocationRefusal> validateImageFolder(const QString &folder) const;
    bool prepareTargetDevice();

    // --- From the engine ---------------------------------------------------
    void progressReport(const Value &progress) override;

    // --- Seams for tests -----------------------------------------------------
    // setClock() and setUnmountAll() come with the base.
    // Asks for the image's path: the proposed file name and the check of a
    // chosen path (a refusal keeps asking); none when the user cancelled.
    using ImageChooser = std::function<std::optional<QString>(
        const QString &proposedName,
        const std::function<std::optional<ImageLocationRefusal>(const QString &path)> &check)>;
    static void setImageChooser(ImageChooser chooser);
    // Whether the volume of a folder takes files of 4 GiB and more (none:
    // its file system's type decides; FAT does not).
    static void setLargeFilesProbe(std::function<bool(const QString &folder)> probe);

    static QString welcomeText();

signals:
    void selectedMediaCanMountChanged(bool canMount);
    void selectedMediaIsMountedChanged(bool isMounted);

private:
    void setSelectedMediaState(bool canMount, bool isMounted);
    void reloadList();
    void showInfo(const QString &text);
    void setHelp(const QString &text);

    QPointer<QWidget> m_view;
    QPointer<QListWidget> m_destinationDevices;
    QPointer<ui::TextField> m_infoText;
    std::unique_ptr<QComboBox> m_classicPopupMenu;
    std::vector<media::MediaPtr> m_validMedia;
    media::MediaPtr m_newDiskImage;
    media::MediaPtr m_selectedMedia;
    bool m_selectedMediaCanMount = false;
    bool m_selectedMediaIsMounted = false;
    bool m_sourceWasMounted = false;
    bool m_willPerform = false;
    bool m_reloading = false;
    // How the last run ended; the pane shows it, also after it went back
    // to the window's selection, until the user chooses another source or
    // a destination, or starts again.
    QString m_endText;
};

// Makes "AniDuplicate" the Duplicate tool's interface.
void registerDuplicatePane();

} // namespace kr::app
