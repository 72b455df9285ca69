/*
 * Runs the GUI application on Qt's event loop and ties the program's own main run loop and main
 * queue into it. runApplication creates the QApplication and the bridge, builds the interface,
 * sends the launch hooks and notifications in a fixed order, then stays in Qt's loop until it
 * ends. Exceptions from guarded callbacks reach one handler, which shares the g_waits stack with
 * waitInEventLoopFor so that a failure also ends the innermost wait. Alerts appear as a sheet on
 * the main window or as an application-modal box. The bundle and display-device queries work
 * without the event loop.
 */
#include "framework/gui/guiapplication.h"

#include "platform/callbackguard.h"
#include "platform/fileio.h"
#include "platform/notificationcenter.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/runloop.h"
#include "platform/value.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cctype>
#include <mutex>
#include <stdexcept>

#include <dirent.h>
#include <unistd.h>

namespace kr {

namespace {

constexpr const char *kWaitName = "-[NSApplication(QMExtensions) waitInEventLoopFor:]";

// Guards the two functions below. Readers copy the function under the lock and call the copy after
// releasing it, so a callback may call the setters here without deadlocking.
std::mutex g_mutex;
std::function<void()> g_interfaceBuilder;
std::function<size_t()> g_displayDeviceCounter;

// The QPointer becomes null when the window is destroyed, so mainWindow() never hands out a
// dangling pointer from here.
QPointer<QWidget> &markedMainWindow()
{
    static QPointer<QWidget> window;
    return window;
}

// The waits in progress on the GUI thread, innermost last; an exception
// reported while one runs ends that wait.
struct GuiWait
{
    // Points at a local of waitInEventLoopFor, so it is valid only while the wait is on g_waits.
    QEventLoop *loop = nullptr;
    // Kept besides quitting the loop because quit() has no effect on a loop that is not running;
    // the wait tests this flag before each new round.
    bool failed = false;
};
std::vector<GuiWait *> g_waits; // GUI thread only

// Installs the handler once per process, however many waits and bridges ask for it. Outside a wait
// the handler only logs, under the callback's own name.
void installExceptionBridge()
{
    static std::once_flag once;
    std::call_once(once, [] {
        setCallbackExceptionHandler([](std::exception_ptr error, std::string_view where) {
            const std::string name(where);
            // The thread test comes first: g_waits has no lock, so another thread must not even
            // look at whether it is empty.
            const bool inWait = gui::onGuiThread() && !g_waits.empty();
            try {
                // Rethrown so that the logging call runs inside a catch block, with the exception
                // as the current one.
                std::rethrow_exception(error);
            } catch (...) {
                QMLogCaughtException(inWait ? kWaitName : name.c_str(), inWait ? 1113 : 901);
            }
            if (inWait) {
                GuiWait *wait = g_waits.back();
                wait->failed = true;
                wait->loop->quit();
            }
        });
    });
}

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

// A box with plain-text title and message, buttons in the order default,
// alternate, other. `codes` maps each button to its code.
QMessageBox *makeBox(gui::AlertStyle style,
                     const std::string &title,
                     const std::string &message,
                     const gui::AlertButtons &buttons,
                     QWidget *parent,
                     std::vector<std::pair<QAbstractButton *, int>> &codes)
{
    auto *box = new QMessageBox(parent);
    box->setIcon(style == gui::AlertStyle::Critical ? QMessageBox::Critical
                                                    : QMessageBox::Information);
    box->setWindowTitle(qs(title));
    box->setTextFormat(Qt::PlainText);
    box->setText(qs(title));
    box->setInformativeText(qs(message));
    // The label comes into being with the informative text, so this lookup has to follow
    // setInformativeText. Without it, a message containing markup could be shown as rich text.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    const std::string defaultTitle = buttons.defaultButton.empty() ? "OK" : buttons.defaultButton;
    QPushButton *first = box->addButton(qs(defaultTitle), QMessageBox::AcceptRole);
    codes.emplace_back(first, 1);
    box->setDefaultButton(first);
    // Escape falls back to the default button; an alternate button, when present, takes that role
    // over below.
    box->setEscapeButton(first);
    if (!buttons.alternateButton.empty()) {
        QPushButton *alternate
            = box->addButton(qs(buttons.alternateButton), QMessageBox::RejectRole);
        codes.emplace_back(alternate, 0);
        box->setEscapeButton(alternate);
    }
    if (!buttons.otherButton.empty())
        codes.emplace_back(box->addButton(qs(buttons.otherButton), QMessageBox::DestructiveRole),
                           -1);
    return box;
}

// The zero timer fires once the event loop runs, that is after exec() has shown the box. With the
// box as context object, the call is dropped if the box is destroyed first.
void bringForward(QWidget *box)
{
    QTimer::singleShot(0, box, [box] {
        box->raise();
        box->activateWindow();
    });
}

// A window attached to `window`: a visible window (dialog, sheet, tool
// window) whose parent is it.
bool hasAttachedWindows(QWidget *window)
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top != window && top->isVisible() && top->parentWidget() == window)
            return true;
    }
    return false;
}

} // namespace

