/*
 * Lets the user drop lines from a list of items marked for removal, pick an archive destination
 * and confirm, all in a modal dialog. The table mirrors the model: it is refilled in the model's
 * order after each change, so a row number is also the item's position there. The path field
 * carries the archive choice, shortened for display and expanded again on confirming. Over a
 * window, showForWindow() sets up the blur, queues the preparation of the items, then enters the
 * event loop in which that preparation runs. The model is held by reference and must outlive the
 * sheet.
 */
#include "app/tools/recoverspace/removalsheetview.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/tools/recoverspace/resultcell.h"
#include "framework/gui/guiapplication.h"
#include "framework/product/productlogger.h"
#include "platform/bytecount.h"
#include "uikit/beep.h"
#include "uikit/hudcontrols.h"
#include "uikit/hudpanels.h"
#include "uikit/imageview.h"
#include "uikit/mediaiconart.h"
#include "uikit/stopbutton.h"
#include "uikit/style.h"
#include "uikit/windowblur.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kr::app {

// One cell object serves every row: its size and colours are fixed here, and paint() passes what
// differs between rows through the context. A view does not take ownership of its delegates, so
// the parent given here is what deletes this one.
RSRemoveButtonDelegate::RSRemoveButtonDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
    , m_cell(std::make_unique<ui::QMStopButtonCell>())
{
    m_cell->setSize(QSizeF(14, 14));
    m_cell->setOnlyDrawsWhenHighlighted(true);
    m_cell->setFillColor(QColor(255, 0, 0, 153));
}

// Defined here because the header only forward-declares the cell's type, and unique_ptr needs the
// complete type to delete it.
RSRemoveButtonDelegate::~RSRemoveButtonDelegate() = default;

QRect RSRemoveButtonDelegate::buttonRect(const QRect &cell)
{
    // The space left over is halved on both axes: a 22 by 18 cell at (100, 40) puts the button at
    // (104, 42).
    return QRect(cell.x() + (cell.width() - 14) / 2, cell.y() + (cell.height() - 14) / 2, 14, 14);
}

void RSRemoveButtonDelegate::paint(QPainter *painter,
                                   const QStyleOptionViewItem &option,
                                   const QModelIndex &index) const
{
    // The row's background (stripe or selection bar), then the button.
    QStyledItemDelegate::paint(painter, option, index);
    ui::CellContext context;
    context.inTable = true;
    context.rowSelected = option.state.testFlag(QStyle::State_Selected);
    context.bounds = QRectF(option.rect);
    context.view = option.widget;
    m_cell->drawWithFrame(*painter, QRectF(option.rect), context);
}

QSize RSRemoveButtonDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    // Agrees with the width of 22 and the row height of 18 that the sheet gives its table; change
    // them together.
    return QSize(22, 18);
}

RSArchiveSavePanel::RSArchiveSavePanel(RSArchiveCheck check, QWidget *parent)
    : QFileDialog(parent,
                  localized("Choose a location for the archive. If canceled, an archive will not "
                            "be created."))
    , m_check(std::move(check))
{
    // The override of accept() can keep only Qt's own dialog open after a refusal; a platform's
    // native dialog handles its closing itself.
    setOption(QFileDialog::DontUseNativeDialog);
    setAcceptMode(QFileDialog::AcceptSave);
    setLabelText(QFileDialog::Accept, localized("Choose"));
    setNameFilter("*.sqfs");
    // A name typed without an extension gets this one: "backup" becomes "backup.sqfs".
    setDefaultSuffix("sqfs");
    selectFile(localized("Korvane Archive.sqfs"));
    m_alert = [this](const QString &reason) { QMessageBox::warning(this, windowTitle(), reason); };
}

