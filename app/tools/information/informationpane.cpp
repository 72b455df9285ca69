/*
 * Shows information about the selected drive or volume, saves it as a text report and turns on the
 * journal of an HFS+ volume. A selection passes through runTool(), which writes the overview at
 * once and queues the HFS details and, a little later, the I/O statistics; these last two share
 * one text view. Details are fetched on a background queue and shown only while m_generationID
 * still has the value they started with, so a new load must raise it. A journal change goes from
 * the switch through a delayed call to the command port, after which the device is read again and
 * the switch is matched to it.
 */
#include "app/tools/information/informationpane.h"

#include "app/localized.h"
#include "app/panehost.h"
#include "app/toolcontroller.h"
#include "app/toolinterface.h"
#include "app/tools/engines/engineport.h"
#include "framework/application.h"
#include "framework/gui/guiapplication.h"
#include "framework/userinteraction.h"
#include "media/extfsmediacontroller.h"
#include "media/mediareport.h"
#include "platform/bytecount.h"
#include "platform/delayedcalls.h"
#include "platform/queue.h"
#include "uikit/beep.h"
#include "uikit/progressbar.h"
#include "uikit/textfield.h"
#include "uikit/textformat.h"

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QVBoxLayout>

#include <cmath>
#include <ctime>

namespace kr::app {

namespace {

// The years 1904 to 1969 are 66 years with 17 leap days, so 66 * 365 + 17 = 24107 days of 86400
// seconds.
constexpr uint64_t kSeconds1904To1970 = 2082844800;
// These names identify delayed calls. Cancelling and scheduling under the same name lets a new
// request replace the one still waiting, so a burst of requests runs once.
constexpr const char *kGetDetails = "getDetails";
constexpr const char *kDisplayIOStatistics = "displayIOStatistics";
constexpr const char *kSetMediaJournal = "setMediaJournal";

// Shared by every instance: a refused switch swallows the next request once
// (the switch's own echo of its fall-back).
bool s_ignoreJournalChangeOnce = false;

// Returned by reference, so that the setter assigns to the same static that saveDocument() reads.
// While it is empty, the file dialog is used.
std::function<QString(const QString &)> &saveChooser()
{
    static std::function<QString(const QString &)> chooser;
    return chooser;
}

std::function<void(const QString &, const QString &, const QString &)> &alertHook()
{
    static std::function<void(const QString &, const QString &, const QString &)> hook;
    return hook;
}

// Three ways are tried in order: the installed hook, the application object if it can talk to the
// user itself, and a plain alert box.
void infoAlert(const QString &title, const QString &message, const QString &button)
{
    if (alertHook()) {
        alertHook()(title, message, button);
        return;
    }
    if (auto *ui = dynamic_cast<QMUserInteraction *>(QMApp()))
        ui->alertWithTitle(title.toStdString(), message.toStdString(), button.toStdString());
    else
        gui::oneButtonAlert(gui::AlertStyle::Informational,
                            title.toStdString(),
                            message.toStdString(),
                            button.toStdString(),
                            false);
}

// The statistics' keys in display order with their labels.
const std::vector<std::pair<const char *, const char *>> &statisticsLines()
{
    // The two kInfo keys are made up by displayIOStatistics(), which combines a byte count with
    // its time. The others are looked up as the device reports them.
    static const std::vector<std::pair<const char *, const char *>> lines{
        {"Operations (Read)", "Reads"},
        {"kInfoReadData", "Data read"},
        {"Errors (Read)", "Read errors"},
        {"Retries (Read)", "Read retries"},
        {"Operations (Write)", "Writes"},
        {"kInfoWriteData", "Data written"},
        {"Errors (Write)", "Write errors"},
        {"Retries (Write)", "Write retries"},
    };
    return lines;
}

QString integerText(uint64_t value)
{
    return QString::fromStdString(media::ReportFormatters::standard().integer(value));
}

// A plain value: a string unchanged, a number grouped, else a description.
QString plainValueText(const Value &value)
{
    if (value.isString())
        return QString::fromStdString(value.asString());
    // Negative numbers are taken out first because the grouping formatter is unsigned: -1 would
    // otherwise appear as 18446744073709551615.
    if (value.isSigned() && value.toInt64() < 0)
        return QString::number(value.toInt64());
    if (value.isInteger())
        return integerText(value.toUInt64());
    // Rounded to the nearest whole number, with negatives raised to 0 before the unsigned
    // conversion: 2.5 gives 3 and -4.2 gives 0.
    if (value.isReal())
        return integerText(uint64_t(std::llround(std::max(0.0, value.toReal()))));
    if (value.isBool())
        return value.toBool() ? "YES" : "NO";
    if (value.isDate())
        return QDateTime::fromSecsSinceEpoch(qint64(value.toDate().unixTime()), Qt::UTC)
            .toString(Qt::ISODate);
    // Raw bytes become lower-case hex digits without separators, so the bytes 10 and 255 read
    // 0aff.
    if (value.isData()) {
        const Value::Data data = value.toData();
        return QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()))
            .toHex();
    }
    // What is left, such as an array or a dictionary, is shown by its size alone.
    return QString::number(value.size());
}

