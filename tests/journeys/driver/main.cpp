// Korvane with a hand on it, for the journeys through the whole program:
// the program itself (its controller, main window, tool menu, panes, sheets
// and daemon, as main.cpp starts them) plus a hand that takes one command a
// line on standard input once start-up has completed, works the real
// widgets the way a user does (clicks on the tool menu, the source list,
// buttons, pop-ups and rows; typing into fields) and answers each command
// with one line on standard output:
//   ok [<detail>]         done (waits end when their condition holds)
//   error <why>           not done; the window is as it was
// A modal dialog (an alert) takes the user's clicks as it takes a user's:
// clicking, choosing or typing elsewhere answers an error naming it.
// and, between answers, lines that begin with "note " for what the program
// showed by itself (a window or dialog opened, a beep).
//
// Commands (fields after the verb are separated by '|'):
//   tool <title>                  chooses the tool on the tool menu
//   home                          "Show All": back to the tool menu
//   select <name>                 clicks the medium's row in the source list
//   point <name>                  moves the pointer through the X server
//                                 over the medium's row (scrolled into
//                                 view), without clicking
//   rows                          the open list's first row in view, the row
//                                 under the pointer and the rows in view
//   pointer click|down|up|nudge|away
//                                 the hand through the X server: a click,
//                                 the button pressed or let go, the pointer
//                                 moved 3 points down or off the list
//   wait-listed <name>|<s>        waits until the window's lists hold it
//   wait-unlisted <name>|<s>      waits until they no longer do
//   selected                      the selected medium ("none")
//   click <title>                 clicks the shown, enabled button with that
//                                 title (in the window or a sheet over it)
//   press <title>                 clicks that button as `click` does, but
//                                 through the X server (the pointer moved
//                                 there and its button pressed and let go),
//                                 so the click takes the way a user's does
//   click-row <text>              clicks the row of a list or table in a
//                                 pane or sheet whose text holds <text>
//   choose <current>|<item>       picks <item> on the pop-up showing <current>
//   wait-item <current>|<item>|<s> waits until the pop-up showing (or
//                                 named) <current> offers <item>
//   check <title>|on|off          sets a check box by clicking it
//   type <current>|<text>         replaces the text of the field showing
//                                 <current> (or named so, or empty: "")
//   wait-button <title>|<s>       waits up to <s> seconds for that button
//   wait-text <text>|<s>          waits until a shown text holds <text>
//   wait-gone <text>|<s>          waits until no shown text holds <text>
//   wait-end <s>                  waits up to <s> seconds until the run the
//                                 last click started has ended; answers the
//                                 pane's end message
//   wait-idle <s>                 waits until no tool runs; the end message
//   wait-mounts <s>               waits until every mount the program set
//                                 out to make since the last click has
//                                 ended: mounted, or refused with its alert
//                                 up; answers "mounted <names>" or
//                                 "refused <names>: <the alert's title>"
//   message                       the pane's end message
//   texts                         the texts shown in sheets and dialogs,
//                                 then in the window, one "| " line each
//   dump                          every shown widget, one "| " line each
//   beeps                         how many times the program beeped
//   picture <file>                saves the main window as the X server
//                                 shows it (PNG), for the README's picture
//   mark <text>|on|off            sets the mark of the shown result row
//                                 whose name holds <text> by clicking its
//                                 check box
//   hold-walks [<folder>]         the first folder walk of a space search
//                                 to come to a folder of that name (any
//                                 folder) waits there
//   hold-worker <step>            the first result worker of the space
//                                 recovery tool's plans to come to <step>
//                                 ("sum": a result's size into its folders)
//                                 waits there (set before Search)
//   wait-held <s>                 waits until the walk or worker waits
//   release                       lets it go on
//   previous-log                  the SHA-256 of the daemon's previous log
//                                 as the application controller reads it
//                                 for a crash report ("Korvane0.log"); an
//                                 error when it cannot read it
//   quit                          closes the main window (the program ends)

#include "app/korvane.h"
#include "app/korvanecontroller.h"
#include "app/mainwindowcontroller.h"
#include "app/mediatablemodel.h"
#include "app/spacerecovery/catalogsearch.h"
#include "app/staticmenu.h"
#include "app/toolcontroller.h"
#include "app/tooldelegate.h"
#include "app/toolpanes.h"
#include "app/tools/confirm/engineconfirmation.h"
#include "app/tools/recoverspace/recoverspacepane.h"
#include "media/extfsmediacontroller.h"
#include "media/mediamanager.h"
#include "platform/notificationcenter.h"
#include "uikit/beep.h"
#include "uikit/buttoncell.h"
#include "uikit/collapsiblelist.h"
#include "uikit/sourcelist.h"
#include "uikit/textfield.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QCursor>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using namespace kr;
using namespace kr::app;
using Clock = std::chrono::steady_clock;

// One line each: line breaks inside are written as "\n".
void say(std::string line)
{
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 2))
        line.replace(at, 1, "\\n");
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string text(const QString &s)
{
    return s.toStdString();
}

QStringList fieldsOf(const std::string &rest)
{
    return QString::fromStdString(rest).split(QLatin1Char('|'));
}

// The title a button shows.
QString titleOf(const QAbstractButton *button)
{
    if (auto *cell = qobject_cast<const ui::CellButton *>(button); cell && !cell->title().isEmpty())
        return cell->title();
    if (auto *header = dynamic_cast<const ui::QMCollapsibleListHeaderButton *>(button))
        return header->attributedTitle().string();
    return button->text();
}

// Whether the user can see the widget now: shown on a shown window.
bool shown(const QWidget *w)
{
    return w && w->isVisible() && w->window()->isVisible() && !w->visibleRegion().isEmpty();
}

// The shown windows, the sheets and dialogs over the main window first:
// they are what takes the user's clicks.
QList<QWidget *> shownWindows(QWidget *main)
{
    QList<QWidget *> windows;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top != main && top->isVisible())
            windows << top;
    if (main && main->isVisible())
        windows << main;
    return windows;
}

template<class T>
QList<T *> shownOf(QWidget *main)
{
    QList<T *> out;
    for (QWidget *window : shownWindows(main)) {
        if (auto *self = qobject_cast<T *>(window); self && shown(self))
            out << self;
        for (T *w : window->findChildren<T *>())
            if (shown(w))
                out << w;
    }
    return out;
}