// Runs the check before the base class, so a refused place does not first raise Qt's question
// about overwriting a file. Leaving without calling the base is what keeps the panel open. With no
// check set this is a plain save panel; with no alert set a refusal is silent.
void RSArchiveSavePanel::accept()
{
    const QStringList files = selectedFiles();
    // A folder chosen as such is opened by the panel itself.
    if (m_check && !files.isEmpty() && !QFileInfo(files.front()).isDir()) {
        if (const std::optional<QString> reason = m_check(files.front())) {
            if (m_alert)
                m_alert(*reason);
            return;
        }
    }
    QFileDialog::accept();
}

RSConfirmOperationSheet::RSConfirmOperationSheet(RSRemovalSheetModel &model,
                                                 const QString &okTitle,
                                                 QWidget *parent)
    : QDialog(parent)
    , m_model(model)
{
    setModal(true);
    // The controls sit on a HUD alert background across the top of the
    // sheet's window; shown over a window the sheet covers its content.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // The alert view and the content in it are placed by hand in layOut(), not by a layout of the
    // dialog, so the picture keeps its own size when the sheet covers a larger window.
    m_alertView = new ui::KRAlertView(QRectF(0, 0, kSheetWidth, kSheetHeight), true, this);
    m_alertView->setObjectName("rsAlertView");
    m_content = new QWidget(m_alertView);
    m_content->setObjectName("rsSheetContent");
    QPalette light = m_content->palette();
    light.setColor(QPalette::WindowText, ui::calibratedWhite(0.95));
    light.setColor(QPalette::Text, ui::calibratedWhite(0.95));
    light.setColor(QPalette::ButtonText, ui::calibratedWhite(0.1));
    m_content->setPalette(light);
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    // The controls start as children of the sheet; adding them to the layout moves them under
    // m_content, where they inherit its light palette.
    m_message = new QLabel(
        localized("Please review the items you selected for removal or modification. To remove an "
                  "item from the list, select it and click the red X button. Items can optionally "
                  "be archived to a disk image before modification."),
        this);
    m_message->setWordWrap(true);
    QFont small = m_message->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_message->setFont(small);
    layout->addWidget(m_message);
    m_table = new QTableWidget(0, 3, this);
    m_table->setHorizontalHeaderLabels({localized("Name"), localized("Size"), QString()});
    m_table->verticalHeader()->hide();
    // The minimum is set along with the default, since a style's own smallest row could be taller
    // than 18. The fixed mode then keeps long texts or user drags from changing the height.
    m_table->verticalHeader()->setMinimumSectionSize(18);
    m_table->verticalHeader()->setDefaultSectionSize(18);
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The items on the dark HUD stripes: small result cells (icon and name),
    // light size texts.
    QPalette hud = m_table->palette();
    hud.setColor(QPalette::Base, ui::QMHUDTableView::backgroundColor());
    hud.setColor(QPalette::AlternateBase, ui::QMHUDTableView::altRowColor());
    hud.setColor(QPalette::Text, ui::calibratedWhite(0.9));
    hud.setColor(QPalette::Window, ui::QMHUDTableView::backgroundColor());
    hud.setColor(QPalette::Highlight, ui::calibratedWhite(0.8));
    hud.setColor(QPalette::HighlightedText, ui::calibratedWhite(0.1));
    m_table->setPalette(hud);
    m_table->setAlternatingRowColors(true);
    m_table->setShowGrid(false);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Each delegate is parented to the table and goes away with it. The small HUD cell and the
    // fixed row delegate both ask for a height of 18, in step with the vertical header.
    m_table->setItemDelegateForColumn(0, new RSResultCellDelegate(false, m_table, true));
    m_table->setItemDelegateForColumn(1, new RSFixedRowDelegate(18, m_table));
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    m_table->setColumnWidth(2, 22);
    m_table->setItemDelegateForColumn(2, new RSRemoveButtonDelegate(m_table));
    // A click in the "Remove" column selects its row, then drops that line.
    connect(m_table, &QTableWidget::clicked, this, [this](const QModelIndex &index) {
        if (index.column() == 2)
            removeFromList(index.row());
    });
    layout->addWidget(m_table);
    auto *archiveRow = new QHBoxLayout;
    m_archive = new QCheckBox(localized("Archive"), this);
    m_archive->setChecked(true);
    m_path = new QLineEdit(this);
    m_path->setReadOnly(true);
    archiveRow->addWidget(m_archive);
    archiveRow->addWidget(m_path, 1);
    layout->addLayout(archiveRow);
    auto *buttons = new QHBoxLayout;
    m_cancel = new QPushButton(localized("Cancel"), this);
    m_delete = new QPushButton(okTitle.isEmpty() ? localized("Vesk Drive") : okTitle, this);
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_delete);
    layout->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_delete, &QPushButton::clicked, this, [this] { deleteClicked(); });
    // Listens to clicked and not toggled: clicked comes from the user alone, so the setChecked()
    // calls in chooseFile() and deleteClicked() do not come back here and open the panel a second
    // time.
    connect(m_archive, &QCheckBox::clicked, this, [this](bool on) {
        if (!on)
            m_path->clear();
        else
            chooseFile();
    });
    // The default chooser runs the save panel over the sheet. The panel lives on the stack, so its
    // answer is read before it is destroyed; setFileChooser() can replace the whole step.
    m_chooser = [this](const RSArchiveCheck &check) {
        RSArchiveSavePanel panel(check, this);
        return panel.exec() == QDialog::Accepted && !panel.selectedFiles().isEmpty()
                   ? panel.selectedFiles().front()
                   : QString();
    };
    m_alert = [this](const QString &title, const QString &text) {
        QMessageBox::warning(this, title, text);
    };
    resize(int(kSheetWidth), int(kSheetHeight));
    // Called directly because a hidden widget gets its resize event only once it is shown, and the
    // geometry should be right before that.
    layOut();
    reload();
}