// Bytes as ASCII characters, or none when one is not printable.
std::optional<QString> asciiOf(const std::vector<uint8_t> &bytes)
{
    QString text;
    for (uint8_t b : bytes) {
        // One byte outside 32 to 126 rejects the whole text, and the caller then falls back to a
        // number. A half-readable code is never shown.
        if (b < 32 || b > 126)
            return std::nullopt;
        text += QChar(b);
    }
    return text;
}

// Appends "label:" in bold, a space, the value and a line break.
void appendLine(QTextEdit *view, const QString &label, const QString &value)
{
    QTextCursor cursor(view->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    cursor.insertText(label + ":", bold);
    // The value gets a fresh format of its own. Without it the text would take on the bold of the
    // label just before the cursor.
    cursor.insertText(" " + value + "\n", QTextCharFormat());
}

void scrollToTop(QTextEdit *view)
{
    if (!view)
        return;
    // The text cursor goes to the start too: a view laid out later (a tab
    // not shown yet) scrolls to where its cursor is.
    view->moveCursor(QTextCursor::Start);
    if (view->verticalScrollBar())
        view->verticalScrollBar()->setValue(0);
}

// A report with its bold and failure spans (byte offsets into UTF-8).
void showReport(QTextEdit *view, const media::MediaReport &report)
{
    view->clear();
    QTextCursor cursor(view->document());
    size_t at = 0;
    const std::string &text = report.text;
    // Writes the unstyled text from the current offset up to the given end and moves the offset
    // there. An end that was already passed writes nothing and does not move it back.
    auto plain = [&](size_t end) {
        if (end > at)
            cursor.insertText(QString::fromUtf8(text.data() + at, qsizetype(end - at)),
                              QTextCharFormat());
        at = std::max(at, end);
    };
    std::vector<media::ReportSpan> spans = report.spans;
    std::sort(
        spans.begin(), spans.end(), [](const auto &a, const auto &b) { return a.start < b.start; });
    // A span that overlaps an earlier one or runs past the text is dropped, but its text still
    // appears plain. With 10 bytes and the spans 2 to 5 and 4 to 6, bytes 0 to 2 are plain, 2 to 5
    // styled, and the second span is skipped, so 5 to 10 come out plain.
    for (const media::ReportSpan &span : spans) {
        if (span.start < at || span.start + span.length > text.size())
            continue;
        plain(span.start);
        QTextCharFormat format;
        if (span.style == media::ReportSpan::Style::Bold)
            format.setFontWeight(QFont::Bold);
        else
            format.setForeground(Qt::red);
        cursor.insertText(QString::fromUtf8(text.data() + at, qsizetype(span.length)), format);
        at += span.length;
    }
    plain(text.size());
}

} // namespace

AniDetailedInfoDelegate::AniDetailedInfoDelegate() = default;
AniDetailedInfoDelegate::~AniDetailedInfoDelegate() = default;

