/*
 * Holds independent helpers for the GUI: alert sheets, colors, menu handlers, running programs,
 * login items, text measurement, value transformers and geometry. Two of them keep state: a menu
 * item's handler lives in a child object of its QAction, and the transformers sit in one
 * process-wide map behind a mutex. Running programs are read from the process folder the caller
 * names, and login items from the .desktop files of the autostart folder, anew at each call.
 */
#include "framework/gui/extensions.h"

#include "framework/application.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "uikit/drawinghelpers.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QMessageBox>
#include <QPointer>
#include <QTextLayout>
#include <QTextOption>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include <dirent.h>
#include <unistd.h>

namespace kr {

namespace {

// The cast matters because tolower is undefined for negative char values. It works byte by byte,
// so multi-byte letters are not folded as characters.
std::string lower(std::string text)
{
    for (auto &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

constexpr const char *kHandlerProperty = "kMenuItemHandlerBlock";

// The handler kept with a menu item, and the connection that calls it.
class MenuItemHandler : public QObject
{
public:
    // Being a child of the item, the object is destroyed with it. The object name is what
    // handlerOf() searches for.
    MenuItemHandler(QAction *item, std::function<void(QAction *)> handler)
        : QObject(item)
        , m_handler(std::move(handler))
    {
        setObjectName(QString::fromLatin1(kHandlerProperty));
        m_connection = connect(item, &QAction::triggered, this, [this, item] {
            auto handler = m_handler; // the handler may replace itself
            handler(item);
        });
    }
    ~MenuItemHandler() override { disconnect(m_connection); }
    const std::function<void(QAction *)> &handler() const { return m_handler; }

private:
    std::function<void(QAction *)> m_handler;
    QMetaObject::Connection m_connection;
};

// The class has no meta-object of its own, so the name alone tells it from the item's other
// children. No other direct child may carry that name.
MenuItemHandler *handlerOf(QAction *item)
{
    return item ? item->findChild<MenuItemHandler *>(QString::fromLatin1(kHandlerProperty),
                                                     Qt::FindDirectChildrenOnly)
                : nullptr;
}

// --- Running programs ---------------------------------------------------------

std::string readLink(const std::string &path)
{
    char buf[4096];
    // readlink does not end the text with a zero, so the length comes from its result. A failure
    // gives an empty string, which callers take as no program.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string lastComponent(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The bundle folder of an executable at <bundle>/Contents/<folder>/<name>.
std::string bundleOf(const std::string &executable)
{
    auto up = [](const std::string &p) {
        const auto slash = p.rfind('/');
        return slash == std::string::npos || slash == 0 ? std::string() : p.substr(0, slash);
    };
    // For "/opt/K.app/Contents/bin/k" two steps up give "/opt/K.app/Contents", and one more the
    // bundle "/opt/K.app". For "/usr/bin/cat" they give "/usr", which is not "Contents", so the
    // answer is empty.
    const std::string contents = up(up(executable));
    if (lastComponent(contents) != "Contents")
        return {};
    return up(contents);
}

struct BundleFacts
{
    std::string identifier;
    std::string name;
};

// A missing or unreadable Info.plist leaves both fields empty, so callers must not let an empty
// search term match them.
BundleFacts bundleFacts(const std::string &bundle)
{
    BundleFacts facts;
    auto text = readFileText(bundle + "/Contents/Info.plist");
    if (!text)
        return facts;
    auto info = decodePlist(*text);
    if (!info || !info->isDictionary())
        return facts;
    const auto &dict = info->asDictionary();
    if (auto it = dict.find("CFBundleIdentifier"); it != dict.end())
        facts.identifier = it->second.asString();
    if (auto it = dict.find("CFBundleName"); it != dict.end())
        facts.name = it->second.asString();
    return facts;
}

// --- Autostart entries ----------------------------------------------------------

std::vector<LoginItem> loginItems()
{
    // Reads the entries in file-name order, which decides which of several matching items
    // loginItemExists() finds first.
    std::vector<LoginItem> items;
    const QDir dir(QString::fromStdString(autostartFolder()));
    const auto files = dir.entryInfoList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name);
    for (const QFileInfo &file : files) {
        auto text = readFileText(file.absoluteFilePath().toStdString());
        if (!text)
            continue;
        LoginItem item;
        item.file = file.absoluteFilePath().toStdString();
        bool inEntry = false;
        size_t start = 0;
        // A last line without a newline sets the end to the text's size, and the start then passes
        // it, which ends the loop.
        while (start <= text->size()) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos)
                end = text->size();
            const std::string line = text->substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line[0] == '[') {
                // Other groups, such as those for extra actions, can have their own Name and Exec,
                // which must not replace the entry's.
                inEntry = line == "[Desktop Entry]";
                continue;
            }
            if (!inEntry)
                continue;
            // The prefix includes the equals sign, so translated keys such as "Name[de]=" are not
            // taken. If the key is repeated, the last one wins.
            if (line.rfind("Name=", 0) == 0)
                item.name = line.substr(5);
            else if (line.rfind("Exec=", 0) == 0) {
                // The program is the first word (quoted or not).
                std::string exec = line.substr(5);
                if (!exec.empty() && exec[0] == '"') {
                    const auto close = exec.find('"', 1);
                    // For "/opt/a b" in quotes the closing quote is at index 9, so 8 characters
                    // are taken from index 1. Without a closing quote the rest of the line is
                    // taken.
                    item.url = exec.substr(
                        1, close == std::string::npos ? std::string::npos : close - 1);
                } else {
                    item.url = exec.substr(0, exec.find(' '));
                }
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

// --- Value transformers ---------------------------------------------------------

std::string describe(const Value &value)
{
    switch (value.type()) {
    case Value::Type::Null:
        return "(null)";
    case Value::Type::String:
        return value.asString();
    case Value::Type::Date: {
        // "2001-01-01 00:00:00 +0000"
        const auto seconds = std::time_t(std::floor(value.toDate().unixTime()));
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
        return buf;
    }
    default:
        break;
    }
    // The remaining types are written as an XML property list, or as an empty string if that
    // cannot be encoded.
    auto xml = encodeXmlPlist(value);
    return xml ? *xml : std::string();
}

class DateToString : public ValueTransformer
{
public:
    bool allowsReverseTransformation() const override { return false; }
    Value transformedValue(const Value &value) const override { return describe(value); }
};

class ArrayToCSV : public ValueTransformer
{
public:
    bool allowsReverseTransformation() const override { return true; }
    Value transformedValue(const Value &value) const override
    {
        if (!value.isArray())
            return std::string();
        std::string text;
        bool first = true;
        for (const Value &item : value.asArray()) {
            // One element of another type empties the whole result; no partial list is returned.
            if (!item.isString() && !item.isNumber())
                return std::string();
            text += first ? "" : ",";
            text += item.isString() ? item.asString() : describe(item);
            first = false;
        }
        return text;
    }
    Value reverseTransformedValue(const Value &value) const override
    {
        Value::Array items;
        if (!value.isString())
            return items;
        const std::string &text = value.asString();
        size_t start = 0;
        for (;;) {
            const size_t comma = text.find(',', start);
            // Without a further comma the count is larger than what remains, and substr stops at
            // the end. "a,,b" gives "a", "" and "b"; an empty text gives one empty string.
            items.emplace_back(text.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        return items;
    }
};

// Guards the map below, which both valueTransformerForName() and setValueTransformer() reach from
// any thread.
std::mutex g_transformerMutex;
std::map<std::string, std::shared_ptr<ValueTransformer>> &transformers()
{
    // Filled with the built-in transformers on first use and never deleted, so lookups still work
    // while the process exits.
    static auto *map = new std::map<std::string, std::shared_ptr<ValueTransformer>>{
        {"KRDateToString", std::make_shared<DateToString>()},
        {"KRArrayToCSV", std::make_shared<ArrayToCSV>()},
    };
    return *map;
}

} // namespace

// --- Alerts -------------------------------------------------------------------

void beginSheetForWindow(QMessageBox *box, QWidget *window, std::function<void(int)> handler)
{
    if (!box)
        return;
    // The flags are passed along because setParent without them clears the window type, and the
    // box would become a plain child inside the window.
    if (window && box->parentWidget() != window)
        box->setParent(window, box->windowFlags());
    box->setWindowModality(Qt::WindowModal);
    // The box deletes itself once closed, so the caller must not touch it after the handler has
    // run.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QDialog::finished, box, [handler](int result) {
        if (!handler)
            return;
        // Exceptions must not pass through Qt's signal delivery, so a throwing handler is logged
        // and stops here.
        try {
            handler(result);
        } catch (...) {
            QMLogCaughtException(nullptr, 1121);
        }
    });
    // Returns at once; the result reaches the handler through the finished signal.
    box->open();
}

// --- Drawing ----------------------------------------------------------------

QPainterPath bezierPathWithRoundedRect(const QRectF &rect, double radius, unsigned corners)
{
    return ui::RoundRectAdditions::bezierPathWithRoundRectInRect(rect, float(radius), corners);
}

QPainterPath bezierPathWithRoundedRect(const QRectF &rect, double radius)
{
    return bezierPathWithRoundedRect(rect, radius, RoundedCornerAll);
}

std::optional<QColor> darkerBy(const QColor &color, double amount)
{
    if (!color.isValid())
        return std::nullopt;
    // An extended color is used as it is, because converting it to plain RGB would clamp
    // components outside 0 to 1.
    const QColor rgb = color.spec() == QColor::ExtendedRgb ? color : color.toRgb();
    if (!rgb.isValid())
        return std::nullopt;
    return QColor::fromRgbF(float(rgb.redF() - amount),
                            float(rgb.greenF() - amount),
                            float(rgb.blueF() - amount),
                            rgb.alphaF());
}

QColor CGColor(const QColor &color)
{
    return color.toRgb();
}

QColor CGColorWithCalibratedRed(double red, double green, double blue, double alpha)
{
    return QColor::fromRgbF(static_cast<float>(red),
                            static_cast<float>(green),
                            static_cast<float>(blue),
                            static_cast<float>(alpha));
}

ui::Gradient gradientWithStartingColor(const QColor &starting, const QColor &ending)
{
    return ui::Gradient::gradientWithBeginningColor(starting, ending);
}

Shadow shadowWithOffset(const QPointF &offset, double blurRadius, const QColor &color)
{
    return Shadow{offset, blurRadius, color};
}

std::optional<QColor> lighterBy(const QColor &color, double amount)
{
    // A negative amount adds to each component, so the rules of darkerBy() hold here too.
    return darkerBy(color, -amount);
}

// --- Menus ------------------------------------------------------------------

void setActionHandler(QAction *item, std::function<void(QAction *)> handler)
{
    if (!item)
        return;
    // The old handler goes first, so an item has at most one. An empty handler therefore just
    // removes what was set, and a new one is owned by the item.
    delete handlerOf(item);
    if (handler)
        new MenuItemHandler(item, std::move(handler));
}

std::function<void(QAction *)> actionHandler(QAction *item)
{
    MenuItemHandler *keeper = handlerOf(item);
    return keeper ? keeper->handler() : std::function<void(QAction *)>();
}

QObject *managedController(QObject *controller, QWidget *window)
{
    if (!controller || !window)
        return controller;
    // The controller may be destroyed before its window; the guarded pointer then reads null and
    // nothing is deleted twice.
    QPointer<QObject> guard(controller);
    // A closed window deletes itself only with WA_DeleteOnClose; the
    // controller goes with the window's destruction or its close.
    window->setAttribute(Qt::WA_DeleteOnClose);
    // deleteLater puts the deletion off until the event loop, so the controller does not vanish in
    // the middle of the window's destruction.
    QObject::connect(window, &QObject::destroyed, [guard] {
        if (guard)
            guard->deleteLater();
    });
    return controller;
}

// --- Workspace ----------------------------------------------------------------

bool isApplicationActive(const std::string &name,
                         const std::string &bundleID,
                         const std::string &procRoot)
{
    // An empty name or identifier matches nothing; with both empty the answer is false.
    // Comparisons ignore case.
    const std::string wantName = lower(name);
    const std::string wantID = lower(bundleID);
    const pid_t self = ::getpid();
    DIR *dir = ::opendir(procRoot.c_str());
    if (!dir)
        return false;
    // Remembers each bundle's facts during this scan, so a program with many processes has its
    // Info.plist read once.
    std::map<std::string, BundleFacts> seen;
    bool found = false;
    while (!found) {
        dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only entries that are a number from start to end are processes. This one is left out, so
        // a program does not find itself.
        if (!end || *end || pid <= 0 || pid == self)
            continue;
        const std::string exe = readLink(procRoot + "/" + entry->d_name + "/exe");
        // The link cannot be read for kernel threads or for processes this user may not inspect;
        // both are skipped.
        if (exe.empty())
            continue;
        // The executable's name is checked first because it needs no file to be read.
        if (!wantName.empty() && lower(lastComponent(exe)) == wantName) {
            found = true;
            break;
        }
        const std::string bundle = bundleOf(exe);
        if (bundle.empty())
            continue;
        auto it = seen.find(bundle);
        if (it == seen.end())
            it = seen.emplace(bundle, bundleFacts(bundle)).first;
        const BundleFacts &facts = it->second;
        if ((!wantID.empty() && lower(facts.identifier) == wantID)
            || (!wantName.empty() && lower(facts.name) == wantName))
            found = true;
    }
    ::closedir(dir);
    return found;
}

std::vector<RunningApplication> runningApplications(const std::string &procRoot)
{
    // Keyed by path, so several processes of one program give one entry and the result is sorted
    // by path.
    std::map<std::string, std::string> programs; // path -> bundle identifier
    const pid_t self = ::getpid();
    DIR *dir = ::opendir(procRoot.c_str());
    if (!dir)
        return {};
    while (dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (!end || *end || pid <= 0 || pid == self)
            continue;
        // Kernel threads have no program.
        const std::string exe = readLink(procRoot + "/" + entry->d_name + "/exe");
        if (exe.empty())
            continue;
        const std::string bundle = bundleOf(exe);
        // A bundled program is listed by its bundle folder, another by its executable with an
        // empty identifier.
        const std::string &path = bundle.empty() ? exe : bundle;
        if (!programs.count(path))
            programs.emplace(path, bundle.empty() ? std::string() : bundleFacts(bundle).identifier);
    }
    ::closedir(dir);
    std::vector<RunningApplication> apps;
    for (auto &[path, identifier] : programs)
        apps.push_back({path, identifier});
    return apps;
}

bool isWorkspaceActive()
{
    return false;
}

std::string autostartFolder()
{
    // A relative or empty value counts as unset, and the folder under HOME is used instead.
    if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::string(config) + "/autostart";
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/autostart";
}

std::optional<LoginItem> loginItemExists(const std::string &name, const std::string &url)
{
    // The name is tried over the whole list before the path, so a name match in a later file wins
    // over a path match in an earlier one. Names ignore case; paths must be equal.
    const auto items = loginItems();
    for (const auto &item : items) {
        if (!name.empty() && lower(item.name) == lower(name))
            return item;
    }
    for (const auto &item : items) {
        if (!url.empty() && item.url == url)
            return item;
    }
    return std::nullopt;
}

bool addToLoginItems(const std::string &url)
{
    // A newline would end the Exec line early and turn the rest of the path into lines of their
    // own.
    if (url.empty() || url.find('\n') != std::string::npos)
        return false;
    const std::string folder = autostartFolder();
    if (!makeDirectories(folder, 0700))
        return false;
    // The last path component is both the shown name and the file name, so adding "/opt/x/tool"
    // writes "tool.desktop", and adding it again rewrites that file.
    const std::string name = lastComponent(url);
    std::string text
        = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=\"" + url + "\"\n";
    return bool(writeFileAtomic(folder + "/" + name + ".desktop", text, 0600));
}

bool removeFromLoginItems(const std::string &url, const std::string &name)
{
    // The arguments change places here, and the name takes precedence over the path as in
    // loginItemExists(). No match, or a file that cannot be removed, gives false.
    auto item = loginItemExists(name, url);
    return item && ::unlink(item->file.c_str()) == 0;
}

// --- Text measurement ---------------------------------------------------------

QSizeF sizeForWidth(const QString &text, const QFont &font, double width)
{
    // Room kept free on both sides: a width of 100 leaves 96 for the lines, and 4 is added back to
    // the result. Widths under 4 give lines of zero width instead of negative ones.
    constexpr double padding = 2.0;
    const double lineWidth = std::max(0.0, width - 2 * padding);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    double height = 0;
    double used = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(lineWidth);
        line.setPosition(QPointF(padding, height));
        // Lines are stacked by hand, each placed at the height reached so far, so the final sum is
        // the height of the text.
        height += line.height();
        used = std::max(used, line.naturalTextWidth());
    }
    layout.endLayout();
    // An empty text still takes up one line of the font, so a field sized by it does not collapse.
    if (text.isEmpty())
        height = QFontMetricsF(font).height();
    // The width is that of the widest line plus padding, so short text gives less than the width
    // asked for.
    return QSizeF(used + 2 * padding, height);
}

double heightForWidth(const QString &text, const QFont &font, double width)
{
    return sizeForWidth(text, font, width).height();
}

double lineHeight(const QFont &font)
{
    return QFontMetricsF(font).height();
}

// The text meant here is the application's name, and only whether it is empty matters; its
// characters do not change the height.
double lineHeightWithAttributes(const QFont &font)
{
    // An empty text has no font at its start, so no line height.
    return QCoreApplication::applicationName().isEmpty() ? 0.0 : lineHeight(font);
}

void sizeToWidth(QWidget *field, const QString &text)
{
    if (!field)
        return;
    const QRect frame = field->geometry();
    const double height = heightForWidth(text, field->font(), frame.width());
    // Position and width stay as they were. The height is rounded up, 31.2 to 32, so that the last
    // line is not cut off.
    field->setGeometry(frame.x(), frame.y(), frame.width(), static_cast<int>(std::ceil(height)));
}

// --- Formatter ------------------------------------------------------------------

QValidator::State QMUppercaseStringFormatter::validate(QString &input, int &) const
{
    // Nothing is refused: the input is rewritten in place and accepted. The new text can be longer
    // than the typed one, as "ß" becomes "SS".
    const QString upper = input.toUpper();
    if (upper == input)
        return Acceptable;
    // Offer the upper-case form instead of the typed one.
    input = upper;
    return Acceptable;
}

void QMUppercaseStringFormatter::fixup(QString &input) const
{
    input = input.toUpper();
}

// --- Value transformers ---------------------------------------------------------

const ValueTransformer *valueTransformerForName(const std::string &name)
{
    // The lock covers the lookup only. The map owns the returned object, so the pointer must not
    // be used after that name is replaced or removed.
    std::lock_guard lock(g_transformerMutex);
    auto it = transformers().find(name);
    return it == transformers().end() ? nullptr : it->second.get();
}

void setValueTransformer(const std::string &name, std::shared_ptr<ValueTransformer> transformer)
{
    std::lock_guard lock(g_transformerMutex);
    // A null transformer removes the name, built-in ones included; removing an unknown name does
    // nothing.
    if (transformer)
        transformers()[name] = std::move(transformer);
    else
        transformers().erase(name);
}

// --- Geometry -------------------------------------------------------------------

QSizeF QMSizeScaledToFit(const QSizeF &size, const QSizeF &target)
{
    if (size == target)
        return size;
    // The larger ratio decides, so both sides fit: 400 by 300 into 200 by 200 gives 2 and 1.5,
    // hence 200 by 150. Smaller sizes grow: 50 by 50 into 100 by 200 gives 0.5 and 0.25, hence 100
    // by 100.
    const float ratio
        = std::max(float(size.width() / target.width()), float(size.height() / target.height()));
    return QSizeF(std::round(float(size.width()) / ratio),
                  std::round(float(size.height()) / ratio));
}

QRectF QMRectCenteredInRect(const QSizeF &size, bool shrink, const QRectF &rect)
{
    QSizeF s = size;
    // Scaling happens only when a side is too long, so a size that already fits is never enlarged.
    if (shrink && (s.width() > rect.width() || s.height() > rect.height()))
        s = QMSizeScaledToFit(s, rect.size());
    // Rounding down keeps the offset whole: 50 in a width of 101 starts at 25, not 25.5. Without
    // shrinking, 150 in 100 starts at -25 and extends evenly past both edges.
    return QRectF(rect.x() + std::floor((rect.width() - s.width()) / 2),
                  rect.y() + std::floor((rect.height() - s.height()) / 2),
                  s.width(),
                  s.height());
}

} // namespace kr
