#pragma once

// Helpers of the list and container tests: fakes for the services the kit
// takes from the application, put back after each test, and pixel searches.

#include "kittest.h"
#include "uikit/kitservices.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QStringList>

namespace kr::ui::test {

// While alive: the application counts as active, no view as inactive, the
// pointer sits where `cursor` says with a cursor `cursorHeight` high, and
// images come from `images` (solid squares of the colour set per name,
// null for unknown names); every name asked for is recorded.
struct FakeServices
{
    QPoint cursor{0, 0};
    double cursorHeight = 20.0;
    bool applicationActive = true;
    bool inactive = false;
    QHash<QString, QImage> images;
    QStringList asked;

    FakeServices()
    {
        setApplicationActiveQuery([this] { return applicationActive; });
        setInactiveQuery([this](const QWidget *) { return inactive; });
        setCursorQuery({[this] { return cursor; }, [this] { return cursorHeight; }});
        setKitImageLookup([this](const QString &name) {
            asked.append(name);
            return images.value(name);
        });
    }
    ~FakeServices()
    {
        setApplicationActiveQuery({});
        setInactiveQuery({});
        setCursorQuery({});
        setKitImageLookup({});
    }
    FakeServices(const FakeServices &) = delete;
    FakeServices &operator=(const FakeServices &) = delete;

    void setImage(const QString &name, const QColor &colour, QSize size = QSize(8, 8))
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(colour);
        images.insert(name, image);
    }
};

// An image of `size` filled with `colour`.
inline QImage solid(QSize size, const QColor &colour)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

// How many pixels of `rect` (image coordinates, y-down) are within
// `tolerance` of `colour`, alpha included.
inline int
countNear(const QImage &image, const QRect &rect, const QColor &colour, int tolerance = 8)
{
    int count = 0;
    const QRect area = rect & image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (colorNear(image.pixelColor(x, y), colour, tolerance))
                ++count;
        }
    }
    return count;
}

// The leftmost and rightmost columns of `rect` holding a pixel with alpha
// above `alpha`; (-1, -1) when there is none.
inline std::pair<int, int> inkColumns(const QImage &image, const QRect &rect, int alpha = 40)
{
    int first = -1;
    int last = -1;
    const QRect area = rect & image.rect();
    for (int x = area.left(); x <= area.right(); ++x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            if (image.pixelColor(x, y).alpha() > alpha) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

} // namespace kr::ui::test
