#pragma once

// KRShredController erases data securely through the daemon's secure-erase
// tool: a list of files and folders, the free space of a mounted volume, or
// a whole device or partition at the chosen strength (passes). A device or
// partition is erased under this engine's exclusive claim and then gets a
// new empty volume: a whole disk is initialized again in the partition
// scheme it had, a partition gets a new file system of its former kind under
// its former name. The status line is the observable "completedText". Main
// thread.
//
// Keys beside the base's: "passes" (none: 3; -1: the one-pass 0x3F pattern),
// "completedText", "totalText", "freeSpaceOnly", "isMounted", "fstype",
// "volname", "paths".

#include "app/tools/elapsedtime/elapsedtime.h"
#include "app/tools/engines/operationcontroller.h"
#include "media/extfsmediacontroller.h"

#include <QImage>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::tools {

using app::KRElapsedTime;

// Posted after files were erased; object: the erased paths
// (std::vector<std::string>).
inline constexpr const char *kDidRemoveFilesPermanently = "KRDidRemoveFilesPermanently";

// What the shred engine asks of its pane beyond the finish report.
class ShredEngineDelegate : public OperationDelegate
{
public:
    // The file whose erase starts, for the main window's overview.
    virtual void setOverview(const QString &text, const QImage &icon)
    {
        (void) text;
        (void) icon;
    }
};

class KRShredController : public KROperationController
{
    Q_OBJECT
    Q_PROPERTY(QString completedText READ completedText NOTIFY completedTextChanged)
    Q_PROPERTY(QString totalText READ totalText WRITE setTotalText)
    Q_PROPERTY(bool freeSpaceOnly READ freeSpaceOnly WRITE setFreeSpaceOnly)
    Q_PROPERTY(bool isMounted READ isMounted WRITE setIsMounted)
    Q_PROPERTY(int fstype READ fstype WRITE setFstype)
    Q_PROPERTY(QString volname READ volname WRITE setVolname)

public:
    explicit KRShredController(QObject *parent = nullptr);
    ~KRShredController() override;

    std::optional<int> passes() const { return m_passes; }
    void setPasses(std::optional<int> passes) { m_passes = passes; }
    QString completedText() const { return m_completedText; }
    void setCompletedText(const QString &text);
    QString totalText() const { return m_totalText; }
    void setTotalText(const QString &text) { m_totalText = text; }
    bool freeSpaceOnly() const { return m_freeSpaceOnly; }
    void setFreeSpaceOnly(bool on) { m_freeSpaceOnly = on; }
    bool isMounted() const { return m_isMounted; }
    void setIsMounted(bool on) { m_isMounted = on; }
    int fstype() const { return m_fstype; }
    void setFstype(int type) { m_fstype = type; }
    QString volname() const { return m_volname; }
    void setVolname(const QString &name) { m_volname = name; }
    // The entry size of the erased FAT volume (12, 16 or 32; 0 unknown): a
    // drive's new FAT volume is made of the same size.
    int fatbits() const { return m_fatbits; }
    void setFatbits(int bits) { m_fatbits = bits; }
    const std::vector<std::string> &paths() const { return m_paths; }
    void setPaths(std::vector<std::string> paths) { m_paths = std::move(paths); }
    int32_t tabletype() const { return m_tabletype; }
    int32_t state() const { return m_state; }
    bool exclusive() const { return m_exclusive; }

    // The media controller that claims (the process's unless set).
    void setMediaController(std::shared_ptr<media::ExtFSMediaController> controller)
    {
        m_mediaController = std::move(controller);
    }
    // The estimate's clock (tests).
    void setClock(KRElapsedTime::Clock clock) { m_clock = std::move(clock); }

    // The daemon's "type" of a new volume for a file-system code.
    static const char *volumeTypeForFSType(int fstype);

    void windowDidLoad() override;
    void windowWillClose(QWidget *closingWindow) override;
    void start();
    void startShred();
    void shredFSObject();
    void shredDevice();
    void exclusiveClaimDidComplete(const Notification &notification);
    void processResults(const Value &result);

    void stopCommand() override;
    void performClose() override;
    void endAsyncCommand(const Value &result) override;
    void progressReport(const Value &progress) override;

signals:
    void completedTextChanged(const QString &text);

private:
    std::shared_ptr<media::ExtFSMediaController> mediaController() const;
    // "numpasses" and "data" of the strength.
    void addStrength(Value::Dictionary &command);
    void releaseClaim();
    void finish(bool success, const QString &message, const QString &title);
    // A Stop confirmed before the erase was sent: nothing is written, and
    // the run ends as a cancelled command ends. False when no Stop came.
    bool endIfStoppedBeforeStart();

    std::unique_ptr<KRElapsedTime> m_elapsedTime;
    KRElapsedTime::Clock m_clock;
    std::optional<int> m_passes;
    std::optional<int> m_data;
    QString m_completedText;
    QString m_totalText;
    bool m_freeSpaceOnly = false;
    bool m_isMounted = false;
    int m_fstype = 0;
    QString m_volname;
    int m_fatbits = 0;
    int32_t m_tabletype = 0;
    bool m_exclusive = false;
    int32_t m_state = 0;
    std::vector<std::string> m_paths;
    media::MediaPtr m_claimed;
    std::shared_ptr<media::ExtFSMediaController> m_mediaController;
    NotificationCenter::Observer m_claimObserver;
};

} // namespace kr::tools
