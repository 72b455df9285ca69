// The space-recovery plans box as assistive applications read it: over
// AT-SPI itself. The tool runs in the main window of a program of its own
// (a11ydriver.cpp) on an X server of the test's, in a session with its own
// bus; the desktop's accessibility bus and registry (at-spi2-core) come up
// on that bus as on a desktop, the program's platform bridge serves its
// elements there, and the test reads them as a screen reader does: names,
// descriptions, roles, states, children, index in the parent, the element
// at a point, the actions.

#include "platform/spawn.h"
#include "tests/support/privatesessionbus.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"
#include "tests/support/xserver.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QPoint>
#include <QRect>
#include <QStringList>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr::app::test {
namespace {

constexpr const char *kPlansTitle = "Select one or more vesking plans.";
constexpr const char *kStripHelp = "Select one or more items.";
// AT-SPI's state bits.
constexpr int kStateChecked = 4;
constexpr int kStateFocused = 12;
constexpr int kStateShowing = 25;
constexpr int kStateVisible = 30;
// Screen coordinates.
constexpr uint kScreen = 0;

// One element on the accessibility bus: its owner and object path.
struct Element
{
    QString service;
    QString path;
    bool operator==(const Element &other) const
    {
        return service == other.service && path == other.path;
    }
};

std::ostream &operator<<(std::ostream &out, const Element &e)
{
    return out << e.service.toStdString() << e.path.toStdString();
}

Element readReference(const QDBusArgument &arg)
{
    Element e;
    QDBusObjectPath path;
    arg.beginStructure();
    arg >> e.service >> path;
    arg.endStructure();
    e.path = path.path();
    return e;
}

// A screen reader's calls to the program's elements.
class Reader
{
public:
    explicit Reader(QDBusConnection bus)
        : m_bus(std::move(bus))
    {}

    QDBusMessage call(const Element &e,
                      const char *interface,
                      const char *method,
                      const QVariantList &arguments = {}) const
    {
        QDBusMessage message = QDBusMessage::createMethodCall(
            e.service, e.path, QString("org.a11y.atspi.") + interface, method);
        message.setArguments(arguments);
        QDBusMessage reply = m_bus.call(message, QDBus::Block, 20000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << interface << "." << method << " of " << e << ": "
            << reply.errorMessage().toStdString();
        return reply;
    }
    QVariant first(const QDBusMessage &reply) const
    {
        return reply.arguments().isEmpty() ? QVariant() : reply.arguments().front();
    }
    QVariant property(const Element &e, const char *name) const
    {
        QDBusMessage message = QDBusMessage::createMethodCall(
            e.service, e.path, "org.freedesktop.DBus.Properties", "Get");
        message << QString("org.a11y.atspi.Accessible") << QString(name);
        QDBusMessage reply = m_bus.call(message, QDBus::Block, 20000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << name << " of " << e << ": " << reply.errorMessage().toStdString();
        return reply.arguments().isEmpty()
                   ? QVariant()
                   : reply.arguments().front().value<QDBusVariant>().variant();
    }
    QString name(const Element &e) const { return property(e, "Name").toString(); }
    QString description(const Element &e) const { return property(e, "Description").toString(); }
    int childCount(const Element &e) const { return property(e, "ChildCount").toInt(); }
    QString roleName(const Element &e) const
    {
        return first(call(e, "Accessible", "GetRoleName")).toString();
    }
    int indexInParent(const Element &e) const
    {
        return first(call(e, "Accessible", "GetIndexInParent")).toInt();
    }
    std::vector<Element> children(const Element &e) const
    {
        std::vector<Element> out;
        const QDBusArgument arg
            = first(call(e, "Accessible", "GetChildren")).value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd())
            out.push_back(readReference(arg));
        arg.endArray();
        return out;
    }
    bool hasState(const Element &e, int state) const
    {
        const QDBusArgument arg = first(call(e, "Accessible", "GetState")).value<QDBusArgument>();
        std::vector<uint> words;
        arg.beginArray();
        while (!arg.atEnd()) {
            uint word = 0;
            arg >> word;
            words.push_back(word);
        }
        arg.endArray();
        const size_t word = size_t(state) / 32;
        return word < words.size() && (words[word] >> (state % 32)) & 1u;
    }
    QRect extents(const Element &e) const
    {
        const QDBusArgument arg
            = first(call(e, "Component", "GetExtents", {QVariant::fromValue(kScreen)}))
                  .value<QDBusArgument>();
        int x = 0, y = 0, w = 0, h = 0;
        arg.beginStructure();
        arg >> x >> y >> w >> h;
        arg.endStructure();
        return QRect(x, y, w, h);
    }
    std::optional<Element> at(const Element &e, const QPoint &point) const
    {
        const QDBusMessage reply = call(e,
                                        "Component",
                                        "GetAccessibleAtPoint",
                                        {QVariant::fromValue(point.x()),
                                         QVariant::fromValue(point.y()),
                                         QVariant::fromValue(kScreen)});
        const Element hit = readReference(first(reply).value<QDBusArgument>());
        if (hit.path == "/org/a11y/atspi/null")
            return std::nullopt;
        return hit;
    }
    QStringList actions(const Element &e) const
    {
        QStringList names;
        const QDBusArgument arg = first(call(e, "Action", "GetActions")).value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            QString name, description, keys;
            arg.beginStructure();
            arg >> name >> description >> keys;
            arg.endStructure();
            names << name;
        }
        arg.endArray();
        return names;
    }
    bool doAction(const Element &e, int index) const
    {
        return first(call(e, "Action", "DoAction", {QVariant::fromValue(index)})).toBool();
    }

