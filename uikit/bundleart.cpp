/*
 * Paints the pictures of the applications and the agent with QPainter and hands them out by name.
 * drawnBundleImage() tries the tool table first, then the single pictures, and answers a null
 * image for a name it doesn't draw. The icons and small pictures are painted in units of their
 * own, which drawOnCanvas() scales to pixels; the arena pages are composed in pixels from finished
 * icons and the fractions of arenaEntryFractions(). The two list functions pair names with sizes,
 * repeating sizes that the drawing code sets for itself. Nothing is cached, so each call paints
 * anew.
 */
#include "uikit/bundleart.h"

#include "uikit/style.h"

#include <QConicalGradient>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <functional>

namespace kr::ui {

namespace {

// Turns degrees into radians for std::sin and std::cos; the arcs and rotations of Qt take degrees
// directly.
constexpr double kPi = 3.14159265358979323846;

// An image of `size` whose painter takes its width as `units` (both axes
// scaled alike).
QImage drawOnCanvas(const QSize &size, double units, const std::function<void(QPainter &)> &draw)
{
    // A QImage made from a size starts with undefined pixels, so it is cleared first; whatever
    // `draw` leaves alone stays transparent.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The height in units follows from the width: 10 by 12 pixels on 10 units is drawn 1:1 and is
    // 12 units high. A tool icon of 256 pixels on 128 units is scaled by 2, its pen widths
    // included.
    p.scale(size.width() / units, size.width() / units);
    draw(p);
    return image;
}

// The gradient lies in the painter's coordinates, not in those of the shape it fills, so it has to
// be made for the box at hand. Parts of a shape above or below the box take the nearer end colour.
QLinearGradient vertical(const QRectF &box, const QColor &top, const QColor &bottom)
{
    QLinearGradient g(box.topLeft(), box.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

// A drive seen from the front: a rounded case, a darker face plate and a
// small green light.
void drawDrive(QPainter &p, const QRectF &box, const QColor &top, const QColor &bottom)
{
    // The caller's pen and brush survive this call, as they do drawSheet(); drawBadge() and
    // drawShield() leave theirs set. Sizes follow the height: a case 50 units high gets corners of
    // 7, a face plate from 30 to 43 and a light of radius 2.86.
    p.save();
    p.setPen(QPen(bottom.darker(170), 2.5));
    p.setBrush(vertical(box, top, bottom));
    p.drawRoundedRect(box, box.height() * 0.14, box.height() * 0.14);
    // The shine along the top edge.
    const QRectF shine = box.adjusted(4, 3, -4, -box.height() * 0.55);
    p.setPen(Qt::NoPen);
    // The shine stops 55 % of the height above the bottom edge, so on a case of 50 units it runs
    // from 3 to 22.5 and stays clear of the face plate at 30. Its lower colour is fully
    // transparent, which lets it end without an edge.
    p.setBrush(vertical(shine, QColor(255, 255, 255, 150), QColor(255, 255, 255, 0)));
    p.drawRoundedRect(shine, shine.height() * 0.3, shine.height() * 0.3);
    const QRectF face(box.left() + box.width() * 0.07,
                      box.top() + box.height() * 0.6,
                      box.width() * 0.86,
                      box.height() * 0.26);
    p.setBrush(bottom.darker(135));
    p.drawRoundedRect(face, face.height() * 0.35, face.height() * 0.35);
    p.setBrush(QColor(90, 235, 110));
    const double r = face.height() * 0.22;
    p.drawEllipse(QPointF(face.right() - face.height() * 0.55, face.center().y()), r, r);
    p.restore();
}

void drawSilverDrive(QPainter &p, const QRectF &box)
{
    drawDrive(p, box, QColor(236, 238, 242), QColor(150, 156, 166));
}

// A white sheet with grey lines standing for its content.
void drawSheet(QPainter &p, const QRectF &box, int lines)
{
    p.save();
    p.setPen(QPen(QColor(120, 124, 132), 2));
    p.setBrush(vertical(box, QColor(255, 255, 255), QColor(226, 230, 236)));
    p.drawRoundedRect(box, 4, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(170, 176, 188));
    // max() keeps a sheet without lines from dividing by zero. With a height of 84 and 6 lines the
    // step is 68 / 6 = 11.3, so the last line ends about 71 units down, inside the sheet.
    const double step = (box.height() - 16) / std::max(lines, 1);
    for (int i = 0; i < lines; ++i) {
        // Every third line is shortened to 60 %, like the end of a paragraph: on a sheet 62 units
        // wide the lines are 44, 44 and 26.4 long.
        const double width = (box.width() - 18) * (i % 3 == 2 ? 0.6 : 1.0);
        p.drawRoundedRect(QRectF(box.left() + 9, box.top() + 10 + i * step, width, 4), 2, 2);
    }
    p.restore();
}

// A check mark in a box of the given side, centred on `centre`.
QPainterPath checkMark(const QPointF &centre, double side)
{
    // The path stays open and is meant to be stroked: callers clear the brush first, because a
    // filled path is closed implicitly and would show a triangle. The pen's width comes on top of
    // `side`.
    QPainterPath path;
    path.moveTo(centre + QPointF(-0.38 * side, 0.02 * side));
    path.lineTo(centre + QPointF(-0.12 * side, 0.3 * side));
    path.lineTo(centre + QPointF(0.4 * side, -0.3 * side));
    return path;
}

// A round badge with a light rim.
void drawBadge(
    QPainter &p, const QPointF &centre, double radius, const QColor &light, const QColor &dark)
{
    // The gradient's centre sits up and to the left of the badge's, so the light seems to fall
    // from there.
    QRadialGradient fill(centre + QPointF(-radius * 0.3, -radius * 0.4), radius * 1.4);
    fill.setColorAt(0, light);
    fill.setColorAt(1, dark);
    // The rim is centred on the circle's edge and reaches half its width outside: a radius of 14
    // gives a pen of 1.82 and an outer radius of 14.91, which just fits a 32 unit canvas around
    // (16, 16).
    p.setPen(QPen(QColor(255, 255, 255), radius * 0.13));
    p.setBrush(fill);
    p.drawEllipse(centre, radius, radius);
}

// A regular octagon around `centre`, flat at the top.
QPolygonF octagon(const QPointF &centre, double radius)
{
    QPolygonF shape;
    for (int i = 0; i < 8; ++i) {
        // Starting at half a step puts two corners at the same height at the top and the bottom
        // (67.5 and 112.5 degrees). Starting at 0 would stand the octagon on a corner.
        const double angle = (22.5 + 45.0 * i) * kPi / 180.0;
        shape << centre + QPointF(radius * std::cos(angle), radius * std::sin(angle));
    }
    return shape;
}

// --- Tool icons, drawn on 128 units -----------------------------------------------------------

void drawInformation(QPainter &p)
{
    // The badge comes after the drive because it overlaps the drive's upper right corner. The dot
    // and the stem of the letter are both centred on the badge's x of 90.
    drawSilverDrive(p, QRectF(6, 56, 100, 50));
    drawBadge(p, QPointF(90, 40), 30, QColor(130, 190, 255), QColor(20, 80, 200));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(90, 25), 5.5, 5.5);
    p.drawRoundedRect(QRectF(84.5, 34, 11, 25), 3.5, 3.5);
}

// The two rows and the arrow share the panel's height without touching: the upper row takes 18 to
// 40, the arrow 44 to 82 and the lower row 88 to 110.
void drawDefrag(QPainter &p)
{
    const QRectF panel(6, 10, 116, 108);
    p.setPen(QPen(QColor(110, 116, 128), 2.5));
    p.setBrush(vertical(panel, QColor(255, 255, 255), QColor(226, 230, 236)));
    p.drawRoundedRect(panel, 12, 12);
    const QColor free(246, 247, 249), used(127, 208, 108), fragmented(209, 101, 98);
    // Above, the blocks of a fragmented volume; below, the same blocks in
    // one run.
    const QColor before[] = {used, free, fragmented, used, free, fragmented};
    // Both rows hold four occupied and two free blocks, so the picture shows blocks being moved,
    // not lost. Each array needs six entries, since `row` reads that many.
    const QColor after[] = {used, used, used, used, free, free};
    auto row = [&](double y, const QColor *colours) {
        for (int i = 0; i < 6; ++i) {
            // Cells are 15 wide at a pitch of 17.5, which leaves gaps of 2.5; the sixth ends at 13
            // + 87.5 + 15 = 115.5, inside the panel's right edge at 122.
            const QRectF cell(13 + i * 17.5, y, 15, 22);
            const QColor &c = colours[i];
            // Free cells get a fixed grey outline; the others take a darker shade of their own
            // colour.
            p.setPen(QPen(c == free ? QColor(196, 200, 208) : c.darker(140), 1.2));
            p.setBrush(vertical(cell, c.lighter(112), c));
            p.drawRoundedRect(cell, 3, 3);
        }
    };
    row(18, before);
    row(88, after);
    QPainterPath arrow;
    arrow.moveTo(56, 44);
    arrow.lineTo(72, 44);
    arrow.lineTo(72, 62);
    arrow.lineTo(84, 62);
    arrow.lineTo(64, 82);
    arrow.lineTo(44, 62);
    arrow.lineTo(56, 62);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(20, 70, 170), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(vertical(QRectF(44, 44, 40, 38), QColor(120, 180, 255), QColor(30, 90, 210)));
    p.drawPath(arrow);
}

void drawRecoverSpace(QPainter &p)
{
    p.save();
    // Turns the rear sheet about (38, 60): the sheet's box is given relative to that point, and a
    // negative angle turns counter-clockwise on the screen. The restore is needed before the front
    // sheet, which uses canvas coordinates.
    p.translate(38, 60);
    p.rotate(-9);
    drawSheet(p, QRectF(-30, -48, 62, 84), 6);
    p.restore();
    drawSheet(p, QRectF(20, 26, 62, 84), 6);
    // The magnifier over the sheets.
    const QPointF centre(74, 58);
    QPainterPath handle;
    handle.moveTo(centre + QPointF(22, 22));
    handle.lineTo(QPointF(116, 114));
    // A wide dark stroke under a narrower light one gives the handle an outline of (15 - 9) / 2 =
    // 3 units. Both come before the lens so that the rim covers the handle's inner end.
    p.setPen(QPen(QColor(60, 40, 24), 15, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(handle);
    p.setPen(QPen(QColor(140, 100, 60), 9, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre + QPointF(30, 30), QPointF(114, 112));
    QRadialGradient lens(centre + QPointF(-8, -10), 34);
    // The glass is translucent in both stops, which keeps the lines of the sheets visible through
    // it.
    lens.setColorAt(0, QColor(220, 240, 255, 150));
    lens.setColorAt(1, QColor(120, 180, 240, 110));
    QLinearGradient rim(centre + QPointF(-30, -30), centre + QPointF(30, 30));
    rim.setColorAt(0, QColor(230, 232, 236));
    rim.setColorAt(1, QColor(90, 94, 104));
    p.setPen(QPen(QBrush(rim), 8));
    p.setBrush(lens);
    p.drawEllipse(centre, 28, 28);
    // A freed block under the glass.
    p.setPen(QPen(QColor(40, 150, 60), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(checkMark(centre, 26));
}

void drawRepair(QPainter &p)
{
    drawSilverDrive(p, QRectF(6, 64, 104, 48));
    // A wrench across the drive: handle along x, open jaw at the far end.
    QPainterPath wrench;
    // Built lying along the x axis, with the handle from 0 to 84 and a head of radius 21 around x
    // = 92; the transform below puts it in place.
    wrench.addRoundedRect(QRectF(0, -8, 84, 16), 8, 8);
    wrench.addEllipse(QPointF(92, 0), 21, 21);
    QPainterPath jaw;
    // The slot reaches to x = 122, past the head's edge at 113, so subtracting it opens the head
    // at its far side instead of leaving a closed hole.
    jaw.addRoundedRect(QRectF(92, -8.5, 30, 17), 3, 3);
    QPainterPath hole;
    hole.addEllipse(QPointF(10, 0), 4, 4);
    wrench = wrench.simplified().subtracted(jaw).subtracted(hole);
    p.save();
    // First the wrench's origin goes to the lower left, then the axis turns upwards by 42 degrees.
    // The head's centre ends up near (84, 42).
    p.translate(16, 104);
    p.rotate(-42);
    // Made in the turned coordinates, so the metal shades across the handle and not down the
    // canvas.
    QLinearGradient metal(0, -22, 0, 22);
    metal.setColorAt(0, QColor(246, 248, 252));
    metal.setColorAt(0.5, QColor(176, 184, 198));
    metal.setColorAt(1, QColor(110, 118, 132));
    p.setPen(QPen(QColor(60, 66, 78), 2.5));
    p.setBrush(metal);
    p.drawPath(wrench);
    p.restore();
}

void drawScan(QPainter &p)
{
    const QPointF centre(64, 64);
    // The platter, rings, sweep, blocks and hub are painted from the back to the front; the hub
    // has to come last because it hides the inner end of the sweep's line.
    QRadialGradient platter(centre, 56);
    platter.setColorAt(0, QColor(34, 52, 58));
    platter.setColorAt(1, QColor(8, 16, 20));
    QLinearGradient rim(0, 8, 0, 120);
    rim.setColorAt(0, QColor(235, 238, 242));
    rim.setColorAt(1, QColor(120, 126, 136));
    p.setPen(QPen(QBrush(rim), 6));
    p.setBrush(platter);
    p.drawEllipse(centre, 54, 54);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(70, 220, 120, 70), 1.5));
    for (double r : {14.0, 26.0, 38.0})
        p.drawEllipse(centre, r, r);
    // The sweep, bright at its leading edge.
    QConicalGradient sweep(centre, 60);
    // A conical gradient runs counter-clockwise from its start angle, here 60 degrees. It is
    // brightest there and gone after 0.2 of a turn, at 60 + 72 = 132 degrees; the rest of the disc
    // stays transparent, so filling the whole circle shows only the sweep.
    sweep.setColorAt(0, QColor(90, 255, 140, 210));
    sweep.setColorAt(0.2, QColor(90, 255, 140, 0));
    sweep.setColorAt(1, QColor(90, 255, 140, 0));
    QPainterPath wedge;
    wedge.moveTo(centre);
    wedge.arcTo(QRectF(centre.x() - 50, centre.y() - 50, 100, 100), 60, -75);
    wedge.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(sweep);
    p.drawEllipse(centre, 50, 50);
    const double a = 60 * kPi / 180;
    p.setPen(QPen(QColor(150, 255, 180), 3, Qt::SolidLine, Qt::RoundCap));
    // The sine is negated because angles count counter-clockwise while y grows downwards. At 60
    // degrees the line ends at (89, 20.7), right on the bright edge of the gradient; the two
    // angles have to be changed together.
    p.drawLine(centre, centre + QPointF(50 * std::cos(a), -50 * std::sin(a)));
    // Blocks found: two good, one bad.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(110, 255, 150));
    p.drawEllipse(QPointF(90, 52), 4, 4);
    p.drawEllipse(QPointF(50, 36), 3.5, 3.5);
    p.setBrush(QColor(255, 80, 70));
    p.drawEllipse(QPointF(40, 84), 5, 5);
    p.setBrush(QColor(220, 226, 232));
    p.drawEllipse(centre, 6, 6);
}

// The monitor's shield with an eye; also the agent's status picture.
void drawShield(QPainter &p,
                const QRectF &box,
                const QColor &light,
                const QColor &dark,
                const QColor &eye,
                const QColor &rim)
{
    // Every measure below is a fraction of the box, which lets the same shape serve the 128 unit
    // tool icon and the 22 unit status image. The outline mirrors itself about the middle: 0.92
    // and 0.08, 0.72 and 0.28.
    const double x = box.left(), y = box.top(), w = box.width(), h = box.height();
    QPainterPath shield;
    shield.moveTo(x + w * 0.5, y + h * 0.04);
    shield.lineTo(x + w * 0.92, y + h * 0.18);
    shield.cubicTo(
        x + w * 0.92, y + h * 0.6, x + w * 0.72, y + h * 0.84, x + w * 0.5, y + h * 0.97);
    shield.cubicTo(
        x + w * 0.28, y + h * 0.84, x + w * 0.08, y + h * 0.6, x + w * 0.08, y + h * 0.18);
    shield.closeSubpath();
    // A fully transparent rim means no outline at all; otherwise it is 4 % of the width but at
    // least 1 unit, so a width of 108 gives 4.32.
    p.setPen(rim.alpha() ? QPen(rim, std::max(1.0, w * 0.04)) : QPen(Qt::NoPen));
    p.setBrush(vertical(box, light, dark));
    p.drawPath(shield);
    QPainterPath lid;
    const QPointF c(x + w * 0.5, y + h * 0.44);
    lid.moveTo(c + QPointF(-w * 0.27, 0));
    // A quadratic curve rises only half as far as its control point: with a height of 116 the
    // control point lies 30.2 above the centre and the lid 15.1.
    lid.quadTo(c + QPointF(0, -h * 0.26), c + QPointF(w * 0.27, 0));
    lid.quadTo(c + QPointF(0, h * 0.26), c + QPointF(-w * 0.27, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(eye);
    p.drawPath(lid);
    // The pupil takes the shield's dark colour, so it fits each colouring without a parameter of
    // its own.
    p.setBrush(dark);
    p.drawEllipse(c, w * 0.09, w * 0.09);
}

void drawVigilor(QPainter &p)
{
    drawShield(p,
               QRectF(10, 6, 108, 116),
               QColor(110, 175, 255),
               QColor(20, 70, 170),
               QColor(255, 255, 255),
               QColor(235, 242, 252));
}

void drawIntegrity(QPainter &p)
{
    const QRectF bezel(6, 14, 116, 82);
    p.setPen(QPen(QColor(40, 44, 52), 2.5));
    p.setBrush(vertical(bezel, QColor(120, 126, 138), QColor(50, 54, 62)));
    p.drawRoundedRect(bezel, 10, 10);
    // The screen spans 14 to 114 across and 22 to 88 down; the grid, the pulse's ends and its base
    // line are derived from it.
    const QRectF screen = bezel.adjusted(8, 8, -8, -8);
    p.setPen(Qt::NoPen);
    p.setBrush(vertical(screen, QColor(16, 40, 28), QColor(6, 18, 12)));
    p.drawRoundedRect(screen, 5, 5);
    p.setPen(QPen(QColor(60, 160, 90, 60), 1));
    // Starting one step inside and stopping before the right edge keeps the grid off the border:
    // the lines run at 26, 38 and so on up to 110.
    for (double gx = screen.left() + 12; gx < screen.right(); gx += 12)
        p.drawLine(QPointF(gx, screen.top()), QPointF(gx, screen.bottom()));
    for (double gy = screen.top() + 11; gy < screen.bottom(); gy += 11)
        p.drawLine(QPointF(screen.left(), gy), QPointF(screen.right(), gy));
    // The pulse.
    const double base = screen.center().y() + 4;
    QPainterPath pulse;
    pulse.moveTo(screen.left() + 2, base);
    // The inner points have fixed x values, unlike the two ends, so moving the bezel sideways
    // means moving these as well.
    pulse.lineTo(36, base);
    pulse.lineTo(44, base - 10);
    pulse.lineTo(52, base + 20);
    pulse.lineTo(62, base - 30);
    pulse.lineTo(70, base + 8);
    pulse.lineTo(76, base);
    pulse.lineTo(screen.right() - 2, base);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(110, 255, 150), 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(pulse);
    // The stand and the passed-test badge.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 86, 98));
    p.drawRoundedRect(QRectF(50, 96, 28, 10), 2, 2);
    p.drawRoundedRect(QRectF(36, 104, 56, 8), 4, 4);
    // Painted after the bezel and the stand, whose right side it overlaps. drawBadge() leaves its
    // own pen and brush behind, hence the new ones for the check mark.
    drawBadge(p, QPointF(100, 98), 21, QColor(120, 230, 120), QColor(20, 130, 40));
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(checkMark(QPointF(100, 98), 24));
}

// Eight corners alternate between the two radii, which makes four points. The first, at -90
// degrees, faces up, and the others follow at right, bottom and left; a smaller `inner` gives
// thinner points.
QPainterPath star(const QPointF &centre, double outer, double inner)
{
    QPainterPath path;
    for (int i = 0; i < 8; ++i) {
        const double r = i % 2 == 0 ? outer : inner;
        const double angle = (-90 + 45.0 * i) * kPi / 180;
        const QPointF point = centre + QPointF(r * std::cos(angle), r * std::sin(angle));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

void drawInitialize(QPainter &p)
{
    drawDrive(p, QRectF(6, 60, 104, 50), QColor(250, 252, 255), QColor(176, 190, 210));
    // One gradient, centred on the large star, serves all three. Beyond its radius of 30 the outer
    // colour continues, so the star at (114, 66), whose nearest tip is 34 away, is plain orange.
    QRadialGradient glow(QPointF(88, 34), 30);
    glow.setColorAt(0, QColor(255, 255, 220));
    glow.setColorAt(1, QColor(255, 190, 30));
    p.setPen(QPen(QColor(200, 130, 0), 1.5));
    p.setBrush(glow);
    p.drawPath(star(QPointF(88, 34), 30, 8));
    p.drawPath(star(QPointF(50, 26), 14, 4));
    p.drawPath(star(QPointF(114, 66), 10, 3));
}

// Draws a pie from slices given in Qt's degrees, counter-clockwise from three o'clock. The spans
// add up to 150 + 100 + 110 = 360 and each start is the previous end, so a changed span must be
// balanced in its neighbours or the pie gaps or overlaps.
void drawRepartition(QPainter &p)
{
    const QPointF centre(60, 66);
    const double r = 50;
    struct Slice
    {
        double start, span;
        QColor light, dark;
        // The distance by which the slice is moved out of the pie, along its middle angle.
        double pull;
    } slices[] = {{90, 150, QColor(120, 180, 255), QColor(30, 90, 200), 0},
                  {240, 100, QColor(255, 200, 110), QColor(220, 120, 20), 0},
                  {340, 110, QColor(140, 230, 130), QColor(40, 150, 50), 12}};
    for (const Slice &slice : slices) {
        // The third slice has its middle at 340 + 55 = 395, that is 35 degrees. A pull of 12
        // therefore moves its tip by 9.8 to the right and 6.9 up, with the sine negated because y
        // grows downwards.
        const double middle = (slice.start + slice.span / 2) * kPi / 180;
        const QPointF c
            = centre + QPointF(slice.pull * std::cos(middle), -slice.pull * std::sin(middle));
        QPainterPath wedge;
        wedge.moveTo(c);
        // arcTo() joins the current point, the tip, to the start of the arc, and closing the path
        // adds the second straight side.
        wedge.arcTo(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), slice.start, slice.span);
        wedge.closeSubpath();
        QRadialGradient fill(c + QPointF(-16, -20), r * 1.5);
        fill.setColorAt(0, slice.light);
        fill.setColorAt(1, slice.dark);
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
        p.setBrush(fill);
        p.drawPath(wedge);
    }
}

void drawDuplicate(QPainter &p)
{
    // The drives leave a band from 56 to 72 between them. The arrow starts in it and ends at 104,
    // on the lower drive, so it has to be painted after both.
    drawDrive(p, QRectF(28, 12, 94, 44), QColor(214, 226, 246), QColor(110, 136, 180));
    drawSilverDrive(p, QRectF(6, 72, 94, 44));
    // The copy going from the upper drive to the lower one.
    QPainterPath arrow;
    arrow.moveTo(96, 60);
    arrow.lineTo(112, 60);
    arrow.lineTo(112, 84);
    arrow.lineTo(122, 84);
    arrow.lineTo(104, 104);
    arrow.lineTo(86, 84);
    arrow.lineTo(96, 84);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(20, 110, 40), 2));
    p.setBrush(vertical(QRectF(86, 60, 36, 44), QColor(140, 235, 140), QColor(40, 160, 60)));
    p.drawPath(arrow);
}

void drawShred(QPainter &p)
{
    // The sheet going in; the machine covers its lower part.
    drawSheet(p, QRectF(32, 6, 64, 64), 5);
    // Strips coming out below.
    const double lengths[] = {30, 24, 34, 27, 32, 22, 29};
    for (int i = 0; i < 7; ++i) {
        // Strips are 9 wide at a pitch of 11.5, from 24 to 93, all within the machine's width. The
        // longest ends at 82 + 34 = 116.
        const double x = 24 + i * 11.5;
        QPainterPath strip;
        strip.moveTo(x, 82);
        strip.cubicTo(
            x + 3, 82 + lengths[i] * 0.4, x - 3, 82 + lengths[i] * 0.7, x + 1, 82 + lengths[i]);
        // Stroked twice, grey and then a narrower white, for a border of 1.25 on each side. This
        // relies on the painter having no brush, as it does after drawSheet() restores it; with
        // one, the bend of each strip would be filled too.
        p.setPen(QPen(QColor(130, 136, 146), 9, Qt::SolidLine, Qt::FlatCap));
        p.drawPath(strip);
        p.setPen(QPen(QColor(250, 251, 253), 6.5, Qt::SolidLine, Qt::FlatCap));
        p.drawPath(strip);
    }
    // The body spans 52 to 86 and is painted after the sheet, which reaches 70, and the strips,
    // which start at 82. It hides the sheet's lower end and the tops of the strips.
    const QRectF body(10, 52, 108, 34);
    p.setPen(QPen(QColor(30, 32, 38), 2.5));
    p.setBrush(vertical(body, QColor(110, 116, 128), QColor(40, 44, 52)));
    p.drawRoundedRect(body, 8, 8);
    p.setPen(QPen(QColor(10, 10, 12), 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(26, 60), QPointF(102, 60));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 60, 50));
    p.drawEllipse(QPointF(104, 74), 4, 4);
}

void drawBench(QPainter &p)
{
    const QPointF centre(64, 70);
    const double r = 54;
    QLinearGradient rim(0, 16, 0, 124);
    rim.setColorAt(0, QColor(230, 234, 240));
    rim.setColorAt(1, QColor(90, 96, 108));
    QRadialGradient face(centre + QPointF(-10, -16), r * 1.3);
    face.setColorAt(0, QColor(255, 255, 255));
    face.setColorAt(1, QColor(206, 212, 222));
    p.setPen(QPen(QBrush(rim), 7));
    p.setBrush(face);
    p.drawEllipse(centre, r, r);
    // The scale from slow (green) to fast (red).
    const QRectF arcBox(centre.x() - 42, centre.y() - 42, 84, 84);
    const struct
    {
        // Degrees counter-clockwise from three o'clock; a negative span runs clockwise. The bands
        // join at 110 and 40 and cover 240 degrees, from 210 down to -30, the same range as the
        // tick marks.
        double start, span;
        QColor colour;
    } bands[] = {{210, -100, QColor(60, 190, 80)},
                 {110, -70, QColor(240, 200, 40)},
                 {40, -70, QColor(230, 70, 50)}};
    for (const auto &band : bands) {
        QPainterPath arc;
        // Without this the path would begin at the origin and arcTo() would draw a line from there
        // to the arc.
        arc.arcMoveTo(arcBox, band.start);
        arc.arcTo(arcBox, band.start, band.span);
        p.setPen(QPen(band.colour, 8, Qt::SolidLine, Qt::FlatCap));
        p.setBrush(Qt::NoBrush);
        p.drawPath(arc);
    }
    p.setPen(QPen(QColor(50, 54, 62), 2.5, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i <= 10; ++i) {
        // Eleven marks, 24 degrees apart, fill the range of the bands: 210 - 240 = -30 for the
        // last. Marks 0, 5 and 10 are longer, 8 units instead of 4.
        const double angle = (210 - 24.0 * i) * kPi / 180;
        const QPointF dir(std::cos(angle), -std::sin(angle));
        p.drawLine(centre + dir * 30, centre + dir * (i % 5 == 0 ? 22 : 26));
    }
    // The needle near the fast end.
    const double angle = 40 * kPi / 180;
    const QPointF tip = centre + QPointF(40 * std::cos(angle), -40 * std::sin(angle));
    // At right angles to the needle's direction (cos, -sin), so the base is 8 units wide whatever
    // the angle. The hub painted afterwards covers it.
    const QPointF side(std::sin(angle) * 4, std::cos(angle) * 4);
    QPolygonF needle{centre + side, tip, centre - side};
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(210, 30, 30));
    p.drawPolygon(needle);
    p.setBrush(QColor(40, 44, 52));
    p.drawEllipse(centre, 8, 8);
}

void drawSectorEdit(QPainter &p)
{
    const QRectF sheet(6, 10, 100, 108);
    p.setPen(QPen(QColor(110, 116, 128), 2.5));
    p.setBrush(vertical(sheet, QColor(255, 255, 255), QColor(228, 232, 238)));
    p.drawRoundedRect(sheet, 8, 8);
    // Bytes in rows; the edited row and byte stand out.
    p.setPen(Qt::NoPen);
    for (int row = 0; row < 8; ++row) {
        const double y = 20 + row * 11.5;
        if (row == 3) {
            // The tint is laid down before the row's bytes. It covers 12 to 100 across, a little
            // more than the bytes, which run from 16 to 96.
            p.setBrush(QColor(60, 130, 230, 70));
            p.drawRoundedRect(QRectF(12, y - 2.5, 88, 11), 3, 3);
        }
        for (int column = 0; column < 6; ++column) {
            const QRectF byte(16 + column * 14, y, 10, 6);
            p.setBrush(row == 3 && column == 2 ? QColor(240, 120, 20) : QColor(120, 130, 150));
            p.drawRoundedRect(byte, 2, 2);
        }
    }
    // The pencil.
    p.save();
    // The pencil is laid out along its own x axis, point to the left: lead and wood up to 10, body
    // to 74, then an 8 unit collar and the eraser to 92. The transform turns it by 50 degrees with
    // its tip near (65, 102).
    p.translate(70, 96);
    p.rotate(-50);
    const QRectF body(10, -7, 64, 14);
    p.setPen(QPen(QColor(150, 100, 10), 1.5));
    p.setBrush(vertical(body, QColor(255, 220, 90), QColor(230, 160, 20)));
    p.drawRect(body);
    p.setBrush(QColor(190, 196, 206));
    p.drawRect(QRectF(74, -7, 8, 14));
    p.setBrush(QColor(240, 140, 150));
    p.drawRoundedRect(QRectF(82, -7, 10, 14), 3, 3);
    QPolygonF wood{QPointF(10, -7), QPointF(-8, 0), QPointF(10, 7)};
    p.setBrush(QColor(240, 210, 160));
    p.drawPolygon(wood);
    // The lead's base lies on the edges of the wooden cone: 6 of the cone's 18 units from the tip,
    // the half width is 7 * 6 / 18 = 2.3.
    QPolygonF lead{QPointF(-2, -2.3), QPointF(-8, 0), QPointF(-2, 2.3)};
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(50, 50, 56));
    p.drawPolygon(lead);
    p.restore();
}

// Ties a tool's name to the function that paints it on a canvas 128 units wide. The painter
// arrives with antialiasing on and the scale set.
struct ToolArt
{
    const char *name;
    void (*draw)(QPainter &);
};

// The order matters: toolIconNames() returns it, and drawnBundleImage() puts the first six on the
// first arena page and the rest on the second. Inserting a row therefore shifts tools between the
// pages. Names are matched exactly, in lower case and without an extension.
const ToolArt kToolArt[] = {{"drivedetails", drawInformation},
                            {"defrag", drawDefrag},
                            {"recoverspace", drawRecoverSpace},
                            {"repair", drawRepair},
                            {"scan", drawScan},
                            {"vigilor", drawVigilor},
                            {"integrity", drawIntegrity},
                            {"initialize", drawInitialize},
                            {"repartition", drawRepartition},
                            {"duplicate", drawDuplicate},
                            {"shred", drawShred},
                            {"bench", drawBench},
                            {"sectedit", drawSectorEdit}};

// --- The other pictures -----------------------------------------------------------------------

QImage selectionRing()
{
    // The row's name band begins five points above the bottom of the ring's
    // rectangle: the ring is drawn inside it, a little higher than the
    // icon's centre, and keeps clear of the name.
    return drawOnCanvas(QSize(76, 76), 76, [](QPainter &p) {
        // With its pen of 3 the ring covers 0 to 71.5 of the 76 units in height, which leaves the
        // strip at the bottom free.
        const QRectF box(3, 1.5, 70, 68.5);
        QRadialGradient glow(box.center(), 40);
        // The glow is faint in the middle and stronger outside, so an icon in the ring stays
        // readable.
        glow.setColorAt(0, QColor(90, 150, 240, 40));
        glow.setColorAt(1, QColor(90, 150, 240, 110));
        p.setPen(QPen(QColor(40, 110, 230), 3));
        p.setBrush(glow);
        p.drawRoundedRect(box, 14, 14);
    });
}

QImage selectionArrow()
{
    // A small arrow at the icon's left edge, pointing at it.
    return drawOnCanvas(QSize(64, 64), 64, [](QPainter &p) {
        QPainterPath arrow;
        // The tip at y = 32 is the middle of the 64 unit canvas. The left corners at x = 1 leave
        // room for half of the 1.5 unit pen.
        arrow.moveTo(1, 23);
        arrow.lineTo(15, 32);
        arrow.lineTo(1, 41);
        arrow.closeSubpath();
        p.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(QColor(40, 110, 230));
        p.drawPath(arrow);
    });
}

// The device panel's picture while nothing is selected: a drive's outline
// and an arrow towards the list on the left.
QImage noSelection()
{
    return drawOnCanvas(QSize(128, 128), 128, [](QPainter &p) {
        // The dashed outline and the thin white fill make the drive look like an empty place. The
        // arrow is painted over its left side, since its shaft reaches x = 52 and the box starts
        // at 30.
        const QRectF box(30, 40, 90, 48);
        p.setPen(QPen(QColor(150, 156, 168), 3, Qt::DashLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(QColor(255, 255, 255, 120));
        p.drawRoundedRect(box, 8, 8);
        QPainterPath arrow;
        arrow.moveTo(4, 64);
        arrow.lineTo(26, 46);
        arrow.lineTo(26, 56);
        arrow.lineTo(52, 56);
        arrow.lineTo(52, 72);
        arrow.lineTo(26, 72);
        arrow.lineTo(26, 82);
        arrow.closeSubpath();
        p.setPen(QPen(QColor(20, 70, 170), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(vertical(QRectF(4, 46, 48, 36), QColor(120, 180, 255), QColor(30, 90, 210)));
        p.drawPath(arrow);
    });
}

// The back and forward arrows of the toolbar's segmented control.
QImage goArrow(bool left)
{
    return drawOnCanvas(QSize(10, 12), 10, [left](QPainter &p) {
        QPolygonF arrow{QPointF(1.5, 1), QPointF(9, 6), QPointF(1.5, 11)};
        if (left)
            arrow = QTransform(-1, 0, 0, 1, 10, 0).map(arrow);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 220));
        p.drawPolygon(arrow);
    });
}

// The mount panels' badges: a volume going in, or out (the eject mark).
QImage mountBadge(bool mount)
{
    // Both marks share drawBadge(), whose white rim pen would outline the polygons; it is switched
    // off before they are filled.
    return drawOnCanvas(QSize(32, 32), 32, [mount](QPainter &p) {
        drawBadge(p,
                  QPointF(16, 16),
                  14,
                  mount ? QColor(130, 230, 130) : QColor(130, 190, 255),
                  mount ? QColor(20, 130, 40) : QColor(20, 80, 200));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        if (mount) {
            // Mounting shows a downward arrow over a bar. The shaft runs to y = 14, one unit into
            // the head that begins at 13, so no seam shows between them.
            p.drawPolygon(QPolygonF{QPointF(9, 13), QPointF(23, 13), QPointF(16, 21)});
            p.drawRect(QRectF(13.5, 7, 5, 7));
            p.drawRect(QRectF(9, 22.5, 14, 2.5));
        } else {
            p.drawPolygon(QPolygonF{QPointF(8, 18), QPointF(24, 18), QPointF(16, 9)});
            p.drawRect(QRectF(8, 20.5, 16, 3));
        }
    });
}

// The completion banner's three pictures.
QImage bannerImage(const QString &kind)
{
    // Any kind other than "success" and "warning" gets the stop sign, so a misspelt kind shows up
    // as an error and not as an empty picture.
    return drawOnCanvas(QSize(32, 32), 32, [kind](QPainter &p) {
        if (kind == u"success") {
            drawBadge(p, QPointF(16, 16), 14, QColor(130, 230, 130), QColor(20, 130, 40));
            p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(checkMark(QPointF(16, 16), 16));
        } else if (kind == u"warning") {
            QPainterPath triangle;
            triangle.moveTo(16, 2.5);
            triangle.lineTo(30, 28.5);
            triangle.lineTo(2, 28.5);
            triangle.closeSubpath();
            p.setPen(QPen(QColor(150, 100, 0), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(vertical(QRectF(2, 2, 28, 27), QColor(255, 230, 110), QColor(240, 170, 0)));
            p.drawPath(triangle);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(40, 30, 0));
            p.drawRoundedRect(QRectF(14.5, 10, 3, 10), 1.5, 1.5);
            p.drawEllipse(QPointF(16, 24), 1.8, 1.8);
        } else {
            p.setPen(QPen(Qt::white, 2));
            QRadialGradient fill(QPointF(12, 10), 22);
            fill.setColorAt(0, QColor(255, 110, 100));
            fill.setColorAt(1, QColor(180, 10, 10));
            p.setBrush(fill);
            // The flat top edge lies at 16 - 14.5 * cos(22.5°) = 2.6, which leaves room for the
            // white outline.
            p.drawPolygon(octagon(QPointF(16, 16), 14.5));
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawRoundedRect(QRectF(8, 13.5, 16, 5), 1.5, 1.5);
        }
    });
}

// The agent's status images, menu-bar sized, and the highlighted form.
QImage statusImage(const QString &name)
{
    // The grey defaults serve the plain "vigilor_menu.png" and also any other name that starts
    // alike, because drawnBundleImage() sends all of those here.
    QColor light(120, 124, 132), dark(60, 62, 68), eye(Qt::white);
    if (name == u"vigilor_menu_highlight.png") {
        light = QColor(255, 255, 255);
        dark = QColor(210, 214, 222);
        eye = QColor(40, 44, 52);
    } else if (name == u"vigilor_menu_warn.png") {
        light = QColor(255, 210, 90);
        dark = QColor(220, 140, 0);
    } else if (name == u"vigilor_menu_err.png") {
        light = QColor(255, 110, 100);
        dark = QColor(190, 10, 10);
    }
    return drawOnCanvas(QSize(22, 22), 22, [&](QPainter &p) {
        // The transparent rim makes drawShield() leave the outline out; its minimum of 1 unit
        // would be heavy on a shield 20 units wide. Capturing by reference is fine here because
        // drawOnCanvas() runs the function before it returns.
        drawShield(p, QRectF(1, 0.5, 20, 21), light, dark, eye, QColor(0, 0, 0, 0));
    });
}

// The arena's page arrows: "more" points right, "back" left.
QImage pageArrow(bool forward)
{
    return drawOnCanvas(QSize(128, 128), 128, [forward](QPainter &p) {
        QLinearGradient fill(0, 0, 0, 128);
        fill.setColorAt(0, QColor(150, 190, 245));
        fill.setColorAt(1, QColor(40, 90, 180));
        p.setPen(QPen(QColor(235, 240, 250), 5));
        p.setBrush(fill);
        p.drawEllipse(QRectF(8, 8, 112, 112));
        // The arrow for the other direction is this one mirrored by x -> 128 - x, so its tip moves
        // from 92 to 36.
        QPolygonF arrow{QPointF(46, 34), QPointF(92, 64), QPointF(46, 94)};
        if (!forward)
            arrow = QTransform(-1, 0, 0, 1, 128, 0).map(arrow);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(250, 250, 252));
        p.drawPolygon(arrow);
    });
}

// The arena's stage: a dark room with a lit floor along the entries.
void drawStage(QPainter &p, const QSize &size, const std::vector<QRectF> &entries)
{
    // Entries are fractions with y counted from the bottom, while the painter counts from the top.
    // Without entries there is nothing to place a floor under, and just the room is painted.
    const double W = size.width(), H = size.height();
    QLinearGradient room(0, 0, 0, H);
    room.setColorAt(0, QColor(14, 18, 26));
    room.setColorAt(0.55, QColor(34, 40, 54));
    room.setColorAt(1, QColor(58, 66, 82));
    p.fillRect(QRectF(0, 0, W, H), room);
    if (entries.empty())
        return;
    // The floor's glow under the arc of entries.
    const double floorY = H - (entries[entries.size() / 2].y()) * H;
    // A round glow of half the picture's width is flattened to 22 % of its height. Moving floorY
    // to the origin before scaling and back afterwards keeps the glow's centre where it is; at
    // 1600 pixels it reaches 176 above and below.
    QRadialGradient glow(QPointF(W / 2, floorY), W * 0.5);
    glow.setColorAt(0, QColor(120, 150, 210, 90));
    glow.setColorAt(1, QColor(120, 150, 210, 0));
    p.save();
    p.translate(W / 2, floorY);
    p.scale(1.0, 0.22);
    p.translate(-W / 2, -floorY);
    p.fillRect(QRectF(0, floorY - W * 0.5, W, W), glow);
    p.restore();
    // A floor in perspective below the entries, fading into the room.
    const double horizon = floorY + H * 0.02;
    // The floor's lines fan out from a point 35 % of the height above the horizon. On a 900 pixel
    // page with seven entries the floor is at 364.5, the horizon at 382.5 and this point at 67.5.
    const QPointF vanishing(W / 2, horizon - H * 0.35);
    QLinearGradient fade(0, horizon, 0, H);
    fade.setColorAt(0, QColor(150, 175, 230, 34));
    fade.setColorAt(1, QColor(150, 175, 230, 0));
    p.save();
    // The lines below are drawn longer than needed and cut off here. Three times the direction
    // covers 1.05 of the picture's height, enough to reach the bottom edge from the horizon.
    p.setClipRect(QRectF(0, horizon, W, H - horizon));
    p.setPen(QPen(QBrush(fade), std::max(1.0, H / 600)));
    for (int i = -12; i <= 12; ++i) {
        const double x = W / 2 + i * W * 0.09;
        const QPointF atHorizon = vanishing + (QPointF(x, horizon) - vanishing);
        const QPointF direction = QPointF(x, horizon) - vanishing;
        p.drawLine(atHorizon, atHorizon + direction * 3);
    }
    // Each gap is 1.7 times the one before, which gives the impression of depth. The depths are
    // 0.08, 0.136, 0.231, 0.393 and 0.668; the next would be 1.136, below the picture.
    for (double depth = 0.08; depth < 1.0; depth *= 1.7) {
        const double y = horizon + (H - horizon) * depth;
        p.drawLine(QPointF(0, y), QPointF(W, y));
    }
    p.restore();
}

} // namespace

// Returns the names in table order, on which the split of the arena pages depends.
QStringList toolIconNames()
{
    QStringList names;
    for (const ToolArt &art : kToolArt)
        names << QString::fromLatin1(art.name);
    return names;
}

// A size of 0 or less and an unknown name both give a null image. drawnBundleImage() uses that to
// go on to its other pictures.
QImage drawnToolIcon(const QString &name, int size)
{
    if (size <= 0)
        return QImage();
    for (const ToolArt &art : kToolArt)
        if (name == QLatin1String(art.name))
            return drawOnCanvas(QSize(size, size), 128, art.draw);
    return QImage();
}

// Places the entries on a shallow arch, as fractions of the page with y counted from the bottom.
// No entries give an empty list, and the division by `entries` is never reached.
std::vector<QRectF> arenaEntryFractions(int entries, bool firstPage)
{
    std::vector<QRectF> rects;
    for (int i = 0; i < entries; ++i) {
        // Positions are centred on 0, at most just under a half to either side: seven entries run
        // from -3/7 to 3/7 and the fourth is at 0.
        const float t = (float(i) - float(entries - 1) * 0.5f) / float(entries);
        // The middle entry is centred at 0.72, so its lower edge is at 0.595. The outer ones sink
        // with the cosine: for seven entries the ends are at 0.562.
        const double y = 0.72 - (1.0 - std::cos(0.6f * t)) - 0.125;
        // The subtracted 0.05 is half the entry's width, which turns a centre into a left edge.
        // With seven entries the centres run from about 0.17 to 0.83. The other page has narrower
        // entries and a slightly smaller spread.
        if (firstPage)
            rects.emplace_back(std::sin(0.8f * t) * 0.98 + 0.5 - 0.05, y, 0.1, 0.25);
        else
            rects.emplace_back(std::sin(0.8f * t) / 1.05 + 0.5 - 0.045, y, 0.09, 0.25);
    }
    return rects;
}

// Paints the stage, then each icon with its shadow and reflection. The entries are computed from
// the number of icons, so `icons` and `fractions` always match by index.
QImage drawnArenaPage(const QSize &size, bool firstPage, const std::vector<QImage> &icons)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const std::vector<QRectF> fractions = arenaEntryFractions(int(icons.size()), firstPage);
    drawStage(p, size, fractions);
    const double W = size.width(), H = size.height();
    for (size_t i = 0; i < icons.size(); ++i) {
        const QRectF &f = fractions[i];
        // y-up fractions to image coordinates.
        const QRectF r(f.x() * W, H - (f.y() + f.height()) * H, f.width() * W, f.height() * H);
        // The square for the icon is limited by the entry's width and by 62 % of its height. On a
        // 1600 by 900 page the middle entry is 160 by 225, so the side is min(160, 139.5) = 139.5.
        const double side = std::min(r.width(), r.height() * 0.62);
        const QRectF box(r.center().x() - side / 2, r.top() + (r.height() - side) / 2, side, side);
        const QImage &icon = icons[i];
        // A null icon leaves its place empty; the others don't move up.
        if (icon.isNull())
            continue;
        // A soft shadow on the floor and the icon's reflection in it.
        QRadialGradient shadow(QPointF(box.center().x(), box.bottom()), side * 0.5);
        shadow.setColorAt(0, QColor(0, 0, 0, 120));
        shadow.setColorAt(1, QColor(0, 0, 0, 0));
        p.save();
        // The same flattening as for the floor's glow, here about the icon's bottom edge, which
        // makes the round shadow a thin ellipse.
        p.translate(box.center().x(), box.bottom());
        p.scale(1.0, 0.16);
        p.translate(-box.center().x(), -box.bottom());
        p.fillRect(QRectF(box.left(), box.bottom() - side * 0.5, side, side), shadow);
        p.restore();
        // The icon is turned upside down at its drawn size. The format with alpha is needed by the
        // fade that follows, which works on the alpha channel.
        QImage reflection
            = icon.scaled(box.size().toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                  .mirrored(false, true)
                  .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        {
            QPainter fade(&reflection);
            // DestinationIn keeps the reflection's colours and multiplies its opacity by that of
            // the gradient: 90 / 255 or about 35 % at the top, falling to nothing halfway down.
            // The inner scope ends this painter before the image is drawn.
            fade.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            QLinearGradient alpha(0, 0, 0, reflection.height() * 0.5);
            alpha.setColorAt(0, QColor(0, 0, 0, 90));
            alpha.setColorAt(1, QColor(0, 0, 0, 0));
            fade.fillRect(reflection.rect(), alpha);
        }
        p.drawImage(QPointF(box.left(), box.bottom() + side * 0.04), reflection);
        p.drawImage(box, icon);
    }
    return image;
}

// An ending of up to four characters after the dot counts as an extension: "MainMenu.jpg" stays as
// it is and "more" becomes "more.png". A dot in first place doesn't count, so ".png" would get a
// second one.
QString bundleImageFileName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && name.size() - dot <= 5)
        return name;
    return name + QStringLiteral(".png");
}

// Lists the tools first, then the single pictures. The names have to be spelt as
// drawnBundleImage() compares them, some with their extension and some without, and the sizes
// should equal those of the images it returns.
std::vector<BundleImage> applicationBundleImages()
{
    std::vector<BundleImage> images;
    for (const QString &tool : toolIconNames())
        images.push_back({tool, QSize(128, 128)});
    images.push_back({QStringLiteral("selection-ring"), QSize(76, 76)});
    images.push_back({QStringLiteral("selection-arrow"), QSize(64, 64)});
    images.push_back({QStringLiteral("selection"), QSize(128, 128)});
    images.push_back({QStringLiteral("NSGoLeftTemplate"), QSize(10, 12)});
    images.push_back({QStringLiteral("NSGoRightTemplate"), QSize(10, 12)});
    images.push_back({QStringLiteral("mount"), QSize(32, 32)});
    images.push_back({QStringLiteral("unmount"), QSize(32, 32)});
    images.push_back({QStringLiteral("success.png"), QSize(32, 32)});
    images.push_back({QStringLiteral("warning.png"), QSize(32, 32)});
    images.push_back({QStringLiteral("stop.png"), QSize(32, 32)});
    images.push_back({QStringLiteral("more"), QSize(128, 128)});
    images.push_back({QStringLiteral("back"), QSize(128, 128)});
    // Drawn by the image store: the help logo, the sheets' background and
    // the pie chart's patterns.
    images.push_back({QStringLiteral("Velmar.png"), QSize(512, 512)});
    // drawnBundleImage() answers a null image for this name, as for the one before it and the
    // three after it. The two menu pages at the end it does draw.
    images.push_back({QStringLiteral("alerthud"), QSize(460, 260)});
    images.push_back({QStringLiteral("alerthudshadow"), QSize(460, 32)});
    images.push_back({QStringLiteral("GreenHatched"), QSize(8, 8)});
    images.push_back({QStringLiteral("RedHatched"), QSize(8, 8)});
    images.push_back({QStringLiteral("MainMenu.jpg"), QSize(1600, 900)});
    images.push_back({QStringLiteral("AdvancedMenu.jpg"), QSize(1600, 900)});
    return images;
}

// Unlike the applications' list, the tool names carry ".png" here; drawnBundleImage() removes it
// before it looks them up.
std::vector<BundleImage> agentBundleImages()
{
    std::vector<BundleImage> images;
    for (const char *name : {"vigilor_menu.png",
                             "vigilor_menu_highlight.png",
                             "vigilor_menu_warn.png",
                             "vigilor_menu_err.png"})
        images.push_back({QString::fromLatin1(name), QSize(22, 22)});
    // The badge item's picture and the checks' icons are the tools' icons.
    for (const char *name : {"vigilor.png", "defrag.png", "scan.png", "repair.png", "shred.png"})
        images.push_back({QString::fromLatin1(name), QSize(128, 128)});
    images.push_back({QStringLiteral("success.png"), QSize(32, 32)});
    images.push_back({QStringLiteral("warning.png"), QSize(32, 32)});
    images.push_back({QStringLiteral("stop.png"), QSize(32, 32)});
    return images;
}

QImage drawnBundleImage(const QString &name)
{
    // The stem serves the tool lookup alone: "defrag.png" becomes "defrag" and finds its icon. The
    // tests further down compare the full name, so "more" is known but "more.png" is not.
    QString stem = name;
    if (stem.endsWith(QLatin1String(".png")) && !stem.startsWith(QLatin1String("vigilor_menu"))
        && stem != u"success.png" && stem != u"warning.png" && stem != u"stop.png")
        stem.chop(4);
    // The tools come first, so a tool given the name of another picture would hide it.
    if (QImage tool = drawnToolIcon(stem, 128); !tool.isNull())
        return tool;
    if (name == u"more" || name == u"back")
        return pageArrow(name == u"more");
    if (name == u"selection-ring")
        return selectionRing();
    if (name == u"selection-arrow")
        return selectionArrow();
    // The stop sign over a refused medium is the banner's "stop.png": a
    // name without its extension finds the file with it.
    if (name == u"stop")
        return bannerImage(QStringLiteral("stop"));
    if (name == u"selection")
        return noSelection();
    if (name == u"NSGoLeftTemplate" || name == u"NSGoRightTemplate")
        return goArrow(name == u"NSGoLeftTemplate");
    if (name == u"mount" || name == u"unmount")
        return mountBadge(name == u"mount");
    // Cutting the four characters of ".png" leaves the kind that bannerImage() expects.
    if (name == u"success.png" || name == u"warning.png" || name == u"stop.png")
        return bannerImage(name.chopped(4));
    // Takes the whole family by its prefix. The tool "vigilor" doesn't get this far, as the lookup
    // above has already answered it.
    if (name.startsWith(QLatin1String("vigilor_menu")))
        return statusImage(name);
    if (name == u"MainMenu.jpg" || name == u"AdvancedMenu.jpg") {
        const bool first = name == u"MainMenu.jpg";
        const QStringList tools = toolIconNames();
        std::vector<QImage> icons;
        if (first) {
            // Needs at least six rows in the tool table. The first page thus has seven entries,
            // with the arrow to the next page at the right end.
            for (int i = 0; i < 6; ++i)
                icons.push_back(drawnToolIcon(tools[i], 256));
            icons.push_back(pageArrow(true));
        } else {
            // The way back comes first, at the left end, followed by the tools from the seventh
            // on: eight entries with the present table. The icons are drawn at 256 pixels and
            // scaled down to the page.
            icons.push_back(pageArrow(false));
            for (int i = 6; i < tools.size(); ++i)
                icons.push_back(drawnToolIcon(tools[i], 256));
        }
        return drawnArenaPage(QSize(1600, 900), first, icons);
    }
    return QImage();
}

} // namespace kr::ui
