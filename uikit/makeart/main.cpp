// Writes the pictures a bundle ships into its resources folder, drawn by
// the kit at the sizes the programs use them:
//
//   kr_bundle_art <resources folder> application|agent

#include "uikit/bundleart.h"
#include "uikit/imagestore.h"

#include <QDir>
#include <QGuiApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    // Checked before Qt starts, so wrong usage ends with status 2 even where no window system is
    // available.
    if (argc != 3
        || (std::strcmp(argv[2], "application") != 0 && std::strcmp(argv[2], "agent") != 0)) {
        std::fprintf(stderr, "usage: kr_bundle_art <resources folder> application|agent\n");
        return 2;
    }
    // Pictures with text need the fonts that come with a GUI application.
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "kr_bundle_art: cannot create %s\n", argv[1]);
        return 1;
    }
    const bool agent = std::strcmp(argv[2], "agent") == 0;
    int failures = 0;
    for (const kr::ui::BundleImage &entry :
         agent ? kr::ui::agentBundleImages() : kr::ui::applicationBundleImages()) {
        const QImage image = kr::ui::BundleImageStore::drawnImage(entry.name);
        const QString path = QDir(folder).filePath(kr::ui::bundleImageFileName(entry.name));
        // A picture of the wrong size counts as a failure too. The loop goes on, so that one run
        // names every picture that failed.
        if (image.isNull() || image.size() != entry.size) {
            std::fprintf(
                stderr, "kr_bundle_art: no drawing of %s at its size\n", qPrintable(entry.name));
            ++failures;
            continue;
        }
        // The format follows the file name's suffix. JPEG is saved at quality 90, while -1 leaves
        // the format's default.
        if (!image.save(path, nullptr, path.endsWith(QLatin1String(".jpg")) ? 90 : -1)) {
            std::fprintf(stderr, "kr_bundle_art: cannot write %s\n", qPrintable(path));
            ++failures;
        }
    }
    // Any failed picture makes the status 1, though the others have been written.
    return failures == 0 ? 0 : 1;
}