// Keeps the picture at the top centre and insets the content by 12 at the sides and 10 above and
// below. Without a picture size the constants serve: in a sheet 1000 wide the 460 by 260 view
// starts at x = 270, and its content is 436 by 240 at (12, 10). The blur is lowered again so that
// it stays behind the alert view.
void RSConfirmOperationSheet::layOut()
{
    const QSize picture = ui::KRAlertView::backgroundImageSize();
    const int height = picture.isEmpty() ? int(kSheetHeight) : picture.height();
    const int pictureWidth = picture.isEmpty() ? int(kSheetWidth) : picture.width();
    // The background picture centred at the top, the controls centred on it.
    m_alertView->setGeometry((width() - pictureWidth) / 2, 0, pictureWidth, height);
    const int w = pictureWidth - 24;
    const int h = height - 20;
    m_content->setGeometry((pictureWidth - w) / 2, (height - h) / 2, w, h);
    if (m_blur)
        m_blur->lower();
}

void RSConfirmOperationSheet::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    layOut();
}

// The path field doubles as the status line while busy, so a path chosen earlier is lost and has
// to be chosen again afterwards. Leaving the busy state refills the table, which also sets the
// delete button from the model instead of simply enabling it.
void RSConfirmOperationSheet::setBusy(bool busy)
{
    m_busy = busy;
    if (busy) {
        m_path->setText(localized("Updating files, please wait") + QChar(0x2026));
        m_cancel->setEnabled(false);
        m_delete->setEnabled(false);
        return;
    }
    m_path->clear();
    m_cancel->setEnabled(true);
    reload();
}

void RSConfirmOperationSheet::prepareItems()
{
    // The list is made again on the next turn of the event loop: the sheet
    // shows at once and tells that its items are being prepared. (The items'
    // sizes are read on the main thread: the result views read the same
    // items.)
    setBusy(true);
    QPointer<RSConfirmOperationSheet> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        // The list is copied first, so setFiles() receives a vector of its own and not a reference
        // into the list it is about to replace.
        self->m_model.setFiles(std::vector<RSSearchController::NodePtr>(self->m_model.items()));
        self->setBusy(false);
    });
}

