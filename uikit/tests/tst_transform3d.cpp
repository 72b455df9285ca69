/*
 * Checks the rotation, projection and hit testing of QM3DTransform against plain trigonometry.
 * rotateDouble and projectDouble form a second implementation in double precision, which the first
 * and the tilted rectangle tests use as reference. The other tests use inputs whose results can be
 * worked out by hand, such as points on the plane z = 0 or an untransformed unit square. Angles
 * are in radians, and a scene turns a point first, then moves it, then projects it.
 */
#include "uikit/transform3d.h"

#include <array>
#include <cmath>

#include <gtest/gtest.h>

using kr::ui::Point3D;
using kr::ui::QM3DTransform;
using kr::ui::Rect3D;

namespace {

// An independent computation in double precision with rotation matrices:
// R = Rx * Ry * Rz applied to the column vector (turn about z first).
std::array<double, 3> rotateDouble(std::array<double, 3> p, std::array<double, 3> a)
{
    const auto mul = [](const std::array<std::array<double, 3>, 3> &m, std::array<double, 3> v) {
        std::array<double, 3> r{};
        for (int i = 0; i < 3; ++i)
            r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
        return r;
    };
    const double cx = std::cos(a[0]), sx = std::sin(a[0]);
    const double cy = std::cos(a[1]), sy = std::sin(a[1]);
    const double cz = std::cos(a[2]), sz = std::sin(a[2]);
    // Positive angles turn x towards y: a quarter turn about z takes (1, 0, 0) to (0, 1, 0).
    const std::array<std::array<double, 3>, 3> rz{{{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}}};
    const std::array<std::array<double, 3>, 3> ry{{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
    const std::array<std::array<double, 3>, 3> rx{{{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}}};
    // The innermost product acts first, and the order matters. With quarter turns about z and y,
    // (1, 0, 0) becomes (0, 1, 0) this way, but (0, 0, -1) if y were turned first.
    return mul(rx, mul(ry, mul(rz, p)));
}

std::array<double, 2> projectDouble(std::array<double, 3> p)
{
    // Perspective with the eye at z = 1.732 looking along -z onto z = 0.
    const double eye = 1.732;
    // The scale is 1 at z = 0 and falls behind the plane, to about 0.634 at z = -1. At z = 1.732
    // it would divide by zero, and beyond that it turns negative: the second case below reaches z
    // = 3.457, a scale of about -1.004.
    const double scale = eye / (eye - p[2]);
    return {p[0] * scale, p[1] * scale};
}

} // namespace

TEST(Transform3D, RotationsAndProjectionsMatchADoublePrecisionComputation)
{
    struct Case
    {
        Point3D p;
        Point3D angle;
        Point3D translation;
    };
    // The first three cases turn about one axis each, so a wrong sign shows up alone; the rest mix
    // axes and translations, where the order of steps counts.
    const Case cases[] = {
        {{1, 0, 0}, {0, 0, float(M_PI / 2)}, {0, 0, 0}},
        {{1, 2, 3}, {0.3f, 0, 0}, {0, 0, 0}},
        {{1, 2, 3}, {0, 0.7f, 0}, {0, 0, 0}},
        {{-0.5f, 0.25f, 0.1f}, {0.2f, -0.4f, 1.1f}, {0.1f, -0.2f, -0.5f}},
        {{0.5f, 0.5f, 0}, {float(M_PI), float(M_PI / 3), -0.25f}, {0, 0, -1}},
        {{2, -1, -3}, {-1.3f, 2.1f, 0.05f}, {0.3f, 0.3f, 0.3f}},
    };
    for (const Case &c : cases) {
        // The static rotate knows nothing of the translation, so it is compared with the bare
        // rotation.
        const Point3D r = QM3DTransform::rotate(c.p, c.angle);
        const auto expected
            = rotateDouble({c.p.x, c.p.y, c.p.z}, {c.angle.x, c.angle.y, c.angle.z});
        EXPECT_NEAR(r.x, expected[0], 1e-5);
        EXPECT_NEAR(r.y, expected[1], 1e-5);
        EXPECT_NEAR(r.z, expected[2], 1e-5);

        const QM3DTransform scene(c.angle, c.translation);
        const QPointF projected = scene.point2DFromPoint3D(c.p);
        // The translation is added after the turn and before the projection, since its z changes
        // the scale.
        const auto e = projectDouble({expected[0] + c.translation.x,
                                      expected[1] + c.translation.y,
                                      expected[2] + c.translation.z});
        // The tolerance is ten times wider than for the rotation because the division can magnify
        // errors: in the third case z is about 1.650, only 0.082 from the eye, which scales by
        // about 21.
        EXPECT_NEAR(projected.x(), e[0], 1e-4);
        EXPECT_NEAR(projected.y(), e[1], 1e-4);
    }
}

TEST(Transform3D, IntermediatesAreSinglePrecision)
{
    // A turn about z alone: the result equals the double computation
    // rounded to float, component by component.
    const Point3D p{0.1f, 0.7f, 0.3f};
    const Point3D a{0, 0, 0.3f};
    const Point3D r = QM3DTransform::rotate(p, a);
    // Compared exactly, not with a tolerance. The expected value is rounded to float once, at the
    // end, and the zero turns about x and y must then leave it unchanged.
    EXPECT_EQ(r.x,
              float(double(p.x) * std::cos(double(a.z)) - double(p.y) * std::sin(double(a.z))));
    EXPECT_EQ(r.y,
              float(double(p.x) * std::sin(double(a.z)) + double(p.y) * std::cos(double(a.z))));
    EXPECT_EQ(r.z, p.z);
}

TEST(Transform3D, ProjectionKeepsThePlaneAndShrinksDepth)
{
    EXPECT_EQ(QM3DTransform::projectPoint3D({0.5f, -0.25f, 0}), QPointF(0.5, -0.25));
    const QPointF far = QM3DTransform::projectPoint3D({1, 1, -1});
    // The value is 1.732 / 2.732, about 0.634. A tolerance of 1e-12 can only be met if the
    // projection is computed in double.
    EXPECT_NEAR(far.x(), 1.0 / (1.0 + 1.0 / 1.732), 1e-12);
}

TEST(Transform3D, UnitRectangleAtOriginProjectsToItself)
{
    const QM3DTransform identity;
    const Rect3D r{QSizeF(1, 1), {0, 0, 0}, {0, 0, 0}};
    // The rectangle is centred on its position, so a unit square at the origin runs from -0.5 to
    // 0.5 and, at z = 0, keeps its size.
    EXPECT_EQ(identity.rectFromRect3D(r), QRectF(-0.5, -0.5, 1, 1));
}

TEST(Transform3D, PointInRectIsStrict)
{
    const QM3DTransform identity;
    const Rect3D r{QSizeF(1, 1), {0, 0, 0}, {0, 0, 0}};
    EXPECT_TRUE(identity.pointInRect3D(QPointF(0, 0), r));
    // Just 0.01 inside two edges at once, against the border points below that must fail.
    EXPECT_TRUE(identity.pointInRect3D(QPointF(0.49, -0.49), r));
    // On the border: outside.
    EXPECT_FALSE(identity.pointInRect3D(QPointF(0.5, 0), r));
    EXPECT_FALSE(identity.pointInRect3D(QPointF(0, -0.5), r));
    EXPECT_FALSE(identity.pointInRect3D(QPointF(-0.5, -0.5), r));
}

TEST(Transform3D, EmptyRectangleHoldsNoPoint)
{
    const QM3DTransform identity;
    for (const QSizeF size : {QSizeF(0, 1), QSizeF(1, 0), QSizeF(0, 0)}) {
        const Rect3D r{size, {0, 0, 0}, {0, 0, 0}};
        EXPECT_FALSE(identity.pointInRect3D(QPointF(0, 0), r));
        // For the size 0 by 1 this point lies on the segment the rectangle has shrunk to, and even
        // that does not count as inside.
        EXPECT_FALSE(identity.pointInRect3D(QPointF(0, 0.25), r));
    }
}

TEST(Transform3D, TiltedRectangleBoundsItsProjectedCorners)
{
    // A rectangle turned about y: its near edge grows, its far edge shrinks.
    const QM3DTransform scene({0, 0, 0}, {0, 0, -0.5f});
    const Rect3D r{QSizeF(1, 1), {0, 0, 0}, {0, 0.5f, 0}};
    const QRectF box = scene.rectFromRect3D(r);
    // The extremes start far outside any corner, so the first corner replaces them all.
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (auto [x, y] : {std::pair{-0.5, 0.5}, {0.5, 0.5}, {-0.5, -0.5}, {0.5, -0.5}}) {
        auto p = rotateDouble({x, y, 0}, {0, 0.5, 0});
        // The scene's own translation, applied after the rectangle's turn. The corner (-0.5, 0.5)
        // ends at z = -0.260 and projects to about (-0.381, 0.435); (0.5, 0.5) ends at z = -0.740
        // and projects to about (0.307, 0.350). The box is thus about 0.689 wide and 0.869 high,
        // its height set by the near edge alone.
        p[2] -= 0.5;
        const auto q = projectDouble(p);
        minX = std::min(minX, q[0]);
        maxX = std::max(maxX, q[0]);
        minY = std::min(minY, q[1]);
        maxY = std::max(maxY, q[1]);
    }
    EXPECT_NEAR(box.x(), minX, 1e-5);
    EXPECT_NEAR(box.y(), minY, 1e-5);
    EXPECT_NEAR(box.width(), maxX - minX, 1e-5);
    EXPECT_NEAR(box.height(), maxY - minY, 1e-5);
}
