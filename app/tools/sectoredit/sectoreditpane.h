#pragma once

// SectorEditDelegate: the Sector Edit tool's pane. It shows one 512-byte
// sector of a drive, a volume or a file as a hexadecimal and character
// table, moves from sector to sector (next, previous, a typed number, a
// slider whose quick moves read only the sector where it stops), takes typed
// byte values and writes the sector back through the daemon. Before a
// device is edited its volumes are unmounted, mounting is forbidden and the
// device's disk is claimed, until the editor leaves the device.
//
// KRHexFormatter: the editor of the hexadecimal cells, which takes only
// hexadecimal digits (anything else beeps and is refused).
//
// The interface "AniSectedit": the table (columns "address", "hex00",
// "hex04", "hex08", "hex0C", "ascii"), the slider, the sector field, and the
// previous, next and write buttons. Main thread.

#include "app/tooldelegate.h"
#include "app/tools/engines/paneunmount.h"
#include "platform/value.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QValidator>

#include <functional>
#include <optional>

namespace kr::app {

// Hexadecimal digits only; a refused change beeps.
class KRHexFormatter : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;
};

class SectorEditDelegate : public ToolDelegate
{
    Q_OBJECT
    Q_PROPERTY(QString maxSector READ maxSectorText NOTIFY maxSectorChanged)
    Q_PROPERTY(bool inProgress READ inProgress NOTIFY stateChanged)
    Q_PROPERTY(bool dirty READ dirty NOTIFY stateChanged)
    Q_PROPERTY(bool isMediaSelected READ isMediaSelected NOTIFY stateChanged)
    Q_PROPERTY(QString filePath READ filePath NOTIFY stateChanged)

public:
    static constexpr int kSliderMaximum = 10000;
    static const QStringList &columnIdentifiers();

    SectorEditDelegate();
    ~SectorEditDelegate() override;

    // --- Outlets ---------------------------------------------------------------
    QPointer<QTableView> sectorTable;
    QPointer<QSlider> sectorSlider;
    QPointer<QLineEdit> sectorText;
    QPointer<QPushButton> previousButton;
    QPointer<QPushButton> nextButton;
    QPointer<QPushButton> writeButton;

    media::MediaPtr device() const { return m_device; }
    int64_t sector() const { return m_sector; }
    int64_t maxSector() const { return m_maxSector; }
    QString maxSectorText() const;
    const std::optional<Value::Data> &sectorData() const { return m_sectorData; }
    bool inProgress() const { return m_inProgress; }
    bool dirty() const { return m_dirty; }
    bool isMediaSelected() const { return m_device || !m_filePath.isEmpty(); }
    QString filePath() const { return m_filePath; }
    bool warningDidDisplay() const { return m_warningDidDisplay; }

    // --- Life cycle ----------------------------------------------------------
    void awakeFromNib() override;
    void setTableFont();
    void prepareTool() override;
    void runTool() override {}
    bool allowsPerforming() const override;
    bool supportsVolume(const media::MediaPtr &) const override { return true; }
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    void mediaChanged();
    void setFile(const QString &path) override;
    void setFilePath(const QString &path);
    void reinit();
    void initInternals();
    void setDeviceDetails();
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed) override;
    bool cancel() override;
    void leavingTool() override;

    // --- Reading and navigation ------------------------------------------------
    void clear();
    void reset(QObject *sender);
    void readSector();
    void read();
    void next();
    void previous();
    void sectorTextAction();
    void sectorSliderAction();
    void sectorTableAction();

    // --- Writing -------------------------------------------------------------
    void write();

    // --- Table ---------------------------------------------------------------
    int numberOfRows() const;
    QString cellText(int row, const QString &column) const;
    void setCellText(int row, const QString &column, const QString &text);
    static uint8_t charFromHexBytes(QChar high, QChar low);

    // The unmount-all before editing a device, and the claim of its disk and
    // its release (the sequencer and the media controller unless replaced;
    // tests).
    using UnmountAll = tools::PaneUnmountAll;
    void setUnmountAll(UnmountAll unmountAll) { m_unmountAll = std::move(unmountAll); }
    using ClaimHook = std::function<void(const media::MediaPtr &, bool claim)>;
    void setClaimHook(ClaimHook hook) { m_claimHook = std::move(hook); }

signals:
    void maxSectorChanged();
    void stateChanged();

private:
    class TableModel;
    void setMaxSector(int64_t value);
    void setInProgress(bool on);
    void setDirty(bool on);
    void updateControls();
    void showWelcome();
    void releaseDevice();
    // Releases the device for a file or the end of the tool; when its
    // volumes were queued for remounting, ends the editing run so the queue
    // runs.
    void giveBackDevice();
    void claim(bool on);
    void reloadTable();

    media::MediaPtr m_device;
    media::MediaPtr m_claimed;
    int64_t m_sector = 0;
    int64_t m_maxSector = 0;
    std::optional<Value::Data> m_sectorData;
    QString m_filePath;
    uint64_t m_fileSize = 0;
    bool m_doWrite = false;
    bool m_wasMounted = false;
    bool m_queuedForRemount = false;
    bool m_warningDidDisplay = false;
    bool m_inProgress = false;
    bool m_dirty = false;
    TableModel *m_model = nullptr;
    UnmountAll m_unmountAll;
    ClaimHook m_claimHook;
};

// Registers the interface "AniSectedit".
void registerSectorEditPane();

} // namespace kr::app
