#pragma once

// Icons of media, for the window-system front ends (the shell has none).
//
// A medium's icon is, in this order: the icon it already has (its volume's
// own icon, taken at mount time, or one found before); for a partition
// without a file system its parent's icon; the image its icon description
// names; the kit's picture of its kind (iconKind). The icon description is
// the medium's "IOMediaIcon" property, a dictionary with "CFBundleIdentifier"
// and "IOBundleResourceFile"; the image is that file in the Resources folder
// of the bundle registered under the identifier. Loaded images are shared
// through a cache keyed "<bundle identifier>.<file name>" (the pictures of
// kinds under "MediaIcon<kind>"), so each is made once; each medium keeps
// the one it got. A medium whose icon cannot be had is marked (no-icon bit)
// and not looked for again.
//
// Threads: any. The icons of media are guarded by one mutex, the cache by
// another, taken after it; no lock is held while an image is read.

#include "media/extfsmedia.h"
#include "platform/notificationcenter.h"

#include <QImage>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kr::media {

// Lets the media model's waits for the daemon on the main thread run Qt's
// event loop, where the main queue's blocks (and so the daemon's callbacks)
// are delivered in the window-system front ends. Call once after the
// application object exists.
void installMediaEventPump();

class MediaIcons
{
public:
    static MediaIcons &shared();

    // Where the images of the bundle `identifier` are.
    void setBundleResources(const std::string &identifier, const std::string &resourcesFolder);

    // The medium's icon; a null image when it has none.
    QImage icon(const MediaPtr &medium);
    // The kind of picture a medium shows: for a volume (a medium with a
    // file system) its file system ("VolumeHFS", "VolumeExt", "VolumeFAT",
    // "Volume"); for a device a software RAID set or member "RAID", an
    // optical disc "Optical", a disk image "DiskImage", a removable medium
    // "Removable", another external device "External", else "Internal".
    static std::string iconKind(const ExtFSMedia &medium);
    // Where the pictures of kinds come from (by default the kit's drawings,
    // which need no icon theme); tests count the calls.
    void setKindImageSource(std::function<QImage(const QString &kind)> source);
    // The icon the front ends show: the medium's own once the media manager
    // has loaded the media icons and when it has one, else the default
    // media icon (the "Removable" picture, made once).
    QImage kricon(const MediaPtr &medium);
    // Takes the mounted volume's own icon (".VolumeIcon.icns" at its mount
    // point) as the medium's icon and sets the custom-icon bit; false when
    // the medium is not mounted or the volume has no readable icon.
    bool loadCustomVolumeIcon(const MediaPtr &medium);
    // At unmount: the volume's own icon goes.
    void dropCustomVolumeIcon(const MediaPtr &medium);
    // Loads each volume's own icon as it mounts and drops it as it
    // unmounts, for as long as the answer is kept (front ends keep it for
    // their lifetime). Main thread.
    struct MountObservers
    {
        NotificationCenter::Observer mounted, unmounted;
    };
    MountObservers followMounts();

    // The icon file (".icns") of the volume `medium`. Not mounted: kept to
    // be put on the volume when it next mounts (an empty path drops it).
    // Mounted: copied to ".VolumeIcon.icns" at the volume's root with the
    // process's own rights and taken as the medium's icon (an empty path
    // removes the file). Front ends apply a pending icon at mount time with
    // `takePendingCustomVolumeIcon`.
    void setCustomVolumeIconWithICNSPath(const MediaPtr &medium, const std::string &path);
    // The pending icon of the medium's BSD name; a null image when none.
    QImage pendingCustomVolumeIcon(const MediaPtr &medium) const;
    // The pending icon file of the medium, removed from the table; empty
    // when none.
    std::string takePendingCustomVolumeIcon(const MediaPtr &medium);

    // "<CFBundleIdentifier>.<last path component of IOBundleResourceFile>";
    // none when the description lacks either.
    static std::optional<std::string> iconCacheKey(const Value &description);
    // The key's entry in the icon cache; a null image when none.
    QImage cachedIcon(const std::string &key) const;

private:
    struct Entry
    {
        std::weak_ptr<ExtFSMedia> medium;
        QImage image;
        // The kind the picture was chosen for: a medium whose kind changes
        // (a volume initialized with another file system) gets its new one.
        std::string kind;
    };
    void prune();

    mutable std::mutex m_mutex; // m_icons, m_bundles, m_pendingIcons, m_custom
    std::map<const ExtFSMedia *, Entry> m_icons;
    std::map<std::string, std::string> m_bundles;
    std::map<std::string, std::string> m_pendingIcons; // BSD name to .icns path
    std::set<const ExtFSMedia *> m_custom;             // icons that are volumes' own
    mutable std::mutex m_cacheMutex;
    std::map<std::string, QImage> m_cache;
    std::function<QImage(const QString &)> m_kindSource; // guarded by m_mutex
};

// Fills the media manager's icon hook: loadIcon asks `icons` for the icon
// of the medium and of its children, so each medium's icon is loaded once.
class FrontEndMediaIconHook
{
public:
    static std::function<void(const MediaPtr &)> loadIconHook(MediaIcons &icons);
};

} // namespace kr::media
