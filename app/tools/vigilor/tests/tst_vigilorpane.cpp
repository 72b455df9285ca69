// The Vigilor pane in the main window: chosen from the tool menu it shows
// the switch bound to "BackgroundMonitor" and the welcome text (disabled,
// with the limited system's text, there), a click on the switch changes the
// setting, leaving the tool hands the monitor settings to the agent's
// domain; and its view in the gallery.

#include "app/applicationside.h"
#include "app/backgroundmonitor.h"
#include "app/registereddefaults.h"
#include "app/staticmenu.h"
#include "app/tests/apptest.h"
#include "app/toolcontroller.h"
#include "app/tools/vigilor/vigilorpane.h"
#include "framework/product/standarddefaults.h"
#include "kittest.h"
#include "tests/support/tempdir.h"
#include "uikit/onoffbutton.h"
#include "uikit/textfield.h"
#include "uikit/userdefaultscontroller.h"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::app;
using namespace kr::app::test;

namespace {

// Zero-based position of Vigilor in toolTable(), where it is the sixth entry. It indexes both the
// window's tools and the menu's tracking rectangles, so a tool inserted before it changes this
// number.
constexpr int kVigilorTool = 5;

// Makes the application report the limited system, whatever system the test runs on.
class LimitedSide : public ApplicationSide
{
public:
    bool limitedSystem() const override { return true; }
};

// The user-defaults controller over one settings domain.
class DomainStore : public ui::DefaultsStore
{
public:
    explicit DomainStore(std::shared_ptr<Defaults> settings)
        : m_settings(std::move(settings))
    {}
    QVariant value(const QString &key) const override
    {
        // Anything but a stored boolean comes back as an invalid QVariant, which keeps "no value"
        // apart from false.
        const Value v = m_settings->value(key.toStdString());
        return v.isBool() ? QVariant(v.toBool()) : QVariant();
    }
    void setValue(const QString &key, const QVariant &value) override
    {
        // Stored as a boolean whatever the variant holds; an invalid one becomes false.
        m_settings->set(key.toStdString(), Value(value.toBool()));
    }

private:
    std::shared_ptr<Defaults> m_settings;
};

class VigilorPaneTest : public ::testing::Test
{
protected:
    // The order matters: the configuration directory is redirected before the settings are opened,
    // and the settings and their store are installed before the window is built, since the pane's
    // factory asks for the standard defaults when it runs.
    void SetUp() override
    {
        registerVigilorPane();
        ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        settings = std::make_shared<Defaults>(kKorvaneDomain);
        registerKorvaneDefaults(*settings);
        setStandardUserDefaults(settings);
        ui::UserDefaultsController::shared().setStore(std::make_unique<DomainStore>(settings));
        fixture = std::make_unique<AppFixture>(true);
    }
    void TearDown() override
    {
        // The window goes first, while the store and settings it works on are still installed. The
        // globals are then reset so that nothing, the limited side included, carries over into the
        // next test.
        fixture.reset();
        ui::UserDefaultsController::shared().setStore(nullptr);
        setStandardUserDefaults(nullptr);
        setApplicationSide(nullptr);
        ToolInterfaceRegistry::unregisterInterface("AniVigilor");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    MainWindowController &w() { return fixture->window(); }
    ToolController *tool() { return w().tools()[kVigilorTool]; }

    // Chooses the tool on the static menu's first page, as the user does.
    void chooseFromMenu()
    {
        // A failed ASSERT here leaves only this helper, not the test, which is why the tests check
        // pane() again after calling it.
        auto *menu = dynamic_cast<StaticMenuController *>(w().menuController());
        ASSERT_TRUE(menu);
        ASSERT_GT(menu->trackingRectsCount(), kVigilorTool);
        const QRectF r = menu->trackingRects()[kVigilorTool];
        // Tracking rectangles count y from the bottom and widgets from the top. In a menu 400
        // high, a centre at y 300 is clicked at y 100.
        const QPoint p(int(r.center().x()), int(menu->height() - r.center().y()));
        QMouseEvent move(
            QEvent::MouseMove, p, menu->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // QTest::mouseClick sends no move of its own, so the pointer is first brought over the
        // entry.
        QCoreApplication::sendEvent(menu, &move);
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, p);
        // Queued work runs first, then the delayed calls due within 2000 ms, then whatever those
        // have queued in turn. The tests repeat this pattern after each action that needs time to
        // settle.
        pumpQueued();
        DelayedCalls::main().advance(std::chrono::milliseconds(2000));
        pumpQueued();
    }
    // Null when the tool has no delegate or one of another type.
    AniVigilorDelegate *pane() { return dynamic_cast<AniVigilorDelegate *>(tool()->delegate()); }

    // Declared first and so destroyed last, after the settings and the window.
    kr::test::TempDir dir;
    std::shared_ptr<Defaults> settings;
    std::unique_ptr<AppFixture> fixture;
};

} // namespace

TEST_F(VigilorPaneTest, ChosenFromTheMenuItsSwitchFollowsAndChangesTheSetting)
{
    // Set before the pane opens, so the switch must pick up an existing value and the later click
    // has a change to make.
    settings->set("BackgroundMonitor", Value(false));
    chooseFromMenu();
    ASSERT_TRUE(pane());
    EXPECT_EQ(w().currentTool(), tool());
    auto *button = tool()->toolView()->findChild<ui::QMOnOffButton *>("onOffButton");
    auto *text = tool()->toolView()->findChild<ui::TextField *>("description");
    ASSERT_TRUE(button);
    ASSERT_TRUE(text);
    EXPECT_TRUE(button->isVisible());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(button->isOn());
    EXPECT_EQ(text->stringValue(), AniVigilorDelegate::welcomeText());
    // No Start action.
    EXPECT_FALSE(pane()->allowsPerforming());

    // A click on the "on" side switches the monitor on, through the setting.
    QTest::mouseClick(button,
                      Qt::LeftButton,
                      Qt::NoModifier,
                      QPoint(button->width() * 3 / 4, button->height() / 2));
    // On the 80 by 28 switch the click above lands at (60, 14), in its right half.
    pumpQueued();
    DelayedCalls::main().advance(std::chrono::milliseconds(2000));
    pumpQueued();
    EXPECT_TRUE(button->isOn());
    EXPECT_TRUE(settings->boolean("BackgroundMonitor"));
    // A change of the setting elsewhere shows on the switch.
    ui::UserDefaultsController::shared().setValue("BackgroundMonitor", false);
    // Nothing is pumped in between: the switch has to follow the controller within the setValue()
    // call.
    EXPECT_FALSE(button->isOn());
}

TEST_F(VigilorPaneTest, LeavingTheToolHandsTheMonitorSettingsToTheAgent)
{
    // The one monitor setting stored explicitly here, so it alone is expected in the agent's
    // domain below; monitorVolumes, never set, must be absent.
    settings->set("monitorPhysical", Value(false));
    chooseFromMenu();
    ASSERT_TRUE(pane());
    // Returning to the main menu is what leaves the tool and triggers the hand-over.
    w().showMainmenu();
    pumpQueued();
    DelayedCalls::main().advance(std::chrono::milliseconds(2000));
    pumpQueued();
    auto agent = Defaults::readDomain(kAgentDomain);
    ASSERT_TRUE(agent) << "the agent's domain was not written";
    EXPECT_EQ((*agent)["monitorPhysical"], Value(false));
    EXPECT_FALSE(agent->count("monitorVolumes"));
}

TEST_F(VigilorPaneTest, InTheLimitedSystemTheSwitchIsOff)
{
    // Installed before the tool is chosen, so that the pane is set up under the limited system.
    setApplicationSide(std::make_shared<LimitedSide>());
    chooseFromMenu();
    ASSERT_TRUE(pane());
    auto *button = tool()->toolView()->findChild<ui::QMOnOffButton *>("onOffButton");
    auto *text = tool()->toolView()->findChild<ui::TextField *>("description");
    ASSERT_TRUE(button);
    ASSERT_TRUE(text);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(text->stringValue(), AniVigilorDelegate::unavailableText());
    // Compared with the value found rather than a fixed one, so the test holds whatever the
    // registered default is.
    const bool before = settings->boolean("BackgroundMonitor");
    // Clicks at x 20 and x 60, one in each half, so one of them would change the setting if the
    // switch reacted, whichever state it shows.
    for (int x : {button->width() / 4, button->width() * 3 / 4})
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(x, button->height() / 2));
    pumpQueued();
    DelayedCalls::main().advance(std::chrono::milliseconds(2000));
    pumpQueued();
    EXPECT_EQ(settings->boolean("BackgroundMonitor"), before);
}

TEST_F(VigilorPaneTest, Gallery)
{
    chooseFromMenu();
    ASSERT_TRUE(pane());
    QWidget *view = tool()->toolView();
    ASSERT_TRUE(view);
    const QImage image = w().window()->grab().toImage();
    const QString folder = QString(KR_BINARY_DIR) + "/gallery/app";
    // QImage::save() does not create missing folders.
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(image.save(folder + "/vigilorpane.png"));
    // The switch is drawn: its part of the window has more than one colour.
    auto *button = view->findChild<ui::QMOnOffButton *>("onOffButton");
    ASSERT_TRUE(button);
    const QImage part = button->grab().toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < part.height(); ++y)
        for (int x = 0; x < part.width(); ++x)
            colours.insert(part.pixel(x, y));
    // An empty area has one colour and a flat shape on a plain ground two, so at least three are
    // required.
    EXPECT_GT(colours.size(), 2u);
}
