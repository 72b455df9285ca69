/*
 * Runs one feed check at a time: checkForUpdates starts a download into memory, feedArrived turns
 * its body into release items, the delegate picks one and checkFinished reports the end. The timer
 * only asks whether a check is due; UpdatePolicy answers from the stored date and the clock in
 * m_now. A non-null m_fetch is the mark of a running check, so feedArrived clears it before it
 * emits anything.
 */
#include "app/update/feedupdater.h"

#include "app/update/updatefetch.h"
#include "app/update/updatelog.h"
#include "app/update/updatepolicy.h"
#include "framework/bundleinfo.h"

namespace kr::app::update {

namespace {

// A feed is small; anything larger is not one.
constexpr qint64 kFeedCap = 4 * 1024 * 1024;

} // namespace

FeedUpdater::FeedUpdater(std::string hostBundle,
                         UpdaterDelegate *delegate,
                         std::shared_ptr<Defaults> hostSettings,
                         QObject *parent)
    : QObject(parent)
    , m_hostBundle(std::move(hostBundle))
    , m_delegate(delegate)
    , m_settings(std::move(hostSettings))
    , m_now([] { return QDateTime::currentDateTimeUtc(); })
{
    // Only the interval is set here; the timer starts in setAutomaticallyChecksForUpdates. The
    // hourly tick bounds how late a due check begins while the program stays open.
    m_timer.setInterval(3600 * 1000);
    connect(&m_timer, &QTimer::timeout, this, [this] { automaticTick(); });
}

FeedUpdater::~FeedUpdater()
{
    // The fetch's callback captures this, so a running fetch must not outlive the updater.
    if (m_fetch)
        delete m_fetch;
}

void FeedUpdater::setAutomaticallyChecksForUpdates(bool on)
{
    m_automatic = on;
    if (!on) {
        m_timer.stop();
        return;
    }
    // Switching on twice neither restarts the hour nor queues a second first look.
    if (!m_timer.isActive()) {
        m_timer.start();
        // The first look waits for the event loop; automaticTick tests m_automatic again in case
        // it was switched off meanwhile.
        QTimer::singleShot(0, this, [this] { automaticTick(); });
    }
}

void FeedUpdater::automaticTick()
{
    if (!m_automatic || !m_settings)
        return;
    UpdatePolicy policy(*m_settings, m_now);
    if (policy.isAutomaticCheckDue())
        checkForUpdates();
}

std::optional<QDateTime> FeedUpdater::lastCheckDate() const
{
    if (!m_settings)
        return std::nullopt;
    (void) m_settings->synchronize();
    return UpdatePolicy(*m_settings, m_now).lastCheck();
}

QUrl FeedUpdater::feedURL() const
{
    std::string text;
    if (m_settings) {
        (void) m_settings->synchronize();
        const Value v = m_settings->value(kFeedURLKey);
        if (v.isString())
            text = v.toString();
    }
    // A setting that is missing, empty or not a string falls back to the bundle's key. If text
    // stays empty, checkForUpdates reports that no feed is set.
    if (text.empty())
        if (auto bundle = QMBundleInfo::bundleWithPath(m_hostBundle))
            text = bundle->infoString(kFeedURLKey);
    return QUrl(QString::fromStdString(text), QUrl::StrictMode);
}

void FeedUpdater::checkForUpdates()
{
    if (m_fetch)
        return;
    const QUrl url = feedURL();
    emit checkStarted();
    if (!url.isValid() || url.isEmpty()) {
        // Queued, so checkFinished comes after this call has returned. No check date is recorded
        // on this path.
        QMetaObject::invokeMethod(
            this,
            [this] { emit checkFinished(std::nullopt, QStringLiteral("No update feed is set.")); },
            Qt::QueuedConnection);
        return;
    }
    m_fetch = Fetch::toMemory(
        url, kFeedCap, [this](bool ok, const QString &error) { feedArrived(ok, error); });
}

void FeedUpdater::feedArrived(bool ok, const QString &error)
{
    // The body is taken before the fetch is let go. deleteLater is used because this runs inside
    // the fetch's own callback.
    const QByteArray body = m_fetch ? m_fetch->result() : QByteArray();
    if (m_fetch) {
        m_fetch->deleteLater();
        m_fetch = nullptr;
    }
    // Recorded before the outcome is looked at, so a failed download or an unreadable feed also
    // counts as the last check.
    if (m_settings)
        UpdatePolicy(*m_settings, m_now).recordCheck();
    if (!ok) {
        logUpdate(1, QStringLiteral("Update check failed: ") + error);
        emit checkFinished(std::nullopt, error);
        return;
    }
    const auto releases = parseUpdateFeed(body);
    if (!releases) {
        logUpdate(1, QStringLiteral("The update feed could not be read."));
        emit checkFinished(std::nullopt, QStringLiteral("The update feed could not be read."));
        return;
    }
    std::vector<UpdateItem> items;
    for (const auto &r : *releases)
        items.push_back(toUpdateItem(r));
    std::optional<UpdateItem> best;
    // Without a delegate best stays empty, and checkFinished then carries neither a release nor an
    // error.
    if (m_delegate)
        best = m_delegate->bestValidUpdate(items, m_hostBundle);
    emit checkFinished(best, {});
}

void installFeedUpdaterFactory()
{
    setUpdaterFactory([](const std::string &host, UpdaterDelegate *delegate) {
        std::string id;
        if (auto bundle = QMBundleInfo::bundleWithPath(host))
            id = bundle->infoString("CFBundleIdentifier");
        std::shared_ptr<Defaults> settings;
        // An identifier that is no valid domain leaves settings null: automaticTick then does
        // nothing and the feed address comes from the bundle alone.
        if (Defaults::isValidDomain(id))
            settings = std::make_shared<Defaults>(id);
        return std::unique_ptr<Updater>(
            std::make_unique<FeedUpdater>(host, delegate, std::move(settings)));
    });
}

} // namespace kr::app::update
