/*
 * Picks the picture for a disk or volume and remembers it. icon() does the main work: it answers
 * from the per-medium table m_icons when it can, else works through the sources in turn and stores
 * what it finds, together with the kind the medium had at the start. Images made on the way go
 * into m_cache, where media with the same key share them. The custom-icon calls write to m_icons
 * directly and note the medium in m_custom, which keeps its entry through a change of kind. The
 * mutexes are not recursive, so a method gives up its lock before it calls another that takes it.
 */
#include "media/gui/mediaicons.h"

#include "media/daemonmediaservices.h"
#include "media/extfsmediacontroller.h"
#include "media/medialog.h"
#include "media/mediamanager.h"
#include "platform/paths.h"
#include "platform/runloop.h"
#include "uikit/icnsimage.h"
#include "uikit/mediaiconart.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QThread>

namespace kr::media {

// The application object is looked for on each turn of the pump, not once here. While there is
// none, Qt has no event loop to run, and the pump gives the main run loop one turn instead.
void installMediaEventPump()
{
    DaemonMediaRequests::setMainThreadPump([](std::chrono::milliseconds most) {
        if (QCoreApplication::instance()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, int(most.count()));
            // processEvents returns once nothing is pending, even if `most` has not passed; the
            // pause keeps a caller that loops on the pump from spinning.
            QThread::msleep(2);
        } else {
            RunLoop::main().runOnce(most);
        }
    });
}

MediaIcons &MediaIcons::shared()
{
    static MediaIcons icons;
    return icons;
}

// A second call for the same identifier replaces the folder, but only for images not loaded yet:
// icon() asks the cache first, and media that have a picture keep it.
void MediaIcons::setBundleResources(const std::string &identifier,
                                    const std::string &resourcesFolder)
{
    std::lock_guard guard(m_mutex);
    m_bundles[identifier] = resourcesFolder;
}

// Only the last path component counts: bundle "a.b" with "Contents/Resources/Disk.png" or with
// plain "Disk.png" gives "a.b.Disk.png" both times. An empty string is treated like a missing one.
std::optional<std::string> MediaIcons::iconCacheKey(const Value &description)
{
    if (!description.isDictionary())
        return std::nullopt;
    const Value &bundle = description["CFBundleIdentifier"];
    const Value &file = description["IOBundleResourceFile"];
    if (!bundle.isString() || !file.isString() || bundle.asString().empty()
        || file.asString().empty())
        return std::nullopt;
    return bundle.asString() + "." + paths::baseName(file.asString());
}

// The copy handed out shares its pixels with the cached image, as QImage copies do, so this stays
// cheap under the lock.
QImage MediaIcons::cachedIcon(const std::string &key) const
{
    std::lock_guard guard(m_cacheMutex);
    auto it = m_cache.find(key);
    return it == m_cache.end() ? QImage() : it->second;
}

// Drops the entries of media that no longer exist. The caller must hold m_mutex. Both tables are
// keyed by bare address, so the m_custom mark has to go with its entry, or a later medium at that
// address could pass for one with its own icon.
void MediaIcons::prune()
{
    std::erase_if(m_icons, [this](const auto &item) {
        if (!item.second.medium.expired())
            return false;
        m_custom.erase(item.first);
        return true;
    });
}

