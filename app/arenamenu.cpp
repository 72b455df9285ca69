/*
 * Draws a menu as tiles standing on a ring seen in perspective, with two pages on opposite sides
 * of it. The input ports carry entries, hover and fade requests; advance() turns them and the time
 * into opacity, page turn and sway and puts the scene on the output ports. renderFrame() calls it
 * first, then draws backdrop, pages and logo, reading the scene back through
 * arenaSceneTransform(). The free functions for the tiles' places and the canvas mapping keep no
 * state. Painting assumes a canvas whose y runs upwards.
 */
#include "app/arenamenu.h"

#include "uikit/style.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace kr::app {

namespace {

// The entries' tile in its own coordinates (y-down), 4 : 3 like the entries.
constexpr double kTileWidth = 100.0;
constexpr double kTileHeight = 75.0;
// Pixels of an entry's picture per tile unit.
constexpr double kTileScale = 2.0;
// An entry whose middle lies nearer than this is behind the ring's front.
constexpr float kCullDepth = 0.1f;

double smoothStep(double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Draws `image` upright into `target` (canvas, y-up) under a flipped painter.
void drawUpright(QPainter &painter, const QRectF &target, const QImage &image)
{
    // With y upwards, bottom() is the larger y and so the upper edge. Flipping there puts the
    // image's first row on top: for a target from y 10 to 60 it starts at 60 and runs down to 10.
    painter.save();
    painter.translate(target.left(), target.bottom());
    painter.scale(1, -1);
    painter.drawImage(QRectF(0, 0, target.width(), target.height()), image);
    painter.restore();
}

void drawTextUpright(QPainter &painter,
                     const QPointF &center,
                     const QString &text,
                     const QFont &font,
                     const QColor &color)
{
    painter.save();
    painter.translate(center);
    painter.scale(1, -1);
    painter.setFont(font);
    painter.setPen(color);
    const double px = ui::fontPixelSize(font);
    const QRectF box(-2000, -px, 4000, 2.0 * px);
    painter.drawText(box, Qt::AlignCenter, text);
    painter.restore();
}

// One tile after projection. The index leads back to its entry, because sorting by depth changes
// the order.
struct PlacedEntry
{
    int index = 0;
    float depth = 0.0f;
    QPolygonF quad; // canvas: top left, top right, bottom right, bottom left
};

} // namespace

std::vector<ui::Rect3D> arenaEntryRects(int count, bool secondPage)
{
    std::vector<ui::Rect3D> rects;
    if (count <= 0)
        return rects;
    rects.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        // Runs from 0 to 1 along the page; a single entry takes 0, which avoids dividing by zero.
        const float t = count > 1 ? float(i) / float(count - 1) : 0.0f;
        // Each page covers a quarter of the ring: the first from -45 to 45 degrees, the second
        // from 135 to 225. Three entries on the first page stand at -45, 0 and 45. Because the
        // pages lie 180 degrees apart, half a turn of the scene swaps them.
        const float a = secondPage ? (t + 1.5f) * kArenaPi / 2.0f : (t - 0.5f) * kArenaPi / 2.0f;
        ui::Rect3D r;
        r.center = ui::Point3D{std::sin(a), 0.0f, -std::cos(a)};
        r.angle = ui::Point3D{0.0f, -a, 0.0f};
        r.size = QSizeF(2.0 / count, 1.5 / count);
        rects.push_back(r);
    }
    return rects;
}

ui::QM3DTransform arenaSceneTransform(const ui::Composition &c)
{
    // Reads the outputs, not the inputs, so that sway and page turn are included. The ports hold
    // degrees, the transform gets radians.
    const float x = c.valueForOutputKey("save_X_Rotation").toFloat();
    const float y = c.valueForOutputKey("real_Y_Rotation").toFloat();
    return ui::QM3DTransform(ui::Point3D{x * kArenaPi / 180.0f, y * kArenaPi / 180.0f, 0.0f},
                             ui::Point3D{0.0f,
                                         c.valueForOutputKey("save_Y_Translation").toFloat(),
                                         c.valueForOutputKey("save_Z_Translation").toFloat()});
}

QPointF arenaToCanvas(const QPointF &unit, const QSizeF &size)
{
    // Both axes use half the width as their unit, so shapes keep their proportions. On 800 by 600
    // the point (0.5, 0.5) lands on (600, 500), and arenaFromCanvas() leads back.
    const double half = size.width() / 2.0;
    return QPointF(half + unit.x() * half, size.height() / 2.0 + unit.y() * half);
}

QPointF arenaFromCanvas(const QPointF &canvas, const QSizeF &size)
{
    const double w = size.width();
    if (w <= 0)
        return {};
    return QPointF(2.0 * (canvas.x() - w / 2.0) / w, 2.0 * (canvas.y() - size.height() / 2.0) / w);
}

