// The agent's preferences window: one window at a time, boxes and the idle
// field over the agent's settings, and the settings on disk once it closes.

#include "agent/agentsettings.h"
#include "agent/agenttaskcontroller.h"
#include "agent/ui/agentprefs.h"
#include "agent/ui/tests/agentuitest.h"
#include "framework/gui/settingsstore.h"
#include "kittest.h"

#include <QCheckBox>
#include <QPointer>
#include <QSpinBox>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::agent;
using namespace kr::agent::test;

namespace {

class PrefsTest : public AgentUITest
{
protected:
    void SetUp() override
    {
        AgentUITest::SetUp();
        ui::UserDefaultsController::shared().setStore(std::make_unique<SettingsDefaultsStore>(
            defaults, SettingsDefaultsStore::Write::AtNextSynchronize));
    }
    void TearDown() override
    {
        if (auto *window = KRAgentPrefsController::instance())
            window->close();
        pump();
        ui::UserDefaultsController::shared().setStore(nullptr);
        AgentUITest::TearDown();
    }
    KRAgentPrefsController *open()
    {
        return KRAgentPrefsController::showWindow([this] {
            ++synchronized;
            ASSERT_TRUE(defaults->synchronize().ok());
        });
    }
    int synchronized = 0;
};

TEST_F(PrefsTest, ChoosingPreferencesTwiceShowsOneWindowAndAfterClosingANewOne)
{
    KRAgentPrefsController *first = open();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(open(), first);
    QPointer<KRAgentPrefsController> closed(first);
    first->close();
    pump();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closed.isNull()) << "the closed window's controller is gone";
    EXPECT_EQ(KRAgentPrefsController::instance(), nullptr);
    KRAgentPrefsController *second = open();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(synchronized, 1);
}

TEST_F(PrefsTest, BoxesShowAndChangeTheAgentsSettings)
{
    defaults->set("monitorFrag", Value(false));
    KRAgentPrefsController *window = open();
    for (const auto &entry : agentPreferenceSwitches()) {
        QCheckBox *box = window->box(entry.key);
        ASSERT_NE(box, nullptr) << entry.key;
        EXPECT_EQ(box->isChecked(), defaults->boolean(entry.key)) << entry.key;
    }
    EXPECT_FALSE(window->box("monitorFrag")->isChecked());
    EXPECT_EQ(window->idlePeriodField()->value(), 300);
    window->box("monitorAlertErrorsOnly")->click();
    EXPECT_FALSE(defaults->boolean("monitorAlertErrorsOnly", true));
    window->idlePeriodField()->setValue(600);
    EXPECT_EQ(defaults->integer("monitorSystemIdlePeriod"), 600);
    // A change made elsewhere shows in the box.
    ui::UserDefaultsController::shared().setValue("monitorFrag", true);
    EXPECT_TRUE(window->box("monitorFrag")->isChecked());
}

TEST_F(PrefsTest, AChangedBoxIsInTheSettingsFileOnceTheWindowCloses)
{
    KRAgentPrefsController *window = open();
    const bool before = defaults->boolean("monitorPhysical", true);
    window->box("monitorPhysical")->click();
    window->close();
    // What another process (or the next launch after a kill) reads: the
    // file alone.
    auto stored = Defaults::readDomain(kAgentBundleID, dir.path());
    ASSERT_TRUE(stored.ok());
    auto it = stored->find("monitorPhysical");
    ASSERT_NE(it, stored->end());
    EXPECT_EQ(it->second.toBool(), !before);
    // The window's place is kept under its autosave name.
    EXPECT_NE(stored->find("NSWindow Frame Preferences"), stored->end());
}

// The agent's scheduler, on the system's idle detection, waits for the idle
// period the user sets in the window: a raise, none (0) and back.
TEST_F(PrefsTest, TheIdleFieldSetsThePeriodTheSchedulerWaitsFor)
{
    NotificationCenter workspace;
    KRAgentTaskController scheduler(defaults, systemSchedulerEnvironment(), workspace);
    ASSERT_EQ(scheduler.idlePeriod(), 300u);
    KRAgentPrefsController *window = open();
    window->idlePeriodField()->setValue(600);
    EXPECT_EQ(scheduler.idlePeriod(), 600u);
    window->idlePeriodField()->setValue(0);
    EXPECT_EQ(scheduler.idlePeriod(), 0u);
    window->idlePeriodField()->setValue(300);
    EXPECT_EQ(scheduler.idlePeriod(), 300u);
    // Other settings leave it alone.
    window->box("monitorFrag")->click();
    EXPECT_EQ(scheduler.idlePeriod(), 300u);
}

TEST_F(PrefsTest, Gallery)
{
    KRAgentPrefsController *window = open();
    pump();
    EXPECT_TRUE(saveToGallery(window->grab().toImage(), "agent-preferences.png"));
}

} // namespace
