#pragma once

// The submenu of one medium in the agent's status menu and the views of its
// entries.
//
// KRMediaMenu: the first entry describes the medium (its icon and overview),
// each further entry one of the agent's tasks queued for it (name, status,
// progress). The menu follows the media and task notifications by itself,
// colours its parent entry's title red or orange when a task of the medium
// has an error or a warning, and reveals a mounted volume's mount point in
// the file manager when its icon is clicked.
//
// KRMediaMenuItemView: an icon and a block of styled text, 290 points wide;
// its height follows the text (at least 64).
//
// The parent entry of a menu is its menuAction(); its title colour is kept
// in the action's property kTitleColorProperty (painted by the status
// menu's style) and, for trays that export menus, in its font and text.
//
// Threads: main thread only.

#include "agent/tasks/taskcontroller.h"
#include "media/extfsmedia.h"
#include "platform/notificationcenter.h"

#include <QColor>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTextEdit;
class QWidgetAction;

namespace kr::agent {

class KRMediaMenu;

// The action property that holds the colour of a parent entry's title.
inline constexpr const char *kTitleColorProperty = "krTitleColor";
// The tag (object name) of a medium view's reveal button.
inline constexpr int kRevealButtonTag = 914507014;

// What the submenus ask of the rest of the agent.
struct MediaMenuServices
{
    // The medium's icon (the media icons' kricon by default).
    std::function<QImage(const media::MediaPtr &)> mediaIcon;
    // The overview of a medium as rich text (the media report by default).
    std::function<QString(const media::MediaPtr &)> overview;
    // Shows a folder in the file manager (the workspace by default).
    std::function<void(const std::string &path)> showFolder;
    // The icon of a task class (its registered icon file by default).
    std::function<QImage(const tasks::KRTask &)> taskIcon;

    // The defaults filled in for what is empty.
    static MediaMenuServices completed(MediaMenuServices services);
};

// The overview of a medium as rich text; `isKnownDevice` says whether a
// medium is in the device list.
QString mediaOverviewHtml(const media::MediaPtr &medium,
                          const std::function<bool(const media::ExtFSMedia &)> &isKnownDevice);

class KRMediaMenuItemView : public QWidget
{
public:
    // The generic view: the layout and the two subviews, no content.
    explicit KRMediaMenuItemView(QWidget *parent = nullptr);
    ~KRMediaMenuItemView() override;

    static KRMediaMenuItemView *itemViewWithMedia(const media::MediaPtr &medium,
                                                  const MediaMenuServices &services);
    static KRMediaMenuItemView *itemViewWithTask(const tasks::TaskPtr &task,
                                                 const MediaMenuServices &services);

    void setIcon(const QImage &image);
    const QImage &icon() const { return m_image; }
    // Replaces the text (rich text) and sizes the view to it: the text's
    // height, at least 48, plus 16.
    void setAttributedString(const QString &html);
    QTextEdit *infoText() const { return m_infoText; }
    QLabel *iconView() const { return m_icon; }
    // The reveal button over a medium's icon; none in other views.
    QPushButton *revealButton() const { return m_reveal; }
    // The plain text shown.
    QString text() const;

    void mediaDidChange();
    void taskDidChange();
    // The submenu the view heads is about to open.
    void menuWillOpen(KRMediaMenu *menu);
    void setEnclosingMenu(KRMediaMenu *menu) { m_menu = menu; }

    const std::weak_ptr<tasks::KRTask> &task() const { return m_task; }

    // The view's width at creation and its fitted height.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void initWithMedia(const media::MediaPtr &medium);
    void initWithTask(const tasks::TaskPtr &task);
    void layoutSubviews();

    QLabel *m_icon = nullptr;
    QTextEdit *m_infoText = nullptr;
    QPushButton *m_reveal = nullptr;
    QPointer<KRMediaMenu> m_revealTarget;
    QPointer<KRMediaMenu> m_menu;
    QImage m_image;
    MediaMenuServices m_services;
    std::weak_ptr<media::ExtFSMedia> m_medium;
    std::weak_ptr<tasks::KRTask> m_task;
    std::vector<NotificationCenter::Observer> m_observers;
};

class KRMediaMenu : public QMenu
{
public:
    KRMediaMenu(const media::MediaPtr &medium,
                tasks::KRTaskController &taskController,
                MediaMenuServices services = {},
                QWidget *parent = nullptr);
    ~KRMediaMenu() override;

    const media::MediaPtr &media() const { return m_media; }
    // The entry of the medium itself.
    KRMediaMenuItemView *mediaItemView() const;
    // The entries of the tasks, in order.
    std::vector<KRMediaMenuItemView *> taskItemViews() const;
    // The action of a task's entry; none when the task has none.
    QAction *actionForTask(const tasks::KRTask *task) const;

    void addItemWithTask(const tasks::TaskPtr &task);
    // Reveals the mounted medium's mount point; nothing otherwise.
    void showMedia();
    // The entry of the supermenu that opens this menu.
    QAction *parentItem() const { return menuAction(); }
    // Retitles the parent entry after the medium and colours it from the
    // tasks.
    void update();
    void setTitleColorFromTasks();
    // The colour of the parent's title; invalid when plain.
    QColor titleColor() const;

private:
    void taskCreated(const Notification &n);
    void taskDidTerminate(const Notification &n);
    void mediaRemove(const Notification &n);
    void mediaIconsLoaded();
    void setTitleColor(const std::optional<QColor> &color);
    // The entries' texts, for trays that export the menu.
    void refreshTaskTexts();

    media::MediaPtr m_media;
    MediaMenuServices m_services;
    QWidgetAction *m_mediaItem = nullptr;
    QMetaObject::Connection m_delegate;
    std::vector<NotificationCenter::Observer> m_observers;
};

} // namespace kr::agent
