#pragma once

// KRDuplicateController copies one disk or volume (the engine's medium) to
// another device or to a new disk-image file through the daemon's
// duplication tool. It keeps the list of media that can receive the copy,
// writes a destination device only under this engine's granted exclusive
// claim, asks what to do when the tool meets a bad block, and finishes the
// destination: the copied volume grown to the destination when asked, the
// partition table rewritten when the suite supports it, new volume
// identifiers so source and copy can be mounted side by side. The status
// line is the observable "completedText". Main thread.
//
// Keys beside the base's: "devicePopup" (the destination chooser),
// "devices", "targetDevice", "targetPath", "resize", "completedText".

#include "app/tools/elapsedtime/elapsedtime.h"
#include "app/tools/engines/operationcontroller.h"
#include "media/extfsmediacontroller.h"

#include <QComboBox>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kr::tools {

class KRDuplicateController : public KROperationController
{
    Q_OBJECT
    Q_PROPERTY(QString completedText READ completedText NOTIFY completedTextChanged)
    Q_PROPERTY(QComboBox *devicePopup READ devicePopup WRITE setDevicePopup)
    Q_PROPERTY(bool resize READ resize WRITE setResize)

public:
    explicit KRDuplicateController(QObject *parent = nullptr);
    ~KRDuplicateController() override;

    QString completedText() const { return m_completedText; }
    void setCompletedText(const QString &text);
    QComboBox *devicePopup() const { return m_devicePopup; }
    void setDevicePopup(QComboBox *popup) { m_devicePopup = popup; }
    bool resize() const { return m_resize; }
    void setResize(bool on) { m_resize = on; }
    const std::vector<media::MediaPtr> &devices() const { return m_devices; }
    media::MediaPtr targetDevice() const { return m_targetDevice; }
    void setTargetDevice(media::MediaPtr medium) { m_targetDevice = std::move(medium); }
    std::string targetPath() const { return m_targetPath; }
    void setTargetPath(std::string path) { m_targetPath = std::move(path); }
    int32_t step() const { return m_step; }

    void setMediaController(std::shared_ptr<media::ExtFSMediaController> controller)
    {
        m_mediaController = std::move(controller);
    }
    void setClock(app::KRElapsedTime::Clock clock) { m_clock = std::move(clock); }
    // Whether a medium's raw device opens (default: /dev/<name> read-only).
    void setRawDeviceCheck(std::function<bool(const media::MediaPtr &)> check)
    {
        m_rawDeviceOpens = std::move(check);
    }

    void windowDidLoad() override;
    void windowWillClose(QWidget *closingWindow) override;
    void mediaAdd(const media::MediaPtr &medium) override;
    void mediaRemove(const media::MediaPtr &medium) override;

    void start();
    void duplicateToTarget(const std::string &target);
    void continueDuplicateToTarget(const std::string &target);
    void startDuplicateToTarget(const std::string &target);
    void claimDidComplete(const Notification &notification);
    void resizeVolume();
    void genNewUUID(const media::MediaPtr &destination);
    void resetPartitionHeader(const media::MediaPtr &destination);
    void releaseTarget();

    void performClose() override;
    void endAsyncCommand(const Value &result) override;
    void progressReport(const Value &progress) override;

signals:
    void completedTextChanged(const QString &text);

private:
    std::shared_ptr<media::ExtFSMediaController> mediaController() const;
    bool keeps(const media::MediaPtr &candidate) const;
    QString itemTitle(const media::MediaPtr &medium) const;
    void setBarIndeterminate(bool on);
    void fail(const QString &message);
    // A Stop confirmed before the copy was sent (during the destination's
    // claim or the wait after it): nothing is written, and the run ends as
    // a cancelled command ends. False when no Stop came.
    bool endIfStoppedBeforeStart();

    QPointer<QComboBox> m_devicePopup;
    std::unique_ptr<app::KRElapsedTime> m_elapsedTime;
    app::KRElapsedTime::Clock m_clock;
    QString m_completedText;
    QString m_totalText;
    std::vector<media::MediaPtr> m_devices;
    media::MediaPtr m_targetDevice;
    std::string m_targetPath;
    int32_t m_step = 0;
    bool m_resize = false;
    bool m_claimed = false;
    bool m_claimAsked = false;
    std::shared_ptr<media::ExtFSMediaController> m_mediaController;
    std::function<bool(const media::MediaPtr &)> m_rawDeviceOpens;
    NotificationCenter::Observer m_claimObserver;
};

} // namespace kr::tools
