/*
 * Places points in space and projects them onto a plane for hit-testing. A rectangle's corners go
 * through its own rotation and centre, then the scene's rotation and translation, then the
 * projection; their bounding box decides whether a point hits.
 */
#include "uikit/transform3d.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kr::ui {

Point3D QM3DTransform::translate(const Point3D &p, const Point3D &t)
{
    return Point3D{p.x + t.x, p.y + t.y, p.z + t.z};
}

// The order matters, as each turn feeds the next. A quarter turn about z takes (1, 0, 0) to (0, 1,
// 0); one about y takes it to (0, 0, -1).
Point3D QM3DTransform::rotate(const Point3D &p, const Point3D &a)
{
    const double cz = std::cos(double(a.z));
    const double sz = std::sin(double(a.z));
    const float x1 = float(p.x * cz - p.y * sz);
    const float y1 = float(p.x * sz + p.y * cz);

    const double cy = std::cos(double(a.y));
    const double sy = std::sin(double(a.y));
    const float x2 = float(x1 * cy + p.z * sy);
    const float z1 = float(p.z * cy - x1 * sy);

    const double cx = std::cos(double(a.x));
    const double sx = std::sin(double(a.x));
    const float y2 = float(y1 * cx - z1 * sx);
    const float z2 = float(y1 * sx + z1 * cx);
    return Point3D{x2, y2, z2};
}

QPointF QM3DTransform::projectPoint3D(const Point3D &p)
{
    // Smaller z means a larger divisor: z = -1.732 gives 2 and halves x and y, z = 0.866 gives 0.5
    // and doubles them.
    const double d = double(p.z) / -1.732 + 1.0;
    return QPointF(double(p.x) / d, double(p.y) / d);
}

Point3D QM3DTransform::transformPoint3D(const Point3D &p) const
{
    return translate(rotate(p, m_angle), m_translation);
}

QPointF QM3DTransform::point2DFromPoint3D(const Point3D &p) const
{
    return projectPoint3D(transformPoint3D(p));
}

QRectF QM3DTransform::rectFromRect3D(const Rect3D &r) const
{
    const float w = float(r.size.width() / 2.0);
    const float h = float(r.size.height() / 2.0);
    const std::array<Point3D, 4> corners{
        Point3D{-w, h, 0.0f}, Point3D{w, h, 0.0f}, Point3D{-w, -h, 0.0f}, Point3D{w, -h, 0.0f}};
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool first = true;
    for (const Point3D &corner : corners) {
        const QPointF p = point2DFromPoint3D(translate(rotate(corner, r.angle), r.center));
        // The first corner seeds the box; starting from the zeros would wrongly pull the origin
        // into it.
        if (first) {
            minX = maxX = p.x();
            minY = maxY = p.y();
            first = false;
        }
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    return QRectF(minX, minY, maxX - minX, maxY - minY);
}

bool QM3DTransform::pointInRect3D(const QPointF &p, const Rect3D &r) const
{
    const QRectF b = rectFromRect3D(r);
    return b.x() < p.x() && p.x() < b.x() + b.width() && b.y() < p.y()
           && p.y() < b.y() + b.height();
}

} // namespace kr::ui
