/*
 * Runs one conversion as a chain of callbacks on an object that keeps itself alive. strip() blocks
 * mounting and starts the unmount; its report leads to the daemon command, and the command's
 * result to the alert and the refresh of the volume. Once started, failures and success alike end
 * in finishedWithError, which reports to the client and undoes the mount block. The volume's name
 * is held on the disk medium rather than in the object, so the steps read it from there and must
 * run before finishing removes it.
 */
#include "app/tools/hfsstrip/embeddinghfsstripper.h"

#include "app/applicationside.h"
#include "app/localized.h"
#include "app/medianames.h"
#include "app/tooldelegate.h"
#include "app/tools/engines/engineport.h"
#include "app/tools/engines/operationcontroller.h"
#include "app/tools/engines/paneunmount.h"
#include "framework/product/productlogger.h"
#include "media/extfsmediacontroller.h"
#include "platform/notificationcenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include <atomic>
#include <cctype>

namespace kr::tools {

namespace {

// Raised in the constructor and lowered in the destructor, so it counts objects that were made but
// not started as well.
std::atomic<size_t> g_live{0};

KREmbeddingHFSStripper::AlertPresenter &alertPresenter()
{
    // Built on first use, so a presenter can be set at any point of startup. It is empty until
    // then, which showAlert takes as the sign to choose by itself.
    static KREmbeddingHFSStripper::AlertPresenter presenter;
    return presenter;
}

} // namespace

// A volume without a parent can pass here, yet embeddingHFSStripperWithMedia gives no stripper for
// it, so callers still have to check that result.
bool KREmbeddingHFSStripper::canStrip(const media::MediaPtr &volume)
{
    if (!volume || volume->isWholeDisk())
        return false;
    if (media::MediaPtr disk = volume->parent(); disk && disk->containsRoot())
        return false;
    return !volume->containsRoot();
}

std::shared_ptr<KREmbeddingHFSStripper>
KREmbeddingHFSStripper::embeddingHFSStripperWithMedia(const media::MediaPtr &volume,
                                                      DidFinish client)
{
    if (!volume)
        return nullptr;
    media::MediaPtr disk = volume->parent();
    if (!disk)
        return nullptr;
    // The constructor is private, which rules out make_shared. The object has to be owned by a
    // shared_ptr, because strip() calls shared_from_this().
    return std::shared_ptr<KREmbeddingHFSStripper>(
        new KREmbeddingHFSStripper(std::move(disk), volume->bsdName(), std::move(client)));
}

KREmbeddingHFSStripper::KREmbeddingHFSStripper(media::MediaPtr disk,
                                               std::string volumeName,
                                               DidFinish client)
    : m_device(std::move(disk))
    , m_client(std::move(client))
{
    // Uses m_device because the parameter has been moved from. A disk has one such key, so only
    // one stripper at a time may work on it.
    m_device->setValueForKey(kMediaKey, Value(std::move(volumeName)));
    ++g_live;
}

KREmbeddingHFSStripper::~KREmbeddingHFSStripper()
{
    --g_live;
}

size_t KREmbeddingHFSStripper::liveCount()
{
    return g_live.load();
}

void KREmbeddingHFSStripper::setAlertPresenter(AlertPresenter presenter)
{
    alertPresenter() = std::move(presenter);
}

void KREmbeddingHFSStripper::showAlert(const Alert &alert)
{
    if (alertPresenter()) {
        alertPresenter()(alert);
        return;
    }
    // The cast gives null when there is no application object or only a non-widget one, where a
    // QMessageBox cannot be used.
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        QMessageBox box(alert.critical ? QMessageBox::Critical : QMessageBox::Information,
                        alert.title,
                        alert.title,
                        QMessageBox::Ok);
        box.setInformativeText(alert.message);
        box.button(QMessageBox::Ok)->setText(app::localized("OK"));
        // Blocks until the user closes the box, so code after showAlert, including the client's
        // report, waits for that.
        box.exec();
        return;
    }
    KRLog("%s: %s", alert.title.toUtf8().constData(), alert.message.toUtf8().constData());
}