void AniDetailedInfoDelegate::setSaveChooser(std::function<QString(const QString &)> chooser)
{
    saveChooser() = std::move(chooser);
}

// The hook is shared by all panes. Setting an empty function brings the real alerts back.
void AniDetailedInfoDelegate::setAlertHook(
    std::function<void(const QString &, const QString &, const QString &)> hook)
{
    alertHook() = std::move(hook);
}

// The device is replaced before canSave() is asked, so the button follows the new one. Null is
// allowed and means that nothing is selected.
void AniDetailedInfoDelegate::setDevice(media::MediaPtr device)
{
    m_device = std::move(device);
    if (saveButton)
        saveButton->setEnabled(canSave());
}

// --- Formatting ---------------------------------------------------------------

QString AniDetailedInfoDelegate::hfsDateText(const std::string &key, uint64_t hfsSeconds)
{
    // A date that is unset or lies before 1970 is shown as its raw number, which also keeps the
    // unsigned subtraction below from wrapping round. The value 2082931200 leaves 86400, which is
    // 1970-01-02 in UTC.
    if (hfsSeconds <= kSeconds1904To1970)
        return QString::number(hfsSeconds);
    const time_t t = time_t(hfsSeconds - kSeconds1904To1970);
    struct tm fields
    {};
    long offset = 0;
    if (key == "createDate") {
        // Already local wall-clock time on disk: its digits, labelled with
        // the zone's offset at that time.
        gmtime_r(&t, &fields);
        // mktime() may change the structure it is given, so it works on a copy and the digits to
        // be printed stay as they were. The -1 lets the C library decide whether daylight saving
        // time applied on that day.
        struct tm local = fields;
        local.tm_isdst = -1;
        const time_t asLocal = mktime(&local);
        struct tm check
        {};
        // If the time cannot be converted, the offset stays 0 and the date is labelled +0000.
        if (asLocal != time_t(-1) && localtime_r(&asLocal, &check))
            offset = check.tm_gmtoff;
    } else {
        localtime_r(&t, &fields);
        offset = fields.tm_gmtoff;
    }
    // The sign is printed on its own, so the division works on a positive number: -12600 seconds
    // are 210 minutes, shown as -0330.
    const long minutes = std::labs(offset) / 60;
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d %c%02ld%02ld",
                             fields.tm_year + 1900,
                             fields.tm_mon + 1,
                             fields.tm_mday,
                             fields.tm_hour,
                             fields.tm_min,
                             fields.tm_sec,
                             offset < 0 ? '-' : '+',
                             minutes / 60,
                             minutes % 60);
}

// The keys with special formats apply to integers only. A value of another type under the same key
// falls through to the plain text at the end.
QString AniDetailedInfoDelegate::valueText(const std::string &key, const Value &value)
{
    if (key == "createDate" || key == "modifyDate" || key == "backupDate" || key == "checkedDate") {
        if (value.isInteger())
            return hfsDateText(key, value.toUInt64());
    } else if (key == "signature" && value.isInteger()) {
        // The high byte comes first: 0x482B is split into 0x48 and 0x2B and reads H+. Two bytes
        // that are not both printable are shown as a grouped number.
        const auto v = uint16_t(value.toUInt64());
        if (v == 0)
            return "0";
        if (auto text = asciiOf({uint8_t(v >> 8), uint8_t(v & 0xFF)}))
            return *text;
        return integerText(v);
    } else if (key == "lastMountedVersion" && value.isInteger()) {
        // Here the lowest byte comes first, the reverse of the signature: 0x302E3031 reads 10.0.
        // Unprintable values are shown as eight hex digits.
        const auto v = uint32_t(value.toUInt64());
        if (v == 0)
            return "0";
        // The field's bytes in their on-disk order, lowest first.
        if (auto text = asciiOf({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}))
            return *text;
        return QString::asprintf("0x%08X", v);
    } else if ((key == "finderInfo_volumeID" || key == "attributes") && value.isInteger()) {
        return QString::asprintf("0x%llX", static_cast<unsigned long long>(value.toUInt64()));
    }
    return plainValueText(value);
}

