/*
 * Builds the monitor pane and its widgets by hand inside a factory registered under "AniVigilor".
 * The factory picks the settings, creates the delegate with a function for posting notifications,
 * and lays out the switch with its state label beside a panel holding the description. It then
 * gives the delegate pointers to the switch and the text field and returns delegate and view
 * together. The state label follows the switch directly, without the delegate.
 */
#include "app/tools/vigilor/vigilorpane.h"

#include "app/backgroundmonitor.h"
#include "app/localized.h"
#include "app/registereddefaults.h"
#include "app/toolinterface.h"
#include "framework/distributednotifications.h"
#include "framework/product/standarddefaults.h"
#include "uikit/colorview.h"
#include "uikit/onoffbutton.h"
#include "uikit/textfield.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kr::app {

void registerVigilorPane()
{
    ToolInterfaceRegistry::registerInterface("AniVigilor", [](ToolInterface &shared) {
        // The switch is the pane's one control: no Start button.
        delete shared.startPerform;
        // The pointer belongs to the shared interface, so it is cleared to keep later code from
        // reaching the deleted button.
        shared.startPerform = nullptr;
        // Read when the factory runs, not at registration, so the defaults may be installed in
        // between. Without any, the pane opens the application's domain itself.
        auto settings = standardUserDefaults();
        if (!settings)
            settings = std::make_shared<Defaults>(kKorvaneDomain);
        auto *pane = new AniVigilorDelegate(
            settings, std::string(), [](const std::string &name, const Value::Dictionary &info) {
                (void) DistributedNotificationCenter::shared().post(name, info);
            });
        auto *view = new QWidget;
        view->setObjectName("vigilorView");
        view->resize(700, 360);
        auto *column = new QVBoxLayout(view);
        column->setContentsMargins(40, 96, 40, 24);
        auto *row = new QHBoxLayout;
        auto *button = new ui::QMOnOffButton(view);
        button->setObjectName("onOffButton");
        button->setFixedSize(80, 28);
        // Under the switch its state in words, coloured by the state: blue
        // for on, dark grey for off.
        auto *state = new QLabel(view);
        state->setObjectName("onOffState");
        state->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        QFont bold = state->font();
        bold.setBold(true);
        state->setFont(bold);
        const auto showState = [state](bool on) {
            state->setText(on ? localized("On") : localized("Off"));
            QPalette palette = state->palette();
            palette.setColor(QPalette::WindowText,
                             ui::OnColorTransformer::transformedValue(QVariant(on)));
            state->setPalette(palette);
        };
        // The label is the connection's context object, so the connection ends with it and the
        // captured pointer is not used afterwards.
        QObject::connect(button, &ui::QMOnOffButton::onChanged, state, showState);
        // The signal reports only changes, so the first state is shown by hand; otherwise the
        // label would stay blank until the first switch.
        showState(button->isOn());
        auto *switchColumn = new QVBoxLayout;
        switchColumn->addWidget(button);
        switchColumn->addWidget(state);
        switchColumn->addStretch(1);
        // The description in its style (light text with a shadow) on a
        // dark panel, as the tools' help texts stand in the status bar.
        auto *panel = new ui::ColorView(ui::calibratedRgb(0.27, 0.3, 0.36), view);
        panel->setObjectName("descriptionPanel");
        auto *inPanel = new QVBoxLayout(panel);
        inPanel->setContentsMargins(14, 10, 14, 10);
        auto *text = new ui::TextField(panel);
        text->setObjectName("description");
        text->setMinimumHeight(100);
        text->setWraps(true);
        inPanel->addWidget(text);
        row->addLayout(switchColumn);
        row->addSpacing(20);
        // Stretch 1 gives the panel the width the switch column leaves over.
        row->addWidget(panel, 1, Qt::AlignTop);
        column->addLayout(row);
        column->addStretch(1);
        // Plain pointers: both widgets belong to the view through their Qt parents and are deleted
        // with it.
        pane->onOffButton = button;
        pane->description = text;
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
