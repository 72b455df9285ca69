#pragma once

// KRRepairController: the Repair tool's five operations on one volume
// (Verify, Repair, Rebuild, Repair Permissions, Verify Preferences), each a
// short sequence of daemon steps run one after another 2 s apart. Unmounts
// the volume first where the operation needs it (and queues it for
// remounting), writes a running log of the steps' output into the result
// view (flushed at most every 0.5 s), moves the bar across the steps,
// collects the preference files that failed their check, and reports the end
// once with a text naming the operation.
//
// A stop lets a running file-system step finish and starts no other; the
// permission and preference steps are aborted at once.

#include "app/tools/engines/operationcontroller.h"
#include "app/tools/unmountall/unmountall.h"

#include <QComboBox>
#include <QTextEdit>

#include <functional>
#include <utility>
#include <vector>

namespace kr::tools {

class KRRepairController : public KROperationController
{
    Q_OBJECT
    Q_PROPERTY(QComboBox *operationPopup READ operationPopup WRITE setOperationPopup)
    Q_PROPERTY(QTextEdit *resultText READ resultText WRITE setResultText)
    Q_PROPERTY(QStringList badPrefs READ badPrefs)

public:
    // Operation indexes (the menu's order).
    enum Operation {
        Verify = 0,
        Repair = 1,
        Rebuild = 2,
        RepairPermissions = 3,
        VerifyPreferences = 4
    };
    // Step codes.
    enum Step {
        VerifyStep = 4,
        RepairStep = 5,
        RebuildStep = 7,
        PermissionsStep = 8,
        PrefsStep = 9
    };

    using KROperationController::KROperationController;
    ~KRRepairController() override;

    QComboBox *operationPopup() const { return m_operationPopup; }
    void setOperationPopup(QComboBox *popup) { m_operationPopup = popup; }
    QTextEdit *resultText() const { return m_resultText; }
    void setResultText(QTextEdit *text) { m_resultText = text; }
    QStringList badPrefs() const { return m_badPrefs; }

    // The unmount-all used before Verify, Repair and Rebuild (the sequencer
    // unless replaced).
    using UnmountAll = std::function<void(const media::MediaPtr &, UnmountAllDelegate)>;
    void setUnmountAll(UnmountAll unmountAll) { m_unmountAll = std::move(unmountAll); }

    void windowDidLoad() override;
    void start();
    // The running (or last chosen) operation's name; "" after a failure.
    QString opTitle() const;
    void performClose() override;
    void windowWillClose(QWidget *closingWindow) override;
    void stopCommand() override;

    void progressReport(const Value &progress) override;
    void endAsyncCommand(const Value &result) override;
    void unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed);

    // The four folders Verify Preferences checks for `medium`.
    static std::vector<std::string> preferenceFolders(const media::MediaPtr &medium);
    // The operations' names, in menu order.
    static QStringList operationNames();

private:
    int32_t startSequence(const std::vector<int> &sequence);
    int32_t startCmd(int code);
    void delayedCmdStart(int code);
    void insertResultsCommandTitle(const QString &title);
    void appendLine(const QString &text, bool red);
    void flushProgressBuffer();
    QString operationName(int64_t op) const;

    QPointer<QComboBox> m_operationPopup;
    QPointer<QTextEdit> m_resultText;
    std::vector<int> m_sequence;
    int m_step = 0;
    int m_nSteps = 0;
    int64_t m_curOp = 0;
    bool m_unmountedForRun = false;
    double m_lastProgressUpdate = 0;
    std::vector<std::pair<QString, bool>> m_progressBuffer; // line, red
    QStringList m_badPrefs;
    UnmountAll m_unmountAll;
};

} // namespace kr::tools