QString AniDetailedInfoDelegate::transferText(uint64_t bytes, uint64_t nanoseconds, double days)
{
    // Only whole seconds count, and a time below one second is taken as one, which avoids dividing
    // by zero. So 10,000,000 bytes in 2.5 seconds are divided by 2 and give 5,000,000 per second.
    const uint64_t rate
        = nanoseconds < 1000000000ull ? bytes : bytes / (nanoseconds / 1000000000ull);
    const QString total = QString::fromStdString(humanReadableStringFromByteCount(bytes));
    const QString decimal = QString::fromStdString(humanReadableStringFromByteCount(rate));
    const QString binary = QString::fromStdString(alternateHumanReadableStringFromByteCount(rate));
    // Below one day the daily amount is left out, since it would be a projection and not a
    // measurement. For 3,000,000,000 bytes over 2.5 days it is 1,200,000,000.
    if (days >= 1.0) {
        const auto perDay = uint64_t(std::llround(double(bytes) / days));
        // The placeholders all look alike, so each is found by its neighbours: the /d for the
        // daily amount, the bracket for the alternate rate, the @ before it for the main rate, and
        // the @ after it for the total. A translation must keep these neighbours, or a placeholder
        // stays in the text.
        return localized("%@ @ %@/s (%@/s, %@/d)")
            .replace("%@/d",
                     QString::fromStdString(humanReadableStringFromByteCount(perDay)) + "/d")
            .replace("(%@/s", "(" + binary + "/s")
            .replace("@ %@/s", "@ " + decimal + "/s")
            .replace("%@ @", total + " @");
    }
    return localized("%@ @ %@/s (%@/s)")
        .replace("(%@/s", "(" + binary + "/s")
        .replace("@ %@/s", "@ " + decimal + "/s")
        .replace("%@ @", total + " @");
}

// --- Life cycle -------------------------------------------------------------

void AniDetailedInfoDelegate::awakeFromNib()
{
    ToolDelegate::awakeFromNib();
    // The widgets are optional throughout this class, so each is tested before use.
    for (QTextEdit *view : {overviewText.data(), detailedText.data()})
        if (view)
            view->verticalScrollBar()->setSingleStep(20);
    if (journalSwitch) {
        // toggled is also emitted when code changes the switch, not just the user.
        // announceJournalState() therefore decides for each change whether the signal may get
        // through.
        connect(journalSwitch, &QCheckBox::toggled, this, [this](bool on) { setIsJournaled(on); });
        connect(this, &AniDetailedInfoDelegate::journalStateChanged, journalSwitch, [this] {
            journalSwitch->setEnabled(hasJournalOption());
        });
    }
    if (saveButton)
        connect(saveButton, &QPushButton::clicked, this, [this] { saveDocument(); });
    // This pane has nothing to perform, so a Start button, if there is one, is disabled again
    // after each change of that state.
    connect(this, &ToolDelegate::allowsPerformingChanged, this, [this] {
        if (toolController() && toolController()->outlets().startPerform)
            toolController()->outlets().startPerform->setEnabled(false);
    });
}

// Leaves a single space rather than an empty document. A missing view is accepted, so callers need
// not test for it.
void AniDetailedInfoDelegate::setBlank(QTextEdit *view)
{
    if (view)
        view->setPlainText(" ");
}

