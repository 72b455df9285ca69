#pragma once

// The weekly anonymous usage statistics: a profile of the machine and of
// the application, posted to the maker's statistics page
// ("/resources/stats/appstats.php") at most once a calendar week. The date
// of the last post that got a reply is "QMASLast" in the application's
// settings; a check is due from the start of the seventh day after it (in
// the local calendar, so a clock change does not move it), and at once
// when nothing was ever sent. Nothing is sent while the settings are not
// set here, when the service's host cannot be reached, or over anything
// but verified HTTPS (the uploader's rule).
//
// The application sets the environment once at start (its settings; tests
// hand in a clock, a delay, a reachability answer and a machine tree).

#include "app/web/uploader.h"
#include "platform/dates.h"

#include <QLocale>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr {
class Defaults;
}

namespace kr::app {

inline constexpr const char *kQMASLastKey = "QMASLast";
inline constexpr const char *kQMAppStatsPath = "/resources/stats/appstats.php";
inline constexpr const char *kQMNoAnonymousID = "00000000-0000-0000-C000-000000000046";

// The calendar a check uses: the local time zone and the system's locale,
// made on the main thread (with the number of screens, counted there too).
struct QMStatsCalendar
{
    QLocale locale = QLocale::system();
    int screens = 0;
};

struct AppStatsEnvironment
{
    // The application's domain: "QMASLast" and "QMServiceURL".
    std::shared_ptr<Defaults> settings;
    std::function<SystemTime()> now;
    std::function<bool(const QUrl &)> reachable; // kr::connectionPossible
    // Runs the block after that many seconds, off the main thread (by
    // default: a timer on the main loop, then the background global queue).
    std::function<void(double, std::function<void()>)> schedule;
    // The screens; the main thread asks (default: the GUI's screen list).
    std::function<int()> screenCount;
    // Machine facts and devices below this folder ("" the machine itself).
    std::string machineRoot;
};

// Replaces the environment; unset members keep their defaults.
void setAppStatsEnvironment(AppStatsEnvironment environment);
AppStatsEnvironment appStatsEnvironment();

// 5 seconds later, in the background, runs QMAppStatsSendIfDue.
void QMAppStatsSchedule();
// The weekly check, then the post when due. Blocks for the host look-up;
// call it off the main thread (the post itself starts on the main loop).
void QMAppStatsSendIfDue();
// The profile: the form's fields in their fixed order.
UploadForm QMAppStatsCopyProfile(const QMStatsCalendar &calendar);

// When the next post is due after one at `last` (none: never sent).
SystemTime appStatsDueDate(std::optional<SystemTime> last);

} // namespace kr::app
