#include "app/tools/vigilor/vigilorpane.h"

#include "app/backgroundmonitor.h"
#include "app/registereddefaults.h"
#include "app/toolinterface.h"
#include "framework/distributednotifications.h"
#include "framework/product/standarddefaults.h"
#include "uikit/onoffbutton.h"
#include "uikit/textfield.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kr::app {

void registerVigilorPane()
{
    ToolInterfaceRegistry::registerInterface("AniVigilor", [](ToolInterface &) {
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
        auto *text = new ui::TextField(view);
        text->setObjectName("description");
        text->setMinimumHeight(120);
        row->addWidget(button, 0, Qt::AlignTop);
        row->addSpacing(20);
        row->addWidget(text, 1);
        column->addLayout(row);
        column->addStretch(1);
        pane->onOffButton = button;
        pane->description = text;
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