int RSConfirmOperationSheet::showForWindow(QWidget *parentWindow)
{
    QWidget *content = parentWindow ? ui::QMBlurExtensions::contentView(parentWindow) : nullptr;
    if (content) {
        // Reparenting comes before the geometry because setParent() moves the widget to (0, 0),
        // and the flags are given again because it would otherwise drop them. The content's corner
        // is mapped to global coordinates since the sheet is still a top-level window.
        setParent(parentWindow, Qt::Tool | Qt::FramelessWindowHint);
        setGeometry(QRect(content->mapToGlobal(QPoint(0, 0)), content->size()));
    }
    // Without a compositing manager a see-through window shows black: the
    // sheet is opaque then and shows the blurred window under it.
    const bool translucent = applicationSide().windowTranslucency();
    if (!translucent)
        setAttribute(Qt::WA_TranslucentBackground, false);
    // A blurred copy of the window under the sheet, faded in.
    if (content && (applicationSide().layerEffectsEnabled() || !translucent)) {
        if (translucent)
            m_blur = ui::QMBlurExtensions::gaussianBlurForWindow(parentWindow);
        else
            m_blur = ui::QMBlurExtensions::staticGaussianBlurForWindow(parentWindow);
        if (m_blur) {
            // From here the sheet owns the blur. setParent() hides a widget, so show() has to
            // follow, and lower() puts it beneath the alert view.
            m_blur->setParent(this);
            m_blur->setGeometry(rect());
            m_blur->show();
            m_blur->lower();
            if (translucent)
                fade(m_blur, ui::ViewAnimationEffect::FadeIn);
        }
    }
    layOut();
    prepareItems();
    // Shown ahead of exec() so that the fade of 0.25 s can finish within this wait of 0.3 s. The
    // preparation queued above can run in the same wait.
    if (m_blur && parentWindow && translucent) {
        show();
        gui::waitInEventLoopFor(0.3);
        // A window put away meanwhile ends the sheet as cancelled.
        if (parentWindow->isMinimized()) {
            takeBlurAway();
            hide();
            return QDialog::Rejected;
        }
    }
    int code = QDialog::Rejected;
    // An exception that leaves the modal loop counts as a cancel, so the caller does not take it
    // for consent to delete.
    try {
        code = exec();
    } catch (const std::exception &e) {
        KRLog("%s::%u Exception: %s Backtrace: %s",
              "-[RSConfirmOperationViewController showForWindow:withDelegate:]",
              unsigned(__LINE__),
              e.what(),
              "");
        code = QDialog::Rejected;
    }
    takeBlurAway();
    return code;
}

// Starts the animation and returns at once; it advances only while an event loop runs. It deletes
// itself when done, and the sheet as its parent covers an earlier end.
void RSConfirmOperationSheet::fade(QWidget *view, ui::ViewAnimationEffect effect)
{
    ui::ViewAnimationDescription description;
    description.target = view;
    description.effect = effect;
    auto *animation = new ui::KRViewAnimation({description}, this);
    animation->setDuration(0.25);
    animation->setAnimationBlockingMode(ui::AnimationBlockingMode::NonBlocking);
    animation->setDeletesWhenFinished(true);
    animation->startAnimation();
}

void RSConfirmOperationSheet::takeBlurAway()
{
    if (!m_blur)
        return;
    // The member is cleared before the wait, so a layout or a second call in the meantime finds no
    // blur to work on. The local QPointer turns null if the widget dies during the wait, and
    // deleting null does nothing. The wait equals the fade's duration, so the widget is not
    // deleted halfway through.
    QPointer<QWidget> blur = m_blur;
    m_blur = nullptr;
    // An opaque sheet (no compositing manager) shows no fade.
    if (testAttribute(Qt::WA_TranslucentBackground)) {
        fade(blur, ui::ViewAnimationEffect::FadeOut);
        gui::waitInEventLoopFor(0.25);
    }
    delete blur.data();
}

