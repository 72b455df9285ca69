/*
 * Shows the agent's event log in a table, newest first, limited to a range of days and, on
 * request, to warnings and errors. The controls only write settings; a changed setting reloads the
 * table. A load asks the log for entries in the background, builds display rows on a global queue
 * and gives them to the model on the main queue. A generation number, raised by each load and each
 * close, marks late results so that they are dropped. While the window is open, newly announced
 * entries are added and a timer reloads just after midnight.
 */
#include "agent/eventviewer/eventviewer.h"

#include "agent/tasks/taskclock.h"
#include "framework/application.h"
#include "framework/gui/extensions.h"
#include "framework/gui/guiapplication.h"
#include "framework/product/productlogger.h"
#include "media/extfsmediacontroller.h"
#include "platform/hooks.h"
#include "platform/queue.h"
#include "uikit/placeholders.h"
#include "uikit/userdefaultscontroller.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <exception>
#include <mutex>

namespace kr::agent {

namespace {

// The position in this array is the stored range number: eventLogRangeStart() switches on it and
// the combo box uses it as its index. Reordering the titles would change the meaning of saved
// settings.
const char *const kRangeTitles[]
    = {"Today", "Since yesterday", "In the past week", "In the past month"};

QString viewerText(const char *english)
{
    return QString::fromStdString(localizedString(english));
}

class LevelToStringTransformer : public ValueTransformer
{
public:
    bool allowsReverseTransformation() const override { return false; }
    Value transformedValue(const Value &value) const override
    {
        return Value(eventLogLevelName(value.isInteger() ? value.toUInt64() : 0));
    }
};

// Maps a range number to its localized title and back. A number beyond the list or a non-integer
// gives "Unknown"; on the way back, text that matches no title gives 0, the first one.
class DateViewOptionTransformer : public ValueTransformer
{
public:
    bool allowsReverseTransformation() const override { return true; }
    Value transformedValue(const Value &value) const override
    {
        const uint64_t option = value.isInteger() ? value.toUInt64() : uint64_t(-1);
        if (option < std::size(kRangeTitles))
            return Value(localizedString(kRangeTitles[option]));
        return Value(localizedString("Unknown"));
    }
    Value reverseTransformedValue(const Value &value) const override
    {
        for (size_t i = 0; i < std::size(kRangeTitles); ++i)
            if (value.isString() && value.asString() == localizedString(kRangeTitles[i]))
                return Value(uint64_t(i));
        return Value(uint64_t(0));
    }
};

// Read from the task clock, which also dates the entries, so range starts and the midnight timer
// agree with the dates in the log.
SystemTime clockNow()
{
    const double unix = Value::Date{tasks::TaskClock::current().now()}.unixTime();
    return SystemTime(
        std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(unix)));
}

Value::Date toDate(SystemTime t)
{
    return Value::Date::fromUnixTime(std::chrono::duration<double>(t.time_since_epoch()).count());
}

std::optional<EventMediumLabel> attachedMedium(const std::string &objectID)
{
    auto controller = media::ExtFSMediaController::mediaController();
    if (!controller)
        return std::nullopt;
    auto medium = controller->mediaWithPersistentID(objectID);
    if (!medium)
        return std::nullopt;
    return EventMediumLabel{medium->volumeName(), medium->ioRegistryName(), medium->bsdName()};
}

// A date as the table shows it: "Today" or "Yesterday" with the time for
// the last two days, the short date and time otherwise.
QString relativeDate(const Value::Date &date)
{
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64(date.unixTime() * 1000));
    const QDate today
        = QDateTime::fromMSecsSinceEpoch(
              qint64(Value::Date{tasks::TaskClock::current().now()}.unixTime() * 1000))
              .date();
    const QLocale locale;
    const QString time = locale.toString(when.time(), QLocale::ShortFormat);
    if (when.date() == today)
        return viewerText("Today") + QStringLiteral(", ") + time;
    if (when.date() == today.addDays(-1))
        return viewerText("Yesterday") + QStringLiteral(", ") + time;
    return locale.toString(when, QLocale::ShortFormat);
}

