#pragma once

// The 3D geometry the animated tool menu needs to hit-test the mouse against
// entries that a composition draws in perspective: rotating and moving
// points, a fixed perspective projection onto the view plane, the bounding
// box of a projected flat rectangle, and a point-in-rectangle test. Units are
// the composition's normalised ones; the caller converts view coordinates.
// Plain value types, no Qt widgets; any thread.

#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace kr::ui {

struct Point3D
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    bool operator==(const Point3D &) const = default;
};

// A flat rectangle placed in space: its size, where its middle lies, and its
// rotation in radians about the x, y and z axes.
struct Rect3D
{
    QSizeF size;
    Point3D center;
    Point3D angle;
};

class QM3DTransform
{
public:
    QM3DTransform() = default;
    // The scene's rotation (radians about x, y, z) and offset.
    QM3DTransform(const Point3D &angle, const Point3D &translation)
        : m_angle(angle)
        , m_translation(translation)
    {}

    static Point3D translate(const Point3D &p, const Point3D &t);
    // Turns about z, then y, then x; each intermediate result is kept in
    // single precision, the sines and cosines are taken in double.
    static Point3D rotate(const Point3D &p, const Point3D &angle);
    // The perspective projection: the eye looks along -z; a point at z = 0
    // keeps its coordinates.
    static QPointF projectPoint3D(const Point3D &p);

    void setRotation(const Point3D &angle) { m_angle = angle; }
    void setTranslation(const Point3D &translation) { m_translation = translation; }
    const Point3D &rotation() const { return m_angle; }
    const Point3D &translation() const { return m_translation; }

    // Rotates by the scene's angle, then moves by its translation.
    Point3D transformPoint3D(const Point3D &p) const;
    // transformPoint3D, then the projection.
    QPointF point2DFromPoint3D(const Point3D &p) const;
    // The bounding box of the rectangle's four corners, each placed in space
    // by the rectangle's own rotation and centre, then by the scene.
    QRectF rectFromRect3D(const Rect3D &r) const;
    // Strictly inside rectFromRect3D(r): a point on the border is outside,
    // and an empty rectangle holds no point.
    bool pointInRect3D(const QPointF &p, const Rect3D &r) const;

private:
    Point3D m_angle;
    Point3D m_translation;
};

} // namespace kr::ui
