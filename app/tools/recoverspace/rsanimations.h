#pragma once

// The space-recovery tool's animations and their small views:
// - the search movie ("RS Search Loop.mov"), a looping drawing of a lens
//   sweeping over rows of files, played in the device panel during a
//   search; RSSearchMovie is the movie object (natural size, load state,
//   looping, play and pause on a clock), RSMovieView shows it and ignores
//   clicks and context menus;
// - the archive animation ("RS Archiving.qtz"), a composition with the
//   inputs "TestMode" (bool) and "StringArray" (strings; the first one's
//   lines are the names in flight) and the output "CycleLength" (seconds
//   per flight of names into the archive box);
// - RSAniWindow, the frameless, translucent window the found file's name
//   flies in: it takes no input and never becomes active.
// Main thread.

#include "uikit/composition.h"
#include "uikit/kitview.h"

#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace kr::app {

inline constexpr const char *kRSSearchMovieName = "RS Search Loop.mov";
inline constexpr const char *kRSArchivingName = "RS Archiving.qtz";

// The search movie's drawing: one loop of `kLoopLength` seconds, the frame
// at time t equal to the frame at t + kLoopLength.
class RSSearchLoopComposition : public ui::Composition
{
public:
    static constexpr double kLoopLength = 6.0;
    static constexpr double kWidth = 400;
    static constexpr double kHeight = 150;

    RSSearchLoopComposition();
    void renderFrame(QPainter &painter, const QSizeF &size, double time) override;
    // The lens's centre at `time` in a canvas of `size` (y-up).
    static QPointF lensCentre(const QSizeF &size, double time);
};

class RSArchivingComposition : public ui::Composition
{
public:
    static constexpr double kCycleLength = 3.0;

    RSArchivingComposition();
    void renderFrame(QPainter &painter, const QSizeF &size, double time) override;
    // The lines in flight: the first string of "StringArray", or sample
    // names in test mode.
    QStringList lines() const;
    // Where the archive box sits in a canvas of `size` (y-up).
    static QRectF boxRect(const QSizeF &size);
};

// Registers both under their resource names (once).
void registerRecoverSpaceAnimations();

// The movie object. Load states: 0 none, 2000 loaded, 10000 playable; a
// movie made from the bundle's drawing is playable at once and announces
// its load state once, on the next turn of the event loop.
class RSSearchMovie : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<double()>; // seconds

    // Null when no drawing of that name is registered.
    static std::unique_ptr<RSSearchMovie> movieNamed(const QString &name);

    QSizeF naturalSize() const;
    long loadState() const { return m_loadState; }
    bool loops() const { return m_loops; }
    void setLoops(bool loops) { m_loops = loops; }
    void play();
    void pause();
    bool isPlaying() const { return m_playing; }
    // Seconds into the movie (within one loop when it loops).
    double currentTime() const;
    void render(QPainter &painter, const QSizeF &size) const;

    // The movie's clock (tests inject their own; default: the delayed
    // calls' clock).
    void setClock(Clock clock) { m_clock = std::move(clock); }

signals:
    void loadStateDidChange();
    // A new frame is due while playing.
    void frameChanged();

private:
    explicit RSSearchMovie(std::unique_ptr<ui::Composition> drawing);
    double now() const;

    std::unique_ptr<ui::Composition> m_drawing;
    Clock m_clock;
    long m_loadState = 0;
    bool m_loops = false;
    bool m_playing = false;
    double m_playedBefore = 0; // seconds played before the current start
    double m_startedAt = 0;
    QTimer m_frames;
};

// Shows a movie (not owned). A click neither starts nor stops it and there
// is no context menu.
class RSMovieView : public ui::KitView
{
public:
    explicit RSMovieView(QWidget *parent = nullptr);
    void setMovie(RSSearchMovie *movie);
    RSSearchMovie *movie() const { return m_movie; }
    void setControllerVisible(bool) {}

protected:
    void drawRect(QPainter &painter, const QRectF &dirtyRect) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    QPointer<RSSearchMovie> m_movie;
    QMetaObject::Connection m_frames;
};

// A borderless, translucent, shadowless window that passes the mouse
// through and never becomes key or main.
class RSAniWindow : public QWidget
{
public:
    explicit RSAniWindow(QWidget *parent = nullptr);
    bool canBecomeKeyWindow() const { return false; }
    bool canBecomeMainWindow() const { return false; }
};

} // namespace kr::app