// Set by eventLogViewer() and cleared by the destructor, so a deleted shared viewer is made anew
// at the next request instead of leaving a dangling pointer.
KREventLogViewer *g_shared = nullptr;

} // namespace

void registerEventLogValueTransformers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        setValueTransformer("KREventLogLevelToString",
                            std::make_shared<LevelToStringTransformer>());
        setValueTransformer("KREventLogDateViewOptionToString",
                            std::make_shared<DateViewOptionTransformer>());
    });
}

QStringList dateViewOptions()
{
    QStringList titles;
    for (const char *title : kRangeTitles)
        titles << viewerText(title);
    return titles;
}

// Answers the local midnight at which the range begins; a number other than 1, 2 or 3 counts as
// today. Calendar fields are changed rather than seconds subtracted, since a day with a clock
// change is not 24 hours long.
SystemTime eventLogRangeStart(uint64_t range, SystemTime now)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(midnightOfDay(now));
    std::tm day{};
    ::localtime_r(&t, &day);
    switch (range) {
    case 1:
        day.tm_mday -= 1;
        break;
    case 2:
        // The day may drop to zero or below; mktime carries it into the month before. On 3 March
        // 2026 it becomes -4, which is 24 February.
        day.tm_mday -= 7;
        break;
    case 3: {
        // The same day a month back, or that month's last day.
        const int wanted = day.tm_mday;
        // On 31 March 2026: wanted is 31, the month becomes February, the probe asks for day 0 of
        // March and gets 28, so the range starts on 28 February. In January the month becomes -1,
        // which mktime turns into December of the year before.
        day.tm_mday = 1;
        day.tm_mon -= 1;
        std::tm probe = day;
        probe.tm_mon += 1;
        probe.tm_mday = 0; // the day before the first of the next month
        probe.tm_isdst = -1;
        std::mktime(&probe);
        day.tm_mday = std::min(wanted, probe.tm_mday);
        break;
    }
    default:
        return midnightOfDay(now);
    }
    day.tm_hour = 12; // clear of any clock change; midnightOfDay finds the start
    day.tm_min = day.tm_sec = 0;
    // The flag copied from today may not fit the new date; -1 makes mktime work out daylight
    // saving time itself.
    day.tm_isdst = -1;
    return midnightOfDay(std::chrono::system_clock::from_time_t(std::mktime(&day)));
}

// Makes the display form of an entry: the message on one line, and a colour stored as text under
// its own key for data() to read. It runs on a background queue, so the widget's text colour is
// passed in. Levels 3 to 9 get the warning colour, level 4 included, and levels from 10 up the
// error colour.
Value eventLogRow(const Value &entry, const QColor &textColor)
{
    Value row = entry;
    // Each run of line breaks becomes one space, so that the paragraphs of
    // a message (a kernel-log alert and its advice) stay apart on one line.
    const std::string text = entry[kEventLogMessageKey].asString();
    std::string message;
    message.reserve(text.size());
    bool pendingBreak = false;
    for (size_t at = 0; at < text.size();) {
        size_t breakLength = 0;
        if (text[at] == '\n' || text[at] == '\r')
            breakLength = 1;
        // The line and paragraph separators of Unicode.
        for (const char *separator : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85"})
            if (text.compare(at, std::char_traits<char>::length(separator), separator) == 0)
                breakLength = std::char_traits<char>::length(separator);
        // A break is only noted here; the space is written once a further character follows. So
        // "a\r\n\r\nb" becomes "a b", and breaks at the very start or end of the message leave
        // nothing.
        if (breakLength) {
            pendingBreak = true;
            at += breakLength;
            continue;
        }
        if (pendingBreak && !message.empty() && message.back() != ' ' && text[at] != ' ')
            message += ' ';
        pendingBreak = false;
        message += text[at++];
    }
    row.set(kEventLogMessageKey, message);
    const uint64_t level = entry[kEventLogLevelKey].toUInt64();
    QColor colour = textColor;
    if (level > 9)
        colour = gui::errorTextColor();
    else if (level >= 3)
        colour = gui::warningTextColor();
    row.set(kEventLogMsgColorKey, colour.name().toStdString());
    return row;
}

// --- Row model ---------------------------------------------------------------

EventLogRowModel::EventLogRowModel(QObject *parent)
    : QAbstractTableModel(parent)
{}

int EventLogRowModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int EventLogRowModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant EventLogRowModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Value &r = m_rows[size_t(index.row())];
    if (role == Qt::ToolTipRole)
        return m_toolTip ? m_toolTip(r) : QString();
    if (role == Qt::ForegroundRole && index.column() == MessageColumn) {
        if (const Value *colour = r.find(kEventLogMsgColorKey))
            return QColor(QString::fromStdString(colour->asString()));
        return {};
    }
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case DateColumn:
        return relativeDate(r[kEventLogDateKey].toDate());
    case LevelColumn:
        if (const ValueTransformer *t = valueTransformerForName("KREventLogLevelToString"))
            return QString::fromStdString(t->transformedValue(r[kEventLogLevelKey]).asString());
        return {};
    case MessageColumn:
        return QString::fromStdString(r[kEventLogMessageKey].asString());
    default:
        return {};
    }
}