int KREmbeddingHFSStripper::partitionNumber(const std::string &volumeName,
                                            const std::string &diskName)
{
    std::string rest = volumeName;
    // Taking the disk's name off first matters when it has digits itself: "nvme0n1p3" without
    // "nvme0n1" is "p3" and gives 3, while the untouched name would trim to "0n1p3" and give -1.
    if (!diskName.empty() && rest.rfind(diskName, 0) == 0)
        rest.erase(0, diskName.size());
    size_t first = 0;
    // The cast is needed because isdigit is undefined for negative char values.
    while (first < rest.size() && !std::isdigit(static_cast<unsigned char>(rest[first])))
        ++first;
    size_t last = rest.size();
    while (last > first && !std::isdigit(static_cast<unsigned char>(rest[last - 1])))
        --last;
    rest = rest.substr(first, last - first);
    // Nine digits are at most 999999999, which fits an int, so stoi cannot throw for range.
    if (rest.empty() || rest.size() > 9)
        return -1;
    // Trimming only cleans the ends; something like "0s1" still has a letter inside and is refused
    // rather than read as 0.
    for (char c : rest)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
    return std::stoi(rest);
}

bool KREmbeddingHFSStripper::confirmStripWithUser(const QString &toolName,
                                                  const media::MediaPtr &volume)
{
    const QString tool = toolName.isEmpty() ? app::localized("The current tool") : toolName;
    ConfirmQuestion question;
    question.title = app::localized("Convert Volume?");
    question.warningTitle = question.title;
    // The tool name is put in after the lookup, so the text is looked up with its placeholder and
    // a translation can place the name where it needs it.
    question.message
        = app::localized(
              "The selected volume contains Mac OS 9 boot support. %@ cannot be used with this "
              "type of volume. Would you like to remove Mac OS 9 boot support?\n\nIf the "
              "computer is turned off or a volume error occurs while this operation is in "
              "progress data may be lost. Please make sure you have a current backup.")
              .replace(QLatin1String("%@"), tool);
    question.okTitle = app::localized("Convert");
    // The volume converted, with its drive.
    if (volume)
        question.target
            = app::localized("Continuing will convert %1.").arg(app::targetPhrase(*volume));
    const std::optional<int> answer = KROperationController::askConfirmation(question);
    // No sheet: the user turned confirmations off.
    return !answer || *answer != 0;
}

bool KREmbeddingHFSStripper::stripWithUserConfirmation(const QString &toolName)
{
    media::MediaPtr volume;
    const std::string name = m_device->valueForKey(kMediaKey).toString();
    // Looks the volume up again by its stored name, only to name it in the question. Without a
    // match the question is asked with no target.
    for (const media::MediaPtr &child : m_device->children())
        if (child && child->bsdName() == name)
            volume = child;
    if (!confirmStripWithUser(toolName, volume))
        return false;
    // True tells the caller that the conversion was started, not that it worked; the outcome goes
    // to the client.
    strip();
    return true;
}

void KREmbeddingHFSStripper::strip()
{
    // A second call while the conversion runs, or after it has ended, does nothing.
    if (m_self || m_finished)
        return;
    // A deliberate cycle: the object owns itself so that it outlives the caller's reference while
    // callbacks are pending. finishedWithError breaks it, so each path from here has to end there.
    m_self = shared_from_this();
    m_device->setMountAllowed(false);
    // Has to be read before the unmount starts, as afterwards it would no longer tell whether a
    // remount is due.
    m_volumesWereMounted = m_device->isMounted() || m_device->containsMountedVolumes();
    std::weak_ptr<KREmbeddingHFSStripper> weak = weak_from_this();
    UnmountAllDelegate unmountDelegate;
    // The weak reference keeps the delegate from prolonging the object's life; a report that comes
    // after it is gone is dropped.
    unmountDelegate.didComplete = [weak](const media::MediaPtr &root, bool failure) {
        if (auto self = weak.lock())
            self->unmountAllDidCompleteFor(root, failure);
    };
    if (m_unmountAll)
        m_unmountAll(m_device, std::move(unmountDelegate));
    else {
        UnmountAllOptions options;
        options.controller = m_controller;
        KRUnmountAllController::unmountAllWithMedia(
            m_device, std::move(unmountDelegate), applicationUnmountOptions(std::move(options)));
    }
}

