#include "app/tools/recoverspace/removalsheetview.h"

#include "app/localized.h"
#include "app/tools/recoverspace/resultcell.h"
#include "platform/bytecount.h"
#include "uikit/beep.h"
#include "uikit/hudcontrols.h"
#include "uikit/stopbutton.h"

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
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kr::app {

RSRemoveButtonDelegate::RSRemoveButtonDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
    , m_cell(std::make_unique<ui::QMStopButtonCell>())
{
    m_cell->setSize(QSizeF(14, 14));
    m_cell->setOnlyDrawsWhenHighlighted(true);
    m_cell->setFillColor(QColor(255, 0, 0, 153));
}

RSRemoveButtonDelegate::~RSRemoveButtonDelegate() = default;

QRect RSRemoveButtonDelegate::buttonRect(const QRect &cell)
{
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
    return QSize(22, 18);
}

RSArchiveSavePanel::RSArchiveSavePanel(RSArchiveCheck check, QWidget *parent)
    : QFileDialog(parent,
                  localized("Choose a location for the archive. If canceled, an archive will not "
                            "be created."))
    , m_check(std::move(check))
{
    setOption(QFileDialog::DontUseNativeDialog);
    setAcceptMode(QFileDialog::AcceptSave);
    setLabelText(QFileDialog::Accept, localized("Choose"));
    setNameFilter("*.sqfs");
    setDefaultSuffix("sqfs");
    selectFile(localized("Korvane Archive.sqfs"));
    m_alert = [this](const QString &reason) { QMessageBox::warning(this, windowTitle(), reason); };
}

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
    auto *layout = new QVBoxLayout(this);
    m_message = new QLabel(
        localized("Please review the items you selected for removal or modification. To remove an "
                  "item from the list, select it and click the red X button. Items can optionally "
                  "be archived to a disk image before modification."),
        this);
    m_message->setWordWrap(true);
    layout->addWidget(m_message);
    m_table = new QTableWidget(0, 3, this);
    m_table->setHorizontalHeaderLabels({localized("Name"), localized("Size"), QString()});
    m_table->verticalHeader()->hide();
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
    connect(m_archive, &QCheckBox::clicked, this, [this](bool on) {
        if (!on)
            m_path->clear();
        else
            chooseFile();
    });
    m_chooser = [this](const RSArchiveCheck &check) {
        RSArchiveSavePanel panel(check, this);
        return panel.exec() == QDialog::Accepted && !panel.selectedFiles().isEmpty()
                   ? panel.selectedFiles().front()
                   : QString();
    };
    m_alert = [this](const QString &title, const QString &text) {
        QMessageBox::warning(this, title, text);
    };
    reload();
}

void RSConfirmOperationSheet::reload()
{
    const auto &items = m_model.items();
    m_table->setRowCount(int(items.size()));
    const QIcon icon = style()->standardIcon(QStyle::SP_FileIcon);
    for (size_t i = 0; i < items.size(); ++i) {
        const auto &item = items[i];
        QString name = QString::fromStdString(item->displayName());
        if (!item->userDescription().empty())
            name += " (" + QString::fromStdString(item->userDescription()) + ")";
        auto *main = new QTableWidgetItem(name);
        main->setIcon(icon);
        m_table->setItem(int(i), 0, main);
        auto *size = new QTableWidgetItem(
            QString::fromStdString(humanReadableStringFromByteCount(item->size())));
        m_table->setItem(int(i), 1, size);
        auto *remove = new QTableWidgetItem;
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
    if (shown.startsWith(home + "/"))
        shown = "~" + shown.mid(home.size());
    m_path->setText(shown);
}

RSArchiveCheck RSConfirmOperationSheet::archiveCheck() const
{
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
    if (path.startsWith("~/"))
        path = QDir::homePath() + path.mid(1);
    return path.toStdString();
}

void RSConfirmOperationSheet::deleteClicked()
{
    if (!m_model.deleteEnabled())
        return;
    if (m_archive->isChecked()) {
        if (m_path->text().isEmpty())
            chooseFile();
        if (m_path->text().isEmpty()) {
            m_archive->setChecked(true);
            ui::systemBeep();
            return;
        }
        if (auto refusal = m_model.validateDestination(*archivePath())) {
            m_alert(refusal->code == 28 ? localized("Not Enough Space") : localized("Warning"),
                    QString::fromStdString(refusal->reason));
            return;
        }
    }
    accept();
}

} // namespace kr::app
