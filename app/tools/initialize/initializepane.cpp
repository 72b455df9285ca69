#include "app/tools/initialize/initializepane.h"

#include "app/localized.h"
#include "app/panehost.h"
#include "app/toolcontroller.h"
#include "app/toolinterface.h"
#include "app/tools/confirm/panequestion.h"
#include "framework/product/productlogger.h"
#include "uikit/beep.h"
#include "uikit/kitview.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QWidget>

namespace kr::app {

AniInitializeDelegate::AniInitializeDelegate()
    : tools::ToolPaneBridge(this)
{}

AniInitializeDelegate::~AniInitializeDelegate()
{
    if (m_classic)
        m_classic->setDelegate(nullptr);
}

QString AniInitializeDelegate::welcomeText()
{
    return localized("Welcome to the Initialize tool. You can quickly erase a drive and create a "
                     "new HFS+ volume on it. Please select a drive to erase, and click Start to "
                     "begin.");
}

QWidget *AniInitializeDelegate::makeToolView()
{
    auto *view = new QWidget;
    view->setObjectName("initializeView");
    view->resize(700, 360);
    auto *schemeLabel = new QLabel(localized("Partition Scheme:"), view);
    ui::setFrame(schemeLabel, QRectF(120, 200, 160, 22));
    m_partitionType = new QButtonGroup(view);
    const char *cells[] = {"Apple Partition Map", "GUID Partition Table"};
    for (int i = 0; i < 2; ++i) {
        auto *cell = new QRadioButton(localized(cells[i]), view);
        cell->setObjectName(i == 0 ? "appleMapCell" : "guidCell");
        ui::setFrame(cell, QRectF(290, 200 - 26 * i, 260, 22));
        m_partitionType->addButton(cell, i);
    }
    m_partitionType->button(1)->setChecked(true);
    auto *nameLabel = new QLabel(localized("Volume Name:"), view);
    ui::setFrame(nameLabel, QRectF(120, 130, 160, 22));
    m_volumeNameText = new QLineEdit(view);
    m_volumeNameText->setObjectName("volumeNameText");
    ui::setFrame(m_volumeNameText, QRectF(290, 130, 260, 24));
    m_view = view;
    return view;
}

QRadioButton *AniInitializeDelegate::partitionCell(int index) const
{
    return m_partitionType ? qobject_cast<QRadioButton *>(m_partitionType->button(index)) : nullptr;
}

int AniInitializeDelegate::selectedPartitionCell() const
{
    return m_partitionType ? m_partitionType->checkedId() : -1;
}

void AniInitializeDelegate::bindScheme(bool on)
{
    QObject::disconnect(m_schemeToEngine);
    QObject::disconnect(m_engineToScheme);
    if (!on || !m_partitionType || !m_classic)
        return;
    if (QAbstractButton *cell = m_partitionType->button(m_classic->partFormat() == 0 ? 0 : 1))
        cell->setChecked(true);
    m_schemeToEngine
        = connect(m_partitionType, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
              if (checked && m_classic)
                  m_classic->setPartFormat(id);
          });
    m_engineToScheme
        = connect(m_classic.get(),
                  &tools::KRInitializeController::partFormatChanged,
                  this,
                  [this](int format) {
                      if (!m_partitionType)
                          return;
                      if (QAbstractButton *cell = m_partitionType->button(format == 0 ? 0 : 1))
                          cell->setChecked(true);
                  });
}

void AniInitializeDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    if (helpDescription) {
        helpDescription->setStringValue(welcomeText());
        ui::TextFormat::assignDescriptionAttributes(helpDescription);
    }
    setProgressMessageText(localized("Initializing device"));
    m_classic = std::make_unique<tools::KRInitializeController>();
    m_classic->setProperty("partFormat", 1);
    m_classic->setDelegate(this);
    m_classic->setProgressBar(progressIndicator);
    m_classic->setVolumeNameText(m_volumeNameText);
    if (m_volumeNameText) {
        m_volumeNameText->clear();
        m_volumeNameText->setEnabled(false);
    }
    bindScheme(true);
}

void AniInitializeDelegate::selectedMediaDidChange(const media::MediaPtr &drive)
{
    ToolDelegate::selectedMediaDidChange(drive);
    if (!m_classic || m_classic->device() == drive)
        return;
    m_classic->windowWillClose(nullptr);
    m_classic->setDevice(drive);
    if (drive) {
        m_classic->windowDidLoad();
        if (m_volumeNameText) {
            m_volumeNameText->setEnabled(true);
            m_volumeNameText->setText(localized("Korvane"));
            m_volumeNameText->selectAll();
        }
    } else if (m_volumeNameText) {
        m_volumeNameText->clear();
        m_volumeNameText->setEnabled(false);
    }
}

bool AniInitializeDelegate::shouldPerformAction(ToolController *)
{
    if (!m_classic)
        return false;
    const media::MediaPtr drive = m_classic->device();
    if (!drive)
        return false;
    // Never the drive the system or the application runs from.
    if (drive->containsRoot()) {
        ui::systemBeep();
        return false;
    }
    const std::optional<int> answer = askPaneQuestion(
        host(),
        {localized("Continue With Initialization?"), drive, {}, localized("Initialize"), {}});
    if (paneQuestionCancelled(answer))
        return false;
    if (m_classic->device() == drive)
        return true;
    KRLog("init: invalid device");
    return false;
}

void AniInitializeDelegate::performActionWithAC(PerformAnimationController *controller)
{
    cancelled = false;
    ToolDelegate::performActionWithAC(controller);
    setStopPerformEnabled(false);
    if (m_classic)
        m_classic->start();
}

void AniInitializeDelegate::operationDidFinishSuccessfully(bool success,
                                                           const QString &message,
                                                           const QString &messageTitle)
{
    ToolDelegate::operationDidFinishSuccessfully(success, message, messageTitle);
    setStopPerformEnabled(true);
}

void AniInitializeDelegate::performDone()
{
    ToolDelegate::performDone();
    if (host())
        host()->deselectAll();
    if (helpDescription) {
        helpDescription->setStringValue(welcomeText());
        ui::TextFormat::assignDescriptionAttributes(helpDescription);
    }
}

void AniInitializeDelegate::leavingTool()
{
    bindScheme(false);
    if (m_classic) {
        m_classic->windowWillClose(nullptr);
        m_classic->setDelegate(nullptr);
        m_classic.reset();
    }
    ToolDelegate::leavingTool();
}

void registerInitializePane()
{
    ToolInterfaceRegistry::registerInterface("AniInitialize", [](ToolInterface &) {
        auto *pane = new AniInitializeDelegate;
        QWidget *view = pane->makeToolView();
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
