/*
 * Makes one picture that stands for several items. A few distinct random indices are drawn from
 * the selection, the provider is asked for their icons, and those found are painted over each
 * other; an empty selection gets a drawn picture of sheets instead. The provider and the random
 * source are process-wide and have no lock, so they belong to one thread.
 */
#include "framework/gui/itemicons.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>

namespace kr {

namespace {

constexpr int kStackSize = 512;

class FileItemIconProvider : public ItemIconProvider
{
public:
    // A missing path and one without an icon both answer a null image, which the stack leaves out.
    // QIcon may hand back less than the size asked for.
    QImage iconForPath(const std::string &path) override
    {
        const QFileInfo info(QString::fromStdString(path));
        if (!info.exists())
            return {};
        const QIcon icon = m_provider.icon(info);
        if (icon.isNull())
            return {};
        return icon.pixmap(kStackSize, kStackSize).toImage();
    }

private:
    QFileIconProvider m_provider;
};

std::shared_ptr<ItemIconProvider> &installedProvider()
{
    static std::shared_ptr<ItemIconProvider> provider;
    return provider;
}

std::function<size_t(size_t)> &randomSource()
{
    static std::function<size_t(size_t)> source;
    return source;
}

std::atomic<bool> g_richGraphics{false};

// The count must not be zero, as it is the divisor. The remainder also folds an installed source's
// answer into range: 7 with a count of 5 gives 2.
size_t randomIndex(size_t count)
{
    if (randomSource())
        return randomSource()(count) % count;
    return size_t(std::rand()) % count;
}

} // namespace

std::shared_ptr<ItemIconProvider> makeFileItemIconProvider()
{
    return std::make_shared<FileItemIconProvider>();
}

void setItemIconProvider(std::shared_ptr<ItemIconProvider> provider)
{
    installedProvider() = std::move(provider);
}

bool richGraphics()
{
    return g_richGraphics.load();
}

void setRichGraphics(bool on)
{
    g_richGraphics.store(on);
}

void setRandomIndexSource(std::function<size_t(size_t)> source)
{
    randomSource() = std::move(source);
}

QImage multipleDocumentsImage()
{
    // Three sheets, each a little lower and to the right of the last.
    QImage image(128, 128, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The last sheet spans (46, 38) to (110, 122), so its outline still fits the picture.
    for (int i = 0; i < 3; ++i) {
        const QRectF sheet(18 + i * 14, 10 + i * 14, 64, 84);
        QPainterPath path;
        path.addRoundedRect(sheet, 4, 4);
        p.fillPath(path, QColor(250, 250, 250));
        p.setPen(QPen(QColor(120, 120, 120), 2));
        p.drawPath(path);
    }
    return image;
}

QImage iconForMultipleItems(const std::vector<std::string> &paths)
{
    if (paths.empty())
        return multipleDocumentsImage();
    return fancyIconForMultipleItems(paths);
}

QImage fancyIconForMultipleItems(const std::vector<std::string> &paths)
{
    if (!installedProvider())
        installedProvider() = makeFileItemIconProvider();
    ItemIconProvider &provider = *installedProvider();

    const size_t limit = richGraphics() ? 8 : 4;
    const size_t wanted = std::min(paths.size(), limit);
    // The number wanted is at most the number of paths, so enough distinct indices exist; an
    // installed source has to come up with that many different ones for the loop to end.
    std::set<size_t> picked;
    while (picked.size() < wanted)
        picked.insert(randomIndex(paths.size())); // a repeat is drawn again
    std::vector<QImage> icons;
    for (size_t index : picked) {
        QImage icon = provider.iconForPath(paths[index]);
        if (!icon.isNull())
            icons.push_back(std::move(icon));
    }
    if (icons.size() == 1)
        return icons.front();

    QImage stack(kStackSize, kStackSize, QImage::Format_ARGB32_Premultiplied);
    stack.fill(Qt::transparent);
    QPainter painter(&stack);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const size_t n = icons.size();
    // Two icons get opacities 0.9 and 0.45; from three on the divisor is one larger, so four get
    // 0.9, 0.72, 0.54 and 0.36.
    const double step = 0.9 / double(n >= 3 ? n + 1 : n);
    double opacity = 0.9;
    for (const QImage &icon : icons) {
        painter.setOpacity(opacity);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(QRectF(0, 0, kStackSize, kStackSize), icon);
        opacity -= step;
    }
    painter.end();
    return stack;
}

} // namespace kr
