#pragma once

// Small operations on the window-system types that the front ends share:
// alert boxes with a completion handler, rounded-rectangle paths with a
// choice of corners, colours darkened and lightened without clamping,
// menu-item handlers, whether another program runs, the user's login items,
// text measurement, an upper-case text validator, named value transformers
// and two geometry helpers.
//
// Threads: main thread, except the workspace and login-item functions, the
// value transformers and the geometry helpers, which any thread may use.

#include "platform/error.h"
#include "platform/value.h"
#include "uikit/style.h"

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QValidator>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMessageBox;
class QWidget;

namespace kr {

class AttributedString;

// --- Alerts ---------------------------------------------------------------

// Shows `box` window-modal on `window`; when it ends, `handler` is called
// with its result code (what QMessageBox::result() holds) inside a guard
// that logs what it throws. The box deletes itself afterwards.
void beginSheetForWindow(QMessageBox *box, QWidget *window, std::function<void(int)> handler);

// --- Drawing ----------------------------------------------------------------

// The corners of a rounded rectangle, by their coordinates in the path's own
// (y-up) space.
enum RoundedCorner : unsigned {
    RoundedCornerMinXMaxY = 2,
    RoundedCornerMaxXMaxY = 4,
    RoundedCornerMinXMinY = 8,
    RoundedCornerMaxXMinY = 16,
    RoundedCornerAll = 30,
};

// A closed path around `rect` whose corners in `corners` are rounded with
// `radius`; 0 gives the plain rectangle.
QPainterPath bezierPathWithRoundedRect(const QRectF &rect, double radius, unsigned corners);
QPainterPath bezierPathWithRoundedRect(const QRectF &rect, double radius);

// The colour with `amount` taken off red, green and blue, not clamped (the
// result may leave 0..1); alpha kept. None for a colour without an RGB form.
std::optional<QColor> darkerBy(const QColor &color, double amount);
std::optional<QColor> lighterBy(const QColor &color, double amount);
// The colour's red, green, blue and alpha as a plain RGB colour.
QColor CGColor(const QColor &color);
QColor CGColorWithCalibratedRed(double red, double green, double blue, double alpha);

ui::Gradient gradientWithStartingColor(const QColor &starting, const QColor &ending);

// A shadow's settings, for the views that draw one.
struct Shadow
{
    QPointF offset;
    double blurRadius = 0;
    QColor color;
};
Shadow shadowWithOffset(const QPointF &offset, double blurRadius, const QColor &color);

// --- Menus ------------------------------------------------------------------

// Calls `handler` with the item whenever it is triggered; an empty handler
// removes the one set before.
void setActionHandler(QAction *item, std::function<void(QAction *)> handler);
// The item's handler, or an empty one.
std::function<void(QAction *)> actionHandler(QAction *item);

// Keeps `controller` alive until `window` is closed or destroyed, then
// deletes it. Answers the controller.
QObject *managedController(QObject *controller, QWidget *window);

// --- Workspace ----------------------------------------------------------------

// Whether a process runs whose program belongs to a bundle with the
// identifier `bundleID`, or whose bundle name or executable name is `name`
// (all compared without regard to case). The bundle of a program is the
// folder above "Contents/<folder>/<program>". `procRoot` is for tests.
bool isApplicationActive(const std::string &name,
                         const std::string &bundleID,
                         const std::string &procRoot = "/proc");
// The programs running now, other than this process, one entry per path in
// the order of paths: a bundled program as its bundle (as above) with the
// bundle's identifier, any other by its executable's path. `procRoot` is
// for tests.
struct RunningApplication
{
    std::string path;
    std::string bundleIdentifier; // empty for a program outside a bundle
};
std::vector<RunningApplication> runningApplications(const std::string &procRoot = "/proc");
// No file manager is singled out on Linux: always false.
bool isWorkspaceActive();

// The user's login items: XDG autostart entries
// ($XDG_CONFIG_HOME/autostart/*.desktop, else ~/.config/autostart). An
// entry's display name is its "Name=", its URL the program of its "Exec=".
struct LoginItem
{
    std::string file; // the entry's path
    std::string name;
    std::string url;
};
std::string autostartFolder();
// The first entry whose name equals `name` (ignoring case), or failing
// that whose program is `url`.
std::optional<LoginItem> loginItemExists(const std::string &name, const std::string &url);
// Adds an entry starting `url`, named after its file name; false when it
// cannot be written.
bool addToLoginItems(const std::string &url);
// Removes the entry loginItemExists finds; true when one was removed.
bool removeFromLoginItems(const std::string &url, const std::string &name);

// --- Text measurement ---------------------------------------------------------

// The size of `text` in `font` laid out at `width` (unlimited height), with
// a line padding of 2 on each side, as the layout's used rectangle.
QSizeF sizeForWidth(const QString &text, const QFont &font, double width);
double heightForWidth(const QString &text, const QFont &font, double width);
// The default line height of `font`.
double lineHeight(const QFont &font);
// The line height of the process name written in `font`.
double lineHeightWithAttributes(const QFont &font);
// Sets a text field's height to the height of its text at its width,
// keeping its top edge in place.
void sizeToWidth(QWidget *field, const QString &text);

// --- Formatter ------------------------------------------------------------------

// Lets a field hold upper case only: a lower-case text is offered in upper
// case instead.
class QMUppercaseStringFormatter : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;
};

// --- Value transformers ---------------------------------------------------------

class ValueTransformer
{
public:
    virtual ~ValueTransformer() = default;
    virtual bool allowsReverseTransformation() const = 0;
    virtual Value transformedValue(const Value &value) const = 0;
    // The value itself when reversing is not allowed.
    virtual Value reverseTransformedValue(const Value &value) const { return value; }
};

// The transformer registered under `name` ("KRDateToString",
// "KRArrayToCSV"), or null.
const ValueTransformer *valueTransformerForName(const std::string &name);
void setValueTransformer(const std::string &name, std::shared_ptr<ValueTransformer> transformer);

// --- Geometry -------------------------------------------------------------------

// `size` scaled by one factor so that it fits `target`, each side rounded
// to the nearest whole number; `size` itself when both are equal.
QSizeF QMSizeScaledToFit(const QSizeF &size, const QSizeF &target);
// A rectangle of `size` centred in `rect` (offsets rounded down); with
// `shrink`, a size too wide or too tall is first scaled to fit.
QRectF QMRectCenteredInRect(const QSizeF &size, bool shrink, const QRectF &rect);

} // namespace kr
