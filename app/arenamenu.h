#pragma once

// "ArenaMenu2": the animated tool arena's composition. The tools stand on
// the inside of a ring around the viewer, the first page in front and the
// second behind; turning the page turns the ring. Each entry is drawn at the
// flat rectangle arenaEntryRects() gives it, seen through the scene rotation
// and translation the composition reports on its outputs and the kit's
// perspective projection, with the view's width spanning -1 to 1; the
// animated menu hit-tests the same rectangles through the same outputs, so a
// pointer over a drawn entry is over its hot spot. Main thread.

#include "uikit/composition.h"
#include "uikit/transform3d.h"

#include <QHash>
#include <QImage>

#include <vector>

namespace kr::app {

inline constexpr const char *kArenaMenuComposition = "ArenaMenu2";

// The arena's angles are in degrees on the ports and radians in the scene.
inline constexpr float kArenaPi = 3.14159f;

// The rectangles of a page of `count` entries: entry i at the angle
// (t - 0.5) pi/2 on the first page and (t + 1.5) pi/2 on the second, with
// t = i / (count - 1), facing the ring's axis.
std::vector<ui::Rect3D> arenaEntryRects(int count, bool secondPage);

// The scene's transform from the composition's rotation (degrees) and
// translation outputs.
ui::QM3DTransform arenaSceneTransform(const ui::Composition &composition);

// A point in the composition's units (x and y both scaled by half the
// width, y-up, origin in the middle) to a canvas of `size` (y-up), and back.
QPointF arenaToCanvas(const QPointF &unit, const QSizeF &size);
QPointF arenaFromCanvas(const QPointF &canvas, const QSizeF &size);

class ArenaMenuComposition : public ui::Composition
{
public:
    // Durations the composition publishes on its inputs.
    static constexpr double kFadeInDuration = 0.5;
    static constexpr double kFadeOutDuration = 0.4;
    // Seconds a page turn takes.
    static constexpr double kPageTurnDuration = 0.8;
    // The resting state of the scene (degrees, units).
    static constexpr double kRestingXRotation = 6.0;
    static constexpr double kRestingYTranslation = -0.04;
    static constexpr double kRestingZTranslation = 0.6;

    ArenaMenuComposition();

    void renderFrame(QPainter &painter, const QSizeF &size, double time) override;

    // The fade's opacity, 0 to 1.
    double opacity() const { return m_opacity; }

protected:
    void inputDidChange(const QString &key) override;
    void didStart() override;

private:
    void advance(double time);
    void drawBackdrop(QPainter &painter, const QSizeF &size) const;
    void drawLogo(QPainter &painter, const QSizeF &size) const;
    void drawPage(QPainter &painter,
                  const QSizeF &size,
                  const ui::QM3DTransform &scene,
                  bool secondPage,
                  bool shown) const;
    const QImage &
    tileImage(const QVariantMap &entry, bool secondPage, int index, bool hovered) const;

    double m_lastTime = -1.0;
    bool m_drawn = false; // a frame drawn since the start
    double m_opacity = 1.0;
    double m_turn = 0.0;                // 0 first page, 1 second page
    double m_swayPhase = 0.0;           // seconds of idle sway since the resting state
    mutable QImage m_backdrop;          // device rows, for the last canvas size
    mutable QHash<int, QImage> m_tiles; // the entries' pictures
};

// Registers "ArenaMenu2" with the kit's composition registry (once).
void registerArenaMenuComposition();

} // namespace kr::app
