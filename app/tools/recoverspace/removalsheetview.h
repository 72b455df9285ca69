#pragma once

// The removal sheet: the marked items with their sizes and icons, each with
// a red X that drops it from the list (and unmarks it), the choice to
// archive them first with the archive's path, and the delete and cancel
// buttons, on a HUD alert background. A destination without room for the
// archive keeps the sheet open with an alert. showForWindow() lays the sheet
// over a window's content with a blurred copy of it (with layer effects) and
// runs it modally while its items are prepared (busy: cancel disabled);
// exec() runs it alone. Main thread.

#include "app/spacerecovery/removalsheet.h"
#include "uikit/viewanimation.h"

#include <QDialog>
#include <QFileDialog>
#include <QPointer>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace kr::ui {
class KRAlertView;
class QMStopButtonCell;
} // namespace kr::ui

namespace kr::app {

// The sheet's "Remove" column: a 14 by 14 round stop button, red at 0.6
// opacity, drawn only in the selected row.
class RSRemoveButtonDelegate : public QStyledItemDelegate
{
public:
    explicit RSRemoveButtonDelegate(QObject *parent = nullptr);
    ~RSRemoveButtonDelegate() override;
    void paint(QPainter *painter,
               const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // The disc's frame in a cell's frame.
    static QRect buttonRect(const QRect &cell);

private:
    std::unique_ptr<ui::QMStopButtonCell> m_cell;
};

// The check of a place chosen for the archive: none when it may be used,
// else the reason it is refused.
using RSArchiveCheck = std::function<std::optional<QString>(const QString &path)>;

// The archive's save panel: a "sqfs" file, "Korvane Archive.sqfs"
// proposed, folders may be made. Choosing a place the check refuses shows
// the reason over the panel, which stays open for another choice.
class RSArchiveSavePanel : public QFileDialog
{
    Q_OBJECT

public:
    // Shows a refusal's reason.
    using Alert = std::function<void(const QString &reason)>;

    explicit RSArchiveSavePanel(RSArchiveCheck check, QWidget *parent = nullptr);
    void setAlert(Alert alert) { m_alert = std::move(alert); }
    void accept() override;

private:
    RSArchiveCheck m_check;
    Alert m_alert;
};

class RSConfirmOperationSheet : public QDialog
{
    Q_OBJECT

public:
    // Asks for the archive's path, every choice passed through `check` (a
    // refused place is not answered); "" when the user cancelled.
    using FileChooser = std::function<QString(const RSArchiveCheck &check)>;
    // Shows an alert (title, text).
    using Alert = std::function<void(const QString &, const QString &)>;

    // The sheet's size when shown alone (the alert picture's).
    static constexpr double kSheetWidth = 460;
    static constexpr double kSheetHeight = 260;

    RSConfirmOperationSheet(RSRemovalSheetModel &model,
                            const QString &okTitle,
                            QWidget *parent = nullptr);

    // Runs the sheet over `parentWindow`'s content (its blur under it with
    // layer effects); the dialog code (accepted: delete).
    int showForWindow(QWidget *parentWindow);
    // Items are being prepared: the cancel and delete buttons wait.
    bool busy() const { return m_busy; }
    // Prepares the items again on the next turn, busy meanwhile.
    void prepareItems();
    ui::KRAlertView *alertView() const { return m_alertView; }
    QWidget *blurView() const { return m_blur; }

    void setFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }
    void setAlert(Alert alert) { m_alert = std::move(alert); }

    QTableWidget *table() const { return m_table; }
    QCheckBox *archiveBox() const { return m_archive; }
    QLineEdit *pathField() const { return m_path; }
    QPushButton *deleteButton() const { return m_delete; }
    QPushButton *cancelButton() const { return m_cancel; }
    QLabel *message() const { return m_message; }

    void removeFromList(int row);
    // The delete button: checks the destination, then accepts.
    void deleteClicked();
    // The archive path (tilde expanded) when archiving, else none.
    std::optional<std::string> archivePath() const;
    // The check the save panel applies: room for the archive and, for an
    // archive of 2 GiB or more, large files.
    RSArchiveCheck archiveCheck() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void reload();
    void chooseFile();
    void layOut();
    void setBusy(bool busy);
    void fade(QWidget *view, ui::ViewAnimationEffect effect);
    void takeBlurAway();

    ui::KRAlertView *m_alertView = nullptr;
    QWidget *m_content = nullptr;
    QPointer<QWidget> m_blur;
    bool m_busy = false;

    RSRemovalSheetModel &m_model;
    QTableWidget *m_table = nullptr;
    QCheckBox *m_archive = nullptr;
    QLineEdit *m_path = nullptr;
    QPushButton *m_delete = nullptr;
    QPushButton *m_cancel = nullptr;
    QLabel *m_message = nullptr;
    FileChooser m_chooser;
    Alert m_alert;
};

} // namespace kr::app
