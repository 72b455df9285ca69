#pragma once

// The animated tool arena: the "ArenaMenu2" composition rendered in a
// KRQCView. The menu feeds the composition its two pages, the page shown,
// the hovered entry, a frame counter and the fade commands, reads the
// scene's rotation and translation back, and hit-tests the pointer against
// the entries' 3D rectangles through them. Choosing a tool fades the menu
// out before the delegate runs the tool; coming back fades it in. The entry
// numbering and hover codes are those of every tool menu. Main thread.

#include "app/menucontroller.h"
#include "uikit/krqcview.h"
#include "uikit/transform3d.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <vector>

namespace kr::app {

class MenuAnimationController : public QObject, public MenuController, public ui::KRQCViewDelegate
{
public:
    // Rendering rates while the application is active and inactive.
    static constexpr double kActiveFrameRate = 30.0;
    static constexpr double kInactiveFrameRate = 0.1;

    MenuAnimationController();
    ~MenuAnimationController() override;

    // Makes this menu the main window's animated menu.
    static void install();

    // MenuController
    QString className() const override { return "MenuAnimationController"; }
    void setTools(const std::vector<ToolController *> &tools) override;
    void setDelegate(MenuControllerDelegate *delegate) override { m_delegate = delegate; }
    QWidget *view() const override { return m_view; }
    void startMenu() override;
    void destroy() override;
    void toolSelected(int index) override;
    void returnToMenuFromTool(ToolController *tool) override;
    void showMainMenu(bool firstPage) override;
    bool viewingMainMenu() const override { return !m_advancedMenu; }
    int mainEntriesCount() const override { return m_entries - 1; }
    int selectedTool() const override { return m_selectedTool; }
    void setTracking(bool on) override;
    bool isFadingOut() const override { return m_fadeOutTimer.isActive(); }

    // KRQCViewDelegate
    void trackMouse(const QPointF &point, qint64 clickCount) override;
    void updateHoverNumber(qint32 number) override;

    void applicationWillResignActive();
    void applicationWillBecomeActive();

    void createMenus();
    void setup2DRects();
    void prepare();
    void scanForSaveKeys();
    bool checkEntries() const;
    void getBaseValues();
    void setBaseValues();
    void increaseFrameCount();
    // Entry index on the page shown to tool index, or -1.
    int toolNo(int entry) const;
    void fadeOut();
    void stopFadeIn();
    void stopFadeOut();
    bool isFadingIn() const { return m_fadeInTimer.isActive(); }

    ui::KRQCView *qcView() const { return m_view; }
    ui::Composition *composition() const;
    bool isRunning() const { return m_isRunning; }
    bool blocksClicks() const { return m_blockClicks; }
    bool justMain() const { return m_justMain; }
    int currentHover() const { return m_currHover; }
    int frameCount() const { return m_frameCount; }
    int advancedEntries() const { return m_advancedEntries; }
    const std::vector<ui::Rect3D> &menuRects() const { return m_menuRects; }
    const std::vector<ui::Rect3D> &advancedRects() const { return m_advancedRects; }
    const ui::Rect3D &selectedRect() const { return m_selectedRect; }
    const QVariantList &menuEntries() const { return m_menuEntries; }
    const QVariantList &advancedMenuEntries() const { return m_advancedMenuEntries; }
    const QStringList &saveKeys() const { return m_saveKeys; }
    float fadeInDuration() const { return m_fadeInDuration; }
    // The scene's transform as the composition last reported it.
    ui::QM3DTransform sceneTransform() const;

private:
    void fadeOutCleanUp();
    void fadeInCleanUp();
    void setInput(const QString &key, const QVariant &value);
    QVariant output(const QString &key) const;

    int m_currHover = -1;
    int m_entries = 7;
    int m_advancedEntries = 0;
    int m_frameCount = 0;
    bool m_advancedMenu = false;
    bool m_isRunning = false;
    bool m_blockClicks = false;
    bool m_justMain = false;
    std::vector<ui::Rect3D> m_menuRects;
    std::vector<ui::Rect3D> m_advancedRects;
    ui::Rect3D m_selectedRect;
    QVariantList m_menuEntries;
    QVariantList m_advancedMenuEntries;
    QStringList m_saveKeys;
    QStringList m_checkInEntries;
    QStringList m_checkOutEntries;
    QVariantMap m_baseValues;
    QPointer<ui::KRQCView> m_view;
    QTimer m_fadeInTimer;
    QTimer m_fadeOutTimer;
    QPointer<ToolController> m_fadeInTool;
    int m_selectedTool = -1;
    MenuControllerDelegate *m_delegate = nullptr;
    std::vector<ToolController *> m_tools;
    float m_fadeInDuration = 0.0f;
    QMetaObject::Connection m_stateConnection;
};

} // namespace kr::app
