// The gallery's sheet of the pictures the bundles ship: the tool icons at
// the sizes the program draws them, on the dark arena and on the light
// panels, the source list's marks, the toolbar's arrows, the badges, the
// agent's status images, and the two pages of the tool arena.

#include "uikit/bundleart.h"

#include "gallery.h"
#include "uikit/imagestore.h"

#include <QPainter>
#include <QWidget>

using namespace kr::ui;

namespace {

// A view that shows one picture.
class Sheet : public QWidget
{
public:
    explicit Sheet(QImage image)
        : m_image(std::move(image))
    {
        resize(m_image.size());
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.drawImage(0, 0, m_image);
    }

private:
    QImage m_image;
};

void writeBundleArt()
{
    const QStringList tools = toolIconNames();
    // Tool icons: 128 on the arena's dark, 64 and 48 on the light panels.
    QImage icons(14 + int(tools.size()) * 140, 330, QImage::Format_ARGB32_Premultiplied);
    icons.fill(QColor(214, 221, 229));
    {
        QPainter p(&icons);
        p.fillRect(QRect(0, 0, icons.width(), 150), QColor(30, 36, 48));
        for (int i = 0; i < tools.size(); ++i) {
            const int x = 14 + i * 140;
            p.drawImage(x, 10, BundleImageStore::drawnImage(tools[i]));
            p.drawImage(QRect(x, 165, 64, 64), drawnToolIcon(tools[i], 64));
            p.drawImage(QRect(x + 74, 165, 48, 48), drawnToolIcon(tools[i], 48));
            p.fillRect(QRect(x, 245, 128, 75), Qt::white);
            p.drawImage(QRect(x + 8, 253, 48, 48), drawnToolIcon(tools[i], 48));
            p.drawImage(QRect(x + 70, 253, 32, 32), drawnToolIcon(tools[i], 32));
        }
    }
    Sheet iconSheet(icons);
    gallery::save(&iconSheet, QStringLiteral("bundle-tool-icons"));

    // The other pictures, each at its own size.
    QImage marks(900, 170, QImage::Format_ARGB32_Premultiplied);
    marks.fill(QColor(214, 221, 229));
    {
        QPainter p(&marks);
        int x = 10;
        for (const BundleImage &entry : applicationBundleImages()) {
            if (tools.contains(entry.name) || entry.size.width() > 200
                || entry.name.endsWith(QLatin1String("Hatched")))
                continue;
            const QImage image = BundleImageStore::drawnImage(entry.name);
            p.drawImage(x, 10, image);
            x += image.width() + 12;
        }
        x = 10;
        p.fillRect(QRect(0, 140, marks.width(), 30), QColor(40, 40, 44));
        for (const BundleImage &entry : agentBundleImages()) {
            if (entry.size.width() > 32)
                continue;
            p.drawImage(x, 144, BundleImageStore::drawnImage(entry.name));
            x += entry.size.width() + 12;
        }
    }
    Sheet markSheet(marks);
    gallery::save(&markSheet, QStringLiteral("bundle-marks-badges-status"));

    for (const char *page : {"MainMenu.jpg", "AdvancedMenu.jpg"}) {
        Sheet arena(BundleImageStore::drawnImage(QString::fromLatin1(page))
                        .scaled(960, 540, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        gallery::save(&arena,
                      QStringLiteral("bundle-arena-%1").arg(QString::fromLatin1(page).chopped(4)));
    }
}

const gallery::Section section(writeBundleArt);

} // namespace
