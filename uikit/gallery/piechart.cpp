// The gallery's partition pie: no drive, a drive of volumes and gaps with a
// bootable volume and the arrow to its panel, and the grow, shift, shrink
// and add previews.

#include "gallery.h"
#include "uikit/piechartview.h"

#include <QLabel>

using namespace kr::ui;

namespace {

// Builds one row from decimal gigabytes, with the size counted in units of 512 bytes: 120 gives
// 120e9 / 512 = 234,375,000. The text has two decimals, so the 0.001 row reads "0.00 GB" though
// its size is not zero.
PieRow galleryPieRow(double gigabytes, const char *name, bool freeSpace, bool bootable = false)
{
    PieRow r;
    r.size = gigabytes * 1e9 / 512;
    r.type = freeSpace ? QStringLiteral("Apple_Free") : QStringLiteral("Apple_HFS");
    r.displayName = QString::fromLatin1(name);
    r.sizeText = QStringLiteral("%1 GB").arg(gigabytes, 0, 'f', 2);
    r.bootable = bootable;
    return r;
}

// One chart serves all the pictures, so each step starts from the state the last one left. The
// order of the calls therefore decides what a picture shows.
void writePieCharts()
{
    QWidget container;
    container.resize(480, 260);
    container.setAutoFillBackground(true);
    QPalette palette = container.palette();
    palette.setColor(QPalette::Window, QColor(64, 64, 64));
    container.setPalette(palette);
    auto *chart = new PieChartDriveView(&container);
    chart->setGeometry(0, 0, 480, 260);
    chart->awakeFromNib();
    auto *panel = new QLabel(QStringLiteral("Type: Mac OS Extended\nSize: 120.00 GB"), chart);
    panel->setStyleSheet(QStringLiteral("color: white"));
    panel->resize(170, 40);
    chart->setInfoView(panel);

    chart->updateVolumeList({});
    gallery::save(&container, QStringLiteral("PieChartNoDrive"));

    chart->updateVolumeList({galleryPieRow(120, "Macintosh HD", false, true),
                             galleryPieRow(30, "Free space #1", true),
                             galleryPieRow(80, "Projects", false),
                             galleryPieRow(0.001, "Tiny", false),
                             galleryPieRow(20, "Free space #2", true)});
    gallery::save(&container, QStringLiteral("PieChartDrive"));
    chart->setShowArrow(true);
    chart->setUpdatePieChart(true);
    gallery::save(&container, QStringLiteral("PieChartArrow"));
    chart->setShowArrow(false);
    chart->setUpdatePieChart(true);

    // The size of the first row, which the next two previews scale to 144 GB and 72 GB.
    const double blocks = 120 * 1e9 / 512;
    chart->showResizeToSize(blocks * 1.2, 0);
    gallery::save(&container, QStringLiteral("PieChartGrow"));
    chart->showResizeToSize(blocks * 0.6, 0);
    gallery::save(&container, QStringLiteral("PieChartShrink"));
    // Counted from zero, row 2 of the list is "Projects". The shift of -30 GB equals the size of
    // the free row before it.
    chart->selectItemAIndex(2);
    chart->showResizeToSize(0, -30 * 1e9 / 512);
    gallery::save(&container, QStringLiteral("PieChartShift"));
    chart->hideResize();
    // Row 1 is the 30 GB gap, large enough for the 12 GB addition.
    chart->selectItemAIndex(1);
    chart->showAddParition(12 * 1e9 / 512);
    gallery::save(&container, QStringLiteral("PieChartAdd"));
    chart->hideResize();
}

// Constructed during static initialization, which hands the function to the gallery. Internal
// linkage lets another gallery source use the same name.
const gallery::Section section(writePieCharts);

} // namespace
