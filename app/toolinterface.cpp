/*
 * Assembles a tool's interface from a common set of widgets plus the pane and view supplied by a
 * factory looked up by name. The registry's static methods share one map, so a factory must be
 * registered before build() is asked for its name; otherwise the plain base pane comes back.
 * build() makes the common widgets first, passes them to the factory, then places the header on
 * the tool view and hands the pane its outlets. Frames count y upwards from the bottom edge, so
 * the header at the top has a large y.
 */
#include "app/toolinterface.h"

#include "app/autoresize.h"
#include "app/tooldelegate.h"
#include "app/tooltable.h"
#include "uikit/helpbutton.h"
#include "uikit/imagebuttons.h"
#include "uikit/imageview.h"
#include "uikit/kitview.h"
#include "uikit/progressbar.h"
#include "uikit/textfield.h"

#include <QMap>

namespace kr::app {

namespace {

// The map is created on the first call, so a registration made from another file's static
// initialiser finds it ready, whatever order those initialisers run in.
QMap<QString, PaneFactory> &factories()
{
    static QMap<QString, PaneFactory> s_factories;
    return s_factories;
}

// Sizes of the shared outlets, in points.
constexpr int kToolViewWidth = 700;
constexpr int kToolViewHeight = 360;
constexpr int kStatusContentWidth = 600;
constexpr int kStatusContentHeight = 60;
// The help text and the end message: up to four lines of the description
// style, from near the top of the 90-point status bar.
constexpr int kMessageHeight = 76;

ui::TextField *field(QWidget *parent, const QRectF &frame)
{
    auto *f = new ui::TextField(parent);
    ui::setFrame(f, frame);
    return f;
}

// The button has no parent yet. Whoever receives the interface has to put it in a view or delete
// it, as destroyShared() does after a failed build.
ui::CellButton *button(const QString &title)
{
    auto *b = new ui::KRBlackButton;
    b->setTitle(title);
    b->resize(76, 28);
    return b;
}

ToolInterface makeShared()
{
    ToolInterface t;
    // The header of the tool view is added to the pane's view later.
    t.toolTitle = new ui::TextField;
    t.toolTitle->resize(400, 28);
    t.toolIcon = new ui::ImageView;
    t.toolIcon->resize(48, 48);
    t.toolIcon->setScalesDown(true);

    t.helpView = new QWidget;
    t.helpView->setObjectName("helpView");
    t.helpView->resize(kStatusContentWidth, kMessageHeight);
    // Texts keep clear of the side bars' edges, and of the help button at
    // the right end, which stays there as the view widens.
    const int helpSize = ui::QMHelpButtonCell::kSize;
    // The text ends at 588 - helpSize and the button starts at 596 - helpSize, which leaves a gap
    // of 8 points. The resize masks below keep that gap: the text takes up the extra width and the
    // button only moves.
    t.helpDescription = field(
        t.helpView, QRectF(10, 0, kStatusContentWidth - 10 - helpSize - 12, kMessageHeight));
    t.helpDescription->setObjectName("helpDescription");
    setResizeMask(t.helpDescription, Resize::Width);
    t.helpButton = new ui::QMHelpButton(t.helpView);
    t.helpButton->setObjectName("helpButton");
    t.helpButton->setAccessibleName(localized("Help"));
    ui::setFrame(t.helpButton,
                 QRectF(kStatusContentWidth - helpSize - 4,
                        (kMessageHeight - helpSize) / 2,
                        helpSize,
                        helpSize));
    setResizeMask(t.helpButton, Resize::LeftMargin);

    t.startPerform = button(localized("Start"));
    t.startPerform->setObjectName("startPerform");
    t.stopPerform = button(localized("Cancel"));
    t.stopPerform->setObjectName("stopPerform");

    t.progressView = new QWidget;
    t.progressView->setObjectName("progressView");
    t.progressView->resize(kStatusContentWidth, kStatusContentHeight);
    // Clear of the wide left side bar's edge, as the help text.
    t.progressName = field(t.progressView, QRectF(10, 40, 200, 18));
    t.percentageBar = new ui::ProgressbarWithPercentage(t.progressView);
    // The bar runs from 10 to 540 and the percentage field from 544 to 600. Change the 70 and the
    // 56 together, or the two will overlap or drift apart.
    ui::setFrame(t.percentageBar, QRectF(10, 22, kStatusContentWidth - 70, 16));
    t.progressPercentage = field(t.progressView, QRectF(kStatusContentWidth - 56, 22, 56, 16));
    t.percentageBar->setPercentageTF(t.progressPercentage);
    setResizeMask(t.percentageBar, Resize::Width);
    setResizeMask(t.progressPercentage, Resize::LeftMargin);
    t.progressDescription = field(t.progressView, QRectF(10, 0, kStatusContentWidth - 10, 18));
    setResizeMask(t.progressDescription, Resize::Width);

    t.smallIcon = new ui::ImageView;
    t.smallIcon->setObjectName("smallIcon");
    t.smallIcon->resize(64, 64);
    t.smallIcon->setScalesDown(true);

    t.abortDoneMessageView = new QWidget;
    t.abortDoneMessageView->setObjectName("abortDoneMessageView");
    t.abortDoneMessageView->resize(kStatusContentWidth, kMessageHeight);
    t.abortDoneMessage
        = field(t.abortDoneMessageView, QRectF(10, 0, kStatusContentWidth - 10, kMessageHeight));
    setResizeMask(t.abortDoneMessage, Resize::Width);
    t.abortDoneMessage->setWraps(true);
    t.abortDoneMessage->setTruncatesLastVisibleLine(true);
    return t;
}

// Deletes the top-level widgets that nobody has adopted. Their children, such as the help text and
// the progress bar, go with them, so they are not listed; a widget that a factory has already put
// into a view belongs to that view and is left alone.
void destroyShared(ToolInterface &t)
{
    for (QWidget *w : std::initializer_list<QWidget *>{t.toolTitle,
                                                       t.toolIcon,
                                                       t.helpView,
                                                       t.startPerform,
                                                       t.stopPerform,
                                                       t.progressView,
                                                       t.smallIcon,
                                                       t.abortDoneMessageView}) {
        if (w && !w->parent())
            delete w;
    }
}

} // namespace

// A second registration under the same name replaces the first. build() calls the stored factory
// without testing it, so it must not be an empty function.
void ToolInterfaceRegistry::registerInterface(const QString &name, PaneFactory factory)
{
    factories().insert(name, std::move(factory));
}

void ToolInterfaceRegistry::unregisterInterface(const QString &name)
{
    factories().remove(name);
}

bool ToolInterfaceRegistry::contains(const QString &name)
{
    return factories().contains(name);
}

std::optional<ToolInterface> ToolInterfaceRegistry::build(const QString &name)
{
    ToolInterface t = makeShared();
    PaneParts parts;
    // An unknown name is not a failure: it yields the base pane. Only a registered factory that
    // answers nothing makes build() return nothing.
    if (auto it = factories().find(name); it != factories().end()) {
        std::optional<PaneParts> made = (*it)(t);
        if (!made) {
            destroyShared(t);
            return std::nullopt;
        }
        parts = *made;
    } else {
        parts.pane = new ToolDelegate;
    }
    QWidget *view = parts.toolView ? parts.toolView : new QWidget;
    view->setObjectName(view->objectName().isEmpty() ? QString("toolView") : view->objectName());
    // A view under 10 points in either direction counts as unsized. This has to come before the
    // header is placed, because the header's position is worked out from the view's height: at 360
    // the icon spans 300 to 348 and the title 312 to 340.
    if (view->width() < 10 || view->height() < 10)
        view->resize(kToolViewWidth, kToolViewHeight);
    // The header sits at the top left of the tool view.
    t.toolIcon->setParent(view);
    ui::setFrame(t.toolIcon, QRectF(20, view->height() - 60, 48, 48));
    t.toolTitle->setParent(view);
    ui::setFrame(t.toolTitle, QRectF(76, view->height() - 48, 400, 28));
    t.toolView = view;
    t.delegate = parts.pane;
    // A factory may answer a view without a pane, so the pane can be null here. The outlets are
    // set only after the factory has returned; code inside a factory must take them from the
    // shared interface it was passed, not from its pane.
    if (t.delegate) {
        t.delegate->helpDescription = t.helpDescription;
        t.delegate->abortDoneMessage = t.abortDoneMessage;
        t.delegate->progressIndicator = t.percentageBar;
        t.delegate->progressDescription = t.progressDescription;
    }
    return t;
}

} // namespace kr::app
