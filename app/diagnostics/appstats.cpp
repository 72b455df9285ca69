/*
 * Decides whether the statistics are due, builds the profile and posts it. QMAppStatsSchedule
 * starts a delayed background check; QMAppStatsSendIfDue then collects locale and screens on the
 * main thread, compares the stored date with the clock, tests the host and hands the form to the
 * uploader. The reply handler stores the new date, so a post without a reply leaves the check due.
 * Clock, delay, reachability and settings come from one shared environment, which is copied under
 * a mutex and must hold settings before a check can do anything.
 */
#include "app/diagnostics/appstats.h"

#include "app/diagnostics/anonymousid.h"
#include "app/diagnostics/gpuinfo.h"
#include "app/web/serviceurl.h"
#include "framework/application.h"
#include "framework/bundleinfo.h"
#include "framework/machinefacts.h"
#include "platform/defaults.h"
#include "platform/queue.h"
#include "platform/urls.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include <sys/utsname.h>

namespace kr::app {

namespace {

// Held just while g_env is copied or replaced, so the environment's functions run without the lock
// and may themselves ask for the environment.
std::mutex g_envMutex;
AppStatsEnvironment g_env;

// Fills unset members of a copy; g_env keeps them unset. The settings get no default, and
// QMAppStatsSendIfDue stops without them.
AppStatsEnvironment withDefaults(AppStatsEnvironment env)
{
    if (!env.now)
        env.now = [] { return std::chrono::system_clock::now(); };
    if (!env.reachable)
        env.reachable
            = [](const QUrl &url) { return connectionPossible(url.toString().toStdString()); };
    if (!env.schedule)
        env.schedule = [](double seconds, std::function<void()> block) {
            QCoreApplication *app = QCoreApplication::instance();
            if (!app)
                return;
            // The timer needs a thread with an event loop, which the caller may lack, so it is
            // started from the main thread. The block then goes to the background queue because
            // the check waits for the host look-up and would otherwise hold up the main loop.
            QMetaObject::invokeMethod(
                app,
                [seconds, block = std::move(block)] {
                    QTimer::singleShot(int(seconds * 1000), QCoreApplication::instance(), [block] {
                        Queue::global(Queue::Priority::Background).async(block);
                    });
                },
                Qt::QueuedConnection);
        };
    if (!env.screenCount)
        env.screenCount = [] {
            return qobject_cast<QGuiApplication *>(QCoreApplication::instance())
                       ? int(QGuiApplication::screens().size())
                       : 0;
        };
    return env;
}

// Runs `work` on the main thread and waits for it (at once when already
// there or without an application).
template<class Work>
void onMainThread(Work &&work)
{
    // A blocking queued call to the current thread would deadlock, hence the direct call there.
    // From a worker the main loop must be running and must not be waiting for that worker, or this
    // does not return.
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, std::forward<Work>(work), Qt::BlockingQueuedConnection);
}

QString bundleString(const char *key)
{
    const auto bundle = QMBundleInfo::mainBundle();
    return bundle ? QString::fromStdString(bundle->infoString(key)) : QString();
}

// "major.minor.patch" of the running kernel's release ("6.1.0" of
// "6.1.0-18-amd64"); missing numbers count as 0.
QString kernelVersionNumbers()
{
    utsname names{};
    unsigned v[3] = {0, 0, 0};
    // sscanf stops at the first part that does not fit, and the numbers after it stay 0: "6.1-rc2"
    // gives "6.1.0", and a failed uname gives "0.0.0".
    if (::uname(&names) == 0)
        std::sscanf(names.release, "%u.%u.%u", &v[0], &v[1], &v[2]);
    return QStringLiteral("%1.%2.%3").arg(v[0]).arg(v[1]).arg(v[2]);
}

QString timeZoneAbbreviation(SystemTime when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    if (!localtime_r(&t, &tm) || !tm.tm_zone)
        return QStringLiteral("");
    return QString::fromLocal8Bit(tm.tm_zone);
}

QString text(const std::optional<QString> &value)
{
    return value.value_or(QStringLiteral(""));
}

} // namespace

void setAppStatsEnvironment(AppStatsEnvironment environment)
{
    std::lock_guard lock(g_envMutex);
    g_env = std::move(environment);
}

AppStatsEnvironment appStatsEnvironment()
{
    std::lock_guard lock(g_envMutex);
    return withDefaults(g_env);
}

