#pragma once

// KREventLogViewer: the agent's window onto its event log, "Vigilor™ Event
// Viewer". A table of entries (date, level, message) filtered by a date
// range (today, since yesterday, the past week, the past month: settings key
// "eventLogDisplayDateRange") and optionally by level (warnings and worse:
// "eventLogDisplayErrorsOnly"), both bound through the user-defaults
// controller. While open it adds new entries as they are recorded and
// reloads one second after each midnight, so that "today" moves with the
// clock. An entry that concerns a medium shows, as tool tip, which disk it
// is when that disk is still attached. "OpenEventViewer" is YES while the
// window is open, and a viewer made while it is YES opens itself 0.1 s later
// (the window comes back after a restart of the agent).
//
// Entries become rows on background queues; the table changes on the main
// thread only. Loads that are overtaken by a newer one, or that come back
// after the window closed, add nothing.
//
// One viewer per process (eventLogViewer()), never freed; tests make their
// own. Threads: main thread.

#include "agent/eventlog.h"
#include "platform/dates.h"
#include "platform/notificationcenter.h"
#include "platform/value.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QTableView;

namespace kr::ui {
class UserDefaultsController;
}

namespace kr::agent {

inline constexpr const char *kEventLogDisplayErrorsOnlyKey = "eventLogDisplayErrorsOnly";
inline constexpr const char *kEventLogDisplayDateRangeKey = "eventLogDisplayDateRange";
inline constexpr const char *kOpenEventViewerKey = "OpenEventViewer";
// The row key of the message's colour ("#rrggbb").
inline constexpr const char *kEventLogMsgColorKey = "KREventLogMsgColor";
// Where the window's frame is kept in the settings.
inline constexpr const char *kEventViewerFrameKey = "NSWindow Frame Event Viewer";

// Registers "KREventLogLevelToString" (level -> level name, one way) and
// "KREventLogDateViewOptionToString" (range number <-> title; a title of no
// range gives 0) with the value-transformer registry. Call once at start,
// before any window is made; the viewer calls it too.
void registerEventLogValueTransformers();

// The four range titles in the user's language, range 0 first.
QStringList dateViewOptions();

// The first moment a range shows: local midnight today, then one day, one
// week or one calendar month back for ranges 1, 2 and 3 (a month back from
// a day the earlier month lacks gives that month's last day); other values
// start today.
SystemTime eventLogRangeStart(uint64_t range, SystemTime now);

// An entry as a row: the message on one line (each run of line breaks
// one space, none at its ends) and
// "KREventLogMsgColor", the error colour for levels above 9, the warning
// colour for 3 to 9, `textColor` otherwise.
Value eventLogRow(const Value &entry, const QColor &textColor);

// What a medium's tool tip needs of it.
struct EventMediumLabel
{
    std::optional<std::string> volumeName;
    std::string ioRegistryName;
    std::string bsdName;
};
// Finds an attached medium by persistent identifier.
using EventMediumLookup
    = std::function<std::optional<EventMediumLabel>(const std::string &objectID)>;

// The rows shown, newest first.
class EventLogRowModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { DateColumn, LevelColumn, MessageColumn, ColumnCount };

    explicit EventLogRowModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void clear();
    // Adds rows, keeping the order by date (newest first).
    void addRows(std::vector<Value> rows);
    const Value &row(int index) const;

    void setToolTipProvider(std::function<QString(const Value &row)> provider);

private:
    std::vector<Value> m_rows;
    std::function<QString(const Value &)> m_toolTip;
};

class KREventLogViewer : public QWidget
{
    Q_OBJECT

public:
    struct Dependencies
    {
        // The log shown (none: the shared one).
        KREventLog *log = nullptr;
        // The settings (none: the shared controller).
        ui::UserDefaultsController *defaults = nullptr;
        // Where new entries are announced (none: the default center).
        NotificationCenter *center = nullptr;
        // Finds media for tool tips (none: the process's media controller).
        EventMediumLookup mediumLookup;
    };

    KREventLogViewer();
    explicit KREventLogViewer(Dependencies dependencies);
    ~KREventLogViewer() override;

    // The shared viewer, made on first use.
    static KREventLogViewer &eventLogViewer();

    // Opens the window (loading it when it was closed) and brings it to the
    // front.
    void showWindow();
    // The reload of the current settings and its next run after midnight.
    void autoReload();
    void loadMessages(bool errorsOnly);
    QString toolTipForRow(int row) const;

    EventLogRowModel *model() const { return m_model; }
    QTableView *table() const { return m_table; }
    QComboBox *rangeControl() const { return m_range; }
    QCheckBox *errorsOnlyControl() const { return m_errorsOnly; }
    bool isOpen() const { return m_open; }
    // How many loads ran (for tests and the log).
    unsigned loadCount() const { return m_loadCount; }

signals:
    // A load has ended: its rows are shown, or (false) it was dropped
    // because the window closed or a newer load began.
    void loadEnded(bool shown);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void windowWillClose();
    void settingChanged(const QString &key);
    void newMessage(const Notification &notification);
    void scheduleAutoReload();
    // Adds rows of a load or a new entry when no newer load began and the
    // window is open; false when they were dropped.
    bool addRowsIfCurrent(uint64_t generation, std::vector<Value> rows);
    void syncControls();

    KREventLog &m_log;
    ui::UserDefaultsController &m_defaults;
    NotificationCenter &m_center;
    EventMediumLookup m_lookup;

    EventLogRowModel *m_model;
    QTableView *m_table;
    QComboBox *m_range;
    QCheckBox *m_errorsOnly;

    bool m_open = false;
    bool m_framePlaced = false;
    uint64_t m_generation = 0;
    // The load whose rows are being made: entries recorded from then on are
    // not in them.
    uint64_t m_transforming = 0;
    unsigned m_loadCount = 0;
    uint64_t m_autoReload = 0;
    uint64_t m_delayedShow = 0;
    QMetaObject::Connection m_settingsConnection;
    NotificationCenter::Observer m_newMessageObserver;
    std::shared_ptr<bool> m_alive;
};

} // namespace kr::agent