QImage MediaIcons::icon(const MediaPtr &medium)
{
    if (!medium)
        return {};
    const std::string currentKind = iconKind(*medium);
    {
        std::lock_guard guard(m_mutex);
        auto it = m_icons.find(medium.get());
        if (it != m_icons.end() && !it->second.image.isNull()) {
            // A partition stored under "Internal" that gains an Ext3 file system now reports
            // "VolumeExt": its entry is dropped and the search starts again. A volume's own icon
            // is exempt, as it does not depend on the kind.
            if (it->second.kind == currentKind || m_custom.count(medium.get()))
                return it->second.image;
            m_icons.erase(it);
        }
    }
    // A partition without a file system shows its disk.
    if (auto parent = medium->parent(); parent && !medium->hasFileSystem()) {
        // The recursive call locks m_mutex itself, so it must run outside the guarded blocks.
        QImage inherited = icon(parent);
        if (!inherited.isNull()) {
            std::lock_guard guard(m_mutex);
            // Stored under the partition's own kind, not the parent's, so the check above notices
            // when the partition gets a file system.
            m_icons[medium.get()] = Entry{medium, inherited, currentKind};
            mediaDebugLog("ExtFS: Retrieved icon from %s.\n", parent->bsdName().c_str());
            return inherited;
        }
    }
    // Tested after the table and the parent, so a marked medium can still show a volume's own icon
    // or inherit its disk's.
    if (medium->attributeFlags() & MediaAttr::NoIcon)
        return {};
    // A local copy, because `described` points into it and is used again further down.
    const Value::Dictionary props = medium->properties();
    auto described = props.find("IOMediaIcon");
    auto key = described == props.end() ? std::nullopt : iconCacheKey(described->second);
    if (!key)
        mediaDebugLog("ExtFS: Could not find icon path for %s.\n", medium->bsdName().c_str());
    QImage image = key ? cachedIcon(*key) : QImage();
    if (key && image.isNull()) {
        std::string folder;
        {
            // The folder is copied out so that the image file is read with the mutex free.
            std::lock_guard guard(m_mutex);
            auto bundle = m_bundles.find(described->second["CFBundleIdentifier"].asString());
            if (bundle != m_bundles.end())
                folder = bundle->second;
        }
        const std::string file
            = paths::baseName(described->second["IOBundleResourceFile"].asString());
        if (!folder.empty())
            image.load(QString::fromStdString(paths::join(folder, file)));
        if (!image.isNull()) {
            std::lock_guard guard(m_cacheMutex);
            auto [it, added] = m_cache.emplace(*key, image);
            image = it->second; // an entry that appeared meanwhile wins
            if (added)
                mediaDebugLog("ExtFS: Added icon %s to icon cache.\n", key->c_str());
        }
    }
    // The kind is read afresh here, while the entry is stored under currentKind. If the kind
    // changed in between, the next call sees the mismatch and chooses again.
    if (image.isNull()) {
        // The kit's picture of the medium's kind, made once per kind.
        const std::string kind = iconKind(*medium);
        const std::string kindKey = "MediaIcon" + kind;
        image = cachedIcon(kindKey);
        if (image.isNull()) {
            std::function<QImage(const QString &)> source;
            {
                std::lock_guard guard(m_mutex);
                // Copied so that the source runs without the lock; it may be slow or call back
                // into this object.
                source = m_kindSource;
            }
            image = source ? source(QString::fromStdString(kind))
                           : ui::drawnMediaIcon(QString::fromStdString(kind));
            if (!image.isNull()) {
                std::lock_guard guard(m_cacheMutex);
                image = m_cache.emplace(kindKey, image).first->second;
            }
        }
    }
    std::lock_guard guard(m_mutex);
    // Pruning comes first, or an entry left by a dead medium at the same address would look like
    // one set meanwhile.
    prune();
    // operator[] adds an empty entry when there is none, so a null image below means that no other
    // call has stored one.
    Entry &entry = m_icons[medium.get()];
    if (!entry.image.isNull()) // set meanwhile
        return entry.image;
    if (image.isNull()) {
        medium->setIconAttributes(MediaAttr::NoIcon, true);
        // Takes back the empty entry that operator[] has just added.
        m_icons.erase(medium.get());
        return {};
    }
    entry = Entry{medium, image, currentKind};
    return image;
}

// The first match wins, so the order of the tests decides. A USB stick that is both removable and
// external is "Removable", and a RAID member is "RAID" whatever its transport. A medium with a
// file system never reaches the device tests.
std::string MediaIcons::iconKind(const ExtFSMedia &medium)
{
    if (medium.hasFileSystem()) {
        if (medium.isHFS())
            return "VolumeHFS";
        switch (medium.fsType()) {
        case FSType::Ext2:
        case FSType::Ext3:
            return "VolumeExt";
        case FSType::MSDOS:
        case FSType::ExFAT:
            return "VolumeFAT";
        default:
            return "Volume";
        }
    }
    const uint32_t flags = medium.attributeFlags();
    if (flags & (MediaAttr::RAIDSet | MediaAttr::RAIDMember)
        || (medium.transportBus() & Transport::BusRAID))
        return "RAID";
    if (medium.isOptical())
        return "Optical";
    if (medium.transportType() == Transport::Virtual
        || (medium.transportBus() & Transport::BusDiskImage))
        return "DiskImage";
    if (medium.isRemovable())
        return "Removable";
    if (medium.transportType() == Transport::External)
        return "External";
    return "Internal";
}

// Affects only kinds not drawn yet; pictures already in the cache or kept by a medium stay. An
// empty function brings back the kit's drawings.
void MediaIcons::setKindImageSource(std::function<QImage(const QString &kind)> source)
{
    std::lock_guard guard(m_mutex);
    m_kindSource = std::move(source);
}

// Until the manager has loaded the icons, icon() is not called at all, so nothing is stored and no
// medium gets the no-icon bit.
QImage MediaIcons::kricon(const MediaPtr &medium)
{
    if (MediaManager::mediaIconsLoaded()) {
        QImage own = icon(medium);
        if (!own.isNull())
            return own;
    }
    static const QImage fallback = ui::drawnMediaIcon(QStringLiteral("Removable"));
    return fallback;
}