// A post on 10 March at 15:30 is first taken back to 10 March 00:00, then moved to 17 March 12:00,
// and the result is 17 March 00:00. The hour of the last post therefore does not matter.
SystemTime appStatsDueDate(std::optional<SystemTime> last)
{
    if (!last)
        return SystemTime{}; // never sent: due at once
    // Noon of the seventh calendar day after, then that day's start: whole
    // days of the calendar, 23 or 25 hours around a clock change.
    const std::time_t t = std::chrono::system_clock::to_time_t(midnightOfDay(*last));
    std::tm tm{};
    localtime_r(&t, &tm);
    // mktime carries an overflowing day into the next month: 28 April plus 7 is day 35, which
    // becomes 5 May. The -1 in tm_isdst makes it work out summer time for the new date rather than
    // keep that of the old one.
    tm.tm_mday += 7;
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return midnightOfDay(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

UploadForm QMAppStatsCopyProfile(const QMStatsCalendar &calendar)
{
    const AppStatsEnvironment env = appStatsEnvironment();
    const MachineFacts facts(env.machineRoot);
    const std::vector<QMGPUEntry> gpus = QMGPUCopyInfo(env.machineRoot);
    // The largest single device counts, not the sum: cards with 4 GiB and 8 GiB report 8192 MB.
    uint64_t vram = 0;
    for (const QMGPUEntry &gpu : gpus)
        vram = std::max(vram, gpu.vram);
    const QLocale &locale = calendar.locale;
    // The C locale and an unspecified territory name no real language or country, so they are sent
    // as empty fields.
    const QString lang
        = locale.language() == QLocale::C ? QString() : QLocale::languageToCode(locale.language());
    const QString country = locale.territory() == QLocale::AnyTerritory
                                ? QString()
                                : QLocale::territoryToCode(locale.territory());
    const bool is64 = sizeof(void *) == 8;
    // The processor's own word size: the kernel's machine name.
    const QString arch = QString::fromStdString(architectureText());
    // A 32-bit build on an x86_64 kernel sends app64bit false but cpu64bit true.
    const bool cpu64 = is64 || arch.contains(QStringLiteral("64"));

    UploadForm profile;
    profile.append({"qmProduct", bundleString("CFBundleIdentifier")});
    profile.append({"appName", bundleString("CFBundleName")});
    profile.append({"appVersion", bundleString("CFBundleShortVersionString")});
    profile.append({"appBuild", bundleString("CFBundleVersion")});
    profile.append({"app64bit", is64});
    profile.append({"OS", QStringLiteral("linux")});
    profile.append({"osVersion", kernelVersionNumbers()});
    profile.append({"model", QString::fromStdString(facts.modelName().value_or(""))});
    // A shift by 20 divides by 1048576, so 8 GiB becomes 8192; the frequency below is divided by a
    // decimal million. Facts that cannot be read count as 0, and the field is still sent.
    profile.append({"ramMB", qulonglong(facts.physicalMemory().value_or(0) >> 20)});
    profile.append({"ncpu", facts.logicalCPUCount().value_or(0)});
    profile.append({"cpu64bit", cpu64});
    profile.append({"cpuFreqMHz", qulonglong(facts.cpuFrequency().value_or(0) / 1000000)});
    // The processor type numbers have no source here: unreadable, so 0.
    profile.append({"cputype", 0});
    profile.append({"cpusubtype", 0});
    profile.append({"nDisplay", calendar.screens});
    profile.append({"ngpu", qulonglong(gpus.size())});
    profile.append({"vramMB", qulonglong(vram >> 20)});
    profile.append({"anonID", QMCopyAnonymousID().value_or(QString::fromLatin1(kQMNoAnonymousID))});
    profile.append({"lang", lang.isNull() ? QStringLiteral("") : lang});
    profile.append({"country", country.isNull() ? QStringLiteral("") : country});
    profile.append({"tz", text(timeZoneAbbreviation(env.now()))});
    return profile;
}

void QMAppStatsSendIfDue()
{
    try {
        const AppStatsEnvironment env = appStatsEnvironment();
        if (!env.settings)
            return; // the application has not said where its settings are
        QMStatsCalendar calendar;
        // Captures by reference are fine here because onMainThread returns after the work has run.
        onMainThread([&] {
            calendar.locale = QLocale::system();
            calendar.screens = env.screenCount();
        });
        std::optional<SystemTime> last;
        // A missing value or one of another type leaves `last` empty, which makes the post due at
        // once.
        const Value stored = env.settings->value(kQMASLastKey);
        if (stored.isDate())
            last = std::chrono::system_clock::from_time_t(0)
                   + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::duration<double>(stored.toDate().unixTime()));
        const SystemTime now = env.now();
        // The comparison is strict: at exactly midnight of the due day the post still waits.
        if (!(now > appStatsDueDate(last)))
            return;
        const QUrl url = serviceURL(env.settings.get(), QString::fromLatin1(kQMAppStatsPath));
        if (!env.reachable(url))
            return;
        const UploadForm profile = QMAppStatsCopyProfile(calendar);
        if (profile.isEmpty())
            return;
        std::shared_ptr<Defaults> settings = env.settings;
        auto clock = env.now;
        // The handler runs after this function may have returned, so it holds its own shares of
        // the settings and the clock. The date stored is that of the reply, and its content is not
        // looked at.
        QMUploader::uploadPostData(
            profile, url, [settings, clock](const std::optional<QByteArray> &reply) {
                if (!reply)
                    return;
                const double seconds
                    = std::chrono::duration<double>(clock().time_since_epoch()).count();
                settings->set(kQMASLastKey, Value(Value::Date::fromUnixTime(seconds)));
                (void) settings->synchronize();
            });
    } catch (...) {
        QMLogCaughtException("QMAppStatsSendIfDue", __LINE__);
    }
}

void QMAppStatsSchedule()
{
    const AppStatsEnvironment env = appStatsEnvironment();
    env.schedule(5.0, [] { QMAppStatsSendIfDue(); });
}

} // namespace kr::app
