#pragma once

// KRScanController: the surface scan of one drive or volume through the
// daemon. Starts "startScan:" with the three options, moves the progress bar
// from the scan's reports and passes each report on to the pane, and reports
// success or failure once at the end. A stop aborts the command without
// asking; the daemon's cancel ends the run as cancelled.

#include "app/tools/engines/operationcontroller.h"

namespace kr::tools {

class KRScanController : public KROperationController
{
    Q_OBJECT
    Q_PROPERTY(bool spareBlocks READ spareBlocks WRITE setSpareBlocks)
    Q_PROPERTY(bool extendedScan READ extendedScan WRITE setExtendedScan)
    Q_PROPERTY(bool lowpri READ lowpri WRITE setLowpri)

public:
    using KROperationController::KROperationController;

    bool spareBlocks() const { return m_spareBlocks; }
    void setSpareBlocks(bool on) { m_spareBlocks = on; }
    bool extendedScan() const { return m_extendedScan; }
    void setExtendedScan(bool on) { m_extendedScan = on; }
    bool lowpri() const { return m_lowpri; }
    void setLowpri(bool on) { m_lowpri = on; }

    void windowDidLoad() override;
    void start();
    void stopCommand() override;
    void performClose() override;

    void progressReport(const Value &progress) override;
    void endAsyncCommand(const Value &result) override;
    void commandDidCancel(const Value &result) override;

private:
    void beginScan();

    bool m_spareBlocks = false;
    bool m_extendedScan = false;
    bool m_lowpri = false;
};

} // namespace kr::tools
