// The gallery's volume icons (each as the shipped icon file holds it, read
// back through the icon-file reader) and the pictures of partition rows
// without a medium.

#include "gallery.h"
#include "uikit/icnsimage.h"
#include "uikit/imagestore.h"
#include "uikit/mediaiconart.h"

#include <QLabel>
#include <QPainter>

using namespace kr::ui;

namespace {

void writeVolumeIcons()
{
    const QStringList names = volumeIconNames();
    QWidget sheet;
    sheet.resize(20 + 112 * int(names.size() + 2), 140);
    sheet.setAutoFillBackground(true);
    QPalette palette = sheet.palette();
    palette.setColor(QPalette::Window, QColor(236, 236, 236));
    sheet.setPalette(palette);
    int x = 10;
    auto place = [&](const QImage &image, const QString &title) {
        auto *view = new QLabel(&sheet);
        view->setGeometry(x, 6, 104, 104);
        view->setPixmap(QPixmap::fromImage(
            image.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        auto *label = new QLabel(title, &sheet);
        label->setGeometry(x, 112, 104, 20);
        label->setAlignment(Qt::AlignCenter);
        x += 112;
    };
    for (const QString &name : names)
        place(imageFromIcnsData(icnsData(drawnVolumeIcon(name, 256))), name);
    place(imageNamed(QStringLiteral("Apple_Free")), QStringLiteral("Apple_Free"));
    place(imageNamed(QStringLiteral("Apple_Unknown")), QStringLiteral("Apple_Unknown"));
    gallery::save(&sheet, QStringLiteral("VolumeIcons"));
}

const gallery::Section section(writeVolumeIcons);

} // namespace