class Hand : public QObject
{
public:
    Hand(MainWindowController *window, KorvaneController *controller)
        : m_window(window)
        , m_controller(controller)
    {
        qApp->installEventFilter(this);
        for (ToolController *tool : m_window->tools())
            connect(tool, &ToolController::isRunningChanged, this, [this](bool running) {
                if (running)
                    ++m_starts;
                else
                    ++m_ends;
            });
        // Each time the window hands the panes a selection (the same one
        // again included).
        connect(m_window, &MainWindowController::selectedMediaChanged, this, [this] {
            auto selected = m_window->selectedMedia();
            say("note selection " + (selected ? selected->bsdName() : std::string("none")));
        });
        m_input = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
        connect(m_input.get(), &QSocketNotifier::activated, this, [this] { readInput(); });
        m_poll.setInterval(20);
        connect(&m_poll, &QTimer::timeout, this, [this] { pollWait(); });
        m_lastBeeps = ui::beepCount();
#if defined(__SANITIZE_ADDRESS__)
        // A beep fails a journey that expects none: in the sanitized build
        // the program says where each came from, in the journey's output.
        ui::setBeepHook([] {
            std::fprintf(stderr, "The program beeped here:\n");
            __sanitizer_print_stack_trace();
            QApplication::beep();
        });
#endif
        // Every tool's end report, the ones that run outside the tool's
        // Start too.
        m_finishObserver = NotificationCenter::defaultCenter().addObserver(
            kToolOperationDidFinishNotification, [this](const Notification &) { ++m_finishes; });
        // The mounts the program sets out to make, and how each ends.
        auto mountEvent = [this](const Notification &n, std::optional<bool> outcome) {
            std::string name;
            if (auto m = std::any_cast<media::MediaPtr>(&n.object); m && *m)
                name = (*m)->bsdName();
            if (name.empty())
                return;
            QMetaObject::invokeMethod(
                this,
                [this, name, outcome] {
                    auto it = m_mounts.find(name);
                    if (!outcome)
                        m_mounts[name] = std::nullopt;
                    else if (it != m_mounts.end() && !it->second)
                        it->second = outcome;
                },
                Qt::QueuedConnection);
        };
        m_mountObservers.push_back(NotificationCenter::defaultCenter().addObserver(
            media::kMediaApplicationWillMount,
            [mountEvent](const Notification &n) { mountEvent(n, std::nullopt); }));
        m_mountObservers.push_back(NotificationCenter::defaultCenter().addObserver(
            media::kMediaMounted, [mountEvent](const Notification &n) { mountEvent(n, true); }));
        m_mountObservers.push_back(NotificationCenter::defaultCenter().addObserver(
            media::kMediaOpFailure, [mountEvent](const Notification &n) { mountEvent(n, false); }));
        // What the media model learns anew about a medium.
        m_updateObserver = NotificationCenter::defaultCenter().addObserver(
            media::kMediaUpdatedInfo, [](const Notification &n) {
                if (auto m = std::any_cast<media::MediaPtr>(&n.object); m && *m)
                    say("note updated " + (*m)->bsdName());
            });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The pointer's events as the program gets them (each counted once,
        // at its window).
        if (watched->isWindowType()) {
            if (event->type() == QEvent::MouseButtonPress)
                ++m_presses;
            else if (event->type() == QEvent::MouseButtonRelease)
                ++m_releases;
            else if (event->type() == QEvent::MouseMove)
                ++m_moves;
        }
        if (event->type() == QEvent::Show) {
            auto *w = qobject_cast<QWidget *>(watched);
            if (w && w->isWindow() && w != m_window->window() && !m_noted.contains(w)) {
                m_noted << w;
                const QString title = w->windowTitle();
                say("note window " + text(QString::fromLatin1(w->metaObject()->className())) + " "
                    + text(title));
            }
        } else if (event->type() == QEvent::Hide) {
            m_noted.removeAll(qobject_cast<QWidget *>(watched));
        }
        if (ui::beepCount() != m_lastBeeps) {
            m_lastBeeps = ui::beepCount();
            say("note beep " + std::to_string(m_lastBeeps));
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // --- Input --------------------------------------------------------------
    void readInput()
    {
        char buffer[512];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            m_input->setEnabled(false);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                m_partial.push_back(buffer[i]);
                continue;
            }
            m_lines.push_back(m_partial);
            m_partial.clear();
        }
        next();
    }

    // Runs the next command once the one before has answered.
    void next()
    {
        if (m_busy || m_lines.empty())
            return;
        m_busy = true;
        const std::string line = m_lines.front();
        m_lines.pop_front();
        // Out of the input's handler: a command may open a modal window.
        QTimer::singleShot(0, this, [this, line] { run(line); });
    }

    void answer(const std::string &line)
    {
        say(line);
        m_busy = false;
        QTimer::singleShot(0, this, [this] { next(); });
    }
    void ok(const std::string &detail = {}) { answer(detail.empty() ? "ok" : "ok " + detail); }
    void error(const std::string &why) { answer("error " + why); }

    // Answers with `done()`'s detail once `ready()` holds, or an error
    // after `seconds`.
    void waitFor(double seconds,
                 std::function<bool()> ready,
                 std::function<void()> done,
                 std::function<std::string()> why)
    {
        if (ready()) {
            done();
            return;
        }
        m_waitUntil = Clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
        m_ready = std::move(ready);
        m_done = std::move(done);
        m_why = std::move(why);
        m_poll.start();
    }
    void pollWait()
    {
        if (!m_ready) {
            m_poll.stop();
            return;
        }
        const bool ready = m_ready();
        if (!ready && Clock::now() < m_waitUntil)
            return;
        m_poll.stop();
        auto done = std::move(m_done);
        auto why = std::move(m_why);
        m_ready = nullptr;
        if (ready)
            done();
        else
            error("timed out: " + why());
    }