// Rebuilds every row from the model. A smaller row count drops the surplus rows, and setItem()
// deletes the item it replaces, so repeated calls do not pile up items. An item named "cache" with
// the description "thumbnails" reads "cache (thumbnails)".
void RSConfirmOperationSheet::reload()
{
    const auto &items = m_model.items();
    m_table->setRowCount(int(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        const auto &item = items[i];
        QString name = QString::fromStdString(item->displayName());
        if (!item->userDescription().empty())
            name += " (" + QString::fromStdString(item->userDescription()) + ")";
        auto *main = new QTableWidgetItem(name);
        // The item's own icon: its type's, at 16 points.
        main->setIcon(QIcon(
            QPixmap::fromImage(ui::fileIconForPath(QString::fromStdString(item->path()), 16))));
        m_table->setItem(int(i), 0, main);
        auto *size = new QTableWidgetItem(
            QString::fromStdString(humanReadableStringFromByteCount(item->size())));
        m_table->setItem(int(i), 1, size);
        auto *remove = new QTableWidgetItem;
        // Selectable, so that a click here selects the row, but not editable or checkable.
        remove->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        m_table->setItem(int(i), 2, remove);
    }
    m_delete->setEnabled(m_model.deleteEnabled());
}

void RSConfirmOperationSheet::removeFromList(int row)
{
    if (row < 0)
        return;
    m_model.removeFromList(size_t(row));
    // Without this, the line that moves up into the freed row would inherit the selection and show
    // the red button.
    m_table->clearSelection();
    reload();
}

void RSConfirmOperationSheet::chooseFile()
{
    const QString chosen = m_chooser ? m_chooser(archiveCheck()) : QString();
    if (chosen.isEmpty()) {
        m_archive->setChecked(false);
        return;
    }
    QString shown = chosen;
    const QString home = QDir::homePath();
    // The slash in the test keeps a sibling folder from matching: with home "/home/ann",
    // "/home/anna/x.sqfs" stays whole while "/home/ann/x.sqfs" becomes "~/x.sqfs".
    if (shown.startsWith(home + "/"))
        shown = "~" + shown.mid(home.size());
    m_path->setText(shown);
}

RSArchiveCheck RSConfirmOperationSheet::archiveCheck() const
{
    // Captures the model's address and not the sheet, so the returned check depends only on the
    // model's lifetime. It passes false explicitly, where deleteClicked() leaves that argument at
    // its default.
    return [model = &m_model](const QString &path) -> std::optional<QString> {
        if (auto refusal = model->validateDestination(path.toStdString(), false))
            return QString::fromStdString(refusal->reason);
        return std::nullopt;
    };
}

std::optional<std::string> RSConfirmOperationSheet::archivePath() const
{
    if (!m_archive->isChecked() || m_path->text().isEmpty())
        return std::nullopt;
    QString path = m_path->text();
    // Undoes the shortening of chooseFile(). Dropping only the tilde keeps the slash, so
    // "~/x.sqfs" becomes the home path followed by "/x.sqfs".
    if (path.startsWith("~/"))
        path = QDir::homePath() + path.mid(1);
    return path.toStdString();
}

void RSConfirmOperationSheet::deleteClicked()
{
    // The busy test matters because the path field then holds the status text, which would be read
    // as a destination.
    if (m_busy || !m_model.deleteEnabled())
        return;
    if (m_archive->isChecked()) {
        if (m_path->text().isEmpty())
            chooseFile();
        if (m_path->text().isEmpty()) {
            // A cancelled panel has just unchecked the box. Checking it again makes the next click
            // ask for a place once more, instead of deleting without the archive the user wanted.
            m_archive->setChecked(true);
            ui::systemBeep();
            return;
        }
        // The destination is validated again at this point, since free space or the list may have
        // changed after it was chosen. The path has a value here: the box is checked and the field
        // is not empty.
        if (auto refusal = m_model.validateDestination(*archivePath())) {
            m_alert(refusal->code == 28 ? localized("Not Enough Space") : localized("Warning"),
                    QString::fromStdString(refusal->reason));
            return;
        }
    }
    accept();
}

} // namespace kr::app