    // The first element, breadth first below `root`, named `name` (with
    // `description`: so described).
    std::optional<Element>
    find(const Element &root, const QString &wanted, bool byDescription = false) const
    {
        std::vector<Element> level{root};
        for (int depth = 0; depth < 40 && !level.empty(); ++depth) {
            std::vector<Element> next;
            for (const Element &e : level) {
                if ((byDescription ? description(e) : name(e)) == wanted)
                    return e;
                for (const Element &child : children(e))
                    next.push_back(child);
            }
            level = std::move(next);
        }
        return std::nullopt;
    }

    std::optional<Element> findByDescription(const Element &root, const QString &wanted) const
    {
        return find(root, wanted, true);
    }

private:
    QDBusConnection m_bus;
};

// Reads one line of the program's answers; empty at its end.
std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

class RSPlansOverAtSpi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *program : {"Xvfb", "dbus-daemon"})
            KR_REQUIRE_PROGRAM(program);
        for (const char *path :
             {"/usr/libexec/at-spi-bus-launcher", "/usr/libexec/at-spi2-registryd"})
            if (!std::filesystem::exists(path))
                GTEST_SKIP() << "at-spi2-core is not installed (" << path << ")";
        ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
        // A program that ended early makes a write fail, not the test.
        std::signal(SIGPIPE, SIG_IGN);
        x = std::make_unique<kr::test::XServer>();
        ASSERT_FALSE(x->display().empty()) << "no X server";
        // The session's bus; the accessibility bus it starts on demand keeps
        // its socket in the session's own runtime folder.
        bus = std::make_unique<kr::test::PrivateSessionBus>(std::vector<std::string>{
            "env", "XDG_RUNTIME_DIR=" + runtime.path(), "HOME=" + runtime.path()});
        ASSERT_FALSE(bus->address().empty()) << "no session bus";
        QDBusConnection session = QDBusConnection::connectToBus(
            QString::fromStdString(bus->address()), "rs-a11y-session");
        ASSERT_TRUE(session.isConnected());
        QDBusMessage ask = QDBusMessage::createMethodCall(
            "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
        QDBusMessage address = session.call(ask, QDBus::Block, 30000);
        ASSERT_EQ(address.type(), QDBusMessage::ReplyMessage)
            << address.errorMessage().toStdString();
        a11yAddress = address.arguments().front().toString().toStdString();
        ASSERT_FALSE(a11yAddress.empty());

        SpawnOptions options;
        options.argv = {KR_RECOVERSPACE_A11Y, settings.path()};
        std::vector<std::string> environment = childEnvironment();
        const std::vector<std::string> extra{"DISPLAY=" + x->display(),
                                             "QT_QPA_PLATFORM=xcb",
                                             "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                                             std::string("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"),
                                             "XDG_RUNTIME_DIR=" + runtime.path(),
                                             "XDG_CONFIG_HOME=" + settings.path(),
                                             std::string("QT_ENABLE_HIGHDPI_SCALING=0"),
                                             std::string("QT_SCALE_FACTOR=1"),
                                             // The window system's libraries keep
                                             // memory until the end.
                                             std::string("ASAN_OPTIONS=detect_leaks=0")};
        for (const std::string &entry : extra)
            environment.push_back(entry);
        options.environment = environment;
        options.stdinMode = ChildIo::Pipe;
        options.stdoutMode = ChildIo::Pipe;
        auto child = spawnProcess(options);
        ASSERT_TRUE(child.ok()) << child.error().describe();
        program = child->pid;
        toProgram = std::move(child->stdinFd);
        fromProgram = std::move(child->stdoutFd);
        ASSERT_EQ(readLine(fromProgram.get()), "shown");

        a11y = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(a11yAddress), "rs-a11y"));
        ASSERT_TRUE(a11y->isConnected());
        reader = std::make_unique<Reader>(*a11y);
        // The program's connection on the accessibility bus: the one its
        // process holds.
        QDBusMessage list = QDBusMessage::createMethodCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames");
        const QStringList names = a11y->call(list).arguments().front().toStringList();
        for (const QString &name : names) {
            if (!name.startsWith(':'))
                continue;
            QDBusMessage pid = QDBusMessage::createMethodCall("org.freedesktop.DBus",
                                                              "/org/freedesktop/DBus",
                                                              "org.freedesktop.DBus",
                                                              "GetConnectionUnixProcessID");
            pid << name;
            const QDBusMessage reply = a11y->call(pid);
            if (reply.type() == QDBusMessage::ReplyMessage
                && reply.arguments().front().toUInt() == uint(program))
                root = Element{name, "/org/a11y/atspi/accessible/root"};
        }
        ASSERT_FALSE(root.service.isEmpty()) << "the program is not on the accessibility bus";
    }

    void TearDown() override
    {
        reader.reset();
        if (a11y) {
            QDBusConnection::disconnectFromBus("rs-a11y");
            a11y.reset();
        }
        QDBusConnection::disconnectFromBus("rs-a11y-session");
        if (program > 0) {
            // A program stuck in a request is ended.
            auto handle = openProcessHandle(program);
            tell("quit");
            toProgram.reset();
            if (handle) {
                pollfd ended{handle->get(), POLLIN, 0};
                if (::poll(&ended, 1, 30'000) != 1) {
                    ADD_FAILURE() << "the program did not end";
                    ::kill(program, SIGKILL);
                }
            }
            EXPECT_TRUE(waitForExit(program).ok());
        }
        bus.reset();
        x.reset();
    }

    // Sends a command to the program and waits for its answer.
    std::string tell(const std::string &command)
    {
        const std::string line = command + "\n";
        if (::write(toProgram.get(), line.data(), line.size()) != ssize_t(line.size()))
            return {};
        return command == "quit" ? std::string() : readLine(fromProgram.get());
    }

    kr::test::TempDir runtime, settings;
    std::unique_ptr<kr::test::XServer> x;
    std::unique_ptr<kr::test::PrivateSessionBus> bus;
    std::string a11yAddress;
    pid_t program = -1;
    UniqueFd toProgram, fromProgram;
    std::unique_ptr<QDBusConnection> a11y;
    std::unique_ptr<Reader> reader;
    Element root;
};