media::MediaPtr KREmbeddingHFSStripper::media() const
{
    // The disk is released on finishing, so from then on the answer is none.
    if (!m_device)
        return nullptr;
    const std::string name = m_device->valueForKey(kMediaKey).toString();
    if (name.empty())
        return nullptr;
    std::shared_ptr<media::ExtFSMediaController> controller
        = m_controller ? m_controller : media::ExtFSMediaController::mediaController();
    return controller ? controller->mediaWithBSDName(name) : nullptr;
}

std::string KREmbeddingHFSStripper::delegateID()
{
    // Made on the first request and then kept, so the same id is given each time.
    if (m_id.empty())
        m_id = makeDelegateID(this);
    return m_id;
}

void KREmbeddingHFSStripper::unmountAllDidCompleteFor(const media::MediaPtr &, bool failure)
{
    if (m_finished)
        return;
    if (failure) {
        finishedWithError(app::localized("Some volumes could not be unmounted."));
        return;
    }
    const int number
        = partitionNumber(m_device->valueForKey(kMediaKey).toString(), m_device->bsdName());
    Value::Dictionary command{{"dev", Value(m_device->bsdName())},
                              {"partition", Value(int64_t(number))}};
    // The key is present only when resizing is on.
    if (m_resize)
        command["size"] = Value(int64_t(1));
    // A name without a usable partition number never reaches the daemon; -1 sends it down the same
    // path as a command that did not start. Otherwise the object passes itself as the delegate,
    // and the result arrives in endAsyncCommand.
    m_command
        = number < 0
              ? -1
              : EngineCommandPort::current().startCommand(
                  "startStripEmbeddingHFSVol:", Value(std::move(command)), shared_from_this());
    if (m_command < 0)
        finishedWithError(app::localized("The command failed to start."));
}

void KREmbeddingHFSStripper::endAsyncCommand(const Value &result)
{
    // Results that come before strip() or after the end are ignored, so the user sees one alert at
    // most.
    if (m_finished || !m_self)
        return;
    std::optional<QString> failure;
    if (!result["error"].toString().empty()) {
        const QString info = QString::fromStdString(result["info"].toString());
        showAlert({true, app::localized("Volume Conversion Failed"), info});
        // Set even when the text is empty, since it is the presence of a value that makes
        // finishedWithError report an error.
        failure = info;
    } else {
        showAlert({false, app::localized("Volume Conversion Successful"), QString()});
        // The new name has to be stored before media() is called below, which looks the volume up
        // by this key. If none is reported, the old name stays.
        const std::string name = result["bsdname"].toString();
        if (!name.empty())
            m_device->setValueForKey(kMediaKey, Value(name));
    }
    // Done after a failure too; a volume the controller does not know is skipped.
    if (media::MediaPtr volume = media()) {
        volume->probe(true);
        volume->refreshFSInfo();
    }
    finishedWithError(failure);
}

void KREmbeddingHFSStripper::finishedWithError(const std::optional<QString> &failure)
{
    if (m_finished)
        return;
    // Set before the client is called, so a call back into this object from there cannot finish it
    // twice.
    m_finished = true;
    // Keeps this object alive through the report even when the client drops
    // its own reference.
    std::shared_ptr<KREmbeddingHFSStripper> hold = shared_from_this();
    if (m_client) {
        std::optional<Error> error;
        if (failure)
            error = Error::make(kErrorDomain, -1, failure->toStdString());
        // Whatever the client throws is swallowed, because the steps below must still run:
        // otherwise the disk would stay barred from mounting and the object would go on owning
        // itself.
        try {
            m_client(*this, error);
        } catch (...) {
        }
    }
    media::MediaPtr disk = m_device;
    // Mounting is allowed again before the disk is queued for remounting. The queueing depends on
    // the state noted in strip(), so a disk with nothing mounted is left that way.
    disk->setMountAllowed(true);
    if (m_volumesWereMounted) {
        app::applicationSide().queueMediaForRemount(disk);
        Notification n;
        n.name = app::kOperationDidFinishNotification;
        n.object = disk;
        try {
            NotificationCenter::defaultCenter().post(n);
        } catch (...) {
        }
    }
    // Cleared only after the client has run, so the client can still call media() to get the
    // converted volume.
    disk->setValueForKey(kMediaKey, Value());
    m_device.reset();
    // Dropping the function frees what it captured, which may include a reference to this object.
    // After the next line but one, the local hold keeps the object alive until the method returns.
    m_client = nullptr;
    m_self.reset();
}

} // namespace kr::tools