void setMainInterfaceBuilder(std::function<void()> builder)
{
    std::lock_guard lock(g_mutex);
    g_interfaceBuilder = std::move(builder);
}

void registerGUIApplicationClasses()
{
    registerApplicationClass("QMGUIApplication", [] { return new QMGUIApplication; });
    registerApplicationClass("QMMenuBarApplication", [] { return new QMMenuBarApplication; });
}

namespace gui {

// Blocks until the box is closed and answers 1 for the default button, 0 for the alternate and -1
// for the other one.
int runModalAlert(AlertStyle style,
                  const std::string &title,
                  const std::string &message,
                  const AlertButtons &buttons,
                  bool activate)
{
    std::vector<std::pair<QAbstractButton *, int>> codes;
    QMessageBox *box = makeBox(style, title, message, buttons, nullptr, codes);
    box->setWindowModality(Qt::ApplicationModal);
    if (activate)
        bringForward(box);
    box->exec();
    QAbstractButton *clicked = box->clickedButton();
    // The answer when no known button was clicked, matching the escape button: 0 with an alternate
    // button, otherwise 1.
    int code = buttons.alternateButton.empty() ? 1 : 0;
    for (const auto &[button, buttonCode] : codes) {
        if (button == clicked)
            code = buttonCode;
    }
    delete box;
    return code;
}

// With a visible main window that has nothing attached, the alert opens as a sheet and 1 is
// returned at once, before the user has answered. Otherwise it blocks in runModalAlert; `activate`
// matters only there.
int oneButtonAlert(AlertStyle style,
                   const std::string &title,
                   const std::string &message,
                   const std::string &button,
                   bool activate)
{
    QWidget *window = mainWindow();
    if (window && window->isVisible() && !hasAttachedWindows(window)) {
        std::vector<std::pair<QAbstractButton *, int>> codes;
        QMessageBox *box = makeBox(style, title, message, {button, {}, {}}, window, codes);
        // Nobody waits for the sheet, so it has to delete itself; the modal path deletes its box
        // explicitly.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();
        return 1;
    }
    return runModalAlert(style, title, message, {button, {}, {}}, activate);
}

QWidget *mainWindow()
{
    if (QWidget *active = QApplication::activeWindow())
        return active;
    return markedMainWindow().data();
}

void setMainWindow(QWidget *window)
{
    markedMainWindow() = window;
}

// False as long as no application object exists, even on the main thread.
bool onGuiThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && RunLoop::isMainThread() && app->thread() == QThread::currentThread();
}