    // --- Commands -------------------------------------------------------------
    void run(const std::string &line)
    {
        const size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        try {
            if (verb == "tool")
                chooseTool(QString::fromStdString(rest));
            else if (verb == "home")
                goHome();
            else if (verb == "select")
                select(rest);
            else if (verb == "point")
                point(rest);
            else if (verb == "rows")
                rows();
            else if (verb == "pointer")
                pointer(rest);
            else if (verb == "wait-listed")
                waitListed(fieldsOf(rest), true);
            else if (verb == "wait-unlisted")
                waitListed(fieldsOf(rest), false);
            else if (verb == "selected")
                selected();
            else if (verb == "click")
                click(QString::fromStdString(rest));
            else if (verb == "press")
                press(QString::fromStdString(rest));
            else if (verb == "click-row")
                clickRow(QString::fromStdString(rest));
            else if (verb == "choose")
                choose(fieldsOf(rest));
            else if (verb == "wait-item")
                waitItem(fieldsOf(rest));
            else if (verb == "check")
                check(fieldsOf(rest));
            else if (verb == "type")
                type(fieldsOf(rest));
            else if (verb == "wait-button")
                waitButton(fieldsOf(rest));
            else if (verb == "wait-text")
                waitText(fieldsOf(rest), true);
            else if (verb == "wait-gone")
                waitText(fieldsOf(rest), false);
            else if (verb == "wait-end")
                waitEnd(std::stod(rest.empty() ? "60" : rest));
            else if (verb == "wait-idle")
                waitIdle(std::stod(rest.empty() ? "60" : rest));
            else if (verb == "wait-mounts")
                waitMounts(std::stod(rest.empty() ? "60" : rest));
            else if (verb == "message")
                ok(endMessage());
            else if (verb == "texts")
                texts();
            else if (verb == "dump")
                dump();
            else if (verb == "medium")
                medium(rest);
            else if (verb == "beeps")
                ok(std::to_string(ui::beepCount()));
            else if (verb == "picture")
                picture(QString::fromStdString(rest));
            else if (verb == "previous-log")
                previousLog();
            else if (verb == "quit")
                quit();
            else if (verb == "mark")
                mark(fieldsOf(rest));
            else if (verb == "hold-walks")
                holdWalks(rest);
            else if (verb == "hold-worker")
                holdWorker(rest);
            else if (verb == "wait-held")
                waitHeld(std::stod(rest.empty() ? "60" : rest));
            else if (verb == "release")
                release();
            else
                error("unknown command " + verb);
        } catch (const std::exception &e) {
            error(std::string("bad command: ") + e.what());
        }
    }

    ToolController *tool() const { return m_window->currentTool(); }

    std::string endMessage() const
    {
        ToolController *t = tool();
        ToolDelegate *pane = t ? t->delegate() : nullptr;
        return pane && pane->abortDoneMessage ? text(pane->abortDoneMessage->stringValue()) : "";
    }

    // Clicks the middle of `rect` (widget coordinates) of `w`, as a user.
    static void clickAt(QWidget *w, const QPoint &point)
    {
        QPointer<QWidget> target(w);
        QTimer::singleShot(0, w, [target, point] {
            if (target)
                QTest::mouseClick(target, Qt::LeftButton, {}, point);
        });
    }

