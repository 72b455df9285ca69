#pragma once

// AniDetailedInfoDelegate: the Information tool's pane. It has no Start
// action: whenever the selection changes it fills two views, a general
// overview of the selected drive or volume and a details view holding either
// the HFS+ volume header's fields (asked of the daemon in the background) or,
// for a writable whole disk, the drive's transfer statistics since it was
// attached. It also switches the journal of an HFS+ volume and saves both
// texts as a plain-text report.
//
// The interface "AniDrivedetails": two tabs with the two views, the journal
// switch (bound to "isJournaled", enabled by "hasJournalOption") and a save
// button (enabled by "canSave"). Main thread, except the daemon call.

#include "app/tooldelegate.h"
#include "platform/notificationcenter.h"
#include "platform/value.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>

#include <cstdint>
#include <functional>

namespace kr::app {

class AniDetailedInfoDelegate : public ToolDelegate
{
    Q_OBJECT
    Q_PROPERTY(bool isMounted READ isMounted NOTIFY journalStateChanged)
    Q_PROPERTY(bool isJournaled READ isJournaled WRITE setIsJournaled NOTIFY journalStateChanged)
    Q_PROPERTY(bool hasJournalOption READ hasJournalOption NOTIFY journalStateChanged)

public:
    AniDetailedInfoDelegate();
    ~AniDetailedInfoDelegate() override;

    // --- Outlets ---------------------------------------------------------------
    QPointer<QTabWidget> tabs;
    QPointer<QTextEdit> overviewText;
    QPointer<QTextEdit> detailedText;
    QPointer<QCheckBox> journalSwitch;
    QPointer<QPushButton> saveButton;

    media::MediaPtr device() const { return m_device; }
    void setDevice(media::MediaPtr device);
    uint64_t generationID() const { return m_generationID; }

    // --- Life cycle ----------------------------------------------------------
    void awakeFromNib() override;
    void prepareTool() override;
    void leavingTool() override;
    void selectedMediaDidChange(const media::MediaPtr &medium) override;
    void runTool() override;
    // No Start action: the pane shows, it does not run.
    bool allowsPerforming() const override { return false; }
    bool shouldPerformAction(ToolController *) override { return false; }
    void performActionWithAC(PerformAnimationController *) override {}
    bool supportsVolume(const media::MediaPtr &) const override { return true; }

    // --- Details -------------------------------------------------------------
    void loadDeviceDetails();
    void getDetails();
    void displayResults(const Value &results);
    void displayIOStatistics();
    void displayIOStatistics(const Value::Dictionary &statistics);

    // --- Journal -------------------------------------------------------------
    bool isMounted() const;
    bool isJournaled() const;
    void setIsJournaled(bool ignored);
    void setMediaJournal();
    bool hasJournalOption() const;
    void enableJournaling();

    // --- Report --------------------------------------------------------------
    bool canSave() const override { return m_device != nullptr; }
    void saveDocument();
    void savePanelDidEnd(const QString &path);
    // The name the save panel proposes.
    QString proposedReportName() const;

    // --- Formatting (no state) ---------------------------------------------------
    // The text of one value of the HFS+ details.
    static QString valueText(const std::string &key, const Value &value);
    // An HFS+ date (seconds since 1904) as the details show it.
    static QString hfsDateText(const std::string &key, uint64_t hfsSeconds);
    // "%@ @ %@/s (%@/s, %@/d)" of `bytes` moved in `nanoseconds` over `days`.
    static QString transferText(uint64_t bytes, uint64_t nanoseconds, double days);

    // The save panel (none: a QFileDialog on the main window; answers the
    // chosen path or nothing) and the one-button alert; for the tests.
    static void setSaveChooser(std::function<QString(const QString &proposedName)> chooser);
    static void setAlertHook(
        std::function<void(const QString &title, const QString &message, const QString &button)>
            hook);

signals:
    void journalStateChanged();

private:
    void announceJournalState(bool echo);
    void setBlank(QTextEdit *view);

    media::MediaPtr m_device;
    uint64_t m_generationID = 0;
    NotificationCenter::Observer m_mounted;
    NotificationCenter::Observer m_unmounted;
};

// Registers the interface "AniDrivedetails".
void registerInformationPane();

} // namespace kr::app
