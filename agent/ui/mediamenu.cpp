/*
 * Builds the submenu of one medium: an entry with the medium's picture and overview on top, then
 * an entry for each of its tasks. Both kinds are item views placed in widget actions, and each
 * view redraws itself when the notification centre posts a notice about its own medium or task.
 * The submenu listens for tasks being created and ended, and adds or removes entries to match. A
 * task's view also calls the submenu's update(), which renews the title, the plain action texts
 * and the title colour. That colour follows the worst finding among the tasks and is kept as a
 * property of the submenu's parent item. What views and menu need from outside comes through
 * MediaMenuServices, whose empty callbacks are filled with defaults before use.
 */
#include "agent/ui/mediamenu.h"

#include "app/localized.h"
#include "app/services/workspace.h"
#include "framework/gui/guiapplication.h"
#include "media/extfsmediacontroller.h"
#include "media/gui/mediaicons.h"
#include "media/mediamanager.h"
#include "media/mediareport.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <QWidgetAction>

#include <algorithm>

namespace kr::agent {

namespace {

constexpr int kViewWidth = 290;
constexpr int kViewHeight = 100;
constexpr int kIconSide = 48;
constexpr int kMargin = 4;
// The text starts after the left margin, the icon and another margin: 4 + 48 + 4 = 56. In a view
// 290 wide this leaves 290 - 56 - 4 = 230 for the text.
constexpr int kTextLeft = 56;

QString escaped(const std::string &text)
{
    // Escaping comes first; done the other way round, the inserted line breaks would be escaped
    // too and show as text.
    return QString::fromStdString(text).toHtmlEscaped().replace(QLatin1Char('\n'),
                                                                QLatin1String("<br>"));
}

// Takes HTML, not plain text, so callers escape their text beforehand. Both values go into one
// arg() call, so a "%1" inside the text is not taken for a placeholder.
QString colored(const QString &html, const QColor &color)
{
    return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(color.name(), html);
}

// The medium's report as rich text: bold titles and labels, the failure
// colour where the report says.
QString reportHtml(const media::MediaReport &report)
{
    std::vector<media::ReportSpan> spans = report.spans;
    // The loop below walks the text once from front to back, so the spans must be in order of
    // their start; the report itself is const, hence the sorted copy.
    std::sort(
        spans.begin(), spans.end(), [](const auto &a, const auto &b) { return a.start < b.start; });
    QString html;
    size_t at = 0;
    for (const auto &span : spans) {
        // Skips a span that overlaps one already written, and one that starts past the end, where
        // substr() could throw. With the text "Name: disk" and a bold span of start 0 and length
        // 5, the result is "<b>Name:</b> disk"; a second span starting at 3 would be dropped
        // because at is already 5.
        if (span.start < at || span.start >= report.text.size())
            continue;
        html += escaped(report.text.substr(at, span.start - at));
        const QString part = escaped(report.text.substr(span.start, span.length));
        html += span.style == media::ReportSpan::Style::Bold ? QStringLiteral("<b>%1</b>").arg(part)
                                                             : colored(part, gui::errorTextColor());
        // A span may reach past the end of the text: substr() cuts it short, and the position is
        // limited in the same way.
        at = std::min(report.text.size(), span.start + span.length);
    }
    html += escaped(report.text.substr(std::min(at, report.text.size())));
    return html;
}

} // namespace

QString mediaOverviewHtml(const media::MediaPtr &medium,
                          const std::function<bool(const media::ExtFSMedia &)> &isKnownDevice)
{
    if (!medium)
        return QString();
    return reportHtml(media::overviewForMedia(*medium, isKnownDevice));
}

namespace {

// Finds a task's entry by the address stored in the action's data. The address is only a key and
// is not dereferenced, so this also works for a task that is being ended. The medium's own entry
// carries no data and is passed over.
QAction *actionAddress(QMenu *menu, quintptr address)
{
    for (QAction *action : menu->actions())
        if (action->data().isValid() && action->data().value<quintptr>() == address)
            return action;
    return nullptr;
}

} // namespace

// Fills only the callbacks that are empty, so completing a set twice changes nothing; the submenu
// does it once and each view again. After this the code calls these four without testing them.
MediaMenuServices MediaMenuServices::completed(MediaMenuServices services)
{
    if (!services.mediaIcon)
        services.mediaIcon = [](const media::MediaPtr &medium) {
            return media::MediaIcons::shared().kricon(medium);
        };
    if (!services.overview)
        services.overview = [](const media::MediaPtr &medium) {
            return mediaOverviewHtml(medium,
                                     [](const media::ExtFSMedia &m) { return m.isWholeDisk(); });
        };
    if (!services.showFolder)
        services.showFolder = [](const std::string &path) {
            (void) app::workspace().openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
        };
    if (!services.taskIcon)
        services.taskIcon = [](const tasks::KRTask &task) {
            // The first entry with the task's class name and an icon callback decides, even when
            // its path turns out empty. A null image means that the view shows no icon.
            for (const auto &info : tasks::KRTask::allTasks()) {
                if (info.className != task.className() || !info.iconPath)
                    continue;
                // The bundle's picture of the check; none when it lacks one.
                const std::string path = info.iconPath();
                return path.empty() ? QImage() : QImage(QString::fromStdString(path));
            }
            return QImage();
        };
    return services;
}

// --- KRMediaMenuItemView ------------------------------------------------

KRMediaMenuItemView::KRMediaMenuItemView(QWidget *parent)
    : QWidget(parent)
{
    resize(kViewWidth, kViewHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setFrameShape(QFrame::NoFrame);
    m_icon->setObjectName(QStringLiteral("icon"));
    m_infoText = new QTextEdit(this);
    m_infoText->setObjectName(QStringLiteral("infoText"));
    m_infoText->setReadOnly(true);
    m_infoText->setTextInteractionFlags(Qt::NoTextInteraction);
    m_infoText->setFrameShape(QFrame::NoFrame);
    m_infoText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_infoText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_infoText->viewport()->setAutoFillBackground(false);
    m_infoText->setAutoFillBackground(false);
    m_infoText->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    m_infoText->document()->setDocumentMargin(0);
    // Clicks go to the menu entry, not to the text.
    m_infoText->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_infoText->setFocusPolicy(Qt::NoFocus);
    layoutSubviews();
}

KRMediaMenuItemView::~KRMediaMenuItemView()
{
    // The callbacks capture this view, so their handles are dropped while its other members still
    // exist.
    m_observers.clear();
}

// The view is returned without a parent; the widget action it is set on becomes its owner. The
// services must be in place before initWithMedia(), which draws the view at once and calls them.
KRMediaMenuItemView *KRMediaMenuItemView::itemViewWithMedia(const media::MediaPtr &medium,
                                                            const MediaMenuServices &services)
{
    auto *view = new KRMediaMenuItemView;
    view->m_services = MediaMenuServices::completed(services);
    view->initWithMedia(medium);
    return view;
}

KRMediaMenuItemView *KRMediaMenuItemView::itemViewWithTask(const tasks::TaskPtr &task,
                                                           const MediaMenuServices &services)
{
    auto *view = new KRMediaMenuItemView;
    view->m_services = MediaMenuServices::completed(services);
    view->initWithTask(task);
    return view;
}

void KRMediaMenuItemView::initWithMedia(const media::MediaPtr &medium)
{
    m_medium = medium;
    // A transparent button over the icon; the submenu enables it when it
    // first opens.
    m_reveal = new QPushButton(this);
    m_reveal->setObjectName(QString::number(kRevealButtonTag));
    m_reveal->setFlat(true);
    m_reveal->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; border: none; }"));
    m_reveal->setEnabled(false);
    m_reveal->setFocusPolicy(Qt::NoFocus);
    m_reveal->raise();
    connect(m_reveal, &QPushButton::clicked, this, [this] {
        if (m_revealTarget)
            m_revealTarget->showMedia();
    });
    // The constructor's layout ran before the button existed, so it is placed over the icon now.
    layoutSubviews();
    auto &center = NotificationCenter::defaultCenter();
    for (const char *name : {media::kMediaUpdatedInfo,
                             media::kMediaChildChange,
                             media::kMediaMounted,
                             media::kMediaUnmounted}) {
        m_observers.push_back(center.addObserver(name, [this](const Notification &n) {
            const auto *object = std::any_cast<media::MediaPtr>(&n.object);
            const auto medium = m_medium.lock();
            // Media are compared with isEqual() and not by pointer, so a notice that carries
            // another object for an equal medium also counts. Task notices are matched by pointer.
            if (object && *object && medium && (*object)->isEqual(*medium))
                mediaDidChange();
        }));
    }
    mediaDidChange();
}

void KRMediaMenuItemView::initWithTask(const tasks::TaskPtr &task)
{
    m_task = task;
    auto &center = NotificationCenter::defaultCenter();
    for (const char *name : {tasks::kTaskDidRun,
                             tasks::kTaskDidFinish,
                             tasks::kTaskDidSuspend,
                             tasks::kTaskDidResume,
                             tasks::kTaskMessage,
                             tasks::kTaskProgressUpdate}) {
        m_observers.push_back(center.addObserver(name, [this](const Notification &n) {
            const auto posted = tasks::taskOf(n);
            if (posted && posted == m_task.lock())
                taskDidChange();
        }));
    }
    // Shows the present state without waiting for a notice. The enclosing menu is set only after
    // this, so this first drawing cannot reach it; addItemWithTask() calls the menu's update()
    // itself.
    taskDidChange();
}

void KRMediaMenuItemView::layoutSubviews()
{
    m_icon->setGeometry(kMargin, kMargin, kIconSide, kIconSide);
    // One pixel inside the icon on each side: the icon's 48 by 48 at (4, 4) gives a button of 46
    // by 46 at (5, 5).
    if (m_reveal)
        m_reveal->setGeometry(m_icon->geometry().adjusted(1, 1, -1, -1));
    m_infoText->setGeometry(kTextLeft,
                            kMargin,
                            std::max(0, width() - kTextLeft - kMargin),
                            std::max(0, height() - 2 * kMargin));
}

QSize KRMediaMenuItemView::sizeHint() const
{
    // The width is constant, while the height is the one last fitted to the text, so the menu can
    // give a longer text more room.
    return QSize(kViewWidth, height());
}

void KRMediaMenuItemView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutSubviews();
}

