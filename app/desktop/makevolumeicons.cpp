// Writes the volume icons a user can give a volume, one ".icns" file per
// icon (128 and 256 pixels), into the bundle's Icons folder.
//   kr_volume_icons <folder>

#include "uikit/icnsimage.h"
#include "uikit/mediaiconart.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kr_volume_icons <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.path()))
        return 1;
    for (const QString &name : kr::ui::volumeIconNames()) {
        QFile file(folder.filePath(name + ".icns"));
        const QByteArray data = kr::ui::icnsData(kr::ui::drawnVolumeIcon(name, 256), {128, 256});
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(data) != data.size()) {
            std::fprintf(stderr, "kr_volume_icons: cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }
    return 0;
}