// The plans box is one group titled with what to do, whose children are
// the rows shown, each one element: the plan's checkbox with the plan's name
// as its title and what it looks for as its description. A point over a row
// is that row; its actions are the checkbox's.
TEST_F(RSPlansOverAtSpi, ThePlansBoxIsAGroupOfOneElementPerShownPlan)
{
    const std::optional<Element> plans = reader->find(root, kPlansTitle);
    ASSERT_TRUE(plans) << "no element titled \"" << kPlansTitle << "\"";
    // A group: the bridge names Qt's grouping role "panel" (a plain view
    // would be a "filler").
    EXPECT_EQ(reader->roleName(*plans), "panel");
    EXPECT_NE(reader->description(*plans), kPlansTitle) << "the title is no description";

    // The experts' plan is hidden: five rows, in the tabs' order.
    const QStringList shown{"Large Files",
                            "Duplicate Files",
                            "Unused Localizations",
                            "Universal Binaries",
                            "Cache/Temporary Items"};
    EXPECT_EQ(reader->childCount(*plans), int(shown.size()));
    const std::vector<Element> rows = reader->children(*plans);
    ASSERT_EQ(rows.size(), size_t(shown.size()));
    const QRect box = reader->extents(*plans);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Element &row = rows[i];
        SCOPED_TRACE(shown[int(i)].toStdString());
        EXPECT_EQ(reader->name(row), shown[int(i)]);
        EXPECT_EQ(reader->roleName(row), "check box");
        EXPECT_FALSE(reader->description(row).isEmpty()) << "what the plan looks for";
        EXPECT_EQ(reader->childCount(row), 0) << "one element, not its parts";
        EXPECT_TRUE(reader->children(row).empty());
        EXPECT_EQ(reader->indexInParent(row), int(i));
        EXPECT_TRUE(reader->hasState(row, kStateVisible));
        EXPECT_TRUE(reader->hasState(row, kStateShowing));
        EXPECT_FALSE(reader->hasState(row, kStateFocused));
        // Plans 0 and 1 are on until the user changes them.
        EXPECT_EQ(reader->hasState(row, kStateChecked), i < 2);
        // A point over the row is the row, not a part of it.
        const QRect frame = reader->extents(row);
        ASSERT_TRUE(box.contains(frame)) << "row outside the box";
        for (const QPoint &point :
             {frame.center(), frame.topLeft() + QPoint(3, 3), frame.bottomRight() - QPoint(3, 3)})
            EXPECT_EQ(reader->at(*plans, point), std::optional<Element>(row));
    }
    // Between the rows and in the border: the box itself.
    EXPECT_EQ(reader->at(*plans, box.topLeft()), std::nullopt);

    // The row's action is the checkbox's: it switches the plan.
    const Element &cache = rows[4];
    const QStringList actions = reader->actions(cache);
    ASSERT_FALSE(actions.isEmpty());
    const int toggle = int(actions.indexOf("Toggle")) >= 0 ? int(actions.indexOf("Toggle"))
                                                           : int(actions.indexOf("Press"));
    ASSERT_GE(toggle, 0) << actions.join(',').toStdString();
    EXPECT_TRUE(reader->doAction(cache, toggle));
    EXPECT_TRUE(reader->hasState(cache, kStateChecked));
    EXPECT_TRUE(reader->doAction(cache, toggle));
    EXPECT_FALSE(reader->hasState(cache, kStateChecked));
}