// Safe to call repeatedly: the property marks the application object that already has its bridge,
// which avoids a second notifier on the same descriptor.
void installMainLoopBridge()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || app->property("kr_mainLoopBridge").toBool())
        return;
    app->setProperty("kr_mainLoopBridge", true);
    installExceptionBridge();
    // Blocks of the main queue: one queued call per drain request.
    Queue::setMainScheduler([](std::function<void()> drain) {
        // The queued connection runs the drain from the event loop rather than inside the caller,
        // even when the caller is on the main thread. Without an application the run loop takes
        // the block.
        if (QCoreApplication *instance = QCoreApplication::instance())
            QMetaObject::invokeMethod(instance, std::move(drain), Qt::QueuedConnection);
        else
            RunLoop::main().perform(std::move(drain));
    });
    // Timers, descriptors, signals and performed blocks of the main run loop.
    auto *notifier
        = new QSocketNotifier(RunLoop::main().pollDescriptor(), QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        // A zero duration, because this runs inside Qt's event loop and waiting here would freeze
        // the interface.
        RunLoop::main().runOnce(RunLoop::Clock::duration::zero());
    });
    // Anything queued before the bridge existed.
    RunLoop::main().wakeUp();
}

void ensureApplication(int argc, char **argv)
{
    if (!QCoreApplication::instance()) {
        // QApplication keeps a reference to the count for its whole life.
        static int s_argc;
        static char *s_fallback[] = {const_cast<char *>("korvane"), nullptr};
        // With a zero count or null argv, both are replaced together: a count of 1 and the static
        // fallback array, which must outlive this call just as the count must.
        s_argc = argc > 0 && argv ? argc : 1;
        new QApplication(s_argc, argc > 0 && argv ? argv : s_fallback); // lives until exit
    }
    installMainLoopBridge();
}

// Handles events for `seconds`, or until a guarded callback reports an exception on this thread.
// Zero or a negative value gives a single pass over pending events. Waits may nest; a failure ends
// the innermost one.
void waitInEventLoopFor(double seconds)
{
    installExceptionBridge();
    using Clock = std::chrono::steady_clock;
    const auto limit
        = Clock::now()
          + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    GuiWait wait;
    QEventLoop loop;
    wait.loop = &loop;
    g_waits.push_back(&wait);
    try {
        while (!wait.failed) {
            const auto left = limit - Clock::now();
            if (left <= Clock::duration::zero()) {
                // Whatever is pending now is still handled once.
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                break;
            }
            // Rounded up so that 0.4 ms left becomes a 1 ms timer instead of a zero timer that
            // would spin until the limit.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            // Capped at 1 << 30 ms, about 12 days, to fit an int; a longer wait simply goes
            // another round.
            timer.start(int(std::min<long long>(ms, 1 << 30)));
            loop.exec();
        }
    } catch (...) {
        QMLogCaughtException(kWaitName, 1112);
    }
    // Reached after an exception too, since the catch above swallows it; otherwise the stack would
    // keep a pointer to a dead local.
    g_waits.pop_back();
}

// A menu-bar application keeps running without windows and skips both option parsing and the
// interface builder.
void runApplication(QMApplication &self, int argc, char **argv, bool menuBar)
{
    ensureApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(!menuBar);
    if (!menuBar) {
        self.parseOptions();
        std::function<void()> builder;
        {
            std::lock_guard lock(g_mutex);
            builder = g_interfaceBuilder;
        }
        if (builder) {
            try {
                builder();
            } catch (...) {
                QMLogCaughtException(nullptr, 1103);
            }
        }
    }
    // The controller the interface made is the shared object now; without
    // one the application object itself receives the hooks.
    QMApplication *delegate = QMApp() ? QMApp() : &self;
    // Guards each launch step separately, so a hook that throws is logged and the later steps
    // still run.
    auto step = [](unsigned location, const std::function<void()> &f) {
        try {
            f();
        } catch (...) {
            QMLogCaughtException(nullptr, location);
        }
    };
    step(1105, [delegate] { delegate->applicationWillFinishLaunching(); });
    step(1106, [] {
        NotificationCenter::defaultCenter().post(kApplicationWillFinishLaunchingNotification);
    });
    step(1107, [delegate] { delegate->applicationDidFinishLaunching(); });
    step(1108, [] {
        NotificationCenter::defaultCenter().post(kApplicationDidFinishLaunchingNotification);
    });
    const int status = QApplication::exec();
    delegate->terminate(status);
}