void AniDetailedInfoDelegate::prepareTool()
{
    ToolDelegate::prepareTool();
    setBlank(overviewText);
    setBlank(detailedText);
    if (helpDescription) {
        helpDescription->setStringValue(localized(
            "Welcome to the Information tool. You can see detailed information about any drive "
            "or volume. Select a drive or volume in the selection list on the left. Then select "
            "general information or detailed information (for selected volumes only) by "
            "clicking on the tabs over the information panel."));
        ui::TextFormat::assignDescriptionAttributes(helpDescription);
    }
    // The callbacks below may run after the pane is gone, so they hold a guarded pointer that
    // turns null with it.
    QPointer<AniDetailedInfoDelegate> self(this);
    auto update = [self](const Notification &n) {
        media::MediaPtr medium;
        if (const auto *m = std::any_cast<media::MediaPtr>(&n.object))
            medium = *m;
        // Queued, so the reload does not run inside the call of whoever posted the notice. The
        // device is compared when the queued call runs, so a notice about a medium that was
        // deselected in the meantime does nothing.
        QMetaObject::invokeMethod(
            self.data(),
            [self, medium] {
                if (self && medium && medium == self->m_device)
                    self->runTool();
            },
            Qt::QueuedConnection);
    };
    // The observers last until leavingTool() releases them, so outside the tool a mount or unmount
    // does not reload the pane.
    m_mounted = NotificationCenter::defaultCenter().addObserver(media::kMediaMounted, update);
    m_unmounted = NotificationCenter::defaultCenter().addObserver(media::kMediaUnmounted, update);
}

// Delayed calls may still be waiting here. They find no device and return, while the raised
// generation makes an answer already under way be dropped.
void AniDetailedInfoDelegate::leavingTool()
{
    m_mounted.reset();
    m_unmounted.reset();
    setDevice(nullptr);
    ++m_generationID;
    ToolDelegate::leavingTool();
}

// The medium passed in is not used, because runTool() asks the host for its current selection.
void AniDetailedInfoDelegate::selectedMediaDidChange(const media::MediaPtr &)
{
    runTool();
}

// Reloads everything for the host's selection. It serves both a new selection and a mount or
// unmount of the current device, so it must be able to run repeatedly for the same medium.
void AniDetailedInfoDelegate::runTool()
{
    media::MediaPtr medium = host() ? host()->selectedMedia() : nullptr;
    if (medium) {
        if (overviewText)
            showReport(overviewText, media::detailsForMedia(*medium));
        setDevice(medium);
    } else {
        setDevice(nullptr);
        setBlank(overviewText);
        setBlank(detailedText);
        scrollToTop(detailedText);
    }
    scrollToTop(overviewText);
    loadDeviceDetails();
    QPointer<AniDetailedInfoDelegate> self(this);
    DelayedCalls::main().cancel(this, kDisplayIOStatistics);
    // The details are queued without delay, so the statistics normally come after them. For a
    // writable whole disk that is not HFS they replace the note that details are only available
    // for HFS volumes.
    DelayedCalls::main().perform(this, kDisplayIOStatistics, 0.1, [self] {
        if (self)
            self->displayIOStatistics();
    });
    // False keeps the switch quiet: here it merely follows the selection and must not ask for a
    // change.
    announceJournalState(false);
}

// --- Details -----------------------------------------------------------------

void AniDetailedInfoDelegate::loadDeviceDetails()
{
    // Raised even when no device is left. Otherwise a late answer for the previous volume would
    // fill the view that has just been blanked.
    ++m_generationID;
    setBlank(detailedText);
    if (!m_device)
        return;
    QPointer<AniDetailedInfoDelegate> self(this);
    DelayedCalls::main().cancel(this, kGetDetails);
    DelayedCalls::main().perform(this, kGetDetails, 0.0, [self] {
        if (self)
            self->getDetails();
    });
}

void AniDetailedInfoDelegate::getDetails()
{
    if (!m_device || !detailedText)
        return;
    if (!m_device->isHFS()) {
        detailedText->setPlainText(
            localized("Details are only available for HFS volumes. General information about "
                      "this device is available in the previous tab."));
        return;
    }
    if (progressIndicator)
        progressIndicator->startAnimation();
    // The generation and the device name are copied on the main queue, so the background work
    // needs nothing from the pane itself, whose device may change meanwhile.
    const uint64_t generation = m_generationID;
    const std::string dev = m_device->bsdName();
    QPointer<AniDetailedInfoDelegate> self(this);
    Queue::global().async([self, generation, dev] {
        std::optional<Value> answer;
        // An exception and a reply that is not a dictionary end the same way, with no answer, and
        // the user is told that the details could not be obtained.
        try {
            Value reply = tools::EngineCommandPort::current().call(
                "getHFSInfo:", {Value::dictionary({{"dev", Value(dev)}})});
            if (reply.isDictionary())
                answer = std::move(reply);
        } catch (...) {
            answer.reset();
        }
        // Widgets may only be touched on the main thread, so the answer goes back there. If volume
        // A was asked for under generation 7 and choosing B raised it to 8, A's answer is dropped
        // here.
        Queue::main().async([self, generation, answer] {
            if (!self || self->m_generationID != generation)
                return;
            if (answer)
                self->displayResults(*answer);
            else if (self->detailedText)
                self->detailedText->setPlainText(
                    localized("Details for the selected volume could not be obtained."));
            if (self->progressIndicator)
                self->progressIndicator->stopAnimation();
        });
    });
}

