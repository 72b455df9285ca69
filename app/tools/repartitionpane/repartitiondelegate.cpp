/*
 * Runs the repartition pane: it builds the pie chart, the action buttons and a settings strip with
 * one page per action, and passes the user's choices to an engine, m_classic. Selecting a drive
 * makes a new engine; the first table answer makes the manager, m_pm, whose rows then fill the
 * chart and the menu. Add, Shift, Resize and Customize prepare the engine, open a page through
 * enterSubview and wait for Start, while Delete, Hide and Reset run at once.
 * operationDidFinishSuccessfully closes the page, shows the result and posts it. m_action,
 * m_inSubview and m_syncing tie these steps together, so the order in which they change matters.
 */
#include "app/tools/repartitionpane/repartitiondelegate.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/panehost.h"
#include "app/performanimationcontroller.h"
#include "app/toolcontroller.h"
#include "app/toolinterface.h"
#include "app/tools/repartition/shiftimages.h"
#include "app/tools/repartitionpane/repartitionwindowcontroller.h"
#include "framework/gui/guiapplication.h"
#include "framework/userinteraction.h"
#include "media/gui/mediaicons.h"
#include "platform/bytecount.h"
#include "platform/delayedcalls.h"
#include "uikit/beep.h"
#include "uikit/imagestore.h"
#include "uikit/kitview.h"
#include "uikit/piechartview.h"
#include "uikit/progressbar.h"
#include "uikit/progressspinner.h"
#include "uikit/style.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace kr::app {

