#pragma once

// KREmbeddingHFSStripper: takes an HFS+ volume out of the HFS wrapper it
// sits in (the layout that gave old systems a bootable volume), so that a
// tool that resizes volumes can work on it. It asks the user (optional),
// keeps the disk from being mounted, unmounts all of the disk's volumes, has
// the daemon move the partition's start to the embedded volume and grow the
// volume to fill it (or reset its headers), shows the outcome, tells its
// client once and lets the disk's volumes be mounted again.
//
// A stripper owns itself from strip() until it has finished, whatever the
// outcome; its client must not rely on it living longer. The volume being
// converted is remembered on the disk medium under "$hfsstrip$" (its kernel
// name); after a successful strip that key holds the name the daemon
// reports, and the key is removed when the stripper finishes.
//
// Main thread only: the daemon's callbacks and the unmount sequencer's
// report arrive there.

#include "app/tools/unmountall/unmountall.h"
#include "media/daemonclient/helperdelegate.h"
#include "media/extfsmedia.h"
#include "platform/error.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr::tools {

class KREmbeddingHFSStripper : public HelperDelegate,
                               public std::enable_shared_from_this<KREmbeddingHFSStripper>
{
public:
    // The client's report: the stripper and the failure (domain "hfsstrip",
    // code -1, the failure text as message), none on success. An exception
    // it throws is dropped.
    using DidFinish
        = std::function<void(KREmbeddingHFSStripper &stripper, const std::optional<Error> &error)>;
    // An alert shown to the user: critical or informational, title, text.
    struct Alert
    {
        bool critical = false;
        QString title;
        QString message;
    };
    using AlertPresenter = std::function<void(const Alert &alert)>;
    using UnmountAll = std::function<void(const media::MediaPtr &, UnmountAllDelegate)>;

    static constexpr const char *kMediaKey = "$hfsstrip$";
    static constexpr const char *kErrorDomain = "hfsstrip";

    // False for a whole disk and for a volume whose disk holds the startup
    // volume.
    static bool canStrip(const media::MediaPtr &volume);
    // A stripper for `volume` on its parent disk; none when the volume has
    // no parent. Resizing is on.
    static std::shared_ptr<KREmbeddingHFSStripper>
    embeddingHFSStripperWithMedia(const media::MediaPtr &volume, DidFinish client);

    ~KREmbeddingHFSStripper() override;
    KREmbeddingHFSStripper(const KREmbeddingHFSStripper &) = delete;
    KREmbeddingHFSStripper &operator=(const KREmbeddingHFSStripper &) = delete;

    // Grow the volume to fill its partition after the strip (on by default).
    void setResize(bool resize) { m_resize = resize; }
    bool resize() const { return m_resize; }
    media::MediaPtr device() const { return m_device; }
    int32_t command() const { return m_command; }
    bool volumesWereMounted() const { return m_volumesWereMounted; }

    // Asks the user first (`toolName`: the tool that needs the conversion;
    // empty: "The current tool"); false when the user declines, otherwise
    // starts the conversion and answers true.
    bool stripWithUserConfirmation(const QString &toolName = {});
    // The question alone: whether the user chose to convert `volume` (named
    // on the sheet with its drive, when given). With confirmations turned
    // off the answer is yes.
    static bool confirmStripWithUser(const QString &toolName,
                                     const media::MediaPtr &volume = nullptr);
    // Starts the conversion without asking.
    void strip();
    // The medium named by "$hfsstrip$" in the media controller, or none.
    media::MediaPtr media() const;

    // The partition number the daemon is given: the volume's name with the
    // disk's name taken off and every non-digit trimmed from both ends
    // ("sdb3", "loop0p3", "nvme0n1p3": 3); -1 when none is left.
    static int partitionNumber(const std::string &volumeName, const std::string &diskName);

    // --- Callbacks ----------------------------------------------------------
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failure);
    void endAsyncCommand(const Value &result) override;
    void progressReport(const Value &) override {}
    void commandDidCancel(const Value &result) override { endAsyncCommand(result); }
    std::string delegateID() override;

    // --- Seams (tests and the application) -----------------------------------
    // The unmount of the disk's volumes (the sequencer unless replaced).
    void setUnmountAll(UnmountAll unmountAll) { m_unmountAll = std::move(unmountAll); }
    // The controller media() asks (none: the process's).
    void setMediaController(std::shared_ptr<media::ExtFSMediaController> controller)
    {
        m_controller = std::move(controller);
    }
    // The process's alert presenter (none: a message box when a widget
    // application runs, else the log).
    static void setAlertPresenter(AlertPresenter presenter);
    // Strippers alive now (started and not yet finished, or held).
    static size_t liveCount();

private:
    KREmbeddingHFSStripper(media::MediaPtr disk, std::string volumeName, DidFinish client);
    void finishedWithError(const std::optional<QString> &failure);
    static void showAlert(const Alert &alert);

    media::MediaPtr m_device;
    DidFinish m_client;
    int32_t m_command = -1;
    bool m_resize = true;
    bool m_volumesWereMounted = false;
    bool m_finished = false;
    std::string m_id;
    UnmountAll m_unmountAll;
    std::shared_ptr<media::ExtFSMediaController> m_controller;
    std::shared_ptr<KREmbeddingHFSStripper> m_self;
};

} // namespace kr::tools