// The hook holds a reference to `icons`, which must outlive it. Only direct children are visited.
std::function<void(const MediaPtr &)> FrontEndMediaIconHook::loadIconHook(MediaIcons &icons)
{
    return [&icons](const MediaPtr &medium) {
        if (!medium)
            return;
        (void) icons.icon(medium);
        for (const MediaPtr &child : medium->children())
            (void) icons.icon(child);
    };
}

// Replaces whatever picture the medium had. On failure the tables and the bit stay as they were.
bool MediaIcons::loadCustomVolumeIcon(const MediaPtr &medium)
{
    if (!medium)
        return false;
    auto where = medium->mountPoint();
    if (!where)
        return false;
    const QImage image
        = ui::imageFromIcnsFile(QString::fromStdString(paths::join(*where, ".VolumeIcon.icns")));
    if (image.isNull())
        return false;
    {
        std::lock_guard guard(m_mutex);
        prune();
        m_icons[medium.get()] = Entry{medium, image, iconKind(*medium)};
        m_custom.insert(medium.get());
    }
    medium->setIconAttributes(MediaAttr::CustomIcon, true);
    return true;
}

void MediaIcons::dropCustomVolumeIcon(const MediaPtr &medium)
{
    if (!medium)
        return;
    bool custom = false;
    {
        std::lock_guard guard(m_mutex);
        // Only an entry that came from the volume itself is removed; a picture found by icon()
        // stays.
        custom = m_custom.erase(medium.get()) > 0;
        if (custom)
            m_icons.erase(medium.get());
    }
    // The bit lives on the medium, so it may be set although this object has no mark for it.
    if (custom || (medium->attributeFlags() & MediaAttr::CustomIcon))
        medium->setIconAttributes(MediaAttr::CustomIcon, false);
}

// The callbacks hold `this`, so the observers must be released before this object goes.
MediaIcons::MountObservers MediaIcons::followMounts()
{
    auto &center = NotificationCenter::defaultCenter();
    MountObservers observers;
    // The pointer form of any_cast gives null for an object of another type instead of throwing,
    // so such notifications are ignored.
    observers.mounted = center.addObserver(kMediaMounted, [this](const Notification &n) {
        if (const auto *medium = std::any_cast<MediaPtr>(&n.object); medium && *medium)
            (void) loadCustomVolumeIcon(*medium);
    });
    observers.unmounted = center.addObserver(kMediaUnmounted, [this](const Notification &n) {
        if (const auto *medium = std::any_cast<MediaPtr>(&n.object); medium && *medium)
            dropCustomVolumeIcon(*medium);
    });
    return observers;
}

void MediaIcons::setCustomVolumeIconWithICNSPath(const MediaPtr &medium, const std::string &path)
{
    if (!medium || medium->bsdName().empty())
        return;
    const auto where = medium->mountPoint();
    {
        std::lock_guard guard(m_mutex);
        // A pending path is kept only for a volume that is not mounted. The table is keyed by BSD
        // name, so the path is still found if the medium object is replaced by another of that
        // name.
        if (path.empty() || where)
            m_pendingIcons.erase(medium->bsdName());
        else
            m_pendingIcons[medium->bsdName()] = path;
    }
    if (!where)
        return;
    // A mounted volume: its icon file at its root, written with the user's
    // own rights (a volume the user may not write keeps its icon).
    const QString target = QString::fromStdString(paths::join(*where, ".VolumeIcon.icns"));
    // QFile::copy does not overwrite, so an existing icon file has to go first.
    QFile::remove(target);
    if (path.empty()) {
        dropCustomVolumeIcon(medium);
        return;
    }
    if (!QFile::copy(QString::fromStdString(path), target))
        return;
    (void) loadCustomVolumeIcon(medium);
}

// Only looks: the path stays in the table until it is taken, replaced or dropped.
QImage MediaIcons::pendingCustomVolumeIcon(const MediaPtr &medium) const
{
    if (!medium)
        return QImage();
    std::string path;
    {
        std::lock_guard guard(m_mutex);
        auto it = m_pendingIcons.find(medium->bsdName());
        if (it == m_pendingIcons.end())
            return QImage();
        path = it->second;
    }
    return ui::imageFromIcnsFile(QString::fromStdString(path));
}

// Lookup and removal share one lock, so two callers cannot both receive the same path.
std::string MediaIcons::takePendingCustomVolumeIcon(const MediaPtr &medium)
{
    if (!medium)
        return {};
    std::lock_guard guard(m_mutex);
    auto it = m_pendingIcons.find(medium->bsdName());
    if (it == m_pendingIcons.end())
        return {};
    std::string path = it->second;
    m_pendingIcons.erase(it);
    return path;
}

} // namespace kr::media