namespace {

using repartition::PartitionRow;
using repartition::Rows;

// Used both for the strip itself and for how far pieFrame lifts the chart, so the two stay flush
// when this changes.
constexpr double kStripHeight = 168;
// The row of the five action buttons, 88 points each and 4 apart.
constexpr double kToolButtonsWidth = 5 * 92 - 4;
constexpr int kSliderSteps = 1000;
const char *const kCantCancel = "This operation may not be canceled.";
const char *const kReturnToTools = "Return to Repartition Tools.";

QString bytesText(uint64_t bytes)
{
    return QString::fromStdString(humanReadableStringFromByteCount(bytes));
}

// Gigabytes as the size fields show them: two fraction digits, cut (never
// rounded up past the limit the engine allows).
QString gbText(double gb)
{
    // 12.349 becomes 1234.9, is cut to 1234 and shown as 12.34. The tiny addend is for values such
    // as 0.29, whose product with 100 falls just below 29 in binary and would otherwise show as
    // 0.28.
    return QString::number(std::trunc(gb * 100 + 1e-9) / 100, 'f', 2);
}

// A picture scaled into a square label.
void showIcon(QLabel *label, const QImage &image)
{
    // A missing label is skipped and a null picture empties the label, so callers need not test
    // either one first.
    if (!label)
        return;
    if (image.isNull()) {
        label->clear();
        return;
    }
    label->setPixmap(QPixmap::fromImage(
        image.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// fillPartitionMenu stores the two text lines under these roles and the delegate's paint reads
// them back; both sides have to change together.
constexpr int kFirstLineRole = Qt::UserRole + 1;
constexpr int kSecondLineRole = Qt::UserRole + 2;

// The partition menu's rows in its list: the partition's icon, its name in
// its colour (bold) and BSD name over its type and size.
class PartitionRowItemDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // Room for two text lines plus 8 points, but at least 36 so the icon stays readable: a
        // font height of 16 gives 40, one of 12 would give 32 and is raised to 36.
        const QFontMetrics metrics(option.font);
        return QSize(260, std::max(36, 2 * metrics.height() + 8));
    }

    void paint(QPainter *painter,
               const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        // Text and icon are taken out before the style draws the item, so it paints only the
        // background and selection. Otherwise its own single line would lie under the two lines
        // drawn below.
        o.text.clear();
        o.icon = QIcon();
        QStyle *style = o.widget ? o.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &o, painter, o.widget);
        painter->save();
        const QRect r = option.rect.adjusted(4, 2, -4, -2);
        const QImage icon = index.data(Qt::DecorationRole).value<QImage>();
        const int side = r.height() - 4;
        if (!icon.isNull())
            painter->drawImage(
                QRect(r.left(), r.top() + 2, side, side),
                icon.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        // The icon is a square 4 points less than the row's inner height; the text starts 8 points
        // to the right of it, even when there is no icon, so the names line up.
        const QRect text = r.adjusted(side + 8, 0, 0, 0);
        const bool selected = option.state & QStyle::State_Selected;
        QFont bold = option.font;
        bold.setBold(true);
        const QFontMetrics metrics(bold);
        // A selected row takes the highlight's text colour, since black or red could be unreadable
        // on it. An item without a stored colour gives an invalid QColor, which is replaced by the
        // normal text colour when the pen is set.
        const QColor first = selected ? option.palette.color(QPalette::HighlightedText)
                                      : index.data(Qt::ForegroundRole).value<QColor>();
        painter->setFont(bold);
        painter->setPen(first.isValid() ? first : option.palette.color(QPalette::Text));
        // Only the first line is shortened, in the middle, so both the start and the end of a long
        // name stay visible.
        painter->drawText(QRect(text.left(), text.top(), text.width(), metrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(index.data(kFirstLineRole).toString(),
                                             Qt::ElideMiddle,
                                             text.width()));
        painter->setFont(option.font);
        painter->setPen(selected ? option.palette.color(QPalette::HighlightedText)
                                 : option.palette.color(QPalette::PlaceholderText));
        painter->drawText(QRect(text.left(),
                                text.top() + metrics.height(),
                                text.width(),
                                text.height() - metrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          index.data(kSecondLineRole).toString());
        painter->restore();
    }
};

QColor rowColour(repartition::RowColour colour)
{
    // Red and black are fixed colours; the disabled one is taken from the application's palette
    // below, so it follows the system's look.
    switch (colour) {
    case repartition::RowColour::Red:
        return QColor(204, 0, 0);
    case repartition::RowColour::Black:
        return QColor(0, 0, 0);
    case repartition::RowColour::Disabled:
        break;
    }
    return QApplication::palette().color(QPalette::Disabled, QPalette::Text);
}

void showRepartitionAlert(const QString &title, const QString &message)
{
    const std::string ok = localized("OK").toStdString();
    // The application object is asked first whether it can show alerts itself. If the cast gives
    // null, a plain one-button alert is shown instead.
    if (auto *ui = dynamic_cast<QMUserInteraction *>(QMApp())) {
        ui->alertWithTitle(title.toStdString(), message.toStdString(), ok);
        return;
    }
    gui::oneButtonAlert(
        gui::AlertStyle::Informational, title.toStdString(), message.toStdString(), ok, false);
}

bool askRepartitionQuestion(const QString &title,
                            const QString &message,
                            const QString &yes,
                            const QString &no)
{
    // The buttons are numbered in the order given, so only the first one, `yes`, gives true; any
    // other answer counts as no.
    return tools::KRRepartitionController::alert(title, message, {yes, no}) == 0;
}

std::vector<ui::PieRow> pieRowsOf(const Rows &rows)
{
    std::vector<ui::PieRow> out;
    for (const PartitionRow &row : rows) {
        ui::PieRow p;
        // The chart gets sizes in 512-byte blocks, the same unit as the previews sent to it later;
        // only the text below is turned into bytes. A row of 2048 blocks reads as 1048576 bytes.
        p.size = double(row.size);
        p.type = QString::fromStdString(row.type);
        p.displayName = QString::fromStdString(row.displayName);
        p.sizeText = bytesText(uint64_t(row.size) * 512);
        p.bootable = row.bootable;
        out.push_back(std::move(p));
    }
    return out;
}

QPushButton *toolButton(const char *title, const char *name, QWidget *parent)
{
    auto *button = new QPushButton(localized(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

// Slider steps between the limits and back.
int sliderValueOf(double value, double minimum, double maximum)
{
    // Without any room between the limits the division below would be by zero, so the knob goes to
    // the far end instead.
    if (maximum <= minimum)
        return kSliderSteps;
    // With limits of 10 and 60 a value of 35 is halfway and gives step 500. Rounding to a step
    // loses precision, which is why syncSizeControls keeps the result from being read back as a
    // size.
    return int(std::lround((value - minimum) / (maximum - minimum) * kSliderSteps));
}

double valueOfSlider(int step, double minimum, double maximum)
{
    // The reverse of sliderValueOf: step 500 between 10 and 60 gives 35 again.
    return minimum + (maximum - minimum) * double(step) / kSliderSteps;
}

} // namespace

// Tells whether a free space is large enough to propose a new volume in it. The size is in blocks
// and a negative one counts as 0, as the cast to unsigned would turn it into a huge number.
bool offersNewVolume(int64_t freeBlocks)
{
    uint64_t bytes = uint64_t(std::max<int64_t>(freeBlocks, 0)) * 512;
    // The reserve is taken off only when it fits, because the unsigned count would wrap around to
    // a huge size if it went below zero.
    if (bytes >= repartition::kReserveBytes)
        bytes -= repartition::kReserveBytes;
    return bytes > repartition::kMinVolumeBytes;
}

// Builds all widgets first, then places them, and connects the signals last, so that setting
// ranges and texts here does not run the handlers. There is no engine yet at this point, which is
// why the handlers for its settings test m_classic.
RepartitionDelegate::RepartitionDelegate(QWidget *view, QObject *parent)
    : ToolDelegate(parent)
    , alert(showRepartitionAlert)
    , ask(askRepartitionQuestion)
    , m_view(view)
{
    const double w = view->width();

    // A black ground with white text, as the tool's other views.
    view->setAutoFillBackground(true);
    // Child widgets inherit this palette, so the labels on the chart turn white too. The settings
    // strip gets the application's palette again further down.
    QPalette dark = view->palette();
    dark.setColor(QPalette::Window, Qt::black);
    dark.setColor(QPalette::WindowText, Qt::white);
    view->setPalette(dark);

    // The pie with its information panel between the two button rows.
    // The chart fills the repartition view, which moves up while the
    // settings strip shows (the pie sits at the chart's own origin).
    repartitionView = new QWidget(view);
    repartitionView->setObjectName("repartitionView");
    ui::setFrame(repartitionView, pieFrame(false));
    pieChart = new ui::PieChartDriveView(repartitionView);
    pieChart->setObjectName("pieChart");
    // The chart lies at its parent's own origin and fills it, so each change of repartitionView's
    // frame has to be followed by this call with the new size.
    ui::setFrame(pieChart, QRectF(QPointF(0, 0), QSizeF(repartitionView->size())));
    pieChart->awakeFromNib();
    pieChart->setEmptyTitle(localized("Please select a drive."));
    auto *info = new QWidget(pieChart);
    info->setObjectName("infoView");
    info->resize(260, 104);
    auto *infoLayout = new QVBoxLayout(info);
    infoLayout->setContentsMargins(6, 4, 6, 4);
    tvName = new QComboBox(info);
    tvName->setObjectName("tvName");
    tvName->setItemDelegate(new PartitionRowItemDelegate(tvName));
    tvName->setIconSize(QSize(20, 20));
    // The list's rows are wider than the closed menu: two lines with the
    // BSD name, the type and the size.
    tvName->view()->setMinimumWidth(300);
    volumeIconView = new QLabel(info);
    volumeIconView->setObjectName("volumeIconView");
    volumeIconView->setFixedSize(32, 32);
    tvPartitionType = new QLabel(info);
    tvPartitionType->setObjectName("tvPartitionType");
    tvSize = new QLabel(info);
    tvSize->setObjectName("tvSize");
    tvSpaceUsed = new QLabel(info);
    tvSpaceUsed->setObjectName("tvSpaceUsed");
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    nameRow->addWidget(volumeIconView);
    nameRow->addWidget(tvName, 1);
    infoLayout->addLayout(nameRow);
    for (QWidget *w2 : {static_cast<QWidget *>(tvPartitionType),
                        static_cast<QWidget *>(tvSize),
                        static_cast<QWidget *>(tvSpaceUsed)})
        infoLayout->addWidget(w2);
    pieChart->setInfoView(info);

    // The action buttons at the top right, Reset, Cancel and Start below.
    rpToolButtons = new QWidget(view);
    rpToolButtons->setObjectName("rpToolButtons");
    rpToolButtons->resize(kToolButtonsWidth, 26);
    tvAddButton = toolButton("Add", "tvAddButton", rpToolButtons);
    tvHideButton = toolButton("Hide", "tvHideButton", rpToolButtons);
    tvShiftButton = toolButton("Shift", "tvShiftButton", rpToolButtons);
    tvResizeButton = toolButton("Resize", "tvResizeButton", rpToolButtons);
    tvCustomizeButton = toolButton("Customize", "tvCustomizeButton", rpToolButtons);
    // The buttons start at 0, 92, 184, 276 and 368; the last one ends at 456, which is exactly
    // kToolButtonsWidth.
    double x = 0;
    for (QPushButton *b : {tvAddButton.data(),
                           tvHideButton.data(),
                           tvShiftButton.data(),
                           tvResizeButton.data(),
                           tvCustomizeButton.data()}) {
        ui::setFrame(b, QRectF(x, 0, 88, 26));
        x += 92;
    }
    resetButton = toolButton("Reset", "resetButton", view);
    cancelButton = toolButton("Cancel", "cancelButton", view);
    startButton = toolButton("Start", "startButton", view);
    for (QPushButton *b : {resetButton.data(), cancelButton.data(), startButton.data()})
        b->resize(88, 26);

    // The settings strip and its four views.
    settingsStrip = new QWidget(view);
    settingsStrip->setObjectName("settingsStrip");
    settingsStrip->setAutoFillBackground(true);
    settingsStrip->setPalette(QApplication::palette());
    settingsStrip->resize(int(w), int(kStripHeight));
    // All pages cover the whole strip on top of each other and start hidden. enterSubview shows
    // one of them, and the event filter keeps their size equal to the strip's.
    auto makePage = [this](const char *name) {
        auto *page = new QWidget(settingsStrip);
        page->setObjectName(QString::fromLatin1(name));
        page->setGeometry(0, 0, settingsStrip->width(), settingsStrip->height());
        page->hide();
        return page;
    };
    auto iconLabel = [](QWidget *parent, const char *name, int side) {
        auto *label = new QLabel(parent);
        label->setObjectName(QString::fromLatin1(name));
        label->setFixedSize(side, side);
        label->setAlignment(Qt::AlignCenter);
        return label;
    };
    auto arrowButton = [](QWidget *parent, const char *name, bool next) {
        auto *button = new QPushButton(parent);
        button->setObjectName(QString::fromLatin1(name));
        button->setIcon(QIcon(QPixmap::fromImage(
            ui::imageNamed(next ? QStringLiteral("more") : QStringLiteral("back")))));
        button->setToolTip(next ? localized("Next volume icon")
                                : localized("Previous volume icon"));
        button->setFixedSize(30, 22);
        return button;
    };
    auto spinner = [](QWidget *parent, const char *name) {
        auto *view = new ui::QMProgressSpinner(parent);
        view->setObjectName(QString::fromLatin1(name));
        // A stopped spinner disappears, so a page shows it only while its operation runs.
        view->setDisplayedWhenStopped(false);
        view->setColor(ui::calibratedWhite(0.2));
        view->setFixedSize(24, 24);
        return view;
    };
    // The icon of a new or customized volume with its two arrows.
    auto iconChooser = [&](QWidget *parent,
                           const char *name,
                           QPointer<QLabel> &image,
                           const char *imageName,
                           QPointer<QPushButton> &previous,
                           const char *previousName,
                           QPointer<QPushButton> &next,
                           const char *nextName) {
        auto *box = new QWidget(parent);
        box->setObjectName(QString::fromLatin1(name));
        auto *column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        // The label and the two buttons are returned through the references, so one builder fills
        // the members for both the add page and the customize page.
        image = iconLabel(box, imageName, 72);
        column->addWidget(image, 0, Qt::AlignHCenter);
        auto *arrows = new QHBoxLayout;
        arrows->setSpacing(4);
        previous = arrowButton(box, previousName, false);
        next = arrowButton(box, nextName, true);
        arrows->addWidget(previous);
        arrows->addWidget(next);
        column->addLayout(arrows);
        return box;
    };
    auto fieldLabel = [](QWidget *parent, const QString &text) {
        auto *label = new QLabel(text, parent);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return label;
    };

    addToolView = makePage("addToolView");
    {
        auto *row = new QHBoxLayout(addToolView);
        // The bottom margin of 40 keeps the page's controls clear of the progress line, which
        // takes the lowest 34 points of the strip.
        row->setContentsMargins(16, 10, 16, 40);
        row->setSpacing(16);
        addIcon = iconChooser(addToolView,
                              "addIcon",
                              iconView,
                              "iconView",
                              addPreviousIconButton,
                              "addPreviousIconButton",
                              addNextIconButton,
                              "addNextIconButton");
        row->addWidget(addIcon, 0, Qt::AlignTop);
        auto *grid = new QGridLayout;
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(6);
        nameText = new QLineEdit(addToolView);
        nameText->setObjectName("nameText");
        sizeSlider = new QSlider(Qt::Horizontal, addToolView);
        sizeSlider->setObjectName("sizeSlider");
        // The slider counts steps, not gigabytes; sliderValueOf and valueOfSlider convert with the
        // engine's current limits.
        sizeSlider->setRange(0, kSliderSteps);
        sizeText = new QLineEdit(addToolView);
        sizeText->setObjectName("sizeText");
        sizeText->setFixedWidth(80);
        sizeUnitLabel = new QLabel(resizeLabel(), addToolView);
        sizeUnitLabel->setObjectName("sizeUnitLabel");
        formatType = new QComboBox(addToolView);
        formatType->setObjectName("formatType");
        bootCapableButton = new QCheckBox(localized("Boot capable"), addToolView);
        bootCapableButton->setObjectName("bootCapableButton");
        bootCapableButton->setEnabled(false);
        grid->addWidget(fieldLabel(addToolView, localized("Name:")), 0, 0);
        grid->addWidget(nameText, 0, 1, 1, 3);
        grid->addWidget(fieldLabel(addToolView, localized("Size:")), 1, 0);
        grid->addWidget(sizeSlider, 1, 1);
        grid->addWidget(sizeText, 1, 2);
        grid->addWidget(sizeUnitLabel, 1, 3);
        grid->addWidget(fieldLabel(addToolView, localized("Format:")), 2, 0);
        grid->addWidget(formatType, 2, 1);
        grid->addWidget(bootCapableButton, 2, 2, 1, 2);
        grid->setColumnStretch(1, 1);
        row->addLayout(grid, 1);
        addSpinner = spinner(addToolView, "addSpinner");
        row->addWidget(addSpinner, 0, Qt::AlignTop);
    }
    shiftToolView = makePage("shiftToolView");
    {
        auto *column = new QVBoxLayout(shiftToolView);
        column->setContentsMargins(16, 10, 16, 40);
        auto *ends = new QHBoxLayout;
        moveToStartButton = new QPushButton(localized("Move to Start"), shiftToolView);
        moveToStartButton->setObjectName("moveToStartButton");
        shiftSlider = new QSlider(Qt::Horizontal, shiftToolView);
        shiftSlider->setObjectName("shiftSlider");
        // Just two positions: 0 moves the partition to the start of the free space and 1 to the
        // end. There is nothing in between.
        shiftSlider->setRange(0, 1);
        moveToEndButton = new QPushButton(localized("Move to End"), shiftToolView);
        moveToEndButton->setObjectName("moveToEndButton");
        ends->addWidget(moveToStartButton);
        ends->addWidget(shiftSlider, 1);
        ends->addWidget(moveToEndButton);
        shiftSliderText = new QLabel(shiftToolView);
        shiftSliderText->setObjectName("shiftSliderText");
        shiftSliderText->setTextFormat(Qt::RichText);
        creatingSpaceText = new QLabel(shiftToolView);
        creatingSpaceText->setObjectName("creatingSpaceText");
        column->addLayout(ends);
        column->addWidget(shiftSliderText);
        column->addWidget(creatingSpaceText);
        column->addStretch(1);
    }
    resizeToolView = makePage("resizeToolView");
    {
        auto *row = new QHBoxLayout(resizeToolView);
        row->setContentsMargins(16, 10, 16, 40);
        row->setSpacing(16);
        resizeIcon = iconLabel(resizeToolView, "resizeIcon", 72);
        row->addWidget(resizeIcon, 0, Qt::AlignTop);
        auto *grid = new QGridLayout;
        resizeSlider = new QSlider(Qt::Horizontal, resizeToolView);
        resizeSlider->setObjectName("resizeSlider");
        resizeSlider->setRange(0, kSliderSteps);
        resizeText = new QLineEdit(resizeToolView);
        resizeText->setObjectName("resizeText");
        resizeText->setFixedWidth(80);
        resizeUnitLabel = new QLabel(resizeLabel(), resizeToolView);
        resizeUnitLabel->setObjectName("resizeUnitLabel");
        grid->addWidget(fieldLabel(resizeToolView, localized("New size:")), 0, 0);
        grid->addWidget(resizeSlider, 0, 1);
        grid->addWidget(resizeText, 0, 2);
        grid->addWidget(resizeUnitLabel, 0, 3);
        grid->setColumnStretch(1, 1);
        grid->setRowStretch(1, 1);
        row->addLayout(grid, 1);
        resizeSpinner = spinner(resizeToolView, "resizeSpinner");
        row->addWidget(resizeSpinner, 0, Qt::AlignTop);
    }
    customizeToolView = makePage("customizeToolView");
    {
        auto *row = new QHBoxLayout(customizeToolView);
        row->setContentsMargins(16, 10, 16, 40);
        row->setSpacing(16);
        row->addWidget(iconChooser(customizeToolView,
                                   "miscIcon",
                                   miscIconView,
                                   "miscIconView",
                                   miscPreviousIconButton,
                                   "miscPreviousIconButton",
                                   miscNextIconButton,
                                   "miscNextIconButton"),
                       0,
                       Qt::AlignTop);
        auto *grid = new QGridLayout;
        miscVolumeName = new QLineEdit(customizeToolView);
        miscVolumeName->setObjectName("miscVolumeName");
        miscBootCapableButton = new QCheckBox(localized("Boot capable"), customizeToolView);
        miscBootCapableButton->setObjectName("miscBootCapableButton");
        miscBootCapableButton->setEnabled(false);
        grid->addWidget(fieldLabel(customizeToolView, localized("Name:")), 0, 0);
        grid->addWidget(miscVolumeName, 0, 1);
        grid->addWidget(miscBootCapableButton, 1, 1);
        grid->setColumnStretch(1, 1);
        grid->setRowStretch(2, 1);
        row->addLayout(grid, 1);
        customizeSpinner = spinner(customizeToolView, "customizeSpinner");
        row->addWidget(customizeSpinner, 0, Qt::AlignTop);
    }
    // The progress line along the strip's foot, over the page.
    progressLine = new QWidget(settingsStrip);
    progressLine->setObjectName("progressLine");
    {
        auto *line = new QHBoxLayout(progressLine);
        line->setContentsMargins(16, 0, 16, 6);
        progressName = new QLabel(progressLine);
        progressName->setObjectName("progressName");
        QFont bold = progressName->font();
        bold.setBold(true);
        progressName->setFont(bold);
        progressBar = new ui::ProgressbarWithPercentage(progressLine);
        progressBar->setObjectName("progressBar");
        progressBar->setIndeterminate(true);
        line->addWidget(progressName);
        line->addWidget(progressBar, 1);
    }
    // Stays hidden until setProgressTitle is given a title that is not empty.
    progressLine->hide();
    settingsStrip->hide();
    layOutViews();
    // The pane's own layout follows its view's size; in the main window the
    // window controller's resizing rules place the views instead.
    view->installEventFilter(this);
    // The strip is watched by itself because the window controller may show and size it elsewhere,
    // when the pane's view no longer decides its width.
    settingsStrip->installEventFilter(this);

    // `true` says that the user pressed the button, which lets addDeleteAction delete. The
    // automatic call after a shrink passes false.
    connect(tvAddButton, &QPushButton::clicked, this, [this] { addDeleteAction(true); });
    connect(tvHideButton, &QPushButton::clicked, this, [this] { showHideAction(); });
    connect(tvShiftButton, &QPushButton::clicked, this, [this] { shiftAction(); });
    connect(tvResizeButton, &QPushButton::clicked, this, [this] { resizeAction(); });
    connect(tvCustomizeButton, &QPushButton::clicked, this, [this] { customizeAction(); });
    connect(resetButton, &QPushButton::clicked, this, [this] { resetAction(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { cancelAction(); });
    connect(startButton, &QPushButton::clicked, this, [this] { performAction(); });
    connect(moveToStartButton, &QPushButton::clicked, this, [this] { moveToStartAction(); });
    connect(moveToEndButton, &QPushButton::clicked, this, [this] { moveToEndAction(); });
    for (QPushButton *b : {addNextIconButton.data(), miscNextIconButton.data()})
        connect(b, &QPushButton::clicked, this, [this] { nextIcon(); });
    for (QPushButton *b : {addPreviousIconButton.data(), miscPreviousIconButton.data()})
        connect(b, &QPushButton::clicked, this, [this] { previousIcon(); });
    // updateShiftUI moves the slider itself, which also emits this signal. The flag stops it from
    // calling back into updateShiftUI.
    connect(shiftSlider, &QSlider::valueChanged, this, [this] {
        if (!m_syncing)
            shiftSliderAction();
    });
    // `activated` comes only from the user's own choice, not from setCurrentIndex, so the menu and
    // the chart do not keep triggering each other.
    connect(tvName, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
        if (pieChart)
            pieChart->selectItemAIndex(index);
    });
    // The chart owns the selection and the menu follows it. An index of -1 passes the test and
    // leaves the menu with no current entry and an empty name; an index beyond the menu's entries
    // leaves the menu as it is.
    connect(pieChart, &ui::PieChartDriveView::selectionIndexChanged, this, [this](qint64 index) {
        if (tvName && index < tvName->count()) {
            QSignalBlocker block(tvName);
            tvName->setCurrentIndex(int(index));
            setSelectedVolumeName(index >= 0 ? tvName->itemText(int(index)) : QString());
        }
        updateTvFields();
    });
    connect(sizeSlider, &QSlider::valueChanged, this, [this](int step) {
        if (m_syncing || !m_classic)
            return;
        const auto &l = m_classic->limits();
        // The step is turned into a size and given to the engine, then the controls are set from
        // the engine's limits again, so slider and field show the size it holds and not just the
        // one asked for.
        m_classic->setSize(valueOfSlider(step, l.minSize, l.maxSize));
        syncSizeControls();
    });
    connect(sizeText, &QLineEdit::editingFinished, this, [this] {
        if (!m_classic)
            return;
        m_classic->setSize(sizeText->text().toDouble());
        syncSizeControls();
    });
    connect(resizeSlider, &QSlider::valueChanged, this, [this](int step) {
        if (m_syncing || !m_classic)
            return;
        const auto &l = m_classic->limits();
        m_classic->setResize(valueOfSlider(step, l.minSizeForResize, l.resizeMax));
        syncSizeControls();
        resizePieChartUpdate();
    });
    connect(resizeText, &QLineEdit::editingFinished, this, [this] {
        if (!m_classic)
            return;
        m_classic->setResize(resizeText->text().toDouble());
        syncSizeControls();
        // A preview still waiting is cancelled first, so quick edits lead to one drawing.
        // leaveSubview cancels the same call by this name, so the two have to stay the same.
        DelayedCalls::main().cancel(this, "resizePieChartUpdate");
        DelayedCalls::main().perform(
            this, "resizePieChartUpdate", 0.1, [this] { resizePieChartUpdate(); });
    });
    connect(formatType, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
        if (m_classic)
            m_classic->setFormatIndex(index);
    });
}

bool RepartitionDelegate::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        // With a window controller the pane leaves its views where the window puts them; placing
        // them here as well would undo that.
        if (watched == m_view && !m_windowController)
            layOutViews();
        // Each action's settings fill the strip, wherever it is shown.
        if (watched == settingsStrip) {
            for (QWidget *page : {addToolView.data(),
                                  shiftToolView.data(),
                                  resizeToolView.data(),
                                  customizeToolView.data()})
                if (page)
                    page->setGeometry(0, 0, settingsStrip->width(), settingsStrip->height());
            // Widget coordinates grow downwards, so height minus 34 puts the line along the
            // strip's lower edge.
            if (progressLine)
                progressLine->setGeometry(
                    0, settingsStrip->height() - 34, settingsStrip->width(), 34);
        }
    }
    // Events are only watched, never held back here: the base class decides whether they go on.
    return ToolDelegate::eventFilter(watched, event);
}

void RepartitionDelegate::layOutViews()
{
    // Frames are y-up: the action buttons and Reset along the top, Cancel
    // and Start along the bottom, the strip above them, the pie between.
    const double w = m_view->width();
    // For a view of 700 by 360 the action buttons start at x = 224 and y = 328, Cancel at x = 496
    // and Start at x = 588, both at y = 8.
    const double h = m_view->height();
    if (repartitionView && pieChart) {
        ui::setFrame(repartitionView, pieFrame(m_inSubview));
        ui::setFrame(pieChart, QRectF(QPointF(0, 0), QSizeF(repartitionView->size())));
    }
    if (rpToolButtons)
        ui::setFrame(rpToolButtons,
                     QRectF(w - 20 - kToolButtonsWidth, h - 32, kToolButtonsWidth, 26));
    if (resetButton)
        ui::setFrame(resetButton, QRectF(20, h - 32, 88, 26));
    if (cancelButton)
        ui::setFrame(cancelButton, QRectF(w - 20 - 2 * 92, 8, 88, 26));
    if (startButton)
        ui::setFrame(startButton, QRectF(w - 20 - 92, 8, 88, 26));
    if (settingsStrip)
        ui::setFrame(settingsStrip, QRectF(0, 40, w, kStripHeight));
}

RepartitionDelegate::~RepartitionDelegate()
{
    // Waiting calls hold this object's pointer, so they go first. The engine follows, and the
    // manager goes last because the engine's memory callback reads it.
    DelayedCalls::main().cancelAll(this);
    dropClassic();
    dropManager();
}

// --- Engine and manager ------------------------------------------------------------

void RepartitionDelegate::initClassic()
{
    // An earlier engine is closed before a new one is made, so there is only one at a time.
    // m_media has to be set by now, and the drive, delegate and callbacks are handed over before
    // initInternals and windowDidLoad run.
    dropClassic();
    m_classic = std::make_unique<tools::KRRepartitionController>();
    m_classic->setProgressBar(progressIndicator);
    m_classic->setDevice(m_media);
    if (mediaController)
        m_classic->setMediaController(mediaController);
    if (host())
        m_classic->setParentWindow(host()->window());
    m_classic->setDelegate(this);
    if (!iconsFolder.isEmpty())
        m_classic->setIconsFolder(iconsFolder);
    std::weak_ptr<repartition::PartitionManager> none;
    // The manager is looked up at each call and not captured, because it does not exist yet when
    // the engine is made. Until the first table answer the engine gets an empty memory.
    m_classic->setManagerMemory(
        [this] { return m_pm ? m_pm->info() : repartition::DriveMemory(); });
    m_classic->initInternals();
    m_classic->windowDidLoad();
}

void RepartitionDelegate::dropClassic()
{
    if (!m_classic)
        return;
    // The delegate is cleared before the window is closed, so whatever the engine reports while
    // closing no longer reaches this pane, which may be in its destructor.
    m_classic->setDelegate(nullptr);
    m_classic->windowWillClose(nullptr);
    m_classic.reset();
}

void RepartitionDelegate::dropManager()
{
    // The observer goes before the manager, since its block compares senders with that manager's
    // address.
    m_pmObserver.reset();
    m_pm.reset();
}

bool RepartitionDelegate::tableDidUpdate(const Value &answer)
{
    // Remembered before m_pm is set below. Just the first answer for a drive draws the map from
    // here; later changes are shown by pmDidUpdate.
    const bool first = !m_pm;
    if (first) {
        m_pm = repartition::PartitionManager::create(m_media, mediaController, driveInfoFile);
        // The block keeps only a plain pointer, to compare and not to use. That way it does not
        // keep the manager alive, and notifications from another pane's manager are told apart.
        const repartition::PartitionManager *own = m_pm.get();
        m_pmObserver = NotificationCenter::defaultCenter().addObserver(
            repartition::kPMUpdateNotification, [this, own](const Notification &n) {
                // The pointer form of any_cast gives null for an object of another type and does
                // not throw, so a foreign sender is simply ignored.
                auto sender = std::any_cast<const repartition::PartitionManager *>(&n.object);
                if (sender && *sender == own)
                    pmDidUpdate();
            });
    }
    // The answer goes into the manager only if the engine still works on the manager's device, so
    // that one drive's table does not end up in another's rows.
    if (m_classic && m_classic->device() == m_pm->device())
        m_pm->setPartitionTable(answer);
    if (m_classic)
        m_classic->setVolumes(m_pm->volumeList());
    if (first)
        mediaChanged(-1);
    return true;
}

void RepartitionDelegate::pmDidUpdate()
{
    // Nothing is drawn while an operation runs, as the rows may be in between two states. Its end
    // calls mediaChanged, which reads the list afresh.
    if (isBusy() || !m_pm)
        return;
    // An action's settings stay as the user set them up, on the rows they
    // were set up on; the table read meanwhile is shown once they go.
    if (m_inSubview) {
        // exitSubview looks at this flag and calls this method again, so the new table is only put
        // off and not lost.
        m_tableReadInSubview = true;
        return;
    }
    if (m_classic)
        m_classic->setVolumes(m_pm->volumeList());
    // The selection is kept by position, not by partition: if rows were added or removed before
    // it, the same index may name another row.
    mediaChanged(pieChart ? pieChart->indexOfSelectedItem() : -1);
}

void RepartitionDelegate::setWindowController(RepartitionController *controller)
{
    // Whether this is set decides between two layouts: with a controller the window shows the
    // strip and the tool list, without one the pane moves its own views.
    m_windowController = controller;
}

// Tries three ways in turn: the runDefragment hook, the window's own defragmentation tool, and if
// neither takes the volume, a notification that the operation ended as cancelled, so that nobody
// waits for an end that does not come.
void RepartitionDelegate::doDefrag()
{
    if (startButton)
        startButton->setEnabled(false);
    media::MediaPtr volume;
    if (m_classic)
        if (const PartitionRow *row
            = repartition::rowAt(m_classic->volumes(), m_classic->selectedRow()))
            volume = row->media;
    // A hook that returns false has not taken the job, and the next way is tried. The volume may
    // be null here if no row is selected.
    if (runDefragment && runDefragment(volume))
        return;
    if (m_windowController && volume) {
        if (ToolDelegate *defrag = m_windowController->defragToolDelegate()) {
            defrag->selectedMediaDidChange(volume);
            m_windowController->performDefragWithDelegate(defrag);
            return;
        }
    }
    // No defragmentation here: the resize ends as stopped.
    Notification n;
    n.name = kOperationDidFinishNotification;
    n.userInfo["cancelled"] = true;
    NotificationCenter::defaultCenter().post(n);
}

void RepartitionDelegate::mediaFailure()
{
    if (host())
        host()->deselectAll();
}

void RepartitionDelegate::setProgressDescription(const QString &text)
{
    setProgressMessageText(text);
}

ui::QMProgressSpinner *RepartitionDelegate::spinnerForAction() const
{
    // Delete, Shift and no action have no page spinner and use the window's main one. The result
    // is null without a host or if its spinner is of another type, so callers have to test it.
    switch (m_action) {
    case Customize:
        return customizeSpinner;
    case Resize:
        return resizeSpinner;
    case Add:
        return addSpinner;
    default:
        return host() ? dynamic_cast<ui::QMProgressSpinner *>(host()->mainSpinner()) : nullptr;
    }
}

void RepartitionDelegate::startSpinner()
{
    // Cancel is blocked along with the spinner and stopSpinner frees it again, so each start needs
    // its stop on every way out.
    if (cancelButton) {
        cancelButton->setEnabled(false);
        cancelButton->setToolTip(localized(kCantCancel));
    }
    if (ui::QMProgressSpinner *spinner = spinnerForAction()) {
        spinner->setUsesThreadedAnimation(true);
        spinner->startAnimation();
    }
}

void RepartitionDelegate::stopSpinner()
{
    if (cancelButton) {
        cancelButton->setEnabled(true);
        cancelButton->setToolTip(localized(kReturnToTools));
    }
    // All spinners are stopped, not just the one from spinnerForAction, because m_action may have
    // changed since the start: the customize branch has already cleared it by the time it gets
    // here.
    for (ui::QMProgressSpinner *spinner :
         {addSpinner.data(), resizeSpinner.data(), customizeSpinner.data()})
        if (spinner)
            spinner->stopAnimation();
    if (host())
        if (auto *spinner = dynamic_cast<ui::QMProgressSpinner *>(host()->mainSpinner()))
            spinner->stopAnimation();
}

void RepartitionDelegate::setProgressTitle(const QString &title)
{
    if (progressName)
        progressName->setText(title);
    if (progressLine) {
        // An empty title hides the line, which is how the end of an operation takes it away. The
        // bar also goes back to its indeterminate state, so an old percentage does not show under
        // a new title.
        progressLine->setVisible(!title.isEmpty());
        progressLine->raise();
    }
    if (progressBar) {
        progressBar->setIndeterminate(true);
        progressBar->setDoubleValue(0);
    }
    if (toolController() && toolController()->outlets().progressName)
        toolController()->outlets().progressName->setStringValue(title);
}

QString RepartitionDelegate::progressTitle() const
{
    // Asks whether the line itself is hidden and not whether it is on screen, so the title is
    // still given while the whole strip is out of sight.
    return progressLine && progressLine->isVisibleTo(settingsStrip) && progressName
               ? progressName->text()
               : QString();
}

QString RepartitionDelegate::resizeLabel()
{
    return localized("GB");
}

void RepartitionDelegate::selectedIconDidChange(const QImage &icon)
{
    // The add page and the customize page show the same icon, as the engine holds one choice for
    // both.
    showIcon(iconView, icon);
    showIcon(miscIconView, icon);
}

void RepartitionDelegate::nextIcon()
{
    if (m_classic)
        m_classic->nextIcon();
}

void RepartitionDelegate::previousIcon()
{
    if (m_classic)
        m_classic->previousIcon();
}

void RepartitionDelegate::moveToStartAction()
{
    // Set before updateShiftUI, which reads it. If the partition can move in only one direction,
    // that method overrides the choice.
    m_shiftUp = true;
    if (m_classic)
        m_classic->prepareShiftUp();
    updateShiftUI();
}

void RepartitionDelegate::moveToEndAction()
{
    m_shiftUp = false;
    if (m_classic)
        m_classic->prepareShiftDown();
    updateShiftUI();
}

void RepartitionDelegate::defragDone()
{
    // The short delay lets the caller return before the engine goes on. The engine may be gone
    // when the call comes, so it is tested inside the block and not before.
    DelayedCalls::main().perform(this, "defragDidEnd", 0.1, [this] {
        if (m_classic)
            m_classic->defragDidEnd();
    });
}

void RepartitionDelegate::awakeFromNib()
{
    ToolDelegate::awakeFromNib();
    // The margins below are added to the present ones, so a second run would push the text another
    // 4 points to the right.
    if (m_awoken)
        return;
    m_awoken = true;
    // The type and size labels' text sits 4 points right of their edge (the
    // labels keep their frames, so no gap shows beside them).
    for (QLabel *field : {tvPartitionType.data(), tvSize.data()})
        if (field)
            field->setContentsMargins(field->contentsMargins() + QMargins(4, 0, 0, 0));
}

void RepartitionDelegate::unmountAllDidCompleteFor(const media::MediaPtr &medium, bool failed)
{
    (void) medium;
    if (failed)
        mediaFailure();
}

// --- Tool life ------------------------------------------------------------------------

void RepartitionDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    if (host())
        host()->darkenDeviceInfoBackground(true);
    // Cleared before setHelp, which shows the welcome text only when no drive is set.
    m_media.reset();
    if (tvName)
        tvName->clear();
    if (pieChart)
        pieChart->updateVolumeList({});
    if (resetButton)
        resetButton->setEnabled(false);
    updateTvFields();
    setHelp();
    if (cancelButton) {
        cancelButton->setEnabled(false);
        cancelButton->setToolTip(localized(kCantCancel));
    }
}

void RepartitionDelegate::selectedMediaDidChange(const media::MediaPtr &medium)
{
    ToolDelegate::selectedMediaDidChange(medium);
    m_media = medium;
    // The manager belongs to the previous drive. With it gone, the next table answer counts as the
    // first one and makes a manager for the new drive.
    dropManager();
    if (medium) {
        // The map is not drawn here: that happens in tableDidUpdate once the table has been read.
        // Only the branch without a drive empties the display at once.
        initClassic();
        if (resetButton)
            resetButton->setEnabled(true);
    } else {
        dropClassic();
        if (resetButton)
            resetButton->setEnabled(false);
        mediaChanged(-1);
    }
}

void RepartitionDelegate::leavingTool()
{
    // The page is closed while engine and manager are still there, because exitSubview may show a
    // table that was put off, and that needs both.
    if (m_inSubview)
        exitSubview();
    dropClassic();
    dropManager();
    ToolDelegate::leavingTool();
}

// --- Display ---------------------------------------------------------------------------

QString RepartitionDelegate::helpText() const
{
    // The choice depends on m_media first and then on m_action, so setHelp has to be called after
    // either changes. Delete, Customize and no action share the general text.
    if (!m_media)
        return localized(
            "Welcome to the Repartition tool. You can Expand, Shrink, Add, Delete, Hide, or "
            "Reveal volumes on any drive. Please select a drive from the list on the left.");
    if (m_action == Add || m_action == Resize)
        return localized("Please select the desired partition size with the slider above, then "
                         "click Start. Click Cancel to abort this operation, leaving your drive "
                         "unchanged.");
    if (m_action == Shift)
        return localized("Please select which direction to shift the partition, then click "
                         "Start. Click Cancel to abort this operation, leaving your drive "
                         "unchanged.");
    return localized(
        "Please select a partition from the pie chart above, then select an action to perform on "
        "it with the buttons above. Note the Hide and Reveal functions are immediate. Delete is "
        "immediate after warning/confirmation is displayed.");
}

void RepartitionDelegate::setHelp()
{
    if (!helpDescription)
        return;
    helpDescription->setStringValue(helpText());
    ui::TextFormat::assignDescriptionAttributes(helpDescription);
}

// Draws menu, chart, fields and help again from the manager's current rows. A negative row asks
// for no selection and leaves it to the chart; without a manager everything is shown empty.
void RepartitionDelegate::mediaChanged(int64_t row)
{
    const Rows rows = m_pm ? m_pm->volumeList() : Rows();
    // Showing the map again also ends the current action, which is why pmDidUpdate does not come
    // here while a settings page is open.
    m_action = None;
    fillPartitionMenu(rows);
    if (pieChart) {
        pieChart->updateVolumeList(pieRowsOf(rows));
        if (row >= 0)
            pieChart->selectItemAIndex(row);
        // The list was filled again with its signals held: it names the
        // pie's selection whether or not the pie's selection changed.
        const int64_t selected = pieChart->indexOfSelectedItem();
        if (tvName && selected >= 0 && selected < tvName->count()) {
            QSignalBlocker block(tvName);
            tvName->setCurrentIndex(int(selected));
        }
    }
    updateTvFields();
    setHelp();
}

void RepartitionDelegate::fillPartitionMenu(const Rows &rows)
{
    if (!tvName)
        return;
    // Adding to an empty combo box makes its first entry current. The signals are held meanwhile,
    // and mediaChanged then sets the entry that matches the chart.
    QSignalBlocker block(tvName);
    tvName->clear();
    for (size_t i = 0; i < rows.size(); ++i) {
        const PartitionRow &r = rows[i];
        tvName->addItem(QString::fromStdString(r.displayName));
        const int item = tvName->count() - 1;
        // The engine's rows are the manager's; its text and icon of a row
        // are the list's.
        if (!m_classic || size_t(item) >= m_classic->volumes().size())
            continue;
        // Reached only for rows the engine has too, since it is asked by index. An entry beyond
        // its list keeps just the plain name set above.
        const auto text = m_classic->partitionRowString(item);
        const QImage icon = m_classic->partitionRowIcon(item);
        tvName->setItemData(item, icon, Qt::DecorationRole);
        tvName->setItemData(item, rowColour(text.colour), Qt::ForegroundRole);
        tvName->setItemData(item, text.firstLine, kFirstLineRole);
        tvName->setItemData(item, text.secondLine, kSecondLineRole);
        tvName->setItemData(item, text.firstLine + "\n" + text.secondLine, Qt::ToolTipRole);
    }
}

void RepartitionDelegate::setVolumeIcon(const QImage &icon)
{
    m_volumeIcon = icon;
    showIcon(volumeIconView, icon);
    showIcon(resizeIcon, icon);
    emit volumeIconChanged(icon);
}

void RepartitionDelegate::setSelectedVolumeName(const QString &name)
{
    // An unchanged name sends no signal, so drawing the same map again does not disturb listeners.
    if (name == m_selectedVolumeName)
        return;
    m_selectedVolumeName = name;
    emit selectedVolumeNameChanged(name);
}

void RepartitionDelegate::updateTvFields()
{
    // The engine is told the chart's selection before anything else, because the icon and the
    // button states below are asked for that row. Without a chart the index is -1, which stands
    // for no row.
    const int index = pieChart ? int(pieChart->indexOfSelectedItem()) : -1;
    if (m_classic)
        m_classic->setSelectedRow(index);
    const Rows rows = m_pm ? m_pm->volumeList() : Rows();
    // Start has a meaning only while a settings page is open; on the plain map it stays off.
    if (startButton)
        startButton->setEnabled(m_inSubview);
    const PartitionRow *row = repartition::rowAt(rows, index);
    if (row) {
        // The engine's icon for the row is preferred and the drive's own icon stands in when there
        // is none.
        QImage icon = m_classic ? m_classic->partitionRowIcon(index) : QImage();
        if (icon.isNull() && m_media)
            icon = media::MediaIcons::shared().kricon(m_media);
        setVolumeIcon(icon);
    } else {
        setVolumeIcon(QImage());
    }
    if (row && tvPartitionType && tvSize && tvSpaceUsed) {
        tvPartitionType->setText(QString::fromStdString(row->type));
        tvSize->setText(bytesText(uint64_t(row->size) * 512));
        tvSpaceUsed->clear();
        updateButtons();
        return;
    }
    if (tvPartitionType)
        tvPartitionType->clear();
    if (tvSize)
        tvSize->clear();
    if (tvSpaceUsed)
        tvSpaceUsed->clear();
    // Without a selected row updateButtons is not reached, so the buttons would keep the states of
    // the last row unless they were turned off here.
    for (QPushButton *b : {tvAddButton.data(),
                           tvHideButton.data(),
                           tvShiftButton.data(),
                           tvResizeButton.data(),
                           tvCustomizeButton.data()})
        if (b)
            b->setEnabled(false);
}

void RepartitionDelegate::updateButtons()
{
    if (!m_classic)
        return;
    // The engine decides what the selected row allows. The first two buttons change their titles
    // as well, since each does one of two opposite jobs depending on the row.
    const repartition::ButtonStates s = m_classic->buttonStates();
    tvAddButton->setText(localized(s.addDelete.title.c_str()));
    tvAddButton->setEnabled(s.addDelete.enabled);
    tvHideButton->setText(localized(s.hideRestore.title.c_str()));
    tvHideButton->setEnabled(s.hideRestore.enabled);
    tvShiftButton->setEnabled(s.shift);
    tvResizeButton->setEnabled(s.resize);
    tvCustomizeButton->setEnabled(s.misc);
}

void RepartitionDelegate::syncSizeControls()
{
    if (!m_classic)
        return;
    // Setting the sliders emits valueChanged, and the flag keeps those handlers from storing the
    // rounded step as a size. On a range of 0 to 1500 GB, 100.7 GB lies on step 67, which would
    // come back as 100.5.
    m_syncing = true;
    const auto &l = m_classic->limits();
    sizeSlider->setValue(sliderValueOf(l.addSize, l.minSize, l.maxSize));
    sizeText->setText(gbText(l.addSize));
    resizeSlider->setValue(sliderValueOf(l.resizeSize, l.minSizeForResize, l.resizeMax));
    resizeText->setText(gbText(l.resizeSize));
    m_syncing = false;
    // The preview of the new volume is drawn only while adding. The chart takes blocks, so
    // gigabytes are multiplied by kGB and divided by 512.
    if (m_action == Add && pieChart)
        pieChart->showAddParition(l.addSize * repartition::kGB / 512);
}

// --- Settings strip ---------------------------------------------------------------------

QRectF RepartitionDelegate::pieFrame(bool raised) const
{
    // Idle: between Cancel and Start below and the action buttons above;
    // with the settings strip shown: above the strip.
    const double w = m_view->width();
    const double h = m_view->height();
    // For a height of 360 the idle chart reaches from 40 to 320 and is 280 high; raised, it starts
    // at 208 and has 112 left. The lower bound of 1 below keeps the frame valid in a very small
    // view.
    const double bottom = raised ? 40 + kStripHeight : 40;
    return QRectF(0, bottom, w, std::max(h - 40 - bottom, 1.0));
}

// Opens one page, in the window's strip if there is a controller and otherwise inside the pane.
// m_action has to be set before the call, because setHelp picks its text by it.
void RepartitionDelegate::enterSubview(QWidget *view)
{
    for (QWidget *page : {addToolView.data(),
                          shiftToolView.data(),
                          resizeToolView.data(),
                          customizeToolView.data()})
        page->setVisible(page == view);
    if (m_windowController) {
        // The window's strip on the status bar.
        m_windowController->showToolSettings(settingsStrip);
        // The window may have given the strip another size when showing it, so the pages and the
        // progress line are fitted to it again.
        for (QWidget *page : {addToolView.data(),
                              shiftToolView.data(),
                              resizeToolView.data(),
                              customizeToolView.data()})
            page->setGeometry(0, 0, settingsStrip->width(), settingsStrip->height());
        progressLine->setGeometry(0, settingsStrip->height() - 34, settingsStrip->width(), 34);
        m_inSubview = true;
        startButton->setEnabled(true);
        cancelButton->setEnabled(true);
        cancelButton->setToolTip(localized(kReturnToTools));
        setHelp();
        return;
    }
    settingsStrip->show();
    settingsStrip->raise();
    progressLine->setGeometry(0, settingsStrip->height() - 34, settingsStrip->width(), 34);
    ui::setFrame(repartitionView, pieFrame(true));
    ui::setFrame(pieChart, QRectF(QPointF(0, 0), QSizeF(repartitionView->size())));
    // The engine was prepared for the selected row, so the selection is locked until leaveSubview
    // allows it again.
    pieChart->setAllowSelecting(false);
    // With these hidden, no second action can be started from the pane's buttons while one is
    // being set up.
    rpToolButtons->hide();
    m_inSubview = true;
    startButton->setEnabled(true);
    cancelButton->setEnabled(true);
    cancelButton->setToolTip(localized(kReturnToTools));
    setHelp();
}

void RepartitionDelegate::exitSubview()
{
    leaveSubview();
    // The page is closed first: while m_inSubview is still true, pmDidUpdate would only set the
    // flag again. The exchange clears it in the same step, so a put-off table is handled once.
    if (std::exchange(m_tableReadInSubview, false))
        pmDidUpdate();
}

void RepartitionDelegate::leaveSubview()
{
    // A preview of a size typed in the strip, still to be drawn, is not
    // drawn over the map after the strip has gone.
    DelayedCalls::main().cancel(this, "resizePieChartUpdate");
    if (m_windowController) {
        // Taking the focus from a size field ends its editing, which can queue another preview
        // after the cancel above. resizePieChartUpdate then does nothing, as m_inSubview is false
        // by that time.
        if (QWidget *focus = QApplication::focusWidget())
            focus->clearFocus();
        if (pieChart)
            pieChart->hideResize();
        // A shift that ran ends in the perform layout, left by Done; a
        // shift's settings cancelled before Start go back to the buttons.
        if (m_action == Shift && m_windowController->isPerformViewVisible()) {
            if (m_windowController->outlets().stopPerform)
                m_windowController->outlets().stopPerform->setEnabled(true);
        } else {
            m_windowController->showToolsList();
        }
        m_inSubview = false;
        if (startButton)
            startButton->setEnabled(false);
        // Cleared only here, because the test above has to know whether the action was a shift.
        m_action = None;
        setHelp();
        return;
    }
    if (pieChart) {
        pieChart->hideResize();
        // Undoes what enterSubview did to the pane: selecting is allowed again and the chart
        // returns to its full height.
        pieChart->setAllowSelecting(true);
        ui::setFrame(repartitionView, pieFrame(false));
        ui::setFrame(pieChart, QRectF(QPointF(0, 0), QSizeF(repartitionView->size())));
    }
    if (settingsStrip)
        settingsStrip->hide();
    if (rpToolButtons)
        rpToolButtons->show();
    m_inSubview = false;
    if (startButton)
        startButton->setEnabled(false);
    m_action = None;
    setHelp();
}

// --- Actions ----------------------------------------------------------------------------

void RepartitionDelegate::addDeleteAction(bool fromButton)
{
    if (!m_classic || !m_classic->prepareAddDelete())
        return;
    const int row = int(pieChart->indexOfSelectedItem());
    cancelled = false;
    m_classic->setSelectedRow(row);
    // One button does two jobs: free space leads to the add page, an existing partition to the
    // deletion below.
    if (repartition::isFreeSpaceAtRow(m_classic->volumes(), row)) {
        if (!m_classic->prepareAdd())
            return;
        m_action = Add;
        // The formats are asked from the engine each time and the list is filled from scratch. The
        // first one becomes current, matching the index 0 given to the engine.
        formatType->clear();
        for (const auto &item : m_classic->formatItems())
            formatType->addItem(localized(item.title.c_str()));
        m_classic->setFormatIndex(0);
        enterSubview(addToolView);
        m_classic->showDelete();
        m_classic->setSelectedIcon();
        nameText->setText(localized("New Volume"));
        syncSizeControls();
        nameText->setFocus();
        return;
    }
    // The automatic call after a shrink passes false and stops here, so it can open the add page
    // but can never delete a partition if the selection is not free space.
    if (!fromButton || !m_classic->prepareDelete())
        return;
    m_action = Delete;
    startSpinner();
    becameBusy();
    // The deleted partition cannot be selected again, so the map is shown without asking for a row
    // when the operation ends.
    m_partitionToSelect = -1;
    m_classic->showDelete();
}

void RepartitionDelegate::showHideAction()
{
    if (!m_classic || !m_classic->prepareHide())
        return;
    cancelled = false;
    const int row = int(pieChart->indexOfSelectedItem());
    m_classic->setSelectedRow(row);
    // Hiding keeps the partition in its place, so the same row is selected again when the
    // operation ends. There is no settings page and no Start: the work begins below.
    m_partitionToSelect = row;
    startSpinner();
    becameBusy();
    m_classic->hide();
}

void RepartitionDelegate::shiftAction()
{
    if (!m_classic || !m_classic->prepareShift())
        return;
    cancelled = false;
    m_action = Shift;
    // Chooses a possible direction and draws the preview before the page appears, so the slider
    // and texts do not show an earlier shift.
    updateShiftUI();
    enterSubview(shiftToolView);
}

void RepartitionDelegate::updateShiftUI()
{
    if (!m_classic)
        return;
    const repartition::ShiftLimits &limits = m_classic->shiftLimits();
    const int64_t up = limits.maxShiftUp;
    const int64_t down = limits.maxShiftDown;
    // With no room on either side there is no direction to choose, and the controls stay as they
    // are.
    if (up == 0 && down == 0)
        return;
    m_syncing = true;
    if (up != 0 && down != 0) {
        shiftSlider->setEnabled(true);
    } else {
        // Only one direction has room, so the slider is locked and the direction follows the limit
        // that is not zero, whatever was chosen before.
        shiftSlider->setEnabled(false);
        m_shiftUp = up != 0;
    }
    if (!m_shiftUp) {
        // The engine is told the direction on each update, so what it has prepared agrees with the
        // slider and with the call performAction makes later.
        m_classic->prepareShiftDown();
        shiftSlider->setValue(1);
    } else {
        m_classic->prepareShiftUp();
        shiftSlider->setValue(0);
    }
    m_syncing = false;
    if (m_shiftUp) {
        const repartition::ShiftPreview p = repartition::previewShiftUp(limits);
        shiftSliderText->setText(localized("Move partition to <b>start</b> of free space"));
        creatingSpaceText->setText(
            localized("Will leave %@ of free space after partition")
                .replace(QLatin1String("%@"), bytesText(uint64_t(p.newSpaceAfter))));
        // A size of 0 with an offset shows a move and not a new size. The offset is in blocks and
        // negative towards the start: a limit of 102400000 bytes gives -200000.
        pieChart->showResizeToSize(0, -double(up / 512));
    } else {
        const repartition::ShiftPreview p = repartition::previewShiftDown(limits);
        shiftSliderText->setText(localized("Move partition to <b>end</b> of free space"));
        creatingSpaceText->setText(
            localized("Will leave %@ of free space before partition")
                .replace(QLatin1String("%@"), bytesText(uint64_t(p.newSpaceBefore))));
        pieChart->showResizeToSize(0, double(down / 512));
    }
}

void RepartitionDelegate::shiftSliderAction()
{
    m_shiftUp = shiftSlider->value() != 1;
    updateShiftUI();
}

void RepartitionDelegate::resizeAction()
{
    if (!m_classic)
        return;
    // The spinner covers only prepareResize and is stopped whether or not that succeeds, so a
    // refusal leaves no busy sign behind.
    startSpinner();
    const bool ok = m_classic->prepareResize();
    stopSpinner();
    if (!ok)
        return;
    cancelled = false;
    m_action = Resize;
    // The page has to be open before the last call here, since resizePieChartUpdate does nothing
    // while m_inSubview is false.
    enterSubview(resizeToolView);
    syncSizeControls();
    resizeText->setFocus();
    resizePieChartUpdate();
}

void RepartitionDelegate::resizePieChartUpdate()
{
    if (!m_inSubview || !m_classic || !pieChart)
        return;
    // The size is converted from gigabytes to blocks, and the offset of 0 means that the
    // partition's start stays where it is.
    pieChart->showResizeToSize(m_classic->limits().resizeSize * repartition::kGB / 512, 0);
}

void RepartitionDelegate::customizeAction()
{
    if (!m_classic || !m_classic->prepareMisc())
        return;
    const PartitionRow *row = repartition::rowAt(m_classic->volumes(), m_classic->selectedRow());
    miscVolumeName->setText(row ? QString::fromStdString(row->volumeName) : QString());
    // performAction compares the field with this text, so a name that was not changed is not
    // written to the volume again.
    m_savedVolumeName = miscVolumeName->text();
    // Only a volume that can be mounted, with a file system the system
    // knows, takes a new name or icon.
    const bool editable = m_classic->miscEditable();
    miscVolumeName->setEnabled(editable);
    miscNextIconButton->setEnabled(editable);
    miscPreviousIconButton->setEnabled(editable);
    cancelled = false;
    m_action = Customize;
    enterSubview(customizeToolView);
}

void RepartitionDelegate::resetAction()
{
    // Reset needs no settings page. If prepareReset refuses, the method ends before any state has
    // changed.
    if (!m_classic || !m_classic->prepareReset())
        return;
    cancelled = false;
    setIsRunning(true);
    m_classic->reset();
    startSpinner();
}

void RepartitionDelegate::cancelAction()
{
    if (pieChart)
        pieChart->hideResize();
    // This only gives up the settings: no engine operation is started or stopped here.
    cancelled = true;
    if (m_inSubview)
        exitSubview();
    stopSpinner();
}

void RepartitionDelegate::performAction()
{
    // Marked busy before anything starts, so tables read meanwhile are not drawn. Branches that
    // return leave the end to operationDidFinishSuccessfully, which makes the pane idle again;
    // those that break are finished and become idle at the foot of this method.
    becameBusy();
    // The selection is kept because the map is rebuilt at the end, and the same row should then be
    // selected.
    m_partitionToSelect = pieChart->indexOfSelectedItem();
    startButton->setEnabled(false);
    switch (m_action) {
    case Add:
        setProgressTitle(localized("Add Progress:"));
        setProgressMessageText(localized("Adding volume") + QChar(0x2026));
        startSpinner();
        m_classic->setVolumeName(nameText->text());
        // The combo box gives -1 when nothing is chosen, which is raised to the first format.
        m_classic->setFormatIndex(std::max(0, formatType->currentIndex()));
        m_classic->add();
        return;
    case Shift:
        if (toolController())
            toolController()->animatePerform(true);
        // The pictures are drawn before the shift begins, while the engine's rows and limits still
        // describe the old layout. They are left out when tool animations are turned off.
        if (applicationSide().showToolAnimations())
            createShiftAnimationImages();
        // A delay of 0 lets this click handler return and the perform layout appear before the
        // shift starts.
        DelayedCalls::main().perform(this, "performActionWithAC:", 0.0, [this] {
            // The button is blocked while the shift runs; leaveSubview turns it on again once the
            // shift has ended.
            if (toolController() && toolController()->outlets().stopPerform)
                toolController()->outlets().stopPerform->setEnabled(false);
            setProgressTitle(localized("Shift Progress:"));
            setProgressMessageText(localized("Shifting volume") + QChar(0x2026));
            if (m_shiftUp)
                m_classic->shiftUp();
            else
                m_classic->shiftDown();
            setIsRunning(true);
        });
        return;
    case Resize:
        // If this returns false nothing is resized: the page stays open and Start is turned on
        // again below, so another size can be chosen.
        if (m_classic->prepareResize2()) {
            setProgressTitle(localized("Resize Progress:"));
            setProgressMessageText(localized("Resizing volume") + QChar(0x2026));
            startSpinner();
            // Confirmed just now: the sheet is not shown a second time.
            m_classic->resize(true);
            return;
        }
        break;
    case Customize: {
        const QString name = miscVolumeName->text();
        startSpinner();
        // The rename and the icon end here, at once: a failure of either is
        // shown as any other operation's.
        const auto showFailure = [this] {
            const QString text = m_classic->resultMsg();
            const QString info = m_classic->resultInfo();
            m_endMessage = info.isEmpty() ? text : QStringLiteral("%1 %2").arg(text, info);
            setAbortDoneMessageText(m_endMessage);
            if (alert)
                alert(text, info);
        };
        // The conditions are tested from left to right, so the rename is tried only for a name
        // that is neither empty nor the old one. An emptied field therefore leaves the volume's
        // name alone.
        if (!name.isEmpty() && name != m_savedVolumeName && !m_classic->renameVolume(name))
            showFailure();
        // A changed icon goes onto the volume even when the name stayed.
        if (!m_classic->misc_done_action())
            showFailure();
        m_action = None;
        // Nothing reports back later for this action, so the map is rebuilt and the page closed
        // right here.
        mediaChanged(m_partitionToSelect);
        exitSubview();
        stopSpinner();
        break;
    }
    default:
        // Start without a chosen action has nothing to run, so the user just hears a beep.
        becameIdle();
        ui::systemBeep();
        break;
    }
    becameIdle();
    startButton->setEnabled(true);
}

void RepartitionDelegate::operationDidFinishSuccessfully(bool success,
                                                         const QString &message,
                                                         const QString &messageTitle)
{
    (void) success;
    (void) messageTitle;
    stopSpinner();
    setProgressTitle(QString());
    // Whether the user stopped the operation and how it ended are both asked from the engine; the
    // success argument is not used. A cancelled one keeps `ok` false and shows no alert.
    cancelled = m_classic && m_classic->abort();
    bool ok = false;
    QString text = message;
    if (cancelled) {
        m_endMessage = localized("Operation canceled by user.");
    } else if (m_classic) {
        ok = m_classic->resultSuccess();
        text = m_classic->resultMsg();
        const QString info = m_classic->resultInfo();
        m_endMessage = info.isEmpty() ? text : QStringLiteral("%1 %2").arg(text, info);
        // A failure without any text raises no alert, since the window would be empty.
        if (!ok && (!text.isEmpty() || !info.isEmpty()) && alert)
            alert(text, info);
    }
    setAbortDoneMessageText(m_endMessage);
    // exitSubview clears m_action itself; operations without a page, such as Delete and Hide, need
    // it cleared separately.
    if (m_inSubview)
        exitSubview();
    else
        m_action = None;
    setIsRunning(false);
    // Comes after the page is closed, so the fresh rows are drawn on the chart at its normal size.
    // The row is the one kept when the operation began, or -1 after a deletion.
    mediaChanged(m_partitionToSelect);
    becameIdle();

    // Posted after becameIdle, so an observer that starts something else from here finds the pane
    // free. The medium is included only when a drive is still selected.
    Notification n;
    n.name = kToolOperationDidFinishNotification;
    n.object = static_cast<ToolDelegate *>(this);
    n.userInfo["cancelled"] = cancelled;
    n.userInfo["operation"] = (m_classic ? m_classic->operation() : QString()).toStdString();
    n.userInfo["message"] = text.toStdString();
    if (m_media)
        n.userInfo["media"] = m_media;
    NotificationCenter::defaultCenter().post(n);

    // Only a successful shrink leads to the question. The space it frees lies right behind the
    // partition, so the row after the selected one is tested, and that test comes before its size
    // is read from the list.
    if (m_completedAction == Shrunk && ok && !cancelled && m_pm) {
        const Rows rows = m_pm->volumeList();
        const int next = int(pieChart->indexOfSelectedItem()) + 1;
        // Asked once the engine's end has returned: while the question is up
        // the tool may be left (a logout quits the program), which lets the
        // engine go.
        if (repartition::isFreeSpaceAtRow(rows, next) && offersNewVolume(rows[size_t(next)].size)
            && ask)
            DelayedCalls::main().perform(this, "askForNewVolume:", 0.0, [this] {
                if (!m_classic
                    || !ask(localized("Add a New Volume?"),
                            localized("Would you like to add a new volume in the free space "
                                      "that was just created?"),
                            localized("Add Volume"),
                            localized("Cancel")))
                    return;
                // A second delay lets the question's own block end before the add page opens.
                DelayedCalls::main().perform(
                    this, "defaultAddOption:", 0.1, [this] { defaultAddOption(); });
            });
    }
    // Cleared after each operation, so the end of a later one does not ask about a new volume
    // again.
    m_completedAction = 0;
}

void RepartitionDelegate::createShiftAnimationImages()
{
    PerformAnimationController *ac = animationController();
    // Without an engine or an animation controller there is nothing to draw or nobody to show it,
    // and the shift runs without pictures.
    if (!m_classic || !ac)
        return;
    const repartition::ShiftLimits &limits = m_classic->shiftLimits();
    const repartition::ShiftPreview preview
        = m_shiftUp ? repartition::previewShiftUp(limits) : repartition::previewShiftDown(limits);
    // The drive's size in bytes becomes 512-byte blocks, the unit of the rows; without a drive it
    // is 0.
    const int64_t deviceBlocks = m_media ? int64_t(m_media->size() / 512) : 0;
    const repartition::ShiftImages images = repartition::createShiftAnimationImages(
        m_classic->volumes(), m_classic->selectedRow(), deviceBlocks, m_shiftUp, limits, preview);
    // The order matters: first the layout before the shift, then the one after it. The numbers
    // below follow the same order, with the moving ring's inner and outer radius for each.
    ac->setImageArray({QVariant(images.before), QVariant(images.after)});
    QVariantList numbers;
    for (double n : images.numbers)
        numbers.append(n);
    ac->setNumberArray(numbers);
}

void RepartitionDelegate::defaultAddOption()
{
    if (!m_pm || !pieChart)
        return;
    const int next = int(pieChart->indexOfSelectedItem()) + 1;
    // Tested again because time has passed since the question was asked, and the rows or the
    // selection may have changed.
    if (!repartition::isFreeSpaceAtRow(m_pm->volumeList(), next))
        return;
    // Selecting the free row first makes it the one addDeleteAction finds when it runs a moment
    // later. The false it gets keeps that call from ever deleting.
    pieChart->selectItemAIndex(next);
    DelayedCalls::main().perform(this, "addDeleteAction:", 0.0, [this] { addDeleteAction(false); });
}

void registerRepartitionPane()
{
    registerRepartitionController();
    ToolInterfaceRegistry::registerInterface("AniRepartition", [](ToolInterface &) {
        auto *view = new QWidget;
        view->setObjectName("repartitionToolView");
        // The view gets its size before the delegate is made, because the constructor takes the
        // first frames from it. Each request builds a new pair, and neither is given a parent
        // here.
        view->resize(700, 360);
        auto *pane = new RepartitionDelegate(view);
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