ArenaMenuComposition::ArenaMenuComposition()
{
    addInputPort("menuEntries", QVariantList());
    addInputPort("advanceMenuEntries", QVariantList());
    addInputPort("advancedMenu", false);
    addInputPort("Velmar", QVariantMap());
    addInputPort("hoverNumber", -1);
    addInputPort("hoverChanged", false);
    addInputPort("frameIn", 0);
    addInputPort("startFadeOut", false);
    addInputPort("fadeOutDuration", kFadeOutDuration);
    addInputPort("startFadeIn", false);
    addInputPort("fadeInDuration", kFadeInDuration);
    addInputPort("TestMode", false);
    addInputPort("isInside", false);
    addInputPort("isHovering", false);
    // The scene's resting state; its current value is on the "save_" outputs.
    addInputPort("X_Rotation", kRestingXRotation);
    addInputPort("Y_Translation", kRestingYTranslation);
    addInputPort("Z_Translation", kRestingZTranslation);

    addOutputPort("frameOut", 0);
    addOutputPort("isFadedOut", false);
    addOutputPort("isFadedIn", true);
    addOutputPort("save_X_Rotation", kRestingXRotation);
    addOutputPort("real_Y_Rotation", 0.0);
    addOutputPort("save_Y_Translation", kRestingYTranslation);
    addOutputPort("save_Z_Translation", kRestingZTranslation);
}

void ArenaMenuComposition::inputDidChange(const QString &key)
{
    // A new resting state continues from the current one: the sway starts over.
    if (key == u"X_Rotation" || key == u"Y_Translation" || key == u"Z_Translation")
        m_swayPhase = 0.0;
    // Tiles are stored by position, not by content, so new entries would otherwise appear with the
    // old pictures.
    if (key == u"menuEntries" || key == u"advanceMenuEntries")
        m_tiles.clear();
    // Asked to fade in before its first frame: it starts from nothing.
    if (key == u"startFadeIn" && !m_drawn && valueForInputKey(key).toBool())
        m_opacity = 0.0;
}

void ArenaMenuComposition::didStart()
{
    m_drawn = false;
    m_lastTime = -1.0;
    m_opacity = valueForInputKey("startFadeIn").toBool() ? 0.0 : 1.0;
    // Starts on the wanted page at once, without playing the turn.
    m_turn = valueForInputKey("advancedMenu").toBool() ? 1.0 : 0.0;
    // Publishes the outputs before the first frame. It also sets m_lastTime to 0, so the first
    // frame's step counts from there.
    advance(0.0);
}

void ArenaMenuComposition::advance(double time)
{
    const double dt = m_lastTime < 0.0 ? 0.0 : std::max(0.0, time - m_lastTime);
    m_lastTime = time;

    // Fading out wins while its port is set. Once that is cleared the opacity climbs back by
    // itself, with or without startFadeIn. With a duration of 2, a step of 0.5 changes the opacity
    // by 0.25; a duration of 0 jumps to the end.
    if (valueForInputKey("startFadeOut").toBool()) {
        const double d = valueForInputKey("fadeOutDuration").toDouble();
        m_opacity = d > 0.0 ? std::max(0.0, m_opacity - dt / d) : 0.0;
    } else if (m_opacity < 1.0) {
        const double d = valueForInputKey("fadeInDuration").toDouble();
        m_opacity = d > 0.0 ? std::min(1.0, m_opacity + dt / d) : 1.0;
    }
    const double turnTarget = valueForInputKey("advancedMenu").toBool() ? 1.0 : 0.0;
    const double step = dt / kPageTurnDuration;
    m_turn = m_turn < turnTarget ? std::min(turnTarget, m_turn + step)
                                 : std::max(turnTarget, m_turn - step);
    // The scene sways gently while nothing is hovered and holds still over
    // a hovered entry.
    if (valueForInputKey("hoverNumber").toInt() < 0)
        m_swayPhase += dt;
    // At most 2 degrees and 0.015 units, with periods of 7 and 9, so the joint motion repeats only
    // after 63. A held phase keeps its offset, so the sway resumes without a jump.
    const double swayX = 2.0 * std::sin(2.0 * M_PI * m_swayPhase / 7.0);
    const double swayY = 0.015 * std::sin(2.0 * M_PI * m_swayPhase / 9.0);

    setOutputValue("frameOut", valueForInputKey("frameIn").toInt());
    setOutputValue("isFadedOut", m_opacity <= 0.0);
    setOutputValue("isFadedIn", m_opacity >= 1.0);
    setOutputValue("save_X_Rotation", valueForInputKey("X_Rotation").toDouble() + swayX);
    // m_turn moves at constant speed and only the angle is eased: at 0.25 the curve gives 0.0625 *
    // 2.5 = 0.156, about 28 degrees.
    setOutputValue("real_Y_Rotation", 180.0 * smoothStep(m_turn));
    setOutputValue("save_Y_Translation", valueForInputKey("Y_Translation").toDouble() + swayY);
    setOutputValue("save_Z_Translation", valueForInputKey("Z_Translation").toDouble());
}

