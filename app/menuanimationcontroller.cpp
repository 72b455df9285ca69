/*
 * Runs the animated tool menu, two pages of entries drawn by a composition that is driven through
 * named input and output ports. startMenu() builds the view when there is none, and prepare()
 * resets the state and lets pointer input in. trackMouse() tests the pointer against 3D rectangles
 * and turns hovers and clicks into page switches or a tool choice. A choice starts a fade-out,
 * after which the view is destroyed and the delegate is asked to run the tool;
 * returnToMenuFromTool() leads back. The view comes and goes, so code that uses it has to cope
 * with none.
 */
#include "app/menuanimationcontroller.h"

#include "app/arenamenu.h"
#include "app/mainwindowcontroller.h"
#include "app/toolcontroller.h"
#include "app/tooltable.h"
#include "framework/product/productlogger.h"
#include "uikit/kitservices.h"
#include "uikit/kitview.h"

#include <QGuiApplication>
#include <QImage>

#include <cmath>

namespace kr::app {

namespace {

// The first page: six tools and "More…".
constexpr int kMainEntries = 7;
constexpr int kLogoSize = 512;

QVariantMap entryFor(const QImage &image, const QString &title)
{
    return QVariantMap{{"Image", image}, {"Title", title}};
}

} // namespace

MenuAnimationController::MenuAnimationController()
{
    m_fadeInTimer.setSingleShot(true);
    m_fadeOutTimer.setSingleShot(true);
    QObject::connect(&m_fadeInTimer, &QTimer::timeout, this, [this] { fadeInCleanUp(); });
    QObject::connect(&m_fadeOutTimer, &QTimer::timeout, this, [this] { fadeOutCleanUp(); });
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        m_stateConnection = QObject::connect(app,
                                             &QGuiApplication::applicationStateChanged,
                                             this,
                                             [this](Qt::ApplicationState state) {
                                                 // Any state other than active, such as hidden or
                                                 // suspended, lowers the frame rate.
                                                 if (state == Qt::ApplicationActive)
                                                     applicationWillBecomeActive();
                                                 else
                                                     applicationWillResignActive();
                                             });
}

MenuAnimationController::~MenuAnimationController()
{
    QObject::disconnect(m_stateConnection);
    m_fadeInTimer.stop();
    m_fadeOutTimer.stop();
    // The view has this object as its delegate, so it must not outlive it.
    delete m_view.data();
}

void MenuAnimationController::install()
{
    registerArenaMenuComposition();
    // Answers to this one name; for others it returns null.
    MainWindowController::setMenuMaker([](const QString &name) -> std::unique_ptr<MenuController> {
        if (name == u"MenuAnimationController")
            return std::make_unique<MenuAnimationController>();
        return nullptr;
    });
}

ui::Composition *MenuAnimationController::composition() const
{
    return m_view ? m_view->composition() : nullptr;
}

// Without a composition the value is dropped, not kept for later, so prepare() sends the menu's
// inputs again on each start.
void MenuAnimationController::setInput(const QString &key, const QVariant &value)
{
    if (ui::Composition *c = composition())
        c->setValueForInputKey(key, value);
}

// Without a composition the result is an invalid QVariant, which converts to 0 or false.
QVariant MenuAnimationController::output(const QString &key) const
{
    ui::Composition *c = composition();
    return c ? c->valueForOutputKey(key) : QVariant();
}

void MenuAnimationController::applicationWillResignActive()
{
    if (m_isRunning && m_view)
        m_view->setMaxRenderingFrameRate(kInactiveFrameRate);
}

void MenuAnimationController::applicationWillBecomeActive()
{
    if (m_isRunning && m_view)
        m_view->setMaxRenderingFrameRate(kActiveFrameRate);
}

void MenuAnimationController::setTools(const std::vector<ToolController *> &tools)
{
    m_tools = tools;
    // Six tools fit on the first page. With seven, the page shows six and "More…", and the seventh
    // goes to the second page. Entries already built are not renewed here: startMenu() builds them
    // only when they are empty, so a later change of tools needs createMenus().
    m_justMain = int(m_tools.size()) < kMainEntries;
}

void MenuAnimationController::createMenus()
{
    // Stays 7 even with fewer tools; trackMouse() also limits its search by the number of
    // rectangles.
    m_entries = kMainEntries;
    m_menuEntries.clear();
    m_advancedMenuEntries.clear();
    for (size_t i = 0; i < m_tools.size() && i < 6; ++i)
        m_menuEntries.append(entryFor(m_tools[i]->icon(), m_tools[i]->title()));
    if (!m_justMain) {
        m_menuEntries.append(
            entryFor(ui::kitImageNamed("more"), localized("More") + QChar(0x2026)));
        m_advancedMenuEntries.append(
            entryFor(ui::kitImageNamed("back"), localized("Back") + QChar(0x2026)));
        for (size_t i = 6; i < m_tools.size(); ++i)
            m_advancedMenuEntries.append(entryFor(m_tools[i]->icon(), m_tools[i]->title()));
        // Counts "Back…" and the tools after the sixth: 8 tools give 8 + 1 - 6 = 3 entries.
        m_advancedEntries = int(m_tools.size()) + 1 - 6;
    } else {
        m_advancedEntries = 0;
    }
    setup2DRects();
}

void MenuAnimationController::setup2DRects()
{
    // Rectangles and entries share one index, so both must be rebuilt together whenever the
    // entries change.
    m_menuRects = arenaEntryRects(int(m_menuEntries.size()), false);
    m_advancedRects = arenaEntryRects(int(m_advancedMenuEntries.size()), true);
}

// Also runs on each return from a tool: the entries and port lists survive, the view does not. An
// active fade-in timer, started beforehand by returnToMenuFromTool(), is what makes this start the
// fade-in.
void MenuAnimationController::startMenu()
{
    // 1.
    if (m_checkInEntries.isEmpty())
        m_checkInEntries = {"menuEntries",
                            "advanceMenuEntries",
                            "advancedMenu",
                            "Velmar",
                            "hoverNumber",
                            "hoverChanged",
                            "frameIn",
                            "startFadeOut",
                            "fadeOutDuration",
                            "startFadeIn",
                            "fadeInDuration"};
    if (m_checkOutEntries.isEmpty())
        m_checkOutEntries = {"frameOut", "isFadedOut", "isFadedIn"};
    if (m_menuEntries.isEmpty() || (!m_justMain && m_advancedMenuEntries.isEmpty()))
        createMenus();
    // 2.
    if (!m_view) {
        m_view = new ui::KRQCView;
        ui::setFrame(m_view, QRectF(0, 0, 100, 100));
        m_view->setDelegate(this);
        m_view->setAcceptDrops(true);
        if (m_view->loadComposition(kArenaMenuComposition)) {
            // Missing ports or a failed load are only logged; the menu goes on starting.
            if (!checkEntries())
                KRLog("The tool arena's composition '%s' lacks some of the menu's ports",
                      kArenaMenuComposition);
        } else {
            KRLog("The tool arena's composition '%s' could not be loaded", kArenaMenuComposition);
        }
        // Kept in a member because returnToMenuFromTool() needs the duration before a new view
        // exists to ask.
        if (ui::Composition *c = composition())
            m_fadeInDuration = c->valueForInputKey("fadeInDuration").toFloat();
        m_view->startRendering();
    }
    // 3. Nothing takes a snapshot: there is none to restore yet.
    if (m_baseValues.isEmpty())
        setBaseValues();
    // 4. Back from a tool.
    if (m_fadeInTimer.isActive())
        setInput("startFadeIn", true);
    // 5.
    prepare();
    if (m_delegate)
        m_delegate->menuControllerWillStart(this);
}

void MenuAnimationController::prepare()
{
    // 1.
    m_currHover = -1;
    m_advancedMenu = false;
    // Counts anew from 0, which trackMouse() compares with the composition's frameOut.
    m_frameCount = 0;
    setInput("menuEntries", m_menuEntries);
    setInput("advanceMenuEntries", m_advancedMenuEntries);
    setInput("advancedMenu", false);
    setInput("hoverNumber", -1);
    setInput("TestMode", false);
    // 2. The logo at its 512-pixel size.
    QImage logo;
    const QImage image = ui::kitImageNamed("Velmar.png");
    // One side of 512 pixels is enough: 512 by 300 is taken, 256 by 256 is not. Without a fitting
    // image the port gets an empty map and the menu runs without the logo.
    if (!image.isNull() && (image.width() == kLogoSize || image.height() == kLogoSize))
        logo = image;
    // 3.
    if (logo.isNull()) {
        KRLog("Couldn't get logo rep!");
        setInput("Velmar", QVariantMap());
    } else {
        setInput("Velmar", entryFor(logo, localized("Get help from a Velmar") + QChar(0x2026)));
    }
    // 4.
    scanForSaveKeys();
    if (m_view) {
        m_view->setMaxRenderingFrameRate(kActiveFrameRate);
        m_view->startRendering();
    }
    m_isRunning = true;
}

void MenuAnimationController::scanForSaveKeys()
{
    m_saveKeys.clear();
    ui::Composition *c = composition();
    if (!c)
        return;
    const QStringList inputs = c->inputKeys();
    // Pairs an output with the input of the same name less its prefix: "save_X_Rotation" is kept
    // only if there is an input "X_Rotation". The length test rules out a bare "save_".
    for (const QString &key : c->outputKeys())
        if (key.startsWith(u"save_") && key.size() >= 6 && inputs.contains(key.mid(5)))
            m_saveKeys.append(key);
}

// Compares against the lists that startMenu() fills, so those must be set first; empty lists would
// pass.
bool MenuAnimationController::checkEntries() const
{
    ui::Composition *c = composition();
    if (!c)
        return false;
    const QStringList inputs = c->inputKeys();
    const QStringList outputs = c->outputKeys();
    for (const QString &key : m_checkInEntries)
        if (!inputs.contains(key))
            return false;
    for (const QString &key : m_checkOutEntries)
        if (!outputs.contains(key))
            return false;
    return true;
}

void MenuAnimationController::getBaseValues()
{
    m_baseValues.clear();
    if (ui::Composition *c = composition())
        for (const QString &key : c->inputKeys())
            m_baseValues.insert(key, c->valueForInputKey(key));
}

void MenuAnimationController::setBaseValues()
{
    for (auto it = m_baseValues.cbegin(); it != m_baseValues.cend(); ++it)
        setInput(it.key(), it.value());
}

// The number goes out as frameIn, and trackMouse() takes no further event until frameOut has
// caught up with it.
void MenuAnimationController::increaseFrameCount()
{
    ++m_frameCount;
    setInput("frameIn", m_frameCount);
}

// Turns an entry of the page in view into an index into the tools, or -1 for "More…" and "Back…".
// On the first page entry 2 is tool 2 and entry 6 is -1; on the second, entry 0 is -1 and entry 1
// is 1 + 7 - 2 = 6, the seventh tool.
int MenuAnimationController::toolNo(int entry) const
{
    if (entry < 0)
        return -1;
    if (!m_advancedMenu)
        return entry == m_entries - 1 ? -1 : entry;
    return entry == 0 ? -1 : entry + m_entries - 2;
}

// Reads the scene's present state from the composition, so hits are tested against the menu as it
// is turned at that moment. The ports give degrees and the transform takes radians: 90 becomes
// about 1.57.
ui::QM3DTransform MenuAnimationController::sceneTransform() const
{
    return ui::QM3DTransform(ui::Point3D{output("save_X_Rotation").toFloat() * kArenaPi / 180.0f,
                                         output("real_Y_Rotation").toFloat() * kArenaPi / 180.0f,
                                         0.0f},
                             ui::Point3D{0.0f,
                                         output("save_Y_Translation").toFloat(),
                                         output("save_Z_Translation").toFloat()});
}

void MenuAnimationController::trackMouse(const QPointF &point, qint64 clickCount)
{
    // 1.
    if (m_blockClicks || !m_isRunning)
        return;
    // 2. One event per frame the composition has taken in.
    if (output("frameOut").toInt() < m_frameCount)
        return;
    increaseFrameCount();
    // 3.
    if (ui::Composition *c = composition(); c && c->valueForInputKey("hoverChanged").toBool()) {
        // The flag acts as a pulse: updateHoverNumber() or showMainMenu() raises it, and the next
        // event taken does nothing but lower it.
        setInput("hoverChanged", false);
        return;
    }
    // 4.
    setInput("isInside", true);
    const int old = m_currHover;
    const double W = m_view ? m_view->width() : 0.0;
    const double H = m_view ? m_view->height() : 0.0;
    // 5.
    const ui::QM3DTransform transform = sceneTransform();
    // Moves the origin to the centre and divides both axes by the width, so that units are square.
    // In a view of 800 by 600 the point (600, 450) becomes (0.5, 0.375). A view without width
    // gives the origin instead of a division by zero.
    const QPointF p
        = W > 0 ? QPointF(2.0 * (point.x() - W / 2) / W, 2.0 * (point.y() - H / 2) / W) : QPointF();
    // 6.
    const std::vector<ui::Rect3D> &rects = m_advancedMenu ? m_advancedRects : m_menuRects;
    const int count = std::min(int(rects.size()), m_advancedMenu ? m_advancedEntries : m_entries);
    int hit = -1;
    int hovered = old;
    // Does not stop at the first hit: where entries overlap, the last one wins.
    for (int i = 0; i < count; ++i) {
        if (transform.pointInRect3D(p, rects[size_t(i)])) {
            m_selectedRect = rects[size_t(i)];
            // Makes the entry half as tall again with its lower edge in place: a height of 2
            // becomes 3 and the centre rises by 0.5, so the edge stays 1 below the old centre. The
            // centre comes first because it needs the old height.
            m_selectedRect.center.y += float(0.25 * m_selectedRect.size.height());
            m_selectedRect.size.setHeight(m_selectedRect.size.height() * 1.5);
            hit = hovered = i;
        }
    }
    // 7. The hover holds until the pointer rises above its entry.
    if (hovered < 0 || hovered >= int(rects.size())) {
        hovered = -1;
        setInput("isHovering", false);
    } else {
        setInput("isHovering", transform.pointInRect3D(p, m_selectedRect));
        const QRectF r = transform.rectFromRect3D(rects[size_t(hovered)]);
        // For an entry at y 0 with a height of 0.2 the hover ends above 0.35. Leaving sideways or
        // downwards does not end it here.
        if (p.y() > r.y() + 1.75 * r.height())
            hovered = -1;
    }
    // 8.
    if (clickCount > 0 && hit >= 0) {
        // A click needs a true hit; a hover merely held from before is not enough. After a page
        // switch the hover is cleared, as its index belonged to the page just left.
        if (!m_advancedMenu && hovered == m_entries - 1 && !m_justMain) {
            showMainMenu(false);
            hovered = -1;
        } else if (m_advancedMenu && hovered == 0) {
            showMainMenu(true);
            hovered = -1;
        } else if (hovered >= 0) {
            toolSelected(toolNo(hovered));
        }
    }
    // 9.
    updateHoverNumber(hovered);
}

void MenuAnimationController::updateHoverNumber(qint32 number)
{
    // 1.
    if (isFadingOut())
        return;
    // 2. Starting or ending a hover: the scene's animated state becomes its
    // resting state.
    if (number != m_currHover && (number == -1 || m_currHover == -1)) {
        // Copies, say, save_X_Rotation into X_Rotation, so the scene goes on from where it stands.
        // Moving straight from one entry to another skips this. It has to run before m_currHover
        // changes, as the test needs the old value.
        setInput("hoverChanged", true);
        for (const QString &key : m_saveKeys)
            setInput(key.mid(5), output(key));
    }
    // 3.
    if (m_currHover == number)
        return;
    m_currHover = number;
    // 4.
    int code = -1;
    // The delegate gets a tool index, a code for "More…" or "Back…", or -1 for no hover. The two
    // special entries are tested first because toolNo() gives -1 for them too.
    if (m_currHover >= 0) {
        if (m_advancedMenu)
            code = m_currHover == 0 ? kMenuBack : toolNo(m_currHover);
        else
            code = m_currHover == m_entries - 1 ? kMenuMore : toolNo(m_currHover);
    }
    if (m_delegate)
        m_delegate->menuControllerDidHoverTool(this, code);
    setInput("hoverNumber", m_currHover);
}

void MenuAnimationController::showMainMenu(bool firstPage)
{
    // True only when the other page is showing. Asking for the page already in view changes
    // nothing, but the delegate is still told below.
    if (m_advancedMenu == firstPage) {
        m_advancedMenu = !firstPage;
        setInput("advancedMenu", m_advancedMenu);
        setInput("hoverChanged", true);
        // Set directly rather than through updateHoverNumber(), so the scene's state is not saved
        // and no hover is reported to the delegate.
        m_currHover = -1;
        setInput("hoverNumber", -1);
    }
    if (m_delegate)
        m_delegate->menuControllerDidShowMenu(this);
}

void MenuAnimationController::toolSelected(int index)
{
    if (index == -1)
        return;
    // Stored for fadeOutCleanUp(), which names the tool to the delegate once the fade is over.
    m_selectedTool = index;
    if (m_delegate)
        m_delegate->menuControllerDidSelectTool(this, index);
    fadeOut();
}

void MenuAnimationController::fadeOut()
{
    // 1. A choice during a fade-in ends it.
    if (m_fadeInTimer.isActive()) {
        // Copied first, since stopFadeIn() clears the member.
        QPointer<ToolController> tool = m_fadeInTool;
        stopFadeIn();
        if (tool)
            tool->remove();
    }
    // 2.
    m_isRunning = false;
    setInput("startFadeIn", false);
    setInput("startFadeOut", true);
    // 3.
    const ui::Composition *c = composition();
    // Seconds become milliseconds: 0.75 gives 750. Without a composition the timer gets 0 and
    // fires as soon as the event loop runs, so the tool still starts.
    const double seconds = c ? c->valueForInputKey("fadeOutDuration").toDouble() : 0.0;
    m_fadeOutTimer.start(std::max(0, int(std::lround(seconds * 1000.0))));
}

void MenuAnimationController::fadeOutCleanUp()
{
    // The view is gone before the delegate is asked to run the tool, so that call comes last.
    stopFadeOut();
    destroy();
    if (m_delegate)
        m_delegate->menuControllerShouldRunTool(this, m_selectedTool);
}

void MenuAnimationController::stopFadeIn()
{
    m_fadeInTimer.stop();
    m_fadeInTool.clear();
}

void MenuAnimationController::stopFadeOut()
{
    m_fadeOutTimer.stop();
}

void MenuAnimationController::returnToMenuFromTool(ToolController *tool)
{
    // Does nothing while the menu runs; fadeOut() and destroy() are what clear m_isRunning.
    if (m_isRunning || !tool)
        return;
    // 1.
    m_blockClicks = true;
    m_fadeInTool = tool;
    m_fadeInTimer.start(std::max(0, int(std::lround(double(m_fadeInDuration) * 1000.0))));
    // 2.
    if (m_fadeOutTimer.isActive()) {
        // The fade-out has not finished, so the view still exists and is only told to turn back.
        // Stopping the timer keeps fadeOutCleanUp() from destroying it and running the tool.
        stopFadeOut();
        setInput("startFadeIn", true);
        setInput("startFadeOut", false);
        m_isRunning = true;
    } else {
        startMenu();
    }
    // 3.
    if (m_delegate)
        m_delegate->menuControllerDidShowMenu(this);
}

void MenuAnimationController::fadeInCleanUp()
{
    // The tool is removed only now, when the menu has fully faded in. It is null if the controller
    // was deleted meanwhile.
    QPointer<ToolController> tool = m_fadeInTool;
    stopFadeIn();
    if (tool)
        tool->remove();
    m_blockClicks = false;
    // The hover follows the pointer without waiting for it to move.
    if (m_view) {
        // Clicks must be unblocked before this, or trackMouse() would return at once. A click
        // count of 0 updates the hover and cannot choose a tool.
        const QPointF local = m_view->mapFromGlobal(QPointF(ui::cursorPosition()));
        trackMouse(m_view->convertFromWidget(local), 0);
    }
}

void MenuAnimationController::destroy()
{
    m_isRunning = false;
    if (!m_view)
        return;
    m_view->stopRendering();
    delete m_view.data();
    // A null view is what makes the next startMenu() build a new one.
    m_view = nullptr;
}

void MenuAnimationController::setTracking(bool on)
{
    // The setting is not remembered: without a view the call has no effect.
    if (!m_view)
        return;
    if (on)
        m_view->setupTrackingRect();
    else
        m_view->removeTrackingRect();
}

} // namespace kr::app
