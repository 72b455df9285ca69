// The gallery's volume icons (each as the shipped icon file holds it, read
// back through the icon-file reader), the pictures of partition rows
// without a medium, of files by kind and of the space-recovery plans.

#include "gallery.h"
#include "uikit/icnsimage.h"
#include "uikit/imagestore.h"
#include "uikit/mediaiconart.h"

#include <QLabel>
#include <QPainter>

using namespace kr::ui;

namespace {

// Lays out two sheets of labelled pictures and saves each. The labels are children of a sheet on
// the stack, which deletes them when the function returns.
void writeVolumeIcons()
{
    const QStringList names = volumeIconNames();
    QWidget sheet;
    // A cell is 104 wide with a gap of 8, and the sheet has a margin of 10 on both sides. The two
    // extra cells hold the Apple_Free and Apple_Unknown pictures placed after the named icons.
    sheet.resize(20 + 112 * int(names.size() + 2), 140);
    sheet.setAutoFillBackground(true);
    QPalette palette = sheet.palette();
    palette.setColor(QPalette::Window, QColor(236, 236, 236));
    sheet.setPalette(palette);
    int x = 10;
    // Captures x by reference and moves it on by one cell, so the order of the calls is the order
    // on the sheet.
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
    // Encodes the drawn icon and decodes it again, so the sheet shows what survives the file
    // format rather than the drawing itself.
    for (const QString &name : names)
        place(imageFromIcnsData(icnsData(drawnVolumeIcon(name, 256))), name);
    place(imageNamed(QStringLiteral("Apple_Free")), QStringLiteral("Apple_Free"));
    place(imageNamed(QStringLiteral("Apple_Unknown")), QStringLiteral("Apple_Unknown"));
    gallery::save(&sheet, QStringLiteral("VolumeIcons"));

    // The pictures of files by kind and of the space-recovery plans.
    const QStringList kinds = fileIconKinds();
    const QStringList plans = {"vesk_large.png",
                               "vesk_dupes.png",
                               "vesk_orphans.png",
                               "vesk_temp.png",
                               "vesk_local.png",
                               "vesk_univ.png",
                               "No Icon.png"};
    QWidget files;
    // The longer of the two lists sets the width. The lower row's titles end at 70 + 96 + 20 =
    // 186, within the height of 200.
    files.resize(20 + 84 * int(std::max(kinds.size(), plans.size())), 200);
    files.setAutoFillBackground(true);
    files.setPalette(palette);
    // Takes its cell as column and row, with no running position, so the two lists can be placed
    // independently.
    auto placeSmall = [&](int column, int row, const QImage &image, const QString &title) {
        auto *view = new QLabel(&files);
        view->setGeometry(10 + 84 * column, 6 + 96 * row, 76, 64);
        view->setAlignment(Qt::AlignCenter);
        view->setPixmap(QPixmap::fromImage(image));
        auto *label = new QLabel(title, &files);
        label->setGeometry(10 + 84 * column, 70 + 96 * row, 76, 20);
        label->setAlignment(Qt::AlignCenter);
    };
    for (int i = 0; i < int(kinds.size()); ++i)
        placeSmall(i, 0, drawnFileIcon(kinds[i], 48), kinds[i]);
    // The title is cut at the first dot, so "vesk_large.png" is shown as "vesk_large".
    for (int i = 0; i < int(plans.size()); ++i)
        placeSmall(i, 1, drawnPlanIcon(plans[i], 48), plans[i].section('.', 0, 0));
    gallery::save(&files, QStringLiteral("FileAndPlanIcons"));
}

const gallery::Section section(writeVolumeIcons);

} // namespace