// The reply carries its own display order in qm_sortedKeys, because a dictionary does not say in
// which order to show its entries. Without that list the view stays empty.
void AniDetailedInfoDelegate::displayResults(const Value &results)
{
    if (!detailedText)
        return;
    detailedText->clear();
    const Value &keys = results["qm_sortedKeys"];
    if (keys.isArray()) {
        for (const Value &k : keys.asArray()) {
            const std::string key = k.toString();
            // The list may name keys the reply does not hold. Those are skipped, as are null
            // values, so no label appears without a value.
            if (key.empty() || key == "qm_sortedKeys" || !results.contains(key))
                continue;
            const Value &value = results[key];
            if (value.isNull())
                continue;
            appendLine(detailedText, QString::fromStdString(key), valueText(key, value));
        }
    }
    scrollToTop(detailedText);
}

// For partitions, read-only disks and devices without statistics nothing is written, and whatever
// getDetails() put in the view stays.
void AniDetailedInfoDelegate::displayIOStatistics()
{
    if (!m_device || !m_device->isWholeDisk() || !m_device->isMediaWritable())
        return;
    if (auto statistics = m_device->ioStatistics())
        displayIOStatistics(*statistics);
}

void AniDetailedInfoDelegate::displayIOStatistics(const Value::Dictionary &statistics)
{
    if (!detailedText)
        return;
    // Without an attach time the days stay 0 and transferText() leaves out the daily amount. The
    // time may be a date or a plain number of seconds since 1970: one from 172800 seconds ago
    // gives 2.0 days.
    double days = 0;
    if (auto it = statistics.find("ExtFSMediaTimeAttached"); it != statistics.end()) {
        const double attached
            = it->second.isDate() ? it->second.toDate().unixTime() : it->second.toReal();
        days = (double(std::time(nullptr)) - attached) / 86400.0;
    }
    // The composed lines go into a copy under the kInfo keys, next to the device's own values. One
    // is added only when both the byte count and the time are there.
    Value::Dictionary lines = statistics;
    auto transfer = [&](const char *bytesKey, const char *timeKey, const char *lineKey) {
        auto bytes = statistics.find(bytesKey);
        auto time = statistics.find(timeKey);
        if (bytes != statistics.end() && time != statistics.end())
            lines[lineKey]
                = Value(transferText(bytes->second.toUInt64(), time->second.toUInt64(), days)
                            .toStdString());
    };
    transfer("Bytes (Read)", "Total Time (Read)", "kInfoReadData");
    transfer("Bytes (Write)", "Total Time (Write)", "kInfoWriteData");
    detailedText->clear();
    // A statistic the device does not count is left out, never shown as 0.
    for (const auto &[key, label] : statisticsLines())
        if (auto it = lines.find(key); it != lines.end())
            appendLine(detailedText, localized(label), plainValueText(it->second));
    QTextCursor cursor(detailedText->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText("\n", QTextCharFormat());
    appendLine(detailedText,
               "*",
               localized("These statistics represent actual use of the drive since it was "
                         "attached to the computer. Therefore, they may not match statistics "
                         "generated by other tests that are more limited in scope."));
    scrollToTop(detailedText);
}

// --- Journal -----------------------------------------------------------------

bool AniDetailedInfoDelegate::isMounted() const
{
    // A volume mounted read-only counts as not mounted here, because writability is required as
    // well.
    return m_device && m_device->isMounted() && m_device->isWritable();
}

bool AniDetailedInfoDelegate::isJournaled() const
{
    return m_device && m_device->isJournaled();
}

bool AniDetailedInfoDelegate::hasJournalOption() const
{
    // A volume that already has a journal has no option, so the switch can be used to turn
    // journaling on but not off.
    return m_device && m_device->isHFSPlus() && m_device->isWritable() && !m_device->isJournaled();
}

// The requested state is ignored, since setMediaJournal() works from the device's own state. The
// delay lets the switch finish its signal first and joins quick repeated toggles into one request.
void AniDetailedInfoDelegate::setIsJournaled(bool)
{
    QPointer<AniDetailedInfoDelegate> self(this);
    DelayedCalls::main().cancel(this, kSetMediaJournal);
    DelayedCalls::main().perform(this, kSetMediaJournal, 0.0, [self] {
        if (self)
            self->setMediaJournal();
    });
}

void AniDetailedInfoDelegate::enableJournaling()
{
    // The check matters because setMediaJournal() asks for the opposite of the current state. For
    // a volume already journaled, the request would turn the journal off.
    if (m_device && !m_device->isJournaled())
        setProperty("isJournaled", true);
}

void AniDetailedInfoDelegate::setMediaJournal()
{
    // After a refusal the switch is set back, which emits toggled and leads here again. This
    // swallows that one call, so the refused request is not sent a second time.
    if (s_ignoreJournalChangeOnce) {
        s_ignoreJournalChangeOnce = false;
        return;
    }
    if (!m_device)
        return;
    const Value answer = tools::EngineCommandPort::current().call(
        "setJournal:",
        {Value::dictionary({{"dev", Value(m_device->bsdName())},
                            {"type", Value(m_device->isJournaled() ? "disable" : "enable")}})});
    // A reply with error text is a refusal, and its info entry is what the user reads. The flag is
    // set before announceJournalState() moves the switch back.
    if (!answer["error"].toString().empty()) {
        s_ignoreJournalChangeOnce = true;
        infoAlert(localized("Failed to Enable Journal"),
                  QString::fromStdString(answer["info"].toString()),
                  localized("OK"));
    } else if (m_device->isMounted()) {
        // The device must learn its new state before the switch is compared with it below. With
        // the old state the switch would jump back although the change had succeeded.
        m_device->refreshFSInfo();
    } else {
        // An unmounted volume's file-system facts are its probe's: read
        // again, or the switch would fall back and ask for the change twice.
        m_device->forceProbe();
    }
    announceJournalState(true);
}

void AniDetailedInfoDelegate::announceJournalState(bool echo)
{
    // The switch re-reads the device's state; after a refused change that
    // re-read reaches the setter once, as a bound switch's does.
    if (journalSwitch && journalSwitch->isChecked() != isJournaled()) {
        if (echo) {
            journalSwitch->setChecked(isJournaled());
        } else {
            // Without the blocker, merely selecting a journaled volume would tick the switch and
            // emit toggled, and setMediaJournal() would then ask to disable that volume's journal.
            const QSignalBlocker quiet(journalSwitch);
            journalSwitch->setChecked(isJournaled());
        }
    }
    // Emitted even when the switch did not move, because the new device may differ in whether the
    // journal can be changed at all.
    emit journalStateChanged();
}

// --- Report ------------------------------------------------------------------

QString AniDetailedInfoDelegate::proposedReportName() const
{
    // A volume called Mac HD gives "Mac HD Korvane Details.txt" in English. A missing device and a
    // nameless one both get the name without a prefix.
    const std::string name = m_device ? m_device->volumeName().value_or("") : std::string();
    if (name.empty())
        return localized("Korvane Details") + ".txt";
    return QString::fromStdString(name) + " " + localized("Korvane Details") + ".txt";
}

void AniDetailedInfoDelegate::saveDocument()
{
    if (!m_device) {
        ui::systemBeep();
        return;
    }
    const QString proposed = proposedReportName();
    QString path;
    // A path from the chooser is used unchanged, while one from the dialog gets the .txt ending if
    // it lacks it. An empty path means the user cancelled, and nothing is written.
    if (saveChooser()) {
        path = saveChooser()(proposed);
    } else {
        QWidget *parent = host() ? host()->window() : nullptr;
        path = QFileDialog::getSaveFileName(
            parent, QString(), proposed, localized("Text") + " (*.txt)");
        if (!path.isEmpty() && !path.endsWith(".txt"))
            path += ".txt";
    }
    if (!path.isEmpty())
        savePanelDidEnd(path);
}

void AniDetailedInfoDelegate::savePanelDidEnd(const QString &path)
{
    // Tested again because the file dialog runs its own event loop, in which the selection may
    // have been lost since saveDocument() looked.
    if (!m_device)
        return;
    // The overview is built anew from the device, but the details are taken from the view as it
    // stands. For a whole disk that part may hold the I/O statistics.
    const QString overview = QString::fromStdString(media::detailsForMedia(*m_device).text);
    const QString details = detailedText ? detailedText->toPlainText() : QString();
    // All four texts go into a single arg() call, which fills the places in one pass. With chained
    // calls, a volume name containing %3 would itself be taken for a place to fill.
    const QString report
        = QString("%1:\n\n%2\n\n%3:\n\n%4")
              .arg(localized("OVERVIEW"), overview, localized("HFS DETAILS"), details);
    QFile file(path);
    const QByteArray bytes = report.toUtf8();
    // The count is compared with the size in UTF-8 bytes, not in characters. A file that cannot be
    // opened and a short write are both answered with a beep alone.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        ui::systemBeep();
}

// --- Interface --------------------------------------------------------------------

void registerInformationPane()
{
    ToolInterfaceRegistry::registerInterface("AniDrivedetails", [](ToolInterface &shared) {
        // The pane has no Start action, so its view has no Start button.
        delete shared.startPerform;
        // Cleared along with the deletion, so that code testing the pointer, such as the handler
        // set in awakeFromNib(), finds no button instead of a dangling one.
        shared.startPerform = nullptr;
        auto *pane = new AniDetailedInfoDelegate;
        auto *view = new QWidget;
        view->setObjectName("informationView");
        view->resize(700, 360);
        auto *layout = new QVBoxLayout(view);
        layout->setContentsMargins(20, 76, 20, 12);
        // The widgets are stored in the pane before it is handed back, because awakeFromNib()
        // connects only those it finds set.
        pane->tabs = new QTabWidget(view);
        // Created without a parent; adding it to the tabs below gives it one, which then owns it.
        pane->overviewText = new QTextEdit;
        pane->overviewText->setObjectName("overviewText");
        pane->overviewText->setReadOnly(true);
        pane->detailedText = new QTextEdit;
        pane->detailedText->setObjectName("detailedText");
        pane->detailedText->setReadOnly(true);
        pane->tabs->addTab(pane->overviewText, localized("General Information"));
        pane->tabs->addTab(pane->detailedText, localized("Detailed Information"));
        layout->addWidget(pane->tabs, 1);
        auto *row = new QHBoxLayout;
        pane->journalSwitch = new QCheckBox(localized("Journaled"), view);
        pane->journalSwitch->setObjectName("journalSwitch");
        // Nothing is selected yet, so the switch and the save button start disabled.
        // journalStateChanged and setDevice() enable them when the device allows it.
        pane->journalSwitch->setEnabled(false);
        pane->saveButton = new QPushButton(localized("Save Report…"), view);
        pane->saveButton->setObjectName("saveButton");
        pane->saveButton->setEnabled(false);
        row->addWidget(pane->journalSwitch);
        row->addStretch(1);
        row->addWidget(pane->saveButton);
        layout->addLayout(row);
        return std::optional<PaneParts>(PaneParts{pane, view});
    });
}

} // namespace kr::app
