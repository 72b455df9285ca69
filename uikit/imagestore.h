#pragma once

// Where the kit's controls find their images by name ("HUDButtonLeftN",
// "KRCheckboxOnP", "alerthud", ...). One process-wide store answers every
// lookup, also the ones the controls make for framework images. The default
// store reads "<name>.png" from the application's resources folder when the
// file is there and otherwise draws the kit's own picture of that name; a
// name it does not know gives a null image. Tests install a fake store.
// Main thread.

#include <QHash>
#include <QImage>
#include <QString>

#include <memory>

namespace kr::ui {

class ImageStore
{
public:
    virtual ~ImageStore() = default;
    // The image of that name, or a null image when there is none.
    virtual QImage imageNamed(const QString &name) = 0;
};

// The installed store (the default store until one is installed).
ImageStore &imageStore();
// Installs `store` (null: back to the default) and answers the one it
// replaced, so a test can put it back.
std::unique_ptr<ImageStore> setImageStore(std::unique_ptr<ImageStore> store);

// imageStore().imageNamed(name): the application's images, and the ones a
// framework would provide (the kit draws those itself too).
QImage imageNamed(const QString &name);
QImage frameworkImageNamed(const QString &name);

// The default store: files in `resourcesFolder` first (empty: none), then
// the kit's own drawings, cached per name.
class BundleImageStore : public ImageStore
{
public:
    explicit BundleImageStore(QString resourcesFolder = QString());
    QImage imageNamed(const QString &name) override;

    // The kit's own drawing of `name`, or a null image.
    static QImage drawnImage(const QString &name);

private:
    QString m_folder;
    QHash<QString, QImage> m_cache;
};

} // namespace kr::ui