// The experts' plan comes and goes with the experts' tools; while hidden it
// is no child and never hit.
TEST_F(RSPlansOverAtSpi, TheExpertsPlanIsAChildOnlyWhileShown)
{
    const std::optional<Element> plans = reader->find(root, kPlansTitle);
    ASSERT_TRUE(plans) << "no element titled \"" << kPlansTitle << "\"";
    ASSERT_EQ(tell("expert on"), "ok");
    std::vector<Element> rows = reader->children(*plans);
    ASSERT_EQ(rows.size(), 6u);
    const Element expert = rows[5];
    EXPECT_EQ(reader->name(expert), "Experts Only: Orphaned Files");
    EXPECT_EQ(reader->indexInParent(expert), 5);
    const QRect where = reader->extents(expert);
    EXPECT_EQ(reader->at(*plans, where.center()), std::optional<Element>(expert));

    ASSERT_EQ(tell("expert off"), "ok");
    rows = reader->children(*plans);
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_EQ(reader->childCount(*plans), 5);
    for (const Element &row : rows)
        EXPECT_NE(reader->name(row), "Experts Only: Orphaned Files");
    // The rows shown spread over the box again: the place the experts' row
    // had is another row's or the box's, never the hidden row's.
    const std::optional<Element> hit = reader->at(*plans, where.center());
    EXPECT_NE(hit, std::optional<Element>(expert));
}

} // namespace
} // namespace kr::app::test

namespace kr::app::test {
namespace {

// After a search, the plan tabs with their results: a point over a tab is
// that tab's button; a point elsewhere in the strip (over the results) is
// answered at once, by the strip itself.
TEST_F(RSPlansOverAtSpi, ThePlanTabsAnswerAPointBesideTheTabs)
{
    kr::test::TempDir folder;
    const std::string big = folder.file("big.iso");
    {
        UniqueFd file(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file);
        ASSERT_EQ(::ftruncate(file.get(), 12'000'000), 0);
    }
    const time_t when = ::time(nullptr) - 60 * 86400;
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
    ASSERT_EQ(tell("search " + folder.path()), "ok");
    const std::optional<Element> strip = reader->findByDescription(root, kStripHelp);
    ASSERT_TRUE(strip) << "no plan tabs";
    const QRect frame = reader->extents(*strip);
    ASSERT_FALSE(frame.isEmpty());
    // Below the tabs, over the results.
    const std::optional<Element> beside = reader->at(*strip, frame.center());
    EXPECT_TRUE(!beside || *beside == *strip);
}

} // namespace
} // namespace kr::app::test