void ArenaMenuComposition::renderFrame(QPainter &painter, const QSizeF &size, double time)
{
    // Comes before the size check, so fades and outputs go on even when there is nothing to paint
    // on.
    advance(time);
    m_drawn = true;
    if (size.isEmpty())
        return;
    painter.save();
    painter.setOpacity(m_opacity);
    drawBackdrop(painter, size);
    const ui::QM3DTransform scene = arenaSceneTransform(*this);
    // Switches at once while m_turn still catches up, so the incoming page counts as the shown one
    // from the start of the turn.
    const bool second = valueForInputKey("advancedMenu").toBool();
    // The page turning away first, then the page shown over it.
    drawPage(painter, size, scene, !second, false);
    drawPage(painter, size, scene, second, true);
    drawLogo(painter, size);
    painter.restore();
}

void ArenaMenuComposition::drawBackdrop(QPainter &painter, const QSizeF &size) const
{
    // The backdrop depends on the size alone: drawn once, then copied.
    const QSize pixels = size.toSize();
    if (m_backdrop.size() != pixels) {
        m_backdrop = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&m_backdrop);
        p.translate(0, pixels.height());
        p.scale(1, -1);
        const double w = size.width();
        const double h = size.height();
        QRadialGradient glow(QPointF(w / 2, h * 0.45), std::max(w, h) * 0.7);
        glow.setColorAt(0.0, QColor(34, 44, 66));
        glow.setColorAt(0.6, QColor(12, 16, 26));
        glow.setColorAt(1.0, QColor(0, 0, 0));
        p.fillRect(QRectF(QPointF(0, 0), size), glow);
        // A floor under the ring.
        QRadialGradient floor(QPointF(w / 2, h * 0.18), w * 0.45);
        floor.setColorAt(0.0, QColor(90, 110, 150, 70));
        floor.setColorAt(1.0, QColor(90, 110, 150, 0));
        p.fillRect(QRectF(QPointF(0, 0), size), floor);
    }
    drawUpright(painter, QRectF(QPointF(0, 0), size), m_backdrop);
}

void ArenaMenuComposition::drawLogo(QPainter &painter, const QSizeF &size) const
{
    const QVariantMap help = valueForInputKey("Velmar").toMap();
    const QImage logo = help.value("Image").value<QImage>();
    const QString title = help.value("Title").toString();
    const double w = size.width();
    const double side = w * 0.05;
    // Sizes follow the width. On 1000 by 600 the logo is 50 square and reaches from y 530 to 580,
    // with the title below it; without a logo the title keeps that place.
    const double top = size.height() - w * 0.02;
    if (!logo.isNull())
        drawUpright(painter, QRectF(w / 2 - side / 2, top - side, side, side), logo);
    if (!title.isEmpty()) {
        const QFont font = ui::systemFont(std::max(9, int(w / 90)));
        drawTextUpright(painter,
                        QPointF(w / 2, top - side - ui::fontPixelSize(font)),
                        title,
                        font,
                        QColor(200, 210, 230));
    }
}

