#pragma once

// The updater both programs link: it reads the release feed named by the
// host application's "QMUpdateFeedURL" setting (else the key of that name
// in the host bundle's Info.plist), hands the releases to its delegate and
// tells who asked about the one the delegate chose. With automatic checks
// on it checks once a day (86,400 s after the last check, stored in the
// host's "BBNetUpdateLastCheck"). It never installs by itself.
//
// Threads: main thread's event loop.

#include "app/update/updatefeed.h"
#include "app/update/updatefetch.h"
#include "framework/product/updater.h"
#include "platform/defaults.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr::app::update {

class FeedUpdater : public QObject, public Updater
{
    Q_OBJECT
public:
    // `hostSettings`: the host application's settings domain.
    FeedUpdater(std::string hostBundle,
                UpdaterDelegate *delegate,
                std::shared_ptr<Defaults> hostSettings,
                QObject *parent = nullptr);
    ~FeedUpdater() override;

    std::string hostBundle() const override { return m_hostBundle; }
    void setAutomaticallyChecksForUpdates(bool on) override;
    bool automaticallyChecksForUpdates() const override { return m_automatic; }
    void setAutomaticallyDownloadsUpdates(bool on) override { m_downloads = on; }
    void setSendsSystemProfile(bool on) override { m_profile = on; }
    // A check; its end reaches checkFinished. A check under way is not
    // started twice.
    void checkForUpdates() override;

    bool updateInProgress() const { return m_fetch != nullptr; }
    std::optional<QDateTime> lastCheckDate() const;
    QUrl feedURL() const;

    // The clock (tests hand in their own).
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

signals:
    void checkStarted();
    // `found` the release the delegate chose; none when there was none or
    // the feed could not be read (`error` then says why).
    void checkFinished(const std::optional<kr::UpdateItem> &found, const QString &error);

private:
    void automaticTick();
    void feedArrived(bool ok, const QString &error);

    std::string m_hostBundle;
    UpdaterDelegate *m_delegate;
    std::shared_ptr<Defaults> m_settings;
    std::function<QDateTime()> m_now;
    bool m_automatic = false;
    bool m_downloads = false;
    bool m_profile = false;
    QPointer<Fetch> m_fetch;
    QTimer m_timer;
};

// Makes FeedUpdater the program's updater (setUpdaterFactory), with the
// host's settings domain named by its bundle's "CFBundleIdentifier".
void installFeedUpdaterFactory();

} // namespace kr::app::update
