#pragma once

// KRInitializeController: erases a whole drive into a new partition map
// (Apple partition map or GUID partition table) with one journaled HFS+
// volume, through one daemon command. The daemon unmounts the drive's
// volumes, writes the map and formats the volume; this engine only starts
// the command and turns its end into the tool's result. Progress reports
// are not shown: the bar turns until the end. A stop asks first (a drive
// left half-written is unusable) and then aborts the command.
//
// Keys: "partFormat" (0 Apple partition map, 1 or more GUID) and
// "volumeNameText" (the pane's name field) beside the base's keys.

#include "app/tools/engines/operationcontroller.h"

#include <QLineEdit>
#include <QPointer>

namespace kr::tools {

class KRInitializeController : public KROperationController
{
    Q_OBJECT
    Q_PROPERTY(int partFormat READ partFormat WRITE setPartFormat NOTIFY partFormatChanged)
    Q_PROPERTY(QLineEdit *volumeNameText READ volumeNameText WRITE setVolumeNameText)

public:
    using KROperationController::KROperationController;

    int partFormat() const { return m_partFormat; }
    void setPartFormat(int format);
    QLineEdit *volumeNameText() const { return m_volumeNameText; }
    void setVolumeNameText(QLineEdit *field) { m_volumeNameText = field; }

    // The daemon's "table_type" for the chosen scheme: 1 Apple partition
    // map, 2 GUID partition table.
    int tableType() const { return m_partFormat == 0 ? 1 : 2; }

    void start();
    void runInitialize();
    void stopCommand() override;
    void performClose() override;

    void progressReport(const Value &progress) override { (void) progress; }
    void endAsyncCommand(const Value &result) override;
    void commandDidCancel(const Value &result) override;

signals:
    void partFormatChanged(int format);

private:
    QPointer<QLineEdit> m_volumeNameText;
    int m_partFormat = 1;
};

} // namespace kr::tools