QColor errorTextColor()
{
    static const QColor color = QColor::fromRgbF(220.0f / 255.0f, 0.0f, 0.0f, 1.0f);
    return color;
}

QColor warningTextColor()
{
    static const QColor color = QColor::fromRgbF(1.0f, 180.0f / 255.0f, 20.0f / 255.0f, 1.0f);
    return color;
}

// Collects the content type identifiers in file order, duplicates included. A missing or
// undecodable Info.plist gives an empty list, and document types without identifiers are skipped.
std::vector<std::string> documentIdentifiersOfBundle(const std::string &bundlePath)
{
    std::vector<std::string> ids;
    if (bundlePath.empty())
        return ids;
    auto text = readFileText(bundlePath + "/Contents/Info.plist");
    if (!text)
        return ids;
    auto info = decodePlist(*text);
    if (!info || !info->isDictionary())
        return ids;
    const auto &dict = info->asDictionary();
    auto types = dict.find("CFBundleDocumentTypes");
    if (types == dict.end())
        return ids;
    for (const Value &type : types->second.asArray()) {
        const auto &entry = type.asDictionary();
        auto contentTypes = entry.find("LSItemContentTypes");
        if (contentTypes == entry.end())
            continue;
        for (const Value &id : contentTypes->second.asArray()) {
            if (id.isString())
                ids.push_back(id.asString());
        }
    }
    return ids;
}

std::string runningBundlePath()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    // readlink adds no terminator, hence the explicit length. For /opt/App/Contents/MacOS/app, two
    // steps up reach Contents and the third gives /opt/App; a program placed elsewhere gives an
    // empty path.
    QDir dir(QString::fromLocal8Bit(buf, int(n)));
    // <bundle>/Contents/<MacOS|SharedSupport>/<program>
    if (!dir.cdUp() || !dir.cdUp() || dir.dirName() != QLatin1String("Contents") || !dir.cdUp())
        return {};
    return dir.absolutePath().toStdString();
}

bool autoSwitchingGPUs(const std::string &modelName, size_t displayDevices)
{
    std::string letters;
    std::string digits;
    // Punctuation drops out: "MacBookPro6,2" becomes the letters "MacBookPro" and the digits "62".
    for (char c : modelName) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (std::isalpha(static_cast<unsigned char>(c)))
            letters += c;
    }
    // Ten letters keep the index below inside the literal, and at most nine digits keep std::stol
    // in range even for a 32-bit long.
    if (letters.size() != 10 || digits.empty() || digits.size() > 9)
        return false;
    for (size_t i = 0; i < letters.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(letters[i]))
            != std::tolower(static_cast<unsigned char>("MacBookPro"[i])))
            return false;
    }
    const long n = std::stol(digits);
    const long generation = n > 99 ? n / 100 : n / 10;
    return generation >= 6 && displayDevices > 1;
}

// An empty function brings back the count from the PCI bus.
void setDisplayDeviceCounter(std::function<size_t()> counter)
{
    std::lock_guard lock(g_mutex);
    g_displayDeviceCounter = std::move(counter);
}

// A counter set before takes precedence. Otherwise the PCI devices are counted, with 0 when their
// folder cannot be opened.
size_t displayDeviceCount()
{
    std::function<size_t()> counter;
    {
        std::lock_guard lock(g_mutex);
        counter = g_displayDeviceCounter;
    }
    if (counter)
        return counter();
    // PCI devices of the display-controller class (0x03xxxx).
    size_t count = 0;
    const std::string folder = "/sys/bus/pci/devices";
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            auto cls = readFileText(folder + "/" + entry->d_name + "/class");
            // Searching backwards from position 0 tests the prefix only: 0x030000 counts, 0x060300
            // does not.
            if (cls && cls->rfind("0x03", 0) == 0)
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

} // namespace gui

} // namespace kr