    // The modal dialog that keeps the user's clicks from `w`, if any.
    static QWidget *blockingModal(QWidget *w)
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !w)
            return nullptr;
        for (QWidget *at = w; at; at = at->parentWidget())
            if (at == modal)
                return nullptr;
        if (modal->windowModality() == Qt::WindowModal) {
            // Only the windows it stands over.
            QWidget *over = modal->parentWidget() ? modal->parentWidget()->window() : nullptr;
            for (QWidget *at = w->window(); at; at = at->parentWidget())
                if (at == over)
                    return modal;
            return nullptr;
        }
        return modal;
    }

    // Answers an error and true when a modal dialog takes the clicks meant
    // for `w`.
    bool blocked(QWidget *w)
    {
        QWidget *modal = blockingModal(w);
        if (!modal)
            return false;
        QStringList said;
        for (auto *label : modal->findChildren<QLabel *>())
            if (shown(label) && !label->text().trimmed().isEmpty())
                said << label->text();
        error("the dialog \"" + text(modal->windowTitle())
              + "\" is up: " + text(said.join(QStringLiteral(" | "))));
        return true;
    }

    void chooseTool(const QString &title)
    {
        if (tool())
            return error("in the tool " + text(tool()->title()) + ", not on the menu");
        if (blocked(m_window->window()))
            return;
        int index = -1;
        for (size_t i = 0; i < m_window->tools().size(); ++i)
            if (m_window->tools()[i]->title() == title)
                index = int(i);
        if (index < 0)
            return error("no tool " + text(title));
        auto *menu = dynamic_cast<StaticMenuController *>(m_window->menuController());
        if (!menu)
            return error("the tool menu is not the static menu");
        const int firstPageTools = menu->mainEntriesCount();
        const bool onFirstPage = index < firstPageTools;
        auto pickEntry = [this, menu, index, onFirstPage, firstPageTools, title] {
            const int entry = onFirstPage ? index : index - firstPageTools + 1;
            const auto &rects = menu->trackingRects();
            if (entry >= int(rects.size()))
                return error("the menu shows no entry " + std::to_string(entry));
            const QRectF r = rects[size_t(entry)];
            clickAt(menu, QPoint(int(r.center().x()), int(menu->height() - r.center().y())));
            waitFor(
                30,
                [this, title] {
                    ToolController *t = tool();
                    return t && t->title() == title && t->isNibLoaded()
                           && m_window->navigationDisabled() == 0 && t->delegate()
                           && !t->delegate()->isBusy();
                },
                [this] { ok(); },
                [this] { return tool() ? text(tool()->title()) : std::string("no tool"); });
        };
        auto ready = [menu] { return shown(menu) && menu->trackingRectsCount() > 0; };
        // The page with the tool first: "More…" or "Back…".
        if (onFirstPage != menu->viewingMainMenu()) {
            waitFor(
                10,
                ready,
                [this, menu, onFirstPage, ready, pickEntry] {
                    const auto &rects = menu->trackingRects();
                    const QRectF r = onFirstPage ? rects.front() : rects.back();
                    clickAt(menu,
                            QPoint(int(r.center().x()), int(menu->height() - r.center().y())));
                    waitFor(
                        10,
                        [menu, onFirstPage, ready] {
                            return menu->viewingMainMenu() == onFirstPage && ready();
                        },
                        pickEntry,
                        [] { return std::string("the page did not turn"); });
                },
                [] { return std::string("the menu is not shown"); });
            return;
        }
        waitFor(10, ready, pickEntry, [] { return std::string("the menu is not shown"); });
    }

    void goHome()
    {
        ui::CellButton *showAll = m_window->outlets().showAllButton;
        if (!tool())
            return ok();
        if (blocked(showAll))
            return;
        if (!shown(showAll) || !showAll->isEnabled())
            return error("\"Show All\" cannot be clicked");
        clickAt(showAll, showAll->rect().center());
        waitFor(
            30,
            [this] {
                auto *menu = dynamic_cast<StaticMenuController *>(m_window->menuController());
                return !tool() && menu && shown(menu) && menu->trackingRectsCount() > 0;
            },
            [this] { ok(); },
            [this] { return tool() ? "still in " + text(tool()->title()) : "no menu"; });
    }

    // The row of the medium `name` in the source list: its table, and the
    // row (-1: not shown).
    std::pair<QAbstractItemView *, int> rowOf(const std::string &name) const
    {
        for (bool drives : {true, false}) {
            MediaTableModel *model = drives ? m_window->driveModel() : m_window->volumeModel();
            for (int row = 0; row < model->rowCount(); ++row)
                if (auto m = model->mediumAt(row); m && m->bsdName() == name)
                    return {drives ? static_cast<QAbstractItemView *>(m_window->outlets().driveList)
                                   : m_window->outlets().volumeList,
                            row};
        }
        return {nullptr, -1};
    }

    // Whether the window's lists hold the medium `name` (shown or not).
    bool listed(const std::string &name) const
    {
        for (const auto *list : {&m_window->devices(), &m_window->volumes()})
            for (const auto &m : *list)
                if (m && m->bsdName() == name)
                    return true;
        return false;
    }

    void select(const std::string &name)
    {
        if (blocked(m_window->window()))
            return;
        // Waits until the medium is listed and its list shown, unfolding its
        // section once when it is folded.
        auto unfolded = std::make_shared<bool>(false);
        waitFor(
            30,
            [this, name, unfolded] {
                auto [table, row] = rowOf(name);
                if (!table)
                    return false;
                // The rows are drawn on the list's viewport: an opaque one
                // leaves the list itself no region of its own to show.
                if (shown(table->viewport()))
                    return true;
                if (*unfolded)
                    return false;
                const QString label = table == m_window->outlets().driveList
                                          ? QStringLiteral("Drives")
                                          : QStringLiteral("Volumes");
                for (auto *button :
                     m_window->outlets().sourceList->findChildren<QAbstractButton *>()) {
                    auto *header = dynamic_cast<ui::QMCollapsibleListHeaderButton *>(button);
                    if (header && header->attributedTitle().string() == label && shown(header)
                        && header->isEnabled()) {
                        *unfolded = true;
                        QTest::mouseClick(header, Qt::LeftButton, {}, header->rect().center());
                    }
                }
                return false;
            },
            [this, name] {
                auto [table, row] = rowOf(name);
                const QModelIndex index = table->model()->index(row, 0);
                table->scrollTo(index);
                clickAt(table->viewport(), table->visualRect(index).center());
                waitFor(
                    10,
                    [this, name] {
                        auto selected = m_window->selectedMedia();
                        return selected && selected->bsdName() == name;
                    },
                    [this] { ok(); },
                    [this, name] {
                        auto selected = m_window->selectedMedia();
                        auto [table, row] = rowOf(name);
                        const bool drive = table == m_window->outlets().driveList;
                        return "selected: " + (selected ? selected->bsdName() : std::string("none"))
                               + "; the row's tip: " + text(m_window->toolTipForRow(drive, row));
                    });
            },
            [this, name] {
                auto [table, row] = rowOf(name);
                if (table) {
                    // Where the list is and what covers it, for the report.
                    auto rect = [](const QRect &r) {
                        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " "
                               + std::to_string(r.width()) + "x" + std::to_string(r.height());
                    };
                    std::string state = name + " is listed but its list is not shown (list "
                                        + (table->isVisible() ? "visible" : "hidden") + " at "
                                        + rect(table->geometry()) + ", showing "
                                        + rect(table->visibleRegion().boundingRect()) + ";";
                    for (auto *button :
                         m_window->outlets().sourceList->findChildren<QAbstractButton *>())
                        if (auto *header
                            = dynamic_cast<ui::QMCollapsibleListHeaderButton *>(button))
                            state += " " + text(header->attributedTitle().string())
                                     + (shown(header) ? " shown" : " not shown")
                                     + (header->isEnabled() ? "" : " disabled")
                                     + (header->isChecked() ? " checked" : "");
                    for (auto *item : m_window->outlets().sourceList->items())
                        if (item->view())
                            state += "; section " + text(item->label())
                                     + (item->isCollapsed() ? " folded at " : " open at ")
                                     + rect(item->view()->geometry());
                    state += "; sources " + rect(m_window->outlets().sourceList->geometry());
                    const QPoint middle
                        = table->mapToGlobal(QPoint(table->width() / 2, table->height() / 2));
                    state += "; over it:";
                    for (QWidget *w = QApplication::widgetAt(middle); w; w = w->parentWidget())
                        state += std::string(" ") + w->metaObject()->className() + "["
                                 + w->objectName().toStdString() + " " + rect(w->geometry()) + "]";
                    return state + ")";
                }
                std::string rows;
                for (const auto &m : m_window->devices())
                    rows += " " + m->bsdName();
                for (const auto &m : m_window->volumes())
                    rows += " " + m->bsdName();
                return name + " is not listed; the lists hold" + rows;
            });
    }

    // --- The pointer over the source list ---------------------------------
    // The list that shows rows now, the drives' or the volumes'.
    ui::SourceMediaTableView *openList() const
    {
        for (ui::SourceMediaTableView *table :
             {m_window->outlets().driveList, m_window->outlets().volumeList})
            if (shown(table->viewport()))
                return table;
        return nullptr;
    }

    // Moves the pointer, through the X server, over the middle of the row
    // of the medium `name` (scrolled into view first), without clicking;
    // the medium's section is unfolded first as `select` does.
    void point(const std::string &name)
    {
        if (blocked(m_window->window()))
            return;
        auto unfolded = std::make_shared<bool>(false);
        waitFor(
            30,
            [this, name, unfolded] {
                auto [table, row] = rowOf(name);
                if (!table)
                    return false;
                if (shown(table->viewport()))
                    return true;
                if (!*unfolded)
                    for (auto *button :
                         m_window->outlets().sourceList->findChildren<QAbstractButton *>()) {
                        auto *header = dynamic_cast<ui::QMCollapsibleListHeaderButton *>(button);
                        const QString label = table == m_window->outlets().driveList
                                                  ? QStringLiteral("Drives")
                                                  : QStringLiteral("Volumes");
                        if (header && header->attributedTitle().string() == label && shown(header)
                            && header->isEnabled()) {
                            *unfolded = true;
                            QTest::mouseClick(header, Qt::LeftButton, {}, header->rect().center());
                        }
                    }
                return false;
            },
            [this, name] {
                auto [table, row] = rowOf(name);
                const QModelIndex index = table->model()->index(row, 0);
                table->scrollTo(index);
                const QPoint at = table->viewport()->mapToGlobal(table->visualRect(index).center());
                movePointer(
                    at, [this, at] { ok(std::to_string(at.x()) + "," + std::to_string(at.y())); });
            },
            [name] { return name + " is not shown in a list"; });
    }

    // The open list's rows: "first <name> under <name> shown <name>...",
    // the medium in the first row in view, the one under the pointer (none
    // when the pointer is off the rows) and those in view; a row kept while
    // its medium has gone shows as "(gone)".
    void rows()
    {
        ui::SourceMediaTableView *table = openList();
        if (!table)
            return error("no list is shown");
        auto *model = static_cast<MediaTableModel *>(table->model());
        auto nameAt = [model](int row) {
            if (row < 0 || row >= model->rowCount())
                return std::string("none");
            auto m = model->mediumAt(row);
            return m ? m->bsdName() : std::string("(gone)");
        };
        const int height = table->viewport()->height();
        const int first = table->rowAt(0);
        int last = table->rowAt(height - 1);
        if (last < 0)
            last = model->rowCount() - 1;
        const QPoint pointer = table->viewport()->mapFromGlobal(QCursor::pos());
        const int under
            = table->viewport()->rect().contains(pointer) ? table->rowAt(pointer.y()) : -1;
        std::string inView;
        for (int row = std::max(first, 0); first >= 0 && row <= last; ++row)
            inView.append(" ").append(nameAt(row));
        std::string answer = "first ";
        answer.append(nameAt(first)).append(" under ").append(nameAt(under)).append(" shown");
        ok(answer.append(inView));
    }

    // The user's hand through the X server: "click", "down", "up" (the
    // first button), "nudge" (3 points down, the button as it is), "away"
    // (onto the selection's header, off the list). Answers once the
    // program has had the event.
    void pointer(const std::string &what)
    {
        QStringList args;
        int *counter = nullptr;
        if (what == "click") {
            args = {QStringLiteral("click"), QStringLiteral("1")};
            counter = &m_releases;
        } else if (what == "down") {
            args = {QStringLiteral("mousedown"), QStringLiteral("1")};
            counter = &m_presses;
        } else if (what == "up") {
            args = {QStringLiteral("mouseup"), QStringLiteral("1")};
            counter = &m_releases;
        } else if (what == "nudge") {
            args = {QStringLiteral("mousemove_relative"),
                    QStringLiteral("--sync"),
                    QStringLiteral("0"),
                    QStringLiteral("3")};
            counter = &m_moves;
        } else if (what == "away") {
            QWidget *header = m_window->outlets().deviceName;
            const QPoint at = header->mapToGlobal(header->rect().center());
            return movePointer(at, [this] { ok(); });
        } else {
            return error("pointer click|down|up|nudge|away");
        }
        const int before = *counter;
        if (!xdotool(args))
            return;
        waitFor(
            10,
            [counter, before] { return *counter > before; },
            [this] { ok(); },
            [] { return std::string("the program had no such mouse event"); });
    }

    // Moves the pointer to `at` (global) and goes on once the program has
    // seen it move.
    void movePointer(const QPoint &at, std::function<void()> then)
    {
        if (QCursor::pos() == at)
            return then();
        const int before = m_moves;
        if (!xdotool({QStringLiteral("mousemove"),
                      QStringLiteral("--sync"),
                      QString::number(at.x()),
                      QString::number(at.y())}))
            return;
        waitFor(
            10,
            [this, before] { return m_moves > before; },
            std::move(then),
            [] { return std::string("the program saw no pointer move"); });
    }

    // Runs xdotool; false (the error answered) when it fails.
    bool xdotool(const QStringList &args)
    {
        QProcess run;
        run.start(QStringLiteral("xdotool"), args);
        if (!run.waitForFinished(30000) || run.exitStatus() != QProcess::NormalExit
            || run.exitCode() != 0) {
            error("xdotool " + text(args.join(QLatin1Char(' ')))
                  + " failed: " + text(QString::fromLocal8Bit(run.readAllStandardError())));
            return false;
        }
        return true;
    }

    // Waits until the window's lists hold the medium (`present`), or no
    // longer do.
    void waitListed(const QStringList &f, bool present)
    {
        const std::string name = text(f.value(0));
        const double seconds = f.size() > 1 ? f[1].toDouble() : 30;
        waitFor(
            seconds,
            [this, name, present] { return listed(name) == present; },
            [this] { ok(); },
            [name, present] { return name + (present ? " is not listed" : " is still listed"); });
    }

    void selected()
    {
        auto medium = m_window->selectedMedia();
        ok(medium ? medium->bsdName() : std::string("none"));
    }

    QAbstractButton *buttonTitled(const QString &title) const
    {
        for (QAbstractButton *b : shownOf<QAbstractButton>(m_window->window()))
            if (b->isEnabled() && titleOf(b) == title)
                return b;
        return nullptr;
    }

    std::string shownButtons() const
    {
        std::string out;
        for (QAbstractButton *b : shownOf<QAbstractButton>(m_window->window()))
            if (!titleOf(b).isEmpty())
                out += " [" + text(titleOf(b)) + (b->isEnabled() ? "" : " (disabled)") + "]";
        return out;
    }

    // The button a click is for, with the run's counts taken at the click;
    // null (the error answered) when there is none or a modal alert is over
    // it.
    QAbstractButton *aimAt(const QString &title)
    {
        QAbstractButton *button = buttonTitled(title);
        if (!button) {
            error("no button " + text(title) + "; shown:" + shownButtons());
            return nullptr;
        }
        if (blocked(button))
            return nullptr;
        m_mounts.clear();
        m_startsAtClick = m_starts;
        m_endsAtClick = m_ends;
        m_finishesAtClick = m_finishes;
        return button;
    }

    void click(const QString &title)
    {
        QAbstractButton *button = aimAt(title);
        if (!button)
            return;
        clickAt(button, button->rect().center());
        ok();
    }

    // A click the X server delivers: the pointer goes to the button's middle
    // on the screen and the button is pressed there, as a user's hand does;
    // the program gets the events the way it gets a user's.
    void press(const QString &title)
    {
        QAbstractButton *button = aimAt(title);
        if (!button)
            return;
        const QPoint at = button->mapToGlobal(button->rect().center());
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"),
                       QStringLiteral("--sync"),
                       QString::number(at.x()),
                       QString::number(at.y()),
                       QStringLiteral("click"),
                       QStringLiteral("1")});
        if (!xdotool.waitForFinished(30000) || xdotool.exitStatus() != QProcess::NormalExit
            || xdotool.exitCode() != 0)
            return error("xdotool could not click: "
                         + text(QString::fromLocal8Bit(xdotool.readAllStandardError())));
        ok();
    }

    void clickRow(const QString &wanted)
    {
        for (QAbstractItemView *view : shownOf<QAbstractItemView>(m_window->window())) {
            if (view == m_window->outlets().driveList || view == m_window->outlets().volumeList)
                continue;
            QAbstractItemModel *model = view->model();
            if (!model)
                continue;
            for (int row = 0; row < model->rowCount(); ++row)
                for (int column = 0; column < model->columnCount(); ++column) {
                    const QModelIndex index = model->index(row, column);
                    if (!model->data(index).toString().contains(wanted))
                        continue;
                    if (blocked(view))
                        return;
                    view->scrollTo(index);
                    clickAt(view->viewport(), view->visualRect(index).center());
                    return ok();
                }
        }
        error("no row shows " + text(wanted));
    }

    void choose(const QStringList &f)
    {
        if (f.size() != 2)
            return error("choose <current>|<item>");
        for (QComboBox *combo : shownOf<QComboBox>(m_window->window())) {
            if (combo->currentText() != f[0] && combo->objectName() != f[0])
                continue;
            const int item = combo->findText(f[1]);
            if (item < 0)
                return error("the pop-up has no " + text(f[1]));
            if (!combo->isEnabled())
                return error("the pop-up is disabled");
            if (blocked(combo))
                return;
            combo->showPopup();
            QAbstractItemView *list = combo->view();
            QPointer<QAbstractItemView> guard(list);
            waitFor(
                5,
                [guard] { return guard && guard->isVisible() && guard->window()->isVisible(); },
                [this, guard, item] {
                    const QModelIndex index = guard->model()->index(item, 0);
                    guard->scrollTo(index);
                    clickAt(guard->viewport(), guard->visualRect(index).center());
                    ok();
                },
                [] { return std::string("the pop-up's list did not open"); });
            return;
        }
        error("no pop-up shows " + text(f[0]));
    }

    // A pop-up fills its items once what it lists has been read.
    void waitItem(const QStringList &f)
    {
        if (f.size() != 3)
            return error("wait-item <current>|<item>|<s>");
        auto offered = [this, f] {
            for (QComboBox *combo : shownOf<QComboBox>(m_window->window()))
                if ((combo->currentText() == f[0] || combo->objectName() == f[0])
                    && combo->findText(f[1]) >= 0)
                    return true;
            return false;
        };
        waitFor(
            f[2].toDouble(),
            offered,
            [this] { ok(); },
            [this, f] {
                std::string items;
                for (QComboBox *combo : shownOf<QComboBox>(m_window->window())) {
                    items += " [" + text(combo->objectName()) + ":";
                    for (int i = 0; i < combo->count(); ++i)
                        items += " " + text(combo->itemText(i));
                    items += "]";
                }
                return "no pop-up " + text(f[0]) + " offers " + text(f[1]) + "; pop-ups:" + items;
            });
    }

    void check(const QStringList &f)
    {
        if (f.size() != 2)
            return error("check <title>|on|off");
        for (QCheckBox *box : shownOf<QCheckBox>(m_window->window())) {
            if (box->text() != f[0])
                continue;
            if (!box->isEnabled())
                return error("the check box is disabled");
            if (blocked(box))
                return;
            if (box->isChecked() != (f[1] == QLatin1String("on")))
                clickAt(box, box->rect().center());
            return ok();
        }
        error("no check box " + text(f[0]));
    }

    void type(const QStringList &f)
    {
        if (f.size() != 2)
            return error("type <current>|<text>");
        for (QLineEdit *field : shownOf<QLineEdit>(m_window->window())) {
            if (field->text() != f[0] && field->objectName() != f[0]
                && !(f[0] == QLatin1String("\"\"") && field->text().isEmpty()))
                continue;
            if (!field->isEnabled() || field->isReadOnly())
                return error("the field takes no typing");
            if (blocked(field))
                return;
            // A user's click into a window makes it the active one (the
            // window manager sees to it); only there does leaving a field
            // with Tab end its editing, as the panes take a typed value
            // when its editing ends. This X server has no window manager.
            QPointer<QLineEdit> guard(field);
            if (QApplication::activeWindow() != field->window())
                field->window()->activateWindow();
            waitFor(
                10,
                [guard] { return guard && QApplication::activeWindow() == guard->window(); },
                [this, guard, typed = f[1]] {
                    QTest::mouseClick(guard, Qt::LeftButton, {}, guard->rect().center());
                    guard->selectAll();
                    QTest::keyClick(guard, Qt::Key_Backspace);
                    QTest::keyClicks(guard, typed);
                    QTest::keyClick(guard, Qt::Key_Tab);
                    ok();
                },
                [] { return std::string("the field's window did not become active"); });
            return;
        }
        error("no field shows " + text(f[0]));
    }

    void waitButton(const QStringList &f)
    {
        const QString title = f.value(0);
        const double seconds = f.size() > 1 ? f[1].toDouble() : 30;
        waitFor(
            seconds,
            [this, title] { return buttonTitled(title) != nullptr; },
            [this] { ok(); },
            [this, title] { return "no button " + text(title) + "; shown:" + shownButtons(); });
    }

    // The run the last click started has ended (a click that started none:
    // no tool runs).
    void waitEnd(double seconds)
    {
        waitFor(
            seconds,
            [this] {
                const bool ended = m_ends > m_endsAtClick || m_finishes > m_finishesAtClick;
                return ended && !m_window->isToolRunning();
            },
            [this] { ok(endMessage()); },
            [this] {
                return std::string(m_window->isToolRunning() ? "still running" : "never ran")
                       + "; message: " + endMessage();
            });
    }

    void waitIdle(double seconds)
    {
        waitFor(
            seconds,
            [this] { return !m_window->isToolRunning(); },
            [this] { ok(endMessage()); },
            [] { return std::string("still running"); });
    }

    // The mounts since the last click have ended: mounted, or refused (with
    // the alert that says so up, where the program shows one).
    void waitMounts(double seconds)
    {
        // The refusal's alert comes up while the refusal is told about: it
        // holds the other listeners until it is answered, the hand's among
        // them. A mount is refused, too, once an alert that names it is up.
        auto outcomes = [this] {
            QString alert;
            if (QWidget *modal = QApplication::activeModalWidget())
                for (auto *label : modal->findChildren<QLabel *>())
                    alert += label->text() + QLatin1Char('\n');
            std::map<std::string, std::optional<bool>> out = m_mounts;
            for (auto &[name, outcome] : out)
                if (!outcome && alert.contains(QString::fromStdString(name)))
                    outcome = false;
            return out;
        };
        auto settled = [this, outcomes] {
            const auto now = outcomes();
            if (now.empty())
                return false;
            // A refusal the program alerts about is told to the hand only
            // once its alert is answered; one it keeps to its log (a mount
            // it made on its own) is told at once.
            for (const auto &[name, outcome] : now)
                if (!outcome)
                    return false;
            return true;
        };
        waitFor(
            seconds,
            settled,
            [this, outcomes] {
                std::string mounted, refused;
                for (const auto &[name, outcome] : outcomes())
                    (*outcome ? mounted : refused) += " " + name;
                if (refused.empty())
                    return ok("mounted" + mounted);
                QWidget *alert = QApplication::activeModalWidget();
                ok("refused" + refused + ": "
                   + (alert ? text(alert->windowTitle()) : std::string("no alert")));
            },
            [outcomes] {
                const auto now = outcomes();
                std::string state;
                for (const auto &[name, outcome] : now)
                    state += " " + name
                             + (!outcome   ? " (mounting)"
                                : *outcome ? " (mounted)"
                                           : " (refused, no alert)");
                return now.empty() ? std::string("no mount was attempted") : "mounts:" + state;
            });
    }

    static std::string describe(QWidget *w)
    {
        std::string what = text(QString::fromLatin1(w->metaObject()->className()));
        if (!w->objectName().isEmpty())
            what += " #" + text(w->objectName());
        QString value;
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            value = titleOf(b) + (b->isCheckable() ? (b->isChecked() ? " [on]" : " [off]") : "");
        else if (auto *f = dynamic_cast<ui::TextField *>(w))
            value = f->stringValue();
        else if (auto *l = qobject_cast<QLabel *>(w))
            value = l->text();
        else if (auto *e = qobject_cast<QLineEdit *>(w))
            value = e->text();
        else if (auto *c = qobject_cast<QComboBox *>(w))
            value = c->currentText();
        else if (auto *t = qobject_cast<QTextEdit *>(w))
            value = t->toPlainText().left(200);
        if (!value.isEmpty())
            what += " \"" + text(value) + "\"";
        if (!w->isEnabled())
            what += " (disabled)";
        return what;
    }

    // Every text shown now: sheets and dialogs first, then the window.
    QStringList shownTexts() const
    {
        QStringList out;
        for (QWidget *window : shownWindows(m_window->window())) {
            for (QWidget *w : window->findChildren<QWidget *>()) {
                if (!shown(w))
                    continue;
                QString value;
                if (auto *f = dynamic_cast<ui::TextField *>(w))
                    value = f->stringValue();
                else if (auto *l = qobject_cast<QLabel *>(w))
                    value = l->text();
                else if (auto *t = qobject_cast<QTextEdit *>(w))
                    value = t->toPlainText();
                else if (auto *b = qobject_cast<QAbstractButton *>(w))
                    value = titleOf(b);
                if (!value.trimmed().isEmpty())
                    out << value;
            }
        }
        return out;
    }

    // Waits until a shown text holds <text> (`present`), or none does.
    void waitText(const QStringList &f, bool present)
    {
        const QString wanted = f.value(0);
        const double seconds = f.size() > 1 ? f[1].toDouble() : 30;
        auto holds = [this, wanted] {
            for (const QString &t : shownTexts())
                if (t.contains(wanted))
                    return true;
            return false;
        };
        waitFor(
            seconds,
            [holds, present] { return holds() == present; },
            [this] { ok(); },
            [this, wanted, present] {
                return std::string(present ? "not shown: " : "still shown: ") + text(wanted)
                       + "; shown: " + text(shownTexts().join(QStringLiteral(" | ")));
            });
    }

    void texts()
    {
        for (QWidget *window : shownWindows(m_window->window())) {
            say("| window " + text(window->windowTitle()));
            for (QWidget *w : window->findChildren<QWidget *>()) {
                if (!shown(w))
                    continue;
                QString value;
                if (auto *f = dynamic_cast<ui::TextField *>(w))
                    value = f->stringValue();
                else if (auto *l = qobject_cast<QLabel *>(w))
                    value = l->text();
                else if (auto *t = qobject_cast<QTextEdit *>(w))
                    value = t->toPlainText();
                if (!value.trimmed().isEmpty())
                    say("| " + text(value));
            }
        }
        ok();
    }

    // What the program's media model holds of the medium `name`: the
    // words a failed wait for its name or format needs.
    void medium(const std::string &name)
    {
        auto controller = media::ExtFSMediaController::mediaController();
        auto m = controller ? controller->mediaWithBSDName(name) : nullptr;
        if (!m)
            return ok("none");
        char flags[16];
        std::snprintf(flags, sizeof flags, "%#x", m->attributeFlags());
        const auto props = m->properties();
        auto word = [&](const char *key) {
            auto it = props.find(key);
            return it == props.end() ? std::string("(none)") : "\"" + it->second.toString() + "\"";
        };
        ok(std::string("flags ") + flags + " fs " + std::to_string(m->fsType()) + " probed "
           + (m->probed() ? "yes" : "no") + " pending "
           + (controller->probePending(name) ? "yes" : "no") + " claimed "
           + (m->claimedExclusive() ? "yes" : "no") + " name " + m->volumeName().value_or("(none)")
           + " mount " + m->mountPoint().value_or("(none)") + " content " + word("Content")
           + " hint " + word("Content Hint"));
    }

    void dump()
    {
        for (QWidget *window : shownWindows(m_window->window())) {
            say("| window " + describe(window));
            std::function<void(QWidget *, int)> walk = [&](QWidget *parent, int depth) {
                for (QObject *child : parent->children()) {
                    auto *w = qobject_cast<QWidget *>(child);
                    if (!w || !shown(w))
                        continue;
                    const QRect g(w->mapTo(window, QPoint(0, 0)), w->size());
                    say("| " + std::string(size_t(depth) * 2, ' ') + describe(w) + " @"
                        + std::to_string(g.x()) + "," + std::to_string(g.y()) + " "
                        + std::to_string(g.width()) + "x" + std::to_string(g.height()));
                    walk(w, depth + 1);
                }
            };
            walk(window, 1);
        }
        ok();
    }

    void picture(const QString &file)
    {
        QWidget *window = m_window->window();
        QScreen *screen = window->screen();
        const QPixmap shown = screen ? screen->grabWindow(window->winId()) : QPixmap();
        if (shown.isNull() || !shown.save(file, "PNG"))
            return error("cannot save the window to " + file.toStdString());
        ok(std::to_string(shown.width()) + "x" + std::to_string(shown.height()));
    }

    // --- Space searches -----------------------------------------------------
    // Marks or unmarks a result: a click on the check box of its row.
    void mark(const QStringList &f)
    {
        if (f.size() != 2)
            return error("mark <text>|on|off");
        const bool on = f[1] == QLatin1String("on");
        for (QAbstractItemView *view : shownOf<QAbstractItemView>(m_window->window())) {
            if (!shown(view->viewport()))
                continue;
            QAbstractItemModel *model = view->model();
            if (!model || model->columnCount() < 2)
                continue;
            for (int row = 0; row < model->rowCount(); ++row) {
                if (!model->index(row, 1).data().toString().contains(f[0]))
                    continue;
                const QModelIndex box = model->index(row, 0);
                if (!(model->flags(box) & Qt::ItemIsUserCheckable))
                    return error("the row's check box is disabled");
                if (blocked(view))
                    return;
                const bool checked = box.data(Qt::CheckStateRole).toInt() == Qt::Checked;
                if (checked == on)
                    return ok();
                view->scrollTo(box);
                QStyleOptionViewItem option;
                option.initFrom(view->viewport());
                option.rect = view->visualRect(box);
                option.features |= QStyleOptionViewItem::HasCheckIndicator;
                const QRect indicator = view->style()->subElementRect(
                    QStyle::SE_ItemViewItemCheckIndicator, &option, view);
                clickAt(view->viewport(),
                        indicator.isValid() ? indicator.center() : option.rect.center());
                QPersistentModelIndex watched(box);
                return waitFor(
                    10,
                    [watched, on] {
                        return watched.isValid()
                               && (watched.data(Qt::CheckStateRole).toInt() == Qt::Checked) == on;
                    },
                    [this] { ok(); },
                    [] { return std::string("the mark did not change"); });
            }
        }
        error("no result row shows " + text(f[0]));
    }

    // A gate the first folder walk of a space search to reach a folder of
    // the given name (any, when none is given) waits at; the others pass.
    struct WalkGate
    {
        std::mutex lock;
        std::condition_variable opened;
        bool closed = true;
        bool taken = false;
        int waiting = 0;
    };

    void holdWalks(const std::string &folder)
    {
        auto gate = std::make_shared<WalkGate>();
        m_walkGate = gate;
        KRItemSearchByCatalog::setBeforeFolderHook([gate, folder](const std::string &path) {
            if (!folder.empty()
                && (path.size() <= folder.size()
                    || path.compare(path.size() - folder.size(), folder.size(), folder) != 0
                    || path[path.size() - folder.size() - 1] != '/'))
                return;
            std::unique_lock hold(gate->lock);
            if (std::exchange(gate->taken, true))
                return;
            ++gate->waiting;
            gate->opened.wait(hold, [&] { return !gate->closed; });
            --gate->waiting;
        });
        ok();
    }

    void holdWorker(const std::string &step)
    {
        ToolController *t = tool();
        auto *pane = t ? dynamic_cast<AniRecoverSpaceDelegate *>(t->delegate()) : nullptr;
        if (!pane)
            return error("not in the space recovery tool");
        auto gate = std::make_shared<WalkGate>();
        m_walkGate = gate;
        for (const auto &plan : pane->run().searchControllers())
            plan->setWorkerHook([gate, step](const char *at, RSSearchController::Node *) {
                if (step != at)
                    return;
                std::unique_lock hold(gate->lock);
                if (std::exchange(gate->taken, true))
                    return;
                ++gate->waiting;
                gate->opened.wait(hold, [&] { return !gate->closed; });
                --gate->waiting;
            });
        ok();
    }

    void waitHeld(double seconds)
    {
        std::shared_ptr<WalkGate> gate = m_walkGate;
        if (!gate)
            return error("nothing is held");
        waitFor(
            seconds,
            [gate] {
                std::lock_guard hold(gate->lock);
                return gate->waiting > 0;
            },
            [this] { ok(); },
            [] { return std::string("nothing came to the point held"); });
    }

    void release()
    {
        openWalkGate();
        ok();
    }
    void openWalkGate()
    {
        KRItemSearchByCatalog::setBeforeFolderHook({});
        if (std::shared_ptr<WalkGate> gate = std::exchange(m_walkGate, nullptr)) {
            {
                std::lock_guard hold(gate->lock);
                gate->closed = false;
            }
            gate->opened.notify_all();
        }
    }

    void previousLog()
    {
        const std::optional<std::string> text
            = m_controller ? m_controller->previousDaemonLog() : std::nullopt;
        if (!text)
            return error("no previous daemon log");
        ok(QCryptographicHash::hash(QByteArray::fromStdString(*text), QCryptographicHash::Sha256)
               .toHex()
               .toStdString());
    }

    void quit()
    {
        ok();
        QPointer<QWidget> window(m_window->window());
        QTimer::singleShot(0, qApp, [this, window] {
            if (window)
                window->close();
            // A walk the hand holds goes on once the window has closed: the
            // tool was left while the walk was in the middle of its work.
            openWalkGate();
        });
    }

    MainWindowController *m_window;
    KorvaneController *m_controller;
    std::unique_ptr<QSocketNotifier> m_input;
    std::string m_partial;
    std::deque<std::string> m_lines;
    bool m_busy = false;
    QTimer m_poll;
    Clock::time_point m_waitUntil;
    std::function<bool()> m_ready;
    std::function<void()> m_done;
    std::function<std::string()> m_why;
    uint64_t m_starts = 0, m_ends = 0, m_startsAtClick = 0, m_endsAtClick = 0;
    std::atomic<uint64_t> m_finishes{0};
    uint64_t m_finishesAtClick = 0;
    NotificationCenter::Observer m_finishObserver, m_updateObserver;
    std::vector<NotificationCenter::Observer> m_mountObservers;
    // Each medium the program set out to mount since the last click: none
    // while the mount runs, then whether it was mounted.
    std::map<std::string, std::optional<bool>> m_mounts;
    uint64_t m_lastBeeps = 0;
    int m_presses = 0, m_releases = 0, m_moves = 0;
    QList<QWidget *> m_noted;
    std::shared_ptr<WalkGate> m_walkGate;
};

} // namespace

int main(int argc, char **argv)
{
    // As the program: the engines' questions on the sheet over the window,
    // which the hand is given as well.
    static MainWindowController *window = nullptr;
    KorvaneSession::setWindowHook([](MainWindowController *w) {
        tools::KROperationController::setConfirmationSheet(w ? engineConfirmationSheet(w)
                                                             : tools::ConfirmationSheet());
        window = w;
    });
    registerToolPanes();
    std::unique_ptr<Hand> hand;
    auto launched = NotificationCenter::defaultCenter().addObserver(
        kKRLaunchDidCompleteNotification, [&hand](const Notification &n) {
            if (hand || !window)
                return;
            auto *const *controller = std::any_cast<KorvaneController *>(&n.object);
            hand = std::make_unique<Hand>(window, controller ? *controller : nullptr);
            say("launched");
        });
    const int status = runKorvane(argc, argv);
    launched.reset();
    hand.reset();
    return status;
}