void KRMediaMenuItemView::setIcon(const QImage &image)
{
    // The unscaled image is kept, because mediaDidChange() compares the next one with it and
    // taskDidChange() tests whether there is one.
    m_image = image;
    m_icon->setPixmap(
        image.isNull() ? QPixmap()
                       : QPixmap::fromImage(image.scaled(
                           kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void KRMediaMenuItemView::setAttributedString(const QString &html)
{
    m_infoText->setHtml(html);
    QTextDocument *document = m_infoText->document();
    // The height depends on where lines wrap, so the width is set before the document is measured.
    document->setTextWidth(std::max(1, width() - kTextLeft - kMargin));
    const double height = document->size().height();
    if (height > 0) {
        // The text counts as at least as tall as the icon, and 16 is added for the space around
        // it. A text 30 high gives 48 + 16 = 64, one of 79.5 gives 80 + 16 = 96.
        const int fitted = int(std::ceil(std::max(48.0, height))) + 16;
        setFixedHeight(fitted);
        resize(width(), fitted);
        updateGeometry();
    }
    m_infoText->viewport()->update();
}

QString KRMediaMenuItemView::text() const
{
    return m_infoText->toPlainText();
}

void KRMediaMenuItemView::mediaDidChange()
{
    const auto medium = m_medium.lock();
    // The view does not keep its medium alive; once the medium is gone, the last picture and text
    // stay.
    if (!medium)
        return;
    const QImage image = m_services.mediaIcon(medium);
    if (image != m_image)
        setIcon(image);
    setAttributedString(m_services.overview(medium));
}

void KRMediaMenuItemView::taskDidChange()
{
    const auto task = m_task.lock();
    if (!task)
        return;
    // The picture is looked up only while there is none, so repeated progress notices do not load
    // it again.
    if (m_image.isNull()) {
        const QImage image = m_services.taskIcon(*task);
        if (!image.isNull())
            setIcon(image);
    }
    QString name = QStringLiteral("<b>%1</b>").arg(escaped(task->name()));
    const bool error = task->hasError();
    const bool warning = task->hasWarning();
    // An error hides a warning: with both set, the name takes the error colour.
    if (error)
        name = colored(name, gui::errorTextColor());
    else if (warning)
        name = colored(name, gui::warningTextColor());
    // The state may have changed with this notice, so the submenu renews its action texts and its
    // title colour too.
    if (m_menu)
        m_menu->update();
    QString html = name;
    if (task->media() && (error || warning)) {
        const char *sentence
            = task->media()->hasFileSystem()
                  ? "An issue was detected with this volume, please check the Event Viewer for "
                    "more information."
                  : "An issue was detected with this device, please check the Event Viewer for "
                    "more information.";
        html += QStringLiteral("<br><i style=\"font-size:small\">%1</i><br>")
                    .arg(app::localized(sentence).toHtmlEscaped());
    }
    html += QStringLiteral("<br>%1: %2")
                .arg(app::localized("Status").toHtmlEscaped(), escaped(task->statusDescription()));
    if (const std::string progress = task->progressDescription(); !progress.empty())
        html += QStringLiteral("<br>") + escaped(progress);
    setAttributedString(html);
}

void KRMediaMenuItemView::menuWillOpen(KRMediaMenu *menu)
{
    // Runs its body at the first opening only. Until then the button is disabled and has no menu
    // to call. Task views have no button and skip this.
    if (m_reveal && !m_revealTarget) {
        m_reveal->setEnabled(true);
        m_revealTarget = menu;
    }
    // A mounted medium is drawn afresh at every opening; an unmounted one changes only with the
    // notices.
    if (menu && menu->media() && menu->media()->isMounted())
        mediaDidChange();
}

// --- KRMediaMenu --------------------------------------------------------

KRMediaMenu::KRMediaMenu(const media::MediaPtr &medium,
                         tasks::KRTaskController &taskController,
                         MediaMenuServices services,
                         QWidget *parent)
    : QMenu(parent)
    , m_media(medium)
    , m_services(MediaMenuServices::completed(std::move(services)))
{
    if (m_media)
        setTitle(QString::fromStdString(m_media->displayName()));
    auto &center = NotificationCenter::defaultCenter();
    m_observers.push_back(center.addObserver(media::kDidLoadMediaIconsNotification,
                                             [this](const Notification &) { mediaIconsLoaded(); }));
    m_observers.push_back(
        center.addObserver(tasks::kTaskCreated, [this](const Notification &n) { taskCreated(n); }));
    m_observers.push_back(center.addObserver(
        tasks::kTaskDidTerminate, [this](const Notification &n) { taskDidTerminate(n); }));
    m_observers.push_back(center.addObserver(media::kMediaDisappeared,
                                             [this](const Notification &n) { mediaRemove(n); }));
    auto *view = KRMediaMenuItemView::itemViewWithMedia(m_media, m_services);
    view->setEnclosingMenu(this);
    m_mediaItem = new QWidgetAction(this);
    m_mediaItem->setDefaultWidget(view);
    m_mediaItem->setText(title());
    addAction(m_mediaItem);
    // The connection is kept so that mediaRemove() can cut it.
    m_delegate = connect(this, &QMenu::aboutToShow, this, [this] {
        if (auto *item = mediaItemView())
            item->menuWillOpen(this);
    });
    // Tasks that already exist bring no creation notice here, so they are added by hand. The
    // observers are registered before this, and addItemWithTask() ignores a task that already has
    // an entry.
    for (const auto &task : taskController.tasksForMedia(m_media))
        addItemWithTask(task);
}

KRMediaMenu::~KRMediaMenu()
{
    m_observers.clear();
}

KRMediaMenuItemView *KRMediaMenu::mediaItemView() const
{
    return m_mediaItem ? static_cast<KRMediaMenuItemView *>(m_mediaItem->defaultWidget()) : nullptr;
}

std::vector<KRMediaMenuItemView *> KRMediaMenu::taskItemViews() const
{
    std::vector<KRMediaMenuItemView *> views;
    for (QAction *action : actions()) {
        // Valid data marks a task's entry; the medium's entry has none and is left out.
        if (!action->data().isValid())
            continue;
        if (auto *widgetAction = qobject_cast<QWidgetAction *>(action))
            views.push_back(static_cast<KRMediaMenuItemView *>(widgetAction->defaultWidget()));
    }
    return views;
}

QAction *KRMediaMenu::actionForTask(const tasks::KRTask *task) const
{
    return actionAddress(const_cast<KRMediaMenu *>(this), reinterpret_cast<quintptr>(task));
}

// Does nothing for a null task or one that is already listed. The menu owns the action and the
// action owns the view.
void KRMediaMenu::addItemWithTask(const tasks::TaskPtr &task)
{
    if (!task || actionForTask(task.get()))
        return;
    auto *action = new QWidgetAction(this);
    action->setData(QVariant::fromValue(reinterpret_cast<quintptr>(task.get())));
    auto *view = KRMediaMenuItemView::itemViewWithTask(task, m_services);
    view->setEnclosingMenu(this);
    action->setDefaultWidget(view);
    addAction(action);
    update();
}

void KRMediaMenu::taskCreated(const Notification &n)
{
    const auto task = tasks::taskOf(n);
    if (task && task->media() && m_media && task->media()->isEqual(*m_media))
        addItemWithTask(task);
}

void KRMediaMenu::taskDidTerminate(const Notification &n)
{
    const auto task = tasks::taskOf(n);
    if (!task)
        return;
    // The entry must go with its task: a later task could be given the same address and would then
    // be taken for one already listed. The action is deleted only from the event loop, since its
    // view may still be handling the current notice. The colour is worked out again because this
    // task may have been the only one with a finding.
    if (QAction *action = actionForTask(task.get())) {
        removeAction(action);
        action->deleteLater();
        setTitleColorFromTasks();
    }
}

void KRMediaMenu::mediaRemove(const Notification &n)
{
    const auto *object = std::any_cast<media::MediaPtr>(&n.object);
    if (!object || !*object || !m_media || !(*object)->isEqual(*m_media))
        return;
    // Gives up the menu's hold on the medium. From here on showMedia() does nothing, taskCreated()
    // adds no more tasks and update() leaves the title as it is; task entries stay until their
    // tasks end.
    m_media.reset();
    disconnect(m_delegate);
}

void KRMediaMenu::mediaIconsLoaded()
{
    if (auto *view = mediaItemView())
        view->mediaDidChange();
}

void KRMediaMenu::showMedia()
{
    if (!m_media || !m_media->isMounted())
        return;
    // The mount point can be absent or empty even for a mounted medium; no folder is opened then.
    if (const auto where = m_media->mountPoint(); where && !where->empty())
        m_services.showFolder(*where);
}

// Hides QWidget::update(): a call through this class renews names, texts and colour and is no
// plain repaint request.
void KRMediaMenu::update()
{
    if (m_media) {
        const QString name = QString::fromStdString(m_media->displayName());
        if (name != title()) {
            setTitle(name);
            if (m_mediaItem)
                m_mediaItem->setText(name);
        }
    }
    refreshTaskTexts();
    setTitleColorFromTasks();
}

// Gives the task actions a plain text beside the view that shows them, such as "Check: Idle" for a
// task "Check" with the status "Idle". An entry whose task is gone keeps its last text.
void KRMediaMenu::refreshTaskTexts()
{
    for (QAction *action : actions()) {
        auto *widgetAction = qobject_cast<QWidgetAction *>(action);
        if (!widgetAction || !action->data().isValid())
            continue;
        auto *view = static_cast<KRMediaMenuItemView *>(widgetAction->defaultWidget());
        if (const auto task = view->task().lock())
            action->setText(
                QString::fromStdString(task->name() + ": " + task->statusDescription()));
    }
}

void KRMediaMenu::setTitleColorFromTasks()
{
    bool warning = false;
    for (auto *view : taskItemViews()) {
        const auto task = view->task().lock();
        if (!task)
            continue;
        // One error settles the colour, so the search ends here. A warning is only remembered,
        // since a later task may still have an error.
        if (task->hasError()) {
            setTitleColor(gui::errorTextColor());
            return;
        }
        warning = warning || task->hasWarning();
    }
    setTitleColor(warning ? std::optional<QColor>(gui::warningTextColor()) : std::nullopt);
}

void KRMediaMenu::setTitleColor(const std::optional<QColor> &color)
{
    QAction *parent = parentItem();
    if (!color) {
        // The font is put back only when a colour had been set, so an untouched item is left
        // alone. Setting an invalid value removes the property.
        if (parent->property(kTitleColorProperty).isValid()) {
            parent->setProperty(kTitleColorProperty, QVariant());
            parent->setFont(QFont());
        }
        return;
    }
    if (parent->text().isEmpty())
        return;
    // The menu font, a point larger when it is not larger than the
    // system's.
    QFont font = QApplication::font(this);
    // The size is worked out from the application's fonts each time, not from the item's present
    // font, so repeated calls do not make it grow. With a system font of 10 points, a menu font of
    // 10 becomes 11 and one of 12 stays. A font sized in pixels reports -1 and is not changed.
    if (font.pointSizeF() > 0 && font.pointSizeF() <= QApplication::font().pointSizeF())
        font.setPointSizeF(font.pointSizeF() + 1);
    parent->setFont(font);
    parent->setProperty(kTitleColorProperty, *color);
}

QColor KRMediaMenu::titleColor() const
{
    const QVariant value = parentItem()->property(kTitleColorProperty);
    // An invalid colour means that no task finding colours the title.
    return value.isValid() ? value.value<QColor>() : QColor();
}

} // namespace kr::agent