QVariant EventLogRowModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case DateColumn:
        return viewerText("Date");
    case LevelColumn:
        return viewerText("Level");
    case MessageColumn:
        return viewerText("Message");
    default:
        return {};
    }
}

void EventLogRowModel::clear()
{
    if (m_rows.empty())
        return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

// Keeps the rows newest first whatever the order of the input, which matters because the log may
// answer in reverse. A single row for a filled table is inserted in place, so the view keeps its
// selection; otherwise the model is reset and sorted.
void EventLogRowModel::addRows(std::vector<Value> rows)
{
    if (rows.empty())
        return;
    const auto newer = [](const Value &a, const Value &b) {
        return b[kEventLogDateKey].toDate() < a[kEventLogDateKey].toDate();
    };
    if (rows.size() == 1 && !m_rows.empty()) {
        // The new row goes behind those of the same date: with rows at 10:05, 10:03 and 10:01, one
        // at 10:03 gets index 2. The index is taken first because the view must be told before the
        // insert, which also invalidates the iterator.
        const auto at = std::upper_bound(m_rows.begin(), m_rows.end(), rows.front(), newer);
        const int index = int(at - m_rows.begin());
        beginInsertRows({}, index, index);
        m_rows.insert(at, std::move(rows.front()));
        endInsertRows();
        return;
    }
    beginResetModel();
    m_rows.insert(
        m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    std::stable_sort(m_rows.begin(), m_rows.end(), newer);
    endResetModel();
}

const Value &EventLogRowModel::row(int index) const
{
    static const Value none;
    return index >= 0 && index < int(m_rows.size()) ? m_rows[size_t(index)] : none;
}

void EventLogRowModel::setToolTipProvider(std::function<QString(const Value &)> provider)
{
    m_toolTip = std::move(provider);
}

// --- Viewer ------------------------------------------------------------------

KREventLogViewer::KREventLogViewer()
    : KREventLogViewer(Dependencies{})
{}

KREventLogViewer::KREventLogViewer(Dependencies dependencies)
    : QWidget(nullptr, Qt::Window)
    , m_log(dependencies.log ? *dependencies.log : KREventLog::eventLog())
    , m_defaults(dependencies.defaults ? *dependencies.defaults
                                       : ui::UserDefaultsController::shared())
    , m_center(dependencies.center ? *dependencies.center : NotificationCenter::defaultCenter())
    , m_lookup(dependencies.mediumLookup ? std::move(dependencies.mediumLookup) : attachedMedium)
    , m_model(new EventLogRowModel(this))
    , m_table(new QTableView(this))
    , m_range(new QComboBox(this))
    , m_errorsOnly(new QCheckBox(viewerText("Show warnings and errors only"), this))
    , m_alive(std::make_shared<bool>(true))
{
    // Needed before a row is drawn: without the registered transformer the model leaves the level
    // column empty.
    registerEventLogValueTransformers();
    setObjectName(QStringLiteral("KREventLogViewer"));
    setWindowTitle(QStringLiteral("Vigilor") + QChar(0x2122)
                   + ui::fillPlaceholders(QStringLiteral(" %@"), {viewerText("Event Viewer")}));

    // Filled before the signal is connected: the first item added to an empty combo box becomes
    // current, and a connected handler could store that as the user's choice.
    m_range->addItems(dateViewOptions());
    auto *controls = new QHBoxLayout;
    controls->addWidget(new QLabel(viewerText("Show:"), this));
    controls->addWidget(m_range);
    controls->addStretch(1);
    controls->addWidget(m_errorsOnly);

    // Looks the medium up when the tooltip is asked for, so it tells the present state, not that
    // at the time of the event. Volume name "Data" on disk2s1 gives "Data (disk2s1)"; without a
    // volume name the registry name stands in. Entries without a medium identifier get no tooltip.
    m_model->setToolTipProvider([this](const Value &row) {
        const Value *info = row.find(kEventLogInfoKey);
        const Value *id = info ? info->find(kEventLogObjectIDKey) : nullptr;
        if (!id || !id->isString() || id->asString().empty())
            return QString();
        try {
            if (auto medium = m_lookup(id->asString())) {
                const std::string name = medium->volumeName.value_or(medium->ioRegistryName);
                return QString::fromStdString(name)
                       + ui::fillPlaceholders(QStringLiteral(" (%@)"),
                                              {QString::fromStdString(medium->bsdName)});
            }
            return viewerText(
                "The disk associated with this event is not attached to the system or has "
                "changed so it is no longer associated with this event.");
        } catch (const std::exception &e) {
            KRLog("%s::%u Exception: %s Backtrace: ()",
                  "KREventLogViewer",
                  unsigned(__LINE__),
                  e.what());
            return QString();
        }
    });
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setColumnWidth(EventLogRowModel::DateColumn, 170);
    m_table->setColumnWidth(EventLogRowModel::LevelColumn, 100);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(controls);
    layout->addWidget(m_table, 1);
    resize(760, 400);

    // The controls write the settings; the settings reload the table.
    connect(m_range, &QComboBox::currentIndexChanged, this, [this](int index) {
        // An index of -1 means no selection and is not stored. A value equal to the setting is not
        // written again, which would cause a needless reload.
        if (index >= 0
            && uint64_t(index) != m_defaults.value(kEventLogDisplayDateRangeKey).toULongLong())
            m_defaults.setValue(kEventLogDisplayDateRangeKey,
                                QVariant::fromValue<qulonglong>(index));
    });
    connect(m_errorsOnly, &QCheckBox::toggled, this, [this](bool on) {
        if (on != m_defaults.boolForKey(kEventLogDisplayErrorsOnlyKey))
            m_defaults.setValue(kEventLogDisplayErrorsOnlyKey, on);
    });
    syncControls();

    // The setting is still true if the viewer was last destroyed with its window open. The delay
    // lets the constructor finish first, and the weak flag makes the callback do nothing once the
    // viewer is gone.
    if (m_defaults.boolForKey(kOpenEventViewerKey)) {
        std::weak_ptr<bool> alive = m_alive;
        m_delayedShow = tasks::TaskClock::current().after(0.1, [this, alive] {
            if (auto a = alive.lock(); a && *a) {
                m_delayedShow = 0;
                showWindow();
            }
        });
    }
}

// Lowers the shared flag first, so callbacks already queued leave the viewer alone. Unlike
// windowWillClose(), it does not touch the setting for the open window, so a viewer destroyed
// while open is shown again next time.
KREventLogViewer::~KREventLogViewer()
{
    *m_alive = false;
    m_newMessageObserver.reset();
    QObject::disconnect(m_settingsConnection);
    if (m_autoReload)
        tasks::TaskClock::current().cancel(m_autoReload);
    if (m_delayedShow)
        tasks::TaskClock::current().cancel(m_delayedShow);
    if (g_shared == this)
        g_shared = nullptr;
}

KREventLogViewer &KREventLogViewer::eventLogViewer()
{
    if (!g_shared)
        g_shared = new KREventLogViewer();
    return *g_shared;
}

// Copies the settings into the controls with their signals blocked, so the change is not taken for
// the user's and written back. A stored range beyond the list, say 7, selects nothing, while a
// load treats it as today.
void KREventLogViewer::syncControls()
{
    const QSignalBlocker blockRange(m_range);
    const QSignalBlocker blockErrors(m_errorsOnly);
    const qulonglong range = m_defaults.value(kEventLogDisplayDateRangeKey).toULongLong();
    m_range->setCurrentIndex(range < uint64_t(m_range->count()) ? int(range) : -1);
    m_errorsOnly->setChecked(m_defaults.boolForKey(kEventLogDisplayErrorsOnlyKey));
}

// Starts observers, first load and midnight timer only when the window is not open yet; a further
// call just brings it to the front. The observer is added before the load so that no entry falls
// between the two: newMessage() skips what the load itself will bring.
void KREventLogViewer::showWindow()
{
    if (!m_open) {
        m_open = true;
        m_defaults.setValue(kOpenEventViewerKey, true);
        m_newMessageObserver = m_center.addObserver(
            kEventLogDidReceiveNewMessage, [this](const Notification &n) { newMessage(n); });
        m_settingsConnection = connect(&m_defaults,
                                       &ui::UserDefaultsController::valueChanged,
                                       this,
                                       &KREventLogViewer::settingChanged);
        if (!m_framePlaced) {
            m_framePlaced = true;
            const QString frame = m_defaults.value(kEventViewerFrameKey).toString();
            if (!frame.isEmpty())
                restoreGeometry(QByteArray::fromBase64(frame.toLatin1()));
        }
        syncControls();
        // The first load comes at once.
        loadMessages(m_defaults.boolForKey(kEventLogDisplayErrorsOnlyKey));
        scheduleAutoReload();
    }
    show();
    raise();
    activateWindow();
}

void KREventLogViewer::closeEvent(QCloseEvent *event)
{
    windowWillClose();
    QWidget::closeEvent(event);
}

// Undoes what showWindow() started and does nothing when called again. The settings connection is
// cut before the frame and open state are written, so those writes do not come back to the viewer.
void KREventLogViewer::windowWillClose()
{
    if (!m_open)
        return;
    m_open = false;
    m_newMessageObserver.reset();
    QObject::disconnect(m_settingsConnection);
    // Loads still under way deliver nothing.
    ++m_generation;
    m_model->clear();
    m_defaults.setValue(kEventViewerFrameKey, QString::fromLatin1(saveGeometry().toBase64()));
    m_defaults.setValue(kOpenEventViewerKey, false);
    if (m_autoReload)
        tasks::TaskClock::current().cancel(m_autoReload);
    m_autoReload = 0;
}

// Compares the end of the key, so a key with a prefix in front is recognised too. Other settings,
// such as the window's frame and open state, cause no reload.
void KREventLogViewer::settingChanged(const QString &key)
{
    if (!key.endsWith(QLatin1String(kEventLogDisplayErrorsOnlyKey))
        && !key.endsWith(QLatin1String(kEventLogDisplayDateRangeKey)))
        return;
    try {
        syncControls();
        loadMessages(m_defaults.boolForKey(kEventLogDisplayErrorsOnlyKey));
    } catch (const std::exception &e) {
        KRLog(
            "%s::%u Exception: %s Backtrace: ()", "KREventLogViewer", unsigned(__LINE__), e.what());
    }
}

// Clears the table at once, then fills it in three steps, checking after each return to the main
// queue that this load is still the current one. loadEnded tells whether its rows were handed to
// the model; a viewer that is gone emits nothing.
void KREventLogViewer::loadMessages(bool errorsOnly)
{
    ++m_loadCount;
    // Once raised, the number differs from m_transforming, which makes newMessage() hold back
    // until the log has answered. Going from load 4 to 5, entries are skipped while m_transforming
    // is 4 and taken once the completion sets it to 5.
    const uint64_t generation = ++m_generation;
    m_model->clear();
    const uint64_t range = m_defaults.value(kEventLogDisplayDateRangeKey).toULongLong();
    const Value::Date start = toDate(eventLogRangeStart(range, clockNow()));
    const QColor textColor = palette().color(QPalette::Text);
    std::weak_ptr<bool> alive = m_alive;
    m_log.messagesSinceDate(
        start,
        errorsOnly ? 3 : 0,
        [this, alive, generation, textColor](KREventLog::Entries entries) {
            if (auto a = alive.lock(); !a || !*a)
                return;
            if (!m_open || generation != m_generation) {
                emit loadEnded(false);
                return;
            }
            m_model->clear();
            // From here on new entries are not in `entries`.
            m_transforming = generation;
            Queue::global().async(
                [this, alive, generation, textColor, entries = std::move(entries)] {
                    std::vector<Value> rows;
                    rows.reserve(entries.size());
                    for (const auto &entry : entries)
                        rows.push_back(eventLogRow(entry, textColor));
                    Queue::main().async(
                        [this, alive, generation, rows = std::move(rows)]() mutable {
                            if (auto a = alive.lock(); a && *a)
                                emit loadEnded(addRowsIfCurrent(generation, std::move(rows)));
                        });
                });
        });
}

// Checked here again because the window may have closed or another load begun while the rows were
// built in the background.
bool KREventLogViewer::addRowsIfCurrent(uint64_t generation, std::vector<Value> rows)
{
    if (!m_open || generation != m_generation)
        return false;
    m_model->addRows(std::move(rows));
    return true;
}

// Adds one announced entry by the same route as a load. Its row may reach the table before those
// of a load still building its rows; addRows() then sorts them together by date.
void KREventLogViewer::newMessage(const Notification &notification)
{
    auto it = notification.userInfo.find(kEventLogEntryKey);
    const Value *entry
        = it == notification.userInfo.end() ? nullptr : std::any_cast<Value>(&it->second);
    if (!entry)
        return;
    // A load waiting for the log's answer gets this entry with it.
    if (m_transforming != m_generation)
        return;
    // New entries are always of today: only the level filter applies.
    if (m_defaults.boolForKey(kEventLogDisplayErrorsOnlyKey)
        && (*entry)[kEventLogLevelKey].toUInt64() < 3)
        return;
    const QColor textColor = palette().color(QPalette::Text);
    // Taken now, so that a reload or close before the row is ready drops it; a reload selects the
    // entry again from the log.
    const uint64_t generation = m_generation;
    std::weak_ptr<bool> alive = m_alive;
    Queue::global().async([this, alive, generation, textColor, entry = *entry] {
        Value row = eventLogRow(entry, textColor);
        Queue::main().async([this, alive, generation, row = std::move(row)]() mutable {
            if (auto a = alive.lock(); a && *a)
                addRowsIfCurrent(generation, {std::move(row)});
        });
    });
}

// Sets one timer for a second after the next midnight, replacing any pending one. The extra second
// puts the reload clearly inside the new day: at 23:59:30 the wait is 31 seconds.
void KREventLogViewer::scheduleAutoReload()
{
    if (m_autoReload)
        tasks::TaskClock::current().cancel(m_autoReload);
    const SystemTime now = clockNow();
    const double wait = std::chrono::duration<double>(midnightAfter(now) - now).count() + 1;
    std::weak_ptr<bool> alive = m_alive;
    m_autoReload = tasks::TaskClock::current().after(wait, [this, alive] {
        if (auto a = alive.lock(); a && *a) {
            // Forgotten before autoReload(), which schedules the next timer and would otherwise
            // cancel the one that has just fired.
            m_autoReload = 0;
            autoReload();
        }
    });
}

// At midnight the range start moves and "Today" becomes "Yesterday", so the whole table is loaded
// again.
void KREventLogViewer::autoReload()
{
    loadMessages(m_defaults.boolForKey(kEventLogDisplayErrorsOnlyKey));
    scheduleAutoReload();
}

// Asks the model as the view does. A row out of range makes an invalid index, for which data()
// returns nothing and the result is an empty string.
QString KREventLogViewer::toolTipForRow(int row) const
{
    return m_model->data(m_model->index(row, EventLogRowModel::MessageColumn), Qt::ToolTipRole)
        .toString();
}

} // namespace kr::agent