void ArenaMenuComposition::drawPage(QPainter &painter,
                                    const QSizeF &size,
                                    const ui::QM3DTransform &scene,
                                    bool secondPage,
                                    bool shown) const
{
    const QVariantList entries
        = valueForInputKey(secondPage ? "advanceMenuEntries" : "menuEntries").toList();
    const std::vector<ui::Rect3D> rects = arenaEntryRects(int(entries.size()), secondPage);
    // The page turning away gets -1, which matches no index, so it never shows a hover.
    const int hover = shown ? valueForInputKey("hoverNumber").toInt() : -1;

    std::vector<PlacedEntry> placed;
    for (size_t i = 0; i < rects.size(); ++i) {
        const ui::Rect3D &r = rects[i];
        const ui::Point3D middle = scene.transformPoint3D(r.center);
        if (middle.z > kCullDepth)
            continue;
        const float hw = float(r.size.width() / 2.0);
        const float hh = float(r.size.height() / 2.0);
        const ui::Point3D corners[4]
            = {{-hw, hh, 0.0f}, {hw, hh, 0.0f}, {hw, -hh, 0.0f}, {-hw, -hh, 0.0f}};
        PlacedEntry e;
        e.index = int(i);
        e.depth = middle.z;
        for (const ui::Point3D &corner : corners) {
            // Turns the corner about the tile's own middle first and moves it onto the ring
            // afterwards; the other way round it would swing about the ring's axis.
            const ui::Point3D p = ui::QM3DTransform::translate(
                ui::QM3DTransform::rotate(corner, r.angle), r.center);
            e.quad << arenaToCanvas(scene.point2DFromPoint3D(p), size);
        }
        placed.push_back(std::move(e));
    }
    // Far to near, so that nearer tiles cover the ones behind them.
    std::sort(placed.begin(), placed.end(), [](const PlacedEntry &a, const PlacedEntry &b) {
        return a.depth < b.depth;
    });

    // Must keep the corner order of the quads. The tile's y runs down and the canvas's up, so
    // matching top with top also sets the picture upright.
    const QPolygonF tileCorners{QPointF(0, 0),
                                QPointF(kTileWidth, 0),
                                QPointF(kTileWidth, kTileHeight),
                                QPointF(0, kTileHeight)};
    for (const PlacedEntry &e : placed) {
        QTransform toQuad;
        // Fails when the quad has no area to map onto, as for a tile seen edge-on; that one is
        // left out.
        if (!QTransform::quadToQuad(tileCorners, e.quad, toQuad))
            continue;
        const QVariantMap entry = entries[e.index].toMap();
        const bool hovered = e.index == hover;
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setTransform(toQuad, true);
        painter.drawImage(QRectF(0, 0, kTileWidth, kTileHeight),
                          tileImage(entry, secondPage, e.index, hovered));
        painter.restore();
        if (hovered) {
            const QRectF box = e.quad.boundingRect();
            const QFont font = ui::boldSystemFont(std::max(10, int(size.width() / 60)));
            // With y upwards top() is the lower edge, so the title stands below the tile. The
            // painter is already restored, so this is in canvas units, not tile units.
            drawTextUpright(painter,
                            QPointF(box.center().x(), box.top() - ui::fontPixelSize(font)),
                            entry.value("Title").toString(),
                            font,
                            QColor(245, 248, 255));
        }
    }
}

// The reference points into m_tiles and lasts no longer than the picture there; use it at once, as
// drawPage() does.
const QImage &ArenaMenuComposition::tileImage(const QVariantMap &entry,
                                              bool secondPage,
                                              int index,
                                              bool hovered) const
{
    // An entry's picture is drawn once, flat, and mapped onto its place.
    const int key = (secondPage ? 1000 : 0) + index * 2 + (hovered ? 1 : 0);
    // Two keys per entry, plain and hovered, with the second page from 1000 on: its entry 3,
    // hovered, has 1007. Keys stay distinct for pages of up to 500 entries.
    auto found = m_tiles.find(key);
    if (found != m_tiles.end())
        return *found;
    QImage tile(int(kTileWidth * kTileScale),
                int(kTileHeight * kTileScale),
                QImage::Format_ARGB32_Premultiplied);
    tile.fill(Qt::transparent);
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.scale(kTileScale, kTileScale);
    // The plate.
    QPainterPath plate;
    plate.addRoundedRect(QRectF(3, 3, kTileWidth - 6, kTileHeight - 6), 9, 9);
    QLinearGradient g(0, 0, 0, kTileHeight);
    g.setColorAt(0, hovered ? QColor(120, 150, 200) : QColor(70, 84, 110));
    g.setColorAt(1, hovered ? QColor(50, 70, 120) : QColor(28, 34, 48));
    painter.fillPath(plate, g);
    painter.setPen(
        QPen(hovered ? QColor(230, 240, 255) : QColor(120, 135, 160), hovered ? 2.5 : 1.2));
    painter.drawPath(plate);
    // The icon, or the title's initial for an entry without one.
    const QImage image = entry.value("Image").value<QImage>();
    const QRectF iconBox(kTileWidth / 2 - 26, 10, 52, 52);
    if (!image.isNull()) {
        painter.drawImage(iconBox, image);
    } else {
        painter.setFont(ui::systemFont(40));
        painter.setPen(QColor(235, 240, 250));
        const QString title = entry.value("Title").toString();
        painter.drawText(
            iconBox, Qt::AlignCenter, title.isEmpty() ? QString() : QString(title.front()));
    }
    // Painting must end before the picture goes into the cache, because QImage copies all its
    // pixels while a painter is active on it.
    painter.end();
    return *m_tiles.insert(key, tile);
}

// Calling it again does nothing. The registry gets a factory, so each composition made has its own
// state and tile cache.
void registerArenaMenuComposition()
{
    if (!ui::CompositionRegistry::contains(kArenaMenuComposition))
        ui::CompositionRegistry::registerComposition(
            kArenaMenuComposition, [] { return std::make_unique<ArenaMenuComposition>(); });
}

} // namespace kr::app
