#pragma once

// The pictures the application bundle ships, drawn here so that the build
// can write them into the bundle's resources and the image store can draw
// any that a bundle lacks: the tool icons, the marks of the source list,
// the toolbar's arrows, the tool arena's two pages, the badges of the
// mount panels and the completion banner, and the agent's status images.
// Each name is the one the program looks the picture up by; a name without
// an extension is stored as "<name>.png". Main thread.

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

namespace kr::ui {

struct BundleImage
{
    QString name; // the look-up name
    QSize size;   // the size the program draws it at
};

// The icons of the tool table, in table order (the tool icons' names).
QStringList toolIconNames();

// Every picture of the application bundle, and of the agent's bundle.
std::vector<BundleImage> applicationBundleImages();
std::vector<BundleImage> agentBundleImages();

// The file a picture is stored in: the name, with ".png" added when it has
// no extension of its own.
QString bundleImageFileName(const QString &name);

// The drawing of `name` at its size, or a null image for a name that is
// none of the above.
QImage drawnBundleImage(const QString &name);

// A tool icon drawn at `size` pixels (null for an unknown name).
QImage drawnToolIcon(const QString &name, int size);

// The tool arena's hot spots for a page of `entries` entries, in fractions
// of the view's width and height, origin at the view's lower left: the
// entries lie on a flat arc that the page pictures are drawn along.
std::vector<QRectF> arenaEntryFractions(int entries, bool firstPage);

// A page of the tool arena at `size`: the stage with `icons` standing at
// the page's entries, in entry order.
QImage drawnArenaPage(const QSize &size, bool firstPage, const std::vector<QImage> &icons);

} // namespace kr::ui
